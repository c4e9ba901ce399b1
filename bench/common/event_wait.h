#pragma once
// Waiting on a benchmark's main thread without spinning.
//
// Qt's processEvents with a time limit drops WaitForMoreEvents: a loop around it polls without
// sleeping and burns a core, which the benchmark then counts as the measured program's CPU (or
// takes from its threads on a full machine). These helpers sleep until an event comes; a tick
// every 20 ms wakes them to check conditions that other threads change, and objects deleted
// later go each round, as in a running event loop.
//
// Main thread (or any thread with an event dispatcher) only.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <functional>

namespace zel::bench {

// Runs this thread's events until done() holds (true) or timeoutMs passed (false).
inline bool runUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.start(20);
  while (!done()) {
    if (clock.elapsed() >= timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

// Runs this thread's events for ms.
inline void runFor(int ms) {
  runUntil([] { return false; }, ms);
}

}  // namespace zel::bench
