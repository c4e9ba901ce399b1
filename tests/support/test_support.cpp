/*
 * Waits by processing Qt events in short slices instead of blocking, so queued work and tasks
 * resumed by events keep moving on the test thread.
 */
#include "test_support.h"

#include <QThread>
#include <limits>

namespace zel::test {

bool runUntil(const std::function<bool()>& pred, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    // pred() is checked once more after the timeout, so a condition met at the last moment still
    // counts.
    if (t.elapsed() > timeoutMs) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!pred()) QThread::usleep(200);
  }
  return true;
}

bool runWhileProgressing(const std::function<bool()>& pred, const std::function<qint64()>& progress, int stallMs) {
  qint64 last = progress();
  QElapsedTimer still;
  still.start();
  return runUntil([&] {
    if (pred()) return true;
    if (const qint64 now = progress(); now != last) {
      last = now;
      still.restart();
    }
    // There is no overall limit; the stall timer restarts whenever progress() changes. The final
    // && pred() turns a stall into false.
    return still.elapsed() > stallMs;
  }, std::numeric_limits<int>::max()) && pred();
}

void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(200);
  }
}

void await(QCoro::Task<>&& task, int timeoutMs) {
  std::exception_ptr error;
  bool done = false;
  auto runner = [&]() -> QCoro::Task<> {
    try {
      co_await std::move(task);
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  };
  runner();
  if (!runUntil([&] { return done; }, timeoutMs)) throw std::runtime_error("task did not finish in time");
  // An exception from the task is caught inside the coroutine and rethrown here, on the caller's
  // stack.
  if (error) std::rethrow_exception(error);
}

}  // namespace zel::test
