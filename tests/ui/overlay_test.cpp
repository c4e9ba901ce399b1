/*
 * Checks the overlays drawn over a window: modal dialogs and the rules for dismissing them without
 * an answer, alert buttons that answer, bottom sheets and snack bars. Each test works on the
 * fixture's 800×600 window, shown in SetUp with reduced motion turned on, so opening and closing
 * finish without waiting for animations; TearDown resets motion. Dialogs are opened with
 * openDialog or openBottomSheet and answer through the future from result(). Snack bars go through
 * one SnackBarHost per window, which shows one bar at a time and queues the rest, while showToast
 * replaces the current bar at once.
 */
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "platform/ui/modal.h"
#include "platform/ui/motion.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/snack_bar.h"
#include "tests/support/test_support.h"

using namespace zel;
using namespace zel::ui;

namespace {

class OverlayTest : public ::testing::Test {
 protected:
  // Motion is reduced before the window shows, so every route opened in the tests opens and closes
  // at once.
  void SetUp() override {
    Motion::setReduced(true);
    window.resize(800, 600);
    window.show();
  }
  void TearDown() override { Motion::resetReduced(); }
  QWidget window;
};

TEST_F(OverlayTest, DismissPolicyDecidesWhatClosesADialogWithoutAnAnswer) {
  struct Case {
    bool barrier;
    bool back;
    bool viaBack;  // else a tap on the scrim
    bool closes;
  };
  // Read across the table, the first flag alone decides a scrim tap and the second alone decides a
  // back action: for example {false, true, true, true} closes on back, and {false, true, false,
  // false} stays open after a tap.
  const Case cases[] = {
      {true, true, false, true},   {true, true, true, true},   {false, true, false, false},
      {false, true, true, true},   {true, false, true, false}, {true, false, false, true},
      {false, false, true, false}, {false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "barrier=" << c.barrier << " back=" << c.back << " viaBack=" << c.viaBack);
    ModalRoute* route = openDialog(&window, new QLabel("Sure?"), DismissPolicy{c.barrier, c.back});
    // A closed route may already be deleted, so "closed" means either the pointer is null or the
    // route reports finished.
    QPointer<ModalRoute> guard = route;
    if (c.viaBack) {
      // The back action is sent through the window's BackDispatcher, as a back key would be.
      BackDispatcher::ensure(&window)->dispatchBack();
    } else {
      QTest::mouseClick(route, Qt::LeftButton, {}, QPoint(5, 5));  // the scrim, far from the card
    }
    if (c.closes) {
      EXPECT_TRUE(guard.isNull() || guard->isFinished());
      EXPECT_EQ(ModalRoute::topmost(&window), nullptr);
    } else {
      ASSERT_FALSE(guard.isNull());
      EXPECT_FALSE(guard->isFinished());
      // A route that stayed open is finished by hand so the next case starts with none, which
      // keeps its topmost check meaningful.
      guard->finish();
    }
  }
}

TEST_F(OverlayTest, AClickOnTheCardNeverDismissesAndAButtonAnswers) {
  AlertSpec spec;
  spec.title = QStringLiteral("Remove?");
  spec.actions = {{QStringLiteral("Cancel"), false, DialogAction::Style::text},
                  {QStringLiteral("Remove"), true, DialogAction::Style::danger}};
  ModalRoute* route = openDialog(&window, alertContent(spec));
  auto answer = route->result();
  // The click lands 4 pixels below the card's top edge, on the card and not on the scrim around
  // it.
  QTest::mouseClick(route->card(), Qt::LeftButton, {}, QPoint(route->card()->width() / 2, 4));
  EXPECT_FALSE(route->isFinished());
  QPushButton* remove = nullptr;
  for (auto* b : route->findChildren<QPushButton*>()) {
    if (b->text() == QStringLiteral("Remove")) remove = b;
  }
  ASSERT_NE(remove, nullptr);
  remove->click();
  // The Remove action carries true, so its click resolves the answer with true.
  EXPECT_TRUE(test::await(std::move(answer)).toBool());
}

TEST_F(OverlayTest, BottomSheetSitsOnTheBottomEdgeWithinItsMaximumHeight) {
  auto* tall = new QLabel("tall");
  // A 2000-pixel minimum with maxHeightFraction 0.5 of the 600-high window must be held to at most
  // 300, and the card's bottom must sit on the window's bottom row.
  tall->setMinimumHeight(2000);
  SheetOptions options;
  options.maxHeightFraction = 0.5;
  ModalRoute* sheet = openBottomSheet(&window, tall, options);
  test::pump(20);
  const QRect card = sheet->card()->geometry();
  EXPECT_EQ(card.bottom(), window.rect().bottom());
  EXPECT_LE(card.height(), 300);
  EXPECT_EQ(sheet->kind(), ModalRoute::Kind::sheet);
  auto gone = sheet->result();
  QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(5, 5));
  // A scrim tap dismisses the sheet without an answer, which resolves with an invalid QVariant.
  EXPECT_FALSE(test::await(std::move(gone)).isValid());
}

