#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "app/core/theme.h"
#include "app/core/utils.h"
#include "app/models/app_update_info.h"
#include "app/screens/student/profile_screen.h"
#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/cloud/auth.h"
#include "platform/engine/method_channel.h"
#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/snack_bar.h"

namespace zel::test::adminresults {
namespace {

using app::ProfileScreen;

class ProfileTabTest : public AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    TestWorld::signOut();
    uid = addAccount(QString::fromLatin1(kStudent), QStringLiteral("Asha Rao"), QStringLiteral("student"));
    signIn(QString::fromLatin1(kStudent), QString::fromLatin1(kPassword));
  }
  void open() {
    // The tab sits under a first page, as in the app: deleting the account returns to it.
    showPage(new QWidget);
    tab = new ProfileScreen;
    window->findChild<ui::PageStack*>()->push(tab);
    ASSERT_TRUE(runUntil([&] { return find<QWidget>(QStringLiteral("deleteAccount")) != nullptr; }));
  }
  // Taps a tile once the layout has given it its place: a release at (5, 5) of a tile not yet
  // laid out lands outside it and is no tap.
  void tap(const char* name) {
    QWidget* w = nullptr;
    ASSERT_TRUE(runUntil([&] {
      w = find<QWidget>(QString::fromLatin1(name));
      return w && w->isVisible() && w->width() > 10 && w->height() > 10;
    }));
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(w, &release);
  }

  static constexpr char kStudent[] = "asha@school.in";
  QString uid;
  ProfileScreen* tab = nullptr;
};

TEST_F(ProfileTabTest, DeleteAccountConfirmsThePasswordBeforeDeletingAnything) {
  open();
  tap("deleteAccount");
  ASSERT_TRUE(runUntil([&] { return find<QPushButton>(QStringLiteral("deleteForever")) != nullptr; }));
  // A tap outside keeps the dialog.
  ui::ModalRoute* route = ui::ModalRoute::topmost(window.get());
  ASSERT_TRUE(route);
  EXPECT_FALSE(route->dismissByBarrier());

  struct Case {
    const char* password;
    const char* toast;
  } refusals[] = {
      {"", "Could not delete the account. Try again."},
      {"not-my-password", "That password is not correct."},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.password);
    find<QLineEdit>(QStringLiteral("confirmPasswordInput"))->setText(QString::fromLatin1(c.password));
    click(find<QPushButton>(QStringLiteral("deleteForever")));
    EXPECT_TRUE(waitForToast(QString::fromLatin1(c.toast)));
    EXPECT_TRUE(identity->account(uid).has_value());
    EXPECT_TRUE(exists("users/" + uid));
    EXPECT_TRUE(find<QPushButton>(QStringLiteral("deleteForever"))->isEnabled());
  }

  find<QLineEdit>(QStringLiteral("confirmPasswordInput"))->setText(QString::fromLatin1(kPassword));
  click(find<QPushButton>(QStringLiteral("deleteForever")));
  ASSERT_TRUE(runUntil([&] { return !identity->account(uid).has_value() && !exists("users/" + uid); }));
  // Back to the first page; the gate there shows the login screen.
  auto* stack = window->findChild<ui::PageStack*>();
  ASSERT_TRUE(runUntil([&] { return stack->count() == 1; }));
  EXPECT_EQ(ui::ModalRoute::topmost(window.get()), nullptr);
}

TEST_F(ProfileTabTest, ASitePageThatDoesNotOpenAlwaysSaysWhereToGo) {
  const QString faq = app::UpdateSites::current().siteBase + QStringLiteral("/faq");
  struct Case {
    const char* label;
    std::function<void(const engine::MethodResult&)> answer;
    bool toast;
  } cases[] = {
      {"opened", [](const engine::MethodResult& r) { r.success(Value(true)); }, false},
      {"no handler", [](const engine::MethodResult& r) { r.success(Value(false)); }, true},
      {"refused", [](const engine::MethodResult& r) { r.error("invalid-argument", "never opened"); }, true},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QStringList asked;
    auto answer = c.answer;
    engine::MethodChannel(messenger.get(), QString::fromLatin1(channels::kUrlLauncher))
        .setMethodCallHandler([&asked, answer](const engine::MethodCall& call, const engine::MethodResult& result) {
          asked << call.args["url"].toString();
          answer(result);
        });
    ui::SnackBarHost::of(window.get())->clear();
    tap("helpTile");
    ASSERT_TRUE(runUntil([&] { return !asked.isEmpty(); }));
    EXPECT_EQ(asked, QStringList{faq});
    if (c.toast) {
      EXPECT_TRUE(waitForToast(QStringLiteral("Could not open the browser. Visit ") + faq));
    } else {
      pump(50);
      EXPECT_EQ(toastText(), QString());
    }
  }
}

