#pragma once
// zelvano-server: one deployment's document store and identity service, served to many apps at
// once over WebSockets (TLS, or plain ws:// on loopback for tests). Each connection gets its own
// caller and plug-in instances (see connection.h) over one shared store; the store's listeners
// push changes to every connection that listens, whichever connection made them.
//
// start() opens the store and the listening socket (throws CloudException when either fails)
// and prints "zelvano-server listening on ADDR:PORT" on standard output. shutdown() stops
// accepting, answers new calls "unavailable", waits up to the grace period for the calls in
// flight on every I/O thread, closes every connection and emits stopped().
//
// Threads: the main thread accepts, keeps the counts the caps need (sockets in all, by address,
// in the administrators' reserve), watches for ended sign-ins and runs the stop. Each accepted
// socket goes to the least loaded of ioThreads I/O threads (io_thread.h), where its handshakes,
// its connection, that connection's plug-ins and every answer for it live: a frame is read,
// opened and handled there, its database work runs on the shared workers, and the answer comes
// back to the same thread; the store's events for a listen are delivered there too. The main
// thread hears only of sockets gone, threads drained and emptied, large messages done. The
// per-account listen cap is kept across threads (ConnectionShared is thread-safe).
//
// Sockets are taken here, not by the WebSocket server: an address that already holds its share
// of connections (maxConnectionsPerAddress) is refused before a byte of TLS is spent on it, and
// a socket that has not finished its TLS and WebSocket handshakes within the Hello timeout is
// dropped (a trusted proxy's address is not capped so). Of the connections the server takes in all (maxConnections, below the descriptor
// limit), the last adminReserve are kept for administrators: a connection that lands there must
// sign in as one at once, and one address may hold only two of them.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <map>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "platform/plugins/database_backend.h"
#include "server/server_options.h"

class QTcpServer;

namespace zel {
class WorkerPool;
}
namespace zel::plugins {
class HashGate;
}
namespace zel::identity {
class SessionEndWatch;
}

namespace zel::server {

struct ConnectionShared;
class IoThread;
class TlsContext;

class Server : public QObject {
  Q_OBJECT
 public:
  explicit Server(ServerOptions options, QObject* parent = nullptr);
  ~Server() override;

  void start();
  void shutdown();
  quint16 port() const;
  int connectionCount() const;

 signals:
  void stopped();

 private:
  void onSessionsEnded(const std::vector<QString>& uids);
  void accept(qintptr descriptor);
  void onSocketGone(const QString& address, bool reserved);
  void onDrained();
  void onEmptied();
  void closeAll();
  void releaseMemory();
  void startStats(int seconds);

  ServerOptions options_;
  std::shared_ptr<plugins::DatabaseBackend> backend_;
  std::function<void(const QString&, const QByteArray&)> mailer_;
  std::shared_ptr<WorkerPool> databaseWorkers_;
  std::shared_ptr<WorkerPool> listenWorkers_;
  std::shared_ptr<WorkerPool> authWorkers_;
  std::shared_ptr<plugins::HashGate> hashGate_;
  std::unique_ptr<QTcpServer> listener_;
  std::vector<std::unique_ptr<IoThread>> io_;
  std::shared_ptr<ConnectionShared> shared_;
  // Every socket taken and not yet gone, handshaking or serving, by peer address.
  std::map<QString, int> socketsByAddress_;
  std::map<QString, int> reservedByAddress_;
  int sockets_ = 0;
  qint64 refusedSinceLog_ = 0;
  QElapsedTimer lastRefusalLog_;
  QTimer releaseMemory_;
  std::shared_ptr<const TlsContext> tls_;
  bool stopping_ = false;
  bool stopped_ = false;
  bool closing_ = false;
  // I/O threads through with their calls in flight, and through with their connections.
  int drained_ = 0;
  int emptied_ = 0;
  QTimer grace_;
  QTimer housekeeping_;
  // How often the identity store is asked for sign-ins ended elsewhere.
  static constexpr int kSessionEndPollMs = 500;
  std::unique_ptr<identity::SessionEndWatch> sessionEnds_;
};

}  // namespace zel::server
