#pragma once
// What a zelvano-server runs with: where the deployment's store is (a folder, or a PostgreSQL
// database several servers share), where it listens, its TLS identity and the limits each
// connection lives within.
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/identity/identity_service.h"
#include "platform/plugins/deployment_settings.h"

namespace zel::server {

struct ServerOptions {
  // Exactly one of the two: the store folder (documents and accounts in SQLite files), or a
  // libpq connection string or URI for the PostgreSQL database that holds both, so that the
  // server keeps nothing of its own and any number of them can serve one deployment.
  QString storeDir;
  QString postgres;
  QHostAddress address = QHostAddress(QHostAddress::LocalHost);
  quint16 port = 0;  // 0: any free port (printed when listening)
  // The certificate chain and private key (PEM). Without them the server speaks plain ws://,
  // which it allows on a loopback address only, for tests.
  QString certFile;
  QString keyFile;

  // A message larger than this closes its connection.
  qint64 maxMessageBytes = 16 * 1024 * 1024;
  // Calls one connection may have unanswered at once; more are refused "resource-exhausted".
  int maxCallsInFlight = 64;
  // Open listens per connection, and per account across all its connections; more are refused
  // "resource-exhausted".
  int maxListeners = 100;
  // Reverse proxies in front of the server. A connection's source (what failed sign-ins and
  // password hashes are counted by) is its peer address, or, when the peer is one of these, the
  // address the proxy appended to X-Forwarded-For in the WebSocket handshake.
  QList<QHostAddress> trustedProxies;
  // Password hashes one source may have waiting or running at once (see plugins::HashGate). A
  // school whose apps all reach the server through one address (one router's NAT) raises it
  // with the connections per address, or its students' sign-ins queue behind each other.
  int hashesPerSource = 2;
  int maxListenersPerAccount = 300;
  // Before a connection is signed in (a sign-in call, or a valid token in its Hello) it may send
  // only messages this small: sign-in calls are tiny, and nobody unknown gets to make the server
  // read, hold or decode megabytes. A larger one closes the connection (1009).
  qint64 maxSignedOutMessageBytes = 64 * 1024;
  // Open connections from one address; more are refused at once.
  int maxConnectionsPerAddress = 64;
  // Open connections in all; 0: the descriptors the system allows, less a margin for the
  // store's files. The last adminReserve of them take only administrators: a connection that
  // lands there must sign in as one promptly, so a crowd or an attacker can never lock the
  // school's office out.
  int maxConnections = 0;
  int adminReserve = 16;
  // A connection that has not said Hello within helloTimeoutMs, or not signed in within
  // signInTimeoutSeconds, is closed. An app waiting on its sign-in page reconnects at once and
  // quietly (its relay retries), so only idle holders of sockets lose anything.
  int helloTimeoutMs = 10000;
  int signInTimeoutSeconds = 120;
  // Threads that serve the connections (sockets, TLS, frames, the plug-ins' answers and events);
  // 0: half the cores, at least one.
  int ioThreads = 0;
  // How long a SIGTERM waits for calls in flight before the connections are closed anyway.
  int shutdownGraceMs = 30000;

  // How long past an attempt's deadline its answers are still taken (the rules run here).
  int submissionGraceSeconds = plugins::DeploymentSettings{}.submissionGraceSeconds;

  identity::PasswordCost passwordCost = identity::PasswordCost::interactive();
  identity::GoogleConfig google;
  // The SMTP relay's settings file (see smtp_mailer.h); empty: reset mails go to the outbox
  // folder in the store, for an administrator to hand on.
  QString mailFile;

  // Where each connection's identity service keeps its tables: set by the server at start (its
  // PostgreSQL pool, or one connection to identityFile() that all services share), not by the
  // command line.
  std::function<std::unique_ptr<identity::Database>()> identityDatabase;

  // The command line (program name first); nullopt and a message in error for bad ones.
  static std::optional<ServerOptions> parse(const QStringList& args, QString& error);
  static QString usage();

  QString documentsFile() const;
  QString identityFile() const;
  bool secure() const { return !certFile.isEmpty(); }
  bool onPostgres() const { return !postgres.isEmpty(); }
};

}  // namespace zel::server
