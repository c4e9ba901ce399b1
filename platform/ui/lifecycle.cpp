/*
 * Keeps one application-wide lifecycle state, fed by Qt's application state changes and, once a
 * window is watched, by that window being minimised or hidden. Every source goes through setState,
 * which drops repeats, so stateChanged fires only on a real change.
 */
#include "platform/ui/lifecycle.h"

#include <QEvent>
#include <QGuiApplication>

namespace zel::ui {

AppLifecycle& AppLifecycle::instance() {
  // Allocated once and never deleted, so no destructor runs for it during static teardown at exit.
  static AppLifecycle* self = new AppLifecycle();  // lives as long as the application
  return *self;
}

AppLifecycle::AppLifecycle() {
  // Without a QGuiApplication nothing is connected, and only watchWindow or simulate change the
  // state.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(app, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState s) { setState(fromQt(s)); });
  }
}

LifecycleState AppLifecycle::fromQt(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive:
      return LifecycleState::resumed;
    case Qt::ApplicationInactive:
      return LifecycleState::inactive;
    case Qt::ApplicationHidden:
    case Qt::ApplicationSuspended:
      return LifecycleState::hidden;
  }
  // Reached only for a value outside the enum, which counts as inactive.
  return LifecycleState::inactive;
}

void AppLifecycle::watchWindow(QWidget* window) {
  // Only one window feeds the filter at a time; the QPointer is null once the old window was
  // destroyed, so nothing is unhooked then.
  if (window_) window_->removeEventFilter(this);
  window_ = window;
  if (window) window->installEventFilter(this);
}

void AppLifecycle::simulate(LifecycleState state) { setState(state); }

void AppLifecycle::setState(LifecycleState state) {
  if (state == state_) return;
  state_ = state;
  emit stateChanged(state);
}

bool AppLifecycle::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_) {
    // Only leaving is reported here; coming back arrives through applicationStateChanged.
    if (event->type() == QEvent::WindowStateChange && window_->isMinimized()) {
      setState(LifecycleState::hidden);
    } else if (event->type() == QEvent::Hide) {
      setState(LifecycleState::hidden);
    }
  }
  // The event is never swallowed, so the window still handles it.
  return QObject::eventFilter(watched, event);
}

const char* toString(LifecycleState state) {
  switch (state) {
    case LifecycleState::resumed:
      return "resumed";
    case LifecycleState::inactive:
      return "inactive";
    case LifecycleState::hidden:
      return "hidden";
    case LifecycleState::paused:
      return "paused";
    case LifecycleState::detached:
      return "detached";
  }
  return "unknown";
}

}  // namespace zel::ui
