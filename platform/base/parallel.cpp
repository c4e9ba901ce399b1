#include "platform/base/parallel.h"

#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <exception>
#include <latch>
#include <memory>
#include <mutex>

namespace zel {

namespace {

// Fewer items than this are not worth a hand-over between threads.
constexpr size_t kMinItemsPerThread = 16;
// Items are taken a few at a time, so that uneven items still spread evenly.
constexpr size_t kChunk = 4;

// Its own pool: work queued by others on the global pool never holds ours up. It leaves
// cores to the thread that called (which works too), to the database thread, which is often
// busy at the same time, and one more: measured, further helpers only contend for the
// allocator and slow the database thread down.
QThreadPool& pool() {
  static QThreadPool* p = [] {
    auto* made = new QThreadPool;
    made->setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 3));
    made->setExpiryTimeout(30000);
    return made;
  }();
  return *p;
}

struct Run {
  const std::function<void(size_t)>& fn;
  size_t n;
  std::atomic<size_t> next{0};
  std::mutex mu;
  size_t failedAt = SIZE_MAX;
  std::exception_ptr failure;

  void work() {
    for (;;) {
      const size_t from = next.fetch_add(kChunk);
      if (from >= n) return;
      const size_t to = std::min(n, from + kChunk);
      for (size_t i = from; i < to; ++i) {
        try {
          fn(i);
        } catch (...) {
          std::lock_guard g(mu);
          if (i < failedAt) {
            failedAt = i;
            failure = std::current_exception();
          }
        }
      }
    }
  }
};

}  // namespace

void parallelFor(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  const size_t helpers =
      std::min<size_t>(size_t(pool().maxThreadCount()), n / kMinItemsPerThread > 0 ? n / kMinItemsPerThread - 1 : 0);
  Run run{fn, n};
  if (helpers > 0) {
    std::latch done{static_cast<std::ptrdiff_t>(helpers)};
    for (size_t h = 0; h < helpers; ++h) {
      // Only idle threads help: a busy pool (parallel work started from inside parallel work)
      // leaves the calling thread to do it all, never waiting on a helper that cannot start.
      const bool started = pool().tryStart([&run, &done] {
        run.work();
        done.count_down();
      });
      if (!started) done.count_down();
    }
    run.work();
    done.wait();
  } else {
    run.work();
  }
  if (run.failure) std::rethrow_exception(run.failure);
}

void runInBackground(std::function<void()> job) { pool().start(std::move(job)); }

}  // namespace zel
