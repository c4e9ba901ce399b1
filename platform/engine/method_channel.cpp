/*
 * Encodes method calls as envelope bytes, sends them through a Messenger and turns the reply into
 * a Value result or a CloudException; on the serving side it decodes incoming bytes, hands them to
 * a CallHandler with a MethodResult, and turns the handler's answer or exception back into
 * envelope bytes. Copies of a MethodResult share one State, whose atomic flag lets only the first
 * answer through and whose destructor answers "internal" when no copy answered. The coroutine
 * invoke is built on the callback invoke through a Completer.
 */
#include "platform/engine/method_channel.h"

#include <atomic>

#include "platform/base/stream.h"
#include "platform/base/task.h"
#include "platform/engine/envelope.h"

namespace zel::engine {

struct MethodResult::State {
  Messenger::Reply reply;
  std::atomic<bool> answered{false};

  void answer(const QByteArray& bytes) {
    // exchange returns the previous value, so among threads answering at once exactly one sees
    // false and sends.
    if (answered.exchange(true)) return;
    if (reply) reply(bytes);
  }
  // A handler that lets go of every copy of its result can no longer answer: tell the caller
  // instead of leaving its call open for ever.
  ~State() {
    if (!answered.exchange(true) && reply)
      reply(envelope::error(QStringLiteral("internal"), QStringLiteral("The call ended without an answer.")));
  }
};

// State lives as long as the last MethodResult copy, so its destructor runs only when no holder
// can answer any more.
MethodResult::MethodResult(Messenger::Reply reply) : s_(std::make_shared<State>()) { s_->reply = std::move(reply); }

void MethodResult::success(const Value& result) const { s_->answer(envelope::ok(result)); }

void MethodResult::error(const QString& code, const QString& message) const {
  s_->answer(envelope::error(code, message));
}

void MethodResult::notImplemented() const {
  error(QStringLiteral("unimplemented"), QStringLiteral("The method is not implemented."));
}

MethodChannel::MethodChannel(Messenger* messenger, QString name) : messenger_(messenger), name_(std::move(name)) {}

void MethodChannel::invoke(const QString& method, const Value& args, std::function<void(const Value&)> onResult,
                           std::function<void(const CloudException&)> onError) const {
  // Failures are reported from the event queue too, so callers see one behaviour only.
  auto failLater = [onError](const CloudException& e) {
    if (onError) zel::detail::postToUiThread([onError, e] { onError(e); });
  };
  // Without a messenger the call fails through onError without sending anything.
  if (!messenger_) {
    failLater(CloudException(QStringLiteral("channel-error"),
                             QStringLiteral("No messenger serves channel \"%1\".").arg(name_)));
    return;
  }
  QByteArray bytes;
  try {
    // A CloudException thrown while encoding the arguments is reported the same deferred way as a
    // missing messenger.
    bytes = envelope::call(method, args);
  } catch (const CloudException& e) {
    failLater(e);
    return;
  }
  // The name is copied into the reply lambda so the reply can still name the channel after this
  // MethodChannel is gone.
  const QString channel = name_;
  messenger_->send(channel, bytes,
                   [channel, onResult = std::move(onResult), onError = std::move(onError)](std::optional<QByteArray> reply) {
                     // nullopt is the messenger's answer for a channel with no handler.
                     if (!reply) {
                       if (onError)
                         onError(CloudException(QStringLiteral("channel-error"),
                                                QStringLiteral("No handler is registered on channel \"%1\".").arg(channel)));
                       return;
                     }
                     Value result;
                     try {
                       // An error envelope or undecodable bytes both reach onError through this
                       // catch.
                       result = envelope::openReply(*reply);
                     } catch (const CloudException& e) {
                       if (onError) onError(e);
                       return;
                     }
                     if (onResult) onResult(result);
                   });
}

QCoro::Task<Value> MethodChannel::invoke(const QString& method, const Value& args) const {
  // Everything this needs from the channel is taken before the first suspension: the channel
  // object is often a temporary.
  Completer<Value> done;
  // Each lambda keeps its own copy of done, made mutable so complete and completeError can be
  // called on it.
  invoke(
      method, args, [done](const Value& v) mutable { done.complete(v); },
      [done](const CloudException& e) mutable { done.completeError(std::make_exception_ptr(e)); });
  co_return co_await done;
}

void MethodChannel::setMethodCallHandler(CallHandler handler) const {
  // Without a messenger the handler is dropped without a word.
  if (!messenger_) return;
  if (!handler) {
    messenger_->setHandler(name_, {});
    return;
  }
  messenger_->setHandler(name_, [handler = std::move(handler)](const QByteArray& message, Messenger::Reply reply) {
    MethodCall call;
    try {
      envelope::openCall(message, call.method, call.args);
    } catch (const CloudException& e) {
      // Answered on the raw reply, before any MethodResult exists, so no second "internal" answer
      // follows.
      reply(envelope::error(e.code(), e.message()));
      return;
    }
    // From here result owns the reply; if the handler neither answers nor keeps a copy, State's
    // destructor answers "internal" once result leaves scope.
    const MethodResult result(std::move(reply));
    // A throwing handler answers with its error (a second answer after it is ignored).
    try {
      handler(call, result);
    } catch (const CloudException& e) {
      result.error(e.code(), e.message());
    } catch (const std::exception& e) {
      result.error(QStringLiteral("internal"), QString::fromUtf8(e.what()));
    } catch (...) {
      result.error(QStringLiteral("internal"), QStringLiteral("The handler failed."));
    }
  });
}

}  // namespace zel::engine
