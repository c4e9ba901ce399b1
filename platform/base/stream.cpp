#include "platform/base/stream.h"

#include <QThread>

namespace zel::detail {

void postToUiThread(std::function<void()> fn) {
  auto* app = QCoreApplication::instance();
  if (!app) return;  // shutting down: nothing is delivered any more
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace zel::detail

namespace zel {

// The anchor is an object of the home thread that events are queued to. Posting holds the lock
// so the anchor cannot go between the check and the queueing; Qt drops the queued events of an
// object once it is deleted, which is how close() drops what is still on its way.
struct HomeThread::Box {
  std::mutex m;
  QObject* anchor = nullptr;
  QThread* thread = nullptr;

  void close() {
    QObject* gone = nullptr;
    {
      std::lock_guard lock(m);
      gone = std::exchange(anchor, nullptr);
    }
    // Never deleted in place: the last copy may go inside one of the anchor's own events, or on
    // another thread.
    if (gone) gone->deleteLater();
  }
  ~Box() { close(); }
};

HomeThread::HomeThread() : box_(std::make_shared<Box>()) {
  box_->anchor = new QObject;
  box_->thread = QThread::currentThread();
}

void HomeThread::post(std::function<void()> fn) const {
  std::lock_guard lock(box_->m);
  if (!box_->anchor) return;
  QMetaObject::invokeMethod(box_->anchor, std::move(fn), Qt::QueuedConnection);
}

void HomeThread::close() const { box_->close(); }

bool HomeThread::isHome() const { return QThread::currentThread() == box_->thread; }

}  // namespace zel
