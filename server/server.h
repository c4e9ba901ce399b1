#pragma once
// zelvano-server: one deployment's document store and identity service, served to many apps at
// once over WebSockets (TLS, or plain ws:// on loopback for tests). Each connection gets its own
// caller and plug-in instances (see connection.h) over one shared store; the store's listeners
// push changes to every connection that listens, whichever connection made them.
//
// start() opens the store and the listening socket (throws CloudException when either fails)
// and prints "zelvano-server listening on ADDR:PORT" on standard output. shutdown() stops
// accepting, answers new calls "unavailable", waits up to the grace period for the calls in
// flight, closes every connection and emits stopped(). Everything runs on the main thread.
//
// Sockets are taken here, not by the WebSocket server: an address that already holds its share
// of connections (maxConnectionsPerAddress) is refused before a byte of TLS is spent on it, and
// a socket that has not finished its TLS and WebSocket handshakes within the Hello timeout is
// dropped (a trusted proxy's address is not capped so). Of the connections the server takes in all (maxConnections, below the descriptor
// limit), the last adminReserve are kept for administrators: a connection that lands there must
// sign in as one at once, and one address may hold only two of them.
#include <QElapsedTimer>
#include <QObject>
#include <QSslConfiguration>
#include <QTimer>
#include <map>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "platform/plugins/database_backend.h"
#include "server/server_options.h"

class QAbstractSocket;
class QTcpServer;
class QWebSocketServer;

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

class Connection;
struct ConnectionShared;
class FrameGuard;

class Server : public QObject {
  Q_OBJECT
 public:
  explicit Server(ServerOptions options, QObject* parent = nullptr);
  ~Server() override;

  void start();
  void shutdown();
  quint16 port() const;
  int connectionCount() const { return int(connections_.size()); }

 signals:
  void stopped();

 private:
  void onNewConnection();
  void onFinished(Connection* connection);
  void maybeStop();
  void onSessionsEnded(const std::vector<QString>& uids);
  void accept(qintptr descriptor);
  void handshake(QAbstractSocket* socket);
  void releaseMemory();

  ServerOptions options_;
  std::shared_ptr<plugins::DatabaseBackend> backend_;
  std::function<void(const QString&, const QByteArray&)> mailer_;
  std::shared_ptr<WorkerPool> databaseWorkers_;
  std::shared_ptr<WorkerPool> authWorkers_;
  std::shared_ptr<plugins::HashGate> hashGate_;
  std::unique_ptr<QWebSocketServer> server_;
  std::unique_ptr<QTcpServer> listener_;
  std::set<Connection*> connections_;
  std::shared_ptr<ConnectionShared> shared_;
  // Every socket taken and not yet gone, handshaking or serving, by peer address.
  std::map<QString, int> socketsByAddress_;
  std::map<QString, int> reservedByAddress_;
  int sockets_ = 0;
  // Sockets through their handshakes, not yet connections: by peer address and port.
  struct Pending {
    QAbstractSocket* socket;
    FrameGuard* guard;
    bool reserved;
  };
  std::map<std::pair<QString, quint16>, Pending> pending_;
  qint64 refusedSinceLog_ = 0;
  QElapsedTimer lastRefusalLog_;
  QTimer releaseMemory_;
  QSslConfiguration tls_;
  bool stopping_ = false;
  bool stopped_ = false;
  bool closing_ = false;
  QTimer grace_;
  QTimer housekeeping_;
  // How often the identity store is asked for sign-ins ended elsewhere.
  static constexpr int kSessionEndPollMs = 500;
  std::unique_ptr<identity::SessionEndWatch> sessionEnds_;
};

}  // namespace zel::server
