// A class pressing Start at once on a real server: the starts count on one exam, each judged by
// the rules on the exam as the starts before it leave it.
#include <gtest/gtest.h>

#include "platform/base/errors.h"
#include "platform/engine/envelope.h"
#include "plugins/database_harness.h"
#include "server_world.h"
#include "support/test_support.h"

namespace zel::test::server {
namespace {

using plugins::Precondition;
using plugins::WriteOp;
using plugins::WriteSpec;

const QStringList kQuestions{"q1", "q2", "q3"};
const Value::List kOptions{"a", "b", "c", "d"};

class StartBurstTest : public ::testing::Test, protected ServerSandbox {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openSandbox());
    std::vector<std::pair<QString, Value::Map>> docs{
        {"exams/ex", {{"title", "Mock"}, {"status", "published"}, {"priceInr", 0}, {"questionCount", 3}, {"durationMin", 30},
                      {"attemptCount", 0}, {"createdAt", Value(Timestamp{1700000000, 0})}}},
    };
    int order = 0;
    for (const QString& q : kQuestions) {
      Value::List options;
      for (const Value& o : kOptions) options.push_back(Value::Map{{"id", o}, {"text", o}});
      docs.push_back({"exams/ex/questions/" + q, {{"order", order++}, {"text", "?"}, {"options", Value(options)}}});
    }
    for (int i = 0; i < kStudents; ++i) {
      const QString email = QStringLiteral("s%1@school.in").arg(i);
      const QString uid = store->account(email, kPassword, name(i));
      uids.push_back(uid);
      docs.push_back({"users/" + uid, {{"name", name(i)}, {"email", email}, {"role", "student"}, {"isActive", true},
                                       {"onboardingCompleted", true}, {"createdAt", Value(Timestamp{1700000000, 0})}}});
    }
    store->seed(docs);
    server->start();
  }
  void TearDown() override { closeSandbox(); }

  static QString name(int i) { return QStringLiteral("Student %1").arg(i); }
  QString attemptPath(int i) const { return "attempts/ex_" + uids[size_t(i)]; }

  // The start commit the app makes; `count` and `answers` as a hostile student may change them.
  Value start(int i, int64_t count = 1, Value::Map answers = {}) const {
    Value::Map optionOrders;
    for (const QString& q : kQuestions) optionOrders[q] = Value(kOptions);
    Value::List order;
    for (const QString& q : kQuestions) order.push_back(q);
    Value::Map attempt{{"examId", "ex"}, {"studentId", uids[size_t(i)]}, {"studentName", name(i)}, {"status", "in_progress"},
                       {"startedAt", Value::serverTimestamp()}, {"questionOrder", Value(order)},
                       {"optionOrders", Value(optionOrders)}, {"answers", Value(std::move(answers))},
                       {"markedForReview", Value(Value::List{})}, {"violationCount", 0}, {"violations", Value(Value::List{})},
                       {"autoSubmitted", false}};
    WriteSpec verify{WriteOp::Verify, attemptPath(i), {}, {Precondition::Kind::MustNotExist, {}}};
    WriteSpec create{WriteOp::Set, attemptPath(i), std::move(attempt), {}};
    WriteSpec counted{WriteOp::Update, "exams/ex", {{"attemptCount", Value::increment(count)}, {"updatedAt", Value::serverTimestamp()}}, {}};
    return db::writesArg({verify, create, counted});
  }

  static QString codeOf(const QByteArray& reply) {
    try {
      engine::envelope::openReply(reply);
      return QStringLiteral("ok");
    } catch (const CloudException& e) {
      return e.code();
    }
  }

  static constexpr int kStudents = 30;
  // Every student presses on two machines at once, but 4, who asks to count twice, and 5, who
  // starts with answers.
  static constexpr int kCountsTwice = 4;
  static constexpr int kStartsAnswered = 5;
  std::vector<QString> uids;
};

