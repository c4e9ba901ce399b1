/*
 * changed() either marks a change pending while the view is held, or queues one zero-delay draw.
 * queued_ stops further queueing within the same turn. The event filter on the owner handles Show:
 * the first show after startOnFirstShow runs start once, and later shows draw any pending change.
 */
#include "platform/ui/redraw_gate.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace zel::ui {

RedrawGate::RedrawGate(QWidget* owner, bool holdWhileHidden, std::function<void()> draw)
    : QObject(owner), owner_(owner), holdWhileHidden_(holdWhileHidden), draw_(std::move(draw)) {
  owner_->installEventFilter(this);
}

bool RedrawGate::eventFilter(QObject* watched, QEvent* event) {
  if (watched == owner_ && event->type() == QEvent::Show) {
    if (start_ && !started_) {
      started_ = true;
      // This path does not call shown(), so a change marked before the first show is drawn only if
      // start draws.
      start_();
    } else {
      shown();
    }
  }
  // Returning false lets the owner still receive every event.
  return false;
}

void RedrawGate::startOnFirstShow(std::function<void()> start) {
  start_ = std::move(start);
  if (!started_ && owner_->isVisible()) {
    started_ = true;
    start_();
  }
}

bool RedrawGate::held() const { return holdWhileHidden_ && !owner_->isVisible(); }

void RedrawGate::changed() {
  if (held()) {
    pending_ = true;
    return;
  }
  if (queued_) return;
  queued_ = true;
  // Parented to the gate, so a queued draw is dropped if the gate is destroyed.
  QTimer::singleShot(0, this, [this] {
    queued_ = false;
    // Hidden since the change came: drawn when shown again.
    if (held()) {
      pending_ = true;
      return;
    }
    draw_();
  });
}

void RedrawGate::shown() {
  if (pending_) draw_();
}

}  // namespace zel::ui
