// The server's plain sockets write straight to the kernel while nothing is queued, and queue in
// order behind what the kernel would not take: a reader that stops reading and starts again
// gets every byte once, in the order written; a close while the client still sends lets it read
// the last bytes.
#include "support/test_support.h"
#include <QTcpServer>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "server/direct_tcp_socket.h"
#include "server/lingering_close.h"

namespace zel::server {
namespace {

// A raw client connected to a DirectTcpSocket on this thread.
struct Pair {
  QTcpServer listener;
  DirectTcpSocket server;
  int client = -1;

  Pair() {
    EXPECT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listener.serverPort());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_TRUE(zel::test::runUntil([&] { return listener.hasPendingConnections(); }));
    QTcpSocket* accepted = listener.nextPendingConnection();
    const qintptr fd = accepted->socketDescriptor();
    accepted->setParent(nullptr);
    // The descriptor moves to the socket under test; the accepting object lets go of it.
    const int dup = ::dup(int(fd));
    delete accepted;
    EXPECT_TRUE(server.setSocketDescriptor(dup));
  }
  ~Pair() {
    if (client >= 0) ::close(client);
  }
};

QByteArray pattern(qsizetype size, char seed) {
  QByteArray b(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i) b[i] = char(seed + i % 251);
  return b;
}

struct WriteCase {
  const char* name;
  std::vector<qsizetype> sizes;  // the writes, in order
};

TEST(DirectTcpSocket, EveryByteArrivesOnceInOrderWhetherTheKernelTookItAllOrNot) {
  const std::vector<WriteCase> cases = {
      {"small writes", std::vector<qsizetype>(200, 120)},
      // More than a loopback socket's buffers hold while nobody reads: part of it is queued.
      {"one large write", {24 << 20}},
      // Small writes behind a queued remainder must wait for it.
      {"large then small", {24 << 20, 7, 300, 1, 5000}},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    QByteArray expected;
    char seed = 1;
    for (qsizetype size : c.sizes) {
      const QByteArray chunk = pattern(size, seed++);
      expected += chunk;
      ASSERT_EQ(p.server.write(chunk), size);
    }
    if (expected.size() < (1 << 20)) {
      EXPECT_EQ(p.server.bytesToWrite(), 0) << "what the kernel could take waited in Qt's buffer";
    }

    // The reader starts only now.
    QByteArray received;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      char buf[65536];
      while (received.size() < expected.size()) {
        const ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
        if (n <= 0) break;
        received.append(buf, n);
      }
      done = true;
    });
    const bool finished = zel::test::runUntil([&] { return done.load(); });
    if (!finished) ::shutdown(p.client, SHUT_RDWR);
    reader.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(p.server.bytesToWrite(), 0);
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "bytes came out of order";
  }
}

// A server that ends a connection while the client is still sending (a message too large, refused
// at its head) must not answer with a reset: the client reads the last bytes written, then the end.
TEST(DirectTcpSocket, AClientStillSendingReadsTheLastBytesBeforeTheEnd) {
  struct Case {
    const char* name;
    std::function<void(DirectTcpSocket&)> end;
  };
  const std::vector<Case> cases = {
      {"close", [](DirectTcpSocket& s) { s.close(); }},
      {"disconnectFromHost", [](DirectTcpSocket& s) { s.disconnectFromHost(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    // The client sends until it reads anything: whatever the kernel's buffers hold, it is still
    // sending when the server ends.
    std::atomic<qsizetype> sentSoFar{0};
    QByteArray received;
    int error = 0;
    std::atomic<bool> done{false};
    std::thread client([&] {
      const QByteArray chunk = pattern(64 << 10, 3);
      for (;;) {
        pollfd pfd{p.client, short(POLLIN | (received.isEmpty() ? POLLOUT : 0)), 0};
        if (::poll(&pfd, 1, 30000) <= 0) break;  // a hang guard
        if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[4096];
          const ssize_t n = ::recv(p.client, buf, sizeof buf, MSG_DONTWAIT);
          if (n < 0 && errno == EAGAIN) continue;
          if (n < 0) error = errno;
          if (n <= 0) break;
          received.append(buf, n);
        } else if (pfd.revents & POLLOUT) {
          const ssize_t n = ::send(p.client, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n < 0 && errno != EAGAIN) {
            error = errno;
            break;
          }
          if (n > 0) sentSoFar += n;
        }
      }
      done = true;
    });
    // The server has read a little when it decides to end.
    ASSERT_TRUE(zel::test::runUntil([&] { return p.server.bytesAvailable() > 0 && sentSoFar > 0; }));
    const QByteArray last("\x88\x02\x03\xf1", 4);  // a close frame, 1009
    ASSERT_EQ(p.server.write(last), last.size());
    c.end(p.server);
    const bool finished = zel::test::runUntil([&] { return done.load(); });
    if (!finished) ::shutdown(p.client, SHUT_RDWR);
    client.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_TRUE(received == last) << received.size() << " bytes read";
    EXPECT_EQ(p.server.state(), QAbstractSocket::UnconnectedState);
  }
  // Each linger ended with its client's own end.
  EXPECT_TRUE(zel::test::runUntil([] { return lingeringCount() == 0; }));
}

// A client that never stops sending does not keep the server's descriptor: the linger ends at its
// bound and the client meets the reset.
TEST(DirectTcpSocket, AClientThatNeverStopsSendingIsLetGo) {
  Pair p;
  std::atomic<bool> stop{false}, ended{false};
  int error = 0;
  std::thread client([&] {
    const QByteArray chunk = pattern(64 << 10, 7);
    while (!stop) {
      pollfd pfd{p.client, POLLOUT, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      if (::send(p.client, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
        error = errno;
        break;
      }
    }
    ended = true;
  });
  ASSERT_TRUE(zel::test::runUntil([&] { return p.server.bytesAvailable() > 0; }));
  p.server.close();
  const bool letGo = zel::test::runUntil([&] { return lingeringCount() == 0; });
  // The client learns of it at its next send after the reset came.
  const bool reset = zel::test::runUntil([&] { return ended.load(); });
  stop = true;
  client.join();
  EXPECT_TRUE(letGo);
  ASSERT_TRUE(reset);
  EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << std::strerror(error);
}

// No more descriptors linger than the server keeps room for: past the bound a connection's
// descriptor is closed at once.
TEST(DirectTcpSocket, NoMoreLingerThanTheBound) {
  setMostLingering(1);
  struct Restore {
    ~Restore() { setMostLingering(4096); }
  } restore;
  Pair first, second;
  const QByteArray bytes(1000, 'x');
  for (Pair* p : {&first, &second}) {
    ASSERT_EQ(::send(p->client, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL), bytes.size());
    ASSERT_TRUE(zel::test::runUntil([&] { return p->server.bytesAvailable() > 0; }));
  }
  first.server.close();
  EXPECT_EQ(lingeringCount(), 1);
  second.server.close();
  EXPECT_EQ(lingeringCount(), 1);
  // The second's descriptor is gone: what its client sends now is answered with a reset.
  int error = 0;
  EXPECT_TRUE(zel::test::runUntil([&] {
    if (::send(second.client, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) < 0) error = errno;
    return error != 0;
  }));
  EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << std::strerror(error);
  ::shutdown(first.client, SHUT_WR);
  EXPECT_TRUE(zel::test::runUntil([] { return lingeringCount() == 0; }));
}

}  // namespace
}  // namespace zel::server
