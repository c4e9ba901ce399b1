// zelvano-server with its connections spread over several I/O threads (and on one), through a
// real server process over TLS: work started on one thread's connection is seen on the others',
// what one connection does to the shared counts holds for every thread, and the stop and the end
// of a sign-in reach every thread.
#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QTextStream>
#include <gtest/gtest.h>
#include <set>

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/base/key_value_store.h"
#include "platform/engine/envelope.h"
#include "plugins/database_harness.h"
#include "server_world.h"
#include "support/test_support.h"
#include "tools/console/console.h"

namespace zel::test::server {
namespace {

// Run with one I/O thread (as a small server does) and with several.
class IoThreadsTest : public ::testing::TestWithParam<int>, protected ServerSandbox {
 protected:
  const int kThreads = GetParam();

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openSandbox());
    certs = makeCertificates(tmp.path());
    for (const char* who : {"admin1", "stu1", "stu2", "stu4", "stu6", "stu8"})
      names[QString::fromLatin1(who)] = store->account(QString::fromLatin1(who) + "@school.in", kPassword, who);
    std::vector<std::pair<QString, Value::Map>> docs;
    for (const auto& s : db::seeds(Timestamp::fromMillis(QDateTime::currentMSecsSinceEpoch())))
      docs.push_back({renamedText(s.path, names), renamed(Value(s.data), names).toMap()});
    store->seed(docs);
    server->extraArgs = {"--io-threads", QString::number(kThreads)};
    server->start(certs.certFile, certs.keyFile);
  }
  void TearDown() override {
    clients.clear();
    closeSandbox();
  }

  // A new connection signed in as the fixture's `who`, given its token.
  RawClient& signedIn(const QString& who) {
    clients.push_back(std::make_unique<RawClient>(server->url(), certs.caFile));
    RawClient& c = *clients.back();
    EXPECT_TRUE(c.open());
    EXPECT_EQ(c.signIn(who + "@school.in", kPassword), names[who]);
    EXPECT_TRUE(runUntil([&] { return !c.token.isEmpty(); }));
    return c;
  }

  // The I/O threads the server opened connections on, from its log.
  std::set<QString> threadsUsed() {
    static const QRegularExpression opened(QStringLiteral("connection \\S+ opened on (io-\\d+)"));
    std::set<QString> used;
    for (auto it = opened.globalMatch(server->log()); it.hasNext();) used.insert(it.next().captured(1));
    return used;
  }

  QString session(const QString& who, const QString& id) { return "users/" + names[who] + "/sessions/" + id; }

  static Value sessionRecord() { return Value(Value::Map{{"device", "Windows 11"}, {"ip", ""}, {"at", db::serverTime()}}); }

  // A push on client c's stream `id` that shows the document existing.
  static bool sawDocument(const RawClient& c, const QString& id) {
    for (const auto& push : c.pushes) {
      if (push.channel != kDatabaseEvents + "/" + id) continue;
      const auto event = engine::envelope::openEvent(push.payload);
      if (event.kind == engine::envelope::Event::Kind::Data && event.value["exists"] == Value(true)) return true;
    }
    return false;
  }

  static QString codeOfReply(const QByteArray& reply) {
    try {
      engine::envelope::openReply(reply);
      return "ok";
    } catch (const CloudException& e) {
      return e.code();
    }
  }

  Certificates certs;
  std::map<QString, QString> names;
  std::vector<std::unique_ptr<RawClient>> clients;
};

TEST_P(IoThreadsTest, CallsAndListensOnEveryThreadAreAnsweredAndAChangeReachesTheOtherThreads) {
  // Eight connections of one student and one administrator's, over every thread.
  std::vector<RawClient*> students;
  for (int i = 0; i < 2 * kThreads; ++i) students.push_back(&signedIn("stu1"));
  RawClient& office = signedIn("admin1");
  EXPECT_EQ(threadsUsed().size(), size_t(kThreads));

  const QString live = session("stu1", "live");
  const Value docListen(Value::Map{{"id", "doc"}, {"args", Value(Value::Map{{"kind", "doc"}, {"path", live}})}});
  for (RawClient* c : students) ASSERT_EQ(c->codeOf(kDatabaseEvents, "listen", docListen), "ok");
  const Value queryListen(Value::Map{
      {"id", "all"},
      {"args", Value(Value::Map{{"kind", "query"}, {"query", Value(Value::Map{{"collection", "users/" + names["stu1"] + "/sessions"}})}})}});
  ASSERT_EQ(office.codeOf(kDatabaseEvents, "listen", queryListen), "ok");

  // Every connection keeps calls in flight at once; every one is answered, and rightly.
  std::vector<std::pair<RawClient*, uint32_t>> calls;
  for (int round = 0; round < 10; ++round) {
    for (size_t i = 0; i < students.size(); ++i) {
      RawClient* c = students[i];
      const QString record = session("stu1", QStringLiteral("r%1-%2").arg(i).arg(round));
      calls.push_back({c, c->post(kDatabase, "commit", db::writesArg({db::set(record, sessionRecord().toMap())}))});
      calls.push_back({c, c->post(kDatabase, "get", Value(Value::Map{{"path", "users/" + names["stu1"]}}))});
    }
    calls.push_back({&office, office.post(kDatabase, "get", Value(Value::Map{{"path", "users/" + names["stu2"]}}))});
  }
  ASSERT_TRUE(runUntil([&] {
    for (const auto& [c, id] : calls)
      if (!c->replyTo(id)) return false;
    return true;
  }));
  for (const auto& [c, id] : calls) EXPECT_EQ(codeOfReply(*c->replyTo(id)), "ok");
  for (size_t i = 0; i < students.size(); ++i)
    EXPECT_TRUE(store->read(session("stu1", QStringLiteral("r%1-9").arg(i))).exists) << i;

  // A change made on one thread's connection reaches the listens on all of them.
  ASSERT_EQ(students[0]->codeOf(kDatabase, "commit", db::writesArg({db::set(live, sessionRecord().toMap())})), "ok");
  ASSERT_TRUE(runUntil([&] {
    for (RawClient* c : students)
      if (!sawDocument(*c, "doc")) return false;
    return true;
  }));
  ASSERT_TRUE(runUntil([&] {
    for (const auto& push : office.pushes) {
      const auto event = engine::envelope::openEvent(push.payload);
      if (event.kind != engine::envelope::Event::Kind::Data) continue;
      for (const Value& d : event.value["docs"].toList())
        if (d["path"] == Value(live)) return true;
    }
    return false;
  }));
}

