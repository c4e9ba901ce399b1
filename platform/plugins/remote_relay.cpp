#include "platform/plugins/remote_relay.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkInformation>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QWebSocket>

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/engine/envelope.h"
#include "platform/engine/event_channel.h"
#include "platform/identity/secrets.h"
#include "platform/plugins/relay_frames.h"

namespace zel::plugins {

namespace {

using relay::Frame;
using relay::Kind;

QString s(const char* text) { return QString::fromLatin1(text); }

constexpr qint64 kMaxTokenBytes = 256;
// Events are opened to follow the signed-in user and notice ended streams; a large one is a
// snapshot of documents, which is neither.
constexpr qsizetype kPeekBytes = 1024;

QByteArray unavailable() {
  return engine::envelope::error(s("unavailable"), QStringLiteral("The server cannot be reached right now."));
}

QString stateName(RemoteRelay::Status::State state) {
  switch (state) {
    case RemoteRelay::Status::State::up:
      return s("up");
    case RemoteRelay::Status::State::down:
      return s("down");
    default:
      return s("connecting");
  }
}

Value statusValue(const RemoteRelay::Status& st) {
  return Value::Map{{s("state"), stateName(st.state)}, {s("code"), st.code}, {s("reason"), st.reason}};
}

// The names a certificate is for, for the sentence that says it names another host.
QString certificateNames(const QSslCertificate& cert) {
  QStringList names;
  const auto alt = cert.subjectAlternativeNames();
  for (auto it = alt.cbegin(); it != alt.cend(); ++it) names.append(it.value());
  if (names.isEmpty()) names = cert.subjectInfo(QSslCertificate::CommonName);
  names.removeDuplicates();
  return names.join(s(", "));
}

}  // namespace

// The app's listens on the link's event channel: each hears the state now, then every change.
struct RemoteRelay::LinkSinks {
  std::map<int, std::shared_ptr<engine::EventChannel::EventSink>> sinks;
  int next = 0;
};

QString RemoteRelay::defaultSessionFile(const QUrl& url) {
  const QString name = QString::fromLatin1(identity::sha256(url.toString(QUrl::RemoveUserInfo)).toHex().left(32));
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/sessions/remote-") + name;
}

RemoteRelay::RemoteRelay(engine::Messenger* messenger, Options options, QObject* parent)
    : QObject(parent), messenger_(messenger), options_(std::move(options)), retryMs_(options_.firstRetryMs) {
  if (options_.sessionFile.isEmpty()) options_.sessionFile = defaultSessionFile(options_.url);
  for (const char* channel :
       {channels::kDatabase, channels::kDatabaseEvents, channels::kAuth, channels::kAuthEvents, channels::kImages}) {
    const QString name = s(channel);
    messenger_->setHandler(name, [this, name](const QByteArray& bytes, engine::Messenger::Reply reply) {
      onAppMessage(name, bytes, std::move(reply));
    });
  }
  retry_.setSingleShot(true);
  connect(&retry_, &QTimer::timeout, this, &RemoteRelay::connectNow);
  keepAlive_.setInterval(options_.pingMs);
  connect(&keepAlive_, &QTimer::timeout, this, &RemoteRelay::onKeepAlive);
  serveLinkChannels();
  // A network that comes back (cable in, Wi-Fi joined) is worth a try at once rather than at
  // the next back-off step. Not every machine has a backend that reports it; then the back-off
  // alone finds the server.
  if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
    if (auto* info = QNetworkInformation::instance())
      connect(info, &QNetworkInformation::reachabilityChanged, this, [this](QNetworkInformation::Reachability r) {
        if (r != QNetworkInformation::Reachability::Disconnected) reconnectNow();
      });
  }
  connectNow();
}

void RemoteRelay::serveLinkChannels() {
  sinks_ = std::make_shared<LinkSinks>();
  std::weak_ptr<LinkSinks> weakSinks = sinks_;
  QPointer<RemoteRelay> self(this);
  // Listens are opened on the messenger's thread, which is this object's.
  engine::EventChannel(messenger_, s(channels::kLinkEvents))
      .setStreamHandler([self, weakSinks](const Value&, std::shared_ptr<engine::EventChannel::EventSink> sink)
                            -> std::function<void()> {
        auto sinks = weakSinks.lock();
        if (!self || !sinks) {
          sink->error(s("unavailable"), QStringLiteral("The link to the server has shut down."));
          return {};
        }
        const int id = ++sinks->next;
        sinks->sinks[id] = sink;
        sink->success(statusValue(self->status_));
        return [weakSinks, id] {
          if (auto s = weakSinks.lock()) s->sinks.erase(id);
        };
      });
  engine::MethodChannel(messenger_, s(channels::kLink))
      .setMethodCallHandler([self](const engine::MethodCall& call, const engine::MethodResult& result) {
        if (!self) return result.error(s("unavailable"), QStringLiteral("The link to the server has shut down."));
        if (call.method != QLatin1String("reconnect")) return result.notImplemented();
        if (self->connected_) return result.success(statusValue(self->status_));
        // Answered once this try has ended, either way.
        self->reconnectWaiters_.push_back(result);
        self->reconnectNow();
      });
}

