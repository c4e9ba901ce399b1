/*
 * Implements the tolerant readers: each inspects a value's type and either converts it or returns
 * the caller's fallback or nullopt. Two private helpers handle the cases with edge rules:
 * truncateToInt fits decimals into the 64-bit range, and parseDecimal validates numeric text by
 * hand before handing it to std::from_chars.
 */
#include "app/models/value_readers.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "app/core/rounding.h"

namespace zel::app::readers {

namespace {

std::optional<int64_t> truncateToInt(double d) {
  if (std::isnan(d)) return std::nullopt;
  // 2^63 is exact as a double; casting values at or above it, or below -2^63, would be undefined,
  // so they saturate, and the infinities land here too.
  constexpr double two63 = 9223372036854775808.0;
  if (d >= two63) return std::numeric_limits<int64_t>::max();
  if (d < -two63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

// A decimal number: optional sign, digits with an optional fraction (or a fraction alone),
// optional exponent. No "NaN" or "Infinity": a score or mark is always finite.
std::optional<double> parseDecimal(const QString& raw) {
  const QString text = raw.trimmed();
  if (text.isEmpty()) return std::nullopt;
  std::string s;
  s.reserve(static_cast<size_t>(text.size()));
  for (const QChar ch : text) {
    // Any non-ASCII character, such as a full-width digit, rejects the whole text.
    if (ch.unicode() > 127) return std::nullopt;
    s.push_back(static_cast<char>(ch.unicode()));
  }
  size_t i = 0;
  bool negative = false;
  // The sign is stripped and applied afterwards because from_chars accepts no leading '+'; "+5"
  // parses the body "5".
  if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
  const size_t bodyStart = i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fracDigits;
  }
  // A sign or point alone is refused, while "5." and ".5" pass.
  if (intDigits + fracDigits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++expDigits;
    // An exponent marker needs digits, so "1e" and "1e+" are refused.
    if (expDigits == 0) return std::nullopt;
  }
  // Trailing characters such as "12abc" refuse the whole text rather than reading 12.
  if (i != s.size()) return std::nullopt;
  double out = 0;
  const auto res = std::from_chars(s.data() + bodyStart, s.data() + s.size(), out, std::chars_format::general);
  // Out-of-range input like "1e400" fails here through the error code or the finiteness test.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || !std::isfinite(out)) return std::nullopt;
  return negative ? -out : out;
}

}  // namespace

const Value& fieldOf(const Value::Map& data, const char* key) {
  // A static default value lets a missing key be returned by reference without dangling.
  static const Value absent;
  const auto it = data.find(QString::fromLatin1(key));
  return it == data.end() ? absent : it->second;
}

QString _asText(const Value& v, const QString& fallback) {
  switch (v.type()) {
    case Value::Type::Null: return fallback;
    case Value::Type::String: return v.toString();
    case Value::Type::Int: return QString::number(v.toInt());
    case Value::Type::Double: return doubleText(v.toDouble());
    case Value::Type::Bool: return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default: return v.debugString();
  }
}

int64_t _asInt(const Value& v, int64_t fallback) {
  if (v.isInt()) return v.toInt();
  // NaN takes the fallback; infinities saturate.
  if (v.isDouble()) return truncateToInt(v.toDouble()).value_or(fallback);
  return fallback;
}

std::optional<int64_t> _asIntOrNull(const Value& v) {
  if (v.isInt()) return v.toInt();
  // Same rule as _asInt, but NaN gives nullopt.
  if (v.isDouble()) return truncateToInt(v.toDouble());
  return std::nullopt;
}

std::optional<double> _asDoubleOrNull(const Value& v) {
  if (v.isNumber()) return v.toNumber();
  // Numeric text reaches parseDecimal; "abc" or "" gives nullopt.
  if (v.isString()) return parseDecimal(v.toString());
  return std::nullopt;
}

std::optional<DateTime> _asDate(const Value& v) {
  if (v.isTimestamp()) return DateTime::fromTimestamp(v.toTimestamp());
  if (v.isString()) return DateTime::parseIso8601(v.toString());
  return std::nullopt;
}

template <>
QList<QString> _asList<QString>(const Value& v) {
  QList<QString> out;
  if (!v.isList()) return out;
  for (const Value& e : v.toList())
    if (e.isString()) out.append(e.toString());
  return out;
}

template <>
QList<Value::Map> _asList<Value::Map>(const Value& v) {
  QList<Value::Map> out;
  if (!v.isList()) return out;
  for (const Value& e : v.toList())
    if (e.isMap()) out.append(e.toMap());
  return out;
}

template <>
QList<bool> _asList<bool>(const Value& v) {
  QList<bool> out;
  if (!v.isList()) return out;
  for (const Value& e : v.toList())
    if (e.isBool()) out.append(e.toBool());
  return out;
}

template <>
QList<int64_t> _asList<int64_t>(const Value& v) {
  QList<int64_t> out;
  if (!v.isList()) return out;
  for (const Value& e : v.toList())
    if (e.isInt()) out.append(e.toInt());
  return out;
}

template <>
QList<double> _asList<double>(const Value& v) {
  QList<double> out;
  if (!v.isList()) return out;
  for (const Value& e : v.toList())
    if (e.isDouble()) out.append(e.toDouble());
  return out;
}

template <>
QList<Value> _asList<Value>(const Value& v) {
  QList<Value> out;
  if (!v.isList()) return out;
  // Every element is kept, whatever its kind.
  for (const Value& e : v.toList()) out.append(e);
  return out;
}

QString textOr(const Value& v, const QString& fallback) { return v.isString() ? v.toString() : fallback; }

std::optional<QString> optionalText(const Value& v) {
  if (v.isString()) return v.toString();
  return std::nullopt;
}

bool flagOr(const Value& v, bool fallback) { return v.isBool() ? v.toBool() : fallback; }

std::optional<bool> optionalFlag(const Value& v) {
  if (v.isBool()) return v.toBool();
  return std::nullopt;
}

double numberOr(const Value& v, double fallback) { return v.isNumber() ? v.toNumber() : fallback; }

std::map<QString, QStringList> _castNested(const Value& v) {
  std::map<QString, QStringList> out;
  if (!v.isMap()) return out;
  // Each key maps to the text elements of its value; a non-list value still keeps its key, with an
  // empty list.
  for (const auto& [key, inner] : v.toMap()) out[key] = _asList<QString>(inner);
  return out;
}

}  // namespace zel::app::readers
