#include "platform/base/stream.h"

namespace zel::detail {

void postToUiThread(std::function<void()> fn) {
  auto* app = QCoreApplication::instance();
  if (!app) return;  // shutting down: nothing is delivered any more
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace zel::detail
