// zelvano-server's connection layer against a hostile client over TLS: each attack is refused
// or cut, while a well-behaved app on another connection keeps working.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QtEndian>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/base/key_value_store.h"
#include "platform/engine/envelope.h"
#include "plugins/database_harness.h"
#include "server_world.h"
#include "support/test_support.h"

namespace zel::test::server {
namespace {

using plugins::relay::Frame;
using plugins::relay::Kind;


// The server's resident memory now, in MiB (for the notes: printed, never asserted).
double residentMiB(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  static const QRegularExpression rss(QStringLiteral("VmRSS:\\s+(\\d+) kB"));
  const auto m = rss.match(QString::fromLatin1(status.readAll()));
  return m.hasMatch() ? m.captured(1).toDouble() / 1024.0 : -1;
}

// A WebSocket client written by hand over TLS: it frames (masked or not) what the test says,
// reads only when told, and may come from another loopback address.
class Wire {
 public:
  Wire(quint16 port, const QString& caFile, const QString& source = {}) : port_(port) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(caFile, QSsl::Pem));
    socket.setSslConfiguration(tls);
    if (!source.isEmpty()) socket.bind(QHostAddress(source));
  }

  // TLS only: true once encrypted, false when the server drops the socket first.
  bool connectTls() {
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port_);
    runUntil([&] { return socket.isEncrypted() || socket.state() == QAbstractSocket::UnconnectedState; }, 60000);
    return socket.isEncrypted();
  }

  // TLS, the upgrade and (unless hello is false) a Hello without a token.
  bool open(bool hello = true) {
    if (!connectTls()) return false;
    socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    if (!runUntil([&] { return in_.contains("\r\n\r\n") || !isOpen(); }, 60000, [&] { in_ += socket.readAll(); }))
      return false;
    if (!in_.startsWith("HTTP/1.1 101")) return false;
    in_.remove(0, in_.indexOf("\r\n\r\n") + 4);
    if (hello) sendMessage(plugins::relay::encode(Frame{Kind::Hello, 0, {}, {}, {}}));
    return true;
  }

  void sendFrame(const QByteArray& payload, bool masked = true, quint8 opcode = 2, qint64 announced = -1) {
    const quint64 length = announced >= 0 ? quint64(announced) : quint64(payload.size());
    QByteArray head;
    head.append(char(0x80 | opcode));
    const char mask = masked ? char(0x80) : char(0);
    if (length < 126) {
      head.append(char(mask | char(length)));
    } else if (length <= 0xffff) {
      head.append(char(mask | 126));
      head.append(char(length >> 8)).append(char(length & 0xff));
    } else {
      head.append(char(mask | 127));
      for (int shift = 56; shift >= 0; shift -= 8) head.append(char((length >> shift) & 0xff));
    }
    QByteArray body = payload;
    if (masked) {
      const char key[4] = {0x12, 0x34, 0x56, 0x78};
      head.append(key, 4);
      for (qsizetype i = 0; i < body.size(); ++i) body[i] = char(body[i] ^ key[i % 4]);
    }
    socket.write(head + body);
  }
  void sendMessage(const QByteArray& payload, bool masked = true) { sendFrame(payload, masked); }
  void call(uint32_t id, const QString& channel, const QString& method, const Value& args, const QString& caller = {},
            bool masked = true) {
    sendMessage(plugins::relay::encode(Frame{Kind::Call, id, channel, caller, engine::envelope::call(method, args)}), masked);
  }

  // Reads what came, frame by frame: the relay frames of binary messages, and the close code.
  void pump() {
    in_ += socket.readAll();
    for (;;) {
      if (in_.size() < 2) return;
      const quint8 opcode = quint8(in_[0]) & 0x0f;
      quint64 length = quint8(in_[1]) & 0x7f;
      qsizetype at = 2;
      if (length == 126) {
        if (in_.size() < 4) return;
        length = qFromBigEndian<quint16>(in_.constData() + 2);
        at = 4;
      } else if (length == 127) {
        if (in_.size() < 10) return;
        length = qFromBigEndian<quint64>(in_.constData() + 2);
        at = 10;
      }
      if (quint64(in_.size() - at) < length) return;
      const QByteArray payload = in_.mid(at, qsizetype(length));
      in_.remove(0, at + qsizetype(length));
      if (opcode == 2) {
        if (auto f = plugins::relay::decode(payload); f && f->kind == Kind::Reply) replies[f->id] = f->payload;
      } else if (opcode == 8 && payload.size() >= 2) {
        closeCode = qFromBigEndian<quint16>(payload.constData());
      }
    }
  }
  bool isOpen() const { return socket.state() == QAbstractSocket::ConnectedState; }
  bool waitReply(uint32_t id) {
    return runUntil([&] { return replies.count(id) || !isOpen(); }, 60000, [&] { pump(); }) && replies.count(id);
  }
  // Until the server closes, reading everything; false when it never does.
  bool waitClosed() {
    return runUntil([&] { return !isOpen(); }, 120000, [&] { pump(); });
  }

  QSslSocket socket;
  std::map<uint32_t, QByteArray> replies;
  int closeCode = 0;

 private:
  static bool runUntil(const std::function<bool()>& done, int timeoutMs, const std::function<void()>& each = {}) {
    return test::runUntil([&] {
      if (each) each();
      return done();
    }, timeoutMs);
  }
  quint16 port_;
  QByteArray in_;
};

