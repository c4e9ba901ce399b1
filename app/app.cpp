/*
 * Builds the root frame as a margin-free layout around one page stack, and registers the factories
 * the sign-in flow later uses for a student's shell and its profile tab, plus the admin area,
 * before any page exists; start then pushes the authentication gate.
 */
#include "app/app.h"

#include <QVBoxLayout>

#include "app/screens/admin/admin_routes.h"
#include "app/screens/auth/auth_gate.h"
#include "app/screens/auth/home_routes.h"
#include "app/screens/student/profile_screen.h"
#include "app/screens/student/student_shell.h"
#include "platform/ui/page_stack.h"

namespace zel::app {

ZelvanoApp::ZelvanoApp(QWidget* parent) : QWidget(parent), pages_(new ui::PageStack(this)) {
  setObjectName(QStringLiteral("ZelvanoApp"));
  setWindowTitle(QString::fromLatin1(kTitle));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(pages_);
  // The gate leads signed-in students to their shell and administrators to the admin home.
  setStudentHomeFactory([](QWidget* parent) { return new StudentShell(parent); });
  StudentShell::setProfileTabFactory([](QWidget* parent) { return new ProfileScreen(parent); });
  installAdminArea();
}

void ZelvanoApp::start() {
  // Any page already on the stack makes a repeated call do nothing.
  if (pages_->top()) return;
  pages_->push(new AuthGate(pages_));
}

}  // namespace zel::app
