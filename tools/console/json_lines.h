#pragma once
// Documents as JSON lines, for export and import: one document per line,
//   {"path": "users/U1", "data": {...}}
// with every Value kind kept exact:
//   null, true/false, text, lists and maps    as plain JSON
//   integer                                   a plain JSON number (no fraction), or
//                                             {"__int": "123…"} beyond ±2^53
//   decimal                                   {"__double": 2.5}, or "NaN", "Infinity", "-Infinity"
//   timestamp                                 {"__ts": [seconds, nanoseconds]}
//   a map whose only key is one of these tags {"__map": {...}}
// A plain number with a fraction or exponent reads as a decimal, one without as an integer.
#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include "platform/base/value.h"

namespace zel::console {

struct JsonDocumentLine {
  QString path;
  Value data;  // a map
};

QJsonValue toJson(const Value& value);
// Throws CloudException("invalid-argument") with the reason (and where in the value).
Value fromJson(const QJsonValue& json);

QByteArray writeLine(const QString& path, const Value& data);
// Throws CloudException("invalid-argument") with the reason; the caller adds the line number.
JsonDocumentLine readLine(const QByteArray& line);

}  // namespace zel::console
