// zelvano-server through real processes on 127.0.0.1: apps whose plug-ins relay to it, and raw
// WebSocket clients that write the frames by hand.
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <set>

#include "app/services/attempt_service.h"
#include "app/services/order_service.h"
#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/base/key_value_store.h"
#include "platform/engine/envelope.h"
#include "platform/identity/secrets.h"
#include "plugins/database_harness.h"
#include "server_world.h"
#include "support/test_support.h"
#include "tools/console/console.h"

namespace zel::test::server {
namespace {


Value::Map examDoc(int priceInr) {
  return {{"title", "Physics Mock 1"}, {"status", "published"}, {"priceInr", priceInr}, {"questionCount", 3},
          {"durationMin", 30},          {"totalMarks", 3.0},     {"passMarks", 2.0},     {"negativeMark", 0.25},
          {"resultMode", "immediate"},  {"shuffleQ", false},     {"shuffleO", false},    {"createdAt", Value(Timestamp{1700000000, 0})}};
}

std::vector<std::pair<QString, Value::Map>> examDocs(int priceInr) {
  auto option = [](const char* id) { return Value(Value::Map{{"id", id}, {"text", id}}); };
  const Value::List four{option("a"), option("b"), option("c"), option("d")};
  return {
      {"exams/ex", examDoc(priceInr)},
      {"exams/ex/questions/q1", {{"order", 0}, {"type", "mcq"}, {"text", "One?"}, {"marks", 1.0}, {"options", four}}},
      {"exams/ex/questions/q2", {{"order", 1}, {"type", "multi"}, {"text", "Two?"}, {"marks", 1.0}, {"options", four}}},
      {"exams/ex/questions/q3",
       {{"order", 2}, {"type", "truefalse"}, {"text", "Three?"}, {"marks", 1.0}, {"options", Value::List{option("t"), option("f")}}}},
      {"exams/ex/keys/q1", {{"correct", Value::List{"b"}}}},
      {"exams/ex/keys/q2", {{"correct", Value::List{"a", "c"}}}},
      {"exams/ex/keys/q3", {{"correct", Value::List{"t"}}}},
  };
}

Value::Map profile(const QString& name, const QString& email, const char* role) {
  return {{"name", name}, {"email", email}, {"role", role}, {"isActive", true}, {"rollNo", "SID00042"},
          {"onboardingCompleted", true}, {"createdAt", Value(Timestamp{1700000000, 0})}};
}

class ServerTest : public ::testing::Test, protected ServerSandbox {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openSandbox());
  }
  void TearDown() override {
    closeSandbox();
  }

  std::unique_ptr<AppClient> app(const QString& name, const QString& caFile = {}) {
    auto a = std::make_unique<AppClient>(server->url(), caFile, tmp.filePath(name + ".token"));
    return a;
  }

};

// The office and a student's home, each its own app on one server.
TEST_F(ServerTest, APaymentReportedAtHomeReachesTheOfficeAndOpensTheExam) {
  const QString adminUid = store->account("office@school.in", kPassword, "Office");
  const QString uid = store->account("asha@school.in", kPassword, "Asha");
  auto docs = examDocs(199);
  docs.push_back({"users/" + adminUid, profile("Office", "office@school.in", "admin")});
  docs.push_back({"users/" + uid, profile("Asha", "asha@school.in", "student")});
  store->seed(docs);
  server->start();

  auto office = app("office");
  auto home = app("home");
  ASSERT_TRUE(office->waitConnected());
  ASSERT_TRUE(home->waitConnected());
  ASSERT_EQ(office->signIn("office@school.in", kPassword), adminUid);
  ASSERT_EQ(home->signIn("asha@school.in", kPassword), uid);

  const app::ExamModel exam = app::ExamModel::fromDoc("ex", examDoc(199));
  const app::UserModel student = app::UserModel::fromDoc(uid, profile("Asha", "asha@school.in", "student"));

  // The office's pending list.
  QList<app::OrderModel> seen;
  QElapsedTimer sinceReported;
  qint64 delayMs = -1;
  app::OrderService officeOrders(office->db());
  auto sub = officeOrders.watchAll().listen([&](const QList<app::OrderModel>& orders) {
    seen = orders;
    for (const auto& o : orders)
      if (o.status == "pending" && delayMs < 0 && sinceReported.isValid()) delayMs = sinceReported.elapsed();
  });
  ASSERT_TRUE(runUntil([&] { return seen.isEmpty() && sub.isActive(); }));

  // Before a verified payment the exam stays shut.
  app::AttemptService homeAttempts(home->db());
  EXPECT_THROW(await(homeAttempts.startAttempt(exam, student)), AppException);

  sinceReported.start();
  await(app::OrderService(home->db()).submitUtr(exam, student, "123456789012"));
  ASSERT_TRUE(runUntil([&] { return delayMs >= 0; }));
  std::printf("pending order reached the office's listener %lld ms after it was reported\n", (long long)delayMs);
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].id, "ex_" + uid);

  await(officeOrders.verify(seen[0].id));
  ASSERT_TRUE(runUntil([&] { return !seen.isEmpty() && seen[0].status == "verified"; }));

  const app::AttemptModel attempt = await(homeAttempts.startAttempt(exam, student));
  EXPECT_EQ(attempt.studentId, uid);
  EXPECT_EQ(store->read("attempts/ex_" + uid).data["status"], Value("in_progress"));
  sub.cancel();
}

