// The server's TLS socket against Qt's own TLS client on this thread: what is written either way
// arrives whole and in order across many records, a reader that stalls gets everything once it
// reads again while the socket counts what it still holds, and a close sends what is queued
// while an abort drops it.
#include "support/test_support.h"
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "server/direct_tls_socket.h"
#include "server/tls_context.h"
#include "server_world.h"

namespace zel::server {
namespace {

QByteArray pattern(qsizetype size, char seed) {
  QByteArray b(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) b[i] = char(seed + i % 251);
  return b;
}

// A QSslSocket client connected to a DirectTlsSocket, both on this thread, through their
// handshake.
struct TlsPair {
  QTemporaryDir dir;
  struct Listener : QTcpServer {
    qintptr accepted = -1;
    void incomingConnection(qintptr descriptor) override { accepted = descriptor; }
  } listener;
  std::unique_ptr<DirectTlsSocket> server;
  QSslSocket client;
  QByteArray serverIn;  // what the server socket read, as its readyRead came
  qint64 serverWritten = 0;  // its bytesWritten, summed
  bool serverDisconnected = false;
  int serverErrors = 0;

  TlsPair() {
    const auto certs = test::server::makeCertificates(dir.path());
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setLocalCertificate(QSslCertificate::fromPath(certs.certFile, QSsl::Pem).first());
    QFile key(certs.keyFile);
    EXPECT_TRUE(key.open(QIODevice::ReadOnly));
    c.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec, QSsl::Pem));
    c.setProtocol(QSsl::TlsV1_2OrLater);
    server = std::make_unique<DirectTlsSocket>(TlsContext::make(c));

    EXPECT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
    trust.setCaCertificates(QSslCertificate::fromPath(certs.caFile, QSsl::Pem));
    client.setSslConfiguration(trust);
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), listener.serverPort());
    // The descriptor as accepted, before any socket of Qt's reads the client's first flight.
    EXPECT_TRUE(test::runUntil([&] { return listener.accepted >= 0; }));
    EXPECT_TRUE(server->setSocketDescriptor(listener.accepted));
    QObject::connect(server.get(), &QIODevice::readyRead, [this] { serverIn += server->readAll(); });
    QObject::connect(server.get(), &QIODevice::bytesWritten, [this](qint64 n) { serverWritten += n; });
    QObject::connect(server.get(), &QAbstractSocket::disconnected, [this] { serverDisconnected = true; });
    QObject::connect(server.get(), &QAbstractSocket::errorOccurred, [this] { ++serverErrors; });
    server->startServerEncryption();
    EXPECT_TRUE(test::runUntil([&] { return client.isEncrypted() && server->isEncrypted(); }));
  }
};

TEST(DirectTlsSocket, WhatIsWrittenEitherWayArrivesWholeAcrossManyRecords) {
  struct Case {
    const char* name;
    std::vector<qsizetype> writes;
  };
  const std::vector<Case> cases = {
      {"one byte", {1}},
      {"one record's worth, and one byte either side", {16383, 16384, 16385}},
      {"many small writes", std::vector<qsizetype>(300, 77)},
      // WebSocket frames: a head of 2 to 14 bytes, then its payload; the last head has none.
      {"frame heads and payloads", {2, 500, 14, 70000, 4, 16380, 10, 3, 1}},
      // Far more than the kernel's buffers hold: the rest is queued and sent as the peer reads.
      {"a message of 6 MiB", {6 << 20}},
  };
  TlsPair p;
  char seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QByteArray expected;
    for (qsizetype size : c.writes) {
      const QByteArray chunk = pattern(size, seed++);
      expected += chunk;
      ASSERT_EQ(p.server->write(chunk), size);
      ASSERT_EQ(p.client.write(chunk), size);
    }
    QByteArray atClient;
    ASSERT_TRUE(test::runUntil([&] {
      atClient += p.client.readAll();
      return atClient.size() >= expected.size() && p.serverIn.size() >= expected.size();
    }));
    EXPECT_TRUE(atClient == expected) << "server to client: " << atClient.size() << " of " << expected.size();
    EXPECT_TRUE(p.serverIn == expected) << "client to server: " << p.serverIn.size() << " of " << expected.size();
    EXPECT_EQ(p.server->bytesToWrite(), 0);
    p.serverIn.clear();
  }
  EXPECT_EQ(p.serverErrors, 0);
}

