#include "platform/engine/messenger.h"

#include "platform/engine/envelope.h"

#include <QDebug>
#include <QMetaObject>
#include <atomic>
#include <exception>
#include <utility>

namespace zel::engine {

namespace detail {

// The way into the messenger's thread. Replies and sends from worker threads hold it, not the
// messenger, so that a late reply after the messenger is gone finds a closed box instead of a
// dangling pointer.
struct Mailbox {
  std::mutex m;
  Messenger* target = nullptr;

  // Queues fn to run on the messenger's thread; false when the messenger is gone.
  bool post(std::function<void()> fn) {
    std::lock_guard lock(m);
    if (!target) return false;
    // Holding the lock keeps the messenger alive until the event is queued; Qt drops queued
    // events of an object that is destroyed later.
    QMetaObject::invokeMethod(target, std::move(fn), Qt::QueuedConnection);
    return true;
  }
  void close() {
    std::lock_guard lock(m);
    target = nullptr;
  }
};

}  // namespace detail

namespace {

// One reply per message: the first call is delivered on the messenger's thread, later calls are
// dropped.
Messenger::Reply onceOnMessengerThread(std::shared_ptr<detail::Mailbox> box, Messenger::Reply reply) {
  auto used = std::make_shared<std::atomic<bool>>(false);
  return [box = std::move(box), reply = std::move(reply), used](std::optional<QByteArray> answer) {
    if (used->exchange(true)) return;
    if (!reply) return;
    box->post([reply, answer = std::move(answer)] { reply(answer); });
  };
}

}  // namespace

Messenger::Messenger(QObject* parent) : QObject(parent), mailbox_(std::make_shared<detail::Mailbox>()) {
  mailbox_->target = this;
}

Messenger::~Messenger() {
  mailbox_->close();
  // Handlers are released while the messenger is still whole: their clean-ups may call back
  // into it (a host stream handler ends its open streams, say).
  QHash<QString, Handler> handlers;
  FallbackHandler fallback;
  {
    std::lock_guard lock(handlersMutex_);
    handlers.swap(handlers_);
    fallback.swap(fallback_);
  }
  handlers.clear();
  fallback = nullptr;
}

void Messenger::send(const QString& channel, const QByteArray& message, Reply reply) {
  mailbox_->post([this, channel, message, reply = onceOnMessengerThread(mailbox_, std::move(reply))] {
    deliver(channel, message, reply);
  });
}

Messenger::SendFunction Messenger::sender() const {
  std::weak_ptr<detail::Mailbox> weak = mailbox_;
  return [weak](const QString& channel, const QByteArray& message, Reply reply) {
    auto box = weak.lock();
    if (!box) return;
    box->post([box, channel, message, reply = onceOnMessengerThread(box, std::move(reply))] {
      // Runs on the messenger's thread, so the target is alive while the event runs.
      box->target->deliver(channel, message, reply);
    });
  };
}

void Messenger::deliver(const QString& channel, const QByteArray& message, const Reply& reply) {
  Handler handler;
  FallbackHandler fallback;
  {
    std::lock_guard lock(handlersMutex_);
    handler = handlers_.value(channel);
    if (!handler) fallback = fallback_;
  }
  if (!handler && fallback) {
    handler = [&fallback, &channel](const QByteArray& message, Reply reply) { fallback(channel, message, std::move(reply)); };
  }
  if (!handler) {
    reply(std::nullopt);
    return;
  }
  // An exception must not unwind into the event loop, nor leave the caller waiting for ever (a
  // server counts its calls in flight until they are answered): it is answered "internal",
  // unless the handler answered before it threw.
  try {
    handler(message, reply);
  } catch (const std::exception& e) {
    qWarning().noquote() << "handler of channel" << channel << "threw:" << e.what();
    reply(envelope::error(QStringLiteral("internal"), QString::fromUtf8(e.what())));
  } catch (...) {
    qWarning().noquote() << "handler of channel" << channel << "threw";
    reply(envelope::error(QStringLiteral("internal"), QStringLiteral("The handler failed.")));
  }
}

void Messenger::setHandler(const QString& channel, Handler handler) {
  Handler old;  // released outside the lock: its captures may send or set handlers
  std::lock_guard lock(handlersMutex_);
  if (handler) {
    auto it = handlers_.find(channel);
    if (it != handlers_.end()) {
      old = std::move(*it);
      *it = std::move(handler);
    } else {
      handlers_.insert(channel, std::move(handler));
    }
  } else {
    old = handlers_.take(channel);
  }
}

void Messenger::setFallbackHandler(FallbackHandler handler) {
  FallbackHandler old;  // released outside the lock, as in setHandler
  std::lock_guard lock(handlersMutex_);
  old = std::exchange(fallback_, std::move(handler));
}

bool Messenger::hasHandler(const QString& channel) const {
  std::lock_guard lock(handlersMutex_);
  return handlers_.contains(channel);
}

}  // namespace zel::engine