class TransportTest : public ::testing::Test, protected ServerSandbox {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openSandbox());
    certs = makeCertificates(tmp.path());
    for (const char* who : {"stu1", "stu2", "admin1"}) {
      const QString email = QString::fromLatin1(who) + "@school.in";
      uids[who] = store->account(email, kPassword, who);
      docs.push_back({"users/" + uids[who], {{"name", who}, {"email", email}, {"role", QString::fromLatin1(who).startsWith("admin") ? "admin" : "student"},
                                             {"isActive", true}, {"onboardingCompleted", true}}});
    }
  }
  void TearDown() override {
    closeSandbox();
  }

  void start(const QStringList& args = {}) {
    store->seed(docs);
    server->extraArgs = args;
    server->start(certs.certFile, certs.keyFile);
  }

  // A well-behaved client over TLS, signed in as who.
  std::unique_ptr<RawClient> signedIn(const QString& who) {
    auto c = std::make_unique<RawClient>(server->url(), certs.caFile);
    EXPECT_TRUE(c->open());
    EXPECT_EQ(c->signIn(who + "@school.in", kPassword), uids[who]);
    return c;
  }
  QString readOwn(RawClient& c, const QString& who) {
    return c.codeOf(kDatabase, "get", Value(Value::Map{{"path", "users/" + uids[who]}}));
  }
  // A hand-written client signed in as who.
  std::unique_ptr<Wire> wireSignedIn(const QString& who) {
    auto w = std::make_unique<Wire>(server->port(), certs.caFile);
    EXPECT_TRUE(w->open());
    w->call(1, kAuth, "signInWithEmailAndPassword", Value(Value::Map{{"email", who + "@school.in"}, {"password", kPassword}}));
    EXPECT_TRUE(w->waitReply(1));
    return w;
  }

  Certificates certs;
  std::map<QString, QString> uids;
  std::vector<std::pair<QString, Value::Map>> docs;
};

