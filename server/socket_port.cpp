#include "server/socket_port.h"

#include <QMetaObject>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>

namespace zel::server {

namespace {
// A reader that takes its messages far slower than they come is cut off rather than let its
// backlog grow without end in the server's memory.
constexpr qint64 kMaxBacklogBytes = 64 * 1024 * 1024;
// A peer that opens a socket and never finishes TLS holds a descriptor and nothing else.
constexpr int kHandshakeTimeoutMs = 15000;
}  // namespace

// Lives on its I/O thread (as the thread's context object); filled from any thread.
class SocketPort::Outbox {
 public:
  explicit Outbox(QObject* context) : context_(context) {}

  enum class Kind { Send, Close, Release };
  void add(SocketPort* port, Kind kind, std::optional<plugins::relay::Frame> frame = std::nullopt,
           QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal) {
    bool wake = false;
    {
      std::lock_guard lock(m_);
      items_.push_back(Item{port, kind, std::move(frame), code});
      wake = !scheduled_;
      scheduled_ = true;
    }
    if (wake) QMetaObject::invokeMethod(context_, [this] { flush(); }, Qt::QueuedConnection);
  }

 private:
  struct Item {
    SocketPort* port;
    Kind kind;
    std::optional<plugins::relay::Frame> frame;
    QWebSocketProtocol::CloseCode code;
  };

  // A port is deleted here, after everything handed to it before: every port named in the
  // batch is still there when its turn comes.
  void flush() {
    std::vector<Item> items;
    {
      std::lock_guard lock(m_);
      items.swap(items_);
      scheduled_ = false;
    }
    for (const Item& i : items) {
      switch (i.kind) {
        case Kind::Send: i.port->sendNow(*i.frame); break;
        case Kind::Close: i.port->closeNow(i.code); break;
        case Kind::Release: delete i.port; break;
      }
    }
  }

  QObject* context_;
  std::mutex m_;
  std::vector<Item> items_;
  bool scheduled_ = false;
};

SocketPort::SocketPort(QWebSocket* socket, qint64 maxMessageBytes, std::shared_ptr<Outbox> outbox)
    : socket_(socket), outbox_(std::move(outbox)) {
  socket_->setParent(this);
  peer_ = QStringLiteral("%1:%2").arg(socket_->peerAddress().toString()).arg(socket_->peerPort());
  socket_->setMaxAllowedIncomingMessageSize(quint64(maxMessageBytes));
  socket_->setMaxAllowedIncomingFrameSize(quint64(maxMessageBytes));
  connect(socket_, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& bytes) {
    if (closed_) return;
    // Decoded here, off the main thread; the payload is shared, not copied.
    std::optional<plugins::relay::Frame> frame = plugins::relay::decode(bytes);
    if (!frame) return deliver([](const Sink& s) { s.bad(QStringLiteral("a malformed frame")); });
    deliver([f = std::move(*frame)](const Sink& s) { s.frame(f); });
  });
  connect(socket_, &QWebSocket::textMessageReceived, this, [this](const QString&) {
    if (!closed_) deliver([](const Sink& s) { s.bad(QStringLiteral("a text message")); });
  });
  connect(socket_, &QWebSocket::disconnected, this, [this] {
    if (closed_) return;
    closed_ = true;
    const auto code = socket_->closeCode();
    deliver([code](const Sink& s) { s.closed(code); });
  });
  if (socket_->state() != QAbstractSocket::ConnectedState) {
    closed_ = true;
    const auto code = socket_->closeCode();
    deliver([code](const Sink& s) { s.closed(code); });
  }
}

SocketPort::~SocketPort() = default;

void SocketPort::bind(Sink sink) {
  std::lock_guard lock(m_);
  sink_ = std::move(sink);
  bound_ = true;
  // Delivered under the lock, like deliver(): in order, and never after release().
  for (auto& e : held_) e(sink_);
  held_.clear();
}

void SocketPort::deliver(std::function<void(const Sink&)> event) {
  std::lock_guard lock(m_);
  if (released_) return;
  if (!bound_) {
    held_.push_back(std::move(event));
    return;
  }
  event(sink_);
}

void SocketPort::send(plugins::relay::Frame frame) { outbox_->add(this, Outbox::Kind::Send, std::move(frame)); }

