// Every admin route leads somewhere: a real screen or the placeholder that names it.
#include <gtest/gtest.h>

#include <QApplication>
#include <functional>

#include "app/screens/admin/admin_home.h"
#include "app/screens/admin/admin_routes.h"
#include "app/screens/auth/home_routes.h"
#include "platform/ui/page_stack.h"
#include "support/test_support.h"

namespace zel::test {
namespace {

// Each case calls one open function with the same home widget, so the route must find the page
// stack through the caller and push exactly one page on top of it. The stack is then popped back
// to one page before the next case starts.
TEST(AdminRoutes, EachOpensItsPageOnTheStackOfTheCaller) {
  ui::PageStack stack;
  stack.resize(900, 700);
  auto* home = new QWidget;
  stack.push(home);
  struct Case {
    const char* route;
    std::function<void()> open;
    const char* argument;
    bool page = true;  // the student sheet opens over the window, not as a page
  };
  app::ExamModel exam;
  exam.id = QStringLiteral("E7");
  // Cases with an argument check that the placeholder carries it. The results case passes a whole
  // exam model, yet its placeholder is expected to carry only the model's id "E7".
  const Case cases[] = {
      {"examList", [&] { app::openExamList(home); }, ""},
      {"examEditor", [&] { app::openExamEditor(home); }, ""},
      {"examEditor", [&] { app::openExamEditor(home, QStringLiteral("E7")); }, "E7"},
      {"results", [&] { app::openResults(home); }, ""},
      {"results", [&] { app::openResults(home, exam); }, "E7"},
      {"payments", [&] { app::openPayments(home); }, ""},
      {"students", [&] { app::openStudents(home); }, ""},
      {"userDirectory", [&] { app::openUserDirectory(home); }, ""},
      {"studentSheet", [&] { app::openStudentSheet(home, QStringLiteral("u42")); }, "u42", false},
      {"settings", [&] { app::openSettings(home); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    c.open();
    if (!c.page) {
      EXPECT_EQ(stack.count(), 1);
      continue;
    }
    // A route that pushed nothing or pushed twice would make top() name the wrong page, so the
    // case stops here instead of reading the wrong placeholder.
    ASSERT_EQ(stack.count(), 2);
    QWidget* top = stack.top();
    // A screen that has landed replaces its placeholder; until then the placeholder names it.
    if (top->objectName() == QLatin1String("adminPlaceholder")) {
      EXPECT_EQ(top->property("route").toString(), QString::fromLatin1(c.route));
      EXPECT_EQ(top->property("argument").toString(), QString::fromLatin1(c.argument));
    }
    stack.pop();
    // Waiting until the pop animation has ended keeps a leaving page from being counted by the
    // next case's check of exactly two pages.
    ASSERT_TRUE(runUntil([&] { return stack.count() == 1 && !stack.isAnimating(); }));
  }
}

TEST(AdminRoutes, TheGateShowsTheAdminHomeOnceInstalled) {
  app::installAdminArea();
  QWidget* home = app::makeAdminHome();
  EXPECT_NE(qobject_cast<app::AdminHome*>(home), nullptr);
  delete home;
  // An empty factory is installed so the admin home registered above does not carry over into
  // other tests.
  app::setAdminHomeFactory({});
}

}  // namespace
}  // namespace zel::test
