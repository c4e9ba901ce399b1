// Several zelvano-server processes over one PostgreSQL database (the binary's throwaway
// cluster): what one server is told, every other serves, documents and accounts alike.
#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <cstdio>

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/engine/method_channel.h"
#include "platform/pgstore/postgres_backend.h"
#include "server_world.h"
#include "support/test_support.h"
#include "tests/pgstore/require_pg_cluster.h"
#include "tools/console/console.h"

namespace zel::test::server {
namespace {


Value::Map adminProfile(const QString& name, const QString& email) {
  return {{"name", name}, {"email", email}, {"role", "admin"}, {"isActive", true},
          {"onboardingCompleted", true}, {"createdAt", Value(Timestamp{1700000000, 0})}};
}

class PostgresServers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    PgCluster* cluster = nullptr;
    ZEL_REQUIRE_PG_CLUSTER(cluster);
    conninfo = cluster->freshSchema();
    for (auto* s : {&serverA, &serverB}) {
      *s = std::make_unique<ServerProcess>(QString());
      (*s)->extraArgs = {"--postgres", conninfo};
      (*s)->start();
    }
  }

  std::unique_ptr<AppClient> app(ServerProcess& server, const QString& name) {
    auto a = std::make_unique<AppClient>(server.url(), QString(), tmp.filePath(name + ".token"));
    EXPECT_TRUE(a->waitConnected());
    return a;
  }

  Value auth(AppClient& a, const char* method, const QString& email, const QString& password) {
    return await(engine::MethodChannel(&a.messenger, QString::fromLatin1(channels::kAuth))
                     .invoke(method, Value(Value::Map{{"email", email}, {"password", password}})));
  }

  // An administrator registered through `through`, with the profile written straight into the
  // database (as the console would), signed in on a new app.
  std::unique_ptr<AppClient> admin(ServerProcess& through, const QString& name) {
    auto a = app(through, name);
    const QString email = name + "@school.in";
    const QString uid = auth(*a, "createUserWithEmailAndPassword", email, kPassword)["user"]["uid"].toString();
    EXPECT_FALSE(uid.isEmpty());
    documents().commit({{plugins::WriteOp::Set, "users/" + uid, adminProfile(name, email), {}}}, {});
    // Signed in again, so that the connection's caller is read with the profile in place.
    EXPECT_EQ(a->signIn(email, kPassword), uid);
    return a;
  }

  plugins::DatabaseBackend& documents() {
    if (!backend) backend = pgstore::PostgresBackend::open(conninfo);
    return *backend;
  }

  QTemporaryDir tmp;
  QString conninfo;
  std::unique_ptr<ServerProcess> serverA, serverB;
  std::shared_ptr<plugins::DatabaseBackend> backend;
};

TEST_F(PostgresServers, AWriteThroughOneServerReachesAListenerOnTheOther) {
  auto writer = admin(*serverA, "writer");
  auto reader = admin(*serverB, "reader");
  const cloud::DocumentReference note = reader->db().doc("notes/board");
  std::vector<Value> seen;
  QElapsedTimer sinceWritten;
  qint64 delayMs = -1;
  auto sub = note.snapshots().listen([&](const cloud::DocumentSnapshot& s) {
    seen.push_back(s["text"]);
    if (s["text"] == Value("exam moved to hall 2") && sinceWritten.isValid() && delayMs < 0) delayMs = sinceWritten.elapsed();
  });
  ASSERT_TRUE(runUntil([&] { return !seen.empty(); }));  // the first snapshot: no document yet
  EXPECT_TRUE(seen.front().isNull());

  sinceWritten.start();
  await(writer->db().doc("notes/board").set({{"text", "exam moved to hall 2"}}));
  // Bounded well above the aim; the delay itself is reported, not asserted.
  ASSERT_TRUE(runUntil([&] { return delayMs >= 0; }));
  std::printf("a write through server A reached a listener on server B after %lld ms\n", (long long)delayMs);
  sub.cancel();
}

QCoro::Task<> countUp(cloud::Firestore db, int times, int* done, QString* error) {
  const cloud::DocumentReference counter = db.doc("counters/shared");
  try {
    for (int i = 0; i < times; ++i) {
      // The two clients collide all the time: each collision is simply tried again.
      co_await db.runTransaction<void>(
          [&](cloud::Transaction& tx) -> QCoro::Task<> {
            const cloud::DocumentSnapshot s = co_await tx.get(counter);
            tx.set(counter, {{"n", s["n"].toInt() + 1}});
          },
          1000);
      ++*done;
    }
  } catch (const std::exception& e) {
    *error = QString::fromUtf8(e.what());
  }
}

