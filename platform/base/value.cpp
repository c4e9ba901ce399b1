/*
 * Implements Value, a tagged value holding numbers, flags, texts and timestamps inline and lists
 * and maps as shared contents that never change, plus Timestamp's unit conversions. Wrong-type
 * reads return zero or a static empty text, list, map or null instead of failing. identical
 * compares type and exact bits, while compare gives a total order by type rank and by exact
 * numeric value across Int and Double, and operator== is built on compare.
 */
#include "platform/base/value.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace zel {

namespace {

// Static empties outlive every Value, so a wrong-type read returns a reference that never dangles.
const QString& emptyString() {
  static const QString s;
  return s;
}
const Value::List& emptyList() {
  static const Value::List l;
  return l;
}
const Value::Map& emptyMap() {
  static const Value::Map m;
  return m;
}
const Value& nullValue() {
  static const Value v;
  return v;
}

// Int and Double share a rank so numbers compare by value across both types; 11 catches a tag
// outside the enum.
int typeRank(Value::Type t) {
  switch (t) {
    case Value::Type::Null: return 0;
    case Value::Type::Bool: return 1;
    case Value::Type::Int:
    case Value::Type::Double: return 2;
    case Value::Type::Timestamp: return 3;
    case Value::Type::String: return 4;
    case Value::Type::List: return 5;
    case Value::Type::Map: return 6;
    case Value::Type::ServerTimestamp: return 7;
    case Value::Type::ArrayUnion: return 8;
    case Value::Type::Delete: return 9;
    case Value::Type::Increment: return 10;
  }
  return 11;
}

template <typename T>
int cmp3(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Exact comparison of an integer with a double, without the rounding a plain cast brings.
int compareIntDouble(int64_t i, double d) {
  if (std::isnan(d)) return 1;  // NaN sorts before every number
  // 2^63 as a double; every double at or above it exceeds any int64.
  constexpr double two63 = 9223372036854775808.0;
  // Example: d = 1e19 is at or above 2^63, so any int64 is smaller. The lower test is strict
  // because -2^63 converts to int64 exactly.
  if (d >= two63) return -1;
  if (d < -two63) return 1;
  // d is within int64 range: compare the integral parts, then the fraction.
  const double truncated = std::trunc(d);
  // Exact, as truncated is integral and in range. Example: i = 3, d = 3.5 gives frac 0.5, so -1; i
  // = -3, d = -3.5 gives frac -0.5, so 1.
  const auto di = static_cast<int64_t>(truncated);
  if (i != di) return i < di ? -1 : 1;
  const double frac = d - truncated;
  if (frac > 0) return -1;
  if (frac < 0) return 1;
  return 0;
}

int compareNumbers(const Value& a, const Value& b) {
  if (a.isInt() && b.isInt()) return cmp3(a.toInt(), b.toInt());
  if (a.isInt()) return compareIntDouble(a.toInt(), b.toDouble());
  // An Int on the right swaps the arguments and negates the result.
  if (b.isInt()) return -compareIntDouble(b.toInt(), a.toDouble());
  const double x = a.toDouble(), y = b.toDouble();
  const bool xn = std::isnan(x), yn = std::isnan(y);
  // Two doubles place NaN lowest, with two NaNs equal.
  if (xn || yn) return xn && yn ? 0 : (xn ? -1 : 1);
  return cmp3(x, y);  // -0.0 == 0.0
}

}  // namespace

Timestamp Timestamp::fromMillis(int64_t ms) {
  // Borrows a second when the remainder is negative, keeping nanos non-negative. Example: -1500 ms
  // gives s = -1, r = -500, then {-2, 500000000}.
  int64_t s = ms / 1000, r = ms % 1000;
  if (r < 0) {
    r += 1000;
    s -= 1;
  }
  return {s, static_cast<int32_t>(r * 1000000)};
}

Timestamp Timestamp::fromMicros(int64_t us) {
  int64_t s = us / 1000000, r = us % 1000000;
  if (r < 0) {
    r += 1000000;
    s -= 1;
  }
  return {s, static_cast<int32_t>(r * 1000)};
}

// With nanos non-negative this floors: {-2, 500000000} gives -2000 + 500 = -1500.
int64_t Timestamp::toMillis() const { return seconds * 1000 + nanos / 1000000; }
int64_t Timestamp::toMicros() const { return seconds * 1000000 + nanos / 1000; }

Value::Value(bool b) : type_(Type::Bool) { u_.b = b; }
Value::Value(int64_t i) : type_(Type::Int) { u_.i = i; }
Value::Value(double d) : type_(Type::Double) { u_.d = d; }
Value::Value(const QString& s) : type_(Type::String), s_(s) {}
Value::Value(Timestamp t) : type_(Type::Timestamp) { u_.t = t; }
// Wrapped once as const, so the contents never change and identical can short-cut on a shared
// pointer.
Value::Value(List list) : type_(Type::List), compound_(std::make_shared<const List>(std::move(list))) {}
Value::Value(Map map) : type_(Type::Map), compound_(std::make_shared<const Map>(std::move(map))) {}

Value Value::serverTimestamp() {
  Value v;
  v.type_ = Type::ServerTimestamp;
  return v;
}

// Built as a List and retagged, so toList and the comparisons read its elements the same way.
Value Value::arrayUnion(List elements) {
  Value v(std::move(elements));
  v.type_ = Type::ArrayUnion;
  return v;
}

Value Value::deleteField() {
  Value v;
  v.type_ = Type::Delete;
  return v;
}

// The amount lives in the integer slot, where identical and compare read it.
Value Value::increment(int64_t by) {
  Value v;
  v.type_ = Type::Increment;
  v.u_.i = by;
  return v;
}

double Value::toNumber() const {
  if (type_ == Type::Int) return static_cast<double>(u_.i);
  if (type_ == Type::Double) return u_.d;
  return 0.0;
}

const QString& Value::toString() const { return type_ == Type::String ? s_ : emptyString(); }

// ArrayUnion shares the List layout; other types, or no compound, give the static empty list.
const Value::List& Value::toList() const {
  return (type_ == Type::List || type_ == Type::ArrayUnion) && compound_ ? *static_cast<const List*>(compound_.get())
                                                                          : emptyList();
}

const Value::Map& Value::toMap() const {
  return type_ == Type::Map && compound_ ? *static_cast<const Map*>(compound_.get()) : emptyMap();
}

// A missing key and a non-map both give the static null, so chained lookups need no checks.
const Value& Value::operator[](const QString& key) const {
  if (type_ != Type::Map || !compound_) return nullValue();
  const Map& map = toMap();
  auto it = map.find(key);
  return it == map.end() ? nullValue() : it->second;
}

bool Value::contains(const QString& key) const { return type_ == Type::Map && compound_ && toMap().count(key); }

// Equality follows the order, so Int 1 equals Double 1.0 and 0.0 equals -0.0.
bool operator==(const Value& a, const Value& b) { return Value::compare(a, b) == 0; }

bool Value::identical(const Value& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::Null:
    case Type::ServerTimestamp:
    case Type::Delete: return true;
    case Type::Bool: return u_.b == o.u_.b;
    case Type::Int:
    case Type::Increment: return u_.i == o.u_.i;
    case Type::Double: {
      // Bit patterns: -0.0 and 0.0 differ, and NaNs with the same bits match.
      uint64_t x, y;
      std::memcpy(&x, &u_.d, 8);
      std::memcpy(&y, &o.u_.d, 8);
      return x == y;
    }
    case Type::String: return s_ == o.s_;
    case Type::Timestamp: return u_.t == o.u_.t;
    case Type::List:
    case Type::ArrayUnion: {
      // One shared list is identical to itself (values never change once made).
      if (compound_ == o.compound_) return true;
      const auto &x = toList(), &y = o.toList();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!x[i].identical(y[i])) return false;
      return true;
    }
    case Type::Map: {
      if (compound_ == o.compound_) return true;
      const auto &x = toMap(), &y = o.toMap();
      if (x.size() != y.size()) return false;
      // Sizes are already equal, so j ends with i; keys and values must match pair by pair in
      // iteration order.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !i->second.identical(j->second)) return false;
      return true;
    }
  }
  return false;
}