// The server dies mid-exam; the student's machine keeps the answers and hands them in once the
// server is back.
TEST_F(ServerTest, AnswersOutliveAKilledServerAndAreGradedOnceItIsBack) {
  const QString uid = store->account("ravi@school.in", kPassword, "Ravi");
  auto docs = examDocs(0);
  docs.push_back({"users/" + uid, profile("Ravi", "ravi@school.in", "student")});
  store->seed(docs);
  server->start();

  auto home = app("home");
  ASSERT_TRUE(home->waitConnected());
  ASSERT_EQ(home->signIn("ravi@school.in", kPassword), uid);
  const app::ExamModel exam = app::ExamModel::fromDoc("ex", examDoc(0));
  const app::UserModel student = app::UserModel::fromDoc(uid, profile("Ravi", "ravi@school.in", "student"));
  app::AttemptService attempts(home->db());
  const app::AttemptModel started = await(attempts.startAttempt(exam, student));

  // The attempt as the player watches it: every snapshot counted.
  int snapshots = 0;
  auto watch = attempts.watchAttempt("ex", uid).listen([&](const std::optional<app::AttemptModel>&) { ++snapshots; });
  ASSERT_TRUE(runUntil([&] { return snapshots >= 1; }));

  await(attempts.syncProgress({{"q1", {"b"}}}, "ex", {}, uid, started.startedAt));
  // A sync on its way as the server is killed: it lands or it fails, and the record keeps it.
  auto inFlight = attempts.syncProgress({{"q1", {"b"}}, {"q2", {"a", "c"}}}, "ex", {}, uid, started.startedAt);
  server->kill();
  try {
    await(std::move(inFlight));
  } catch (const CloudException& e) {
    EXPECT_EQ(e.code(), "unavailable");
  }
  ASSERT_TRUE(home->waitConnected(false));

  // Answering goes on while the server is down: each change is kept, each sync fails at once.
  QString code;
  try {
    await(attempts.syncProgress({{"q1", {"b"}}, {"q2", {"a", "c"}}, {"q3", {"t"}}}, "ex", {}, uid, started.startedAt));
  } catch (const CloudException& e) {
    code = e.code();
  }
  EXPECT_EQ(code, "unavailable");
  const auto local = await(attempts.readLocalCache("ex", uid, started.startedAt));
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->unsynced);
  const app::AnswerKeys all{{"q1", {"b"}}, {"q2", {"a", "c"}}, {"q3", {"t"}}};
  EXPECT_EQ(local->answers, all);

  // Back: the listen resumes with a fresh snapshot, the record syncs, the submission grades.
  const int before = snapshots;
  server->start();
  ASSERT_TRUE(home->waitConnected());
  ASSERT_TRUE(runUntil([&] { return snapshots > before; }));
  await(attempts.syncProgress(local->answers, "ex", local->marked, uid, started.startedAt));
  await(attempts.submitAttempt(local->answers, false, "ex", local->marked, uid));
  const app::GradeResult grade = await(attempts.gradeForDisplay("ex_" + uid, "ex"));
  EXPECT_EQ(grade.correctCount, 3);

  const Value::Map stored = store->read("attempts/ex_" + uid).data;
  EXPECT_EQ(stored.at("status"), Value("submitted"));
  EXPECT_EQ(stored.at("answers"),
            Value(Value::Map{{"q1", Value::List{"b"}}, {"q2", Value::List{"a", "c"}}, {"q3", Value::List{"t"}}}));
  EXPECT_EQ(store->read("exams/ex").data.at("attemptCount"), Value(int64_t(1)));
  const Value found = home->call("query", Value(Value::Map{{"query", Value(Value::Map{
      {"collection", "attempts"}, {"filters", Value::List{Value(Value::Map{{"field", "studentId"}, {"value", uid}})}}})}}));
  EXPECT_EQ(found["docs"].toList().size(), 1u);
  watch.cancel();
}