// "Update password" through the real identity: a wrong current password keeps what was typed
// and says so; the right one changes it, says so and empties both fields.
TEST_F(ProfileTabTest, PasswordChangeSaysWhatHappenedAndClearsTheFieldsOnSuccess) {
  open();
  auto* current = find<QLineEdit>(QStringLiteral("currentPasswordInput"));
  auto* next = find<QLineEdit>(QStringLiteral("newPasswordInput"));
  auto* update = find<QPushButton>(QStringLiteral("updatePassword"));
  ASSERT_TRUE(current && next && update);
  tap("changePasswordHeader");
  current->setText(QStringLiteral("not-my-password"));
  next->setText(QStringLiteral("brand-new-9"));
  ASSERT_TRUE(runUntil([&] { return update->isVisible(); }));
  update->click();
  ASSERT_TRUE(waitForToast(QStringLiteral("Current password is incorrect."), 10000)) << toastText().toStdString();
  EXPECT_EQ(current->text(), QStringLiteral("not-my-password"));
  EXPECT_EQ(next->text(), QStringLiteral("brand-new-9"));
  ASSERT_TRUE(runUntil([&] { return update->isEnabled(); }));

  ui::SnackBarHost::of(window.get())->clear();
  current->setText(QString::fromLatin1(kPassword));
  update->click();
  ASSERT_TRUE(waitForToast(QStringLiteral("Password updated."), 10000)) << toastText().toStdString();
  EXPECT_EQ(current->text(), QString());
  EXPECT_EQ(next->text(), QString());
  TestWorld::signOut();
  EXPECT_NO_THROW(signIn(QString::fromLatin1(kStudent), QStringLiteral("brand-new-9")));
}