TEST_F(StartBurstTest, EveryStartIsJudgedAndCountedOnceWhateverStartsBesideIt) {
  // Every connection signed in and ready before anyone presses.
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<int> studentOf;
  auto connect = [&](int i) {
    auto c = std::make_unique<RawClient>(server->url());
    ASSERT_TRUE(c->open());
    ASSERT_EQ(c->signIn(QStringLiteral("s%1@school.in").arg(i), kPassword), uids[size_t(i)]);
    clients.push_back(std::move(c));
    studentOf.push_back(i);
  };
  for (int i = 0; i < kStudents; ++i) {
    ASSERT_NO_FATAL_FAILURE(connect(i));
    if (i != kCountsTwice && i != kStartsAnswered) {
      ASSERT_NO_FATAL_FAILURE(connect(i));
    }
  }

  // The press: every start sent before any answer is read, a student's two side by side.
  std::vector<uint32_t> ids;
  for (size_t k = 0; k < clients.size(); ++k) {
    const int i = studentOf[k];
    const Value args = i == kCountsTwice      ? start(i, 2)
                       : i == kStartsAnswered ? start(i, 1, {{"q1", Value(Value::List{"a"})}})
                                              : start(i);
    ids.push_back(clients[k]->post(kDatabase, "commit", args));
  }
  ASSERT_TRUE(runUntil([&] {
    for (size_t k = 0; k < clients.size(); ++k)
      if (!clients[k]->replyTo(ids[k])) return false;
    return true;
  }));

  std::map<int, std::vector<QString>> codes;
  for (size_t k = 0; k < clients.size(); ++k) codes[studentOf[k]].push_back(codeOf(*clients[k]->replyTo(ids[k])));
  int started = 0;
  for (int i = 0; i < kStudents; ++i) {
    const bool exists = store->read(attemptPath(i)).exists;
    started += exists ? 1 : 0;
    if (i == kCountsTwice || i == kStartsAnswered) {
      EXPECT_EQ(codes[i], std::vector<QString>{"permission-denied"}) << i;
      EXPECT_FALSE(exists) << i;
    } else {
      // One machine starts the attempt; the other finds it there, as if it had come second.
      auto c = codes[i];
      std::sort(c.begin(), c.end());
      EXPECT_EQ(c, (std::vector<QString>{"failed-precondition", "ok"})) << i;
      EXPECT_TRUE(exists) << i;
    }
  }
  EXPECT_EQ(started, kStudents - 2);
  // Exact: one for every attempt there is, none for a refused or second start.
  EXPECT_EQ(store->read("exams/ex").data.at("attemptCount"), Value(int64_t(started)));
}

// The server told to stop in the middle of the press, with starts waiting in the exam's lane:
// it finishes the starts it took (each lands and is answered, or is refused "unavailable" and
// not written) without waiting out its grace period, and the count matches the attempts.
TEST_F(StartBurstTest, AStopInTheMiddleOfThePressFinishesEveryStartItTook) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kStudents; ++i) {
    auto c = std::make_unique<RawClient>(server->url());
    ASSERT_TRUE(c->open());
    ASSERT_EQ(c->signIn(QStringLiteral("s%1@school.in").arg(i), kPassword), uids[size_t(i)]);
    clients.push_back(std::move(c));
  }
  std::vector<uint32_t> ids;
  for (int i = 0; i < kStudents; ++i) ids.push_back(clients[size_t(i)]->post(kDatabase, "commit", start(i)));
  // Stopped once the first start is through, while the others wait their turn.
  ASSERT_TRUE(runUntil([&] {
    for (int i = 0; i < kStudents; ++i)
      if (clients[size_t(i)]->replyTo(ids[size_t(i)])) return true;
    return false;
  }));
  EXPECT_EQ(server->terminate(), 0);
  for (auto& c : clients) ASSERT_TRUE(c->waitClosed());
  EXPECT_FALSE(server->log().contains("after the grace period")) << "the stop waited for starts that never finished";

  int started = 0;
  for (int i = 0; i < kStudents; ++i) {
    const bool exists = store->read(attemptPath(i)).exists;
    started += exists ? 1 : 0;
    const auto reply = clients[size_t(i)]->replyTo(ids[size_t(i)]);
    if (!reply) {
      // Never read off its socket before the connection closed.
      EXPECT_FALSE(exists) << i;
      continue;
    }
    const QString code = codeOf(*reply);
    EXPECT_TRUE(code == "ok" || code == "unavailable") << i << " " << code.toStdString();
    EXPECT_EQ(exists, code == "ok") << i;
  }
  EXPECT_GT(started, 0);
  EXPECT_EQ(store->read("exams/ex").data.at("attemptCount"), Value(int64_t(started)));
}

}  // namespace
}  // namespace zel::test::server