// The rules tests' school, with real accounts in place of its uids.
class AttackTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Everyone the school's documents or the write cases name gets an account.
    std::set<QString> people = {"admin1", "stu1", "stu2", "stu3", "stu4", "stu5"};
    for (const auto& c : db::writeCases())
      if (!c.uid.isEmpty()) people.insert(c.uid);
    for (const QString& who : people) names[who] = store->account(who + "@school.in", kPassword, who);
    std::vector<std::pair<QString, Value::Map>> docs;
    for (const auto& s : db::seeds(Timestamp::fromMillis(QDateTime::currentMSecsSinceEpoch())))
      docs.push_back({renamedText(s.path, names), renamed(Value(s.data), names).toMap()});
    store->seed(docs);
    server->start();
  }

  // A raw client signed in as the fixture's `who`.
  RawClient& as(const QString& who) {
    auto& c = clients[who];
    if (!c) {
      c = std::make_unique<RawClient>(server->url());
      EXPECT_TRUE(c->open());
      if (!who.isEmpty()) {  // "": signed out
        EXPECT_EQ(c->signIn(who + "@school.in", kPassword), names[who]);
      }
    }
    return *c;
  }

  Value path(const QString& p) { return Value(Value::Map{{"path", renamedText(p, names)}}); }

  std::map<QString, QString> names;
  std::map<QString, std::unique_ptr<RawClient>> clients;
};

TEST_F(AttackTest, EveryRefusedWriteOfTheRulesIsRefusedByTheServer) {
  int refused = 0;
  for (const auto& c : db::writeCases()) {
    if (c.allowed) continue;
    std::vector<plugins::WriteSpec> writes;
    for (auto w : c.writes) {
      w.path = renamedText(w.path, names);
      w.data = renamed(Value(w.data), names).toMap();
      writes.push_back(std::move(w));
    }
    EXPECT_EQ(as(c.uid).codeOf(kDatabase, "commit", db::writesArg(writes)), "permission-denied") << c.name;
    ++refused;
  }
  EXPECT_GT(refused, 20);
  // The same clients do what they may.
  EXPECT_EQ(as("stu1").codeOf(kDatabase, "get", path("users/stu1")), "ok");
  EXPECT_EQ(as("admin1").codeOf(kDatabase, "get", path("exams/pub/keys/q1")), "ok");
}

TEST_F(AttackTest, ReadsOfKeysAndOtherStudentsWorkAreRefused) {
  struct Case {
    const char* name;
    const char* method;
    Value args;
  };
  auto query = [&](const char* collection, const char* field, const QString& value) {
    return Value(Value::Map{{"query", Value(Value::Map{{"collection", collection},
                                                       {"filters", Value::List{Value(Value::Map{{"field", field}, {"value", renamedText(value, names)}})}}})}});
  };
  const std::vector<Case> cases = {
      {"an answer key", "get", path("exams/pub/keys/q1")},
      {"another student's attempt", "get", path("attempts/pub_stu2")},
      {"another student's order", "get", path("orders/paid_stu4")},
      {"another student's profile", "get", path("users/stu4")},
      {"settings outside the app's", "get", path("settings/secret")},
      {"another student's attempts", "query", query("attempts", "studentId", "stu2")},
      {"every attempt", "query", Value(Value::Map{{"query", Value(Value::Map{{"collection", "attempts"}})}})},
      {"the keys of an exam", "query", Value(Value::Map{{"query", Value(Value::Map{{"collection", renamedText("exams/pub/keys", names)}})}})},
      {"a count of every order", "aggregate",
       Value(Value::Map{{"query", Value(Value::Map{{"collection", "orders"}})}, {"kind", "count"}})},
  };
  for (const auto& c : cases) EXPECT_EQ(as("stu1").codeOf(kDatabase, c.method, c.args), "permission-denied") << c.name;

  // A listen on the keys ends at once with the refusal, pushed by the server.
  RawClient& stu1 = as("stu1");
  EXPECT_EQ(stu1.codeOf(kDatabaseEvents, "listen",
                        Value(Value::Map{{"id", "77"}, {"args", Value(Value::Map{{"kind", "doc"}, {"path", renamedText("exams/pub/keys/q1", names)}})}})),
            "ok");
  ASSERT_TRUE(runUntil([&] { return !stu1.pushes.empty(); }));
  const auto event = engine::envelope::openEvent(stu1.pushes.back().payload);
  EXPECT_EQ(event.kind, engine::envelope::Event::Kind::Error);
  EXPECT_EQ(event.code, "permission-denied");
  EXPECT_EQ(stu1.pushes.back().channel, kDatabaseEvents + "/77");
}

