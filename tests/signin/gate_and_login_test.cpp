// Signing in through the login screen and the gate's routing, through the real plug-ins,
// identity service and store.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "app/core/theme.h"
#include "app/providers/providers.h"
#include "app/screens/auth/area_placeholder.h"
#include "app/screens/auth/auth_gate.h"
#include "app/screens/auth/auth_widgets.h"
#include "app/screens/auth/login_screen.h"
#include "app/screens/auth/pending_approval_screen.h"
#include "app/screens/onboarding/onboarding_screen.h"
#include "app/services/app_analytics.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/update_dialog.h"
#include "platform/base/channel_names.h"
#include "platform/cloud/auth.h"
#include "platform/engine/method_channel.h"
#include "platform/state/provider_container.h"
#include "platform/ui/modal.h"
#include "signin_fixture.h"
#include "support/test_support.h"

namespace zel::test::signin {
namespace {

using Route = app::AuthGate::Route;
using namespace std::chrono_literals;

// Adds nothing to the fixture: each test sets the fixture's switches (holdProfiles,
// backend->failing, clock) around showApp, so the gate it builds sees them.
class GateTest : public SigninFixture {};

TEST_F(GateTest, GoodPasswordRoutesByTheProfile) {
  struct Case {
    const char* email;
    Value::Map profile;
    Route route;
  };
  // Each profile changes only the fields it names. The admin case is inactive and not onboarded
  // yet routes to admin, and the paused case is not onboarded yet routes to paused, so the role is
  // weighed before isActive and isActive before onboarding.
  const Case cases[] = {
      {"done@school.in", {}, Route::student},
      {"new@school.in", {{"onboardingCompleted", false}}, Route::onboarding},
      {"paused@school.in", {{"isActive", false}, {"onboardingCompleted", false}}, Route::paused},
      {"boss@school.in", {{"role", "admin"}, {"isActive", false}, {"onboardingCompleted", false}}, Route::admin},
  };
  // All accounts exist before the one app is shown; the loop then signs each in and out on that
  // same window.
  for (const Case& c : cases) addStudent(QString::fromLatin1(c.email), c.profile);
  showApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    signInThroughForm(QString::fromLatin1(c.email), QString::fromLatin1(kPassword));
    ASSERT_TRUE(waitForRoute(c.route));
    const bool admin = c.route == Route::admin;
    // The remembered role is "student" for every route but admin, onboarding and paused included.
    EXPECT_EQ(app::AppAnalytics::rememberedRole(), admin ? QStringLiteral("admin") : QStringLiteral("student"));
    // Only these two routes show the area placeholder; onboarding and paused have their own
    // screens.
    if (c.route == Route::admin || c.route == Route::student) {
      auto* placeholder = qobject_cast<app::AreaPlaceholder*>(gate->body());
      ASSERT_TRUE(placeholder);
      EXPECT_EQ(placeholder->area(), admin ? app::AreaPlaceholder::Area::admin : app::AreaPlaceholder::Area::student);
      EXPECT_TRUE(findIn<QLabel>(placeholder, QStringLiteral("title"))->text() ==
                  (admin ? QStringLiteral("Admin area") : QStringLiteral("Student area")));
    }
    // The loop leans on this reset: each case must start from the login route with no remembered
    // user, or the next sign-in would be checked from the wrong place.
    signOut();
    ASSERT_TRUE(waitForRoute(Route::login));
    EXPECT_TRUE(app::AppAnalytics::rememberedUserId().isEmpty());
  }
}

// Once the identity service has reported (start-up waits for that), the gate routes while it
// is built, without a loading page first; the provider's own delivery later keeps that page.
TEST_F(GateTest, RoutesAtOnceWhenTheIdentityServiceHasReported) {
  addStudent(QStringLiteral("asha@school.in"));
  // Waiting for this before showApp is what lets the gate pick the login route while it is built,
  // with no authLoading page first.
  await(cloud::Auth::instance().ready());
  showApp();
  // Checked before any event runs, so the route comes from construction alone.
  EXPECT_EQ(gate->route(), Route::login);
  QWidget* login = gate->body();
  ASSERT_TRUE(qobject_cast<app::LoginScreen*>(login));
  // The provider's own value arrives later and queues a rebuild of the gate.
  ASSERT_TRUE(runUntil([] { return state::appContainer().read(app::authStateProvider).hasValue(); }));
  // The rebuild the delivery queued runs with the events now posted.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  // The same widget pointer proves the rebuild neither swapped in a loading page nor made a new
  // login screen.
  EXPECT_EQ(gate->body(), login);

  signIn(QStringLiteral("asha@school.in"));
  // A new window with the session still signed in must route straight to the account's area, never
  // passing through authLoading.
  window.reset();
  showApp();
  EXPECT_NE(gate->route(), Route::authLoading);
  ASSERT_TRUE(waitForRoute(Route::student));
}

// The footer's phrase stays on one line, within its column, at every window width: the form
// above it already keeps the column wider than the phrase needs.
TEST_F(GateTest, LoginFooterTakesOneLineWithinItsColumn) {
  // The theme goes onto the application's stylesheet, which is cleared at the end so later tests
  // start unstyled.
  app::AppTheme::light().apply(*qApp);
  for (const int width : {1280, 480, 240}) {
    SCOPED_TRACE(width);
    app::LoginScreen screen;
    screen.resize(width, 800);
    screen.show();
    auto* footer = screen.findChild<QLabel*>(QStringLiteral("loginFooter"));
    ASSERT_TRUE(footer);
    // A height below two line spacings means the text did not wrap.
    const int line = footer->fontMetrics().lineSpacing();
    // The layout settles in as many passes as the machine takes: wait for the footer's line
    // (a wrapped footer never gets there and fails below once the guard runs out).
    runUntil([&] {
      return footer->height() < 2 * line && footer->width() >= footer->fontMetrics().horizontalAdvance(footer->text());
    });
    EXPECT_LT(footer->height(), 2 * line) << footer->height() << " / " << line;
    EXPECT_GE(footer->width(), footer->fontMetrics().horizontalAdvance(footer->text()));
    // The footer's grandparent is taken as the column; the footer's right edge, mapped into it,
    // must not pass its width.
    const QWidget* column = footer->parentWidget()->parentWidget();
    EXPECT_LE(footer->mapTo(column, QPoint(footer->width(), 0)).x(), column->width());
  }
  qApp->setStyleSheet(QString());
}

TEST_F(GateTest, BadPasswordShowsTheTranslatedSentenceAndKeepsTheForm) {
  addStudent(QStringLiteral("asha@school.in"));
  showApp();
  // A refused password leaves both fields as typed, so the student can correct just one.
  signInThroughForm(QStringLiteral("asha@school.in"), QStringLiteral("not-her-password"));
  auto* login = qobject_cast<app::LoginScreen*>(gate->body());
  ASSERT_TRUE(login);
  ASSERT_TRUE(runUntil([&] { return login->errorText().has_value(); }));
  EXPECT_EQ(*login->errorText(), QStringLiteral("Incorrect email or password. Please check both and try again."));
  EXPECT_FALSE(login->isBusy());
  // The button's label is back from its busy text once the error shows.
  EXPECT_EQ(find<QPushButton>(QStringLiteral("signIn"))->text(), QStringLiteral("Sign In"));
  EXPECT_EQ(login->emailField()->text(), QStringLiteral("asha@school.in"));
  EXPECT_EQ(login->passwordField()->text(), QStringLiteral("not-her-password"));
  EXPECT_EQ(gate->route(), Route::login);
}

TEST_F(GateTest, EnterWhileASignInRunsStartsNoSecondOne) {
  addStudent(QStringLiteral("asha@school.in"));
  showApp();
  ASSERT_TRUE(waitForRoute(Route::login));
  auto* password = find<QLineEdit>(QStringLiteral("passwordInput"));
  type(find<QLineEdit>(QStringLiteral("emailInput")), QStringLiteral("asha@school.in"));
  type(password, QString::fromLatin1(kPassword));
  // The first Return starts the sign-in; the screen is busy at once, before any event loop runs.
  QTest::keyClick(password, Qt::Key_Return);
  auto* login = qobject_cast<app::LoginScreen*>(gate->body());
  ASSERT_TRUE(login && login->isBusy());
  // While busy every action button is off, "Sign In" says so, registration stays open.
  EXPECT_EQ(find<QPushButton>(QStringLiteral("signIn"))->text().trimmed(), QStringLiteral("Signing in…"));
  for (const char* name : {"signIn", "google", "forgotPassword", "pasteTokens"})
    EXPECT_FALSE(find<QPushButton>(QString::fromLatin1(name))->isEnabled()) << name;
  EXPECT_TRUE(find<QPushButton>(QStringLiteral("createAccount"))->isEnabled());
  // Two more Returns while busy must not start another sign-in.
  QTest::keyClick(password, Qt::Key_Return);
  QTest::keyClick(password, Qt::Key_Return);
  ASSERT_TRUE(waitForRoute(Route::student));
  // Lets any second sign-in log its event before the count is taken; exactly one login_success
  // must exist.
  pump(50);
  const auto events = analyticsEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), QStringLiteral("login_success")), 1);
}