// The cap of an account's listens is one count for all its connections, wherever they run: four
// connections (on four threads, when there are four) asking at the same moment get exactly the
// cap between them.
TEST_P(IoThreadsTest, TheListenCapOfAnAccountHoldsAcrossThreads) {
  std::vector<RawClient*> apps;
  for (int i = 0; i < 4; ++i) apps.push_back(&signedIn("stu2"));
  EXPECT_EQ(threadsUsed().size(), size_t(kThreads));
  const Value doc(Value::Map{{"kind", "doc"}, {"path", "users/" + names["stu2"]}});
  std::vector<std::pair<RawClient*, uint32_t>> asked;
  // In waves that stay under a connection's calls in flight.
  for (int wave = 0; wave < 100; wave += 50) {
    for (int i = wave; i < wave + 50; ++i)
      for (RawClient* c : apps)
        asked.push_back({c, c->post(kDatabaseEvents, "listen", Value(Value::Map{{"id", QString::number(i)}, {"args", doc}}))});
    ASSERT_TRUE(runUntil([&] {
      for (const auto& [c, id] : asked)
        if (!c->replyTo(id)) return false;
      return true;
    }));
  }
  std::map<QString, int> codes;
  for (const auto& [c, id] : asked) ++codes[codeOfReply(*c->replyTo(id))];
  EXPECT_EQ(codes["ok"], 300);
  EXPECT_EQ(codes["resource-exhausted"], 100);

  // Listens end with their connection, on whichever thread: the whole cap is free again.
  for (size_t i = 0; i < clients.size(); ++i) clients[i].reset();
  clients.clear();
  ASSERT_TRUE(runUntil([&] { return server->log().count("closed after") >= 4; }));
  RawClient& again = signedIn("stu2");
  RawClient& more = signedIn("stu2");
  int opened = 0;
  for (int i = 0; i < 100; ++i) {
    opened += again.codeOf(kDatabaseEvents, "listen", Value(Value::Map{{"id", QString::number(i)}, {"args", doc}})) == "ok";
    opened += more.codeOf(kDatabaseEvents, "listen", Value(Value::Map{{"id", QString::number(i)}, {"args", doc}})) == "ok";
  }
  EXPECT_EQ(opened, 200);
}

// Connections dropped while their calls run, on every thread at once: the server stays up, the
// connections beside them on the same threads are served, and nothing is left counted.
TEST_P(IoThreadsTest, ConnectionsGoneWhileTheirCallsRunLeaveTheOthersServed) {
  RawClient& bystander = signedIn("stu1");
  std::vector<RawClient*> leaving;
  for (int i = 0; i < 2 * kThreads; ++i) leaving.push_back(&signedIn("stu4"));
  const Value doc(Value::Map{{"kind", "doc"}, {"path", "users/" + names["stu4"]}});
  for (size_t i = 0; i < leaving.size(); ++i) {
    RawClient* c = leaving[i];
    // Listens open (they count against the account), and heavy commits queued.
    for (int k = 0; k < 30; ++k) c->post(kDatabaseEvents, "listen", Value(Value::Map{{"id", QString::number(k)}, {"args", doc}}));
    for (int k = 0; k < 20; ++k) {
      std::vector<plugins::WriteSpec> writes;
      for (int w = 0; w < 20; ++w)
        writes.push_back(db::set(session("stu4", QStringLiteral("c%1-%2-%3").arg(i).arg(k).arg(w)), sessionRecord().toMap()));
      c->post(kDatabase, "commit", db::writesArg(writes));
    }
  }
  // Once each is at work, all go at once.
  ASSERT_TRUE(runUntil([&] {
    for (RawClient* c : leaving)
      if (c->pushes.empty()) return false;
    return true;
  }));
  const int closedBefore = int(server->log().count("closed after"));
  for (auto& c : clients)
    if (c.get() != &bystander) c.reset();
  ASSERT_TRUE(runUntil([&] { return int(server->log().count("closed after")) >= closedBefore + 2 * kThreads; }));

  EXPECT_TRUE(server->running());
  EXPECT_EQ(bystander.codeOf(kDatabase, "get", Value(Value::Map{{"path", "users/" + names["stu1"]}})), "ok");
  // None of the dropped listens is still counted for the account.
  std::vector<RawClient*> fresh;
  for (int i = 0; i < 3; ++i) fresh.push_back(&signedIn("stu4"));
  int opened = 0;
  for (RawClient* c : fresh)
    for (int k = 0; k < 100; ++k)
      opened += c->codeOf(kDatabaseEvents, "listen", Value(Value::Map{{"id", QString::number(k)}, {"args", doc}})) == "ok";
  EXPECT_EQ(opened, 300);
  EXPECT_EQ(server->terminate(), 0);
}

