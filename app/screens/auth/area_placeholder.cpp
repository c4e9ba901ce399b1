/*
 * Fills an unbuilt student or admin area with an empty-state panel that names the area and carries
 * a sign-out button. The object name also depends on the area. A click runs confirmAndSignOut as a
 * spawned task, handing it signOutNow to call.
 */
#include "app/screens/auth/area_placeholder.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/providers/providers.h"
#include "app/services/auth_service.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/sign_out.h"
#include "platform/base/task.h"
#include "platform/state/provider_container.h"

namespace zel::app {

namespace {
// Reads the auth service from the app container when called and awaits its sign-out. Nothing here
// catches a failure.
QCoro::Task<> signOutNow() {
  std::shared_ptr<AuthService> auth = state::appContainer().read(authServiceProvider);
  co_await auth->signOut();
}
}  // namespace

AreaPlaceholder::AreaPlaceholder(Area area, QWidget* parent) : QWidget(parent), area_(area) {
  const bool admin = area == Area::admin;
  setObjectName(admin ? QStringLiteral("AdminHome") : QStringLiteral("StudentShell"));
  setProperty("role", QStringLiteral("page"));
  setAttribute(Qt::WA_StyledBackground);
  auto* layout = new QVBoxLayout(this);
  auto* signOut = new QPushButton(QStringLiteral("Sign out"));
  signOut->setObjectName(QStringLiteral("signOut"));
  signOut->setProperty("variant", QStringLiteral("outlined"));
  connect(signOut, &QPushButton::clicked, this, [this] { spawn(confirmAndSignOut(this, &signOutNow), "sign out"); });
  layout->addWidget(new EmptyState(admin ? QStringLiteral("admin_panel_settings") : QStringLiteral("school"),
                                   admin ? QStringLiteral("Admin area") : QStringLiteral("Student area"),
                                   QStringLiteral("This part of Zelvano is on its way."), {}, signOut));
}

}  // namespace zel::app
