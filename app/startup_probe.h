#pragma once
// The start-up benchmark's probe. When the environment variable ZEL_STARTUP_PROBE is set (by
// bench/startup), the first paint of the login page or of the student home writes one line on
// stderr and the program ends:
//
//   zel-startup <login|home> <milliseconds since the epoch> <resident memory in KiB>
//
// Without the variable it installs nothing and costs nothing. UI thread only.
namespace zel::app {

void installStartupProbe();

}  // namespace zel::app
