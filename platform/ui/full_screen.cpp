/*
 * Keeps full-screen bookkeeping in two dynamic properties on the top-level window, so any widget
 * inside can enter, leave or query it.
 */
#include "platform/ui/full_screen.h"

namespace zel::ui {

namespace {
constexpr const char* kActive = "zel_full_screen";
constexpr const char* kPrevious = "zel_full_screen_previous";
}  // namespace

void FullScreen::enter(QWidget* context) {
  if (!context) return;
  QWidget* w = context->window();
  if (w->property(kActive).toBool()) return;
  // Saves the other state flags, such as maximized, for leave() to restore. A repeated enter()
  // returns early and keeps the first save.
  w->setProperty(kPrevious, static_cast<int>(w->windowState() & ~Qt::WindowFullScreen));
  w->setProperty(kActive, true);
  w->setWindowState(w->windowState() | Qt::WindowFullScreen);
}

void FullScreen::leave(QWidget* context) {
  if (!context) return;
  QWidget* w = context->window();
  if (!w->property(kActive).toBool()) return;
  w->setProperty(kActive, false);
  w->setWindowState(Qt::WindowStates(w->property(kPrevious).toInt()));
}

bool FullScreen::isActive(const QWidget* context) {
  return context && context->window()->property(kActive).toBool();
}

}  // namespace zel::ui
