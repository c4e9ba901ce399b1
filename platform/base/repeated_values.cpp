#include "platform/base/repeated_values.h"

#include <cstring>

namespace zel {

namespace {

uint64_t hashOf(const uint8_t* p, size_t n) {
  // FNV-1a over at most 64 bytes, eight at a time: a few nanoseconds, and bytes that differ
  // anywhere land in different slots often enough (a collision only costs a comparison).
  uint64_t h = 0xcbf29ce484222325ull ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h ^ (h >> 32);
}

bool compound(const Value& v) {
  return v.isList() || v.isMap() || v.type() == Value::Type::ArrayUnion;
}

}  // namespace

RepeatedValues::Place RepeatedValues::find(const uint8_t* bytes, size_t size) {
  if (!slots_) slots_ = std::make_unique<std::array<Slot, kSlots>>();
  Place place;
  place.hash = hashOf(bytes, size);
  Slot& slot = (*slots_)[place.hash % kSlots];
  place.slot = &slot;
  if (slot.bytes && slot.hash == place.hash && slot.size == size && std::memcmp(slot.bytes, bytes, size) == 0)
    place.hit = &slot.value;
  return place;
}

void RepeatedValues::keep(const Place& place, const uint8_t* bytes, size_t size, const Value& value) {
  auto* slot = static_cast<Slot*>(place.slot);
  slot->bytes = bytes;
  slot->size = size;
  slot->hash = place.hash;
  slot->value = value;
}

bool RepeatedValues::flat(const Value& v) {
  if (v.isList()) {
    for (const Value& e : v.toList())
      if (compound(e)) return false;
    return true;
  }
  if (v.isMap()) {
    for (const auto& [k, e] : v.toMap())
      if (compound(e)) return false;
    return true;
  }
  return false;
}

}  // namespace zel