TEST_F(GateTest, FormChecksOnSubmitAndForgotPasswordNeedsAnEmail) {
  addStudent(QStringLiteral("asha@school.in"));
  showApp();
  ASSERT_TRUE(waitForRoute(Route::login));
  auto* login = qobject_cast<app::LoginScreen*>(gate->body());
  // An address the form rejects and a password one character under the six it asks for.
  type(find<QLineEdit>(QStringLiteral("emailInput")), QStringLiteral("asha@school"));
  type(find<QLineEdit>(QStringLiteral("passwordInput")), QStringLiteral("abcde"));
  EXPECT_FALSE(login->emailField()->error());  // nothing is checked while typing
  click(find<QPushButton>(QStringLiteral("signIn")));
  EXPECT_EQ(login->emailField()->error(), QStringLiteral("Enter a valid email"));
  EXPECT_EQ(login->passwordField()->error(), QStringLiteral("Min 6 characters"));
  EXPECT_FALSE(login->isBusy());

  // With only an invalid address in the field, forgot password asks for an email and sends
  // nothing.
  click(find<QPushButton>(QStringLiteral("forgotPassword")));
  pump(20);
  EXPECT_EQ(login->errorText(), QStringLiteral("Enter your email above first, then tap Forgot password."));
  EXPECT_FALSE(login->isBusy());

  auto* email = find<QLineEdit>(QStringLiteral("emailInput"));
  email->clear();
  // The surrounding spaces are trimmed: the bar names the bare address.
  type(email, QStringLiteral(" asha@school.in "));
  click(find<QPushButton>(QStringLiteral("forgotPassword")));
  ASSERT_TRUE(runUntil([&] { return !shownBarText().isEmpty(); }));
  // A reset request that went through clears the earlier form error.
  EXPECT_FALSE(login->errorText());
  // No mail relay here: the mail waits in the outbox, and the student is told so.
  EXPECT_EQ(shownBarText(),
            QStringLiteral("Reset request for asha@school.in saved. Your administrator will hand you the reset email."));
}

