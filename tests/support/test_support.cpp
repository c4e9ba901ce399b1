#include "test_support.h"

#include <QThread>

namespace zel::test {

bool runUntil(const std::function<bool()>& pred, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > timeoutMs) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!pred()) QThread::usleep(200);
  }
  return true;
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
  if (error) std::rethrow_exception(error);
}

}  // namespace zel::test