TEST_F(PostgresServers, TwoClientsOnDifferentServersCountExactlyOnce) {
  auto a = admin(*serverA, "counter-a");
  auto b = admin(*serverB, "counter-b");
  int doneA = 0, doneB = 0;
  QString errorA, errorB;
  QCoro::Task<> ta = countUp(a->db(), 500, &doneA, &errorA);
  QCoro::Task<> tb = countUp(b->db(), 500, &doneB, &errorB);
  ASSERT_TRUE(runUntil([&] { return (doneA == 500 || !errorA.isEmpty()) && (doneB == 500 || !errorB.isEmpty()); }, 240000))
      << doneA << " and " << doneB << " done";
  EXPECT_TRUE(errorA.isEmpty()) << errorA.toStdString();
  EXPECT_TRUE(errorB.isEmpty()) << errorB.toStdString();
  EXPECT_EQ(documents().get("counters/shared").field("n"), Value(1000));
}

TEST_F(PostgresServers, AnAccountRegisteredThroughOneServerSignsInThroughTheOther) {
  auto home = app(*serverA, "home");
  const QString uid =
      auth(*home, "createUserWithEmailAndPassword", "asha@school.in", kPassword)["user"]["uid"].toString();
  ASSERT_FALSE(uid.isEmpty());

  auto lab = app(*serverB, "lab");
  EXPECT_EQ(lab->signIn("asha@school.in", kPassword), uid);
  try {
    auth(*lab, "signInWithEmailAndPassword", "asha@school.in", "not-her-password");
    ADD_FAILURE() << "a wrong password was taken";
  } catch (const CloudException& e) {
    EXPECT_EQ(e.code(), "invalid-credential");
  }

  // The sign-in token one server handed out opens a connection on the other.
  RawClient first(serverA->url());
  ASSERT_TRUE(first.open());
  ASSERT_EQ(first.signIn("asha@school.in", kPassword), uid);
  ASSERT_TRUE(runUntil([&] { return !first.token.isEmpty(); }));
  RawClient second(serverB->url());
  ASSERT_TRUE(second.open(first.token));
  second.uid = uid;  // the caller a client stamps; the server holds it to its own sign-in
  EXPECT_EQ(second.call(QString::fromLatin1(channels::kAuth), "currentUser", Value())["user"]["uid"].toString(), uid);
}

// One app writing document after document, as fast as its answers come, until told to stop.
struct Writer {
  std::vector<QString> acknowledged;
  int unavailable = 0;
  QString otherError;
  bool stop = false;
  bool stopped = false;
};

Value::Map loadDocument(int i) { return {{"i", i}}; }

QCoro::Task<> keepWriting(cloud::Firestore db, QString name, Writer* w) {
  for (int i = 0; !w->stop; ++i) {
    const QString path = QStringLiteral("load/") + name + QLatin1Char('-') + QString::number(i);
    bool refused = false;
    try {
      co_await db.doc(path).set(loadDocument(i));
      w->acknowledged.push_back(path);
    } catch (const CloudException& e) {
      refused = true;
      if (e.code() == QLatin1String("unavailable")) ++w->unavailable;
      else w->otherError = e.code() + QStringLiteral(": ") + e.message();
    }
    // A refused call comes back at once; no need to hammer the server meanwhile.
    if (refused) co_await QCoro::sleepFor(std::chrono::milliseconds(20));
  }
  w->stopped = true;
}

TEST_F(PostgresServers, ADatabaseRestartUnderLoadLosesNothingAcknowledgedAndTheServersRecover) {
  auto a = admin(*serverA, "load-a");
  auto b = admin(*serverB, "load-b");
  Writer wa, wb;
  QCoro::Task<> ta = keepWriting(a->db(), QStringLiteral("a"), &wa);
  QCoro::Task<> tb = keepWriting(b->db(), QStringLiteral("b"), &wb);
  ASSERT_TRUE(runUntil([&] { return wa.acknowledged.size() >= 30 && wb.acknowledged.size() >= 30; }));

  QString error;
  PgCluster* cluster = PgCluster::shared(&error);
  ASSERT_TRUE(cluster->kill(&error)) << error.toStdString();
  EXPECT_TRUE(runUntil([&] { return wa.unavailable > 0 && wb.unavailable > 0; }))
      << wa.unavailable << " and " << wb.unavailable << " calls answered unavailable";
  const size_t ackedBefore = wa.acknowledged.size() + wb.acknowledged.size();
  ASSERT_TRUE(cluster->start(&error)) << error.toStdString();

  // The same server processes take writes again, with no restart of their own.
  EXPECT_TRUE(runUntil([&] { return wa.acknowledged.size() + wb.acknowledged.size() >= ackedBefore + 60; }, 60000));
  wa.stop = wb.stop = true;
  ASSERT_TRUE(runUntil([&] { return wa.stopped && wb.stopped; }));
  EXPECT_TRUE(serverA->running());
  EXPECT_TRUE(serverB->running());
  EXPECT_TRUE(wa.otherError.isEmpty()) << wa.otherError.toStdString();
  EXPECT_TRUE(wb.otherError.isEmpty()) << wb.otherError.toStdString();
  backend.reset();  // its connections died with the database
  for (const Writer* w : {&wa, &wb})
    for (const QString& path : w->acknowledged) EXPECT_TRUE(documents().get(path).exists) << path.toStdString();
  std::printf("%zu and %zu writes acknowledged; %d and %d answered unavailable during the outage\n",
              wa.acknowledged.size(), wb.acknowledged.size(), wa.unavailable, wb.unavailable);
}

