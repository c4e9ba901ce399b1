/*
 * Test harness for running the server end to end. It makes throwaway certificate authorities and a
 * server certificate with the openssl tool, then starts the server program as a child process and
 * learns its port from what the server prints. Tests can prepare the server's store directly, then
 * talk to it through the app's relay client or through a raw WebSocket that builds relay frames by
 * hand. A minimal SMTP sink captures outgoing mail, and ServerSandbox ties the pieces together:
 * openSandbox must run before the store or server is used, and closeSandbox stops the server
 * before it clears the key-value store path.
 */
#include "server_world.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <stdexcept>

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/base/key_value_store.h"
#include "platform/engine/envelope.h"
#include "platform/engine/method_channel.h"
#include "platform/identity/identity_service.h"
#include "platform/plugins/embedded_backend.h"
#include "support/test_support.h"

namespace zel::test::server {

namespace {

using plugins::relay::Frame;
using plugins::relay::Kind;

// Runs openssl inside dir and throws with its stderr if it fails to finish within kHangGuardMs,
// crashes, or exits with a nonzero code.
void runOpenssl(const QStringList& args, const QString& dir) {
  QProcess p;
  p.setWorkingDirectory(dir);
  p.start(QStringLiteral("openssl"), args);
  if (!p.waitForFinished(kHangGuardMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
    throw std::runtime_error("openssl " + args.join(' ').toStdString() + " failed: " + p.readAllStandardError().toStdString());
}

// Writes a self-signed P-256 authority valid for two days, as name.key (unencrypted because of
// -nodes) and name.pem, with CA and certificate-signing usage marked critical.
void makeAuthority(const QString& dir, const QString& name) {
  runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name, "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
             dir);
}

}  // namespace

// school-ca signs the server certificate, while other-ca signs nothing, so a client that trusts
// only other-ca must reject the server. The result holds, in order, the school CA, the other CA,
// the server certificate and the server key.
Certificates makeCertificates(const QString& dir) {
  makeAuthority(dir, "school-ca");
  makeAuthority(dir, "other-ca");
  runOpenssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
             dir);
  QFile ext(QDir(dir).filePath("server.ext"));
  if (!ext.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write server.ext");
  ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\n");
  ext.close();
  // -CAcreateserial creates the serial file next to school-ca.pem on first use, so signing needs
  // no existing serial file.
  runOpenssl({"x509", "-req", "-in", "server.csr", "-CA", "school-ca.pem", "-CAkey", "school-ca.key", "-CAcreateserial",
              "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
             dir);
  const QDir d(dir);
  return {d.filePath("school-ca.pem"), d.filePath("other-ca.pem"), d.filePath("server.pem"), d.filePath("server.key")};
}

// ---- ServerProcess ----

ServerProcess::~ServerProcess() {
  // The server is killed outright, with no graceful shutdown, and the destructor waits at most
  // five seconds.
  if (running()) {
    process_->kill();
    process_->waitForFinished(5000);
  }
}

// An empty certFile means plain ws. The server is asked for port_, and the port it reports
// replaces port_, so a second start asks for the same port again.
void ServerProcess::start(const QString& certFile, const QString& keyFile) {
  if (running()) throw std::runtime_error("the server is running already");
  secure_ = !certFile.isEmpty();
  process_ = std::make_unique<QProcess>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The variable is removed explicitly when cheapPasswords is off, so a value inherited from the
  // test runner's environment cannot leak into the server.
  if (cheapPasswords)
    env.insert("ZELVANO_SERVER_CHEAP_PASSWORDS", "1");
  else
    env.remove("ZELVANO_SERVER_CHEAP_PASSWORDS");
  process_->setProcessEnvironment(env);
  QStringList args{"--listen", QStringLiteral("127.0.0.1:%1").arg(port_)};
  if (!store_.isEmpty()) args << "--store" << store_;
  if (secure_) args << "--cert" << certFile << "--key" << keyFile;
  args << extraArgs;
  // Stderr is collected as it arrives, so log() still has the output after the process has exited.
  QObject::connect(process_.get(), &QProcess::readyReadStandardError, [this] { err_ += process_->readAllStandardError(); });
  process_->start(QStringLiteral(ZEL_SERVER_PROGRAM), args);
  QByteArray out;
  static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
  // Stdout is accumulated because the banner may arrive in pieces. The wait also ends as soon as
  // the process dies, so a failed start is reported at once instead of after the full timeout.
  const bool up = runUntil(
      [&] {
        out += process_->readAllStandardOutput();
        return listening.match(QString::fromUtf8(out)).hasMatch() || process_->state() == QProcess::NotRunning;
      },
      kHangGuardMs);
  const auto m = listening.match(QString::fromUtf8(out));
  // up alone is not enough, because it is also true when the process exited without ever printing
  // the banner.
  if (!up || !m.hasMatch()) throw std::runtime_error("the server did not start: " + log().toStdString());
  port_ = quint16(m.captured(1).toUInt());
}

void ServerProcess::kill() {
  if (!running()) return;
  process_->kill();
  runUntil([&] { return !running(); });
}

// Returns the exit code only after a normal exit. It returns -1 when the server was not running,
// did not stop within timeoutMs, or crashed, and drains any remaining stderr into the log.
int ServerProcess::terminate(int timeoutMs) {
  if (!running()) return -1;
  process_->terminate();
  if (!runUntil([&] { return !running(); }, timeoutMs)) return -1;
  err_ += process_->readAllStandardError();
  return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
}

QUrl ServerProcess::url() const {
  // The scheme is wss only when start was given a certificate.
  return QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(secure_ ? "wss" : "ws").arg(port_));
}

QString ServerProcess::log() {
  if (process_) err_ += process_->readAllStandardError();
  return QString::fromUtf8(err_);
}

// ---- Store ----

QString Store::account(const QString& email, const QString& password, const QString& name) {
  // Creates the account straight in the store folder with the minimal password cost, to keep tests
  // fast. The service lives only for this call, and the new uid is returned.
  identity::IdentityOptions o;
  o.folder = dir_;
  o.passwordCost = identity::PasswordCost::minimal();
  identity::IdentityService service(std::move(o));
  return service.createAccount(email, password, name).uid;
}

plugins::DatabaseBackend& Store::backend() {
  // Opened lazily on documents.sqlite in the store directory and then reused for later seed and
  // read calls.
  if (!backend_) backend_ = plugins::EmbeddedBackend::open(QDir(dir_).filePath("documents.sqlite"));
  return *backend_;
}

void Store::seed(const std::vector<std::pair<QString, Value::Map>>& docs) {
  std::vector<plugins::WriteSpec> writes;
  // Every document becomes a Set write, and all of them land in one commit.
  for (const auto& [path, data] : docs) writes.push_back({plugins::WriteOp::Set, path, data, {}});
  backend().commit(writes, {});
}

void Store::commit(const std::vector<plugins::WriteSpec>& writes) {
  // A connection of its own, closed at once: the console's way, whose close is the moment a
  // store that lost its locks has its log removed.
  plugins::EmbeddedBackend::open(QDir(dir_).filePath("documents.sqlite"))->commit(writes, {});
}

plugins::StoredDocument Store::read(const QString& path) { return backend().get(path); }

// ---- AppClient ----

AppClient::AppClient(const QUrl& url, const QString& caFile, const QString& sessionFile) {
  // Short retry delays let reconnection tests finish quickly.
  plugins::RemoteRelay::Options o;
  o.url = url;
  o.caFile = caFile;
  o.sessionFile = sessionFile;
  o.firstRetryMs = 50;
  o.maxRetryMs = 400;
  relay = std::make_unique<plugins::RemoteRelay>(&messenger, o);
}

AppClient::~AppClient() {
  // The relay is released explicitly, and pump(10) then runs before any other member is destroyed.
  relay.reset();
  pump(10);
}

// Pass false to wait for a disconnect instead of a connect.
bool AppClient::waitConnected(bool connected, int timeoutMs) {
  return runUntil([&] { return relay->isConnected() == connected; }, timeoutMs);
}

Value AppClient::call(const QString& method, const Value& args) {
  return await(engine::MethodChannel(&messenger, kDatabase).invoke(method, args));
}

// Returns "ok", or the code of a CloudException thrown by call. Any other exception propagates.
QString AppClient::codeOf(const QString& method, const Value& args) {
  try {
    call(method, args);
    return QStringLiteral("ok");
  } catch (const CloudException& e) {
    return e.code();
  }
}

QString AppClient::signIn(const QString& email, const QString& password) {
  const Value state = await(engine::MethodChannel(&messenger, kAuth)
                                .invoke("signInWithEmailAndPassword", Value(Value::Map{{"email", email}, {"password", password}})));
  return state["user"]["uid"].toString();
}

// ---- RawClient ----

RawClient::RawClient(const QUrl& url, const QString& caFile) : url_(url) {
  // The CA file is read as PEM and replaces the default trust store for this socket.
  if (!caFile.isEmpty()) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(caFile, QSsl::Pem));
    socket_.setSslConfiguration(tls);
  }
  // Frames that fail to decode are dropped. Replies are kept by id, pushes are appended in arrival
  // order, and a Session frame replaces token.
  QObject::connect(&socket_, &QWebSocket::binaryMessageReceived, [this](const QByteArray& bytes) {
    const auto f = plugins::relay::decode(bytes);
    if (!f) return;
    if (f->kind == Kind::Reply) replies_[f->id] = f->payload;
    if (f->kind == Kind::Push) pushes.push_back(*f);
    if (f->kind == Kind::Session) token = f->payload;
  });
}

