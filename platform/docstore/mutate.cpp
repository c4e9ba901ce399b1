#include "platform/docstore/mutate.h"

#include "platform/base/errors.h"
#include "platform/base/repeated_values.h"
#include "platform/docstore/paths.h"

namespace zel::docstore::mutate {

namespace {

[[noreturn]] void bad(const QString& why) { throw CloudException(QStringLiteral("invalid-argument"), why); }

// Where a value sits decides which markers it may be. An element added by an array union may
// carry server timestamps in its maps (a log entry stamped with the commit time, which the
// writer cannot be trusted to state); plain lists hold no markers at all.
enum class Place { TopOfUpdate, InMerge, InSetOrUpdate, InList, InUnionElement };

// `seen`: the lists and maps this write's check already passed (a shared one passes again
// where it stands at the same place and depth).
void checkValue(const Value& v, Place place, int depth, SeenContents& seen) {
  if (depth > kMaxDepth) bad(QStringLiteral("The document is nested more than %1 levels deep.").arg(kMaxDepth));
  const uint32_t context = uint32_t(place) << 16 | uint32_t(depth);
  if (seen.seen(v, context)) return;
  switch (v.type()) {
    case Value::Type::Delete:
      if (place == Place::TopOfUpdate || place == Place::InMerge) return;
      bad(QStringLiteral("A field deletion can only be used in an update or a merge, outside lists."));
    case Value::Type::ServerTimestamp:
      if (place == Place::InList) bad(QStringLiteral("A server timestamp cannot be used inside a list."));
      return;
    case Value::Type::Increment:
      if (place == Place::InList || place == Place::InUnionElement)
        bad(QStringLiteral("An increment cannot be used inside a list."));
      return;
    case Value::Type::ArrayUnion:
      if (place == Place::InList || place == Place::InUnionElement)
        bad(QStringLiteral("An array union cannot be used inside a list."));
      for (const auto& e : v.toList()) {
        if (e.type() == Value::Type::ServerTimestamp) bad(QStringLiteral("A server timestamp in an array union must sit in a map."));
        checkValue(e, Place::InUnionElement, depth + 1, seen);
      }
      seen.note(v, context);
      return;
    case Value::Type::List:
      for (const auto& e : v.toList()) checkValue(e, Place::InList, depth + 1, seen);
      seen.note(v, context);
      return;
    case Value::Type::Map: {
      const Place inner = place == Place::InMerge || place == Place::InList || place == Place::InUnionElement
                              ? place
                              : Place::InSetOrUpdate;
      for (const auto& [k, e] : v.toMap()) {
        if (k.isEmpty()) bad(QStringLiteral("A document key cannot be empty."));
        checkValue(e, inner, depth + 1, seen);
      }
      seen.note(v, context);
      return;
    }
    default: return;
  }
}

// Whether an array union's element holds a server timestamp (check allows them only in maps).
bool holdsServerTime(const Value& v) {
  if (v.type() == Value::Type::ServerTimestamp) return true;
  if (!v.isMap()) return false;
  for (const auto& [k, e] : v.toMap())
    if (holdsServerTime(e)) return true;
  return false;
}

Value stamped(const Value& v, Timestamp now) {
  if (v.type() == Value::Type::ServerTimestamp) return Value(now);
  if (!v.isMap()) return v;
  Value::Map out;
  for (const auto& [k, e] : v.toMap()) out.emplace_hint(out.end(), k, stamped(e, now));
  return Value(std::move(out));
}

const Value* field(const Value* map, const QString& key) {
  if (!map || !map->isMap()) return nullptr;
  const auto& m = map->toMap();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Whether a written value holds a marker anywhere in its maps (lists hold none: check refuses
// them there). `clean`: maps already found to hold none.
bool hasMarker(const Value& v, SeenContents& clean) {
  if (v.isSentinel()) return true;
  if (!v.isMap() || clean.seen(v, 0)) return false;
  for (const auto& [k, e] : v.toMap())
    if (hasMarker(e, clean)) return true;
  clean.note(v, 0);
  return false;
}

bool hasMarker(const Value& v) {
  SeenContents clean;
  return hasMarker(v, clean);
}

// The stored form of a written value: markers resolved against what is stored at its place.
Value resolve(const Value& v, const Value* old, Timestamp now) {
  switch (v.type()) {
    case Value::Type::ServerTimestamp: return Value(now);
    case Value::Type::ArrayUnion: return unionOf(old, v, now);
    case Value::Type::Increment: return incremented(old, v);
    case Value::Type::Map: {
      // Values share their contents: a map without markers is stored as it was written.
      if (!hasMarker(v)) return v;
      Value::Map out;
      for (const auto& [k, e] : v.toMap()) {
        if (e.type() == Value::Type::Delete) continue;
        out.emplace_hint(out.end(), k, resolve(e, field(old, k), now));
      }
      return Value(std::move(out));
    }
    default: return v;
  }
}

Value mergeInto(const Value* old, const Value& patch, Timestamp now) {
  Value::Map out = old && old->isMap() ? old->toMap() : Value::Map{};
  for (const auto& [k, e] : patch.toMap()) {
    const Value* before = field(old, k);
    if (e.type() == Value::Type::Delete) {
      out.erase(k);
    } else if (e.isMap() && !e.toMap().empty()) {
      out[k] = mergeInto(before, e, now);
    } else {
      out[k] = resolve(e, before, now);
    }
  }
  return Value(std::move(out));
}

}  // namespace

// Appends to `base` each element not yet in it, by document-database equality. An element
// stamped with the commit time records an event of this commit: it is always added, so that two
// events written together stay two.
Value unionOf(const Value* old, const Value& marker, Timestamp now) {
  Value::List out = old && old->isList() ? old->toList() : Value::List{};
  for (const auto& e : marker.toList()) {
    if (holdsServerTime(e)) {
      out.push_back(stamped(e, now));
      continue;
    }
    bool present = false;
    for (const auto& have : out)
      if (have == e) {
        present = true;
        break;
      }
    if (!present) out.push_back(e);
  }
  return Value(std::move(out));
}

Value incremented(const Value* old, const Value& marker) {
  if (!old || old->isNull()) return Value(marker.incrementBy());
  // A counter that is not an integer is a fault to report, not a value to replace.
  if (!old->isInt()) bad(QStringLiteral("Only an integer can be incremented."));
  int64_t sum = 0;
  if (__builtin_add_overflow(old->toInt(), marker.incrementBy(), &sum)) bad(QStringLiteral("The increment overflows the integer."));
  return Value(sum);
}

void check(const Write& w) {
  validateDocumentPath(w.path);
  if (w.kind == Write::Kind::Delete) return;
  if (!w.data.isMap()) bad(QStringLiteral("The data of a write must be a map."));
  const Place top = w.kind == Write::Kind::Merge ? Place::InMerge : Place::InSetOrUpdate;
  SeenContents seen;
  for (const auto& [k, e] : w.data.toMap()) {
    if (k.isEmpty()) bad(QStringLiteral("A document key cannot be empty."));
    checkValue(e, w.kind == Write::Kind::Update ? Place::TopOfUpdate : top, 1, seen);
  }
}

std::optional<Value> apply(const Write& w, const std::optional<Value>& old, Timestamp now) {
  const Value* before = old ? &*old : nullptr;
  switch (w.kind) {
    case Write::Kind::Delete: return std::nullopt;
    case Write::Kind::Set: return resolve(w.data, nullptr, now);
    case Write::Kind::Merge: return mergeInto(before, w.data, now);
    case Write::Kind::Update: {
      Value::Map out = before ? before->toMap() : Value::Map{};
      for (const auto& [k, e] : w.data.toMap()) {
        if (e.type() == Value::Type::Delete)
          out.erase(k);
        else
          out[k] = resolve(e, field(before, k), now);
      }
      return Value(std::move(out));
    }
  }
  return std::nullopt;
}

namespace {

// `clean`: maps already found to hold neither.
bool holdsArrayUnionOrIncrement(const Value& v, SeenContents& clean) {
  if (v.type() == Value::Type::ArrayUnion || v.type() == Value::Type::Increment) return true;
  if (!v.isMap() || clean.seen(v, 0)) return false;
  for (const auto& [k, e] : v.toMap())
    if (holdsArrayUnionOrIncrement(e, clean)) return true;
  clean.note(v, 0);
  return false;
}

}  // namespace

bool buildsOnStored(Write::Kind kind, const Value& written) {
  if (kind == Write::Kind::Merge && written.isMap() && !written.toMap().empty()) return true;
  SeenContents clean;
  return holdsArrayUnionOrIncrement(written, clean);
}

}  // namespace zel::docstore::mutate
