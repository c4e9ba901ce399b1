#pragma once
// Asks the user to confirm signing out, signs out, and returns to the first page.
#include <QCoro/QCoroTask>
#include <functional>

class QWidget;

namespace zel::app {

using SignOutAction = std::function<QCoro::Task<>()>;

// Resolves true when the user confirmed and the sign-out succeeded. A failed sign-out keeps
// the pages as they are and shows an error toast, so the user knows to try again.
QCoro::Task<bool> confirmAndSignOut(QWidget* context, SignOutAction signOut);

}  // namespace zel::app