TEST_F(OverlayTest, ANewToastReplacesTheShownOneAtOnce) {
  SnackBarHost* host = SnackBarHost::of(&window);
  SnackBarSpec queued;
  queued.text = QStringLiteral("queued");
  host->show(SnackBarSpec{QStringLiteral("first snack")});
  // The first bar is showing, so this one waits in the queue.
  host->show(queued);
  EXPECT_EQ(host->queued(), 1);

  showToast(&window, SnackBarSpec{QStringLiteral("one")});
  QPointer<QWidget> first = host->current();
  ASSERT_FALSE(first.isNull());
  showToast(&window, SnackBarSpec{QStringLiteral("two")});
  QWidget* second = host->current();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first.data());
  // The replaced toast must be gone at once, not when its own time runs out.
  EXPECT_FALSE(stillShown(first)) << "the first toast is gone at once, not after its time";
  EXPECT_EQ(host->queued(), 0) << "a toast drops whatever was waiting";
  EXPECT_EQ(second->findChild<QLabel*>()->text(), QStringLiteral("two"));
  EXPECT_EQ(SnackBarHost::of(&window), host) << "one host per window";
}

TEST_F(OverlayTest, SnackBarsQueueAndEachStaysForItsDuration) {
  SnackBarHost* host = SnackBarHost::of(&window);
  // Two different durations, so a bar that took the other's time (or a fixed one) shows.
  SnackBarSpec a;
  a.text = QStringLiteral("a");
  a.durationMs = 250;
  SnackBarSpec b;
  b.text = QStringLiteral("b");
  b.durationMs = 60;
  auto shown = [&] { return host->current() ? host->current()->findChild<QLabel*>()->text() : QString(); };
  QElapsedTimer clock;
  clock.start();
  host->show(a);
  host->show(b);
  EXPECT_EQ(shown(), QStringLiteral("a"));
  ASSERT_TRUE(test::runUntil([&] { return shown() == "b"; }));
  const qint64 aGone = clock.elapsed();
  // Each wait returns at the first moment the condition holds, so aGone is when a left and
  // bothGone when b left too.
  ASSERT_TRUE(test::runUntil([&] { return host->current() == nullptr; }));
  const qint64 bothGone = clock.elapsed();
  // The moments are seen a little late, never early; a coarse timer may fire up to 5 % early,
  // hence the lower bounds' margin. The upper one, far from both durations, tells a bar's own
  // duration from the default that would replace it.
  EXPECT_GE(aGone, 250 * 95 / 100);
  EXPECT_GE(bothGone, (250 + 60) * 95 / 100);
  EXPECT_LT(bothGone - aGone, SnackBarHost::kDefaultDurationMs / 2);
  // Floating: 16 px from the window's edges.
  host->show(SnackBarSpec{QStringLiteral("c")});
  const QRect r = host->current()->geometry();
  // QRect::right() is x + width − 1, so width − right − 1 is the gap to the window's right edge.
  EXPECT_EQ(r.left(), 16);
  EXPECT_EQ(window.width() - r.right() - 1, 16);
  EXPECT_EQ(window.height() - r.bottom() - 1, 16);
}

TEST_F(OverlayTest, SnackBarActionRunsAndClosesTheBar) {
  SnackBarHost* host = SnackBarHost::of(&window);
  int undone = 0;
  SnackBarSpec spec;
  spec.text = QStringLiteral("Deleted");
  spec.actionLabel = QStringLiteral("Undo");
  spec.action = [&undone] { ++undone; };
  host->show(spec);
  // The action button is found by its object name "action".
  auto* action = host->current()->findChild<QPushButton*>(QStringLiteral("action"));
  ASSERT_NE(action, nullptr);
  action->click();
  EXPECT_EQ(undone, 1);
  // One click runs the action exactly once and closes the bar.
  EXPECT_EQ(host->current(), nullptr);
}

}  // namespace
