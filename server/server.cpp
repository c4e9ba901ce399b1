#include "server/server.h"

#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>
#include <cstdio>

#include "platform/base/errors.h"
#include "platform/base/serial_queue.h"
#include "platform/identity/identity_db.h"
#include "platform/identity/identity_service.h"
#include "platform/identity/session_end_watch.h"
#include "platform/identity/sqlite_db.h"
#include "platform/pgstore/postgres_backend.h"
#include "platform/pgstore/postgres_identity.h"
#include "platform/plugins/auth_plugin.h"
#include "platform/plugins/embedded_backend.h"
#include "server/connection.h"
#include "server/shared_identity_db.h"
#include "server/server_log.h"
#include "server/smtp_mailer.h"

namespace zel::server {

namespace {

[[noreturn]] void fail(const QString& what) { throw CloudException(QStringLiteral("unavailable"), what); }

QSslConfiguration tlsConfiguration(const ServerOptions& o) {
  const auto chain = QSslCertificate::fromPath(o.certFile, QSsl::Pem);
  if (chain.isEmpty()) fail(QStringLiteral("%1 holds no PEM certificate.").arg(o.certFile));
  QFile keyFile(o.keyFile);
  if (!keyFile.open(QIODevice::ReadOnly)) fail(QStringLiteral("%1: %2").arg(o.keyFile, keyFile.errorString()));
  const QByteArray pem = keyFile.readAll();
  QSslKey key(pem, QSsl::Ec, QSsl::Pem);
  if (key.isNull()) key = QSslKey(pem, QSsl::Rsa, QSsl::Pem);
  if (key.isNull()) fail(QStringLiteral("%1 holds no unencrypted PEM private key (RSA or EC).").arg(o.keyFile));
  QSslConfiguration c = QSslConfiguration::defaultConfiguration();
  c.setLocalCertificate(chain.first());
  if (chain.size() > 1) c.setLocalCertificateChain(chain);
  c.setPrivateKey(key);
  c.setPeerVerifyMode(QSslSocket::VerifyNone);  // apps prove who they are by signing in
  c.setProtocol(QSsl::TlsV1_2OrLater);
  return c;
}

}  // namespace

Server::Server(ServerOptions options, QObject* parent) : QObject(parent), options_(std::move(options)) {
  grace_.setSingleShot(true);
  connect(&grace_, &QTimer::timeout, this, [this] {
    logLine(QStringLiteral("shutdown: calls still in flight after the grace period; closing anyway"));
    for (Connection* c : std::set<Connection*>(connections_)) c->close();
    maybeStop();
  });
}

Server::~Server() {
  sessionEnds_.reset();  // its thread posts to this server
  for (Connection* c : connections_) delete c;
  connections_.clear();
}

void Server::start() {
  if (options_.onPostgres()) {
    // Documents and accounts both live in the database; the server keeps only its connections.
    backend_ = pgstore::PostgresBackend::open(options_.postgres);
    auto accounts = pgstore::PostgresIdentityStore::open(options_.postgres);
    options_.identityDatabase = [accounts] { return accounts->connect(); };
  } else {
    if (!QDir().mkpath(options_.storeDir))
      fail(QStringLiteral("The store folder %1 cannot be created.").arg(options_.storeDir));
    backend_ = plugins::EmbeddedBackend::open(options_.documentsFile());
  }
  if (!options_.mailFile.isEmpty()) {
    auto mailer = std::make_shared<SmtpMailer>(SmtpMailer::load(options_.mailFile));
    mailer_ = [mailer](const QString& to, const QByteArray& mail) {
      try {
        mailer->send(to, mail);
      } catch (const CloudException& e) {
        // The relay's reason, for whoever runs the server; the app hears "unavailable".
        logLine(QStringLiteral("reset mail not sent: %1").arg(e.message()));
        throw;
      }
    };
  }
  {
    // Opened once up front so that a store the server cannot use stops it at once, not at the
    // first sign-in.
    identity::IdentityOptions o;
    o.folder = options_.storeDir;
    o.databaseFile = options_.identityFile();
    o.openDatabase = options_.identityDatabase;
    o.passwordCost = options_.passwordCost;
    identity::IdentityService check(std::move(o));
  }
  if (!options_.identityDatabase) {
    // Every connection's service and the housekeeping share one connection to the file.
    auto shared = std::make_shared<SharedIdentityDatabase>(std::make_unique<identity::SqliteDatabase>(options_.identityFile()));
    options_.identityDatabase = [shared] { return shared->handle(); };
  }
  // A sign-in ended elsewhere (the console, another connection, another server on the same
  // database) is noticed here within the interval, and its connections sign out.
  sessionEnds_ = std::make_unique<identity::SessionEndWatch>(
      options_.onPostgres() ? options_.identityDatabase()
                            : std::make_unique<identity::SqliteDatabase>(options_.identityFile()),
      kSessionEndPollMs, [this](const std::vector<QString>& uids) {
        QMetaObject::invokeMethod(this, [this, uids] { onSessionsEnded(uids); }, Qt::QueuedConnection);
      });
  // The connections' services leave the store's tables alone; its housekeeping (aged throttle
  // records and reset tokens) is done here, hourly.
  housekeeping_.setInterval(60 * 60 * 1000);
  connect(&housekeeping_, &QTimer::timeout, this, [this] {
    try {
      identity::IdentityOptions o;
      o.folder = options_.storeDir;
      o.databaseFile = options_.identityFile();
      o.openDatabase = options_.identityDatabase;
      identity::IdentityService tidy(std::move(o));
    } catch (const CloudException& e) {
      logLine(QStringLiteral("identity housekeeping failed: %1").arg(e.message()));
    }
  });
  housekeeping_.start();
  if (!options_.secure() && !options_.address.isLoopback())
    fail(QStringLiteral("Without a certificate the server listens on a loopback address only."));
  // Calls wait for the store (one writer at a time) or hash a password: a thread per core is
  // all they can use, however many apps are connected.
  databaseWorkers_ = std::make_shared<WorkerPool>(QStringLiteral("database"), QThread::idealThreadCount());
  authWorkers_ = std::make_shared<WorkerPool>(QStringLiteral("auth"), QThread::idealThreadCount());
  hashGate_ = std::make_shared<plugins::HashGate>(options_.hashesPerSource);
  server_ = std::make_unique<QWebSocketServer>(QStringLiteral("zelvano-server"),
                                               options_.secure() ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode);
  if (options_.secure()) server_->setSslConfiguration(tlsConfiguration(options_));
  server_->setMaxPendingConnections(1024);
  connect(server_.get(), &QWebSocketServer::newConnection, this, &Server::onNewConnection);
  connect(server_.get(), &QWebSocketServer::peerVerifyError, this, [](const QSslError&) {});
  connect(server_.get(), &QWebSocketServer::sslErrors, this, [](const QList<QSslError>&) {});
  if (!server_->listen(options_.address, options_.port))
    fail(QStringLiteral("Cannot listen on %1:%2: %3").arg(options_.address.toString()).arg(options_.port).arg(server_->errorString()));
  std::printf("zelvano-server listening on %s:%u\n", qPrintable(options_.address.toString()), unsigned(server_->serverPort()));
  std::fflush(stdout);
  // Never the connection string itself: it may carry a password.
  const QString store = options_.onPostgres() ? QStringLiteral("the PostgreSQL database")
                                              : QDir(options_.storeDir).absolutePath();
  logLine(QStringLiteral("serving %1 on %2:%3 (%4)")
              .arg(store, options_.address.toString())
              .arg(server_->serverPort())
              .arg(options_.secure() ? QStringLiteral("wss") : QStringLiteral("ws, loopback only")));
  logLine(mailer_                ? QStringLiteral("reset mails go through the SMTP relay")
          : options_.onPostgres() ? QStringLiteral("reset mails are off: a server on PostgreSQL has no outbox folder; give --mail")
                                  : QStringLiteral("reset mails wait in the outbox folder"));
}

quint16 Server::port() const { return server_ ? server_->serverPort() : 0; }

void Server::onNewConnection() {
  while (QWebSocket* socket = server_->nextPendingConnection()) {
    if (stopping_) {
      socket->close(QWebSocketProtocol::CloseCodeGoingAway);
      socket->deleteLater();
      continue;
    }
    auto* c = new Connection(socket, options_, backend_, mailer_, {databaseWorkers_, authWorkers_, hashGate_}, this);
    connections_.insert(c);
    connect(c, &Connection::finished, this, &Server::onFinished);
    connect(c, &Connection::callAnswered, this, &Server::maybeStop);
  }
}

void Server::onSessionsEnded(const std::vector<QString>& uids) {
  const std::set<QString> ended(uids.begin(), uids.end());
  for (Connection* c : connections_) {
    if (!c->caller().isEmpty() && ended.count(c->caller())) c->recheckSession();
  }
}

void Server::onFinished(Connection* c) {
  connections_.erase(c);
  c->deleteLater();
  maybeStop();
}

void Server::shutdown() {
  if (stopping_) return;
  stopping_ = true;
  logLine(QStringLiteral("shutting down: %1 connections").arg(connections_.size()));
  if (server_) server_->close();
  for (Connection* c : connections_) c->stopTakingCalls();
  grace_.start(options_.shutdownGraceMs);
  maybeStop();
}

// Once nothing is in flight the connections close; once they are gone the server has stopped.
void Server::maybeStop() {
  if (!stopping_ || stopped_) return;
  int inFlight = 0;
  for (Connection* c : connections_) inFlight += c->callsInFlight();
  if (inFlight > 0 && grace_.isActive()) return;
  for (Connection* c : std::set<Connection*>(connections_)) c->close();
  if (!connections_.empty()) {
    if (closing_) return;
    closing_ = true;
    // A peer that never answers the close handshake is not waited for long.
    QTimer::singleShot(2000, this, [this] {
      for (Connection* c : std::set<Connection*>(connections_)) delete c;
      connections_.clear();
      maybeStop();
    });
    return;
  }
  stopped_ = true;
  grace_.stop();
  logLine(QStringLiteral("stopped"));
  emit stopped();
}

}  // namespace zel::server
