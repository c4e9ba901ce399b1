/*
 * Turns command-line arguments into UTF-8 strings through one shared path. On Windows the
 * process's command line is split by CommandLineToArgvW; elsewhere argv's locale bytes are first
 * widened to UTF-16 through QString. Both routes end in argumentsFromUtf16, which drops the
 * program path and hands each argument to toUtf8. An argument holding an unpaired surrogate
 * becomes "" as a whole, so a bad argument is blanked rather than partly converted.
 */
#include "host/arguments.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <QString>
#endif

namespace zel::host {

namespace {
// High surrogates open a pair; low surrogates may only follow one.
bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Writes one code point as 1 to 4 bytes, for example U+00FC as 0xC3 0xBC. Callers pass at most
// 0x10FFFF and never a surrogate value.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

std::string toUtf8(const char16_t* text) {
  if (!text) return {};
  std::size_t length = 0;
  while (length < kMaxArgumentUnits && text[length] != 0) ++length;
  std::string out;
  // Three bytes per unit is an upper bound: a single unit needs at most 3 bytes, and a pair of
  // units needs only 4.
  out.reserve(length * 3);
  for (std::size_t i = 0; i < length; ++i) {
    const char16_t u = text[i];
    if (isHigh(u)) {
      // A pair cut by the length bound is as unpaired as any other.
      if (i + 1 >= length || !isLow(text[i + 1])) return {};
      // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (isLow(u)) {
      return {};
    } else {
      append(out, u);
    }
  }
  return out;
}

#ifdef _WIN32
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");
std::string toUtf8(const wchar_t* text) { return toUtf8(reinterpret_cast<const char16_t*>(text)); }
#endif

std::vector<std::string> argumentsFromUtf16(int count, const char16_t* const* arguments) {
  std::vector<std::string> out;
  if (!arguments) return out;
  // Starting at 1 skips the program path, and a count of 0 or 1 yields an empty list.
  for (int i = 1; i < count; ++i) out.push_back(toUtf8(arguments[i]));
  return out;
}

#ifdef _WIN32
std::vector<std::string> entryArguments() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!argv) return {};
  std::vector<std::string> out = argumentsFromUtf16(count, reinterpret_cast<const char16_t* const*>(argv));
  ::LocalFree(argv);
  return out;
}
#else
std::vector<std::string> entryArguments(int argc, const char* const* argv) {
  // Linux hands bytes in the locale's encoding; they go through UTF-16 so that both platforms
  // apply one set of conversion rules.
  std::vector<std::u16string> wide;
  // A null entry becomes an empty argument. The pointers taken below point into wide's strings,
  // which are not changed again before the call returns.
  for (int i = 0; i < argc && argv; ++i) wide.push_back(QString::fromLocal8Bit(argv[i] ? argv[i] : "").toStdU16String());
  std::vector<const char16_t*> pointers;
  for (const auto& w : wide) pointers.push_back(w.c_str());
  return argumentsFromUtf16(int(pointers.size()), pointers.data());
}
#endif

}  // namespace zel::host
