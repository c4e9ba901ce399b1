#pragma once
// The payment settings: settings/app.
#include <QString>
#include <optional>

#include "platform/base/value.h"

namespace zel::app {

struct AppSettings {
  QString upiId;
  QString upiName;

  // A missing document (nullopt) reads as an empty UPI id and the name "Zelvano"; a stored
  // empty name stays empty.
  static AppSettings fromDoc(const std::optional<Value::Map>& data);

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

}  // namespace zel::app