class RelayedMailGateTest : public SigninFixture {
 protected:
  // Set before the base SetUp so the fixture builds its mail path with the relay on.
  void SetUp() override {
    mailRelay = true;
    SigninFixture::SetUp();
  }
};

TEST_F(RelayedMailGateTest, AResetMailSentThroughTheRelayIsAnnouncedAsSent) {
  addStudent(QStringLiteral("asha@school.in"));
  showApp();
  ASSERT_TRUE(waitForRoute(Route::login));
  type(find<QLineEdit>(QStringLiteral("emailInput")), QStringLiteral("asha@school.in"));
  click(find<QPushButton>(QStringLiteral("forgotPassword")));
  ASSERT_TRUE(runUntil([&] { return !shownBarText().isEmpty(); }));
  // Exactly one mail left through the relay for one request.
  EXPECT_EQ(relayedMails.load(), 1);
  EXPECT_EQ(shownBarText(), QStringLiteral("Reset email sent to asha@school.in. Check your inbox (and spam)."));
}

TEST_F(GateTest, PastedBlankTextOrCancelStartsNothing) {
  showApp();
  ASSERT_TRUE(waitForRoute(Route::login));
  auto* login = qobject_cast<app::LoginScreen*>(gate->body());
  // A known error text shows whether either path touched the form.
  login->setErrorText(QStringLiteral("earlier"));
  // Both ways out of the paste dialog, cancel and continue with nothing but blanks, must start
  // nothing.
  for (const bool cancel : {true, false}) {
    click(find<QPushButton>(QStringLiteral("pasteTokens")));
    ui::ModalRoute* route = nullptr;
    ASSERT_TRUE(runUntil([&] { return (route = ui::ModalRoute::topmost(window.get())) != nullptr; }));
    auto* field = route->findChild<QPlainTextEdit*>(QStringLiteral("pastedTokens"));
    ASSERT_TRUE(field);
    if (!cancel) field->setPlainText(QStringLiteral("   \n  "));
    click(route->findChild<QPushButton*>(cancel ? QStringLiteral("cancel") : QStringLiteral("continue")));
    ASSERT_TRUE(runUntil([&] { return ui::ModalRoute::topmost(window.get()) == nullptr; }));
    pump(20);
    EXPECT_FALSE(login->isBusy());
    // The error is neither cleared nor replaced, so no sign-in with tokens was attempted.
    EXPECT_EQ(login->errorText(), QStringLiteral("earlier"));
  }
}

