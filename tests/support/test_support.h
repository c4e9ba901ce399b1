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

// Processes events until pred() holds or the time runs out; returns pred().
bool runUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

// Processes events for the given time.
void pump(int ms);

// Runs a task to completion on the event loop and returns its value (rethrows its exception).
template <typename T>
T await(QCoro::Task<T>&& task, int timeoutMs = 10000) {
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

void await(QCoro::Task<>&& task, int timeoutMs = 10000);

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
