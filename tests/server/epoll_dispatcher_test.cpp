// The server's epoll event loop, run on a thread of its own: sockets, timers and posted events
// arrive as on Qt's own loop, and nothing removed during a turn still gets an event from it.
#include "support/test_support.h"
#include <QElapsedTimer>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include "server/epoll_dispatcher.h"

namespace zel::server {
namespace {

bool waitFor(const std::function<bool()>& done, int timeoutMs = zel::test::kHangGuardMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeoutMs) return false;
    QThread::msleep(2);
  }
  return true;
}

// A thread whose loop is the epoll dispatcher; `run` executes on it and waits for the result.
class LoopThread {
 public:
  LoopThread() {
    thread_.setEventDispatcher(new EpollEventDispatcher);
    thread_.start();
    home_ = new QObject;
    home_->moveToThread(&thread_);
  }
  ~LoopThread() {
    run([this] { delete home_; });
    thread_.quit();
    thread_.wait();
  }
  // Objects made in `fn` with home() as parent live on the loop's thread until it ends.
  void run(const std::function<void()>& fn) { QMetaObject::invokeMethod(home_, fn, Qt::BlockingQueuedConnection); }
  QObject* home() const { return home_; }

 private:
  QThread thread_;
  QObject* home_ = nullptr;
};

// Many clients at once against an echo server on the loop: each gets back what it sent, while
// a repeating timer keeps ticking and a single shot fires once.
TEST(EpollDispatcher, ServesManySocketsTimersAndPostedCalls) {
  constexpr int kClients = 40;  // within the listen backlog: no connection waits for a SYN retry
  LoopThread loop;
  std::atomic<int> echoed{0}, ticks{0}, shots{0}, posted{0};
  loop.run([&] {
    auto* server = new QTcpServer(loop.home());
    ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
    QObject::connect(server, &QTcpServer::newConnection, server, [server] {
      while (QTcpSocket* s = server->nextPendingConnection())
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll()); });
    });
    for (int i = 0; i < kClients; ++i) {
      auto* c = new QTcpSocket(loop.home());
      const QByteArray word = "hello " + QByteArray::number(i);
      QObject::connect(c, &QTcpSocket::connected, c, [c, word] { c->write(word); });
      auto got = std::make_shared<QByteArray>();
      QObject::connect(c, &QTcpSocket::readyRead, c, [c, word, got, &echoed] {
        *got += c->readAll();
        if (*got == word) ++echoed;
      });
      c->connectToHost(QHostAddress::LocalHost, server->serverPort());
    }
    auto* tick = new QTimer(loop.home());
    tick->setInterval(5);
    QObject::connect(tick, &QTimer::timeout, tick, [&ticks] { ++ticks; });
    tick->start();
    QTimer::singleShot(20, loop.home(), [&shots] { ++shots; });
  });
  // Calls posted from another thread wake the loop out of its wait.
  for (int i = 0; i < 100; ++i) QMetaObject::invokeMethod(loop.home(), [&posted] { ++posted; });
  EXPECT_TRUE(waitFor([&] { return echoed == kClients; })) << echoed << " of " << kClients << " echoed";
  EXPECT_TRUE(waitFor([&] { return posted == 100; }));
  EXPECT_TRUE(waitFor([&] { return ticks >= 5 && shots == 1; })) << ticks << " ticks, " << shots << " shots";
  loop.run([] {});
  EXPECT_EQ(shots, 1);
}

// Two things due in the same turn, each of whose handlers removes the other: only the first
// one's handler runs, and the removed one's is never called (it may already be deleted).
TEST(EpollDispatcher, WhatAnEarlierHandlerRemovesGetsNoEvent) {
  struct Case {
    const char* what;
    bool sockets;
  };
  for (const Case& c : {Case{"socket notifiers", true}, Case{"timers", false}}) {
    SCOPED_TRACE(c.what);
    LoopThread loop;
    std::atomic<int> fired{0};
    int pairs[2][2] = {{-1, -1}, {-1, -1}};
    QPointer<QObject> first, second;
    loop.run([&] {
      if (c.sockets) {
        for (auto& p : pairs) {
          ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
          ASSERT_EQ(::write(p[1], "x", 1), 1);  // readable before the loop's next turn
        }
        auto* a = new QSocketNotifier(pairs[0][0], QSocketNotifier::Read, loop.home());
        auto* b = new QSocketNotifier(pairs[1][0], QSocketNotifier::Read, loop.home());
        first = a;
        second = b;
        // The one left switches itself off: its byte stays unread.
        QObject::connect(a, &QSocketNotifier::activated, a, [&fired, &second, a] { ++fired, a->setEnabled(false), delete second.data(); });
        QObject::connect(b, &QSocketNotifier::activated, b, [&fired, &first, b] { ++fired, b->setEnabled(false), delete first.data(); });
      } else {
        auto* a = new QTimer(loop.home());
        auto* b = new QTimer(loop.home());
        first = a;
        second = b;
        for (QTimer* t : {a, b}) {
          t->setInterval(10);
          t->setSingleShot(true);
        }
        QObject::connect(a, &QTimer::timeout, a, [&fired, &second] { ++fired, delete second.data(); });
        QObject::connect(b, &QTimer::timeout, b, [&fired, &first] { ++fired, delete first.data(); });
        a->start();
        b->start();
        QThread::msleep(20);  // both due before the loop looks again
      }
    });
    EXPECT_TRUE(waitFor([&] { return fired >= 1; }));
    loop.run([] {});
    loop.run([] {});
    EXPECT_EQ(fired, 1);
    for (auto& p : pairs)
      for (int fd : p)
        if (fd >= 0) ::close(fd);
  }
}

// Calls posted from several threads at once, each thread waiting for its call to run before it
// posts the next: the loop goes to sleep between many of them, often while another thread is
// posting. One wake-up lost on the way leaves a call unrun with the loop asleep (nothing else
// here would wake it), and its thread stuck.
TEST(EpollDispatcher, NoPostedCallIsLeftWaitingWhileTheLoopSleeps) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  LoopThread loop;
  // Only for the end of a failed run: a byte here wakes the loop however its wake-ups fare, so
  // that the loop can still be stopped.
  int rescue[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, rescue), 0);
  loop.run([&] { new QSocketNotifier(rescue[0], QSocketNotifier::Read, loop.home()); });
  std::atomic<int> ran{0};
  std::atomic<bool> stuck{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int r = 0; r < kRounds && !stuck; ++r) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ranIt = done->get_future();
        QMetaObject::invokeMethod(loop.home(), [done, &ran] {
          ++ran;
          done->set_value();
        });
        if (ranIt.wait_for(std::chrono::milliseconds(zel::test::kHangGuardMs)) != std::future_status::ready) stuck = true;
      }
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_FALSE(stuck) << "a posted call was left waiting after " << ran << " ran";
  EXPECT_EQ(ran, kThreads * kRounds);
  if (stuck) EXPECT_EQ(::write(rescue[1], "x", 1), 1);
  loop.run([] {});
  for (int fd : rescue) ::close(fd);
}

}  // namespace
}  // namespace zel::server
