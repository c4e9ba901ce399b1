#include "platform/docstore/doc_codec.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/repeated_values.h"
#include "platform/base/utf8_text.h"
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

// Appends to a buffer it grows itself: documents are written a byte at a time, and going
// through QByteArray::append for each byte costs more than the encoding.
class Out {
 public:
  Out() : buf_(256, Qt::Uninitialized) {}
  QByteArray take() {
    buf_.truncate(qsizetype(pos_));
    return std::move(buf_);
  }
  void byte(char c) {
    room(1);
    buf_.data()[pos_++] = c;
  }
  void bytes(const char* p, size_t n) {
    room(n);
    std::memcpy(buf_.data() + pos_, p, n);
    pos_ += n;
  }
  void varint(uint64_t v) {
    room(10);
    char* p = buf_.data() + pos_;
    size_t n = 0;
    while (v >= 0x80) {
      p[n++] = char((v & 0x7F) | 0x80);
      v >>= 7;
    }
    p[n++] = char(v);
    pos_ += n;
  }
  // Texts of plain ASCII (keys, ids, status words) go straight in; others through UTF-8.
  void text(const QString& s) {
    const size_t n = size_t(s.size());
    if (utf8::isAscii(s)) {
      byte(char(kUtf8));
      varint(n);
      room(n);
      utf8::narrowAscii(s, buf_.data() + pos_);
      pos_ += n;
    } else if (s.isValidUtf16()) {
      const QByteArray b = s.toUtf8();
      byte(char(kUtf8));
      varint(uint64_t(b.size()));
      bytes(b.constData(), size_t(b.size()));
    } else {
      const auto* u = s.utf16();
      byte(char(kUtf16));
      varint(uint64_t(n));
      room(n * 2);
      char* p = buf_.data() + pos_;
      for (size_t i = 0; i < n; ++i) {
        p[2 * i] = char(u[i] & 0xFF);
        p[2 * i + 1] = char(u[i] >> 8);
      }
      pos_ += n * 2;
    }
  }

  // A list or map shared with one written before (a grade's per-question entries) has the
  // same bytes: they are copied rather than encoded again. True when it was.
  bool copyWritten(const void* contents) {
    for (const Written& w : written_) {
      if (w.contents != contents || !contents) continue;
      room(w.size);
      std::memmove(buf_.data() + pos_, buf_.constData() + w.from, w.size);
      pos_ += w.size;
      return true;
    }
    return false;
  }
  size_t at() const { return pos_; }
  void noteWritten(const void* contents, size_t from) {
    if (contents) written_[nextWritten_++ % written_.size()] = {contents, from, pos_ - from};
  }

 private:
  void room(size_t n) {
    if (pos_ + n <= size_t(buf_.size())) return;
    buf_.resize(qsizetype(std::max(pos_ + n, size_t(buf_.size()) * 2)));
  }
  QByteArray buf_;
  size_t pos_ = 0;
  // The last few lists and maps written, where their bytes are in buf_.
  struct Written {
    const void* contents = nullptr;
    size_t from = 0, size = 0;
  };
  std::array<Written, 8> written_{};
  size_t nextWritten_ = 0;
};

uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
int64_t unzigzag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

