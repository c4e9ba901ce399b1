#include "server/connection.h"

#include <QMetaObject>
#include <QTimer>
#include <QWebSocket>
#include <mutex>

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/engine/envelope.h"
#include "platform/engine/messenger.h"
#include "platform/engine/method_channel.h"
#include "platform/identity/identity_service.h"
#include "platform/plugins/auth_plugin.h"
#include "platform/plugins/database_plugin.h"
#include "server/server_log.h"
#include "server/source_address.h"

namespace zel::server {

namespace {

using plugins::relay::Frame;
using plugins::relay::Kind;

QString s(const char* text) { return QString::fromLatin1(text); }

// A connection that has not said Hello by then is dropped: it holds a socket and nothing else.
constexpr int kHelloTimeoutMs = 15000;
// Replies and events are small, their errors smaller: only these are opened to log refusals
// and notice ended streams, so a page of documents is never decoded twice.
constexpr qsizetype kPeekBytes = 1024;
// A reader that takes its events far slower than they come is cut off rather than let its
// backlog grow without end in the server's memory.
constexpr qint64 kMaxBacklogBytes = 64 * 1024 * 1024;

// Codes that mean "not allowed" rather than "went wrong": each such answer is logged.
bool isRefusal(const QString& code) {
  static const QStringList codes = {
      s("permission-denied"), s("unauthenticated"), s("resource-exhausted"), s("wrong-password"),
      s("user-not-found"), s("invalid-credential"), s("user-disabled"), s("too-many-requests"),
      s("user-token-expired"), s("requires-recent-login"),
  };
  return codes.contains(code);
}

}  // namespace

// The way back onto the main thread for answers from the plug-ins' workers. Closed when the
// connection goes, so that a late answer finds a shut box instead of a dangling pointer.
struct Connection::Gate {
  std::mutex m;
  Connection* target = nullptr;

