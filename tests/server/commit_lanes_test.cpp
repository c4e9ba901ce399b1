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
#include "platform/base/serial_queue.h"
#include "platform/docstore/store.h"
#include "platform/engine/envelope.h"
#include "platform/engine/messenger.h"
#include "platform/plugins/database_plugin.h"
#include "platform/plugins/embedded_backend.h"
#include "plugins/database_harness.h"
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

// A store with a published exam and two students' profiles, its lanes, and the exam's lane held:
// one start under way alone (`alone`) and a second in the lane (`first`), both held by their
// guards, so the commits made next wait for the lane together until letGo().
struct HeldLane {
  QTemporaryDir dir;
  std::shared_ptr<plugins::EmbeddedBackend> store;
  std::unique_ptr<CommitLanes> lanes;
  Hold alone, first;
  std::future<Timestamp> a, b;

  // False when the two starts did not reach their guards in time.
  bool hold(const QString& second = QStringLiteral("u9")) {
    store = plugins::EmbeddedBackend::open(QDir(dir.path()).filePath("documents.sqlite"));
    store->commit({{WriteOp::Set, "exams/ex", {{"status", "published"}, {"attemptCount", 0}}, {}},
                   {WriteOp::Set, "users/u1", {{"name", "One"}}, {}},
                   {WriteOp::Set, "users/u2", {{"name", "Two"}}, {}}},
                  {});
    lanes = std::make_unique<CommitLanes>(store);
    a = commit(start("u0"), alone.guard());
    if (!alone.waitEntered()) return false;
    b = commit(start(second), first.guard());
    return first.waitEntered();
  }
  std::future<Timestamp> commit(std::vector<WriteSpec> writes, CommitGuard guard,
                                std::optional<QStringList> reads = std::nullopt) {
    return commitOnItsOwnThread(*lanes, std::move(writes), std::move(guard), std::move(reads));
  }
  void letGo() {
    first.release();
    alone.release();
  }
};

std::string codeOf(std::future<Timestamp>& f) {
  try {
    f.get();
    return "ok";
  } catch (const CloudException& e) {
    return e.code().toStdString();
  }
}

TEST(CommitLanesTest, CommitsWaitingTogetherAreEachJudgedOnWhatTheOnesBeforeThemLeave) {
  // One start under way alone, a second in the exam's lane, held; three come meanwhile and
  // wait for the lane together: the same student twice, and one the rules refuse.
  HeldLane lane;
  ASSERT_TRUE(lane.hold("u1"));
  auto& lanes = *lane.lanes;
  auto& store = lane.store;
  auto commit = [&lane](std::vector<WriteSpec> writes, CommitGuard guard) { return lane.commit(std::move(writes), std::move(guard)); };
  auto twin1 = commit(start("u2"), {});
  auto twin2 = commit(start("u2"), {});
  auto refused = commit(start("u3"), [](const CommitView&) {
    throw CloudException(QStringLiteral("permission-denied"), QStringLiteral("Missing or insufficient permissions."));
  });
  ASSERT_TRUE(test::runUntil([&] { return lanes.stats().waiting == 3; }));
  const auto before = lanes.stats();
  lane.letGo();

  EXPECT_EQ(codeOf(lane.a), "ok");
  EXPECT_EQ(codeOf(lane.b), "ok");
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
  HeldLane lane;
  ASSERT_TRUE(lane.hold());
  auto& lanes = *lane.lanes;
  auto& store = lane.store;
  auto commit = [&lane](std::vector<WriteSpec> writes, CommitGuard guard, QStringList reads) {
    return lane.commit(std::move(writes), std::move(guard), std::move(reads));
  };
  // Both read their profiles ahead and wait for the lane.
  auto one = commit(start("u1"), studentRules("u1"), {"users/u1", "exams/ex"});
  auto two = commit(start("u2"), studentRules("u2"), {"users/u2", "exams/ex"});
  ASSERT_TRUE(test::runUntil([&] { return lanes.stats().waiting == 2; }));
  // An administrator blocks u2 meanwhile: a commit of its own, outside the lane.
  lanes.commit({{WriteOp::Merge, "users/u2", {{"blocked", true}}, {}}}, {});
  lane.letGo();

  EXPECT_EQ(codeOf(lane.a), "ok");
  EXPECT_EQ(codeOf(lane.b), "ok");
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
  HeldLane lane;
  ASSERT_TRUE(lane.hold());
  auto& lanes = *lane.lanes;
  auto& store = lane.store;
  auto commit = [&lane](std::vector<WriteSpec> writes, CommitGuard guard) { return lane.commit(std::move(writes), std::move(guard)); };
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
  lane.letGo();

  EXPECT_EQ(codeOf(lane.a), "ok");
  EXPECT_EQ(codeOf(lane.b), "ok");
  EXPECT_EQ(codeOf(one), "permission-denied");
  EXPECT_EQ(codeOf(two), "permission-denied");
  EXPECT_GE(runs.load(), 2);
  EXPECT_EQ(store->get("exams/ex").data.at("attemptCount"), Value(int64_t(2)));
  EXPECT_FALSE(store->get("attempts/ex_u1").exists);
  EXPECT_FALSE(store->get("attempts/ex_u2").exists);
}

