// The server's plain sockets write straight to the kernel while nothing is queued, and queue in
// order behind what the kernel would not take: a reader that stops reading and starts again
// gets every byte once, in the order written.
#include "support/test_support.h"
#include <QTcpServer>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "server/direct_tcp_socket.h"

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

}  // namespace
}  // namespace zel::server
