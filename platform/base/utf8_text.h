#pragma once
// Texts between QString and UTF-8 bytes, for the encoders and decoders on hot paths (channel
// messages, stored documents). Most of their texts are short ASCII keys, ids and status words,
// so those take the quick roads: one byte a unit out, one shared QString per distinct text in.
#include <QString>
#include <QStringView>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zel::utf8 {

// Texts up to this many bytes are shared through the per-thread table of `text`.
inline constexpr size_t kInternMax = 24;

// Whether every UTF-16 unit is below 0x80, four units at a time.
inline bool isAscii(QStringView s) {
  const char16_t* u = s.utf16();
  const size_t n = static_cast<size_t>(s.size());
  size_t i = 0;
  for (; n - i >= 4; i += 4) {
    uint64_t w;
    std::memcpy(&w, u + i, 8);
    if (w & 0xFF80FF80FF80FF80ull) return false;
  }
  for (; i < n; ++i)
    if (u[i] >= 0x80) return false;
  return true;
}

// Writes an ASCII text (see isAscii) as one byte a unit.
inline void narrowAscii(QStringView s, char* out) {
  const char16_t* u = s.utf16();
  const qsizetype n = s.size();
  for (qsizetype i = 0; i < n; ++i) out[i] = static_cast<char>(u[i]);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValid(const uint8_t* p, size_t n);

// The text of n bytes of UTF-8 (not checked here). Short texts repeat across a message or a
// result, so they come from a per-thread table: a slot holds the last text that hashed to it,
// and a miss just replaces it.
QString text(const char* s, size_t n);

}  // namespace zel::utf8
