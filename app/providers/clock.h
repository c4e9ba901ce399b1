#pragma once
// The timer behind the app's periodic refreshes. Refreshes ask the current clock to call them
// back later; tests install a clock of their own and move its time by hand, so that a
// 30-second cycle takes no real time at all.
#include <chrono>
#include <functional>

namespace zel::app {

class Clock {
 public:
  using Cancel = std::function<void()>;

  virtual ~Clock() = default;
  // Calls fire once, on the UI thread, after delay; never after the returned cancel has run.
  virtual Cancel schedule(std::chrono::milliseconds delay, std::function<void()> fire);

  // The clock in use: the one installed, else the event loop's timers.
  static Clock& current();
  // nullptr goes back to the event loop's timers. The caller keeps the clock alive while it
  // is installed.
  static void setCurrent(Clock* clock);
};

// Installs a clock for a scope (a test), restoring the previous one afterwards.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace zel::app