TEST_F(GateTest, ProfileWaitEndsAfterTenSecondsAndRestartsAfterSignOut) {
  const QString uid = addStudent(QStringLiteral("asha@school.in"));
  // Profiles are held back, so after sign-in the gate can only wait.
  holdProfiles = true;
  showApp();
  ASSERT_TRUE(waitForRoute(Route::login));
  signIn(QStringLiteral("asha@school.in"));
  ASSERT_TRUE(waitForRoute(Route::waiting));
  // On the fake clock 9.9 s is still waiting and 10.1 s is the error: the limit lies between.
  clock.advance(9900ms);
  pump(20);
  EXPECT_EQ(gate->route(), Route::waiting);
  clock.advance(200ms);
  ASSERT_TRUE(waitForRoute(Route::profileError));
  EXPECT_TRUE(find<QLabel>(QStringLiteral("title"))->text() == QStringLiteral("Couldn't load your profile"));

  // Signing out and in again as the same user waits afresh instead of flashing the error.
  signOut();
  ASSERT_TRUE(waitForRoute(Route::login));
  signIn(QStringLiteral("asha@school.in"));
  ASSERT_TRUE(waitForRoute(Route::waiting));
  pump(50);
  EXPECT_EQ(gate->route(), Route::waiting);
  clock.advance(10001ms);
  ASSERT_TRUE(waitForRoute(Route::profileError));

  // Retry reads the profile again; it stays on the error view (no second wait) until the
  // profile arrives, then routes.
  holdProfiles = false;
  click(find<QPushButton>(QStringLiteral("retry")));
  ASSERT_TRUE(waitForRoute(Route::student));
}

TEST_F(GateTest, FailingProfileStreamShowsTheErrorViewAtOnceAndSignOutWorks) {
  // An account with no profile document; every read under users/ fails, so the gate's attempt to
  // make the profile fails too.
  const QString uid = addAccount(QStringLiteral("asha@school.in"));  // no profile yet
  backend->failPrefix = QStringLiteral("users/");
  backend->failing = true;
  showApp();
  ASSERT_TRUE(waitForRoute(Route::login));
  signIn(QStringLiteral("asha@school.in"));
  ASSERT_TRUE(waitForRoute(Route::profileError));  // the repair failed: no wait
  click(find<QPushButton>(QStringLiteral("signOut")));
  ASSERT_TRUE(waitForRoute(Route::login));
}

TEST_F(GateTest, PausedScreenSignsOutAndReportsAFailedSignOut) {
  addStudent(QStringLiteral("paused@school.in"), {{"isActive", false}});
  showApp();
  signInThroughForm(QStringLiteral("paused@school.in"), QString::fromLatin1(kPassword));
  ASSERT_TRUE(waitForRoute(Route::paused));
  EXPECT_EQ(find<QLabel>(QStringLiteral("title"))->text(), QStringLiteral("Account paused"));

  // The authentication plug-in stops answering: the sign-out fails and says so.
  engine::MethodChannel(messenger.get(), QString::fromLatin1(channels::kAuth))
      .setMethodCallHandler([](const engine::MethodCall&, const engine::MethodResult& result) {
        result.error(QStringLiteral("unavailable"), QStringLiteral("The identity service is down."));
      });
  click(find<QPushButton>(QStringLiteral("signOut")));
  ASSERT_TRUE(runUntil([&] { return shownBarText().startsWith(QStringLiteral("Sign out failed: ")); }));
  // The failed sign-out leaves the student on the paused page.
  EXPECT_EQ(gate->route(), Route::paused);
}

