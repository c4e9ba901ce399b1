#pragma once
// Method calls over a messenger channel: a method name and Value arguments in, a Value result
// or an error (code + message) out. A channel without a handler answers with
// CloudException("channel-error", "… <channel name> …").
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>

#include "platform/base/errors.h"
#include "platform/base/value.h"
#include "platform/engine/messenger.h"

namespace zel::engine {

struct MethodCall {
  QString method;
  Value args;
};

// The handler's one-shot answer; copies share it. Safe from any thread; a second answer is
// ignored.
class MethodResult {
 public:
  explicit MethodResult(Messenger::Reply reply);
  void success(const Value& result = {}) const;
  void error(const QString& code, const QString& message) const;
  void notImplemented() const;  // code "unimplemented"

 private:
  struct State;
  std::shared_ptr<State> s_;
};

class MethodChannel {
 public:
  MethodChannel(Messenger* messenger, QString name);
  const QString& name() const { return name_; }

  // Throws CloudException with the handler's code, "channel-error" without a handler, or
  // "invalid-argument" for an undecodable reply.
  QCoro::Task<Value> invoke(const QString& method, const Value& args = {}) const;
  void invoke(const QString& method, const Value& args, std::function<void(const Value&)> onResult,
              std::function<void(const CloudException&)> onError) const;

  using CallHandler = std::function<void(const MethodCall& call, const MethodResult& result)>;
  // Undecodable calls are answered with "invalid-argument" before they reach the handler.
  void setMethodCallHandler(CallHandler handler) const;

 private:
  Messenger* messenger_;
  QString name_;
};

}  // namespace zel::engine