void RemoteRelay::reconnectNow() {
  if (closing_ || connected_ || trying_) return;
  retry_.stop();
  retryMs_ = options_.firstRetryMs;
  connectNow();
}

QString RemoteRelay::where() const {
  return QStringLiteral("%1:%2").arg(options_.url.host()).arg(options_.url.port(options_.url.scheme() == QLatin1String("wss") ? 443 : 80));
}

void RemoteRelay::setStatus(Status::State state, const QString& code, const QString& reason) {
  const bool same = status_.state == state && status_.code == code && status_.reason == reason;
  status_ = Status{state, code, reason};
  if (state == Status::State::down && reason != loggedReason_) {
    // Once per reason: the office reads why in the log as on the page, not once per try.
    loggedReason_ = reason;
    qWarning().noquote() << "[server link]" << reason;
  } else if (state == Status::State::up) {
    if (!loggedReason_.isEmpty()) qWarning().noquote() << "[server link] connected to" << where();
    loggedReason_.clear();
  }
  if (state != Status::State::connecting) {
    auto waiters = std::move(reconnectWaiters_);
    reconnectWaiters_.clear();
    for (const auto& w : waiters) w.success(statusValue(status_));
  }
  if (same) return;
  if (sinks_) {
    const Value v = statusValue(status_);
    for (auto& [id, sink] : sinks_->sinks) sink->success(v);
  }
  emit statusChanged();
}

RemoteRelay::~RemoteRelay() {
  closing_ = true;
  if (messenger_) {
    for (const char* channel : {channels::kDatabase, channels::kDatabaseEvents, channels::kAuth, channels::kAuthEvents,
                                channels::kImages, channels::kLink, channels::kLinkEvents})
      messenger_->setHandler(s(channel), {});
  }
  if (sinks_) {
    for (auto& [id, sink] : sinks_->sinks) sink->endOfStream();
    sinks_->sinks.clear();
  }
  for (const auto& w : reconnectWaiters_) w.error(s("unavailable"), QStringLiteral("The link to the server has shut down."));
  if (socket_) {
    socket_->disconnect(this);
    socket_->abort();
  }
  for (auto& [id, p] : pending_) p.reply(unavailable());
}

void RemoteRelay::connectNow() {
  if (closing_) return;
  retry_.stop();
  if (socket_) {
    socket_->disconnect(this);
    socket_->abort();
    socket_.release()->deleteLater();
  }
  trying_ = true;
  ++attempt_;
  if (status_.state != Status::State::down) setStatus(Status::State::connecting);
  socket_ = std::make_unique<QWebSocket>();
  if (options_.url.scheme() == QLatin1String("wss")) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!options_.caFile.isEmpty()) {
      const auto authorities = QSslCertificate::fromPath(options_.caFile, QSsl::Pem);
      if (authorities.isEmpty()) {
        // Trusting nothing would fail every try with a less helpful sentence.
        socket_.reset();
        fail(s("untrusted"), QStringLiteral("The authority file %1 (server.caFile) cannot be read or holds no certificate.")
                                 .arg(QDir::toNativeSeparators(options_.caFile)));
        return;
      }
      tls.setCaCertificates(authorities);
    }
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    socket_->setSslConfiguration(tls);
  }
  QWebSocket* socket = socket_.get();
  connect(socket, &QWebSocket::connected, this, &RemoteRelay::onConnected);
  connect(socket, &QWebSocket::disconnected, this, &RemoteRelay::onDisconnected);
  connect(socket, &QWebSocket::binaryMessageReceived, this, &RemoteRelay::onFrame);
  // Any piece of any message, or a pong, shows the server is there: a large snapshot that
  // takes long to arrive is not a stall.
  connect(socket, &QWebSocket::binaryFrameReceived, this, [this] { heard_.start(); });
  connect(socket, &QWebSocket::pong, this, [this] { heard_.start(); });
  connect(socket, &QWebSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
    // Never ignored: a server that cannot prove itself with the configured authority is not ours.
    bool untrusted = false;
    const QSslError* mismatch = nullptr;
    for (const QSslError& e : errors) {
      if (e.error() == QSslError::HostNameMismatch)
        mismatch = &e;
      else
        untrusted = true;
    }
    const QString authority = options_.caFile.isEmpty()
                                  ? QStringLiteral("this computer's trusted authorities")
                                  : QStringLiteral("the authority in %1 (server.caFile)").arg(QDir::toNativeSeparators(options_.caFile));
    if (untrusted || !mismatch)
      fail(s("untrusted"), QStringLiteral("The server at %1 has a certificate that is not signed by %2.").arg(where(), authority));
    else
      fail(s("wrong-host"), QStringLiteral("The server's certificate is for %1, not for %2, the name this computer uses.")
                                .arg(certificateNames(mismatch->certificate()), options_.url.host()));
  });
  connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
          [this](QAbstractSocket::SocketError error) { failFor(error); });
  heard_.start();
  keepAlive_.start();
  socket->open(options_.url);
}

