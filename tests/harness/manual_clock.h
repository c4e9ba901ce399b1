#pragma once
// A clock for the app's timers whose time moves only when the test says so, so that a
// 30-second cycle takes no real time at all.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/providers/clock.h"

namespace zel::test {

class ManualClock : public app::Clock {
 public:
  Cancel schedule(std::chrono::milliseconds delay, std::function<void()> fire) override;
  // Moves time on, firing whatever falls due, in order of due time (timers set while firing
  // fire too when they fall due within the move).
  void advance(std::chrono::milliseconds by);
  // Timers still waiting.
  int pending() const;
  // Delays of the timers still waiting, in the order they were set.
  std::vector<int64_t> pendingDelays() const;

 private:
  struct Entry {
    int64_t due = 0;
    int64_t delay = 0;
    std::function<void()> fire;
    bool done = false;
  };
  int64_t now_ = 0;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace zel::test
