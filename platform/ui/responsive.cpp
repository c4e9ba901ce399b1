/*
 * Holds two width-driven layout helpers. `BreakpointObserver` filters its window's resize events
 * and maps the new width to a `WidthClass`. It emits `changed` only when that class differs from
 * the one cached in `current_`. `MaxWidthBox` reparents one child, centres it at no more than
 * `maxWidth`, and clamps the child's size hints and height-for-width to that width. It also turns
 * the child's layout requests into `updateGeometry` calls, so whatever holds the box lays out
 * again.
 */
#include "platform/ui/responsive.h"

#include <QEvent>
#include <QResizeEvent>
#include <algorithm>

namespace zel::ui {

BreakpointObserver::BreakpointObserver(QWidget* window)
    : QObject(window), window_(window), current_(widthClassFor(window->width())) {
  window->installEventFilter(this);
}

// `window_` is a `QPointer`, so after the window is destroyed this returns 0 instead of touching
// freed memory.
int BreakpointObserver::width() const { return window_ ? window_->width() : 0; }

bool BreakpointObserver::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Resize) {
    // Example: 599 to 600 moves compact to medium and emits; 1024 to 1025 moves medium to
    // expanded; 700 to 900 emits nothing.
    const WidthClass next = widthClassFor(static_cast<QResizeEvent*>(event)->size().width());
    if (next != current_) {
      current_ = next;
      emit changed(next);
    }
  }
  // The event is never consumed; the window still handles its own resize.
  return QObject::eventFilter(watched, event);
}

MaxWidthBox::MaxWidthBox(QWidget* child, int maxWidth, QWidget* parent)
    : QWidget(parent), child_(child), maxWidth_(maxWidth) {
  child_->setParent(this);
  // Qt posts `LayoutRequest` to the child itself, not to its parent; without this filter the box's
  // hints would go stale when the child's change.
  child_->installEventFilter(this);
}

bool MaxWidthBox::event(QEvent* e) {
  // The child asked for a new layout (its hints changed): so does the box, upwards.
  if (e->type() == QEvent::LayoutRequest) updateGeometry();
  // Shown again after changes made while hidden, which posted nothing upwards.
  if (e->type() == QEvent::Show) updateGeometry();
  return QWidget::event(e);
}

bool MaxWidthBox::eventFilter(QObject* watched, QEvent* e) {
  if (watched == child_ && e->type() == QEvent::LayoutRequest) updateGeometry();
  return QWidget::eventFilter(watched, e);
}

QSize MaxWidthBox::sizeHint() const {
  QSize s = child_->sizeHint();
  // Example: a 900x300 child hint with `maxWidth` 640 gives 640x300; a 400-wide hint stays 400.
  return {std::min(s.width(), maxWidth_), s.height()};
}

QSize MaxWidthBox::minimumSizeHint() const {
  QSize s = child_->minimumSizeHint();
  return {std::min(s.width(), maxWidth_), s.height()};
}

bool MaxWidthBox::hasHeightForWidth() const { return child_->hasHeightForWidth(); }

// Asked for width 1200 with max 640, this answers the child's height at 640, the width
// `resizeEvent` actually gives it.
int MaxWidthBox::heightForWidth(int w) const { return child_->heightForWidth(std::min(w, maxWidth_)); }

void MaxWidthBox::resizeEvent(QResizeEvent*) {
  const int w = std::min(width(), maxWidth_);
  // Example: box 1000 wide, max 640, so the child is 640 wide at x 180; a box narrower than max
  // gives the child its full width at x 0.
  child_->setGeometry((width() - w) / 2, 0, w, height());
}

}  // namespace zel::ui