// The backlog the connection checks against its cap is every byte the peer has not been sent:
// what the kernel took at once is not in it, and everything in it is sent, in order, once the
// peer reads again.
TEST(DirectTlsSocket, AStalledReaderGetsEveryByteOnceItReadsAndTheBacklogIsCounted) {
  TlsPair p;
  // The client takes nothing more into its own buffers: the kernel's fill, then the server's.
  p.client.setReadBufferSize(1);
  QByteArray expected;
  char seed = 3;
  for (int i = 0; i < 400; ++i) {
    const QByteArray chunk = pattern(64 * 1024 + i, seed++);
    expected += chunk;
    ASSERT_EQ(p.server->write(chunk), chunk.size());
  }
  test::pump(200);
  const qint64 backlog = p.server->bytesToWrite();
  ASSERT_GT(backlog, 0) << "24 MiB went into the kernel's buffers";
  ASSERT_LE(backlog, expected.size());
  // Written meanwhile, queued behind the backlog.
  const QByteArray tail = pattern(1000, 9);
  expected += tail;
  p.server->write(tail);
  EXPECT_EQ(p.server->bytesToWrite(), backlog + tail.size() - p.serverWritten);

  p.client.setReadBufferSize(0);
  QByteArray received;
  ASSERT_TRUE(test::runUntil([&] {
    received += p.client.readAll();
    return received.size() >= expected.size();
  }));
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "bytes came out of order or twice";
  EXPECT_EQ(p.server->bytesToWrite(), 0);
  // Every byte that was queued was reported sent once, and none that went out at once.
  EXPECT_EQ(p.serverWritten, backlog + tail.size());
}

TEST(DirectTlsSocket, ACloseSendsWhatIsQueuedFirstAndAnAbortDropsIt) {
  struct Case {
    const char* name;
    std::function<void(DirectTlsSocket&)> close;
    bool everythingArrives;
  };
  const std::vector<Case> cases = {
      {"disconnectFromHost", [](DirectTlsSocket& s) { s.disconnectFromHost(); }, true},
      {"close", [](DirectTlsSocket& s) { s.close(); }, true},
      {"abort", [](DirectTlsSocket& s) { s.abort(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair p;
    p.client.setReadBufferSize(1);
    const QByteArray message = pattern(24 << 20, 5);
    ASSERT_EQ(p.server->write(message), message.size());
    test::pump(100);
    ASSERT_GT(p.server->bytesToWrite(), 0);
    c.close(*p.server);
    if (!c.everythingArrives) {
      // At once: nothing waits for a reader that may never read.
      EXPECT_EQ(p.server->state(), QAbstractSocket::UnconnectedState);
      EXPECT_TRUE(p.serverDisconnected);
      EXPECT_EQ(p.server->bytesToWrite(), 0);
    } else {
      EXPECT_EQ(p.server->state(), QAbstractSocket::ClosingState);
      EXPECT_FALSE(p.serverDisconnected);
    }
    p.client.setReadBufferSize(0);
    QByteArray received;
    ASSERT_TRUE(test::runUntil([&] {
      received += p.client.readAll();
      return p.client.state() == QAbstractSocket::UnconnectedState;
    }));
    received += p.client.readAll();
    EXPECT_TRUE(p.serverDisconnected);
    if (c.everythingArrives) {
      EXPECT_TRUE(received == message) << received.size() << " of " << message.size();
    } else {
      EXPECT_LT(received.size(), message.size());
    }
  }
}

// A peer that goes is noticed: the socket says so and closes, whether the peer said goodbye in
// TLS or just closed its socket.
TEST(DirectTlsSocket, APeerThatGoesIsNoticedWhetherItSaidGoodbyeOrNot) {
  struct Case {
    const char* name;
    std::function<void(QSslSocket&)> leave;
  };
  const std::vector<Case> cases = {
      {"TLS close", [](QSslSocket& s) { s.disconnectFromHost(); }},
      {"socket closed", [](QSslSocket& s) { ::shutdown(int(s.socketDescriptor()), SHUT_RDWR); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair p;
    const QByteArray last = pattern(5000, 1);
    p.client.write(last);
    p.client.flush();
    c.leave(p.client);
    ASSERT_TRUE(test::runUntil([&] { return p.serverDisconnected; }));
    EXPECT_TRUE(p.serverIn == last) << "what came before the close was lost";
    EXPECT_EQ(p.server->state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(p.server->socketDescriptor(), -1);
  }
}

}  // namespace
}  // namespace zel::server
