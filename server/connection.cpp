#include "server/connection.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <mutex>

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/base/serial_queue.h"
#include "platform/engine/envelope.h"
#include "platform/engine/messenger.h"
#include "platform/engine/method_channel.h"
#include "platform/identity/identity_service.h"
#include "platform/plugins/auth_plugin.h"
#include "platform/plugins/database_plugin.h"
#include "server/call_stats.h"
#include "server/image_host.h"
#include "server/server_log.h"
#include "server/source_address.h"

namespace zel::server {

namespace {

using plugins::relay::Frame;
using plugins::relay::Kind;

QString s(const char* text) { return QString::fromLatin1(text); }

// Replies and events are small, their errors smaller: only these are opened to log refusals
// and notice ended streams, so a page of documents is never decoded twice.
constexpr qsizetype kPeekBytes = 1024;
// A reader that takes its events far slower than they come is cut off rather than let its
// backlog grow without end in the server's memory.
constexpr qint64 kMaxBacklogBytes = 64 * 1024 * 1024;
// Payloads up to this size are opened where they arrive; larger ones on a worker (an element
// costs a couple of bytes on the wire and a hundred in memory).
constexpr qsizetype kInlinePayloadBytes = 64 * 1024;
// Sign-in calls and listens are small whoever makes them; only database calls carry documents.
constexpr qsizetype kMaxControlPayloadBytes = 256 * 1024;
// A connection from the administrators' reserve has this long to sign in as one.
constexpr int kReserveSignInMs = 15000;
// A message this large leaves enough freed memory behind to be worth handing back.
constexpr qsizetype kLargeMessageBytes = 1024 * 1024;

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

bool ConnectionShared::openListen(const QString& uid, int cap) {
  if (uid.isEmpty()) return true;
  std::lock_guard lock(m_);
  int& open = listensByAccount_[uid];
  if (open >= cap) return false;
  ++open;
  return true;
}

void ConnectionShared::endListen(const QString& uid) {
  if (uid.isEmpty()) return;
  std::lock_guard lock(m_);
  auto it = listensByAccount_.find(uid);
  if (it != listensByAccount_.end() && --it->second <= 0) listensByAccount_.erase(it);
}

// The way back onto the connection's thread for answers from the plug-ins' workers. Closed when the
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

Connection::Connection(QWebSocket* socket, QAbstractSocket* transport, const ServerOptions& options,
                       std::shared_ptr<plugins::DatabaseBackend> backend,
                       std::function<void(const QString&, const QByteArray&)> mailer, Workers workers,
                       std::shared_ptr<Shared> shared, bool reserved, QObject* parent)
    : QObject(parent),
      socket_(socket),
      transport_(transport),
      options_(options),
      shared_(std::move(shared)),
      reserved_(reserved),
      backend_(std::move(backend)),
      mailer_(std::move(mailer)),
      workers_(std::move(workers)),
      gate_(std::make_shared<Gate>()) {
  gate_->target = this;
  age_.start();
  socket_->setParent(this);
  peer_ = QStringLiteral("%1:%2").arg(socket_->peerAddress().toString()).arg(socket_->peerPort());
  // Signed out: small messages only, refused as their header arrives (see setCaller).
  socket_->setMaxAllowedIncomingMessageSize(quint64(options_.maxSignedOutMessageBytes));
  socket_->setMaxAllowedIncomingFrameSize(quint64(options_.maxSignedOutMessageBytes));
  opening_ = std::make_unique<SerialQueue>(QStringLiteral("opening"), workers_.database);
  connect(socket_, &QWebSocket::binaryMessageReceived, this, &Connection::onMessage);
  connect(socket_, &QWebSocket::textMessageReceived, this,
          [this](const QString&) { protocolError(QStringLiteral("a text message")); });
  connect(socket_, &QWebSocket::disconnected, this, &Connection::onClosed);
  logLine(QStringLiteral("connection %1 opened on %2%3")
              .arg(peer_, QThread::currentThread()->objectName(),
                   reserved_ ? QStringLiteral(" (administrators' reserve)") : QString()));
  QTimer::singleShot(options_.helloTimeoutMs, this, [this] {
    if (!greeted_) protocolError(QStringLiteral("no hello"));
  });
  // Signed out for too long: the socket goes back to the pool. An app on its sign-in page
  // reconnects by itself; what it sends is never lost, since nothing is in flight then.
  auto* signInDue = new QTimer(this);
  signInDue->setSingleShot(true);
  connect(signInDue, &QTimer::timeout, this, [this, signInDue] {
    if (!uid_.isEmpty()) return;
    if (inFlight_ > 0 || openingCount_ > 0) return signInDue->start(1000);  // a sign-in may be on its way
    cut(QStringLiteral("not signed in"), QWebSocketProtocol::CloseCodeGoingAway);
  });
  signInDue->start(reserved_ ? kReserveSignInMs : options_.signInTimeoutSeconds * 1000);
  signInTimer_ = signInDue;
}

Connection::~Connection() {
  gate_->close();
  // Neither waits: their calls not yet started are dropped, a running one finishes on its own
  // on its worker (what it needs it holds), and its answer finds the gate shut.
  opening_.reset();
  auth_.reset();
  database_.reset();
  messenger_.reset();
  identity_.reset();
  for (const auto& [stream, uid] : streams_) shared_->endListen(uid);
  // The WebSocket does not own the socket it was made over.
  if (transport_) transport_->deleteLater();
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

// For a peer that will not take a close handshake (a reader that never reads) or does not
// deserve one.
void Connection::cut(const QString& why, QWebSocketProtocol::CloseCode code) {
  if (closed_) return;
  if (closeReason_.isEmpty()) closeReason_ = why;
  if (code == QWebSocketProtocol::CloseCodeAbnormalDisconnection) {
    socket_->abort();
    return;
  }
  socket_->close(code, why);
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
  // The frame's head only: the payload is shared with the message, not copied.
  std::optional<Frame> frame = plugins::relay::decode(bytes);
  if (!frame) return protocolError(QStringLiteral("a malformed frame"));
  if (bytes.size() >= kLargeMessageBytes) {
    // Once the message and what was made of it are gone.
    QTimer::singleShot(0, this, [this] { emit largeMessageDone(); });
  }
  switch (frame->kind) {
    case Kind::Hello:
      if (greeted_) return protocolError(QStringLiteral("a second hello"));
      if (frame->payload.size() > 1024) return protocolError(QStringLiteral("an oversized token"));
      return hello(QString::fromLatin1(frame->payload));
    case Kind::Call:
      if (!greeted_) return protocolError(QStringLiteral("a call before hello"));
      return call(std::move(*frame));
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
  database_ = std::make_unique<plugins::DatabasePlugin>(messenger_.get(), backend_, workers_.database, workers_.listens);
  if (CallStats* stats = CallStats::active()) {
    database_->setCallObserver([stats](const QString& method, const plugins::DatabasePlugin::CallTimes& t) {
      using Stage = CallStats::Stage;
      const CallStats::Kind kind = CallStats::kindOf(method);
      stats->record(kind, Stage::Queue, t.started - t.queued);
      stats->record(kind, Stage::Run, t.done - t.started);
      if (t.rulesRuns > 0) {
        stats->record(kind, Stage::Retries, t.lastRules - t.firstRules);
        stats->record(kind, Stage::Commit, t.done - t.rulesEnded);
        stats->recordTries(t.rulesRuns);
      }
    });
  }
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
  const bool was = !uid_.isEmpty();
  uid_ = uid;
  if (database_) database_->setCaller(uid, email);
  // Signed in, the app may send documents; signed out, only small messages again.
  const qint64 limit = uid_.isEmpty() ? options_.maxSignedOutMessageBytes : options_.maxMessageBytes;
  socket_->setMaxAllowedIncomingMessageSize(quint64(limit));
  socket_->setMaxAllowedIncomingFrameSize(quint64(limit));
  if (uid_.isEmpty()) {
    if (was && signInTimer_ && !closed_) signInTimer_->start(reserved_ ? kReserveSignInMs : options_.signInTimeoutSeconds * 1000);
  } else if (reserved_) {
    checkAdmin();
  }
}

// A connection from the administrators' reserve stays only for an administrator: the profile
// says who is one, as the rules read it.
void Connection::checkAdmin() {
  std::weak_ptr<Gate> gate = gate_;
  const QString uid = uid_;
  workers_.database->post([gate, uid, backend = backend_] {
    bool admin = false;
    try {
      const plugins::StoredDocument profile = backend->get(QStringLiteral("users/") + uid);
      const auto role = profile.data.find(QStringLiteral("role"));
      admin = profile.exists && role != profile.data.end() && role->second == Value(QStringLiteral("admin"));
    } catch (const std::exception&) {
    }
    if (auto g = gate.lock())
      g->post([uid, admin](Connection* c) {
        if (c->uid_ == uid && !admin) c->cut(QStringLiteral("the administrators' reserve"), QWebSocketProtocol::CloseCodePolicyViolated);
      });
  });
}

// Everything that can be judged from the frame's head is judged before the payload is opened:
// an unknown caller or a connection at its limit costs the server nothing more.
void Connection::call(Frame frame) {
  const CallStats::Clock::time_point arrived = CallStats::active() ? CallStats::Clock::now() : CallStats::Clock::time_point();
  ++calls_;
  const uint32_t id = frame.id;
  const QString channel = frame.channel;
  // Question images travel as large calls for the signed-in caller, as database calls do.
  const bool database = channel == QLatin1String(channels::kDatabase) || channel == QLatin1String(channels::kImages);
  if (!plugins::relay::isRelayedChannel(channel))
    return refuseCall(id, channel, {}, s("permission-denied"), QStringLiteral("This channel is not served here."));
  if (!taking_)
    return refuseCall(id, channel, {}, s("unavailable"), QStringLiteral("The server is shutting down."));
  if (inFlight_ + openingCount_ >= options_.maxCallsInFlight)
    return refuseCall(id, channel, {}, s("resource-exhausted"), QStringLiteral("Too many calls at once."));
  if (database && frame.caller != uid_)
    return refuseCall(id, channel, {}, s("unauthenticated"),
                      QStringLiteral("The signed-in user changed while this call travelled; it was not run."));
  if (!database && frame.payload.size() > kMaxControlPayloadBytes)
    return refuseCall(id, channel, {}, s("invalid-argument"), QStringLiteral("This call is far too large."));

  if (frame.payload.size() <= kInlinePayloadBytes && openingCount_ == 0) {
    QString method;
    Value args;
    try {
      engine::envelope::openCall(frame.payload, method, args);
    } catch (const CloudException& e) {
      return refuseCall(id, channel, {}, e.code(), e.message());
    }
    return run(frame, method, args, arrived);
  }
  // Opened on a worker; the answer comes back here in the order the calls came.
  ++openingCount_;
  std::weak_ptr<Gate> gate = gate_;
  opening_->post([gate, frame = std::move(frame), arrived]() mutable {
    auto opened = std::make_shared<std::pair<QString, Value>>();
    std::optional<CloudException> failed;
    try {
      engine::envelope::openCall(frame.payload, opened->first, opened->second);
    } catch (const CloudException& e) {
      failed = e;
    }
    auto g = gate.lock();
    if (!g) return;
    g->post([frame = std::move(frame), opened, failed, arrived](Connection* c) mutable {
      --c->openingCount_;
      if (c->closed_) return;
      if (failed) return c->refuseCall(frame.id, frame.channel, {}, failed->code(), failed->message());
      // Checked again: the caller may have changed while the payload was being opened.
      if (frame.channel == QLatin1String(channels::kDatabase) && frame.caller != c->uid_)
        return c->refuseCall(frame.id, frame.channel, opened->first, s("unauthenticated"),
                             QStringLiteral("The signed-in user changed while this call travelled; it was not run."));
      if (!c->taking_)
        return c->refuseCall(frame.id, frame.channel, opened->first, s("unavailable"), QStringLiteral("The server is shutting down."));
      c->run(frame, opened->first, opened->second, arrived);
    });
  });
}

void Connection::run(const Frame& frame, const QString& method, const Value& args, CallStats::Clock::time_point arrived) {
  const uint32_t id = frame.id;
  const QString& channel = frame.channel;
  if (channel == QLatin1String(channels::kDatabase)) {
    ++inFlight_;
    std::weak_ptr<Gate> gate = gate_;
    engine::MethodResult result([gate, id, channel, method, arrived](std::optional<QByteArray> bytes) {
      CallStats* stats = CallStats::active();
      const CallStats::Clock::time_point answered = stats ? CallStats::Clock::now() : CallStats::Clock::time_point();
      if (auto g = gate.lock())
        g->post([id, channel, method, b = bytes.value_or(QByteArray()), stats, arrived, answered](Connection* c) {
          if (stats) {
            const auto now = CallStats::Clock::now();
            const CallStats::Kind kind = CallStats::kindOf(method);
            stats->record(kind, CallStats::Stage::Server, now - arrived);
            stats->record(kind, CallStats::Stage::Back, now - answered);
          }
          c->reply(id, channel, method, b);
        });
    });
    database_->call(uid_, engine::MethodCall{method, args}, result);
    return;
  }

  if (channel == QLatin1String(channels::kImages)) {
    if (frame.caller != uid_)
      return refuseCall(id, channel, method, s("unauthenticated"),
                        QStringLiteral("The signed-in user changed while this call travelled; it was not run."));
    ++inFlight_;
    std::weak_ptr<Gate> gate = gate_;
    ImageHost::shared(options_, backend_)
        ->call(uid_, engine::MethodCall{method, args}, engine::MethodResult([gate, id, channel, method](std::optional<QByteArray> bytes) {
          if (auto g = gate.lock())
            g->post([id, channel, method, b = bytes.value_or(QByteArray())](Connection* c) { c->reply(id, channel, method, b); });
        }));
    return;
  }

  QString opened;  // a stream this call adds, to be taken back if the listen is refused
  const bool events = channel == QLatin1String(channels::kDatabaseEvents) || channel == QLatin1String(channels::kAuthEvents);
  if (events && method == QLatin1String("listen")) {
    const QString stream = channel + QLatin1Char('/') + args["id"].toString();
    if (!streams_.count(stream)) {
      if (int(streams_.size()) >= options_.maxListeners)
        return refuseCall(id, channel, method, s("resource-exhausted"), QStringLiteral("Too many listens at once."));
      // Checked and counted in one step: the account's other connections may be opening
      // theirs on other threads at the same moment.
      if (!openListen(stream))
        return refuseCall(id, channel, method, s("resource-exhausted"), QStringLiteral("Too many listens at once for this account."));
      opened = stream;
    }
  } else if (events && method == QLatin1String("cancel")) {
    endListen(channel + QLatin1Char('/') + args["id"].toString());
  }
  ++inFlight_;
  // Replies of the messenger come on this thread; the connection owns the messenger, so it is
  // there to take them.
  messenger_->send(channel, frame.payload, [this, id, channel, method, opened](std::optional<QByteArray> bytes) {
    reply(id, channel, method, bytes.value_or(engine::envelope::error(s("unimplemented"), QStringLiteral("Nothing serves this channel."))),
          opened);
  });
}

bool Connection::openListen(const QString& stream) {
  if (!shared_->openListen(uid_, options_.maxListenersPerAccount)) return false;
  streams_[stream] = uid_;
  return true;
}

void Connection::endListen(const QString& stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  shared_->endListen(it->second);
  streams_.erase(it);
}

void Connection::reply(uint32_t id, const QString& channel, const QString& method, const QByteArray& bytes,
                       const QString& listenedStream) {
  --inFlight_;
  if (bytes.size() <= kPeekBytes) {
    try {
      engine::envelope::openReply(bytes);
    } catch (const CloudException& e) {
      if (isRefusal(e.code())) logRefused(channel, method, e.code());
      // A refused listen is no open listen: it counts against no limit.
      if (!listenedStream.isEmpty()) endListen(listenedStream);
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
      if (engine::envelope::openEvent(bytes).kind != engine::envelope::Event::Kind::Data) endListen(channel);
    } catch (const CloudException&) {
    }
  }
  send(Frame{Kind::Push, 0, channel, {}, bytes});
}

void Connection::sendSessionToken(const QString& token) {
  // An empty token: the sign-in ended. Nothing more runs for it from now on, before the app
  // hears of it (the report of the change may still be on its way from the worker).
  if (token.isEmpty()) setCaller(QString(), QString());
  send(Frame{Kind::Session, 0, {}, {}, token.toLatin1()});
}

void Connection::send(const Frame& frame) {
  if (closed_) return;
  socket_->sendBinaryMessage(plugins::relay::encode(frame));
  // Both kinds of socket count what the kernel has not taken, over TLS as the plain text still
  // queued (direct_tls_socket.h). Checked after the write, so that the last message past the cap
  // is not the one the reader gets away with.
  if (socket_->bytesToWrite() > kMaxBacklogBytes) cut(QStringLiteral("too slow a reader"), QWebSocketProtocol::CloseCodeAbnormalDisconnection);
}

}  // namespace zel::server