void RemoteRelay::fail(const QString& code, const QString& reason) {
  if (closing_ || (!trying_ && !connected_)) return;  // this try or link has ended already
  const bool was = connected_;
  trying_ = false;
  connected_ = false;
  keepAlive_.stop();
  emit linkFailed(reason);
  if (socket_) {
    socket_->disconnect(this);
    socket_->abort();
    socket_.release()->deleteLater();
  }
  auto failed = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : failed) p.reply(unavailable());
  setStatus(Status::State::down, code, reason);
  if (was) emit connectedChanged(false);
  if (closing_ || retry_.isActive()) return;
  retry_.start(retryMs_);
  retryMs_ = std::min(retryMs_ * 2, options_.maxRetryMs);
}

// Pings while a link is up, and watches a try that is being made: either, silent for too long,
// is given up and a new link is tried at once.
void RemoteRelay::onKeepAlive() {
  if (!socket_ || (!trying_ && !connected_)) {
    keepAlive_.stop();
    return;
  }
  if (!connected_) {
    if (heard_.elapsed() >= options_.connectTimeoutMs)
      fail(s("stalled"), QStringLiteral("The server at %1 did not answer in time.").arg(where()));
    return;
  }
  if (heard_.elapsed() >= options_.deadAfterMs) {
    retryMs_ = options_.firstRetryMs;  // it was there a moment ago: the next try comes soon
    fail(s("stalled"), QStringLiteral("The server at %1 stopped answering.").arg(where()));
    return;
  }
  socket_->ping();
}

void RemoteRelay::onConnected() {
  heard_.start();
  const auto token = identity::readSmallFile(options_.sessionFile, kMaxTokenBytes);
  socket_->sendBinaryMessage(relay::encode(Frame{Kind::Hello, 0, {}, {}, token ? token->trimmed() : QByteArray()}));
}

// The link is up once the server has said who the connection is signed in as.
void RemoteRelay::onWelcome(const QString& caller) {
  // Until the app has heard who is signed in, it means whoever its kept sign-in restored.
  if (!uidKnown_) uid_ = caller;
  connected_ = true;
  trying_ = false;
  retryMs_ = options_.firstRetryMs;
  setStatus(Status::State::up);
  // The app's open listens start again on the new link; their first events are fresh
  // snapshots, for the caller the server now knows.
  const auto streams = streams_;
  for (const auto& [channel, stream] : streams) {
    const QString streamChannel = channel;
    sendCall(stream.channel, stream.listen, [this, streamChannel](std::optional<QByteArray> answer) {
      if (!answer) return;
      try {
        engine::envelope::openReply(*answer);
      } catch (const CloudException& e) {
        if (e.code() == QLatin1String("unavailable")) return;  // the link dropped again: retried then
        // Refused now (too many listens, say): the app's stream ends with the reason.
        if (streams_.erase(streamChannel) && messenger_)
          messenger_->send(streamChannel, engine::envelope::error(e.code(), e.message()));
      }
    });
  }
  emit connectedChanged(true);
}

// The socket may say it is closed before it says why: the reason is taken from it either way.
void RemoteRelay::onDisconnected() {
  const auto error = socket_ ? socket_->error() : QAbstractSocket::UnknownSocketError;
  if (error == QAbstractSocket::UnknownSocketError && trying_) {
    // A try that ends with no reason yet: the error that says why (the name did not resolve,
    // say) follows this signal. Judged once it has had its turn.
    QTimer::singleShot(0, this, [this, attempt = attempt_] {
      if (attempt == attempt_) failFor(socket_ ? socket_->error() : QAbstractSocket::UnknownSocketError);
    });
    return;
  }
  failFor(error);
}

