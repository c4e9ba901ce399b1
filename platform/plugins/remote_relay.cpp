#include "platform/plugins/remote_relay.h"

#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QWebSocket>

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/engine/envelope.h"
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

}  // namespace

QString RemoteRelay::defaultSessionFile(const QUrl& url) {
  const QString name = QString::fromLatin1(identity::sha256(url.toString(QUrl::RemoveUserInfo)).toHex().left(32));
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/sessions/remote-") + name;
}

RemoteRelay::RemoteRelay(engine::Messenger* messenger, Options options, QObject* parent)
    : QObject(parent), messenger_(messenger), options_(std::move(options)), retryMs_(options_.firstRetryMs) {
  if (options_.sessionFile.isEmpty()) options_.sessionFile = defaultSessionFile(options_.url);
  for (const char* channel : {channels::kDatabase, channels::kDatabaseEvents, channels::kAuth, channels::kAuthEvents}) {
    const QString name = s(channel);
    messenger_->setHandler(name, [this, name](const QByteArray& bytes, engine::Messenger::Reply reply) {
      onAppMessage(name, bytes, std::move(reply));
    });
  }
  retry_.setSingleShot(true);
  connect(&retry_, &QTimer::timeout, this, &RemoteRelay::connectNow);
  connectNow();
}

RemoteRelay::~RemoteRelay() {
  closing_ = true;
  if (messenger_) {
    for (const char* channel : {channels::kDatabase, channels::kDatabaseEvents, channels::kAuth, channels::kAuthEvents})
      messenger_->setHandler(s(channel), {});
  }
  if (socket_) {
    socket_->disconnect(this);
    socket_->abort();
  }
  for (auto& [id, p] : pending_) p.reply(unavailable());
}

void RemoteRelay::connectNow() {
  if (closing_) return;
  if (socket_) {
    socket_->disconnect(this);
    socket_.release()->deleteLater();
  }
  socket_ = std::make_unique<QWebSocket>();
  if (options_.url.scheme() == QLatin1String("wss")) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    if (!options_.caFile.isEmpty()) tls.setCaCertificates(QSslCertificate::fromPath(options_.caFile, QSsl::Pem));
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    socket_->setSslConfiguration(tls);
  }
  connect(socket_.get(), &QWebSocket::connected, this, &RemoteRelay::onConnected);
  connect(socket_.get(), &QWebSocket::disconnected, this, &RemoteRelay::onDisconnected);
  connect(socket_.get(), &QWebSocket::binaryMessageReceived, this, &RemoteRelay::onFrame);
  connect(socket_.get(), &QWebSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
    // Never ignored: a server that cannot prove itself with the configured authority is not ours.
    emit linkFailed(errors.isEmpty() ? QStringLiteral("TLS failed") : errors.first().errorString());
  });
  connect(socket_.get(), QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
          [this](QAbstractSocket::SocketError) { emit linkFailed(socket_->errorString()); });
  socket_->open(options_.url);
}

void RemoteRelay::onConnected() {
  retryMs_ = options_.firstRetryMs;
  const auto token = identity::readSmallFile(options_.sessionFile, kMaxTokenBytes);
  socket_->sendBinaryMessage(relay::encode(Frame{Kind::Hello, 0, {}, {}, token ? token->trimmed() : QByteArray()}));
}

// The link is up once the server has said who the connection is signed in as.
void RemoteRelay::onWelcome(const QString& caller) {
  // Until the app has heard who is signed in, it means whoever its kept sign-in restored.
  if (!uidKnown_) uid_ = caller;
  connected_ = true;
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

void RemoteRelay::onDisconnected() {
  const bool was = connected_;
  connected_ = false;
  auto failed = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : failed) p.reply(unavailable());
  if (was) emit connectedChanged(false);
  if (closing_) return;
  retry_.start(retryMs_);
  retryMs_ = std::min(retryMs_ * 2, options_.maxRetryMs);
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