// The gate follows the profile both ways while the student stays signed in: restoring access
// brings the home back without a restart, pausing again sends the student to the paused page.
// The administrator writes as the admin screen does (the profile and the block marker in one
// commit), from this app's store or from another program on the same store file.
TEST_F(GateTest, APausedStudentIsLetInAgainWhenAccessIsRestored) {
  const QString uid = addStudent(QStringLiteral("paused@school.in"));
  // A second backend on the same store file stands for another program writing it.
  auto elsewhere = plugins::EmbeddedBackend::open(dir.filePath(QStringLiteral("store.db")));
  showApp();
  signInThroughForm(QStringLiteral("paused@school.in"), QString::fromLatin1(kPassword));
  ASSERT_TRUE(waitForRoute(Route::student));
  for (const bool otherProgram : {false, true}) {
    SCOPED_TRACE(otherProgram ? "another program" : "this program");
    // The cast gives both branches of the conditional one type, the base class both backends
    // share.
    plugins::DatabaseBackend& admin = otherProgram ? static_cast<plugins::DatabaseBackend&>(*elsewhere) : *store;
    const auto setActive = [&](bool active) {
      // The profile change and the block marker go in one commit: restoring deletes the marker,
      // pausing sets it with a time.
      std::vector<plugins::WriteSpec> writes{
          {plugins::WriteOp::Update, QStringLiteral("users/") + uid, {{"isActive", active}}, {}}};
      if (active)
        writes.push_back({plugins::WriteOp::Delete, QStringLiteral("blocked/") + uid, {}, {}});
      else
        writes.push_back({plugins::WriteOp::Set, QStringLiteral("blocked/") + uid,
                          {{"blockedAt", Value(Timestamp{1700000000, 0})}}, {}});
      admin.commit(writes, {});
    };
    setActive(false);
    ASSERT_TRUE(waitForRoute(Route::paused, 60000));
    pump(300);  // the home's lists meet the block before the access comes back
    setActive(true);
    ASSERT_TRUE(waitForRoute(Route::student, 60000));
  }
}

TEST_F(GateTest, PublishedUpdateIsOfferedOncePerRun) {
  addStudent(QStringLiteral("asha@school.in"));
  // Update metadata with forceUpdate off, so the dialog offers the update and lets the student
  // decline.
  seed(QStringLiteral("settings/appMeta"),
       {{"latestVersion", "99.1"}, {"exeUrl", "/downloads/ZelvanoSetup.exe"}, {"forceUpdate", false}});
  showApp();
  signInThroughForm(QStringLiteral("asha@school.in"), QString::fromLatin1(kPassword));
  ASSERT_TRUE(runUntil([&] { return ui::ModalRoute::topmost(window.get()) != nullptr; }));
  auto* dialog = find<app::UpdateDialog>(QStringLiteral("UpdateDialog"));
  ASSERT_TRUE(dialog);
  // The dialog opens idle: nothing downloads until the student asks.
  EXPECT_EQ(dialog->phase(), app::UpdatePhase::idle);
  click(find<QPushButton>(QStringLiteral("later")));
  ASSERT_TRUE(runUntil([&] { return ui::ModalRoute::topmost(window.get()) == nullptr; }));
  // A second sign-in in the same run must not bring the dialog back; the pump gives it time to
  // appear if it would.
  signOut();
  ASSERT_TRUE(waitForRoute(Route::login));
  signIn(QStringLiteral("asha@school.in"));
  ASSERT_TRUE(waitForRoute(Route::student));
  pump(200);
  EXPECT_EQ(ui::ModalRoute::topmost(window.get()), nullptr);
}

TEST_F(GateTest, ForcedUpdateHoldsStudentsButNeverAnAdministrator) {
  struct Case {
    const char* email;
    Value::Map profile;
    Route route;
    // Whether the dialog may be put off; the modal's barrier is expected to match it.
    bool mayPutOff;
  } cases[] = {
      {"asha@school.in", {}, Route::student, false},
      {"boss@school.in", {{"role", "admin"}}, Route::admin, true},
  };
  seed(QStringLiteral("settings/appMeta"),
       {{"latestVersion", "99.1"}, {"exeUrl", "/downloads/ZelvanoSetup.exe"}, {"forceUpdate", true}});
  for (const Case& c : cases) addStudent(QString::fromLatin1(c.email), c.profile);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    // A fresh gate per account: the prompt comes once per gate.
    showApp();
    signIn(QString::fromLatin1(c.email));
    ASSERT_TRUE(waitForRoute(c.route));
    ASSERT_TRUE(runUntil([&] { return ui::ModalRoute::topmost(window.get()) != nullptr; }));
    auto* dialog = find<app::UpdateDialog>(QStringLiteral("UpdateDialog"));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->mayPutOff(), c.mayPutOff);
    EXPECT_EQ(ui::ModalRoute::topmost(window.get())->policy().barrier, c.mayPutOff);
    if (c.mayPutOff) {
      click(find<QPushButton>(QStringLiteral("later")));
      ASSERT_TRUE(runUntil([&] { return ui::ModalRoute::topmost(window.get()) == nullptr; }));
    }
    // The window goes first, so the next case's showApp builds a new gate and that gate's sign-in
    // is its first.
    window.reset();
    signOut();
  }
}

}  // namespace
}  // namespace zel::test::signin
