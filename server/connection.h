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
// other. Until the connection is signed in the size limit is a small one (sign-in calls are
// tiny); a call is checked (its caller, the calls in flight) before its payload is opened, and
// a large payload is opened on a worker, never on the I/O thread that serves thousands of sockets.
//
// Resources: a connection that has not said Hello in time, or not signed in in time, is closed;
// so is a reader whose unsent backlog (the socket's plain bytes and, over TLS, its encrypted
// ones) passes the cap. Listens are capped per connection and per account. A connection taken
// from the administrators' reserve (see server.h) is closed unless it signs in as one.
//
// Closing never waits for the connection's work: calls not yet started are dropped, a running
// one finishes on its own and its answer goes nowhere.
//
// Threads: a connection is made, used and deleted on one of the server's I/O threads (see
// io_thread.h), its messenger and plug-ins with it. The plug-ins' workers answer, and the store's
// events for its listens arrive, on that thread; nothing of the connection is touched from
// another. What it shares with the connections on other threads (ConnectionShared, the workers,
// the hash gate) is thread-safe.
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QWebSocketProtocol>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/base/value.h"
#include "platform/plugins/database_backend.h"
#include "platform/plugins/relay_frames.h"
#include "server/server_options.h"

class QAbstractSocket;
class QTimer;
class QWebSocket;

namespace zel {
class SerialQueue;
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

// What the connections of one server share, across its I/O threads. Thread-safe.
struct ConnectionShared {
  // Counts a listen opened for uid; false (and nothing counted) when the account holds cap open
  // listens already. Nobody's listens (empty uid) are not counted.
  bool openListen(const QString& uid, int cap);
  void endListen(const QString& uid);

 private:
  std::mutex m_;
  std::map<QString, int> listensByAccount_;  // open listens, by the uid that opened them
};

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
    // The threads listens' snapshots are judged on (none: the database's).
    std::shared_ptr<WorkerPool> listens;
  };
  using Shared = ConnectionShared;
  // mailer: how reset mails leave (empty: into the outbox folder). transport: the TCP (or TLS)
  // socket under the WebSocket, for its encrypted backlog. reserved: taken from the
  // administrators' reserve.
  Connection(QWebSocket* socket, QAbstractSocket* transport, const ServerOptions& options,
             std::shared_ptr<plugins::DatabaseBackend> backend, std::function<void(const QString&, const QByteArray&)> mailer,
             Workers workers, std::shared_ptr<Shared> shared, bool reserved, QObject* parent = nullptr);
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
  // The socket under it broke the WebSocket protocol and is being closed (see frame_guard.h).
  void noteBreach(const QString& why) {
    if (closeReason_.isEmpty()) closeReason_ = why;
  }
  void close();

 signals:
  void finished(zel::server::Connection* connection);
  void callAnswered();
  // A large message was dealt with: the server may hand the freed memory back to the system.
  void largeMessageDone();

 private:
  struct Gate;
  void onMessage(const QByteArray& bytes);
  void onClosed();
  void protocolError(const QString& why);
  void hello(const QString& token);
  void call(plugins::relay::Frame frame);
  // arrived: when the frame was opened, for the server's call statistics (call_stats.h).
  void run(const plugins::relay::Frame& frame, const QString& method, const Value& args,
           std::chrono::steady_clock::time_point arrived);
  bool openListen(const QString& stream);
  void endListen(const QString& stream);
  void cut(const QString& why, QWebSocketProtocol::CloseCode code);
  void checkAdmin();
  void reply(uint32_t id, const QString& channel, const QString& method, const QByteArray& bytes,
             const QString& listenedStream = {});
  void push(const QString& channel, const QByteArray& bytes);
  void sendSessionToken(const QString& token);
  void setCaller(const QString& uid, const QString& email);
  void refuseCall(uint32_t id, const QString& channel, const QString& method, const QString& code,
                  const QString& message);
  void logRefused(const QString& channel, const QString& method, const QString& code);
  void send(const plugins::relay::Frame& frame);

  QWebSocket* socket_;
  QPointer<QAbstractSocket> transport_;
  const ServerOptions& options_;
  std::shared_ptr<Shared> shared_;
  bool reserved_ = false;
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
  std::map<QString, QString> streams_;  // open listens: stream channel -> the uid that opened it
  // Calls whose payloads are being opened on a worker: the calls after them wait their turn, so
  // the plug-ins see them in the app's order.
  std::unique_ptr<SerialQueue> opening_;
  int openingCount_ = 0;
  int calls_ = 0;
  int refused_ = 0;
  QString closeReason_;
  QPointer<QTimer> signInTimer_;
};

}  // namespace zel::server
