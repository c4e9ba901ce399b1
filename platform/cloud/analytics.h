#pragma once
// The analytics client of the default cloud app: product events, the user id and user
// properties, sent on channels::kAnalytics.
//
//   "logEvent"        {name, parameters: {text: text | integer | flag}}
//   "setUserId"       {id: text | null}
//   "setUserProperty" {name, value: text | null}
//
// The host registers no handler for this channel, so in this deployment every call fails with
// "channel-error"; callers that must not be disturbed by analytics swallow that.
#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

#include "platform/base/value.h"
#include "platform/engine/messenger.h"

namespace zel::cloud {

class Analytics {
 public:
  // The client of the default cloud app. Throws CloudException("no-app") before the app is
  // initialised. The client looks the app's messenger up at each call, so a kept client follows
  // a messenger swapped later (tests).
  static Analytics instance();
  // A client talking over this messenger.
  explicit Analytics(engine::Messenger* messenger);

  QCoro::Task<> logEvent(QString name, Value::Map parameters = {});
  // nullopt clears the user id.
  QCoro::Task<> setUserId(std::optional<QString> id);
  QCoro::Task<> setUserProperty(QString name, std::optional<QString> value);

 private:
  Analytics() = default;
  engine::Messenger* messenger() const;
  QCoro::Task<> call(QString method, Value args) const;

  engine::Messenger* messenger_ = nullptr;  // null: the default app's
};

}  // namespace zel::cloud
