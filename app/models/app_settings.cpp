/*
 * Builds AppSettings from the payment settings document; a missing document reads as an empty map,
 * so both fields take their fallbacks.
 */
#include "app/models/app_settings.h"

#include "app/models/value_readers.h"

namespace zel::app {

using namespace readers;

AppSettings AppSettings::fromDoc(const std::optional<Value::Map>& data) {
  const Value::Map empty;
  const Value::Map& d = data ? *data : empty;
  return AppSettings{_asText(fieldOf(d, "upiId")), _asText(fieldOf(d, "upiName"), QStringLiteral("Zelvano"))};
}

}  // namespace zel::app
