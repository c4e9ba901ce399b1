/*
 * Provides the process-wide Clock. schedule turns a one-shot Qt timer into a callback plus a
 * cancel function. current, setCurrent and ScopedClock all read or swap one file-level pointer,
 * which decides which Clock instance callers get.
 */
#include "app/providers/clock.h"

#include <QPointer>
#include <QTimer>
#include <memory>

namespace zel::app {

namespace {
// Null means the built-in system clock. ScopedClock saves the old value and puts it back, so
// nested scopes unwind in reverse order.
Clock* installedClock = nullptr;
}

Clock::Cancel Clock::schedule(std::chrono::milliseconds delay, std::function<void()> fire) {
  auto* timer = new QTimer();
  timer->setSingleShot(true);
  QPointer<QTimer> guard(timer);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, fire = std::move(fire)] {
    // Released after the call: fire may well schedule the next round.
    timer->deleteLater();
    fire();
  });
  timer->start(delay);
  // The QPointer lets cancel return early once the timer has been deleted, whether it fired and
  // released itself or an earlier cancel already removed it.
  return [guard] {
    if (!guard) return;
    guard->stop();
    guard->deleteLater();
  };
}

Clock& Clock::current() {
  static Clock system;
  return installedClock ? *installedClock : system;
}

void Clock::setCurrent(Clock* clock) { installedClock = clock; }

ScopedClock::ScopedClock(Clock& clock) : previous_(installedClock) { installedClock = &clock; }

ScopedClock::~ScopedClock() { installedClock = previous_; }

}  // namespace zel::app