TEST_F(AttackTest, ForgedExpiredAndBorrowedCallersAreRefused) {
  const Value own = path("users/stu1");
  // Forged: a random token signs in nobody.
  RawClient forged(server->url());
  ASSERT_TRUE(forged.open(identity::randomToken().toLatin1()));
  EXPECT_TRUE(forged.call(kAuth, "currentUser", Value(Value::Map{}))["user"].isNull());
  EXPECT_EQ(forged.codeOf(kDatabase, "get", own), "permission-denied");
  // Claiming a uid on the frame changes nothing: the connection's caller decides.
  EXPECT_EQ(forged.codeOf(kDatabase, "get", own, names["stu1"]), "unauthenticated");

  // Expired: the token of a sign-in that has ended.
  RawClient first(server->url());
  ASSERT_TRUE(first.open());
  first.signIn("stu1@school.in", kPassword);
  ASSERT_TRUE(runUntil([&] { return !first.token.isEmpty(); }));
  const QByteArray token = first.token;
  RawClient resumed(server->url());
  ASSERT_TRUE(resumed.open(token));
  resumed.uid = names["stu1"];
  EXPECT_EQ(resumed.codeOf(kDatabase, "get", own), "ok");  // a live token signs in again
  first.call(kAuth, "signOut", Value(Value::Map{}));
  RawClient expired(server->url());
  ASSERT_TRUE(expired.open(token));
  EXPECT_TRUE(expired.call(kAuth, "currentUser", Value(Value::Map{}))["user"].isNull());
  EXPECT_EQ(expired.codeOf(kDatabase, "get", own, names["stu1"]), "unauthenticated");

  // The log names refusals and never a secret.
  as("stu2").codeOf(kDatabase, "get", path("exams/pub/keys/q1"));
  const int code = server->terminate();
  EXPECT_EQ(code, 0);
  const QString log = server->log();
  EXPECT_TRUE(log.contains("refused zelvano/database get")) << log.toStdString();
  EXPECT_TRUE(log.contains(": permission-denied")) << log.toStdString();
  EXPECT_TRUE(log.contains("closed after")) << log.toStdString();
  EXPECT_FALSE(log.contains(kPassword));
  EXPECT_FALSE(log.contains(QString::fromLatin1(token)));
  EXPECT_FALSE(log.contains("@school.in"));
}

TEST_F(AttackTest, BadFramesCloseOnlyTheirOwnConnection) {
  RawClient& bystander = as("stu1");
  struct Case {
    const char* name;
    bool hello;
    QByteArray bytes;
  };
  const std::vector<Case> cases = {
      {"garbage", true, QByteArray("\xff\x00\x13garbage", 10)},
      {"a frame cut short", true, plugins::relay::encode({plugins::relay::Kind::Call, 1, kDatabase, {}, {}}).left(8)},
      {"a kind only the server sends", true, plugins::relay::encode({plugins::relay::Kind::Reply, 1, {}, {}, {}})},
      {"a call before hello", false, plugins::relay::encode({plugins::relay::Kind::Call, 1, kDatabase, {}, engine::envelope::call("newId", {})})},
      {"a second hello", true, plugins::relay::encode({plugins::relay::Kind::Hello, 0, {}, {}, {}})},
      {"a message over the size limit", true, QByteArray(17 * 1024 * 1024, 'x')},
  };
  for (const auto& c : cases) {
    RawClient attacker(server->url());
    ASSERT_TRUE(attacker.open({}, c.hello)) << c.name;
    attacker.sendBytes(c.bytes);
    EXPECT_TRUE(attacker.waitClosed(10000)) << c.name;
    EXPECT_NE(attacker.closeCode(), QWebSocketProtocol::CloseCodeNormal) << c.name;
    EXPECT_EQ(bystander.codeOf(kDatabase, "get", path("users/stu1")), "ok") << c.name;
  }
  // A malformed call inside a good frame is an answer, not a disconnection.
  RawClient sloppy(server->url());
  ASSERT_TRUE(sloppy.open());
  EXPECT_EQ(sloppy.codeOf(kDatabase, "get", Value(Value::Map{{"path", 5}})), "invalid-argument");
  EXPECT_TRUE(sloppy.isOpen());
}