// Before sign-in only small messages are taken: a giant one is refused at its header, before
// the server reads, holds or decodes it.
TEST_F(TransportTest, ASignedOutGiantCallIsRefusedAtItsHeader) {
  start();
  auto bystander = signedIn("stu1");
  const double before = residentMiB(server->pid());
  struct Case {
    const char* name;
    qint64 announced;
  };
  for (const Case& c : {Case{"15 MiB", 15 * 1024 * 1024}, Case{"65 KiB", 65 * 1024}}) {
    Wire attacker(server->port(), certs.caFile);
    ASSERT_TRUE(attacker.open()) << c.name;
    // The header and a first MiB of it; the rest never needs to come.
    attacker.sendFrame(QByteArray(qMin<qint64>(c.announced, 1024 * 1024), 'x'), true, 2, c.announced);
    ASSERT_TRUE(attacker.waitClosed()) << c.name;
    EXPECT_EQ(attacker.closeCode, 1009) << c.name;
    EXPECT_EQ(readOwn(*bystander, "stu1"), "ok") << c.name;
  }
  // Signed in, the same size is taken (the limit for documents holds).
  auto student = wireSignedIn("stu2");
  const QByteArray big = plugins::relay::encode(Frame{Kind::Call, 9, kDatabase, uids["stu2"],
                                                      engine::envelope::call("get", Value(Value::Map{{"path", "users/" + uids["stu2"]}, {"pad", QString(2 * 1024 * 1024, 'x')}}))});
  student->sendMessage(big);
  ASSERT_TRUE(student->waitReply(9));
  EXPECT_TRUE(student->isOpen());
  std::printf("server RSS %.1f MiB before the giant calls, %.1f MiB after\n", before, residentMiB(server->pid()));
}

// A reader that never reads is cut once its backlog passes the cap, though over TLS the backlog
// sits in the encrypted buffer.
TEST_F(TransportTest, ASlowReaderOverTlsIsCut) {
  // A profile of most of a MiB: each read of it adds that to the reader's backlog.
  docs[1].second["bio"] = QString(900 * 1024, 'b');
  start();
  auto bystander = signedIn("stu1");
  auto reader = wireSignedIn("stu2");
  const double before = residentMiB(server->pid());
  // Twenty listens on that profile: each change of it pushes 18 MiB at the reader, which the
  // app on the reader's other connection keeps changing. The cap is 64 MiB in all: no one
  // burst of pushes passes it, their sum does.
  const QString path = "users/" + uids["stu2"];
  for (uint32_t i = 0; i < 20; ++i)
    reader->call(100 + i, kDatabaseEvents, "listen",
                 Value(Value::Map{{"id", QString::number(i)}, {"args", Value(Value::Map{{"kind", "doc"}, {"path", path}})}}), uids["stu2"]);
  // All sent at once, and from now on the client takes almost nothing.
  reader->socket.flush();
  reader->socket.setReadBufferSize(4096);
  auto writer = signedIn("stu2");  // the reader's own account, on an app that behaves
  int changes = 0;
  auto isCut = [&] { return server->log().contains("too slow a reader"); };
  while (!isCut() && changes < 25) {
    EXPECT_EQ(writer->codeOf(kDatabase, "commit", db::writesArg({db::update(path, {{"name", QStringLiteral("n%1").arg(++changes)}})})), "ok");
    pump(100);
  }
  const bool cut = runUntil(isCut, 60000);
  EXPECT_TRUE(cut) << server->log().right(1500).toStdString();
  EXPECT_EQ(readOwn(*bystander, "stu1"), "ok");
  EXPECT_EQ(writer->codeOf(kDatabase, "commit", db::writesArg({db::update(path, {{"name", "after"}})})), "ok");
  std::printf("server RSS %.1f MiB before the slow reader, %.1f MiB once it was cut (after %d changes)\n", before,
              residentMiB(server->pid()), changes);
}