void RemoteRelay::failFor(QAbstractSocket::SocketError error) {
  const QString host = options_.url.host();
  switch (error) {
    case QAbstractSocket::HostNotFoundError:
      return fail(s("unresolved"), QStringLiteral("The server name %1 does not resolve on this computer.").arg(host));
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::SocketTimeoutError:
      return fail(s("unreachable"), QStringLiteral("Cannot connect to the server at %1.").arg(where()));
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
      return fail(s("tls"), QStringLiteral("The secure connection to %1 failed: %2").arg(where(), socket_ ? socket_->errorString() : QString()));
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::UnknownSocketError:
      // A link that was up and is closed by the server; or one closed before it was welcomed.
      return fail(s(connected_ ? "closed" : "unreachable"),
                  connected_ ? QStringLiteral("The server at %1 closed the connection.").arg(where())
                             : QStringLiteral("Cannot connect to the server at %1.").arg(where()));
    default:
      return fail(s("unreachable"),
                  QStringLiteral("Cannot connect to the server at %1 (%2).").arg(where(), socket_ ? socket_->errorString() : QString()));
  }
}

void RemoteRelay::onAppMessage(const QString& channel, const QByteArray& bytes, engine::Messenger::Reply reply) {
  const bool events = channel == QLatin1String(channels::kDatabaseEvents) || channel == QLatin1String(channels::kAuthEvents);
  if (events) {
    QString method;
    Value args;
    try {
      engine::envelope::openCall(bytes, method, args);
    } catch (const CloudException& e) {
      reply(engine::envelope::error(e.code(), e.message()));
      return;
    }
    const QString stream = channel + QLatin1Char('/') + args["id"].toString();
    if (method == QLatin1String("listen")) {
      streams_[stream] = Stream{channel, bytes};
      // Opened on the server when the link is back.
      if (!connected_) return reply(engine::envelope::ok(Value()));
    } else if (method == QLatin1String("cancel")) {
      streams_.erase(stream);
      if (!connected_) return reply(engine::envelope::ok(Value()));
    }
  }
  if (!connected_) return reply(unavailable());
  sendCall(channel, bytes, std::move(reply));
}

void RemoteRelay::sendCall(const QString& channel, const QByteArray& bytes, engine::Messenger::Reply reply) {
  const uint32_t id = ++nextId_;
  pending_[id] = Pending{std::move(reply), channel};
  socket_->sendBinaryMessage(relay::encode(Frame{Kind::Call, id, channel, uid_, bytes}));
}

void RemoteRelay::onFrame(const QByteArray& bytes) {
  const auto frame = relay::decode(bytes);
  if (!frame) return;
  switch (frame->kind) {
    case Kind::Reply: {
      auto it = pending_.find(frame->id);
      if (it == pending_.end()) return;
      Pending p = std::move(it->second);
      pending_.erase(it);
      // The caller changes before the app hears of it, so that its next call carries it.
      if (p.channel == QLatin1String(channels::kAuth)) noteAuthState(frame->payload, false);
      p.reply(frame->payload);
      return;
    }
    case Kind::Push: {
      const QString parent = relay::streamParent(frame->channel);
      if (parent.isEmpty() || !streams_.count(frame->channel) || !messenger_) return;
      if (parent == QLatin1String(channels::kAuthEvents)) noteAuthState(frame->payload, true);
      if (frame->payload.size() <= kPeekBytes) {
        try {
          if (engine::envelope::openEvent(frame->payload).kind != engine::envelope::Event::Kind::Data)
            streams_.erase(frame->channel);
        } catch (const CloudException&) {
        }
      }
      messenger_->send(frame->channel, frame->payload);
      return;
    }
    case Kind::Session:
      keepToken(frame->payload);
      return;
    case Kind::Welcome:
      if (!connected_) onWelcome(frame->caller);
      return;
    default:
      return;
  }
}

void RemoteRelay::noteAuthState(const QByteArray& bytes, bool isEvent) {
  try {
    Value state;
    if (isEvent) {
      const auto e = engine::envelope::openEvent(bytes);
      if (e.kind != engine::envelope::Event::Kind::Data) return;
      state = e.value;
    } else {
      state = engine::envelope::openReply(bytes);
    }
    if (!state.isMap() || !state.toMap().count(s("user"))) return;
    const Value& user = state["user"];
    uid_ = user.isMap() ? user["uid"].toString() : QString();
    uidKnown_ = true;
  } catch (const CloudException&) {
    // an error answer changes nobody
  }
}

void RemoteRelay::keepToken(const QByteArray& token) {
  if (token.isEmpty()) {
    QFile::remove(options_.sessionFile);
    return;
  }
  try {
    identity::ensurePrivateFolder(QFileInfo(options_.sessionFile).absolutePath());
    identity::writePrivateFile(options_.sessionFile, token);
  } catch (const CloudException&) {
    // The sign-in stands for this run; only the next start asks again.
    qWarning("[relay] the sign-in could not be kept for the next start");
  }
}

}  // namespace zel::plugins