// A well-formed call over the 16 MiB message limit from a signed-in student is not taken in:
// the connection is closed with 1009 (message too big) rather than the call read and answered.
TEST_F(AttackTest, AWellFormedCallOverTheMessageLimitClosesWith1009) {
  RawClient& bystander = as("stu1");
  RawClient& sender = as("stu4");
  const QString bio(17 * 1024 * 1024, QLatin1Char('x'));
  const uint32_t id = sender.post(kDatabase, "commit",
                                  db::writesArg({db::merge(renamedText("users/stu4", names), {{"bio", bio}})}));
  ASSERT_TRUE(runUntil([&] { return sender.replyTo(id).has_value() || !sender.isOpen(); }));
  EXPECT_FALSE(sender.replyTo(id).has_value()) << "the call was read and answered";
  ASSERT_TRUE(sender.waitClosed());
  EXPECT_EQ(sender.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
  EXPECT_FALSE(store->read(renamedText("users/stu4", names)).data.count(QStringLiteral("bio")));
  EXPECT_EQ(bystander.codeOf(kDatabase, "get", path("users/stu1")), "ok");
}

TEST_F(AttackTest, LimitsOfOneConnection) {
  RawClient& stu1 = as("stu1");
  const Value listen = Value(Value::Map{{"kind", "doc"}, {"path", renamedText("users/stu1", names)}});
  int opened = 0;
  QString code = "ok";
  while (code == "ok" && opened < 1000) {
    code = stu1.codeOf(kDatabaseEvents, "listen", Value(Value::Map{{"id", QString::number(opened)}, {"args", listen}}));
    if (code == "ok") ++opened;
  }
  EXPECT_EQ(code, "resource-exhausted");
  EXPECT_EQ(opened, 100);
  // Ending one makes room for another.
  EXPECT_EQ(stu1.codeOf(kDatabaseEvents, "cancel", Value(Value::Map{{"id", "0"}})), "ok");
  EXPECT_EQ(stu1.codeOf(kDatabaseEvents, "listen", Value(Value::Map{{"id", "x"}, {"args", listen}})), "ok");
}

TEST_F(AttackTest, ShutdownFinishesTheCallsInFlight) {
  RawClient& stu1 = as("stu1");
  std::vector<uint32_t> ids;
  for (int i = 0; i < 40; ++i) {
    const Value::Map session{{"device", "Windows 11"}, {"ip", ""}, {"at", db::serverTime()}};
    ids.push_back(stu1.post(kDatabase, "commit",
                            db::writesArg({db::set(renamedText(QStringLiteral("users/stu1/sessions/t%1").arg(i), names), session)})));
  }
  // The server is at work on them when it is told to stop.
  ASSERT_TRUE(runUntil([&] { return stu1.replyTo(ids[0]).has_value(); }));
  EXPECT_EQ(server->terminate(), 0);
  ASSERT_TRUE(stu1.waitClosed());
  int ok = 0;
  for (int i = 0; i < 40; ++i) {
    const bool written = store->read(renamedText(QStringLiteral("users/stu1/sessions/t%1").arg(i), names)).exists;
    const auto reply = stu1.replyTo(ids[i]);
    if (!reply) {
      // Never read by the server: not done either (the app's relay answers it "unavailable").
      EXPECT_FALSE(written) << i;
      continue;
    }
    try {
      engine::envelope::openReply(*reply);
      ++ok;
      EXPECT_TRUE(written) << i;
    } catch (const CloudException& e) {
      EXPECT_EQ(e.code(), "unavailable") << i;
      EXPECT_FALSE(written) << i;
    }
  }
  EXPECT_GT(ok, 0);
}

TEST_F(ServerTest, ResetMailsGoThroughTheRelayOrWaitInTheOutbox) {
  store->account("asha@school.in", kPassword, "Asha");
  const QString outbox = QDir(storeDir).filePath("outbox");
  auto outboxMails = [&] { return QDir(outbox).entryList(QDir::Files).size(); };
  const Value ask = Value(Value::Map{{"email", "asha@school.in"}});

  // Without a relay: the outbox, as on one machine.
  server->start();
  {
    RawClient app(server->url());
    ASSERT_TRUE(app.open());
    EXPECT_EQ(app.call(kAuth, "sendPasswordResetEmail", ask)["resetMail"], Value("outbox"));
  }
  EXPECT_EQ(outboxMails(), 1);
  ASSERT_EQ(server->terminate(), 0);

  // With one: the mail reaches the relay and nothing more lands in the outbox.
  auto sinkOwner = std::make_unique<SmtpSink>();
  SmtpSink& sink = *sinkOwner;
  QFile settings(tmp.filePath("mail.json"));
  ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
  settings.write(QStringLiteral(R"({"host": "127.0.0.1", "port": %1, "startTls": false, "user": "exams",
                                   "passwordFile": "smtp-password", "from": "exams@school.in"})")
                     .arg(sink.port())
                     .toUtf8());
  settings.close();
  QFile password(tmp.filePath("smtp-password"));
  ASSERT_TRUE(password.open(QIODevice::WriteOnly));
  password.write("relay-secret\n");
  password.close();
  server->extraArgs = {"--mail", settings.fileName()};
  server->start();
  RawClient app(server->url());
  ASSERT_TRUE(app.open());
  EXPECT_EQ(app.call(kAuth, "sendPasswordResetEmail", ask)["resetMail"], Value("sent")) << server->log().toStdString();
  ASSERT_EQ(sink.mails.size(), 1u);
  EXPECT_EQ(sink.mails[0].to, QStringList{"<asha@school.in>"});
  EXPECT_TRUE(sink.mails[0].data.contains("From: exams@school.in\r\n"));
  EXPECT_TRUE(sink.mails[0].data.contains("Reset token: "));
  EXPECT_EQ(outboxMails(), 1);
  // An unknown e-mail is answered alike and sends nothing.
  EXPECT_EQ(app.codeOf(kAuth, "sendPasswordResetEmail", Value(Value::Map{{"email", "nobody@school.in"}})), "ok");
  EXPECT_EQ(sink.mails.size(), 1u);
  EXPECT_FALSE(server->log().contains("relay-secret"));

  // A relay that is gone: the student hears that the mail was not sent.
  server->terminate();
  sinkOwner.reset();
  QFile::remove(settings.fileName());
  ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
  settings.write(R"({"host": "127.0.0.1", "port": 1, "startTls": false, "from": "exams@school.in"})");
  settings.close();
  server->start();
  RawClient late(server->url());
  ASSERT_TRUE(late.open());
  EXPECT_EQ(late.codeOf(kAuth, "sendPasswordResetEmail", ask), "unavailable");
}

