// The server's lanes over a real store: commits writing one document at once are written
// together, each judged on what the ones before it in the lane leave.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/errors.h"
#include "platform/docstore/store.h"
#include "platform/plugins/embedded_backend.h"
#include "server/commit_lanes.h"
#include "support/test_support.h"

namespace zel::server {
namespace {

using plugins::CommitGuard;
using plugins::CommitView;
using plugins::Precondition;
using plugins::WriteOp;
using plugins::WriteSpec;

// A guard that holds its commit until let go, so that others queue behind it meanwhile.
struct Hold {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  CommitGuard guard() {
    return [this](const CommitView&) {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [this] { return released; });
    };
  }
  bool waitEntered() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(test::kHangGuardMs), [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
};

// A student's start: the attempt made once, the exam counted.
std::vector<WriteSpec> start(const QString& uid) {
  const QString attempt = "attempts/ex_" + uid;
  return {
      {WriteOp::Verify, attempt, {}, {Precondition::Kind::MustNotExist, {}}},
      {WriteOp::Set, attempt, {{"studentId", uid}, {"startedAt", Value::serverTimestamp()}}, {}},
      {WriteOp::Update, "exams/ex", {{"attemptCount", Value::increment(1)}, {"updatedAt", Value::serverTimestamp()}}, {}},
  };
}

// A commit on a thread of its own, as a database worker makes it; with `reads`, naming the
// documents its rules will read.
std::future<Timestamp> commitOnItsOwnThread(CommitLanes& lanes, std::vector<WriteSpec> writes, CommitGuard guard,
                                            std::optional<QStringList> reads = std::nullopt) {
  return std::async(std::launch::async, [&lanes, writes = std::move(writes), guard = std::move(guard), reads] {
    return reads ? lanes.commitReading(writes, guard, *reads) : lanes.commit(writes, guard);
  });
}

std::string codeOf(std::future<Timestamp>& f) {
  try {
    f.get();
    return "ok";
  } catch (const CloudException& e) {
    return e.code().toStdString();
  }
}

TEST(CommitLanesTest, CommitsWaitingTogetherAreEachJudgedOnWhatTheOnesBeforeThemLeave) {
  QTemporaryDir dir;
  auto store = plugins::EmbeddedBackend::open(QDir(dir.path()).filePath("documents.sqlite"));
  store->commit({{WriteOp::Set, "exams/ex", {{"status", "published"}, {"attemptCount", 0}}, {}}}, {});
  CommitLanes lanes(store);
  auto commit = [&lanes](std::vector<WriteSpec> writes, CommitGuard guard) {
    return commitOnItsOwnThread(lanes, std::move(writes), std::move(guard));
  };

  // One start under way alone, a second in the exam's lane, held; three come meanwhile and
  // wait for the lane together: the same student twice, and one the rules refuse.
  Hold alone, first;
  auto a = commit(start("u0"), alone.guard());
  ASSERT_TRUE(alone.waitEntered());
  auto b = commit(start("u1"), first.guard());
  ASSERT_TRUE(first.waitEntered());
  auto twin1 = commit(start("u2"), {});
  auto twin2 = commit(start("u2"), {});
  auto refused = commit(start("u3"), [](const CommitView&) {
    throw CloudException(QStringLiteral("permission-denied"), QStringLiteral("Missing or insufficient permissions."));
  });
  ASSERT_TRUE(test::runUntil([&] { return lanes.stats().waiting == 3; }));
  const auto before = lanes.stats();
  first.release();
  alone.release();

  EXPECT_EQ(codeOf(a), "ok");
  EXPECT_EQ(codeOf(b), "ok");
  std::vector<std::string> twins{codeOf(twin1), codeOf(twin2)};
  std::sort(twins.begin(), twins.end());
  // The second finds the first's attempt, as if it had come after it.
  EXPECT_EQ(twins, (std::vector<std::string>{"failed-precondition", "ok"}));
  EXPECT_EQ(codeOf(refused), "permission-denied");
  // The three were one transaction.
  const auto after = lanes.stats();
  EXPECT_EQ(after.laneCommits - before.laneCommits, 3u);
  EXPECT_EQ(after.laneTransactions - before.laneTransactions, 1u);

  EXPECT_EQ(store->get("exams/ex").data.at("attemptCount"), Value(int64_t(3)));
  for (const char* uid : {"u0", "u1", "u2"}) EXPECT_TRUE(store->get(QStringLiteral("attempts/ex_%1").arg(uid)).exists) << uid;
  EXPECT_FALSE(store->get("attempts/ex_u3").exists);
}

// Refuses a student whose profile says "blocked", or an exam that is not published, reading
// both through the commit as the server's rules do.
CommitGuard studentRules(const QString& uid) {
  return [uid](const CommitView& view) {
    if (view.read("users/" + uid).field("blocked") == Value(true) || view.read("exams/ex").field("status") != Value("published"))
      throw CloudException(QStringLiteral("permission-denied"), QStringLiteral("Missing or insufficient permissions."));
  };
}

// A member reads its own documents ahead while it waits for its turn; one of them changed in
// the meantime by a commit outside the lane makes the lane's transaction try again, reading
// everything afresh, and the member is judged on the document as it is when it lands.
TEST(CommitLanesTest, ADocumentReadAheadThatChangesBeforeTheLaneLandsIsJudgedAgain) {
  QTemporaryDir dir;
  auto store = plugins::EmbeddedBackend::open(QDir(dir.path()).filePath("documents.sqlite"));
  store->commit({{WriteOp::Set, "exams/ex", {{"status", "published"}, {"attemptCount", 0}}, {}},
                 {WriteOp::Set, "users/u1", {{"name", "One"}}, {}},
                 {WriteOp::Set, "users/u2", {{"name", "Two"}}, {}}},
                {});
  CommitLanes lanes(store);
  auto commit = [&lanes](std::vector<WriteSpec> writes, CommitGuard guard, QStringList reads) {
    return commitOnItsOwnThread(lanes, std::move(writes), std::move(guard), std::move(reads));
  };

  Hold alone, first;
  auto a = commit(start("u0"), alone.guard(), {});
  ASSERT_TRUE(alone.waitEntered());
  auto b = commit(start("u9"), first.guard(), {});
  ASSERT_TRUE(first.waitEntered());
  // Both read their profiles ahead and wait for the lane.
  auto one = commit(start("u1"), studentRules("u1"), {"users/u1", "exams/ex"});
  auto two = commit(start("u2"), studentRules("u2"), {"users/u2", "exams/ex"});
  ASSERT_TRUE(test::runUntil([&] { return lanes.stats().waiting == 2; }));
  // An administrator blocks u2 meanwhile: a commit of its own, outside the lane.
  lanes.commit({{WriteOp::Merge, "users/u2", {{"blocked", true}}, {}}}, {});
  first.release();
  alone.release();

  EXPECT_EQ(codeOf(a), "ok");
  EXPECT_EQ(codeOf(b), "ok");
  EXPECT_EQ(codeOf(one), "ok");
  EXPECT_EQ(codeOf(two), "permission-denied");
  EXPECT_EQ(store->get("exams/ex").data.at("attemptCount"), Value(int64_t(3)));
  EXPECT_TRUE(store->get("attempts/ex_u1").exists);
  EXPECT_FALSE(store->get("attempts/ex_u2").exists);
}

// A document the lane's transaction read (the exam) changed by a commit outside the lane before
// the transaction landed: the store tries the whole lane again and every member is judged
// afresh, so none lands on the exam as it was.
TEST(CommitLanesTest, AReadDocumentChangedOutsideTheLaneMakesEveryMemberBeJudgedAgain) {
  QTemporaryDir dir;
  auto store = plugins::EmbeddedBackend::open(QDir(dir.path()).filePath("documents.sqlite"));
  store->commit({{WriteOp::Set, "exams/ex", {{"status", "published"}, {"attemptCount", 0}}, {}},
                 {WriteOp::Set, "users/u1", {{"name", "One"}}, {}},
                 {WriteOp::Set, "users/u2", {{"name", "Two"}}, {}}},
                {});
  CommitLanes lanes(store);
  auto commit = [&lanes](std::vector<WriteSpec> writes, CommitGuard guard) {
    return commitOnItsOwnThread(lanes, std::move(writes), std::move(guard));
  };

  Hold alone, first;
  auto a = commit(start("u0"), alone.guard());
  ASSERT_TRUE(alone.waitEntered());
  auto b = commit(start("u9"), first.guard());
  ASSERT_TRUE(first.waitEntered());
  // The first to be judged closes the exam, the first time only, as an administrator's edit
  // landing between the transaction's reads and its commit would.
  std::atomic<int> runs{0};
  auto closing = studentRules("u1");
  auto one = commit(start("u1"), [&](const CommitView& view) {
    const int run = runs++;
    closing(view);
    if (run == 0) store->store()->commit({docstore::Write::merge("exams/ex", Value(Value::Map{{"status", Value("closed")}}))});
  });
  auto two = commit(start("u2"), studentRules("u2"));
  ASSERT_TRUE(test::runUntil([&] { return lanes.stats().waiting == 2; }));
  first.release();
  alone.release();

  EXPECT_EQ(codeOf(a), "ok");
  EXPECT_EQ(codeOf(b), "ok");
  EXPECT_EQ(codeOf(one), "permission-denied");
  EXPECT_EQ(codeOf(two), "permission-denied");
  EXPECT_GE(runs.load(), 2);
  EXPECT_EQ(store->get("exams/ex").data.at("attemptCount"), Value(int64_t(2)));
  EXPECT_FALSE(store->get("attempts/ex_u1").exists);
  EXPECT_FALSE(store->get("attempts/ex_u2").exists);
}

}  // namespace
}  // namespace zel::server