void put(Out& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: out.byte(char(kNull)); return;
    case Value::Type::Bool: out.byte(char(v.toBool() ? kTrue : kFalse)); return;
    case Value::Type::Int:
      out.byte(char(kInt));
      out.varint(zigzag(v.toInt()));
      return;
    case Value::Type::Double: {
      out.byte(char(kDouble));
      const double d = v.toDouble();
      char b[8];
      std::memcpy(b, &d, 8);
      out.bytes(b, 8);
      return;
    }
    case Value::Type::String: out.text(v.toString()); return;
    case Value::Type::Timestamp:
      out.byte(char(kTime));
      out.varint(zigzag(v.toTimestamp().seconds));
      out.varint(uint64_t(uint32_t(v.toTimestamp().nanos)));
      return;
    case Value::Type::List: {
      if (out.copyWritten(v.sharedContents())) return;
      const size_t from = out.at();
      out.byte(char(kList));
      out.varint(v.toList().size());
      for (const auto& e : v.toList()) put(out, e);
      out.noteWritten(v.sharedContents(), from);
      return;
    }
    case Value::Type::Map: {
      if (out.copyWritten(v.sharedContents())) return;
      const size_t from = out.at();
      out.byte(char(kMap));
      out.varint(v.toMap().size());
      for (const auto& [k, e] : v.toMap()) {
        out.text(k);
        put(out, e);
      }
      out.noteWritten(v.sharedContents(), from);
      return;
    }
    case Value::Type::ServerTimestamp:
    case Value::Type::ArrayUnion:
    case Value::Type::Delete:
    case Value::Type::Increment: break;
  }
  throw CloudException(QStringLiteral("internal"), QStringLiteral("a write marker reached storage"));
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
  const char* at() const { return reinterpret_cast<const char*>(p_); }

  // Steps over one value without building it.
  void skip(int depth) {
    if (depth > kMaxDepth + 1) damaged();
    const uint8_t tag = byte();
    switch (tag) {
      case kNull:
      case kFalse:
      case kTrue: return;
      case kInt: varint(); return;
      case kDouble: take(8); return;
      case kUtf8:
      case kUtf16: skipText(tag); return;
      case kTime:
        varint();
        if (varint() >= 1000000000) damaged();
        return;
      case kList: {
        const uint64_t n = varint();
        if (n > uint64_t(end_ - p_)) damaged();
        for (uint64_t i = 0; i < n; ++i) skip(depth + 1);
        return;
      }
      case kMap: {
        const uint64_t n = varint();
        if (n > uint64_t(end_ - p_) / 2) damaged();
        for (uint64_t i = 0; i < n; ++i) {
          skipText(byte());
          skip(depth + 1);
        }
        return;
      }
      default: damaged();
    }
  }

  // Steps over a text without building it.
  void skipText(uint8_t tag) {
    const uint64_t n = varint();
    if (tag == kUtf8) {
      take(n);
      return;
    }
    if (tag != kUtf16 || n > uint64_t(end_ - p_) / 2) damaged();
    take(n * 2);
  }

  QString text(uint8_t tag) {
    const uint64_t n = varint();
    if (tag == kUtf8) {
      const char* s = take(n);
      // A damaged byte must not come back as a replacement character in someone's answer.
      if (!utf8::isValid(reinterpret_cast<const uint8_t*>(s), size_t(n))) damaged();
      return utf8::text(s, size_t(n));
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
      case kList:
      case kMap: {
        // A small flat list or map met before in this document is the value built then. (Its
        // elements are checked for depth too: one level short of the deepest, they always pass.)
        const uint8_t* start = p_ - 1;
        const uint8_t* end = depth <= kMaxDepth ? flatEnd(start) : nullptr;
        RepeatedValues::Place place;
        if (end) {
          place = repeated_.find(start, size_t(end - start));
          if (place.hit) {
            p_ = end;
            return *place.hit;
          }
        }
        Value v = tag == kList ? list(depth) : map(depth);
        if (end && p_ == end && RepeatedValues::flat(v)) repeated_.keep(place, start, size_t(end - start), v);
        return v;
      }
      default: damaged();
    }
  }

  Value list(int depth) {
    const uint64_t n = varint();
    if (n > uint64_t(end_ - p_)) damaged();  // every element takes at least one byte
    Value::List list;
    list.reserve(n);
    for (uint64_t i = 0; i < n; ++i) list.push_back(value(depth + 1));
    return Value(std::move(list));
  }

  Value map(int depth) {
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

  // Where the list or map whose tag is at `start` ends, when its elements are all plain values
  // (no list or map) and it takes at most RepeatedValues::kMaxBytes; nullptr otherwise, also
  // for bytes that hold no such value (decoding them then reports the damage). Reads no
  // further than that many bytes.
  const uint8_t* flatEnd(const uint8_t* start) const {
    const uint8_t* limit = end_ - start > ptrdiff_t(RepeatedValues::kMaxBytes) ? start + RepeatedValues::kMaxBytes : end_;
    const uint8_t* at = start + 1;
    auto varint = [&](uint64_t& v) {
      v = 0;
      for (int shift = 0; shift < 64; shift += 7) {
        if (at >= limit) return false;
        const uint8_t b = *at++;
        v |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) return true;
      }
      return false;
    };
    auto over = [&](uint64_t bytes) {
      if (bytes > uint64_t(limit - at)) return false;
      at += bytes;
      return true;
    };
    auto text = [&](uint8_t tag) {
      uint64_t n = 0;
      if (!varint(n)) return false;
      if (tag == kUtf8) return over(n);
      return tag == kUtf16 && n <= uint64_t(limit - at) / 2 && over(n * 2);
    };
    const bool isMap = *start == kMap;
    uint64_t n = 0, skipped = 0;
    if (!varint(n)) return nullptr;
    // Every element takes a byte at least, so this ends within the limit.
    for (uint64_t i = 0; i < n; ++i) {
      if (isMap && !(at < limit && text(*at++))) return nullptr;
      if (at >= limit) return nullptr;
      const uint8_t tag = *at++;
      switch (tag) {
        case kNull:
        case kFalse:
        case kTrue: break;
        case kInt:
          if (!varint(skipped)) return nullptr;
          break;
        case kDouble:
          if (!over(8)) return nullptr;
          break;
        case kUtf8:
        case kUtf16:
          if (!text(tag)) return nullptr;
          break;
        case kTime:
          if (!(varint(skipped) && varint(skipped))) return nullptr;
          break;
        default: return nullptr;
      }
    }
    return at;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  RepeatedValues repeated_;
};

}  // namespace

