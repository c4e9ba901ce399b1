#pragma once
// The server's sockets live on a small fixed pool of I/O threads, each with its own event loop,
// so that no thread waits on thousands of descriptors at once: every wakeup of an event loop
// polls all the sockets it watches, and with every app on the main thread that cost grew with
// the school. The connections' logic (their callers, plug-ins and listens) stays on the main
// thread; a SocketPort is its socket's half on an I/O thread.
//
// Protocol between the halves (all queued, so each side sees the other's messages in order):
//   I/O thread -> Connection: each decoded frame, a "bad message" with its reason (a frame that
//   is not a frame, a text message, a reader too slow to keep up), and once, the close with
//   the socket's close code. Nothing comes after the close.
//   Connection -> I/O thread: send(frame) (encoded there), close(code). Sends after the close
//   are dropped.
// The sink is called on the I/O thread; it must only post to the owner's thread. The port is
// destroyed on its own thread (release()); the sink is never called after release() returns.
// A TLS or WebSocket handshake that does not finish within the handshake timeout drops the
// socket before any connection is made for it.
#include <QByteArray>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QWebSocketProtocol>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/plugins/relay_frames.h"

class QThread;
class QWebSocket;

namespace zel::server {

class SocketPort : public QObject {
  Q_OBJECT
 public:
  struct Sink {
    std::function<void(plugins::relay::Frame frame)> frame;
    std::function<void(QString why)> bad;
    std::function<void(QWebSocketProtocol::CloseCode code)> closed;
  };

  // What the other threads hand to the ports of one I/O thread, taken in batches: a burst of
  // events for many sockets (a snapshot for every dashboard) wakes the thread once.
  class Outbox;

  // On the socket's thread, which becomes the port's: takes the socket (as its child).
  // maxMessageBytes bounds a message; a larger one closes the socket.
  SocketPort(QWebSocket* socket, qint64 maxMessageBytes, std::shared_ptr<Outbox> outbox);

  QString peer() const { return peer_; }
  // Called once, from the owner's thread; events that came earlier are held and delivered then.
  void bind(Sink sink);
  // From any thread.
  void send(plugins::relay::Frame frame);
  void close(QWebSocketProtocol::CloseCode code);
  // Stops the sink and deletes the port (and the socket) on its thread. From any thread.
  void release();

 private:
  ~SocketPort() override;
  void deliver(std::function<void(const Sink&)> event);
  void sendNow(const plugins::relay::Frame& frame);
  void closeNow(QWebSocketProtocol::CloseCode code);

  QWebSocket* socket_;
  std::shared_ptr<Outbox> outbox_;
  QString peer_;
  bool closed_ = false;
  std::mutex m_;
  bool bound_ = false;
  bool released_ = false;
  Sink sink_;
  std::vector<std::function<void(const Sink&)>> held_;
};

// A fixed set of I/O threads, each with its own WebSocket handshaker: accepted descriptors are
// handed out in turn, and each socket lives its whole life (TLS, handshake, frames) on the
// thread that took it. A port for each socket that completed its handshake goes to onPort,
// called on that I/O thread.
class IoThreads {
 public:
  struct Setup {
    QString serverName;
    std::optional<QSslConfiguration> tls;  // none: plain WebSockets
    qint64 maxMessageBytes = 0;
    std::function<void(SocketPort*)> onPort;
  };
  IoThreads(int count, Setup setup);
  // Stops the threads and deletes what still lives on them.
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // Takes an accepted socket descriptor (from the listening thread).
  void take(qintptr descriptor);
  // One per two cores, at least two and at most eight: the main thread and the plug-ins'
  // workers need the rest.
  static int defaultCount();

  class Acceptor;

 private:
  std::vector<std::unique_ptr<QThread>> threads_;
  std::vector<Acceptor*> acceptors_;
  size_t next_ = 0;
};

}  // namespace zel::server
