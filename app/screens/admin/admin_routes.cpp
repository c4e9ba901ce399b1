/*
 * Implements the admin routes. Each open function builds its screen and hands it to push(), which
 * finds the page stack holding the caller. installAdminArea registers the factory through which
 * the gate builds the admin home. The student sheet instead starts a task that reads the profile
 * and shows the sheet over the caller. AdminPlaceholderPage carries its route and argument as
 * properties under a back bar and a construction notice.
 */
#include "app/screens/admin/admin_routes.h"

#include <QVBoxLayout>

#include "app/screens/admin/admin_home.h"
#include "app/screens/admin/exam_editor_screen.h"
#include "app/screens/admin/exams_screen.h"
#include "app/screens/admin/orders_screen.h"
#include "app/screens/admin/results_screen.h"
#include "app/screens/admin/settings_screen.h"
#include "app/screens/admin/student_detail_sheet.h"
#include "app/screens/admin/students_screen.h"
#include "app/screens/admin/users_directory_screen.h"
#include "app/screens/auth/home_routes.h"
#include "app/screens/student/exam_page_bar.h"
#include "app/widgets/common/empty_state.h"
#include "platform/base/task.h"
#include "platform/ui/page_stack.h"

namespace zel::app {

namespace {

// The page is built before the stack is looked up. When `from` lies in no page stack, the page is
// deleted unshown, so the call does nothing visible.
void push(QWidget* from, QWidget* page) {
  if (auto* stack = ui::PageStack::of(from)) {
    stack->push(page);
  } else {
    delete page;
  }
}

}  // namespace

void installAdminArea() {
  // The factory receives the parent from the gate and builds the admin home with the public
  // constructor, not detached().
  setAdminHomeFactory([](QWidget* parent) { return new AdminHome(parent); });
}

// Each route below is one screen's way in; a screen's own change stays inside its function.

void openExamList(QWidget* from) { push(from, new ExamsScreen()); }

void openExamEditor(QWidget* from, const std::optional<QString>& examId) { push(from, new ExamEditorScreen(examId)); }

void openResults(QWidget* from, const std::optional<ExamModel>& exam) { push(from, new ResultsScreen(exam)); }

void openPayments(QWidget* from) { push(from, new OrdersScreen()); }

void openStudents(QWidget* from) { push(from, new StudentsScreen()); }

void openUserDirectory(QWidget* from) { push(from, new UsersDirectoryScreen()); }

// showForUid is a coroutine run through spawn, so this returns before the profile is read or the
// sheet opens.
void openStudentSheet(QWidget* from, const QString& uid) {
  // A sheet over the caller's window, not a page: closing it leaves the caller as it was.
  spawn(StudentDetailSheet::showForUid(from, uid), "admin: student sheet");
}

void openSettings(QWidget* from) { push(from, new SettingsScreen()); }

AdminPlaceholderPage::AdminPlaceholderPage(const QString& route, const QString& title, const QString& argument,
                                           QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("adminPlaceholder"));
  setProperty("route", route);
  setProperty("argument", argument);
  setProperty("role", QStringLiteral("page"));
  setAttribute(Qt::WA_StyledBackground);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  col->addWidget(new ExamPageBar(title, nullptr, this));
  // The stretch of 1 gives the notice all the height under the bar.
  col->addWidget(new EmptyState(QStringLiteral("construction"), title + QStringLiteral(" is on its way"),
                                QStringLiteral("This part of the admin area is not ready yet."), {}, nullptr, this),
                 1);
}

}  // namespace zel::app
