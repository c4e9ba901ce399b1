#pragma once
// The start-up benchmark's probe. When the environment variable ZEL_STARTUP_PROBE is set (by
// bench/startup), the first paint of the login page or of the student home writes one line on
// stderr and the program ends:
//
//   zel-startup <login|home> <milliseconds since the epoch> <resident memory in KiB>
//
// The page that says a school's server cannot be reached writes the same line with
// "unreachable" at its first paint, and the program goes on.
//
// Without the variable it installs nothing and costs nothing. UI thread only.
namespace zel::app {

void installStartupProbe();

}  // namespace zel::app
