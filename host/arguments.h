#pragma once
// The program's command-line arguments, as the UTF-8 strings the app library's entry point is
// handed.
#include <string>
#include <vector>

namespace zel::host {

// At most this many UTF-16 units of one argument are converted.
inline constexpr std::size_t kMaxArgumentUnits = 32767;

// One UTF-16 argument as UTF-8. Null, empty or not valid UTF-16 (an unpaired surrogate) gives
// "". Only the first kMaxArgumentUnits units are read.
std::string toUtf8(const char16_t* text);
#ifdef _WIN32
std::string toUtf8(const wchar_t* text);
#endif

// Arguments 1..count-1 (the program path at 0 is left out), each converted with toUtf8; one
// that does not convert stays in its place as "".
std::vector<std::string> argumentsFromUtf16(int count, const char16_t* const* arguments);

// The process's own arguments without the program path.
#ifdef _WIN32
std::vector<std::string> entryArguments();
#else
// argv as main received it, before any toolkit takes its options out.
std::vector<std::string> entryArguments(int argc, const char* const* argv);
#endif

}  // namespace zel::host