// ---- the lane under the database plug-in, on shared workers, as the server runs it ----
//
// A commit waiting in the lane holds no worker: the worker that queued it serves other calls,
// the connection's next call still waits for its answer, and the commit lands whatever happens
// to the connection or the workers meanwhile.

// The answers of calls, in the order they came, from whichever thread gave them.
struct Answers {
  std::mutex m;
  std::vector<std::string> order;
  std::map<std::string, QString> codes;  // "ok" or the error's code
  std::map<std::string, Value> values;

  engine::MethodResult result(const std::string& label) {
    return engine::MethodResult([this, label](std::optional<QByteArray> bytes) {
      QString code = QStringLiteral("ok");
      Value value;
      try {
        value = engine::envelope::openReply(bytes.value_or(QByteArray()));
      } catch (const CloudException& e) {
        code = e.code();
      }
      std::lock_guard lock(m);
      order.push_back(label);
      codes[label] = code;
      values[label] = value;
    });
  }
  bool has(const std::string& label) {
    std::lock_guard lock(m);
    return codes.count(label) > 0;
  }
  size_t size() {
    std::lock_guard lock(m);
    return order.size();
  }
  QString code(const std::string& label) {
    std::lock_guard lock(m);
    auto it = codes.find(label);
    return it == codes.end() ? QStringLiteral("(none)") : it->second;
  }
  Value value(const std::string& label) {
    std::lock_guard lock(m);
    return values[label];
  }
  // Where the answer came among all of them; -1 when it did not.
  int place(const std::string& label) {
    std::lock_guard lock(m);
    auto it = std::find(order.begin(), order.end(), label);
    return it == order.end() ? -1 : int(it - order.begin());
  }
};

// One connection's database plug-in for an administrator (whom the rules let write anything, so
// that only the lane is at work), on the world's shared workers.
struct LaneConnection {
  engine::Messenger messenger;
  std::unique_ptr<plugins::DatabasePlugin> plugin;

  LaneConnection(std::shared_ptr<CommitLanes> lanes, std::shared_ptr<WorkerPool> pool)
      : plugin(std::make_unique<plugins::DatabasePlugin>(&messenger, std::move(lanes), std::move(pool))) {
    plugin->setCaller(QStringLiteral("boss"));
  }
  void call(const QString& method, const Value& args, const engine::MethodResult& result) {
    plugin->call(QStringLiteral("boss"), engine::MethodCall{method, args}, result);
  }
  void startFor(const QString& uid, Answers& answers, const std::string& label) {
    call(QStringLiteral("commit"), test::db::writesArg(start(uid)), answers.result(label));
  }
  void get(const QString& path, Answers& answers, const std::string& label) {
    call(QStringLiteral("get"), test::db::pathArg(path), answers.result(label));
  }
};

