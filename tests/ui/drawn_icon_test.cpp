// Icons drawn on demand: what they draw, when, and how big.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <vector>

#include "platform/ui/drawn_icon.h"

namespace zel::ui {
namespace {
// A 20-pixel icon that records every ratio it is drawn at and paints itself solid blue.
struct CountingIcon {
  std::vector<qreal> draws;
  QIcon icon = drawnIcon(QSize(20, 20), [this](qreal ratio) {
    draws.push_back(ratio);
    QPixmap pm(QSize(20, 20) * ratio);
    pm.setDevicePixelRatio(ratio);
    pm.fill(Qt::blue);
    return pm;
  });
};

TEST(DrawnIcon, DrawsNothingUntilShownThenOnlyTheRatioAskedForOnce) {
  CountingIcon counting;
  EXPECT_TRUE(counting.draws.empty());

  const QPixmap one = counting.icon.pixmap(QSize(20, 20), 1.0);
  EXPECT_EQ(counting.draws, std::vector<qreal>{1.0});
  EXPECT_EQ(one.size(), QSize(20, 20));

  const QPixmap two = counting.icon.pixmap(QSize(20, 20), 2.0);
  EXPECT_EQ(counting.draws, (std::vector<qreal>{1.0, 2.0}));
  EXPECT_EQ(two.size(), QSize(40, 40));
  EXPECT_DOUBLE_EQ(two.devicePixelRatio(), 2.0);

  // Asked again, at either ratio, from a copy too: kept, not drawn again.
  const QIcon copy = counting.icon;
  (void)copy.pixmap(QSize(20, 20), 2.0);
  (void)counting.icon.pixmap(QSize(20, 20), 1.0);
  EXPECT_EQ(counting.draws.size(), 2u);
}

TEST(DrawnIcon, EachBoxGetsThePictureDrawnAtTheRatioThatFitsIt) {
  struct Case {
    QSize box;
    qreal screenRatio;
    qreal drawnAt;
    QSize pixels;
  };
  const Case cases[] = {
      {{20, 20}, 1.5, 1.5, {30, 30}},  // a fractional screen
      {{10, 10}, 1.0, 0.5, {10, 10}},  // a smaller box than the icon's own
      {{10, 20}, 2.0, 1.0, {20, 20}},  // a narrow box: the width decides, the shape is kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.box.width() << "x" << c.box.height() << " @" << c.screenRatio);
    CountingIcon counting;
    const QPixmap pm = counting.icon.pixmap(c.box, c.screenRatio);
    EXPECT_EQ(counting.draws, std::vector<qreal>{c.drawnAt});
    EXPECT_EQ(pm.size(), c.pixels);
    // The picture claims no more than the box: a button lays its label out by that size.
    EXPECT_EQ(pm.devicePixelRatio(), c.screenRatio);
    EXPECT_LE(pm.deviceIndependentSize().width(), c.box.width());
    EXPECT_LE(pm.deviceIndependentSize().height(), c.box.height());
    EXPECT_EQ(counting.icon.actualSize(c.box).width(), std::min(c.box.width(), c.box.height()));
  }
}

TEST(DrawnIcon, TheDisabledLookComesFromTheStyleWithoutAnotherDrawing) {
  CountingIcon counting;
  const QImage normal = counting.icon.pixmap(QSize(20, 20), 1.0).toImage();
  const QImage disabled = counting.icon.pixmap(QSize(20, 20), 1.0, QIcon::Disabled).toImage();
  EXPECT_EQ(counting.draws, std::vector<qreal>{1.0});
  EXPECT_EQ(disabled.size(), normal.size());
  EXPECT_NE(disabled, normal);
}

TEST(DrawnIcon, PaintsIntoARectAtThePainterDevicesRatio) {
  CountingIcon counting;
  QImage target(QSize(48, 48) * 2, QImage::Format_ARGB32_Premultiplied);
  target.setDevicePixelRatio(2.0);
  target.fill(Qt::white);
  {
    QPainter p(&target);
    counting.icon.paint(&p, QRect(4, 4, 20, 20));
  }
  EXPECT_EQ(counting.draws, std::vector<qreal>{2.0});
  EXPECT_EQ(target.pixelColor(28, 28), QColor(Qt::blue));   // inside, in device pixels
  EXPECT_EQ(target.pixelColor(60, 60), QColor(Qt::white));  // outside
}

}  // namespace
}  // namespace zel::ui
