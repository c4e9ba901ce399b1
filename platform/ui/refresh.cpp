/*
 * Binds one F5 action with a refresh icon to a view, and runs an async handler through it.
 * `refresh()` checks a shared running flag and starts the static coroutine `run()`. That coroutine
 * gets a `QPointer` to the controller and its own copies of the handler and the flag, so it can
 * finish after the controller is gone; it then skips the signals. `makeButton` makes tool buttons
 * that share the same action.
 */
#include "platform/ui/refresh.h"

#include <QPointer>
#include <QWidget>

#include "platform/base/errors.h"
#include "platform/ui/color_scheme.h"
#include "platform/ui/icons.h"

namespace zel::ui {

RefreshController::RefreshController(QWidget* view, Handler handler)
    : QObject(view), action_(new QAction(QStringLiteral("Refresh"), view)), handler_(std::move(handler)) {
  action_->setShortcut(QKeySequence(Qt::Key_F5));
  action_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  action_->setIcon(Icons::icon(QStringLiteral("refresh"), scheme().onSurfaceVariant));
  view->addAction(action_);
  connect(action_, &QAction::triggered, this, &RefreshController::refresh);
}

RefreshController::~RefreshController() = default;

void RefreshController::refresh() {
  // A second F5 while the first handler's await is still pending returns here, as does a
  // controller built with an empty handler.
  if (*running_ || !handler_) return;
  // The returned task is not kept; the coroutine holds its own copies of everything it touches.
  run(this, handler_, running_);
}

// `running` is a `shared_ptr`, so the flag stays valid if the controller is deleted mid-await, and
// `self` turns null then.
QCoro::Task<> RefreshController::run(QPointer<RefreshController> self, Handler handler,
                                     std::shared_ptr<bool> running) {
  *running = true;
  if (self) emit self->refreshingChanged(true);
  try {
    co_await handler();
  } catch (...) {
    // The view shows its own error state; a refresh must never take the app down.
    qWarning().noquote() << "refresh failed:" << errorText(std::current_exception());
  }
  *running = false;
  if (self) emit self->refreshingChanged(false);
}

QToolButton* RefreshController::makeButton(QWidget* parent) const {
  auto* b = new QToolButton(parent);
  // Every button made this way triggers, and shows the icon of, the one shared action.
  b->setDefaultAction(action_);
  b->setToolTip(QStringLiteral("Refresh (F5)"));
  b->setProperty("variant", QStringLiteral("icon"));
  b->setIconSize(QSize(22, 22));
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

}  // namespace zel::ui
