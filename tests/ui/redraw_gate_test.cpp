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
  QTRY_COMPARE_WITH_TIMEOUT(v.draws, 1, 5000);
  CountedView::finishTurn();
  EXPECT_EQ(v.draws, 1);
  v.gate->changed();
  QTRY_COMPARE_WITH_TIMEOUT(v.draws, 2, 5000);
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

TEST(RedrawGate, AFedViewDrawsWhetherShownOrNot) {
  CountedView v(false);
  v.gate->changed();
  v.gate->changed();
  QTRY_COMPARE_WITH_TIMEOUT(v.draws, 1, 5000);
  EXPECT_FALSE(v.gate->pending());
}

}  // namespace