RawClient::~RawClient() {
  socket_.abort();
}

// When the public caFile member is set, its TLS settings override those given to the constructor.
// The Hello frame is optional, so tests can skip the handshake; when sent, it uses id 0 and
// carries helloToken as its payload.
bool RawClient::open(const QByteArray& helloToken, bool hello) {
  if (!caFile.isEmpty()) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(caFile));
    socket_.setSslConfiguration(tls);
  }
  QNetworkRequest request(url_);
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  socket_.open(request);
  // Returns false if the socket never reaches the connected state within the default runUntil
  // wait.
  if (!runUntil([&] { return socket_.state() == QAbstractSocket::ConnectedState; })) return false;
  if (hello) socket_.sendBinaryMessage(plugins::relay::encode(Frame{Kind::Hello, 0, {}, {}, helloToken}));
  return true;
}

Value RawClient::call(const QString& channel, const QString& method, const Value& args, const std::optional<QString>& caller) {
  // The pre-increment gives every frame a fresh id. caller defaults to the uid stored by signIn.
  const uint32_t id = ++nextId_;
  socket_.sendBinaryMessage(
      plugins::relay::encode(Frame{Kind::Call, id, channel, caller.value_or(uid), engine::envelope::call(method, args)}));
  // The wait also ends when the socket closes. A missing reply is then a runtime_error, not a
  // CloudException, so codeOf lets it propagate.
  if (!runUntil([&] { return replies_.count(id) || !isOpen(); }) || !replies_.count(id))
    throw std::runtime_error("no reply to " + method.toStdString());
  const QByteArray reply = replies_[id];
  // The reply is erased once consumed, so each id is answered only once.
  replies_.erase(id);
  return engine::envelope::openReply(reply);
}

