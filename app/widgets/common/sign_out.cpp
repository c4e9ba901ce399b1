/*
 * Shows a confirm dialog and, only on a true answer, runs the given sign-out coroutine; a thrown
 * error becomes an error toast and a false result, while success pops the page stack back to its
 * first page.
 */
#include "app/widgets/common/sign_out.h"

#include <QPointer>

#include "app/core/theme.h"
#include "app/widgets/common/app_toast.h"
#include "platform/base/errors.h"
#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"

namespace zel::app {

QCoro::Task<bool> confirmAndSignOut(QWidget* context, SignOutAction signOut) {
  // Held as a QPointer because the context widget may be deleted while the dialog or the sign-out
  // is awaited.
  QPointer<QWidget> view = context;
  ui::AlertSpec spec;
  spec.icon = QStringLiteral("logout");
  spec.iconColor = AppTheme::light().colors().primary;
  spec.title = QStringLiteral("Sign out?");
  spec.text = QStringLiteral("You will need to sign in again to take or review exams.");
  spec.actions = {
      {QStringLiteral("Cancel"), false, ui::DialogAction::Style::text},
      {QStringLiteral("Sign out"), true, ui::DialogAction::Style::filled},
  };
  ui::ModalRoute* route = ui::openDialog(context, ui::alertContent(spec));
  route->setObjectName(QStringLiteral("signOutDialog"));
  const QVariant answer = co_await route->result();
  // Cancel answers false, and an invalid answer also counts as no.
  if (!(answer.isValid() && answer.toBool())) co_return false;
  bool failed = false;
  QString error;
  try {
    co_await signOut();
  } catch (...) {
    failed = true;
    error = errorText(std::current_exception());
  }
  if (failed) {
    if (ui::stillShown(view)) AppToast::show(view, QStringLiteral("Sign out failed: ") + error, ToastType::error);
    co_return false;
  }
  if (ui::stillShown(view)) {
    if (ui::PageStack* stack = ui::PageStack::of(view)) stack->popToFirst();
  }
  co_return true;
}

}  // namespace zel::app
