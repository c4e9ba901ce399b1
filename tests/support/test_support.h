#pragma once
// Small helpers shared by the test binaries.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QHash>
#include <QTemporaryDir>
#include <QCoro/QCoroTask>
#include <functional>
#include <optional>
#include <stdexcept>

namespace zel::test {

// How long a test waits for something that must happen. It is a hang guard, never a speed check:
// the suite runs beside builds and other suites with every core busy, where a page of a list can
// take seconds, so the limit sits far above any plausible time. Speed is measured in bench/.
inline constexpr int kHangGuardMs = 90000;
// The same for a whole task (a task may chain several round trips).
inline constexpr int kTaskHangGuardMs = 120000;

// Processes events until pred() holds or the time runs out; returns pred().
bool runUntil(const std::function<bool()>& pred, int timeoutMs = kHangGuardMs);

// The same for a walk of many steps (a list paged to its end): fails only when progress() has
// given the same value for stallMs, so a busy machine may take as long as it needs while a walk
// that stopped moving still fails.
bool runWhileProgressing(const std::function<bool()>& pred, const std::function<qint64()>& progress,
                         int stallMs = kHangGuardMs);

// Processes events for the given time.
void pump(int ms);

// Runs a task to completion on the event loop and returns its value (rethrows its exception).
template <typename T>
T await(QCoro::Task<T>&& task, int timeoutMs = kTaskHangGuardMs) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  auto runner = [&]() -> QCoro::Task<> {
    try {
      value.emplace(co_await std::move(task));
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  };
  runner();
  if (!runUntil([&] { return done; }, timeoutMs)) throw std::runtime_error("task did not finish in time");
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

void await(QCoro::Task<>&& task, int timeoutMs = kTaskHangGuardMs);

// Counts the style changes each object receives from its construction until stop() (or its
// end): a widget moved to a new parent under the app's style sheet gets one at every move.
class StyleChangeCounter : public QObject {
 public:
  StyleChangeCounter() { QCoreApplication::instance()->installEventFilter(this); }
  void stop() { QCoreApplication::instance()->removeEventFilter(this); }
  int count(QObject* o) const { return counts_.value(o); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::StyleChange) ++counts_[watched];
    return false;
  }

 private:
  QHash<QObject*, int> counts_;
};

}  // namespace zel::test