QString RawClient::codeOf(const QString& channel, const QString& method, const Value& args,
                          const std::optional<QString>& caller) {
  try {
    call(channel, method, args, caller);
    return QStringLiteral("ok");
  } catch (const CloudException& e) {
    return e.code();
  }
}

QString RawClient::signIn(const QString& email, const QString& password) {
  const Value state = call(kAuth, "signInWithEmailAndPassword",
                           Value(Value::Map{{"email", email}, {"password", password}}));
  // The uid is kept so later calls and posts carry it as their caller.
  uid = state["user"]["uid"].toString();
  return uid;
}

// Sends without waiting. The reply arrives later in the replies map, where replyTo reads it
// without removing it.
uint32_t RawClient::post(const QString& channel, const QString& method, const Value& args) {
  const uint32_t id = ++nextId_;
  socket_.sendBinaryMessage(plugins::relay::encode(Frame{Kind::Call, id, channel, uid, engine::envelope::call(method, args)}));
  return id;
}

std::optional<QByteArray> RawClient::replyTo(uint32_t id) const {
  auto it = replies_.find(id);
  if (it == replies_.end()) return std::nullopt;
  return it->second;
}

// Sends bytes unframed, for tests that feed the server malformed input.
void RawClient::sendBytes(const QByteArray& bytes) { socket_.sendBinaryMessage(bytes); }

