// Glyph pictures: how big they are drawn, and what happens without a usable picture.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QImageWriter>
#include <QLabel>
#include <QTemporaryDir>

#include "platform/ui/glyph_picture.h"

namespace zel::ui {
namespace {

// Each test gets its own temporary directory, so the pictures written into it are removed with the
// fixture and names like p.png never clash between tests.
class GlyphPictureTest : public ::testing::Test {
 protected:
  // A red picture of `size` recorded as drawn at `pixelSize` (none written when negative).
  QString picture(QSize size, int pixelSize, const QString& name = QStringLiteral("p.png")) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::red);
    // The pixelSize text entry is the font size the picture records as drawn at; a negative
    // argument leaves it out, which is how the "no recorded size" case is built.
    if (pixelSize >= 0) image.setText(QStringLiteral("pixelSize"), QString::number(pixelSize));
    const QString path = dir_.filePath(name);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(QImageWriter(path, "png").write(image));
    return path;
  }
  QTemporaryDir dir_;
};

TEST_F(GlyphPictureTest, TakesTheSizeItsGlyphsHaveAtTheGivenFontSizeAndDrawsThemCentred) {
  // A 120×100 picture recorded at 100 and shown at font size 25 scales by 25/100, giving 30×25 for
  // both hints.
  GlyphPicture wave(picture({120, 100}, 100), 25);
  ASSERT_TRUE(wave.isValid());
  EXPECT_EQ(wave.sizeHint(), QSize(30, 25));
  EXPECT_EQ(wave.minimumSizeHint(), QSize(30, 25));

  // At 40×35 the 30×25 picture leaves 10 pixels spare each way, 5 on each side, so it covers x
  // 5..34 and y 5..29; (20, 17) is inside it, while (2, 2) and (37, 32) fall in the margins.
  wave.resize(40, 35);
  QImage shot(wave.size(), QImage::Format_ARGB32);
  shot.fill(Qt::white);
  // Only DrawChildren is passed, without DrawWindowBackground, so the white fill stays wherever
  // the widget paints nothing.
  wave.render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);  // the picture alone, no background
  EXPECT_EQ(shot.pixelColor(20, 17), QColor(Qt::red));
  EXPECT_EQ(shot.pixelColor(2, 2), QColor(Qt::white));  // the 5-pixel margins stay empty
  EXPECT_EQ(shot.pixelColor(37, 32), QColor(Qt::white));
}

TEST_F(GlyphPictureTest, WithoutAUsablePictureItIsInvalidAndTakesNoRoom) {
  struct Case {
    const char* what;
    QString file;
    int pixelSize;
  };
  const Case cases[] = {
      {"missing file", dir_.filePath(QStringLiteral("none.png")), 24},
      {"no recorded size", picture({20, 20}, -1, QStringLiteral("bare.png")), 24},
      {"recorded size zero", picture({20, 20}, 0, QStringLiteral("zero.png")), 24},
      {"not a picture", [&] {
         const QString path = dir_.filePath(QStringLiteral("text.png"));
         QFile f(path);
         EXPECT_TRUE(f.open(QIODevice::WriteOnly));
         f.write("not a png");
         return path;
       }(), 24},
      {"no font size", picture({20, 20}, 100, QStringLiteral("ok.png")), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget row;
    auto* layout = new QHBoxLayout(&row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* text = new QLabel(QStringLiteral("Welcome back"));
    // The layout reparents both widgets to row, so they are deleted with row at the end of each
    // pass.
    auto* wave = new GlyphPicture(c.file, c.pixelSize);
    layout->addWidget(text);
    layout->addWidget(wave);
    row.show();
    EXPECT_FALSE(wave->isValid());
    EXPECT_TRUE(wave->isHidden());
    // With zero margins and zero spacing, the row's width equals the label's alone only if the
    // hidden picture adds neither width nor a spacing slot; the last case shows that a font size
    // of 0 makes even a good picture invalid.
    EXPECT_EQ(row.sizeHint().width(), text->sizeHint().width());
  }
}

}  // namespace
}  // namespace zel::ui
