// Leaving a student's account from the student shell, through the real plug-ins and store: the
// shell is the student's whole world once signed in, so it must offer the way out.
#include <QLabel>
#include <QPushButton>

#include "app/providers/providers.h"
#include "app/screens/auth/auth_gate.h"
#include "app/screens/auth/home_routes.h"
#include "app/screens/student/student_shell.h"
#include "platform/cloud/auth.h"
#include "platform/state/provider_container.h"
#include "platform/ui/modal.h"
#include "signin_fixture.h"
#include "support/test_support.h"

namespace zel::test::signin {
namespace {

using Route = app::AuthGate::Route;

// While these tests run, the student home is a real StudentShell, so a student who signs in lands
// on the shell; TearDown clears the factory before the base teardown so later tests get the
// default home again.
class StudentSignOutTest : public SigninFixture {
 protected:
  void SetUp() override {
    SigninFixture::SetUp();
    app::setStudentHomeFactory([](QWidget* parent) { return new app::StudentShell(parent); });
  }
  void TearDown() override {
    app::setStudentHomeFactory({});
    SigninFixture::TearDown();
  }

  // Signs the student in through the form and opens the shell's Profile tab; its sign-out button.
  QPushButton* openProfileTab() {
    // The seeded profile is complete, which is what lets the gate route this account to the
    // student side after the form sign-in.
    addStudent(QStringLiteral("ria@school.in"));
    showApp();
    signInThroughForm(QStringLiteral("ria@school.in"), QString::fromLatin1(kPassword));
    // The helper returns null on each failed step instead of asserting, and the tests assert on
    // the button it returns.
    if (!waitForRoute(Route::student)) return nullptr;
    auto* shell = find<app::StudentShell>(QStringLiteral("studentShell"));
    if (!shell) return nullptr;
    // The tab is switched through its provider rather than by a click, and the poll then waits
    // until the view at index 3 is actually visible.
    state::appContainer().setState(app::studentTabProvider, 3);
    if (!runUntil([&] { return shell->tabView(3) && shell->tabView(3)->isVisible(); })) return nullptr;
    return findIn<QPushButton>(shell->tabView(3), QStringLiteral("signOut"));
  }

  QPushButton* dialogButton(const QString& label) const {
    // Only the topmost modal route is searched, and a button is matched on its exact text.
    ui::ModalRoute* route = ui::ModalRoute::topmost(window.get());
    if (!route) return nullptr;
    for (auto* b : route->findChildren<QPushButton*>())
      if (b->text() == label) return b;
    return nullptr;
  }
};

TEST_F(StudentSignOutTest, ProfileTabSignsTheStudentOutAfterConfirmation) {
  QPushButton* signOutButton = openProfileTab();
  ASSERT_TRUE(signOutButton);
  EXPECT_TRUE(signOutButton->isVisible());

  click(signOutButton);
  // The confirmation dialog opens asynchronously, so the test polls for its button before clicking
  // it.
  ASSERT_TRUE(runUntil([&] { return dialogButton(QStringLiteral("Sign out")) != nullptr; }));
  click(dialogButton(QStringLiteral("Sign out")));

  // Confirming has three visible results: the gate is back on login, the authentication client has
  // no current user and the shell is gone from the window.
  ASSERT_TRUE(waitForRoute(Route::login));
  EXPECT_FALSE(cloud::Auth::instance().currentUser().has_value());
  EXPECT_TRUE(runUntil([&] { return find<app::StudentShell>(QStringLiteral("studentShell")) == nullptr; }));
}

TEST_F(StudentSignOutTest, TheNextSignInStartsOnHome) {
  QPushButton* signOutButton = openProfileTab();
  ASSERT_TRUE(signOutButton);
  click(signOutButton);
  ASSERT_TRUE(runUntil([&] { return dialogButton(QStringLiteral("Sign out")) != nullptr; }));
  click(dialogButton(QStringLiteral("Sign out")));
  ASSERT_TRUE(waitForRoute(Route::login));

  signInThroughForm(QStringLiteral("ria@school.in"), QString::fromLatin1(kPassword));
  ASSERT_TRUE(waitForRoute(Route::student));
  // The tab was set to 3 before the sign-out, so reading 0 after the new sign-in shows the tab
  // choice was reset in between.
  EXPECT_EQ(state::appContainer().read(app::studentTabProvider), 0);
  app::StudentShell* shell = nullptr;
  ASSERT_TRUE(runUntil([&] {
    shell = find<app::StudentShell>(QStringLiteral("studentShell"));
    return shell && shell->tabView(0) && shell->tabView(0)->isVisible();
  }));
}

TEST_F(StudentSignOutTest, CancellingTheQuestionKeepsTheStudentSignedIn) {
  QPushButton* signOutButton = openProfileTab();
  ASSERT_TRUE(signOutButton);

  click(signOutButton);
  ASSERT_TRUE(runUntil([&] { return dialogButton(QStringLiteral("Cancel")) != nullptr; }));
  click(dialogButton(QStringLiteral("Cancel")));
  // After the dialog has gone, 200 ms of pumping leaves time for any late sign-out to show before
  // the route and user are checked.
  ASSERT_TRUE(runUntil([&] { return ui::ModalRoute::topmost(window.get()) == nullptr; }));

  pump(200);
  EXPECT_EQ(gate->route(), Route::student);
  EXPECT_TRUE(cloud::Auth::instance().currentUser().has_value());
}

// A list of exams that every student may read must come back after a sign-out and a new
// sign-in: the moment in between, when nobody may read it, is no lasting failure.
TEST_F(StudentSignOutTest, ExamListsRecoverWhenTheStudentSignsInAgain) {
  addStudent(QStringLiteral("ria@school.in"));
  // A published exam is seeded so that the student's exam list has exactly one entry to lose and
  // recover.
  seed(QStringLiteral("exams/ex1"), {{"title", "Algebra"}, {"status", "published"}, {"folder", "Class 10"},
                                     {"examType", "Unit Test"}, {"createdAt", Timestamp{1700000000, 0}}});
  showApp();
  // The fixture's signIn skips the form and does not wait for the database, so the screens see the
  // gap between the two.
  signIn(QStringLiteral("ria@school.in"));
  ASSERT_TRUE(waitForRoute(Route::student));
  auto& c = state::appContainer();
  // The first sign-in must deliver the list before the sign-out, otherwise the recovery checked
  // below would prove nothing.
  ASSERT_TRUE(runUntil([&] { return c.read(app::publishedExamsProvider).hasValue(); }));
  ASSERT_EQ(c.read(app::publishedExamsProvider).value()->size(), 1);

  signOut();
  ASSERT_TRUE(waitForRoute(Route::login));
  pump(300);  // long enough for the store to answer the signed-out caller
  signIn(QStringLiteral("ria@school.in"));
  ASSERT_TRUE(waitForRoute(Route::student));

  // All four conditions are needed: a value that is stale and carries an error, or is still
  // loading, does not count as recovered.
  EXPECT_TRUE(runUntil([&] {
    const auto exams = c.read(app::publishedExamsProvider);
    return exams.hasValue() && !exams.hasError() && !exams.isLoading() && exams.value()->size() == 1;
  }));
  pump(200);
  // No label may still show the failure text for the exam list once it has come back.
  for (auto* label : window->findChildren<QLabel*>())
    EXPECT_NE(label->text().toStdString(), "Couldn't load your exams");
}

}  // namespace
}  // namespace zel::test::signin
