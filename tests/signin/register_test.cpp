// Registration from the login screen to the new student's onboarding.
#include <QTest>
#include <QPushButton>

#include "app/screens/auth/auth_gate.h"
#include "app/screens/auth/auth_widgets.h"
#include "app/screens/auth/register_screen.h"
#include "signin_fixture.h"
#include "support/test_support.h"

namespace zel::test::signin {
namespace {

using Route = app::AuthGate::Route;

// Each test opens the register screen from the login page's "createAccount" button.
class RegisterTest : public SigninFixture {
 protected:
  app::RegisterScreen* openRegister() {
    showApp();
    if (!waitForRoute(Route::login)) return nullptr;
    click(find<QPushButton>(QStringLiteral("createAccount")));
    // The result is nullptr when the top page is not a RegisterScreen, which callers check with
    // ASSERT_TRUE.
    return qobject_cast<app::RegisterScreen*>(pages->top());
  }
  // Types the three fields in order, then clicks "register".
  void fill(app::RegisterScreen* screen, const QString& name, const QString& email, const QString& password) {
    type(screen->nameField()->edit(), name);
    type(screen->emailField()->edit(), email);
    type(screen->passwordField()->edit(), password);
    click(findIn<QPushButton>(screen, QStringLiteral("register")));
  }
};

TEST_F(RegisterTest, NewAccountEndsOnOnboardingWithItsProfile) {
  app::RegisterScreen* screen = openRegister();
  ASSERT_TRUE(screen);
  // The padding around the name and e-mail is trimmed in both the account and the stored profile.
  fill(screen, QStringLiteral("  Ravi Kumar "), QStringLiteral(" ravi@school.in "), QStringLiteral("secret1"));
  ASSERT_TRUE(waitForRoute(Route::onboarding));
  // One page left means the register screen removed itself from the stack.
  ASSERT_TRUE(runUntil([&] { return pages->count() == 1; }));  // the screen closed itself
  EXPECT_EQ(shownBarText(), QStringLiteral("Welcome to Zelvano! Your account is ready."));

  const auto account = identity->accountByEmail(QStringLiteral("ravi@school.in"));
  ASSERT_TRUE(account);
  const auto profile = storedMap(QStringLiteral("users/") + account->uid);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->at("name").toString(), QStringLiteral("Ravi Kumar"));
  EXPECT_EQ(profile->at("email").toString(), QStringLiteral("ravi@school.in"));
  EXPECT_EQ(profile->at("role").toString(), QStringLiteral("student"));
  EXPECT_EQ(profile->at("isActive"), Value(true));
  // The first account registered with this backend gets roll number SID00001, and no photoUrl key
  // is written.
  EXPECT_EQ(profile->at("rollNo").toString(), QStringLiteral("SID00001"));
  EXPECT_EQ(profile->count(QStringLiteral("photoUrl")), 0u);
  pump(50);
  const auto events = analyticsEvents();
  // Exactly these two events in this order; any extra event fails the test.
  const std::vector<QString> expected{QStringLiteral("sign_up"), QStringLiteral("login_success")};
  EXPECT_EQ(events, expected);
}

TEST_F(RegisterTest, InputRulesAndTakenEmail) {
  addAccount(QStringLiteral("taken@school.in"));
  app::RegisterScreen* screen = openRegister();
  ASSERT_TRUE(screen);
  // 61 characters are typed, and the field keeps only kMaxNameLength of them.
  QString sixty(61, QLatin1Char('n'));
  type(screen->nameField()->edit(), sixty);
  EXPECT_EQ(screen->nameField()->text().size(), app::RegisterScreen::kMaxNameLength);
  screen->nameField()->edit()->clear();
  // All three fields are refused at once, before any network call, so the screen never becomes
  // busy.
  fill(screen, QStringLiteral(" A "), QStringLiteral("taken@"), QStringLiteral("12345"));
  EXPECT_EQ(screen->nameField()->error(), QStringLiteral("Required"));
  EXPECT_EQ(screen->emailField()->error(), QStringLiteral("Enter a valid email"));
  EXPECT_EQ(screen->passwordField()->error(), QStringLiteral("Min 6 characters"));
  EXPECT_FALSE(screen->isBusy());

  screen->nameField()->edit()->clear();
  screen->emailField()->edit()->clear();
  screen->passwordField()->edit()->clear();
  // This time Enter in the password field sends the form, as on the login form.
  type(screen->nameField()->edit(), QStringLiteral("Asha"));
  type(screen->emailField()->edit(), QStringLiteral("taken@school.in"));
  type(screen->passwordField()->edit(), QStringLiteral("123456"));
  QTest::keyClick(screen->passwordField()->edit(), Qt::Key_Return);
  // The taken e-mail is only found out from the backend, so its error arrives later. The screen
  // then stays on top with the e-mail still filled in, so the user can correct it.
  ASSERT_TRUE(runUntil([&] { return screen->errorText().has_value(); }));
  EXPECT_EQ(*screen->errorText(), QStringLiteral("This email is already registered."));
  EXPECT_FALSE(screen->isBusy());
  EXPECT_EQ(pages->top(), screen);
  EXPECT_EQ(screen->emailField()->text(), QStringLiteral("taken@school.in"));
}

// The account exists once the roll number or the profile write fails: saying "Registration
// failed" would send the user into a second registration of a taken e-mail. The screen closes
// and the gate's profile repair finishes the profile.
TEST_F(RegisterTest, LateFailureLeavesTheRepairToTheGate) {
  // Each round fails the first write under one prefix, once: first the roll-number counter, then
  // the profile.
  for (const char* prefix : {"counters/", "users/"}) {
    SCOPED_TRACE(prefix);
    const QString email = QStringLiteral("asha.") + QString::fromLatin1(prefix).chopped(1) + QStringLiteral("@school.in");
    backend->failPrefix = QString::fromLatin1(prefix);
    backend->failTimes = 1;
    backend->failing = true;
    app::RegisterScreen* screen = openRegister();
    ASSERT_TRUE(screen);
    fill(screen, QStringLiteral("Asha Rao"), email, QStringLiteral("123456"));
    ASSERT_TRUE(waitForRoute(Route::onboarding));
    ASSERT_TRUE(runUntil([&] { return pages->count() == 1; }));
    // failTimes reaching 0 shows the planned failure really happened. The profile that exists
    // afterwards, with role and an SID roll number, was written by the gate's repair.
    EXPECT_EQ(backend->failTimes, 0);
    const auto account = identity->accountByEmail(email);
    ASSERT_TRUE(account);
    const auto profile = storedMap(QStringLiteral("users/") + account->uid);
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->at("role").toString(), QStringLiteral("student"));
    EXPECT_TRUE(profile->at("rollNo").toString().startsWith(QStringLiteral("SID")));
    // Resets between rounds: stop failing, sign out and destroy the window, so the next round
    // starts again from the login page.
    backend->failing = false;
    signOut();
    window.reset();
    pump(20);
  }
}

}  // namespace
}  // namespace zel::test::signin
