#pragma once
// One of the server's I/O threads (see server.h). It runs an event loop of its own (the epoll
// dispatcher, see epoll_dispatcher.h), and on it live the sockets the server hands it: their TLS
// and WebSocket handshakes, the connections made of them, each connection's messenger and
// plug-ins, and everything those answer. A connection is made, served and deleted on its thread;
// nothing of it is touched from another, and the answers of its workers and the store's events
// for its listens come back to this thread (connection.h, and the plug-ins' own threads).
//
// Protocol. The server, on the main thread, calls adopt() with a socket it accepted and counted,
// and stopTakingCalls(), recheckSessions() and closeAll() for the whole thread; each is queued to
// the thread and returns at once. The thread reports back with signals the server receives on
// its own thread: socketGone() once an adopted socket is gone (refused, failed, dropped in its
// handshakes or closed as a connection), drained() once it is stopping and none of its
// connections has a call in flight, emptied() once closeAll() has seen every connection gone,
// largeMessageDone() after a large message. A socket handed over while the thread is stopping is
// closed at once.
//
// Threads: start(), finish(), adopt(), the other requests, load() and connectionCount() are for
// the main thread (the last two from any thread); everything else runs on this thread. finish()
// waits for the thread: what is left on it is deleted there, and the thread ends.
#include <QObject>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "server/connection.h"

class QAbstractSocket;
class QThread;
class QWebSocketServer;

namespace zel::server {

class FrameGuard;
class TlsContext;

class IoThread : public QObject {
  Q_OBJECT
 public:
  // What every connection on every thread shares.
  struct Setup {
    const ServerOptions* options = nullptr;  // outlives the thread
    std::shared_ptr<plugins::DatabaseBackend> backend;
    std::function<void(const QString&, const QByteArray&)> mailer;
    Connection::Workers workers;
    std::shared_ptr<ConnectionShared> shared;
    std::shared_ptr<const TlsContext> tls;  // used when options->secure()
  };

  IoThread(int index, Setup setup);
  ~IoThread() override;

  // Starts the thread and makes its WebSocket server there; returns once it is ready.
  void start();
  // Deletes the connections and sockets left on the thread, there, and ends the thread.
  void finish();

  // Takes over an accepted socket: it belongs to the thread from here on, also when refused.
  void adopt(qintptr descriptor, const QString& address, bool reserved);
  // Calls from now on are answered "unavailable"; drained() follows once none is in flight.
  void stopTakingCalls();
  // Sign-ins ended elsewhere: the connections of these callers ask the store.
  void recheckSessions(const std::set<QString>& uids);
  // Closes every connection (a peer that does not answer the close is dropped after two
  // seconds); emptied() follows once they are gone.
  void closeAll();

  // Sockets handed to this thread and not yet gone.
  int load() const { return load_; }
  int connectionCount() const { return connectionCount_; }

 signals:
  void socketGone(const QString& address, bool reserved);
  void drained();
  void emptied();
  void largeMessageDone();

 private:
  void init();
  void take(qintptr descriptor, const QString& address, bool reserved);
  void handshake(QAbstractSocket* socket);
  void onNewConnection();
  void onFinished(Connection* connection);
  void gone(const QString& address, bool reserved);
  void checkDrained();
  void checkEmptied();
  void teardown(QThread* back);

  const int index_;
  Setup setup_;
  std::unique_ptr<QThread> thread_;
  std::atomic<int> load_{0};
  std::atomic<int> connectionCount_{0};

  // On the thread.
  std::unique_ptr<QWebSocketServer> webSockets_;
  std::set<Connection*> connections_;
  // Sockets through their handshakes, not yet connections: by peer address and port.
  struct Pending {
    QAbstractSocket* socket;
    FrameGuard* guard;
    bool reserved;
  };
  std::map<std::pair<QString, quint16>, Pending> pending_;
  bool stopping_ = false;
  bool closing_ = false;
  bool drainedSent_ = false;
  bool emptiedSent_ = false;
};

}  // namespace zel::server
