#pragma once
// Knobs of the Windows engine stand-in, for host_checks.
namespace zel::host::engine_double {

struct Counters {
  int liveEngines = 0;
  int registrations = 0;
  int fontReloads = 0;
  bool failEngine = false;
  bool claimAllMessages = false;
  bool frameOnRedraw = true;
};
Counters& counters();

}  // namespace zel::host::engine_double