// A store with the exam, the lanes over it, and two shared workers: few enough that two commits
// holding a worker each would leave none for anything else.
struct LaneWorld {
  QTemporaryDir dir;
  std::shared_ptr<plugins::EmbeddedBackend> store;
  std::shared_ptr<CommitLanes> lanes;
  std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>(QStringLiteral("database"), 2);
  Hold alone, first;
  std::future<Timestamp> aloneDone;
  std::shared_ptr<std::promise<Timestamp>> firstDone = std::make_shared<std::promise<Timestamp>>();

  LaneWorld() {
    store = plugins::EmbeddedBackend::open(QDir(dir.path()).filePath("documents.sqlite"));
    store->commit({{WriteOp::Set, "exams/ex", {{"status", "published"}, {"attemptCount", 0}}, {}},
                   {WriteOp::Set, "users/boss", {{"name", "Boss"}, {"role", "admin"}, {"isActive", true}}, {}}},
                  {});
    lanes = std::make_shared<CommitLanes>(store);
  }
  ~LaneWorld() {
    first.release();
    alone.release();
  }

  // Sticks the lane: one start under way alone on the exam, held in its rules, and one in the
  // exam's lane, held in its rules while its transaction runs; everything on the exam from now
  // on waits in the lane. onPool: the held one runs the lane on one of the shared workers (as it
  // does in the server), else on a thread of its own.
  void stick(bool onPool = false) {
    aloneDone = commitOnItsOwnThread(*lanes, start("u0"), alone.guard());
    ASSERT_TRUE(alone.waitEntered());
    auto runFirst = [lanes = lanes, done = firstDone, guard = first.guard()] {
      try {
        done->set_value(lanes->commit(start("u1"), guard));
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    };
    if (onPool) pool->post(runFirst);
    else std::thread(runFirst).detach();
    ASSERT_TRUE(first.waitEntered());
  }
  void unstick() {
    first.release();
    alone.release();
    EXPECT_NO_THROW(aloneDone.get());
    EXPECT_NO_THROW(firstDone->get_future().get());
  }
  int64_t attemptCount() { return store->get("exams/ex").data.at("attemptCount").toInt(); }
};

QString student(int i) { return QStringLiteral("s%1").arg(i); }
std::string label(const char* what, int i) { return what + std::to_string(i); }

// Many connections' starts wait in a stuck lane on two workers: the workers are free for a read
// of another connection meanwhile, and once the lane moves every start lands, counted once.
TEST(CommitLanesTest, StartsWaitingInTheLaneHoldNoWorker) {
  LaneWorld w;
  ASSERT_NO_FATAL_FAILURE(w.stick());
  constexpr int kStarts = 12;
  Answers answers;
  std::vector<std::unique_ptr<LaneConnection>> conns;
  for (int i = 0; i < kStarts; ++i) {
    conns.push_back(std::make_unique<LaneConnection>(w.lanes, w.pool));
    conns.back()->startFor(student(i), answers, label("start", i));
  }
  // Had each held its worker, two would be in the lane and the rest queued for a worker.
  ASSERT_TRUE(test::runUntil([&] { return w.lanes->stats().waiting == kStarts; }))
      << "in the lane: " << w.lanes->stats().waiting;
  LaneConnection reader(w.lanes, w.pool);
  reader.get("exams/ex", answers, "read");
  ASSERT_TRUE(test::runUntil([&] { return answers.has("read"); })) << "the read waited for a worker";
  EXPECT_EQ(answers.code("read"), "ok");
  EXPECT_EQ(answers.size(), 1u) << "a start was answered before it landed";

  w.unstick();
  ASSERT_TRUE(test::runUntil([&] { return answers.size() == kStarts + 1; }));
  for (int i = 0; i < kStarts; ++i) {
    EXPECT_EQ(answers.code(label("start", i)), "ok") << i;
    EXPECT_TRUE(w.store->get("attempts/ex_" + student(i)).exists) << i;
  }
  EXPECT_EQ(w.attemptCount(), kStarts + 2);
}

// A connection's calls keep their order: the read it sends after its start waits for the start
// to land (it sees the attempt), even though the start holds no worker while it waits; the
// connection answered meanwhile is another one.
TEST(CommitLanesTest, AConnectionsNextCallWaitsForItsCommitInTheLane) {
  LaneWorld w;
  ASSERT_NO_FATAL_FAILURE(w.stick());
  Answers answers;
  LaneConnection student1(w.lanes, w.pool), other(w.lanes, w.pool);
  student1.startFor("s1", answers, "start");
  student1.get("attempts/ex_s1", answers, "own read");
  ASSERT_TRUE(test::runUntil([&] { return w.lanes->stats().waiting == 1; }));
  other.get("exams/ex", answers, "other read");
  ASSERT_TRUE(test::runUntil([&] { return answers.has("other read"); }));
  // Both workers through everything queued so far: a read let go too early would have run.
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> passed{0};
    for (int i = 0; i < 2; ++i) w.pool->post([&] { ++passed; });
    ASSERT_TRUE(test::runUntil([&] { return passed == 2; }));
  }
  EXPECT_FALSE(answers.has("own read")) << "the read ran while the connection's start waited";