// An unmasked frame from a client is a protocol error: the connection closes unanswered.
TEST_F(TransportTest, AnUnmaskedFrameClosesTheConnection) {
  start();
  auto bystander = signedIn("stu1");
  Wire attacker(server->port(), certs.caFile);
  ASSERT_TRUE(attacker.open(false));
  attacker.sendMessage(plugins::relay::encode(Frame{Kind::Hello, 0, {}, {}, {}}), false);
  attacker.call(1, kAuth, "currentUser", Value(Value::Map{}), {}, false);
  ASSERT_TRUE(attacker.waitClosed());
  EXPECT_EQ(attacker.closeCode, 1002);
  EXPECT_TRUE(attacker.replies.empty());
  EXPECT_EQ(readOwn(*bystander, "stu1"), "ok");
  // Frames sent ahead of the upgrade's answer are refused alike: none may slip past the check.
  Wire early(server->port(), certs.caFile);
  ASSERT_TRUE(early.connectTls());
  early.socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  early.sendMessage(plugins::relay::encode(Frame{Kind::Hello, 0, {}, {}, {}}), false);
  EXPECT_TRUE(early.waitClosed());
  EXPECT_TRUE(server->log().contains("an unmasked frame")) << server->log().toStdString();
}

// One address holds only its share of connections; the last ones of the server are kept for
// administrators, who can always get in.
TEST_F(TransportTest, ConnectionsAreCappedPerAddressAndAdministratorsKeepAWayIn) {
  start({"--connections-per-address", "6", "--max-connections", "16", "--admin-reserve", "4"});
  auto bystander = signedIn("stu1");  // 1 of 16, from 127.0.0.1
  std::vector<std::unique_ptr<Wire>> held;
  auto tryFrom = [&](const QString& source) {
    auto w = std::make_unique<Wire>(server->port(), certs.caFile, source);
    const bool in = w->open();
    if (in) held.push_back(std::move(w));
    return in;
  };
  // One address: six, then no more.
  int taken = 0;
  for (int i = 0; i < 10; ++i) taken += tryFrom("127.0.0.2");
  EXPECT_EQ(taken, 6);
  EXPECT_TRUE(server->log().contains("connections from the address")) << server->log().toStdString();
  // Others fill the server up to its reserve (12 of 16), and two of the reserve from one address.
  taken = 0;
  for (int i = 0; i < 5; ++i) taken += tryFrom("127.0.0.3");
  EXPECT_EQ(taken, 5);  // 12 in all now
  taken = 0;
  for (int i = 0; i < 4; ++i) taken += tryFrom("127.0.0.4");
  EXPECT_EQ(taken, 2);  // the reserve takes two from one address
  EXPECT_EQ(readOwn(*bystander, "stu1"), "ok");

  // A student who lands in the reserve is shown out once signed in; an administrator stays.
  RawClient student(server->url(), certs.caFile);
  ASSERT_TRUE(student.open());
  try {
    student.signIn("stu2@school.in", kPassword);
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(student.waitClosed(60000));
  RawClient office(server->url(), certs.caFile);
  ASSERT_TRUE(office.open());
  ASSERT_EQ(office.signIn("admin1@school.in", kPassword), uids["admin1"]);
  EXPECT_EQ(office.codeOf(kDatabase, "get", Value(Value::Map{{"path", "users/" + uids["stu2"]}})), "ok");
  EXPECT_TRUE(office.isOpen());
  EXPECT_EQ(readOwn(*bystander, "stu1"), "ok");
}

// A connection that ends gives its place back, however it ends: one address reconnects many times
// more than its cap over a day (every app that restarts, every student behind the school's one
// address), and none of those ends may count against it for good.
TEST_F(TransportTest, AnEndedConnectionGivesItsPlaceBackHoweverItEnded) {
  start({"--connections-per-address", "2"});
  struct Case {
    const char* name;
    std::function<void(Wire&)> end;
  };
  const std::vector<Case> cases = {
      {"closed by the app", [](Wire& w) { w.socket.disconnectFromHost(); }},
      {"a message too large", [](Wire& w) { w.sendFrame(QByteArray(1024, 'x'), true, 2, 15 * 1024 * 1024); }},
      {"an unmasked frame", [](Wire& w) { w.sendFrame("x", false); }},
  };
  for (const Case& c : cases) {
    // Three times the cap, one after the other.
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(i));
      // The place of the one before comes back once its socket is gone on the server, which
      // may be a moment after the client saw it close.
      std::unique_ptr<Wire> w;
      const bool in = runUntil([&] {
        w = std::make_unique<Wire>(server->port(), certs.caFile, QStringLiteral("127.0.0.2"));
        return w->open();
      });
      ASSERT_TRUE(in) << server->log().right(1500).toStdString();
      c.end(*w);
      ASSERT_TRUE(w->waitClosed());
    }
  }
}

