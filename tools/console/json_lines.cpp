/*
 * Converts between document Values and one-line JSON objects of the form {"path", "data"}. toJson
 * and the private parse undo each other through tagged forms: integers beyond ±2^53, every double,
 * timestamps, and maps that would look like a tag are wrapped in single-key objects keyed by one
 * of four tags. readLine checks the line's shape, then parse rebuilds the Value while tracking a
 * dotted location for error messages.
 */
#include "tools/console/json_lines.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

#include "platform/base/errors.h"

namespace zel::console {

namespace {

// The largest magnitude at which every integer still fits a double exactly (2^53 =
// 9007199254740992).
constexpr int64_t kExactLimit = int64_t(1) << 53;
// The nesting limit for parse. Depth is 0 at the top value, and each list element or map field
// adds one.
constexpr int kMaxDepth = 64;
const QString kInt = QStringLiteral("__int");
const QString kDouble = QStringLiteral("__double");
const QString kTs = QStringLiteral("__ts");
const QString kMap = QStringLiteral("__map");

bool isTag(const QString& key) { return key == kInt || key == kDouble || key == kTs || key == kMap; }

[[noreturn]] void bad(const QString& where, const QString& why) {
  // Throws invalid-argument, putting the location first when there is one, for example "data.a[2]:
  // nested too deeply".
  throw CloudException(QStringLiteral("invalid-argument"), where.isEmpty() ? why : QStringLiteral("%1: %2").arg(where, why));
}

QString child(const QString& where, const QString& key) { return where.isEmpty() ? key : where + QLatin1Char('.') + key; }

// A plain JSON number that is whole and within ±2^53 becomes an integer, and anything else a
// double, so 3 and 3.0 both read as integer 3.
Value parse(const QJsonValue& j, const QString& where, int depth) {
  if (depth > kMaxDepth) bad(where, QStringLiteral("nested too deeply"));
  switch (j.type()) {
    case QJsonValue::Null: return Value();
    case QJsonValue::Bool: return Value(j.toBool());
    case QJsonValue::String: return Value(j.toString());
    case QJsonValue::Double: {
      const double d = j.toDouble();
      if (std::floor(d) == d && std::fabs(d) <= double(kExactLimit)) return Value(int64_t(d));
      return Value(d);
    }
    case QJsonValue::Array: {
      Value::List list;
      const QJsonArray a = j.toArray();
      for (qsizetype i = 0; i < a.size(); ++i)
        list.push_back(parse(a[i], QStringLiteral("%1[%2]").arg(where).arg(i), depth + 1));
      return Value(std::move(list));
    }
    case QJsonValue::Object: {
      const QJsonObject o = j.toObject();
      // Only a single-key object whose key is a tag is decoded as that tag; a tag key beside other
      // keys is an ordinary field.
      if (o.size() == 1 && isTag(o.begin().key())) {
        const QString tag = o.begin().key();
        const QJsonValue v = o.begin().value();
        if (tag == kInt) {
          bool ok = false;
          const qint64 n = v.toString().toLongLong(&ok);
          // A number given unquoted is refused, as is text that toLongLong cannot read as a
          // qint64.
          if (!v.isString() || !ok) bad(where, QStringLiteral("\"__int\" needs a decimal integer in text"));
          return Value(int64_t(n));
        }
        if (tag == kDouble) {
          if (v.isDouble()) return Value(v.toDouble());
          const QString s = v.toString();
          if (s == QLatin1String("NaN")) return Value(std::nan(""));
          if (s == QLatin1String("Infinity")) return Value(HUGE_VAL);
          if (s == QLatin1String("-Infinity")) return Value(-HUGE_VAL);
          bad(where, QStringLiteral("\"__double\" needs a number, \"NaN\", \"Infinity\" or \"-Infinity\""));
        }
        if (tag == kTs) {
          const QJsonArray a = v.toArray();
          // Both parts must be whole JSON numbers, with seconds within ±2^53 and nanoseconds in
          // [0, 1e9): [12, 5] passes, [12, 1e9] does not.
          const bool ok = v.isArray() && a.size() == 2 && a[0].isDouble() && a[1].isDouble() &&
                          std::floor(a[0].toDouble()) == a[0].toDouble() && std::floor(a[1].toDouble()) == a[1].toDouble() &&
                          std::fabs(a[0].toDouble()) <= double(kExactLimit) && a[1].toDouble() >= 0 && a[1].toDouble() < 1e9;
          if (!ok) bad(where, QStringLiteral("\"__ts\" needs [seconds, nanoseconds] with 0 <= nanoseconds < 1e9"));
          return Value(Timestamp{int64_t(a[0].toDouble()), int32_t(a[1].toDouble())});
        }
        // Only __map remains at this point. Its inner keys may be tag names, which is why the
        // wrapper exists.
        if (!v.isObject()) bad(where, QStringLiteral("\"__map\" needs an object"));
        Value::Map m;
        const QJsonObject inner = v.toObject();
        for (auto it = inner.begin(); it != inner.end(); ++it) m.emplace(it.key(), parse(it.value(), child(where, it.key()), depth + 1));
        return Value(std::move(m));
      }
      Value::Map m;
      for (auto it = o.begin(); it != o.end(); ++it) {
        // Empty keys are refused in plain maps.
        if (it.key().isEmpty()) bad(where, QStringLiteral("a key is empty"));
        m.emplace(it.key(), parse(it.value(), child(where, it.key()), depth + 1));
      }
      return Value(std::move(m));
    }
    case QJsonValue::Undefined: break;
  }
  bad(where, QStringLiteral("not a JSON value"));
}

}  // namespace

// Integers within ±2^53 become plain numbers and larger ones become __int text. Every double is
// tagged, so 2.0 reads back as a double rather than an integer. NaN and the infinities go as text,
// since JSON has no such numbers.
QJsonValue toJson(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return QJsonValue(QJsonValue::Null);
    case Value::Type::Bool: return QJsonValue(v.toBool());
    case Value::Type::Int: {
      const int64_t n = v.toInt();
      if (n >= -kExactLimit && n <= kExactLimit) return QJsonValue(qint64(n));
      return QJsonObject{{kInt, QString::number(n)}};
    }
    case Value::Type::Double: {
      const double d = v.toDouble();
      if (std::isnan(d)) return QJsonObject{{kDouble, QStringLiteral("NaN")}};
      if (std::isinf(d)) return QJsonObject{{kDouble, d > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity")}};
      return QJsonObject{{kDouble, d}};
    }
    case Value::Type::String: return QJsonValue(v.toString());
    case Value::Type::Timestamp: {
      const Timestamp t = v.toTimestamp();
      return QJsonObject{{kTs, QJsonArray{qint64(t.seconds), qint64(t.nanos)}}};
    }
    case Value::Type::List: {
      QJsonArray a;
      for (const Value& e : v.toList()) a.append(toJson(e));
      return a;
    }
    case Value::Type::Map: {
      QJsonObject o;
      for (const auto& [k, e] : v.toMap()) o.insert(k, toJson(e));
      // A map with a single tag key is wrapped in __map, so parse does not take it for a tagged
      // scalar.
      if (o.size() == 1 && isTag(o.begin().key())) return QJsonObject{{kMap, o}};
      return o;
    }
    default: break;
  }
  // Any other type, such as a write sentinel, ends up here.
  throw CloudException(QStringLiteral("invalid-argument"), QStringLiteral("A write sentinel cannot be exported."));
}

Value fromJson(const QJsonValue& json) { return parse(json, {}, 0); }

QByteArray writeLine(const QString& path, const Value& data) {
  const QJsonObject line{{QStringLiteral("path"), path}, {QStringLiteral("data"), toJson(data)}};
  // Compact output holds no raw newlines, so each document is exactly one line; exportCollection
  // adds the '\n'.
  return QJsonDocument(line).toJson(QJsonDocument::Compact);
}

// Only the keys path and data are allowed, and both must be present with the right JSON types. The
// path itself is not checked here; importDocuments calls checkDocumentPath.
JsonDocumentLine readLine(const QByteArray& line) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
  if (err.error != QJsonParseError::NoError)
    bad({}, QStringLiteral("not valid JSON at column %1 (%2)").arg(err.offset + 1).arg(err.errorString()));
  if (!doc.isObject()) bad({}, QStringLiteral("not a JSON object"));
  const QJsonObject o = doc.object();
  for (auto it = o.begin(); it != o.end(); ++it)
    if (it.key() != QLatin1String("path") && it.key() != QLatin1String("data"))
      bad({}, QStringLiteral("unknown key \"%1\"").arg(it.key()));
  if (!o.value(QStringLiteral("path")).isString()) bad({}, QStringLiteral("\"path\" must be text"));
  if (!o.value(QStringLiteral("data")).isObject()) bad({}, QStringLiteral("\"data\" must be an object"));
  JsonDocumentLine out;
  out.path = o.value(QStringLiteral("path")).toString();
  out.data = parse(o.value(QStringLiteral("data")), QStringLiteral("data"), 0);
  // data was a JSON object, but a single-key tagged object such as {"__int": "5"} decodes to a
  // scalar, so the result is checked again.
  if (!out.data.isMap()) bad({}, QStringLiteral("\"data\" must be a map"));
  return out;
}

}  // namespace zel::console