int Value::compare(const Value& a, const Value& b) {
  const int ra = typeRank(a.type_), rb = typeRank(b.type_);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (a.type_) {
    // Payload-free types are equal within their rank; increments order by their amount.
    case Type::Null:
    case Type::ServerTimestamp:
    case Type::Delete: return 0;
    case Type::Bool: return cmp3(a.u_.b, b.u_.b);
    case Type::Int:
    case Type::Double: return compareNumbers(a, b);
    case Type::Increment: return cmp3(a.u_.i, b.u_.i);
    case Type::Timestamp: return cmp3(a.u_.t, b.u_.t);
    case Type::String: {
      const int c = a.s_.compare(b.s_);  // UTF-16 code units
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Type::List:
    case Type::ArrayUnion: {
      // The first unequal element decides, else the shorter is smaller: [1, 3] > [1, 2, 9] and [1,
      // 2] < [1, 2, 0].
      const auto &x = a.toList(), &y = b.toList();
      for (size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (int c = compare(x[i], y[i])) return c;
      return cmp3(x.size(), y.size());
    }
    case Type::Map: {
      const auto &x = a.toMap(), &y = b.toMap();
      // Entry by entry in iteration order, key before value, then by size.
      auto i = x.begin(), j = y.begin();
      for (; i != x.end() && j != y.end(); ++i, ++j) {
        const int k = i->first.compare(j->first);
        if (k) return k < 0 ? -1 : 1;
        if (int c = compare(i->second, j->second)) return c;
      }
      return cmp3(x.size(), y.size());
    }
  }
  return 0;
}

QString Value::debugString() const {
  switch (type_) {
    case Type::Null: return QStringLiteral("null");
    case Type::Bool: return u_.b ? QStringLiteral("true") : QStringLiteral("false");
    case Type::Int: return QString::number(u_.i);
    // 17 digits keep the exact double; '.0' marks integral finite doubles so 2.0 prints unlike Int
    // 2.
    case Type::Double:
      return QString::number(u_.d, 'g', 17) + (std::isfinite(u_.d) && u_.d == std::trunc(u_.d) ? ".0" : "");
    case Type::String: return '"' + s_ + '"';
    case Type::Timestamp:
      // Nanos are padded to nine digits: {5, 7} prints ts(5.000000007).
      return QStringLiteral("ts(%1.%2)").arg(u_.t.seconds).arg(u_.t.nanos, 9, 10, QLatin1Char('0'));
    case Type::ServerTimestamp: return QStringLiteral("<serverTimestamp>");
    case Type::Delete: return QStringLiteral("<delete>");
    case Type::Increment: return QStringLiteral("<increment %1>").arg(u_.i);
    case Type::List:
    case Type::ArrayUnion: {
      QString out = type_ == Type::ArrayUnion ? QStringLiteral("<arrayUnion>[") : QStringLiteral("[");
      bool first = true;
      for (const auto& e : toList()) {
        if (!first) out += ", ";
        first = false;
        out += e.debugString();
      }
      return out + ']';
    }
    case Type::Map: {
      QString out = QStringLiteral("{");
      bool first = true;
      for (const auto& [k, v] : toMap()) {
        if (!first) out += ", ";
        first = false;
        out += k + ": " + v.debugString();
      }
      return out + '}';
    }
  }
  return {};
}

// Writes debugString as UTF-8, via toStdString, into the stream.
void PrintTo(const Value& v, std::ostream* os) { *os << v.debugString().toStdString(); }

}  // namespace zel