  w.unstick();
  ASSERT_TRUE(test::runUntil([&] { return answers.has("own read"); }));
  EXPECT_EQ(answers.code("start"), "ok");
  EXPECT_EQ(answers.code("own read"), "ok");
  EXPECT_TRUE(answers.value("own read")["exists"].toBool()) << "the read did not see its own start";
  EXPECT_LT(answers.place("start"), answers.place("own read"));
}

// A connection that goes while its start waits in the lane: the start still lands (its rules
// judged with what they captured, which the pending commit owns), and its answer goes to a
// result nobody reads any more, without touching the plug-in that is gone. Under the address
// sanitizer this shows any borrowed reference.
TEST(CommitLanesTest, AConnectionClosedWhileItsCommitWaitsLeavesTheCommitToLand) {
  LaneWorld w;
  ASSERT_NO_FATAL_FAILURE(w.stick());
  Answers answers;
  auto gone = std::make_unique<LaneConnection>(w.lanes, w.pool);
  gone->startFor("s1", answers, "start");
  gone->get("attempts/ex_s1", answers, "dropped read");
  ASSERT_TRUE(test::runUntil([&] { return w.lanes->stats().waiting == 1; }));
  gone.reset();

  w.unstick();
  ASSERT_TRUE(test::runUntil([&] { return answers.has("start"); }));
  EXPECT_EQ(answers.code("start"), "ok");
  EXPECT_TRUE(w.store->get("attempts/ex_s1").exists);
  EXPECT_EQ(w.attemptCount(), 3);
  // The call queued behind it went with its connection, unrun.
  w.pool.reset();
  EXPECT_NE(answers.code("dropped read"), "ok");
}

// The server stops with starts waiting in the lane (run on one of its workers): the
// connections close, the workers' end waits for the lane's runner, and every start is
// answered once it landed; nothing hangs.
TEST(CommitLanesTest, StoppingWithStartsWaitingInTheLaneAnswersEveryOne) {
  LaneWorld w;
  ASSERT_NO_FATAL_FAILURE(w.stick(true));
  constexpr int kStarts = 6;
  Answers answers;
  std::vector<std::unique_ptr<LaneConnection>> conns;
  for (int i = 0; i < kStarts; ++i) {
    conns.push_back(std::make_unique<LaneConnection>(w.lanes, w.pool));
    conns.back()->startFor(student(i), answers, label("start", i));
  }
  ASSERT_TRUE(test::runUntil([&] { return w.lanes->stats().waiting == kStarts; }));
  conns.clear();
  // As the server's end lets go of its workers: this waits for the lane's runner.
  auto ended = std::async(std::launch::async, [pool = std::move(w.pool)]() mutable { pool.reset(); });
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  w.unstick();
  ASSERT_EQ(ended.wait_for(std::chrono::milliseconds(test::kHangGuardMs)), std::future_status::ready);
  ASSERT_TRUE(test::runUntil([&] { return answers.size() == kStarts; })) << "answered: " << answers.size();
  for (int i = 0; i < kStarts; ++i) EXPECT_EQ(answers.code(label("start", i)), "ok") << i;
  EXPECT_EQ(w.attemptCount(), kStarts + 2);
  EXPECT_EQ(w.lanes->stats().waiting, 0);
}

}  // namespace
}  // namespace zel::server