// A connection that never signs in gives its socket back; an app on its sign-in page meanwhile
// reconnects by itself and signs in as usual.
TEST_F(TransportTest, AConnectionThatDoesNotSignInIsClosedAndTheAppComesBack) {
  start({"--sign-in-timeout", "5"});
  auto bystander = signedIn("stu1");
  Wire idle(server->port(), certs.caFile);
  ASSERT_TRUE(idle.open());
  ASSERT_TRUE(idle.waitClosed());
  // The server logs the close once its side of the socket is down, which may be after the
  // client has seen the close frame.
  EXPECT_TRUE(runUntil([&] { return server->log().contains("not signed in"); }, 60000)) << server->log().toStdString();
  EXPECT_EQ(readOwn(*bystander, "stu1"), "ok");

  AppClient app(server->url(), certs.caFile, tmp.filePath("app.token"));
  ASSERT_TRUE(app.waitConnected());
  int drops = 0;
  QObject::connect(app.relay.get(), &plugins::RemoteRelay::connectedChanged, [&](bool up) { drops += !up; });
  ASSERT_TRUE(runUntil([&] { return drops >= 1; }, 60000));  // the login page sat idle too long
  ASSERT_TRUE(app.waitConnected(true, 60000));
  EXPECT_EQ(app.signIn("stu2@school.in", kPassword), uids["stu2"]);
  EXPECT_EQ(app.codeOf("get", Value(Value::Map{{"path", "users/" + uids["stu2"]}})), "ok");
}

// Listens are capped per account, whatever the number of connections it opens them on; a
// listen refused with an error holds no place.
TEST_F(TransportTest, ListensAreCappedPerAccountAndARefusedOneHoldsNoPlace) {
  start();
  const Value doc = Value(Value::Map{{"kind", "doc"}, {"path", "users/" + uids["stu2"]}});
  auto listen = [&](RawClient& c, const QString& id) {
    return c.codeOf(kDatabaseEvents, "listen", Value(Value::Map{{"id", id}, {"args", doc}}));
  };
  std::vector<std::unique_ptr<RawClient>> apps;
  for (int i = 0; i < 4; ++i) apps.push_back(signedIn("stu2"));
  // A refused listen first: it must not count against the connection's hundred.
  EXPECT_EQ(listen(*apps[0], ""), "invalid-argument");
  int opened = 0;
  for (int a = 0; a < 3; ++a)
    for (int i = 0; i < 100; ++i) opened += listen(*apps[size_t(a)], QString::number(i)) == "ok";
  EXPECT_EQ(opened, 300);
  EXPECT_EQ(listen(*apps[3], "x"), "resource-exhausted");
  // Another account is not affected; ending one makes room again.
  auto other = signedIn("stu1");
  EXPECT_EQ(other->codeOf(kDatabaseEvents, "listen",
                          Value(Value::Map{{"id", "1"}, {"args", Value(Value::Map{{"kind", "doc"}, {"path", "users/" + uids["stu1"]}})}})),
            "ok");
  EXPECT_EQ(apps[0]->codeOf(kDatabaseEvents, "cancel", Value(Value::Map{{"id", "0"}})), "ok");
  EXPECT_EQ(listen(*apps[3], "x"), "ok");
}