TEST_F(ServerTest, AnAppTrustsOnlyItsOwnAuthority) {
  const Certificates certs = makeCertificates(tmp.path());
  const QString uid = store->account("mina@school.in", kPassword, "Mina");
  store->seed({{"users/" + uid, profile("Mina", "mina@school.in", "student")}});
  server->start(certs.certFile, certs.keyFile);

  auto stranger = app("stranger", certs.otherCaFile);
  QString reason;
  QObject::connect(stranger->relay.get(), &plugins::RemoteRelay::linkFailed, [&](const QString& r) { reason = r; });
  ASSERT_TRUE(runUntil([&] { return !reason.isEmpty(); }));
  EXPECT_FALSE(stranger->relay->isConnected());
  EXPECT_EQ(stranger->codeOf("get", Value(Value::Map{{"path", "users/" + uid}})), "unavailable");

  auto school = app("school", certs.caFile);
  ASSERT_TRUE(school->waitConnected());
  ASSERT_EQ(school->signIn("mina@school.in", kPassword), uid);
  EXPECT_EQ(school->codeOf("get", Value(Value::Map{{"path", "users/" + uid}})), "ok");

  // The token is kept for the next start; a new app with it is signed in again.
  school.reset();
  auto again = app("school", certs.caFile);
  ASSERT_TRUE(again->waitConnected());
  EXPECT_EQ(again->codeOf("get", Value(Value::Map{{"path", "users/" + uid}})), "ok");
}

// The school over TLS, as it runs on an exam day: hostile apps and well-behaved ones side by
// side on one server.
class SchoolOverTls : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    certs = makeCertificates(tmp.path());
    for (const char* who : {"admin1", "stu1", "stu4", "stu6"})
      names[QString::fromLatin1(who)] = store->account(QString::fromLatin1(who) + "@school.in", kPassword, who);
    std::vector<std::pair<QString, Value::Map>> docs;
    for (const auto& s : db::seeds(Timestamp::fromMillis(QDateTime::currentMSecsSinceEpoch())))
      docs.push_back({renamedText(s.path, names), renamed(Value(s.data), names).toMap()});
    store->seed(docs);
  }

  void startServer(const QStringList& extraArgs = {}) {
    server->extraArgs = extraArgs;
    server->start(certs.certFile, certs.keyFile);
  }

  // A raw client over wss://; forwardedFor: the X-Forwarded-For its handshake carries.
  std::unique_ptr<RawClient> client(const QByteArray& forwardedFor = {}) {
    auto c = std::make_unique<RawClient>(server->url());
    c->caFile = certs.caFile;
    if (!forwardedFor.isEmpty()) c->headers.push_back({"X-Forwarded-For", forwardedFor});
    EXPECT_TRUE(c->open());
    return c;
  }

  std::unique_ptr<RawClient> signedIn(const QString& who, const QByteArray& forwardedFor = {}) {
    auto c = client(forwardedFor);
    EXPECT_EQ(c->signIn(who + "@school.in", kPassword), names[who]);
    EXPECT_TRUE(runUntil([&] { return !c->token.isEmpty(); }, 60000)) << "the app is given its token";
    return c;
  }

  static Value password(const QString& email, const QString& password) {
    return Value(Value::Map{{"email", email}, {"password", password}});
  }

  Value path(const QString& p) { return Value(Value::Map{{"path", renamedText(p, names)}}); }

  // The zelvano-console command, run on the store the server serves.
  static void console(const QStringList& args) {
    QString out, err;
    QTextStream o(&out), e(&err);
    console::ConsoleIo io;
    io.out = &o;
    io.err = &e;
    io.passwordCost = identity::PasswordCost::minimal();
    const int code = console::run(args, io);
    e.flush();
    EXPECT_EQ(code, 0) << args.join(' ').toStdString() << ": " << err.toStdString();
  }

  Certificates certs;
  std::map<QString, QString> names;
};

