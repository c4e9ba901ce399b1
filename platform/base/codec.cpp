#include "platform/base/codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/parallel.h"
#include "platform/base/repeated_values.h"
#include "platform/base/utf8_text.h"

// Layout: one version byte, then one value. A value is a tag byte and its payload:
//   null, false, true, server time, field deletion: no payload
//   integer: 8 bytes little-endian two's complement
//   decimal: the 8 bytes of the IEEE-754 double, little-endian (NaN payloads and -0.0 survive)
//   text: varint byte length, then UTF-8
//   timestamp: 8 bytes seconds, 4 bytes nanos, little-endian
//   list, array union: varint count, then the elements
//   map: varint count, then (varint key length, UTF-8 key, value) with keys strictly ascending
// Varints are unsigned LEB128 in their shortest form. The format is canonical: one value has
// exactly one encoding, and the decoder refuses every other byte string.

namespace zel::codec {

namespace {

enum Tag : uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kInt = 3,
  kDouble = 4,
  kString = 5,
  kTimestamp = 6,
  kList = 7,
  kMap = 8,
  kServerTimestamp = 9,
  kArrayUnion = 10,
  kDelete = 11,
  kIncrement = 12,
};

constexpr int32_t kNanosPerSecond = 1000000000;

[[noreturn]] void fail(const QString& why) {
  throw CloudException(QStringLiteral("invalid-argument"), QStringLiteral("Malformed channel message: ") + why);
}

// Lists of this many maps or lists and more (a page of documents, a batch of writes) are
// encoded and decoded an element per task; smaller ones are not worth the hand-over.
constexpr size_t kSpreadElements = 32;

bool spreads(const Value::List& list) {
  return list.size() >= kSpreadElements && (list.front().isMap() || list.front().isList());
}

class Writer {
 public:
  explicit Writer(bool parallel = true) : out_(parallel ? 1024 : 256, Qt::Uninitialized), parallel_(parallel) {}

  QByteArray take() {
    out_.truncate(static_cast<qsizetype>(pos_));
    return std::move(out_);
  }