// A connection that goes with calls queued does not hold up the thread that serves everyone:
// what has not started is dropped.
TEST_F(TransportTest, AClosingConnectionDoesNotWaitForItsQueuedCalls) {
  start();
  auto bystander = signedIn("stu1");
  const QString path = "users/" + uids["stu2"];
  {
    auto leaving = wireSignedIn("stu2");
    // Sixty heavy writes of the profile's name, each a batch of renames: seconds of work.
    for (uint32_t i = 0; i < 60; ++i) {
      std::vector<plugins::WriteSpec> writes;
      for (int k = 0; k < 400; ++k) writes.push_back(db::update(path, {{"name", QStringLiteral("n%1").arg(i)}}));
      leaving->sendMessage(plugins::relay::encode(Frame{Kind::Call, 100 + i, kDatabase, uids["stu2"], engine::envelope::call("commit", db::writesArg(writes))}));
    }
    ASSERT_TRUE(leaving->waitReply(100));
    leaving->socket.abort();
  }
  ASSERT_TRUE(runUntil([&] { return server->log().count("closed after") >= 1; }, 60000));
  EXPECT_EQ(readOwn(*bystander, "stu1"), "ok");
  // Had the close waited for the queue, every write would be done by the bystander's answer.
  EXPECT_NE(store->read(path).data.at("name"), Value(QStringLiteral("n59")));
}

// A plain TCP client of the TLS port that says what the test tells it and never reads.
struct Tcp {
  QTcpSocket socket;
  explicit Tcp(quint16 port) {
    socket.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(socket.waitForConnected(60000));
  }
  bool open() const { return socket.state() == QAbstractSocket::ConnectedState; }
};

// Bytes that are not TLS end their own connection as they come, before the Hello timeout, and
// nothing else: a connection opened before them that just stays silent is still open once they
// are all gone, an app signed in beside them is still served, and a new one gets in.
TEST_F(TransportTest, BytesThatAreNotTlsEndOnlyTheirOwnConnection) {
  start();
  auto bystander = signedIn("stu1");
  Tcp silent(server->port());
  struct Case {
    const char* name;
    QByteArray bytes;
    bool afterHandshake;  // sent on the socket under an established TLS session
  };
  const std::vector<Case> cases = {
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n", false},
      {"garbage", QByteArray(3000, '\x5a'), false},
      // A whole ClientHello of 60 bytes in its record, all of them garbage (a message longer
      // than its record would only be a handshake that stops, which the Hello timeout ends).
      {"a handshake record of garbage", QByteArray("\x16\x03\x01\x00\x40\x01\x00\x00\x3c", 9) + QByteArray(60, '\x01'), false},
      {"a forged record after the handshake", QByteArray("\x17\x03\x03\x00\x30", 5) + QByteArray(48, '\x07'), true},
  };
  std::vector<std::unique_ptr<Tcp>> raw;
  std::vector<std::unique_ptr<Wire>> wires;
  for (const Case& c : cases) {
    if (c.afterHandshake) {
      auto w = std::make_unique<Wire>(server->port(), certs.caFile);
      ASSERT_TRUE(w->open()) << c.name;
      ASSERT_EQ(::send(int(w->socket.socketDescriptor()), c.bytes.constData(), size_t(c.bytes.size()), MSG_NOSIGNAL),
                ssize_t(c.bytes.size()))
          << c.name;
      wires.push_back(std::move(w));
    } else {
      raw.push_back(std::make_unique<Tcp>(server->port()));
      raw.back()->socket.write(c.bytes);
      raw.back()->socket.flush();
    }
  }
  ASSERT_TRUE(runUntil([&] {
    for (auto& t : raw)
      if (t->open()) return false;
    for (auto& w : wires)
      if (w->isOpen()) return false;
    return true;
  }));
  EXPECT_TRUE(silent.open()) << "the bad connections were ended by the Hello timeout, not as their bytes came";
  EXPECT_EQ(readOwn(*bystander, "stu1"), "ok");
  EXPECT_EQ(readOwn(*signedIn("stu2"), "stu2"), "ok");
}

