#pragma once
// The tolerant readers every model reader goes through: each turns one stored value into the
// wanted kind, substituting a default for an absent or ill-typed value instead of failing.
// A stored null counts as absent.
//
// Internal to the models; other code reads documents through the models' fromDoc. The header
// exists so that the readers can be tested on their own.
#include <QList>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>

#include "app/core/date_time.h"
#include "platform/base/value.h"

namespace zel::app::readers {

// The value under key, or null when the key is absent.
const Value& fieldOf(const Value::Map& data, const char* key);

// Text as is; absent → fallback; integers, decimals and flags → their text form (5, 5.0, true).
// Lists, maps and timestamps have no meaningful text form here and read as their debug text.
QString _asText(const Value& v, const QString& fallback = QString());

// Integer as is; decimal truncated toward zero (saturating at the 64-bit limits, not-a-number →
// fallback); anything else → fallback.
int64_t _asInt(const Value& v, int64_t fallback);
std::optional<int64_t> _asIntOrNull(const Value& v);

// Either number kind as a decimal; text parsed as a finite decimal number with optional
// surrounding white space ("  12.5 ", "-3", ".5", "1e3"); anything else absent.
std::optional<double> _asDoubleOrNull(const Value& v);

// A timestamp's instant at microsecond precision; text parsed as ISO-8601 (local time when it
// carries no zone); anything else, and text that does not parse, absent.
std::optional<DateTime> _asDate(const Value& v);

// The elements of a list that are of type T, in order; anything that is not a list → empty.
// T is one of QString, Value::Map, bool, int64_t (integers only), double (decimals only), Value.
template <typename T>
QList<T> _asList(const Value& v);

// The inline forms.
QString textOr(const Value& v, const QString& fallback);  // text, else fallback (no text form)
std::optional<QString> optionalText(const Value& v);
bool flagOr(const Value& v, bool fallback);
std::optional<bool> optionalFlag(const Value& v);
double numberOr(const Value& v, double fallback);

// Map of lists of text: each key to the text elements of its list (non-list → empty list);
// anything that is not a map → empty map. The attempt's "answers" and "optionOrders".
std::map<QString, QStringList> _castNested(const Value& v);

}  // namespace zel::app::readers