  void byte(uint8_t b) {
    room(1);
    out_.data()[pos_++] = static_cast<char>(b);
  }
  void raw(const char* p, size_t n) {
    room(n);
    std::memcpy(out_.data() + pos_, p, n);
    pos_ += n;
  }
  void fixed(uint64_t v, int bytes) {
    room(static_cast<size_t>(bytes));
    char* p = out_.data() + pos_;
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<char>(v >> (8 * i));
    pos_ += static_cast<size_t>(bytes);
  }
  void varint(uint64_t v) {
    room(10);
    char* p = out_.data() + pos_;
    size_t n = 0;
    while (v >= 0x80) {
      p[n++] = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    p[n++] = static_cast<char>(v);
    pos_ += n;
  }
  void text(const QString& s) {
    const size_t n = static_cast<size_t>(s.size());
    if (utf8::isAscii(s)) {
      varint(n);
      room(n);
      utf8::narrowAscii(s, out_.data() + pos_);
      pos_ += n;
      return;
    }
    // A lone surrogate has no UTF-8 form; Qt writes U+FFFD in its place.
    const QByteArray bytes = s.toUtf8();
    varint(static_cast<uint64_t>(bytes.size()));
    room(static_cast<size_t>(bytes.size()));
    std::memcpy(out_.data() + pos_, bytes.constData(), static_cast<size_t>(bytes.size()));
    pos_ += static_cast<size_t>(bytes.size());
  }
  void elements(const Value::List& list, int depth) {
    varint(list.size());
    if (parallel_ && spreads(list)) {
      // Each element into its own buffer on all cores, then the buffers in order: the same
      // bytes as one after the other.
      std::vector<QByteArray> parts(list.size());
      parallelFor(list.size(), [&](size_t i) {
        Writer w(false);
        w.value(list[i], depth + 1);
        parts[i] = w.take();
      });
      for (const auto& part : parts) raw(part.constData(), static_cast<size_t>(part.size()));
      return;
    }
    for (const auto& e : list) value(e, depth + 1);
  }

  // depth: how many lists and maps enclose v.
  void value(const Value& v, int depth) {
    const bool container = v.isList() || v.isMap() || v.type() == Value::Type::ArrayUnion;
    if (container && depth >= kMaxDepth)
      throw CloudException(QStringLiteral("invalid-argument"),
                           QStringLiteral("The value nests lists and maps deeper than %1 levels.").arg(kMaxDepth));
    if (container) {
      // A list or map shared with one written before at the same depth (a grade's per-question
      // entries) has the same bytes: they are copied rather than encoded again.
      const void* contents = v.sharedContents();
      for (const Written& w : written_) {
        if (w.contents != contents || w.depth != depth || !contents) continue;
        room(w.size);
        std::memmove(out_.data() + pos_, out_.constData() + w.from, w.size);
        pos_ += w.size;
        return;
      }
      const size_t from = pos_;
      compound(v, depth);
      written_[nextWritten_++ % written_.size()] = {contents, depth, from, pos_ - from};
      return;
    }
    switch (v.type()) {
      case Value::Type::Null: byte(kNull); return;
      case Value::Type::Bool: byte(v.toBool() ? kTrue : kFalse); return;
      case Value::Type::Int:
        byte(kInt);
        fixed(static_cast<uint64_t>(v.toInt()), 8);
        return;
      case Value::Type::Double: {
        const double d = v.toDouble();
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        byte(kDouble);
        fixed(bits, 8);
        return;
      }
      case Value::Type::String:
        byte(kString);
        text(v.toString());
        return;
      case Value::Type::Timestamp: {
        const Timestamp t = v.toTimestamp();
        if (t.nanos < 0 || t.nanos >= kNanosPerSecond)
          throw CloudException(QStringLiteral("invalid-argument"),
                               QStringLiteral("A timestamp has nanoseconds outside [0, 1e9)."));
        byte(kTimestamp);
        fixed(static_cast<uint64_t>(t.seconds), 8);
        fixed(static_cast<uint32_t>(t.nanos), 4);
        return;
      }
      case Value::Type::List:
      case Value::Type::ArrayUnion:
      case Value::Type::Map: compound(v, depth); return;
      case Value::Type::ServerTimestamp: byte(kServerTimestamp); return;
      case Value::Type::Delete: byte(kDelete); return;
      case Value::Type::Increment:
        byte(kIncrement);
        fixed(static_cast<uint64_t>(v.incrementBy()), 8);
        return;
    }
  }

  void compound(const Value& v, int depth) {
    if (v.isMap()) {
      byte(kMap);
      varint(v.toMap().size());
      for (const auto& [key, item] : v.toMap()) {
        text(key);
        value(item, depth + 1);
      }
      return;
    }
    byte(v.isList() ? kList : kArrayUnion);
    elements(v.toList(), depth);
  }

 private:
  void room(size_t n) {
    if (pos_ + n <= static_cast<size_t>(out_.size())) return;
    out_.resize(static_cast<qsizetype>(std::max(pos_ + n, static_cast<size_t>(out_.size()) * 2)));
  }
  QByteArray out_;
  size_t pos_ = 0;
  bool parallel_;
  // The last few lists and maps written, where their bytes are in out_.
  struct Written {
    const void* contents = nullptr;
    int depth = 0;
    size_t from = 0, size = 0;
  };
  std::array<Written, 8> written_{};
  size_t nextWritten_ = 0;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size, bool parallel = true) : p_(data), n_(size), parallel_(parallel) {}

  size_t remaining() const { return n_ - pos_; }

