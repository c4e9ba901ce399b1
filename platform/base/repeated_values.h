#pragma once
// What the decoders (channel messages, stored documents) use to build a small list or map once
// when the same bytes come again in one message or document. A grade holds a hundred
// per-question entries of a few shapes, an attempt's answers are mostly one-option lists: each
// decoded on its own they were a million small maps and lists to build and free per regrade,
// where a few hundred do. Values are immutable, so sharing one is invisible to its readers.
//
// Only flat values are kept (their elements are texts, numbers, flags, timestamps or nulls),
// of at most kMaxBytes encoded bytes tag included: identical bytes always decode to an
// identical flat value wherever they stand, so a decoder that finds one gives exactly what
// decoding the bytes again would, and no error it would have reported is skipped (the bytes
// decoded without one before).
//
// The table points into the bytes being decoded: one table serves one decoder over one buffer
// and must not outlive it. Not thread-safe: each thread decoding a part of a buffer has its own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/base/value.h"

namespace zel {

class RepeatedValues {
 public:
  static constexpr size_t kMaxBytes = 64;

  // A place in the table for the `size` bytes at `bytes`: holding the value decoded from
  // exactly those bytes (hit), or the place to keep it once decoded.
  struct Place {
    const Value* hit = nullptr;
    void* slot = nullptr;
    uint64_t hash = 0;
  };
  Place find(const uint8_t* bytes, size_t size);
  // Keeps the value decoded from the bytes of `place` (a miss of find), replacing whatever
  // stood there.
  void keep(const Place& place, const uint8_t* bytes, size_t size, const Value& value);

  // Whether a decoded list or map counts as flat.
  static bool flat(const Value& v);

 private:
  struct Slot {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    uint64_t hash = 0;
    Value value;
  };
  static constexpr size_t kSlots = 64;
  // Made at the first look-up: most messages hold no small list or map worth a table.
  std::unique_ptr<std::array<Slot, kSlots>> slots_;
};

// The lists and maps one walk over a value (a check, a search for write markers) has already
// judged, by their shared contents and a context of the walk's own (where they stand, how
// deep): a grade's hundred per-question entries of a few shapes are judged a few times instead
// of a hundred. Remembers the last few; a miss only means judging again. The contents must stay
// alive while the walk runs, as they do inside the value walked.
class SeenContents {
 public:
  bool seen(const Value& v, uint32_t context) const {
    const void* contents = v.sharedContents();
    if (!contents) return false;
    for (const Entry& e : entries_)
      if (e.contents == contents && e.context == context) return true;
    return false;
  }
  void note(const Value& v, uint32_t context) {
    const void* contents = v.sharedContents();
    if (!contents) return;
    entries_[next_++ % entries_.size()] = {contents, context};
  }

 private:
  struct Entry {
    const void* contents = nullptr;
    uint32_t context = 0;
  };
  std::array<Entry, 8> entries_{};
  size_t next_ = 0;
};

}  // namespace zel