QByteArray encode(const Value& data) {
  Out out;
  out.byte(kFormat);
  put(out, data);
  return out.take();
}

QByteArray encodeReusing(const Value& data, const char* old, size_t oldSize, const Value::Map& rewritten) {
  Reader r(old, oldSize);
  if (r.byte() != uint8_t(kFormat) || r.byte() != kMap) Reader::damaged();
  uint64_t left = r.varint();
  if (left > oldSize / 2) Reader::damaged();
  // The stored keys come in the map's order, as `data`'s do: one merge pass pairs them.
  QString oldKey;
  bool haveOld = false;
  auto nextOld = [&] {
    haveOld = left > 0;
    if (!haveOld) return;
    --left;
    oldKey = r.text(r.byte());
  };
  nextOld();
  Out out;
  out.byte(kFormat);
  out.byte(char(kMap));
  const Value::Map& m = data.toMap();
  out.varint(m.size());
  for (const auto& [k, v] : m) {
    while (haveOld && oldKey < k) {
      r.skip(1);
      nextOld();
    }
    out.text(k);
    if (haveOld && oldKey == k) {
      const char* from = r.at();
      r.skip(1);
      const char* to = r.at();
      nextOld();
      if (!rewritten.count(k)) {
        out.bytes(from, size_t(to - from));
        continue;
      }
    }
    put(out, v);
  }
  return out.take();
}

namespace {

// Whether `key` is one of `sorted` (sorted by UTF-16 units, as map keys are).
bool among(const QStringList& sorted, const QString& key) { return std::binary_search(sorted.begin(), sorted.end(), key); }

}  // namespace

Value decodeFields(const char* bytes, size_t size, const QStringList& fields) {
  Reader r(bytes, size);
  if (r.byte() != uint8_t(kFormat) || r.byte() != kMap) Reader::damaged();
  const uint64_t n = r.varint();
  if (n > size / 2) Reader::damaged();
  Value::Map map;
  for (uint64_t i = 0; i < n; ++i) {
    QString key = r.text(r.byte());
    if (among(fields, key)) {
      map.emplace_hint(map.end(), std::move(key), r.value(1));
    } else {
      r.skip(1);
    }
  }
  if (!r.atEnd()) Reader::damaged();
  return Value(std::move(map));
}

QByteArray encodePatched(const char* old, size_t oldSize, const Value::Map& patched, const QStringList& written) {
  Reader r(old, oldSize);
  if (r.byte() != uint8_t(kFormat) || r.byte() != kMap) Reader::damaged();
  uint64_t left = r.varint();
  if (left > oldSize / 2) Reader::damaged();
  // The entries go into `body` first: their number is known only at the end.
  Out body;
  uint64_t count = 0;
  qsizetype w = 0;  // next written field not yet placed
  auto putWritten = [&](const QString& k) {
    const auto it = patched.find(k);
    if (it == patched.end()) return;  // deleted
    body.text(k);
    put(body, it->second);
    ++count;
  };
  for (; left > 0; --left) {
    const char* keyFrom = r.at();
    const QString key = r.text(r.byte());
    const char* keyTo = r.at();
    while (w < written.size() && written[w] < key) putWritten(written[w++]);
    const char* from = r.at();
    r.skip(1);
    if (w < written.size() && written[w] == key) {
      putWritten(written[w++]);
      continue;
    }
    body.bytes(keyFrom, size_t(keyTo - keyFrom));
    body.bytes(from, size_t(r.at() - from));
    ++count;
  }
  if (!r.atEnd()) Reader::damaged();
  while (w < written.size()) putWritten(written[w++]);
  const QByteArray entries = body.take();
  Out out;
  out.byte(kFormat);
  out.byte(char(kMap));
  out.varint(count);
  out.bytes(entries.constData(), size_t(entries.size()));
  return out.take();
}

Value decode(const char* bytes, size_t size) {
  Reader r(bytes, size);
  if (r.byte() != uint8_t(kFormat)) Reader::damaged();
  Value v = r.value(0);
  if (!v.isMap() || !r.atEnd()) Reader::damaged();
  return v;
}

}  // namespace zel::docstore::doc
