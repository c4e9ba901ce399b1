#include "support/test_support.h"
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QWidget>

#include "platform/ui/redraw_gate.h"

using namespace zel::ui;

namespace {

// A view whose draws are counted; its draw clears the gate's mark, as the screens' draws do.
struct CountedView {
  explicit CountedView(bool holdWhileHidden) {
    gate = new RedrawGate(&widget, holdWhileHidden, [this] {
      gate->drawn();
      ++draws;
    });
  }
  // Lets every call queued so far run: the gate's draw is queued for the end of the turn.
  static void finishTurn() { QCoreApplication::processEvents(); }

  QWidget widget;
  RedrawGate* gate;
  int draws = 0;
};

TEST(RedrawGate, ChangesOfOneTurnDrawOnce) {
  CountedView v(true);
  v.widget.show();
  v.gate->changed();
  v.gate->changed();
  v.gate->changed();
  EXPECT_EQ(v.draws, 0);  // not inside the delivering call
  QTRY_COMPARE_WITH_TIMEOUT(v.draws, 1, zel::test::kHangGuardMs);
  CountedView::finishTurn();
  EXPECT_EQ(v.draws, 1);
  v.gate->changed();
  QTRY_COMPARE_WITH_TIMEOUT(v.draws, 2, zel::test::kHangGuardMs);
}

TEST(RedrawGate, AHiddenViewDrawsWhenShownAgainAndOnlyOnce) {
  CountedView v(true);
  v.gate->changed();
  CountedView::finishTurn();
  EXPECT_EQ(v.draws, 0);
  EXPECT_TRUE(v.gate->pending());

  v.widget.show();
  v.gate->shown();
  EXPECT_EQ(v.draws, 1);
  EXPECT_FALSE(v.gate->pending());
  v.gate->shown();  // shown again with nothing new
  EXPECT_EQ(v.draws, 1);
}

TEST(RedrawGate, AViewHiddenBeforeTheTurnEndsKeepsTheChangeForLater) {
  CountedView v(true);
  v.widget.show();
  v.gate->changed();
  v.widget.hide();
  CountedView::finishTurn();
  EXPECT_EQ(v.draws, 0);
  EXPECT_TRUE(v.gate->pending());
  v.widget.show();
  v.gate->shown();
  EXPECT_EQ(v.draws, 1);
}

TEST(RedrawGate, TheFirstShowStartsTheViewAndLaterShowsDrawWhatChangedMeanwhile) {
  CountedView v(true);
  int starts = 0;
  v.gate->startOnFirstShow([&] { ++starts; });
  CountedView::finishTurn();
  EXPECT_EQ(starts, 0);  // never shown: nothing is followed
  EXPECT_FALSE(v.gate->started());

  v.widget.show();
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(v.gate->started());
  v.widget.hide();
  v.gate->changed();
  CountedView::finishTurn();
  EXPECT_EQ(v.draws, 0);
  // Shown again: drawn from the show itself, and not started a second time.
  v.widget.show();
  EXPECT_EQ(v.draws, 1);
  EXPECT_EQ(starts, 1);
  v.widget.hide();
  v.widget.show();
  EXPECT_EQ(v.draws, 1);

  // A gate given its start while the view is already shown starts at once.
  CountedView shown(true);
  shown.widget.show();
  int late = 0;
  shown.gate->startOnFirstShow([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(RedrawGate, AFedViewDrawsWhetherShownOrNot) {
  CountedView v(false);
  v.gate->changed();
  v.gate->changed();
  QTRY_COMPARE_WITH_TIMEOUT(v.draws, 1, zel::test::kHangGuardMs);
  EXPECT_FALSE(v.gate->pending());
}

}  // namespace
