#include "server/io_thread.h"

#include <QPointer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <functional>
#include <unistd.h>

#include "server/call_stats.h"
#include "server/direct_tcp_socket.h"
#include "server/direct_tls_socket.h"
#include "server/epoll_dispatcher.h"
#include "server/frame_guard.h"
#include "server/server_log.h"
#include "server/source_address.h"

namespace zel::server {

IoThread::IoThread(int index, Setup setup) : index_(index), setup_(std::move(setup)) {}

IoThread::~IoThread() { finish(); }

void IoThread::start() {
  thread_ = std::make_unique<QThread>();
  thread_->setObjectName(QStringLiteral("io-%1").arg(index_));
  // As the main loop: thousands of sockets per thread (see epoll_dispatcher.h).
  try {
    thread_->setEventDispatcher(new EpollEventDispatcher);
  } catch (const std::exception& e) {
    logLine(QStringLiteral("I/O thread %1: %2; using the slower event loop").arg(index_).arg(QString::fromUtf8(e.what())));
  }
  moveToThread(thread_.get());
  thread_->start();
  QMetaObject::invokeMethod(this, [this] { init(); }, Qt::BlockingQueuedConnection);
}

void IoThread::init() {
  // Upgrades only the sockets handed to it, on this thread, where they live; the TLS is done
  // before.
  webSockets_ = std::make_unique<QWebSocketServer>(QStringLiteral("zelvano-server"), QWebSocketServer::NonSecureMode);
  webSockets_->setMaxPendingConnections(1 << 30);
  webSockets_->setHandshakeTimeout(std::chrono::milliseconds(setup_.options->helloTimeoutMs));
  connect(webSockets_.get(), &QWebSocketServer::newConnection, this, &IoThread::onNewConnection);
  if (CallStats* stats = CallStats::active()) {
    // How late a tick comes is how long this thread's frames and answers wait their turn.
    auto* tick = new QTimer(webSockets_.get());
    tick->setTimerType(Qt::PreciseTimer);
    constexpr auto kTick = std::chrono::milliseconds(100);
    tick->setInterval(kTick);
    auto due = std::make_shared<CallStats::Clock::time_point>(CallStats::Clock::now() + kTick);
    connect(tick, &QTimer::timeout, this, [stats, due, kTick] {
      const auto now = CallStats::Clock::now();
      stats->recordIoLag(std::max(CallStats::Clock::duration::zero(), now - *due));
      *due = now + kTick;
    });
    tick->start();
  }
}

void IoThread::finish() {
  if (!thread_ || !thread_->isRunning()) return;
  QThread* back = QThread::currentThread();
  QMetaObject::invokeMethod(this, [this, back] { teardown(back); }, Qt::BlockingQueuedConnection);
  thread_->quit();
  thread_->wait();
}

// Everything that lives on the thread goes with it, on it; the server hears of none of it.
void IoThread::teardown(QThread* back) {
  disconnect(this, nullptr, nullptr, nullptr);
  for (Connection* c : connections_) delete c;
  connections_.clear();
  connectionCount_ = 0;
  for (auto& [key, p] : pending_) delete p.socket;
  pending_.clear();
  webSockets_.reset();
  // Handed back, so that whoever owns this object may delete it once the thread has ended.
  moveToThread(back);
}

namespace {

// Tells its parent's end from its own destructor.
class GoneNotice : public QObject {
 public:
  GoneNotice(QObject* parent, std::function<void()> onGone) : QObject(parent), onGone_(std::move(onGone)) {}
  ~GoneNotice() override { onGone_(); }