bool RawClient::waitClosed(int timeoutMs) {
  return runUntil([&] { return socket_.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
}

// ---- SmtpSink ----

struct SmtpSink::Impl {
  QTcpServer server;
};

SmtpSink::SmtpSink() : d_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free local port, which port() then reports.
  if (!d_->server.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("the mail sink cannot listen");
  QObject::connect(&d_->server, &QTcpServer::newConnection, [this] {
    while (QTcpSocket* socket = d_->server.nextPendingConnection()) {
      struct Session {
        QByteArray buffer;
        bool inData = false;
        bool inAuth = false;
        Mail mail;
      };
      // Per-connection state is shared with the readyRead handler and lives as long as that
      // handler, which goes away with the socket.
      auto session = std::make_shared<Session>();
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, session] {
        session->buffer += socket->readAll();
        for (;;) {
          if (session->inData) {
            // In data mode, the text up to the terminator is kept including its last CRLF, and the
            // five terminator bytes are dropped. For example, "Hi\r\n.\r\nQUIT\r\n" gives data
            // "Hi\r\n" and leaves "QUIT\r\n", which the loop then handles as a pipelined command.
            const qsizetype end = session->buffer.indexOf("\r\n.\r\n");
            if (end < 0) return;
            session->mail.data = session->buffer.left(end + 2);
            session->buffer.remove(0, end + 5);
            session->inData = false;
            mails.push_back(session->mail);
            session->mail = {};
            socket->write("250 kept\r\n");
            continue;
          }
          const qsizetype eol = session->buffer.indexOf("\r\n");
          // An incomplete line stays in the buffer until more bytes arrive.
          if (eol < 0) return;
          const QByteArray line = session->buffer.left(eol);
          session->buffer.remove(0, eol + 2);
 // Commands are recognised by their first four characters, compared case-insensitively.
 const QByteArray verb = line.left(4).toUpper();
          // After a 334 prompt, the next line is taken as credentials and accepted without
          // checking.
          if (session->inAuth) {
            session->inAuth = false;
            socket->write("235 welcome\r\n");
          } else if (verb == "EHLO" || verb == "HELO") {
            socket->write("250-sink\r\n250 AUTH PLAIN\r\n");
          } else if (verb == "AUTH") {
            // Credentials on the line itself, or asked for.
            if (line.trimmed().count(' ') >= 2) {
              socket->write("235 welcome\r\n");
            } else {
              session->inAuth = true;
              socket->write("334 \r\n");
            }
          } else if (verb == "MAIL") {
            // mid(10) skips "MAIL FROM:" and keeps the rest verbatim, for example "<a@b>".
            session->mail.from = QString::fromUtf8(line.mid(10));
            socket->write("250 ok\r\n");
          } else if (verb == "RCPT") {
            // mid(8) skips "RCPT TO:". A message may collect several recipients.
            session->mail.to << QString::fromUtf8(line.mid(8));
            socket->write("250 ok\r\n");
          } else if (verb == "DATA") {
            session->inData = true;
            socket->write("354 go on\r\n");
          } else if (verb == "QUIT") {
            socket->write("221 bye\r\n");
            socket->disconnectFromHost();
            return;
          } else {
            // Any other command, such as RSET or NOOP, is simply acknowledged.
            socket->write("250 ok\r\n");
          }
        }
      });
      // The greeting goes out as soon as the connection is accepted, as SMTP clients expect.
      socket->write("220 sink ready\r\n");
    }
  });
}

SmtpSink::~SmtpSink() = default;

quint16 SmtpSink::port() const { return d_->server.serverPort(); }

// ---- names ----

QString renamedText(const QString& s, const std::map<QString, QString>& names) {
  QString out = s;
  // Replacements run in key order, each on the result of the one before. With {"a":"b","b":"c"},
  // "a" becomes "b" and then "c".
  for (const auto& [from, to] : names) out.replace(from, to);
  return out;
}

// Recurses through maps and lists and renames only string values. Map keys and non-string values
// stay as they are.
Value renamed(const Value& v, const std::map<QString, QString>& names) {
  if (v.isString()) return Value(renamedText(v.toString(), names));
  if (v.isMap()) {
    Value::Map m;
    for (const auto& [k, x] : v.toMap()) m[k] = renamed(x, names);
    return Value(std::move(m));
  }
  if (v.isList()) {
    Value::List l;
    for (const auto& x : v.toList()) l.push_back(renamed(x, names));
    return Value(std::move(l));
  }
  return v;
}

void ServerSandbox::openSandbox() {
  // On failure, ASSERT_TRUE returns from this function, so nothing else is set up.
  ASSERT_TRUE(tmp.isValid());
  storeDir = tmp.filePath("store");
  QDir().mkpath(storeDir);
  // Points the local key-value store into the temporary directory, so tests do not touch real
  // records.
  KeyValueStore::setInstancePath(tmp.filePath("local/records.sqlite"));
  store = std::make_unique<Store>(storeDir);
  server = std::make_unique<ServerProcess>(storeDir);
}

void ServerSandbox::closeSandbox() {
  // The server is stopped first, then the key-value store path is cleared.
  server.reset();
  KeyValueStore::setInstancePath(QString());
}

}  // namespace zel::test::server
