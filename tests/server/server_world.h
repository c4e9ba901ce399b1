#pragma once
// What the server tests run against: a zelvano-server process on 127.0.0.1 over a store in a
// temporary folder, apps whose plug-ins relay to it (as the host builds them for a school), and
// a raw WebSocket client that writes the frames by hand, as an attacker would.
#include "support/test_support.h"
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <QStringList>
#include <QWebSocket>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/channel_names.h"
#include "platform/base/value.h"
#include "platform/cloud/firestore.h"
#include "platform/engine/messenger.h"
#include "platform/plugins/database_backend.h"
#include "platform/plugins/relay_frames.h"
#include "platform/plugins/remote_relay.h"

namespace zel::test::server {

// The channels the apps' plug-ins speak on, and the password every account of the tests has.
inline const QString kDatabase = QString::fromLatin1(channels::kDatabase);
inline const QString kDatabaseEvents = QString::fromLatin1(channels::kDatabaseEvents);
inline const QString kAuth = QString::fromLatin1(channels::kAuth);
inline constexpr char kPassword[] = "school-pass-1";

// A test authority, a server certificate it signed for 127.0.0.1, and a second authority that
// signed nothing; made with the openssl program. Throws std::runtime_error when it fails.
struct Certificates {
  QString caFile;
  QString otherCaFile;
  QString certFile;
  QString keyFile;
};
Certificates makeCertificates(const QString& dir);

class ServerProcess {
 public:
  // An empty storeDir passes no --store: the store then comes with extraArgs (--postgres).
  explicit ServerProcess(QString storeDir) : store_(std::move(storeDir)) {}
  ~ServerProcess();

  // Starts the program and waits until it listens; port 0 takes any free port the first time
  // and the same one on a restart. Throws std::runtime_error when it does not come up.
  void start(const QString& certFile = {}, const QString& keyFile = {});
  // Further command-line options for the next start (the mail relay's file, say).
  QStringList extraArgs;
  // Passwords set through the server (and the stand-in hash unknown e-mails are checked
  // against) at the cheapest cost, as most tests want; false: the production cost.
  bool cheapPasswords = true;
  // SIGKILL: no chance to finish anything.
  void kill();
  // SIGTERM; the exit code, or -1 when it did not end in time.
  int terminate(int timeoutMs = zel::test::kHangGuardMs);
  bool running() const { return process_ && process_->state() != QProcess::NotRunning; }

  quint16 port() const { return port_; }
  qint64 pid() const { return process_ ? process_->processId() : 0; }
  QUrl url() const;
  // Everything the server logged so far.
  QString log();

 private:
  QString store_;
  std::unique_ptr<QProcess> process_;
  quint16 port_ = 0;
  bool secure_ = false;
  QByteArray err_;
};

// The store before the server opens it: accounts in the identity file (cheap password hashes)
// and documents written straight into the document file.
class Store {
 public:
  explicit Store(QString dir) : dir_(std::move(dir)) {}
  // The new account's uid.
  QString account(const QString& email, const QString& password, const QString& name = {});
  void seed(const std::vector<std::pair<QString, Value::Map>>& docs);
  // One commit straight into the document file while the server runs, on a connection opened
  // and closed for it, as the console makes it.
  void commit(const std::vector<plugins::WriteSpec>& writes);
  // A document as stored now (read while the server runs, as the console would).
  plugins::StoredDocument read(const QString& path);
  QString dir() const { return dir_; }

 private:
  QString dir_;
  std::shared_ptr<plugins::DatabaseBackend> backend_;
  plugins::DatabaseBackend& backend();
};

// What a fixture of a real server stands on: a temporary folder holding the store's folder and
// this process's local records, the store (to seed and read) and the server (not started).
// A fixture derives from it beside its test base, calls openSandbox() first in SetUp and
// closeSandbox() last in TearDown (the server stops before the records are let go).
struct ServerSandbox {
  QTemporaryDir tmp;
  QString storeDir;
  std::unique_ptr<Store> store;
  std::unique_ptr<ServerProcess> server;

  void openSandbox();
  void closeSandbox();
};

// One app: a messenger whose database and authentication channels the relay carries.
class AppClient {
 public:
  AppClient(const QUrl& url, const QString& caFile, const QString& sessionFile);
  ~AppClient();
  bool waitConnected(bool connected = true, int timeoutMs = zel::test::kHangGuardMs);
  // A database call; throws the reply's CloudException.
  Value call(const QString& method, const Value& args);
  QString codeOf(const QString& method, const Value& args);
  // Signs in through the authentication channel; the new uid.
  QString signIn(const QString& email, const QString& password);
  cloud::Firestore db() { return cloud::Firestore(&messenger); }

  engine::Messenger messenger;
  std::unique_ptr<plugins::RemoteRelay> relay;
};

// A hand-written client of the frames.
class RawClient {
 public:
  // caFile: the authority a wss:// server must prove itself with.
  explicit RawClient(const QUrl& url, const QString& caFile = {});
  ~RawClient();
  // Connects and says hello with token (unless hello is false); false when the connection fails.
  bool open(const QByteArray& token = {}, bool hello = true);
  // A call on channel as `caller` (the signed-in uid when absent); the reply's value, or the
  // CloudException it carries. Throws std::runtime_error when no reply comes.
  Value call(const QString& channel, const QString& method, const Value& args,
             const std::optional<QString>& caller = std::nullopt);
  QString codeOf(const QString& channel, const QString& method, const Value& args,
                 const std::optional<QString>& caller = std::nullopt);
  QString signIn(const QString& email, const QString& password);
  // A call sent without waiting: its number, for replyTo.
  uint32_t post(const QString& channel, const QString& method, const Value& args);
  // The reply to call id once it came (the reply envelope).
  std::optional<QByteArray> replyTo(uint32_t id) const;
  void sendBytes(const QByteArray& bytes);
  bool waitClosed(int timeoutMs = zel::test::kHangGuardMs);
  bool isOpen() const { return socket_.state() == QAbstractSocket::ConnectedState; }
  QWebSocketProtocol::CloseCode closeCode() const { return socket_.closeCode(); }

  // Sent with the handshake on open (X-Forwarded-For, as a proxy would add it).
  std::vector<std::pair<QByteArray, QByteArray>> headers;
  // The authority a wss:// server's certificate must come from.
  QString caFile;

  QString uid;          // the caller the client stamps on its calls
  QByteArray token;     // the latest sign-in token the server handed over
  std::vector<plugins::relay::Frame> pushes;

 private:
  QUrl url_;
  QWebSocket socket_;
  uint32_t nextId_ = 0;
  std::map<uint32_t, QByteArray> replies_;
};

// A mail relay on 127.0.0.1 that accepts everything (plain SMTP, no TLS, any login) and keeps
// the mails it was given.
class SmtpSink {
 public:
  SmtpSink();
  ~SmtpSink();
  quint16 port() const;
  struct Mail {
    QString from;
    QStringList to;
    QByteArray data;
  };
  std::vector<Mail> mails;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

// Every string in v with each key of names replaced by its value (fixture uids → real ones).
Value renamed(const Value& v, const std::map<QString, QString>& names);
QString renamedText(const QString& s, const std::map<QString, QString>& names);

}  // namespace zel::test::server