// Whether the listen `id` of client c ended with a refusal pushed by the server.
bool listenRefused(const RawClient& c, const QString& id) {
  for (const auto& push : c.pushes) {
    if (push.channel != kDatabaseEvents + "/" + id) continue;
    const auto event = engine::envelope::openEvent(push.payload);
    if (event.kind == engine::envelope::Event::Kind::Error) return event.code == "permission-denied";
  }
  return false;
}

TEST_F(SchoolOverTls, ASignInTheSchoolEndedStopsWorkingOnTheConnectionsAlreadyOpen) {
  startServer();
  auto stu1 = signedIn("stu1");
  auto stu4 = signedIn("stu4");
  auto stu4Elsewhere = signedIn("stu4");
  const Value listen = Value(Value::Map{{"id", "1"}, {"args", Value(Value::Map{{"kind", "doc"}, {"path", renamedText("users/stu1", names)}})}});
  ASSERT_EQ(stu1->codeOf(kDatabaseEvents, "listen", listen), "ok");
  ASSERT_TRUE(runUntil([&] { return !stu1->pushes.empty(); }, 60000));
  ASSERT_EQ(stu1->codeOf(kDatabase, "get", path("users/stu1")), "ok");

  // The school disables the account while its app is connected.
  console({"disable", "--store", storeDir, "--email", "stu1@school.in"});
  // The server ends its listen and tells the app the sign-in is gone...
  ASSERT_TRUE(runUntil([&] { return listenRefused(*stu1, "1") && stu1->token.isEmpty(); }, 60000));
  // ...and runs nothing more for it: no read, no exam started.
  EXPECT_EQ(stu1->codeOf(kDatabase, "get", path("users/stu1")), "unauthenticated");
  std::vector<plugins::WriteSpec> start;
  for (auto w : db::start("open", "stu1", db::newAttempt("open", "stu1"))) {
    w.path = renamedText(w.path, names);
    w.data = renamed(Value(w.data), names).toMap();
    start.push_back(std::move(w));
  }
  EXPECT_EQ(stu1->codeOf(kDatabase, "commit", db::writesArg(start)), "unauthenticated");
  EXPECT_TRUE(stu1->call(kAuth, "currentUser", Value(Value::Map{}))["user"].isNull());
  EXPECT_FALSE(store->read(renamedText("attempts/open_stu1", names)).exists);

  // A new password set on one connection ends the account's other connections, not its own.
  EXPECT_EQ(stu4->codeOf(kAuth, "updatePassword", Value(Value::Map{{"newPassword", "another-pass-2"}})), "ok");
  ASSERT_TRUE(runUntil([&] { return stu4Elsewhere->token.isEmpty(); }, 60000));
  EXPECT_EQ(stu4Elsewhere->codeOf(kDatabase, "get", path("users/stu4")), "unauthenticated");
  EXPECT_EQ(stu4->codeOf(kDatabase, "get", path("users/stu4")), "ok");
  // And the well-behaved app beside them never noticed.
  auto stu6 = signedIn("stu6");
  EXPECT_EQ(stu6->codeOf(kDatabase, "get", path("users/stu6")), "ok");
}

TEST_F(SchoolOverTls, WrongPasswordsLockOutOnlyTheSourceTheyCameFrom) {
  const QString victim = "stu1@school.in";
  // Behind the proxy the school names, the address it forwards is where a sign-in comes from.
  startServer({"--trusted-proxy", "127.0.0.1"});
  auto attacker = client("203.0.113.66");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(attacker->codeOf(kAuth, "signInWithEmailAndPassword", password(victim, "a-wrong-guess")), "invalid-credential");
  EXPECT_EQ(attacker->codeOf(kAuth, "signInWithEmailAndPassword", password(victim, kPassword)), "too-many-requests");
  auto owner = client("198.51.100.7");
  EXPECT_EQ(owner->codeOf(kAuth, "signInWithEmailAndPassword", password(victim, kPassword)), "ok");
  // The proxy appends the address it saw: what the app wrote before it proves nothing.
  auto pretender = client("198.51.100.7, 203.0.113.66");
  EXPECT_EQ(pretender->codeOf(kAuth, "signInWithEmailAndPassword", password(victim, kPassword)), "too-many-requests");

  // Without a named proxy the header is the app's own word, and every app here is 127.0.0.1.
  ASSERT_EQ(server->terminate(), 0);
  startServer();
  const QString other = "stu4@school.in";
  auto claimsElsewhere = client("203.0.113.77");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(claimsElsewhere->codeOf(kAuth, "signInWithEmailAndPassword", password(other, "a-wrong-guess")), "invalid-credential");
  auto claimsHome = client("198.51.100.8");
  EXPECT_EQ(claimsHome->codeOf(kAuth, "signInWithEmailAndPassword", password(other, kPassword)), "too-many-requests");
}

