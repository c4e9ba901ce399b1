// What the sign-in pages show in the program's default window, checked on the laid-out
// widgets: nothing a new student needs is cut off or below the fold.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QFile>
#include <cstdlib>
#include <gtest/gtest.h>

#include "app/core/theme.h"
#include "app/screens/auth/login_screen.h"
#include "app/screens/auth/pending_approval_screen.h"
#include "app/screens/auth/server_unreachable_screen.h"
#include "platform/ui/glyph_picture.h"
#include "support/test_support.h"

namespace zel::test {
namespace {

class LayoutFit : public ::testing::Test {
 protected:
  // Runs every pending layout pass (they are posted events) until nothing moves any more,
  // however busy the machine: geometry is read only once it is final.
  static void settleLayouts() {
    for (int i = 0; i < 10; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      QCoreApplication::processEvents();
    }
  }

  void SetUp() override { app::AppTheme::light().apply(*qApp); }
  void TearDown() override { qApp->setStyleSheet(QString()); }
};

// The whole login card, the sign-up link and the footer fit the default 1280×720 window.
TEST_F(LayoutFit, TheLoginPageFitsTheDefaultWindow) {
  app::LoginScreen page;
  page.resize(1280, 720);
  page.show();
  ASSERT_TRUE(runUntil([&] { return page.isCompact(); }));
  settleLayouts();
  auto* scroll = page.findChild<QScrollArea*>();
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
  for (const char* name : {"createAccount", "loginFooter", "signIn"}) {
    SCOPED_TRACE(name);
    auto* w = page.findChild<QWidget*>(QString::fromLatin1(name));
    ASSERT_TRUE(w);
    const QRect onPage(w->mapTo(&page, QPoint(0, 0)), w->size());
    EXPECT_TRUE(page.rect().contains(onPage));
  }
  // A tall window keeps the roomy rhythm.
  page.resize(1280, 1000);
  EXPECT_TRUE(runUntil([&] { return !page.isCompact(); }));
}

// The page an app shows while it cannot reach its school's server: each text gets the width of
// the page's column and the height its wrapped lines need, so no reason is cut to a sliver.
TEST_F(LayoutFit, TheServerUnreachablePageShowsItsTextsWhole) {
  app::ServerUnreachableScreen page;
  cloud::LinkStatus status;
  status.state = cloud::LinkStatus::State::down;
  status.code = QStringLiteral("untrusted");
  status.reason = QStringLiteral(
      "The server's certificate is not signed by the authority in /etc/zelvano/school-ca.pem.");
  page.setStatus(status);
  page.resize(1280, 720);
  page.show();
  settleLayouts();
  for (const char* name : {"title", "reason", "advice"}) {
    SCOPED_TRACE(name);
    auto* label = page.findChild<QLabel*>(QString::fromLatin1(name));
    ASSERT_TRUE(label);
    EXPECT_GE(label->width(), 400);
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    const QRect onPage(label->mapTo(&page, QPoint(0, 0)), label->size());
    EXPECT_TRUE(page.rect().contains(onPage));
  }
}

// The greeting's wave is a picture beside "Welcome back" on the same line, the size the emoji
// has in the greeting's font; a build without the picture shows the emoji as text instead.
TEST_F(LayoutFit, TheGreetingWavesBesideItsTextWithOrWithoutThePicture) {
  const QString picture = app::AppTheme::assetDir() + QStringLiteral("/emoji/wave.png");
  if (!QFile::exists(picture)) GTEST_SKIP() << "no asset folder";
  QTemporaryDir empty;
  for (const bool withPicture : {true, false}) {
    SCOPED_TRACE(withPicture ? "with the picture" : "without it");
    if (!withPicture) qputenv("ZEL_ASSET_DIR", empty.path().toUtf8());
    app::LoginScreen page;
    qunsetenv("ZEL_ASSET_DIR");
    page.resize(1280, 720);
    page.show();
    settleLayouts();
    QLabel* greeting = nullptr;
    for (auto* label : page.findChildren<QLabel*>())
      if (label->text().startsWith(QStringLiteral("Welcome back"))) greeting = label;
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->accessibleName().isEmpty() ? greeting->text() : greeting->accessibleName(),
              QString::fromUtf8("Welcome back 👋"));
    auto* wave = page.findChild<ui::GlyphPicture*>();
    ASSERT_TRUE(wave);
    EXPECT_EQ(wave->isVisible(), withPicture);
    if (!withPicture) {
      EXPECT_EQ(greeting->text(), QString::fromUtf8("Welcome back 👋"));
      continue;
    }
    EXPECT_EQ(greeting->text(), QStringLiteral("Welcome back"));
    const int fontPx = greeting->font().pixelSize();
    EXPECT_GE(wave->height(), fontPx);
    EXPECT_LE(wave->height(), fontPx * 3 / 2);
    const QRect text(greeting->mapTo(&page, QPoint(0, 0)), greeting->size());
    const QRect beside(wave->mapTo(&page, QPoint(0, 0)), wave->size());
    const int textEnd = text.left() + greeting->fontMetrics().horizontalAdvance(greeting->text());
    EXPECT_GE(beside.left(), textEnd);
    EXPECT_LE(beside.left(), textEnd + fontPx);
    EXPECT_LE(std::abs(beside.center().y() - text.center().y()), 3);
  }
}

// The paused account's message is shown whole, on as many lines as it needs.
TEST_F(LayoutFit, ThePausedMessageIsNotCutAfterItsFirstLine) {
  app::PendingApprovalScreen page;
  page.resize(1280, 720);
  page.show();
  settleLayouts();
  auto* message = page.findChild<QLabel*>(QStringLiteral("message"));
  ASSERT_TRUE(message);
  EXPECT_GE(message->height(), message->heightForWidth(message->width()));
  EXPECT_GE(message->height(), 2 * message->fontMetrics().lineSpacing());
}

}  // namespace
}  // namespace zel::test
