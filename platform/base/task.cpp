/*
 * A single-shot timer completes the completer that delay awaits.
 */
#include "platform/base/task.h"

namespace zel {

QCoro::Task<> delay(int ms) {
  Completer<void> done;
  QTimer::singleShot(ms, [done]() mutable { done.complete(); });
  co_await done;
}

}  // namespace zel
