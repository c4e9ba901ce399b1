/*
 * Holds timers as shared entries with absolute due times on a clock that moves only in advance,
 * which fires the earliest undone entry due within the move, one scan per firing, so timers set by
 * a callback join later scans; a cancel marks its entry done.
 */
#include "manual_clock.h"

#include <algorithm>

namespace zel::test {

app::Clock::Cancel ManualClock::schedule(std::chrono::milliseconds delay, std::function<void()> fire) {
  auto e = std::make_shared<Entry>();
  e->delay = delay.count();
  e->due = now_ + e->delay;
  e->fire = std::move(fire);
  entries_.push_back(e);
  return [e] { e->done = true; };
}

void ManualClock::advance(std::chrono::milliseconds by) {
  const int64_t until = now_ + by.count();
  for (;;) {
    std::shared_ptr<Entry> next;
    for (const auto& e : entries_) {
      // Strict < keeps the earlier-set entry among equal due times.
      if (!e->done && e->due <= until && (!next || e->due < next->due)) next = e;
    }
    if (!next) break;
    now_ = next->due;
    next->done = true;
    next->fire();
  }
  now_ = until;
  std::erase_if(entries_, [](const auto& e) { return e->done; });
}

int ManualClock::pending() const {
  return int(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e->done; }));
}

std::vector<int64_t> ManualClock::pendingDelays() const {
  std::vector<int64_t> out;
  for (const auto& e : entries_) {
    if (!e->done) out.push_back(e->delay);
  }
  return out;
}

}  // namespace zel::test