  uint8_t byte() {
    need(1);
    return p_[pos_++];
  }
  uint64_t fixed(int bytes) {
    need(static_cast<size_t>(bytes));
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p_[pos_ + i]) << (8 * i);
    pos_ += static_cast<size_t>(bytes);
    return v;
  }
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = byte();
      if (shift == 63 && b > 1) fail(QStringLiteral("a length overflows 64 bits"));
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) {
        if (b == 0 && shift > 0) fail(QStringLiteral("a length is not in its shortest form"));
        return v;
      }
    }
  }
  // A count of items each taking at least minBytes: larger than the rest of the input means
  // the input lies, and nothing is reserved for it.
  size_t count(size_t minBytes) {
    const uint64_t c = varint();
    if (c > remaining() / minBytes) fail(QStringLiteral("a count exceeds the message"));
    return static_cast<size_t>(c);
  }
  QString text() {
    const uint64_t len = varint();
    if (len > remaining()) fail(QStringLiteral("a text runs past the end of the message"));
    const uint8_t* start = p_ + pos_;
    if (!utf8::isValid(start, static_cast<size_t>(len))) fail(QStringLiteral("a text is not valid UTF-8"));
    pos_ += static_cast<size_t>(len);
    return utf8::text(reinterpret_cast<const char*>(start), static_cast<size_t>(len));
  }

  Value::List elements(int depth) {
    const size_t n = count(1);
    Value::List list;
    if (parallel_ && n >= kSpreadElements && remaining() > 0 && (p_[pos_] == kMap || p_[pos_] == kList)) {
      if (std::optional<std::vector<size_t>> ends = boundaries(n, depth)) {
        // Each element decodes on its own from its own bytes, on all cores. A fault shows as
        // it would one element after the other: the first faulty element's.
        list.resize(n);
        const size_t start = pos_;
        parallelFor(n, [&](size_t i) {
          const size_t from = i == 0 ? start : (*ends)[i - 1];
          Reader r(p_ + from, (*ends)[i] - from, false);
          list[i] = r.value(depth + 1);
        });
        pos_ = ends->back();
        return list;
      }
    }
    list.reserve(n);
    for (size_t i = 0; i < n; ++i) list.push_back(value(depth + 1));
    return list;
  }

  // Where each of the next n values ends, found without building them; nullopt when the bytes
  // do not hold n well-formed values (the caller then decodes one after the other and reports
  // the fault exactly). The position is left where it was.
  std::optional<std::vector<size_t>> boundaries(size_t n, int depth) {
    const size_t start = pos_;
    std::vector<size_t> ends;
    ends.reserve(n);
    try {
      for (size_t i = 0; i < n; ++i) {
        skip(depth + 1);
        ends.push_back(pos_);
      }
    } catch (const CloudException&) {
      pos_ = start;
      return std::nullopt;
    }
    pos_ = start;
    return ends;
  }

  // Steps over one value, checking its structure (not its texts).
  void skip(int depth) {
    const uint8_t tag = byte();
    if ((tag == kList || tag == kMap || tag == kArrayUnion) && depth >= kMaxDepth)
      fail(QStringLiteral("lists and maps nest deeper than %1 levels").arg(kMaxDepth));
    switch (tag) {
      case kNull:
      case kFalse:
      case kTrue:
      case kServerTimestamp:
      case kDelete: return;
      case kInt:
      case kIncrement:
      case kDouble: fixed(8); return;
      case kString: skipText(); return;
      case kTimestamp:
        fixed(8);
        fixed(4);
        return;
      case kList:
      case kArrayUnion: {
        const size_t n = count(1);
        for (size_t i = 0; i < n; ++i) skip(depth + 1);
        return;
      }
      case kMap: {
        const size_t n = count(2);
        for (size_t i = 0; i < n; ++i) {
          skipText();
          skip(depth + 1);
        }
        return;
      }
      default: fail(QStringLiteral("unknown value tag %1").arg(tag));
    }
  }
  void skipText() {
    const uint64_t len = varint();
    if (len > remaining()) fail(QStringLiteral("a text runs past the end of the message"));
    pos_ += static_cast<size_t>(len);
  }

  // depth: how many lists and maps enclose the value; bounding it bounds the recursion.
  Value value(int depth) {
    const uint8_t tag = byte();
    if ((tag == kList || tag == kMap || tag == kArrayUnion) && depth >= kMaxDepth)
      fail(QStringLiteral("lists and maps nest deeper than %1 levels").arg(kMaxDepth));
    switch (tag) {
      case kNull: return Value();
      case kFalse: return Value(false);
      case kTrue: return Value(true);
      case kInt: return Value(static_cast<int64_t>(fixed(8)));
      case kIncrement: return Value::increment(static_cast<int64_t>(fixed(8)));
      case kDouble: {
        const uint64_t bits = fixed(8);
        double d;
        std::memcpy(&d, &bits, 8);
        return Value(d);
      }
      case kString: return Value(text());
      case kTimestamp: {
        const auto seconds = static_cast<int64_t>(fixed(8));
        const auto nanos = static_cast<uint32_t>(fixed(4));
        if (nanos >= static_cast<uint32_t>(kNanosPerSecond))
          fail(QStringLiteral("a timestamp has nanoseconds outside [0, 1e9)"));
        return Value(Timestamp{seconds, static_cast<int32_t>(nanos)});
      }
      case kList:
      case kMap: {
        // A small flat list or map met before in this message is the value built then.
        const size_t start = pos_ - 1;
        const size_t end = flatEnd(start);
        RepeatedValues::Place place;
        if (end) {
          place = repeated_.find(p_ + start, end - start);
          if (place.hit) {
            pos_ = end;
            return *place.hit;
          }
        }
        Value v = tag == kList ? Value(elements(depth)) : map(depth);
        if (end && pos_ == end && RepeatedValues::flat(v)) repeated_.keep(place, p_ + start, end - start, v);
        return v;
      }
      case kArrayUnion: return Value::arrayUnion(elements(depth));
      case kServerTimestamp: return Value::serverTimestamp();
      case kDelete: return Value::deleteField();
      default: fail(QStringLiteral("unknown value tag %1").arg(tag));
    }
  }

  Value map(int depth) {
    const size_t n = count(2);  // an empty key and a one-byte value at the least
    Value::Map map;
    for (size_t i = 0; i < n; ++i) {
      QString key = text();
      if (!map.empty() && !(map.rbegin()->first < key)) fail(QStringLiteral("map keys are repeated or out of order"));
      Value item = value(depth + 1);
      map.emplace_hint(map.end(), std::move(key), std::move(item));
    }
    return Value(std::move(map));
  }

  // Where the list or map whose tag is at `start` ends, when its elements are all plain values
  // (no list or map) and it takes at most RepeatedValues::kMaxBytes; 0 otherwise, also for
  // bytes that hold no such value (decoding them then reports the fault). Reads no further
  // than that many bytes.
  size_t flatEnd(size_t start) const {
    const size_t limit = std::min(n_, start + RepeatedValues::kMaxBytes);
    size_t at = start + 1;
    auto varint = [&](uint64_t& v) {
      v = 0;
      for (int shift = 0; shift < 64; shift += 7) {
        if (at >= limit) return false;
        const uint8_t b = p_[at++];
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return true;
      }
      return false;
    };
    auto over = [&](uint64_t bytes) {
      if (bytes > limit - at) return false;
      at += static_cast<size_t>(bytes);
      return true;
    };
    const bool isMap = p_[start] == kMap;
    uint64_t n = 0, len = 0;
    if (!varint(n)) return 0;
    // Every element takes a byte at least, so this ends within the limit.
    for (uint64_t i = 0; i < n; ++i) {
      if (isMap && !(varint(len) && over(len))) return 0;
      if (at >= limit) return 0;
      switch (p_[at++]) {
        case kNull:
        case kFalse:
        case kTrue:
        case kServerTimestamp:
        case kDelete: break;
        case kInt:
        case kIncrement:
        case kDouble:
          if (!over(8)) return 0;
          break;
        case kString:
          if (!(varint(len) && over(len))) return 0;
          break;
        case kTimestamp:
          if (!over(12)) return 0;
          break;
        default: return 0;
      }
    }
    return at;
  }

 private:
  void need(size_t bytes) const {
    if (bytes > remaining()) fail(QStringLiteral("the message ends too early"));
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool parallel_;
  RepeatedValues repeated_;
};

}  // namespace

QByteArray encode(const Value& value) {
  Writer w;
  w.byte(kVersion);
  w.value(value, 0);
  return w.take();
}

Value decode(QByteArrayView bytes) {
  if (bytes.isEmpty()) fail(QStringLiteral("the message is empty"));
  if (bytes.size() > kMaxMessageBytes) fail(QStringLiteral("the message is larger than %1 bytes").arg(kMaxMessageBytes));
  Reader r(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<size_t>(bytes.size()));
  const uint8_t version = r.byte();
  if (version != kVersion) fail(QStringLiteral("unsupported version %1").arg(version));
  Value v = r.value(0);
  if (r.remaining() != 0) fail(QStringLiteral("%1 bytes follow the value").arg(r.remaining()));
  return v;
}

}  // namespace zel::codec
