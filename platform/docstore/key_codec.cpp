#include "platform/docstore/key_codec.h"

#include <cmath>
#include <cstring>

#include "platform/base/errors.h"

namespace zel::docstore::keys {

namespace {

// Type tags, in the cross-type order of Value::compare. kEnd closes lists and maps and must
// sort below every tag and below kEntry, so shorter containers come first.
constexpr char kEnd = 0x01;
constexpr char kEntry = 0x02;
constexpr char kNull = 0x05;
constexpr char kBool = 0x10;
constexpr char kNumber = 0x20;
constexpr char kTime = 0x30;
constexpr char kText = 0x40;
constexpr char kList = 0x50;
constexpr char kMap = 0x60;

void putBigEndian(QByteArray& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.append(char((v >> (8 * i)) & 0xFF));
}

// IEEE bits rearranged so that unsigned comparison follows numeric order.
uint64_t orderedBits(double d) {
  if (std::isnan(d)) return 0;  // NaN sorts before every number
  if (d == 0) d = 0.0;          // -0.0 equals 0.0
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return (b >> 63) ? ~b : (b | (uint64_t(1) << 63));
}

// A number is the largest double not above it, then either 0x00 (exactly that double) or
// 0x01 and the non-negative distance of an integer the double cannot hold. So 5 and 5.0 meet,
// and integers beyond 2^53 keep both their order and their identity.
void appendNumber(QByteArray& out, const Value& v) {
  out.append(kNumber);
  if (v.isDouble()) {
    putBigEndian(out, orderedBits(v.toDouble()), 8);
    out.append(char(0x00));
    return;
  }
  const int64_t i = v.toInt();
  double d = static_cast<double>(i);
  if (d >= 9223372036854775808.0 || static_cast<int64_t>(d) > i) d = std::nextafter(d, -INFINITY);
  const uint64_t diff = uint64_t(i) - uint64_t(static_cast<int64_t>(d));
  putBigEndian(out, orderedBits(d), 8);
  if (diff == 0) {
    out.append(char(0x00));
  } else {
    out.append(char(0x01));
    putBigEndian(out, diff, 8);
  }
}

// UTF-16 code units one by one in UTF-8 form (order-preserving per unit, so the result orders
// like QString::compare, lone surrogates included); 0 escaped as 00 FF, end marked by 00 01.
void appendText(QByteArray& out, const QString& s) {
  for (const QChar c : s) {
    const char16_t u = c.unicode();
    if (u == 0) {
      out.append(char(0x00));
      out.append(char(0xFF));
    } else if (u < 0x80) {
      out.append(char(u));
    } else if (u < 0x800) {
      out.append(char(0xC0 | (u >> 6)));
      out.append(char(0x80 | (u & 0x3F)));
    } else {
      out.append(char(0xE0 | (u >> 12)));
      out.append(char(0x80 | ((u >> 6) & 0x3F)));
      out.append(char(0x80 | (u & 0x3F)));
    }
  }
  out.append(char(0x00));
  out.append(char(0x01));
}

}  // namespace

void append(QByteArray& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: out.append(kNull); return;
    case Value::Type::Bool:
      out.append(kBool);
      out.append(char(v.toBool() ? 1 : 0));
      return;
    case Value::Type::Int:
    case Value::Type::Double: appendNumber(out, v); return;
    case Value::Type::Timestamp: {
      const Timestamp t = v.toTimestamp();
      out.append(kTime);
      putBigEndian(out, uint64_t(t.seconds) ^ (uint64_t(1) << 63), 8);
      putBigEndian(out, uint32_t(t.nanos), 4);
      return;
    }
    case Value::Type::String:
      out.append(kText);
      appendText(out, v.toString());
      return;
    case Value::Type::List:
      out.append(kList);
      for (const auto& e : v.toList()) append(out, e);
      out.append(kEnd);
      return;
    case Value::Type::Map:
      out.append(kMap);
      for (const auto& [k, e] : v.toMap()) {
        out.append(kEntry);
        appendText(out, k);
        append(out, e);
      }
      out.append(kEnd);
      return;
    case Value::Type::ServerTimestamp:
    case Value::Type::ArrayUnion:
    case Value::Type::Delete:
    case Value::Type::Increment: break;
  }
  throw CloudException(QStringLiteral("invalid-argument"), QStringLiteral("a write marker cannot be compared with stored values"));
}

}  // namespace zel::docstore::keys
