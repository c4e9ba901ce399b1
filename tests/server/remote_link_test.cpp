// The app's link to a school's server, against a real zelvano-server process: why it cannot
// reach the server, how soon it is back after an outage, and what a link that stalls without
// closing does to the calls. The times are printed for the notes; the limits asserted are hang
// guards well above what is claimed (and well below what the link did before: calls held 45 s
// by a stalled link, 21 s to reconnect after a 40 s outage).
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <cstdio>
#include <gtest/gtest.h>

#include "platform/base/channel_names.h"
#include "platform/engine/event_channel.h"
#include "platform/engine/method_channel.h"
#include "server_world.h"
#include "support/test_support.h"

namespace zel::test::server {
namespace {


Value::Map profile(const QString& name, const QString& email) {
  return {{"name", name}, {"email", email}, {"role", "student"}, {"isActive", true}, {"rollNo", "SID00042"},
          {"onboardingCompleted", true}, {"createdAt", Value(Timestamp{1700000000, 0})}};
}

// A TCP proxy in front of the server that can stop forwarding without closing anything, as a
// Wi-Fi that went away or a NAT that forgot the connection does: bytes then go nowhere.
class StallingProxy {
 public:
  explicit StallingProxy(quint16 target) : target_(target) {
    QObject::connect(&listener_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* in = listener_.nextPendingConnection()) {
        auto* out = new QTcpSocket(in);
        QObject::connect(in, &QTcpSocket::readyRead, [this, in, out] {
          const QByteArray bytes = in->readAll();
          if (forwarding) out->write(bytes);
        });
        QObject::connect(out, &QTcpSocket::readyRead, [this, in, out] {
          const QByteArray bytes = out->readAll();
          if (forwarding) in->write(bytes);
        });
        QObject::connect(in, &QTcpSocket::disconnected, in, &QObject::deleteLater);
        QObject::connect(out, &QTcpSocket::disconnected, in, [in] { in->disconnectFromHost(); });
        out->connectToHost(QHostAddress::LocalHost, target_);
      }
    });
    listener_.listen(QHostAddress::LocalHost, 0);
  }
  QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(listener_.serverPort())); }
  bool forwarding = true;

 private:
  quint16 target_;
  QTcpServer listener_;
};

// The relay's state as the app hears it on the link's event channel.
struct LinkWatch {
  explicit LinkWatch(engine::Messenger* m) {
    sub = engine::EventChannel(m, QString::fromLatin1(channels::kLinkEvents))
              .receiveStream()
              .listen([this](const Value& v) { states.push_back(v); });
  }
  ~LinkWatch() { sub.cancel(); }
  QString lastState() const { return states.empty() ? QString() : states.back()["state"].toString(); }
  std::vector<Value> states;
  Subscription sub;
};

class RemoteLinkTest : public ::testing::Test, protected ServerSandbox {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openSandbox());
  }
  void TearDown() override { closeSandbox(); }
  // An app with the link's own timings (not the shortened ones of the other server tests).
  std::unique_ptr<AppClient> app(const QUrl& url, const QString& caFile, const QString& name) {
    auto a = std::make_unique<AppClient>(url, caFile, tmp.filePath(name + ".token"));
    plugins::RemoteRelay::Options o;
    o.url = url;
    o.caFile = caFile;
    o.sessionFile = tmp.filePath(name + ".token");
    a->relay.reset();  // first: it takes its channels' handlers with it
    a->relay = std::make_unique<plugins::RemoteRelay>(&a->messenger, o);
    return a;
  }

};