// A stop with calls in flight on every thread: each connection's calls either finish (and are
// written) or are answered "unavailable" (and are not), every connection is closed, and the
// server ends cleanly.
TEST_P(IoThreadsTest, AStopFinishesTheCallsInFlightOnEveryThread) {
  std::vector<RawClient*> apps;
  for (const char* who : {"stu1", "stu4", "stu6", "stu8", "admin1", "stu1", "stu4", "stu6"}) apps.push_back(&signedIn(who));
  EXPECT_EQ(threadsUsed().size(), size_t(kThreads));
  struct Sent {
    RawClient* c;
    uint32_t id;
    QString path;
  };
  constexpr int kEach = 20;
  std::vector<Sent> sent;
  for (size_t a = 0; a < apps.size(); ++a) {
    for (int i = 0; i < kEach; ++i) {
      const QString path = "users/" + apps[a]->uid + QStringLiteral("/sessions/s%1-%2").arg(a).arg(i);
      sent.push_back({apps[a], apps[a]->post(kDatabase, "commit", db::writesArg({db::set(path, sessionRecord().toMap())})), path});
    }
  }
  // Every thread is at work when the server is told to stop.
  ASSERT_TRUE(runUntil([&] {
    for (size_t a = 0; a < apps.size(); ++a)
      if (!apps[a]->replyTo(sent[a * kEach].id)) return false;
    return true;
  }));
  EXPECT_EQ(server->terminate(), 0);
  for (RawClient* c : apps) ASSERT_TRUE(c->waitClosed());
  std::map<RawClient*, int> done;
  for (const Sent& s : sent) {
    const bool written = store->read(s.path).exists;
    const auto reply = s.c->replyTo(s.id);
    if (!reply) {
      EXPECT_FALSE(written) << s.path.toStdString();
      continue;
    }
    const QString code = codeOfReply(*reply);
    if (code == "ok") {
      ++done[s.c];
      EXPECT_TRUE(written) << s.path.toStdString();
    } else {
      EXPECT_EQ(code, "unavailable") << s.path.toStdString();
      EXPECT_FALSE(written) << s.path.toStdString();
    }
  }
  for (RawClient* c : apps) EXPECT_GT(done[c], 0);
  EXPECT_TRUE(server->log().contains("stopped"));
}

// The school ends a sign-in: every connection of that account, on whichever thread, signs out;
// the connections of others on the same threads carry on.
TEST_P(IoThreadsTest, AnEndedSignInEndsItsConnectionsOnEveryThread) {
  std::vector<RawClient*> ended;
  std::vector<RawClient*> others;
  for (int i = 0; i < kThreads; ++i) {
    ended.push_back(&signedIn("stu6"));
    others.push_back(&signedIn("stu8"));
  }
  EXPECT_EQ(threadsUsed().size(), size_t(kThreads));
  QString out, err;
  QTextStream o(&out), e(&err);
  console::ConsoleIo io;
  io.out = &o;
  io.err = &e;
  io.passwordCost = identity::PasswordCost::minimal();
  ASSERT_EQ(console::run({"disable", "--store", storeDir, "--email", "stu6@school.in"}, io), 0);
  ASSERT_TRUE(runUntil([&] {
    for (RawClient* c : ended)
      if (!c->token.isEmpty()) return false;
    return true;
  }));
  for (RawClient* c : ended)
    EXPECT_EQ(c->codeOf(kDatabase, "get", Value(Value::Map{{"path", "users/" + names["stu6"]}})), "unauthenticated");
  for (RawClient* c : others) {
    EXPECT_FALSE(c->token.isEmpty());
    EXPECT_EQ(c->codeOf(kDatabase, "get", Value(Value::Map{{"path", "users/" + names["stu8"]}})), "ok");
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, IoThreadsTest, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

}  // namespace
}  // namespace zel::test::server
