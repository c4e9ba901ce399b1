#include "platform/ui/redraw_gate.h"

#include <QTimer>
#include <QWidget>

namespace zel::ui {

RedrawGate::RedrawGate(QWidget* owner, bool holdWhileHidden, std::function<void()> draw)
    : QObject(owner), owner_(owner), holdWhileHidden_(holdWhileHidden), draw_(std::move(draw)) {}

bool RedrawGate::held() const { return holdWhileHidden_ && !owner_->isVisible(); }

void RedrawGate::changed() {
  if (held()) {
    pending_ = true;
    return;
  }
  if (queued_) return;
  queued_ = true;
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