TEST_F(RemoteLinkTest, SaysWhyTheServerCannotBeReached) {
  const Certificates certs = makeCertificates(tmp.path());
  server->start(certs.certFile, certs.keyFile);
  const quint16 port = server->port();
  const QString missingCa = tmp.filePath("no-such-ca.pem");
  struct Case {
    const char* name;
    QString url;
    QString caFile;
    const char* code;
    QString mentions;  // what the sentence must name
  } cases[] = {
      {"nothing listens", QStringLiteral("wss://127.0.0.1:1"), certs.caFile, "unreachable", "127.0.0.1:1"},
      {"another authority", QStringLiteral("wss://127.0.0.1:%1").arg(port), certs.otherCaFile, "untrusted",
       certs.otherCaFile},
      {"an authority file that is not there", QStringLiteral("wss://127.0.0.1:%1").arg(port), missingCa, "untrusted",
       missingCa},
      {"a name that does not resolve", QStringLiteral("wss://zelvano-no-such-host.invalid:%1").arg(port), certs.caFile,
       "unresolved", "zelvano-no-such-host.invalid"},
      {"a certificate for another name", QStringLiteral("wss://localhost:%1").arg(port), certs.caFile, "wrong-host",
       "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = app(QUrl(c.url), c.caFile, QString::fromLatin1(c.name).replace(' ', '-'));
    LinkWatch watch(&a->messenger);
    ASSERT_TRUE(runUntil([&] { return watch.lastState() == "down"; }, 60000));
    const Value& last = watch.states.back();
    EXPECT_EQ(last["code"].toString(), QString::fromLatin1(c.code)) << last["reason"].toString().toStdString();
    EXPECT_TRUE(last["reason"].toString().contains(c.mentions)) << last["reason"].toString().toStdString();
    // The calls meanwhile are answered at once, not held.
    EXPECT_EQ(a->codeOf("get", Value(Value::Map{{"path", "users/x"}})), "unavailable");
  }
}

TEST_F(RemoteLinkTest, ReconnectsWithinSecondsOfTheServersReturn) {
  const QString uid = store->account("mina@school.in", kPassword, "Mina");
  store->seed({{"users/" + uid, profile("Mina", "mina@school.in")}});
  server->start();
  auto a = app(server->url(), {}, "mina");
  ASSERT_TRUE(a->waitConnected(true, 60000));
  ASSERT_EQ(a->signIn("mina@school.in", kPassword), uid);

  // An outage long enough for the back-off to reach its cap.
  server->kill();
  ASSERT_TRUE(a->waitConnected(false, 60000));
  pump(12000);
  QElapsedTimer back;
  server->start();
  back.start();
  ASSERT_TRUE(a->waitConnected(true, 60000));
  const qint64 ms = back.elapsed();
  std::printf("[measure] reconnected %lld ms after the server listened again (12 s outage)\n", static_cast<long long>(ms));
  EXPECT_LT(ms, 15000) << "the link took as long as the old 30 s back-off";
  // Signed in again with the kept token, without asking the user.
  EXPECT_EQ(a->codeOf("get", Value(Value::Map{{"path", "users/" + uid}})), "ok");

  // Asked to reconnect (Retry), the link tries at once instead of at the next back-off step.
  server->kill();
  ASSERT_TRUE(a->waitConnected(false, 60000));
  pump(6000);
  server->start();
  QElapsedTimer asked;
  asked.start();
  const Value state = await(engine::MethodChannel(&a->messenger, QString::fromLatin1(channels::kLink))
                                .invoke(QStringLiteral("reconnect")),
                            60000);
  std::printf("[measure] a reconnect asked for answered \"%s\" after %lld ms\n",
              state["state"].toString().toUtf8().constData(), static_cast<long long>(asked.elapsed()));
  EXPECT_EQ(state["state"].toString(), "up");
  EXPECT_TRUE(a->relay->isConnected());
}

TEST_F(RemoteLinkTest, AStalledLinkAnswersUnavailableSoonAndIsMadeAgain) {
  const QString uid = store->account("mina@school.in", kPassword, "Mina");
  store->seed({{"users/" + uid, profile("Mina", "mina@school.in")}});
  server->start();
  StallingProxy proxy(server->port());
  auto a = app(proxy.url(), {}, "mina");
  ASSERT_TRUE(a->waitConnected(true, 60000));
  ASSERT_EQ(a->signIn("mina@school.in", kPassword), uid);
  LinkWatch watch(&a->messenger);

  proxy.forwarding = false;
  QElapsedTimer stalled;
  stalled.start();
  QString code;
  bool done = false;
  engine::MethodChannel(&a->messenger, QString::fromLatin1(channels::kDatabase))
      .invoke(
          QStringLiteral("get"), Value(Value::Map{{"path", "users/" + uid}}), [&](const Value&) { done = true; },
          [&](const CloudException& e) {
            code = e.code();
            done = true;
          });
  ASSERT_TRUE(runUntil([&] { return done; }, 60000));
  const qint64 ms = stalled.elapsed();
  std::printf("[measure] a call on a stalled link was answered \"%s\" after %lld ms\n", code.toUtf8().constData(),
              static_cast<long long>(ms));
  EXPECT_EQ(code, "unavailable");
  EXPECT_LT(ms, 30000) << "the call waited on the stalled link as before";
  // The link's news travels on its own channel and may come a turn after the call's answer.
  EXPECT_TRUE(runUntil([&] { return watch.lastState() == "down"; }, 60000)) << watch.lastState().toStdString();
  EXPECT_EQ(watch.states.back()["code"].toString(), "stalled");
  // Further calls are answered at once while the link is down.
  QElapsedTimer next;
  next.start();
  EXPECT_EQ(a->codeOf("get", Value(Value::Map{{"path", "users/" + uid}})), "unavailable");
  EXPECT_LT(next.elapsed(), 5000);

  proxy.forwarding = true;
  QElapsedTimer recovered;
  recovered.start();
  ASSERT_TRUE(a->waitConnected(true, 60000));
  std::printf("[measure] the link was made again %lld ms after the proxy forwarded again\n",
              static_cast<long long>(recovered.elapsed()));
  EXPECT_EQ(a->codeOf("get", Value(Value::Map{{"path", "users/" + uid}})), "ok");
}

}  // namespace
}  // namespace zel::test::server
