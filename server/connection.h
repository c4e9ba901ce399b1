#pragma once
// One app's WebSocket connection to the server: its own signed-in caller, its own instances of
// the authentication and database plug-ins (the same code the app runs for one machine) over
// the deployment's shared store, and the relay frames that carry their channel messages.
//
// The connection's caller is whoever its identity service has signed in: a password or Google
// sign-in made on this connection, or the token the app presented in its Hello. Every database
// call runs for that caller, and only when the app made it for the same caller (the frame's
// caller): a call that crossed a change of user is refused "unauthenticated" rather than run
// for someone else. Listens run through the plug-in, so the rules judge every snapshot for the
// current caller and end listens the caller may no longer see.
//
// A frame that is not a frame, a frame out of place (anything before Hello, a second Hello, a
// kind only the server sends) or a message over the size limit closes this connection and no
// other. Everything runs on the server's main thread; the plug-ins' workers answer through it.
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "platform/plugins/database_backend.h"
#include "platform/plugins/relay_frames.h"
#include "server/server_options.h"

class QWebSocket;

namespace zel {
class WorkerPool;
}
namespace zel::engine {
class Messenger;
}
namespace zel::identity {
class IdentityService;
}
namespace zel::plugins {
class AuthPlugin;
class DatabasePlugin;
class HashGate;
}

namespace zel::server {

class Connection : public QObject {
  Q_OBJECT
 public:
  // The threads every connection's plug-ins run their calls on, in each connection's order: a
  // connection holds no thread of its own.
  struct Workers {
    std::shared_ptr<WorkerPool> database;
    std::shared_ptr<WorkerPool> auth;
    // Password hashes per source, across every connection.
    std::shared_ptr<plugins::HashGate> hashes;
  };
  // mailer: how reset mails leave (empty: into the outbox folder).
  Connection(QWebSocket* socket, const ServerOptions& options, std::shared_ptr<plugins::DatabaseBackend> backend,
             std::function<void(const QString&, const QByteArray&)> mailer, Workers workers, QObject* parent = nullptr);
  ~Connection() override;

  QString peer() const { return peer_; }
  // The uid calls run for now (empty: nobody).
  QString caller() const { return uid_; }
  // The caller's sign-in was ended somewhere: ask the store, and sign out here if so (calls are
  // then refused "unauthenticated" and listens end).
  void recheckSession();
  int callsInFlight() const { return inFlight_; }
  // The server is shutting down: calls from now on are answered "unavailable"; those in flight
  // finish.
  void stopTakingCalls();
  void close();

 signals:
  void finished(zel::server::Connection* connection);
  void callAnswered();

 private:
  struct Gate;
  void onMessage(const QByteArray& bytes);
  void onClosed();
  void protocolError(const QString& why);
  void hello(const QString& token);
  void call(const plugins::relay::Frame& frame);
  void reply(uint32_t id, const QString& channel, const QString& method, const QByteArray& bytes);
  void push(const QString& channel, const QByteArray& bytes);
  void sendSessionToken(const QString& token);
  void setCaller(const QString& uid, const QString& email);
  void refuseCall(uint32_t id, const QString& channel, const QString& method, const QString& code,
                  const QString& message);
  void logRefused(const QString& channel, const QString& method, const QString& code);
  void send(const plugins::relay::Frame& frame);

  QWebSocket* socket_;
  const ServerOptions& options_;
  std::shared_ptr<plugins::DatabaseBackend> backend_;
  std::function<void(const QString&, const QByteArray&)> mailer_;
  Workers workers_;
  std::shared_ptr<Gate> gate_;
  QString peer_;
  QElapsedTimer age_;

  std::unique_ptr<engine::Messenger> messenger_;
  std::shared_ptr<identity::IdentityService> identity_;
  std::unique_ptr<plugins::DatabasePlugin> database_;
  std::unique_ptr<plugins::AuthPlugin> auth_;
  bool greeted_ = false;
  bool taking_ = true;
  bool closed_ = false;
  QString uid_;

  int inFlight_ = 0;
  std::set<QString> streams_;  // open listens, by stream channel
  int calls_ = 0;
  int refused_ = 0;
  QString closeReason_;
};

}  // namespace zel::server
