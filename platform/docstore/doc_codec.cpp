#include "platform/docstore/doc_codec.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/base/errors.h"
#include "platform/docstore/write.h"

namespace zel::docstore::doc {

namespace {

constexpr char kFormat = 0x01;

enum Tag : uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kInt = 3,
  kDouble = 4,
  kUtf8 = 5,
  kUtf16 = 6,  // texts that are not valid UTF-16 (lone surrogates) keep their exact units
  kTime = 7,
  kList = 8,
  kMap = 9,
};

void putVarint(QByteArray& out, uint64_t v) {
  while (v >= 0x80) {
    out.append(char((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.append(char(v));
}

uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
int64_t unzigzag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

void putText(QByteArray& out, const QString& s) {
  if (s.isValidUtf16()) {
    const QByteArray u = s.toUtf8();
    out.append(char(kUtf8));
    putVarint(out, uint64_t(u.size()));
    out.append(u);
  } else {
    out.append(char(kUtf16));
    putVarint(out, uint64_t(s.size()));
    for (const QChar c : s) {
      out.append(char(c.unicode() & 0xFF));
      out.append(char(c.unicode() >> 8));
    }
  }
}

void put(QByteArray& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: out.append(char(kNull)); return;
    case Value::Type::Bool: out.append(char(v.toBool() ? kTrue : kFalse)); return;
    case Value::Type::Int:
      out.append(char(kInt));
      putVarint(out, zigzag(v.toInt()));
      return;
    case Value::Type::Double: {
      out.append(char(kDouble));
      const double d = v.toDouble();
      char b[8];
      std::memcpy(b, &d, 8);
      out.append(b, 8);
      return;
    }
    case Value::Type::String: putText(out, v.toString()); return;
    case Value::Type::Timestamp:
      out.append(char(kTime));
      putVarint(out, zigzag(v.toTimestamp().seconds));
      putVarint(out, uint64_t(uint32_t(v.toTimestamp().nanos)));
      return;
    case Value::Type::List:
      out.append(char(kList));
      putVarint(out, v.toList().size());
      for (const auto& e : v.toList()) put(out, e);
      return;
    case Value::Type::Map:
      out.append(char(kMap));
      putVarint(out, v.toMap().size());
      for (const auto& [k, e] : v.toMap()) {
        putText(out, k);
        put(out, e);
      }
      return;
    case Value::Type::ServerTimestamp:
    case Value::Type::ArrayUnion:
    case Value::Type::Delete: break;
  }
  throw CloudException(QStringLiteral("internal"), QStringLiteral("a write marker reached storage"));
}

// Keys and short words (status words, ids of questions and options) repeat across documents:
// sharing one QString per distinct text saves most of the allocations of a decode.
constexpr uint64_t kInternMax = 24;
constexpr size_t kInternSlots = 1024;

struct InternSlot {
  uint8_t size = 0xFF;
  char bytes[kInternMax];
  QString text;
};

QString interned(const char* s, uint64_t n) {
  thread_local std::unique_ptr<InternSlot[]> table(new InternSlot[kInternSlots]);
  // Hash the first and last eight bytes (they overlap for short texts) and the length.
  uint64_t head = 0, tail = 0;
  std::memcpy(&head, s, std::min<uint64_t>(n, 8));
  if (n > 8) std::memcpy(&tail, s + n - 8, 8);
  const uint64_t h = ((head * 0x9E3779B97F4A7C15ull) ^ (tail + n)) * 0xC2B2AE3D27D4EB4Full;
  InternSlot& slot = table[(h >> 40) & (kInternSlots - 1)];
  if (slot.size == n && std::memcmp(slot.bytes, s, n) == 0) return slot.text;
  slot.text = QString::fromUtf8(s, qsizetype(n));
  slot.size = uint8_t(n);
  std::memcpy(slot.bytes, s, n);
  return slot.text;
}

class Reader {
 public:
  Reader(const char* p, size_t n) : p_(reinterpret_cast<const uint8_t*>(p)), end_(p_ + n) {}

  [[noreturn]] static void damaged() {
    throw CloudException(QStringLiteral("data-loss"), QStringLiteral("A stored document is damaged and cannot be read."));
  }
  uint8_t byte() {
    if (p_ >= end_) damaged();
    return *p_++;
  }
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const uint8_t b = byte();
      v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    damaged();
  }
  const char* take(uint64_t n) {
    if (n > uint64_t(end_ - p_)) damaged();
    const char* r = reinterpret_cast<const char*>(p_);
    p_ += n;
    return r;
  }
  bool atEnd() const { return p_ == end_; }

  QString text(uint8_t tag) {
    const uint64_t n = varint();
    if (tag == kUtf8) {
      const char* s = take(n);
      return n <= kInternMax ? interned(s, n) : QString::fromUtf8(s, qsizetype(n));
    }
    if (tag != kUtf16 || n > uint64_t(end_ - p_) / 2) damaged();
    const char* s = take(n * 2);
    QString out(qsizetype(n), Qt::Uninitialized);
    for (uint64_t i = 0; i < n; ++i)
      out[qsizetype(i)] = QChar(char16_t(uint8_t(s[2 * i]) | (uint16_t(uint8_t(s[2 * i + 1])) << 8)));
    return out;
  }

  Value value(int depth) {
    if (depth > kMaxDepth + 1) damaged();
    const uint8_t tag = byte();
    switch (tag) {
      case kNull: return Value();
      case kFalse: return Value(false);
      case kTrue: return Value(true);
      case kInt: return Value(unzigzag(varint()));
      case kDouble: {
        double d;
        std::memcpy(&d, take(8), 8);
        return Value(d);
      }
      case kUtf8:
      case kUtf16: return Value(text(tag));
      case kTime: {
        const int64_t s = unzigzag(varint());
        const uint64_t ns = varint();
        if (ns >= 1000000000) damaged();
        return Value(Timestamp{s, int32_t(ns)});
      }
      case kList: {
        const uint64_t n = varint();
        if (n > uint64_t(end_ - p_)) damaged();  // every element takes at least one byte
        Value::List list;
        list.reserve(n);
        for (uint64_t i = 0; i < n; ++i) list.push_back(value(depth + 1));
        return Value(std::move(list));
      }
      case kMap: {
        const uint64_t n = varint();
        if (n > uint64_t(end_ - p_) / 2) damaged();
        Value::Map map;
        for (uint64_t i = 0; i < n; ++i) {
          const uint8_t kt = byte();
          QString key = text(kt);
          map.emplace_hint(map.end(), std::move(key), value(depth + 1));
        }
        return Value(std::move(map));
      }
      default: damaged();
    }
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace

QByteArray encode(const Value& data) {
  QByteArray out;
  out.reserve(256);
  out.append(kFormat);
  put(out, data);
  return out;
}

Value decode(const char* bytes, size_t size) {
  Reader r(bytes, size);
  if (r.byte() != uint8_t(kFormat)) Reader::damaged();
  Value v = r.value(0);
  if (!v.isMap() || !r.atEnd()) Reader::damaged();
  return v;
}

}  // namespace zel::docstore::doc
