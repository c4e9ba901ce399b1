/*
 * Sends analytics calls over a method channel. Each public method builds its argument map in a
 * plain helper and hands it to call(), which opens a channel on the messenger chosen at that
 * moment and awaits the host's reply.
 */
#include "platform/cloud/analytics.h"

#include "platform/base/channel_names.h"
#include "platform/cloud/cloud_app.h"
#include "platform/engine/method_channel.h"

namespace zel::cloud {

namespace {
QString s(const char* text) { return QString::fromLatin1(text); }
Value optionalText(const std::optional<QString>& v) { return v ? Value(*v) : Value(); }

// Argument maps are built outside the coroutines: gcc 12 mishandles braced temporaries there.
Value eventArgs(const QString& name, Value::Map parameters) {
  // Only the name and the parameters are sent; an empty parameters map still goes out as an empty
  // map.
  return Value(Value::Map{{s("name"), name}, {s("parameters"), Value(std::move(parameters))}});
}
Value userIdArgs(const std::optional<QString>& id) { return Value(Value::Map{{s("id"), optionalText(id)}}); }
Value propertyArgs(const QString& name, const std::optional<QString>& value) {
  return Value(Value::Map{{s("name"), name}, {s("value"), optionalText(value)}});
}
}  // namespace

Analytics Analytics::instance() {
  // Called only for its throw; the result is dropped, and the returned client keeps a null
  // messenger so it looks the app up again at every call.
  CloudApp::messenger();  // throws "no-app" while there is no default app
  return Analytics();
}

Analytics::Analytics(engine::Messenger* messenger) : messenger_(messenger) {}

engine::Messenger* Analytics::messenger() const { return messenger_ ? messenger_ : CloudApp::messenger(); }

QCoro::Task<> Analytics::call(QString method, Value args) const {
  engine::MethodChannel channel(messenger(), s(channels::kAnalytics));
  co_await channel.invoke(method, args);
}

QCoro::Task<> Analytics::logEvent(QString name, Value::Map parameters) {
  return call(s("logEvent"), eventArgs(name, std::move(parameters)));
}

QCoro::Task<> Analytics::setUserId(std::optional<QString> id) { return call(s("setUserId"), userIdArgs(id)); }

QCoro::Task<> Analytics::setUserProperty(QString name, std::optional<QString> value) {
  return call(s("setUserProperty"), propertyArgs(name, value));
}

}  // namespace zel::cloud
