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
  void tap(const char* name) {
    auto* w = find<QWidget>(QString::fromLatin1(name));
    ASSERT_TRUE(w);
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
