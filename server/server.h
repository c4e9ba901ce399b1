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
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "platform/plugins/database_backend.h"
#include "server/server_options.h"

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

  ServerOptions options_;
  std::shared_ptr<plugins::DatabaseBackend> backend_;
  std::function<void(const QString&, const QByteArray&)> mailer_;
  std::shared_ptr<WorkerPool> databaseWorkers_;
  std::shared_ptr<WorkerPool> authWorkers_;
  std::shared_ptr<plugins::HashGate> hashGate_;
  std::unique_ptr<QWebSocketServer> server_;
  std::set<Connection*> connections_;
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