// The first administrator of a deployment on PostgreSQL: made with the console on the database,
// an administrator on every server.
TEST_F(PostgresServers, TheConsoleMakesTheFirstAdministratorForEveryServer) {
  auto console = [](const QStringList& args, std::optional<QByteArray> stdinLine = std::nullopt) {
    QString out, err;
    QTextStream o(&out), e(&err);
    console::ConsoleIo io;
    io.out = &o;
    io.err = &e;
    io.readSecretLine = [stdinLine](const QString&) { return stdinLine; };
    io.passwordCost = identity::PasswordCost::minimal();
    const int code = console::run(args, io);
    e.flush();
    EXPECT_EQ(code, 0) << args.join(' ').toStdString() << ": " << err.toStdString();
  };
  console({"create-account", "--postgres", conninfo, "--email", "head@school.in", "--password-stdin"}, QByteArray(kPassword));
  console({"make-admin", "--postgres", conninfo, "--email", "head@school.in"});
  documents().commit({{plugins::WriteOp::Set, "exams/ex/keys/q1", {{"correct", Value::List{"b"}}}, {}}}, {});

  for (ServerProcess* server : {serverA.get(), serverB.get()}) {
    auto a = app(*server, "head");
    ASSERT_FALSE(a->signIn("head@school.in", kPassword).isEmpty());
    // Answer keys are for administrators only.
    EXPECT_EQ(a->codeOf("get", Value(Value::Map{{"path", "exams/ex/keys/q1"}})), "ok");
  }
  auto pupil = app(*serverB, "pupil");
  auth(*pupil, "createUserWithEmailAndPassword", "pupil@school.in", kPassword);
  EXPECT_EQ(pupil->codeOf("get", Value(Value::Map{{"path", "exams/ex/keys/q1"}})), "permission-denied");
}

// An account disabled with the console on the shared database is signed out on every server,
// on the connections that were open, while the other accounts go on.
TEST_F(PostgresServers, AnAccountDisabledOnTheDatabaseIsSignedOutOnEveryServer) {
  auto pupil = app(*serverA, "pupil");
  const QString uid = auth(*pupil, "createUserWithEmailAndPassword", "pupil@school.in", kPassword)["user"]["uid"].toString();
  auto other = app(*serverB, "other");
  const QString otherUid = auth(*other, "createUserWithEmailAndPassword", "other@school.in", kPassword)["user"]["uid"].toString();
  documents().commit({{plugins::WriteOp::Set, "users/" + uid, {{"name", "Pupil"}, {"role", "student"}, {"isActive", true}}, {}},
                      {plugins::WriteOp::Set, "users/" + otherUid, {{"name", "Other"}, {"role", "student"}, {"isActive", true}}, {}}},
                     {});
  std::vector<std::unique_ptr<RawClient>> open;
  for (ServerProcess* server : {serverA.get(), serverB.get()}) {
    open.push_back(std::make_unique<RawClient>(server->url()));
    ASSERT_TRUE(open.back()->open());
    ASSERT_EQ(open.back()->signIn("pupil@school.in", kPassword), uid);
    ASSERT_EQ(open.back()->codeOf(QString::fromLatin1(channels::kDatabase), "get", Value(Value::Map{{"path", "users/" + uid}})), "ok");
  }
  QString out, err;
  QTextStream o(&out), e(&err);
  console::ConsoleIo io;
  io.out = &o;
  io.err = &e;
  ASSERT_EQ(console::run({"disable", "--postgres", conninfo, "--email", "pupil@school.in"}, io), 0) << err.toStdString();
  for (auto& c : open) {
    ASSERT_TRUE(runUntil([&] { return c->token.isEmpty(); }, 60000));
    EXPECT_EQ(c->codeOf(QString::fromLatin1(channels::kDatabase), "get", Value(Value::Map{{"path", "users/" + uid}})),
              "unauthenticated");
  }
  EXPECT_EQ(other->codeOf("get", Value(Value::Map{{"path", "users/" + otherUid}})), "ok");
}

}  // namespace
}  // namespace zel::test::server
