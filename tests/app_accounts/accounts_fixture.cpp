/*
 * Implements the account-test world: a canned HTTP server for the IP lookups, a raw HTTP client
 * that talks to the sign-in listener byte by byte, and the fixture that wires them to the identity
 * service. SetUp injects a clock read from nowMs, the client ID and trusted key for Google tokens,
 * a URL-launcher handler that records each address and answers openerAnswers, and a deployment
 * config pointing at the canned server. TearDown restores the global config and wait limit. Google
 * tokens are signed with one key shared by the whole binary, the same key SetUp installs as
 * trusted.
 */
#include "accounts_fixture.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QUrlQuery>

#include "app/services/app_analytics.h"
#include "app/services/deployment_config.h"
#include "app/services/google_desktop_sign_in.h"
#include "jwt_signer.h"
#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/cloud/auth.h"
#include "platform/engine/method_channel.h"
#include "support/test_support.h"

namespace zel::test::accounts {

namespace {
// Key generation is slow: one key for the whole binary.
const RsaKey& trustedKey() {
  // Function-local static: built on first use and kept until exit, so every fixture instance
  // trusts and signs with the same key.
  static RsaKey key("accounts-key");
  return key;
}
}  // namespace

// ---- CannedHttpServer -----------------------------------------------------------------------

CannedHttpServer::CannedHttpServer() : server_(std::make_unique<QTcpServer>()) {
  // Port 0 lets the system pick a free port; url() reads it back through serverPort().
  server_->listen(QHostAddress::LocalHost, 0);
  QObject::connect(server_.get(), &QTcpServer::newConnection, server_.get(), [this] {
    // Drains every pending connection, since one newConnection signal can stand for several.
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
      // Bytes of one connection may arrive in pieces; the shared buffer collects them across
      // readyRead calls and lives as long as the lambda that captures it.
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
        *buffer += socket->readAll();
        // Only the header block is awaited and any body is never read, so the reply depends on the
        // request path alone.
        if (!buffer->contains("\r\n\r\n")) return;
        ++requests_;
        // The second space-separated token of the request line is the path: "GET /geo HTTP/1.1"
        // gives /geo. A query string would stay part of the key and miss the map.
        const QByteArray path = buffer->split(' ').value(1);
        buffer->clear();
        auto it = replies_.find(path);
        // An unknown path answers 404 instead of hanging.
        const Reply reply = it == replies_.end() ? Reply{404, "no such path", false} : it->second;
        // A silent reply leaves the connection open with no answer, so a client's timeout can be
        // exercised.
        if (reply.silent) return;
        socket->write("HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\nContent-Length: " +
                      QByteArray::number(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body);
        // Connection: close plus disconnecting ends each exchange; the disconnected handler then
        // deletes the socket.
        socket->disconnectFromHost();
      });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
}

CannedHttpServer::~CannedHttpServer() = default;

QUrl CannedHttpServer::url(const QByteArray& path) const {
  return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_->serverPort()).arg(QString::fromLatin1(path)));
}

// ---- raw HTTP ---------------------------------------------------------------------------------

RawReply rawExchange(quint16 port, const QByteArray& request, int timeoutMs) {
  // Stays with connected false and status 0 when the connection or the header block never comes;
  // callers check those values.
  RawReply out;
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  QByteArray received;
  bool closed = false;
  QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
  QObject::connect(&socket, &QTcpSocket::disconnected, [&] { closed = true; });
  QObject::connect(&socket, &QTcpSocket::errorOccurred, [&] { closed = true; });
  // Waiting stops on connection, refusal or timeout; the next check tells them apart.
  if (!runUntil([&] { return socket.state() == QAbstractSocket::ConnectedState || closed; }, timeoutMs)) return out;
  if (socket.state() != QAbstractSocket::ConnectedState) return out;
  out.connected = true;
  socket.write(request);
  // The listener is expected to close after answering; the wait's result is ignored and whatever
  // arrived by then is parsed.
  runUntil([&] { return closed; }, timeoutMs);
  received += socket.readAll();
  const qsizetype end = received.indexOf("\r\n\r\n");
  if (end < 0) return out;
  const QList<QByteArray> lines = received.left(end).split('\n');
  // The status is the second token of the status line: "HTTP/1.1 204 No Content" gives 204.
  out.status = lines.value(0).split(' ').value(1).toInt();
  for (qsizetype i = 1; i < lines.size(); ++i) {
    // Lines were split on LF only, so trimming drops the CR of each CRLF.
    const QByteArray line = lines[i].trimmed();
    const qsizetype colon = line.indexOf(':');
    // Header names are lower-cased so lookups ignore the listener's casing; a repeated header
    // keeps its last value.
    if (colon > 0) out.headers[line.left(colon).toLower()] = line.mid(colon + 1).trimmed();
  }
  out.body = received.mid(end + 4);
  return out;
}