void SocketPort::sendNow(const plugins::relay::Frame& frame) {
  if (closed_ || socket_->state() != QAbstractSocket::ConnectedState) return;
  if (socket_->bytesToWrite() > kMaxBacklogBytes) {
    deliver([](const Sink& s) { s.bad(QStringLiteral("too slow a reader")); });
    return;
  }
  socket_->sendBinaryMessage(plugins::relay::encode(frame));
}

void SocketPort::close(QWebSocketProtocol::CloseCode code) { outbox_->add(this, Outbox::Kind::Close, std::nullopt, code); }

void SocketPort::closeNow(QWebSocketProtocol::CloseCode code) {
  if (!closed_) socket_->close(code);
}

void SocketPort::release() {
  {
    std::lock_guard lock(m_);
    released_ = true;
    sink_ = {};
    held_.clear();
  }
  outbox_->add(this, Outbox::Kind::Release);
}

// Lives on its I/O thread: TLS, then the WebSocket handshake, then a port for the socket.
class IoThreads::Acceptor : public QObject {
 public:
  explicit Acceptor(const Setup& setup) : setup_(setup) {}

  // On the I/O thread.
  void open() {
    outbox_ = std::make_shared<SocketPort::Outbox>(this);
    handshaker_ = new QWebSocketServer(setup_.serverName, setup_.tls ? QWebSocketServer::SecureMode
                                                                     : QWebSocketServer::NonSecureMode, this);
    handshaker_->setHandshakeTimeout(kHandshakeTimeoutMs);
    connect(handshaker_, &QWebSocketServer::newConnection, this, [this] {
      while (QWebSocket* socket = handshaker_->nextPendingConnection()) {
        socket->setParent(nullptr);
        setup_.onPort(new SocketPort(socket, setup_.maxMessageBytes, outbox_));
      }
    });
  }

  void take(qintptr descriptor) {
    if (!setup_.tls) {
      auto* socket = new QTcpSocket;
      if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
      }
      handshaker_->handleConnection(socket);
      return;
    }
    auto* socket = new QSslSocket(this);
    socket->setSslConfiguration(*setup_.tls);
    if (!socket->setSocketDescriptor(descriptor)) {
      delete socket;
      return;
    }
    // Apps prove who they are by signing in; what TLS says of the peer is not asked.
    connect(socket, &QSslSocket::sslErrors, socket, [socket](const QList<QSslError>&) { socket->ignoreSslErrors(); });
    auto* timeout = new QTimer(socket);
    timeout->setSingleShot(true);
    connect(timeout, &QTimer::timeout, socket, [socket] { socket->abort(); });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::encrypted, this, [this, socket, timeout] {
      timeout->stop();
      timeout->deleteLater();
      socket->disconnect(this);
      QObject::disconnect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
      socket->setParent(nullptr);
      handshaker_->handleConnection(socket);
    });
    timeout->start(kHandshakeTimeoutMs);
    socket->startServerEncryption();
  }

 private:
  Setup setup_;
  QWebSocketServer* handshaker_ = nullptr;
  std::shared_ptr<SocketPort::Outbox> outbox_;
};

IoThreads::IoThreads(int count, Setup setup) {
  for (int i = 0; i < std::max(1, count); ++i) {
    auto t = std::make_unique<QThread>();
    t->setObjectName(QStringLiteral("io-%1").arg(i));
    auto* a = new Acceptor(setup);
    a->moveToThread(t.get());
    QObject::connect(t.get(), &QThread::finished, a, &QObject::deleteLater);
    t->start();
    QMetaObject::invokeMethod(a, [a] { a->open(); }, Qt::QueuedConnection);
    acceptors_.push_back(a);
    threads_.push_back(std::move(t));
  }
}

IoThreads::~IoThreads() {
  for (auto& t : threads_) {
    t->quit();
    t->wait();
  }
}

void IoThreads::take(qintptr descriptor) {
  Acceptor* a = acceptors_[next_];
  next_ = (next_ + 1) % acceptors_.size();
  QMetaObject::invokeMethod(a, [a, descriptor] { a->take(descriptor); }, Qt::QueuedConnection);
}

int IoThreads::defaultCount() { return std::clamp(QThread::idealThreadCount() / 2, 2, 8); }

}  // namespace zel::server