// A client that never finishes its TLS handshake holds its descriptor only until the Hello
// timeout: one that says nothing, and one that stops inside its first record.
TEST_F(TransportTest, AHandshakeThatNeverFinishesIsClosedByTheHelloTimeout) {
  start();
  auto bystander = signedIn("stu1");
  Tcp silent(server->port());
  Tcp halfway(server->port());
  // A ClientHello's record header announcing 512 bytes, and 20 of them.
  halfway.socket.write(QByteArray("\x16\x03\x01\x02\x00", 5) + QByteArray("\x01\x00\x01\xfc\x03\x03", 6) + QByteArray(14, '\x11'));
  halfway.socket.flush();
  ASSERT_TRUE(runUntil([&] { return !silent.open() && !halfway.open(); }));
  EXPECT_EQ(readOwn(*bystander, "stu1"), "ok");
}

// A connection that goes in the middle of a message, inside the WebSocket's frame or inside a
// TLS record, is closed and logged as any other; nothing else notices.
TEST_F(TransportTest, AConnectionGoneInTheMiddleOfAMessageEndsAlone) {
  start();
  auto bystander = signedIn("stu1");
  struct Case {
    const char* name;
    bool insideARecord;
  };
  for (const Case& c : {Case{"inside a frame", false}, Case{"inside a TLS record", true}}) {
    auto w = wireSignedIn("stu2");
    const quint16 port = w->socket.localPort();
    // A message of 600 KB announced, a third of it sent.
    w->sendFrame(QByteArray(200 * 1024, 'm'), true, 2, 600 * 1024);
    ASSERT_TRUE(runUntil([&] { return w->socket.encryptedBytesToWrite() == 0 && w->socket.bytesToWrite() == 0; }, 60000)) << c.name;
    const int fd = int(w->socket.socketDescriptor());
    if (c.insideARecord) {
      // The head of an application record and a few of its 16 KB.
      const QByteArray part = QByteArray("\x17\x03\x03\x40\x00", 5) + QByteArray(100, '\x33');
      ASSERT_EQ(::send(fd, part.constData(), size_t(part.size()), MSG_NOSIGNAL), ssize_t(part.size())) << c.name;
    }
    ::shutdown(fd, SHUT_RDWR);
    const QString closed = QStringLiteral("connection 127.0.0.1:%1 closed").arg(port);
    EXPECT_TRUE(runUntil([&] { return server->log().contains(closed); })) << c.name << "\n" << server->log().right(1500).toStdString();
    EXPECT_EQ(readOwn(*bystander, "stu1"), "ok") << c.name;
  }
}

// A certificate or key the server cannot serve with stops it at start, with the reason and
// before it listens, rather than failing every handshake later; the key never reaches the log.
TEST_F(TransportTest, ACertificateOrKeyTheServerCannotUseStopsItAtStart) {
  store->seed(docs);
  const QDir dir(tmp.path());
  QFile junk(dir.filePath("junk.pem"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a PEM file\n");
  junk.close();
  QFile keyFile(certs.keyFile);
  ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
  const QList<QByteArray> keyLines = keyFile.readAll().split('\n');
  struct Case {
    const char* name;
    QString cert;
    QString key;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"no certificate in the file", junk.fileName(), certs.keyFile, "holds no PEM certificate"},
      {"no key file", certs.certFile, dir.filePath("missing.key"), "missing.key"},
      {"no key in the file", certs.certFile, junk.fileName(), "holds no unencrypted PEM private key"},
      // The authority's key, not the server certificate's.
      {"the key of another certificate", certs.certFile, dir.filePath("school-ca.key"), "TLS: the private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess bad(storeDir);
    EXPECT_THROW(bad.start(c.cert, c.key), std::runtime_error);
    EXPECT_FALSE(bad.running());
    const QString log = bad.log();
    EXPECT_TRUE(log.contains(QLatin1String(c.reason))) << log.toStdString();
    for (const QByteArray& line : keyLines) {
      if (line.size() > 20 && !line.startsWith("-----")) {
        EXPECT_FALSE(log.contains(QString::fromLatin1(line)));
      }
    }
  }
}

}  // namespace
}  // namespace zel::test::server