TEST(ProfilePasswordErrors, EachCodeHasItsSentence) {
  const std::pair<std::exception_ptr, const char*> cases[] = {
      {std::make_exception_ptr(CloudException("wrong-password")), "Current password is incorrect."},
      {std::make_exception_ptr(CloudException("invalid-credential")), "Current password is incorrect."},
      {std::make_exception_ptr(CloudException("weak-password")), "New password is too weak (use at least 6 characters)."},
      {std::make_exception_ptr(CloudException("requires-recent-login")), "For security, sign out and sign in again, then retry."},
      {std::make_exception_ptr(CloudException("network-request-failed")), "Network error. Check your connection."},
      {std::make_exception_ptr(AppException("This account signs in with Google; it has no password here.")),
       "This account signs in with Google; it has no password here."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(ProfileScreen::passwordErrorText(error), QString::fromUtf8(text));
}

// The version tile's check, through the real store and the URL launcher: the latest version,
// a newer one with an installer link, a newer one whose installer does not open, a newer one
// without a usable link (the site's download page), and a record that cannot be read.
TEST_F(ProfileTabTest, TheUpdateCheckTellsWhatItFoundAndEveryFailure) {
  QCoreApplication::setApplicationVersion("1.0.14");
  const auto unset = qScopeGuard([] { QCoreApplication::setApplicationVersion(QString()); });
  const QString site = app::UpdateSites::current().siteBase;
  struct Case {
    const char* label;
    Value::Map record;
    bool readFails;
    bool opens;                  // what the URL launcher answers
    const char* openedUrl;       // the address asked for, "" when none
    const char* toast;           // "" when none
  } cases[] = {
      {"latest", {{"latestVersion", "1.0.14"}, {"exeUrl", "/downloads/ZelvanoSetup.exe"}}, false, true, "", "You're on the latest version (1.0.14)."},
      {"installer", {{"latestVersion", "1.0.20"}, {"exeUrl", "/downloads/ZelvanoSetup.exe"}}, false, true, "/downloads/ZelvanoSetup.exe", ""},
      {"installer not opened", {{"latestVersion", "1.0.20"}, {"exeUrl", "/downloads/ZelvanoSetup.exe"}}, false, false, "/downloads/ZelvanoSetup.exe", "Update check failed. Check your connection and try again."},
      {"no link", {{"latestVersion", "1.0.20"}}, false, true, "/get", ""},
      {"link not allowed", {{"latestVersion", "1.0.20"}, {"exeUrl", "http://evil.example/setup.exe"}}, false, true, "/get", ""},
      {"read fails", {{"latestVersion", "1.0.20"}}, true, true, "", "Update check failed. Check your connection and try again."},
  };
  // The tab reads the installed version when it opens.
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    seed("settings/appMeta", c.record);
    backend->failReads = c.readFails;
    QStringList asked;
    const bool opens = c.opens;
    engine::MethodChannel(messenger.get(), QString::fromLatin1(channels::kUrlLauncher))
        .setMethodCallHandler([&asked, opens](const engine::MethodCall& call, const engine::MethodResult& result) {
          asked << call.args["url"].toString();
          result.success(Value(opens));
        });
    ui::SnackBarHost::of(window.get())->clear();
    tap("versionTile");
    const bool newer = !c.readFails && QString::fromUtf8(c.label) != QLatin1String("latest");
    if (newer) {
      ASSERT_TRUE(runUntil([&] { return dialogButton(QStringLiteral("Update now")) != nullptr; }));
      click(dialogButton(QStringLiteral("Update now")));
    }
    const QString url = QString::fromUtf8(c.openedUrl);
    if (!url.isEmpty()) {
      ASSERT_TRUE(runUntil([&] { return !asked.isEmpty(); }));
      EXPECT_EQ(asked, QStringList{site + url});
    }
    if (*c.toast) {
      EXPECT_TRUE(waitForToast(QString::fromUtf8(c.toast))) << toastText().toStdString();
    } else {
      pump(100);
      EXPECT_EQ(toastText(), QString());
    }
    backend->failReads = false;
    // The tile is offered again once the check is over.
    ASSERT_TRUE(runUntil([&] { return find<QWidget>(QStringLiteral("versionTile"))->isEnabled(); }));
    if (url.isEmpty()) {
      EXPECT_TRUE(asked.isEmpty());
    }
  }
}

// The page is built where it stays: its widgets are styled once, not again at every move of a
// finished part (which made the tab's first opening wait for the style sheet over and over).
TEST_F(ProfileTabTest, ThePageIsStyledOnceWhileItIsBuilt) {
  app::AppTheme::light().apply(*qApp);
  const auto plain = qScopeGuard([] { qApp->setStyleSheet(QString()); });
  QWidget place;
  place.resize(800, 700);
  place.show();
  StyleChangeCounter changes;
  auto* screen = new ProfileScreen(&place);
  ASSERT_TRUE(runUntil([&] { return screen->findChild<QWidget*>(QStringLiteral("deleteAccount")) != nullptr; }));
  changes.stop();
  auto* list = screen->findChild<QScrollArea*>(QStringLiteral("profileList"));
  ASSERT_TRUE(list);
  ASSERT_TRUE(list->widget());
  // The sections of the list, each placed once into the column that is already in its place.
  const QList<QWidget*> holder = list->widget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  ASSERT_EQ(holder.size(), 1);
  const QList<QWidget*> sections = holder.front()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  EXPECT_GT(sections.size(), 5);
  for (QWidget* w : sections) {
    // A widget's own style sheet is one more change, when it is set.
    EXPECT_LE(changes.count(w), w->styleSheet().isEmpty() ? 1 : 2) << qPrintable(w->objectName());
  }
}

TEST(ProfileSessionLine, KeepsOnlyThePartsThatAreThere) {
  const Value at(Timestamp{1700000000, 0});
  const QString when = app::fmtDateTime(app::DateTime::fromTimestamp(Timestamp{1700000000, 0}));
  EXPECT_EQ(ProfileScreen::_sessionLine({{"city", "Pune"}, {"region", ""}, {"country", "India"}, {"at", at}}),
            QStringLiteral("Pune, India · ") + when);
  EXPECT_EQ(ProfileScreen::_sessionLine({{"ip", "10.0.0.1"}}), QStringLiteral("IP 10.0.0.1 · —"));
  EXPECT_EQ(ProfileScreen::_sessionLine({{"city", 42}, {"ip", ""}, {"at", at}}), when);
}

}  // namespace
}  // namespace zel::test::adminresults
