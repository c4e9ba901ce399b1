/*
 * Converts UTF-8 bytes to QString, sharing texts of at most kInternMax bytes through a per-thread
 * table of 1024 one-text slots, and checks UTF-8 strictly, skipping ASCII eight bytes at a time.
 */
#include "platform/base/utf8_text.h"

#include <algorithm>
#include <memory>

namespace zel::utf8 {

namespace {

constexpr size_t kInternSlots = 1024;

struct InternSlot {
  // 0xFF marks an empty slot, as no interned text is that long.
  uint8_t size = 0xFF;
  char bytes[kInternMax];
  QString text;
};

QString interned(const char* s, size_t n) {
  thread_local std::unique_ptr<InternSlot[]> table(new InternSlot[kInternSlots]);
  // Hash the first and last eight bytes (they overlap for short texts) and the length.
  uint64_t head = 0, tail = 0;
  std::memcpy(&head, s, std::min<size_t>(n, 8));
  if (n > 8) std::memcpy(&tail, s + n - 8, 8);
  const uint64_t h = ((head * 0x9E3779B97F4A7C15ull) ^ (tail + n)) * 0xC2B2AE3D27D4EB4Full;
  // Bits 40 and up of the hash pick the slot; a hit needs equal size and bytes, so a collision
  // just replaces the slot.
  InternSlot& slot = table[(h >> 40) & (kInternSlots - 1)];
  if (slot.size == n && std::memcmp(slot.bytes, s, n) == 0) return slot.text;
  slot.text = QString::fromUtf8(s, static_cast<qsizetype>(n));
  slot.size = static_cast<uint8_t>(n);
  std::memcpy(slot.bytes, s, n);
  return slot.text;
}

}  // namespace

QString text(const char* s, size_t n) {
  if (n <= kInternMax) return interned(s, n);
  return QString::fromUtf8(s, static_cast<qsizetype>(n));
}

bool isValid(const uint8_t* p, size_t n) {
  size_t i = 0;
  // ASCII runs, eight bytes at a time.
  while (n - i >= 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Any byte with its high bit set ends the fast path.
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < n) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Lead bytes 0x80 to 0xC1 and 0xF5 up fall to the else and fail: stray continuations, overlong
    // two-byte forms, beyond U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // Narrower second-byte ranges bar overlong E0 and F0 forms and F4 sequences above U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // U+D800..U+DFFF are surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace zel::utf8