  void post(std::function<void(Connection*)> fn) {
    std::lock_guard lock(m);
    if (!target) return;
    // Queued under the lock: the connection cannot be deleted before the event is in its queue,
    // and Qt drops an object's queued events when it is deleted.
    Connection* c = target;
    QMetaObject::invokeMethod(c, [c, fn = std::move(fn)] { fn(c); }, Qt::QueuedConnection);
  }
  void close() {
    std::lock_guard lock(m);
    target = nullptr;
  }
};

Connection::Connection(QWebSocket* socket, const ServerOptions& options,
                       std::shared_ptr<plugins::DatabaseBackend> backend,
                       std::function<void(const QString&, const QByteArray&)> mailer, Workers workers,
                       QObject* parent)
    : QObject(parent),
      socket_(socket),
      options_(options),
      backend_(std::move(backend)),
      mailer_(std::move(mailer)),
      workers_(std::move(workers)),
      gate_(std::make_shared<Gate>()) {
  gate_->target = this;
  age_.start();
  socket_->setParent(this);
  peer_ = QStringLiteral("%1:%2").arg(socket_->peerAddress().toString()).arg(socket_->peerPort());
  socket_->setMaxAllowedIncomingMessageSize(quint64(options_.maxMessageBytes));
  socket_->setMaxAllowedIncomingFrameSize(quint64(options_.maxMessageBytes));
  connect(socket_, &QWebSocket::binaryMessageReceived, this, &Connection::onMessage);
  connect(socket_, &QWebSocket::textMessageReceived, this,
          [this](const QString&) { protocolError(QStringLiteral("a text message")); });
  connect(socket_, &QWebSocket::disconnected, this, &Connection::onClosed);
  QTimer::singleShot(kHelloTimeoutMs, this, [this] {
    if (!greeted_) protocolError(QStringLiteral("no hello"));
  });
}

Connection::~Connection() {
  gate_->close();
  // The plug-ins first: they finish what they were running and end their listens, whose last
  // words go nowhere now.
  auth_.reset();
  database_.reset();
  messenger_.reset();
  identity_.reset();
}

void Connection::stopTakingCalls() { taking_ = false; }

void Connection::recheckSession() {
  if (auth_) auth_->recheckSession();
}

void Connection::close() {
  if (closed_) return;
  if (closeReason_.isEmpty()) closeReason_ = QStringLiteral("server shutting down");
  socket_->close(QWebSocketProtocol::CloseCodeGoingAway);
}

void Connection::protocolError(const QString& why) {
  if (closed_) return;
  if (closeReason_.isEmpty()) closeReason_ = why;
  socket_->close(QWebSocketProtocol::CloseCodeProtocolError);
}

void Connection::onClosed() {
  if (closed_) return;
  closed_ = true;
  QString reason = closeReason_;
  if (reason.isEmpty()) {
    const auto code = socket_->closeCode();
    reason = code == QWebSocketProtocol::CloseCodeTooMuchData ? QStringLiteral("message too large")
             : code == QWebSocketProtocol::CloseCodeNormal    ? QStringLiteral("closed by the app")
                                                              : QStringLiteral("lost (%1)").arg(int(code));
  }
  logLine(QStringLiteral("connection %1 closed after %2 s: %3 calls, %4 refused, caller %5, %6")
              .arg(peer_)
              .arg(double(age_.elapsed()) / 1000.0, 0, 'f', 1)
              .arg(calls_)
              .arg(refused_)
              .arg(uid_.isEmpty() ? QStringLiteral("none") : uid_, reason));
  emit finished(this);
}

void Connection::onMessage(const QByteArray& bytes) {
  if (closed_) return;
  const std::optional<Frame> frame = plugins::relay::decode(bytes);
  if (!frame) return protocolError(QStringLiteral("a malformed frame"));
  switch (frame->kind) {
    case Kind::Hello:
      if (greeted_) return protocolError(QStringLiteral("a second hello"));
      return hello(QString::fromLatin1(frame->payload));
    case Kind::Call:
      if (!greeted_) return protocolError(QStringLiteral("a call before hello"));
      return call(*frame);
    default:
      return protocolError(QStringLiteral("a frame only the server sends"));
  }
}

void Connection::hello(const QString& token) {
  identity::IdentityOptions o;
  o.folder = options_.storeDir;
  o.databaseFile = options_.identityFile();
  o.openDatabase = options_.identityDatabase;
  o.sessionToken = token;
  o.prepareStore = false;  // done once when the server started
  o.passwordCost = options_.passwordCost;
  o.google = options_.google;
  o.deliverMail = mailer_;
  std::weak_ptr<Gate> gate = gate_;
  // The token goes to the app alone: the store keeps only its hash.
  o.onSessionToken = [gate](const QString& t) {
    if (auto g = gate.lock()) g->post([t](Connection* c) { c->sendSessionToken(t); });
  };
  try {
    identity_ = std::make_shared<identity::IdentityService>(std::move(o));
  } catch (const std::exception& e) {
    closeReason_ = QStringLiteral("the identity store cannot be opened: %1").arg(QString::fromUtf8(e.what()));
    socket_->close(QWebSocketProtocol::CloseCodeAbnormalDisconnection);
    return;
  }
  if (!token.isEmpty() && !identity_->currentUser())
    logRefused(QStringLiteral("hello"), QStringLiteral("token"), QStringLiteral("unauthenticated"));

  messenger_ = std::make_unique<engine::Messenger>();
  // Whatever the plug-ins send on a stream channel is a listen's event for the app.
  messenger_->setFallbackHandler([this](const QString& channel, const QByteArray& bytes, engine::Messenger::Reply reply) {
    reply(QByteArray());
    push(channel, bytes);
  });
  database_ = std::make_unique<plugins::DatabasePlugin>(messenger_.get(), backend_, workers_.database);
  plugins::RuleSettings rules;
  rules.submissionGrace = std::chrono::seconds(options_.submissionGraceSeconds);
  database_->setRuleSettings(rules);
  auth_ = std::make_unique<plugins::AuthPlugin>(messenger_.get(), nullptr, workers_.auth);
  // Failed sign-ins and password hashes count against the address they come from.
  auth_->setSource(sourceAddress(socket_->peerAddress(), socket_->request().rawHeader("X-Forwarded-For"), options_.trustedProxies),
                   workers_.hashes);
  auth_->setCallerHook([this](const QString& uid, const QString& email) { setCaller(uid, email); });
  auth_->attach(identity_);
  // Now, not when the hook's queued report comes: the app's next frames may already be read.
  const auto user = identity_->currentUser();
  setCaller(user ? user->uid : QString(), user ? user->email : QString());
  greeted_ = true;
  send(Frame{Kind::Welcome, 0, {}, uid_, {}});
}

void Connection::setCaller(const QString& uid, const QString& email) {
  uid_ = uid;
  if (database_) database_->setCaller(uid, email);
}

void Connection::call(const Frame& frame) {
  ++calls_;
  const QString& channel = frame.channel;
  QString method;
  Value args;
  if (!plugins::relay::isRelayedChannel(channel))
    return refuseCall(frame.id, channel, {}, s("permission-denied"), QStringLiteral("This channel is not served here."));
  try {
    engine::envelope::openCall(frame.payload, method, args);
  } catch (const CloudException& e) {
    return refuseCall(frame.id, channel, {}, e.code(), e.message());
  }
  if (!taking_)
    return refuseCall(frame.id, channel, method, s("unavailable"), QStringLiteral("The server is shutting down."));
  if (inFlight_ >= options_.maxCallsInFlight)
    return refuseCall(frame.id, channel, method, s("resource-exhausted"), QStringLiteral("Too many calls at once."));

  const uint32_t id = frame.id;
  if (channel == QLatin1String(channels::kDatabase)) {
    if (frame.caller != uid_)
      return refuseCall(id, channel, method, s("unauthenticated"),
                        QStringLiteral("The signed-in user changed while this call travelled; it was not run."));
    ++inFlight_;
    std::weak_ptr<Gate> gate = gate_;
    engine::MethodResult result([gate, id, channel, method](std::optional<QByteArray> bytes) {
      if (auto g = gate.lock())
        g->post([id, channel, method, b = bytes.value_or(QByteArray())](Connection* c) { c->reply(id, channel, method, b); });
    });
    database_->call(uid_, engine::MethodCall{method, args}, result);
    return;
  }

  const bool events = channel == QLatin1String(channels::kDatabaseEvents) || channel == QLatin1String(channels::kAuthEvents);
  if (events && method == QLatin1String("listen")) {
    const QString stream = channel + QLatin1Char('/') + args["id"].toString();
    if (!streams_.count(stream) && int(streams_.size()) >= options_.maxListeners)
      return refuseCall(id, channel, method, s("resource-exhausted"), QStringLiteral("Too many listens at once."));
    streams_.insert(stream);
  } else if (events && method == QLatin1String("cancel")) {
    streams_.erase(channel + QLatin1Char('/') + args["id"].toString());
  }
  ++inFlight_;
  // Replies of the messenger come on this thread; the connection owns the messenger, so it is
  // there to take them.
  messenger_->send(channel, frame.payload, [this, id, channel, method](std::optional<QByteArray> bytes) {
    reply(id, channel, method, bytes.value_or(engine::envelope::error(s("unimplemented"), QStringLiteral("Nothing serves this channel."))));
  });
}

void Connection::reply(uint32_t id, const QString& channel, const QString& method, const QByteArray& bytes) {
  --inFlight_;
  if (bytes.size() <= kPeekBytes) {
    try {
      engine::envelope::openReply(bytes);
    } catch (const CloudException& e) {
      if (isRefusal(e.code())) logRefused(channel, method, e.code());
    }
  }
  send(Frame{Kind::Reply, id, {}, {}, bytes});
  emit callAnswered();
}

void Connection::refuseCall(uint32_t id, const QString& channel, const QString& method, const QString& code,
                            const QString& message) {
  if (isRefusal(code) || code == QLatin1String("invalid-argument")) logRefused(channel, method, code);
  send(Frame{Kind::Reply, id, {}, {}, engine::envelope::error(code, message)});
}

void Connection::logRefused(const QString& channel, const QString& method, const QString& code) {
  ++refused_;
  logLine(QStringLiteral("refused %1 %2 from %3 (caller %4): %5")
              .arg(channel, method.isEmpty() ? QStringLiteral("-") : method, peer_,
                   uid_.isEmpty() ? QStringLiteral("none") : uid_, code));
}

void Connection::push(const QString& channel, const QByteArray& bytes) {
  if (!streams_.count(channel)) return;  // cancelled by the app: nobody listens any more
  if (bytes.size() <= kPeekBytes) {
    try {
      if (engine::envelope::openEvent(bytes).kind != engine::envelope::Event::Kind::Data) streams_.erase(channel);
    } catch (const CloudException&) {
    }
  }
  send(Frame{Kind::Push, 0, channel, {}, bytes});
}

void Connection::sendSessionToken(const QString& token) { send(Frame{Kind::Session, 0, {}, {}, token.toLatin1()}); }

void Connection::send(const Frame& frame) {
  if (closed_) return;
  if (socket_->bytesToWrite() > kMaxBacklogBytes) return protocolError(QStringLiteral("too slow a reader"));
  socket_->sendBinaryMessage(plugins::relay::encode(frame));
}

}  // namespace zel::server