TEST_F(SchoolOverTls, PasswordGuessesFromOneSourceQueueBehindThemselves) {
  // Guesses at unknown e-mails are checked against a hash of the real cost.
  server->cheapPasswords = false;
  startServer({"--trusted-proxy", "127.0.0.1"});
  // Eight signed-out connections from one address, each with ten guesses under way at once
  // (each for an e-mail of its own, so that no lockout answers for the gate).
  std::vector<std::unique_ptr<RawClient>> guessers;
  for (int i = 0; i < 8; ++i) guessers.push_back(client("203.0.113.66"));
  std::vector<std::pair<RawClient*, uint32_t>> guesses;
  for (int round = 0; round < 10; ++round) {
    for (size_t i = 0; i < guessers.size(); ++i) {
      const QString email = QStringLiteral("nobody-%1-%2@school.in").arg(round).arg(i);
      guesses.push_back({guessers[i].get(), guessers[i]->post(kAuth, "signInWithEmailAndPassword", password(email, "guess"))});
    }
  }
  // A student elsewhere signs in meanwhile.
  auto owner = client("198.51.100.7");
  EXPECT_EQ(owner->codeOf(kAuth, "signInWithEmailAndPassword", password("stu1@school.in", kPassword)), "ok");
  ASSERT_TRUE(runUntil(
      [&] {
        for (const auto& [c, id] : guesses)
          if (!c->replyTo(id)) return false;
        return true;
      },
      120000));
  std::map<QString, int> codes;
  for (const auto& [c, id] : guesses) {
    try {
      engine::envelope::openReply(*c->replyTo(id));
      ++codes["ok"];
    } catch (const CloudException& e) {
      ++codes[e.code()];
    }
  }
  EXPECT_EQ(codes["ok"], 0);
  EXPECT_GT(codes["invalid-credential"], 0) << "the source's own share is hashed";
  EXPECT_GT(codes["too-many-requests"], 0) << "beyond it, guesses are refused at once";
  EXPECT_EQ(codes["invalid-credential"] + codes["too-many-requests"], int(guesses.size()));
}

// A class behind one router reaches the server from one address: with the gate widened to the
// school's size, a dozen sign-ins at once from it all go through; at the default, the address
// has its two and the rest are told to wait.
TEST_F(SchoolOverTls, AClassBehindOneAddressSignsInTogetherOnceTheGateIsWidened) {
  struct Case {
    QStringList args;
    bool allThrough;
  };
  for (const Case& c : {Case{{}, false}, Case{{"--hashes-per-address", "16"}, true}}) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    server->cheapPasswords = false;
    startServer(QStringList{"--trusted-proxy", "127.0.0.1"} + c.args);
    std::vector<std::unique_ptr<RawClient>> laptops;
    std::vector<uint32_t> calls;
    for (int i = 0; i < 12; ++i) laptops.push_back(client("203.0.113.80"));
    for (auto& l : laptops) calls.push_back(l->post(kAuth, "signInWithEmailAndPassword", password("stu1@school.in", kPassword)));
    ASSERT_TRUE(runUntil(
        [&] {
          for (size_t i = 0; i < laptops.size(); ++i)
            if (!laptops[i]->replyTo(calls[i])) return false;
          return true;
        },
        120000));
    std::map<QString, int> codes;
    for (size_t i = 0; i < laptops.size(); ++i) {
      try {
        engine::envelope::openReply(*laptops[i]->replyTo(calls[i]));
        ++codes["ok"];
      } catch (const CloudException& e) {
        ++codes[e.code()];
      }
    }
    if (c.allThrough) {
      EXPECT_EQ(codes["ok"], 12);
    } else {
      EXPECT_GT(codes["too-many-requests"], 0);
      EXPECT_EQ(codes["ok"] + codes["too-many-requests"], 12);
    }
    laptops.clear();
    ASSERT_EQ(server->terminate(kHangGuardMs), 0) << server->log().toStdString();
  }
}

}  // namespace
}  // namespace zel::test::server