QByteArray postRequest(quint16 port, const QByteArray& body, const QByteArray& contentType) {
  // The Origin equals kOrigin, the hosted pages' origin SetUp configures, so the listener sees
  // this as the bridge page's request.
  return "POST /tokens HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
         "\r\nOrigin: https://bridge.zelvano.test\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// ---- fixture ----------------------------------------------------------------------------------

void AccountsFixture::SetUp() {
  // Tests may move nowMs; the identity clock reads it on every call, and googleClaims bases issue
  // and expiry on it.
  nowMs = QDateTime::currentMSecsSinceEpoch();
  open({.identity = true, .identityOptions = [this](identity::IdentityOptions& o) {
          o.clock = [this] { return nowMs; };
          o.google.clientId = QString::fromLatin1(kClientId);
          // Tokens signed with trustedKey() verify; tokens signed with any other key would not
          // match this key set.
          o.google.jwks = keySet({&trustedKey()});
        }});

  engine::MethodChannel(messenger.get(), QString::fromLatin1(channels::kUrlLauncher))
      .setMethodCallHandler([this](const engine::MethodCall& call, const engine::MethodResult& result) {
        // The address is recorded before answering, so a refused open still counts as a launch.
        launched.push_back(call.args["url"].toString());
        result.success(Value(openerAnswers));
      });

  lookups = std::make_unique<CannedHttpServer>();
  // The geo reply pads the IP with spaces.
  lookups->set("/geo", {200,
                        R"({"success":true,"ip":" 198.51.100.7 ","city":"Pune","region":"Maharashtra",)"
                        R"("country":"India"})",
                        false});
  lookups->set("/echo", {200, "198.51.100.99\n", false});
  app::DeploymentConfig config;
  config.geoLookupUrl = lookups->url("/geo");
  config.ipEchoUrl = lookups->url("/echo");
  config.hostedPagesOrigin = QUrl(QString::fromLatin1(kOrigin));
  config.geoLookupTimeoutMs = 2000;
  config.ipEchoTimeoutMs = 2000;
  app::DeploymentConfig::setCurrent(config);
  // Raises the browser wait to the hang guard so tests end by their own answers; tests that want a
  // timeout lower it again.
  app::GoogleDesktopSignIn::setWaitLimit(std::chrono::milliseconds(kHangGuardMs));

  // Auth must be ready before any test signs in.
  await(cloud::Auth::instance().ready());
}

void AccountsFixture::TearDown() {
  // Lets queued work from the test settle before analytics and config are reset.
  pump(20);
  await(app::AppAnalytics::clearUser());
  // Global state goes back to defaults so the next test inherits neither addresses nor wait limit.
  app::DeploymentConfig::setCurrent(app::DeploymentConfig{});
  app::GoogleDesktopSignIn::setWaitLimit(app::GoogleDesktopSignIn::kDefaultWaitLimit);
  close();
  lookups.reset();
}

std::vector<plugins::StoredDocument> AccountsFixture::sessionsOf(const QString& uid) const {
  plugins::QuerySpec q;
  q.collection = QStringLiteral("users/") + uid + QStringLiteral("/sessions");
  return store->query(q);
}

bool AccountsFixture::waitForSessions(const QString& uid, size_t n, int timeoutMs) const {
  return runUntil([&] { return sessionsOf(uid).size() >= n; }, timeoutMs);
}

identity::Account AccountsFixture::createAccount(const QString& email, const QString& displayName) {
  return makeAccount(email, QString::fromLatin1(kPassword), displayName);
}

QJsonObject AccountsFixture::googleClaims(const QString& sub, const QString& email, const QString& name,
                                          const QString& picture) const {
  // Whole seconds: nowMs 12345678 gives now 12345, iat 12335 and exp 15945, one hour ahead.
  const double now = double(nowMs / 1000);
  QJsonObject c{{"iss", "https://accounts.google.com"},
                {"aud", kClientId},
                {"sub", sub},
                {"email", email},
                {"email_verified", true},
                {"iat", now - 10},
                {"exp", now + 3600}};
  // An empty name or picture leaves the claim out rather than present and empty.
  if (!name.isEmpty()) c["name"] = name;
  if (!picture.isEmpty()) c["picture"] = picture;
  return c;
}

QString AccountsFixture::googleToken(const QString& sub, const QString& email, const QString& name,
                                     const QString& picture) const {
  return trustedKey().sign(googleClaims(sub, email, name, picture));
}

bool AccountsFixture::waitForLaunch(size_t n) const {
  return runUntil([&] { return launched.size() >= n; });
}

quint16 AccountsFixture::launchedPort() const {
  // Needs at least one recorded launch; reads the port item of the latest address, and a missing
  // or bad item gives 0.
  return quint16(QUrlQuery(QUrl(launched.back())).queryItemValue(QStringLiteral("port")).toUInt());
}

QString AccountsFixture::launchedState() const {
  return QUrlQuery(QUrl(launched.back())).queryItemValue(QStringLiteral("state"));
}

void AccountsFixture::captureAnalytics() {
  engine::MethodChannel(messenger.get(), QString::fromLatin1(channels::kAnalytics))
      .setMethodCallHandler([this](const engine::MethodCall& call, const engine::MethodResult& result) {
        // Records every call whatever its method; calling captureAnalytics again replaces the
        // handler on the channel.
        analytics.push_back({call.method, call.args});
        result.success();
      });
}

std::vector<Value::Map> AccountsFixture::loggedEvents(const QString& name) const {
  std::vector<Value::Map> out;
  for (const auto& c : analytics) {
    // Keeps only logEvent calls with a matching name, returning their parameters in call order.
    if (c.method == QLatin1String("logEvent") && c.args["name"].toString() == name)
      out.push_back(c.args["parameters"].toMap());
  }
  return out;
}

}  // namespace zel::test::accounts