 private:
  std::function<void()> onGone_;
};

}  // namespace

void IoThread::adopt(qintptr descriptor, const QString& address, bool reserved) {
  ++load_;
  QMetaObject::invokeMethod(this, [this, descriptor, address, reserved] { take(descriptor, address, reserved); },
                            Qt::QueuedConnection);
}

void IoThread::gone(const QString& address, bool reserved) {
  --load_;
  emit socketGone(address, reserved);
}

void IoThread::take(qintptr descriptor, const QString& address, bool reserved) {
  if (stopping_) {
    ::close(int(descriptor));
    return gone(address, reserved);
  }
  QAbstractSocket* socket = nullptr;
  if (setup_.options->secure()) {
    socket = new DirectTlsSocket(setup_.tls);
  } else {
    socket = new DirectTcpSocket;
  }
  if (!socket->setSocketDescriptor(descriptor)) {
    ::close(int(descriptor));
    delete socket;
    return gone(address, reserved);
  }
  // Every message goes out when it is written. With Nagle's rule a small frame written while an
  // earlier one is unacknowledged waits for that acknowledgement (up to a delayed ACK's 40 ms),
  // and a close frame still waiting so when the socket closes on a peer that is still sending is
  // thrown away with the reset: the peer never hears why it was closed.
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  // Counted until the socket is gone, whoever deletes it. Not by the socket's destroyed(): the
  // WebSocket made over the socket cuts every connection of the socket's signals when it lets
  // go of it, and the place the socket held was then never given back (a few dozen ends from
  // one address locked it out, and every end filled the server for good). A child of the socket
  // goes with it whatever was connected.
  new GoneNotice(socket, [self = QPointer<IoThread>(this), address, reserved] {
    if (self) self->gone(address, reserved);
  });
  const auto key = std::make_pair(address, socket->peerPort());
  auto* frameGuard = new FrameGuard(socket, [address](const QString& why) {
    logLine(QStringLiteral("refused a connection from %1: %2").arg(address, why));
  });
  pending_[key] = Pending{socket, frameGuard, reserved};
  QPointer<QAbstractSocket> guard(socket);
  // A socket still in its handshakes by the Hello timeout holds a descriptor for nothing.
  QTimer::singleShot(setup_.options->helloTimeoutMs, this, [this, guard, key] {
    auto it = pending_.find(key);
    if (!guard || it == pending_.end() || it->second.socket != guard) return;
    pending_.erase(it);
    guard->abort();
    guard->deleteLater();
  });
  connect(socket, &QAbstractSocket::disconnected, this, [this, guard, key] {
    auto it = pending_.find(key);
    if (!guard || it == pending_.end() || it->second.socket != guard) return;
    pending_.erase(it);
    guard->deleteLater();
  });
  if (auto* tls = qobject_cast<DirectTlsSocket*>(socket)) {
    // A handshake that fails closes the socket: disconnected, above.
    connect(tls, &DirectTlsSocket::encrypted, this, [this, guard] {
      if (guard) handshake(guard);
    });
    tls->startServerEncryption();
  } else {
    handshake(socket);
  }
}

void IoThread::handshake(QAbstractSocket* socket) { webSockets_->handleConnection(static_cast<QTcpSocket*>(socket)); }

void IoThread::onNewConnection() {
  while (QWebSocket* socket = webSockets_->nextPendingConnection()) {
    auto it = pending_.find(std::make_pair(addressText(socket->peerAddress()), socket->peerPort()));
    if (stopping_ || it == pending_.end()) {
      socket->abort();
      socket->deleteLater();
      if (it != pending_.end()) {
        it->second.socket->deleteLater();
        pending_.erase(it);
      }
      continue;
    }
    const Pending taken = it->second;
    pending_.erase(it);
    auto* c = new Connection(socket, taken.socket, *setup_.options, setup_.backend, setup_.mailer, setup_.workers,
                             setup_.shared, taken.reserved, this);
    connections_.insert(c);
    ++connectionCount_;
    connect(c, &Connection::finished, this, &IoThread::onFinished);
    connect(c, &Connection::callAnswered, this, &IoThread::checkDrained);
    connect(c, &Connection::largeMessageDone, this, &IoThread::largeMessageDone);
    // From here on the frames the WebSocket reads are counted, and each head checked first.
    taken.guard->setOnBreach([c = QPointer<Connection>(c)](const QString& why) {
      if (c) c->noteBreach(why);
    });
    taken.guard->arm();
  }
}

void IoThread::onFinished(Connection* c) {
  if (!connections_.erase(c)) return;
  --connectionCount_;
  c->deleteLater();
  checkDrained();
  checkEmptied();
}

void IoThread::stopTakingCalls() {
  QMetaObject::invokeMethod(this, [this] {
    stopping_ = true;
    for (Connection* c : connections_) c->stopTakingCalls();
    checkDrained();
  }, Qt::QueuedConnection);
}

void IoThread::recheckSessions(const std::set<QString>& uids) {
  QMetaObject::invokeMethod(this, [this, uids] {
    for (Connection* c : connections_) {
      if (!c->caller().isEmpty() && uids.count(c->caller())) c->recheckSession();
    }
  }, Qt::QueuedConnection);
}

void IoThread::closeAll() {
  QMetaObject::invokeMethod(this, [this] {
    if (closing_) return;
    closing_ = true;
    stopping_ = true;
    for (Connection* c : std::set<Connection*>(connections_)) c->close();
    if (!connections_.empty()) {
      // A peer that never answers the close handshake is not waited for long.
      QTimer::singleShot(2000, this, [this] {
        for (Connection* c : std::set<Connection*>(connections_)) delete c;
        connections_.clear();
        connectionCount_ = 0;
        checkEmptied();
      });
    }
    checkEmptied();
  }, Qt::QueuedConnection);
}

void IoThread::checkDrained() {
  if (!stopping_ || drainedSent_) return;
  for (Connection* c : connections_)
    if (c->callsInFlight() > 0) return;
  drainedSent_ = true;
  emit drained();
}

void IoThread::checkEmptied() {
  if (!closing_ || emptiedSent_ || !connections_.empty()) return;
  emptiedSent_ = true;
  emit emptied();
}

}  // namespace zel::server
