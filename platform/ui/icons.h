#pragma once
// Icons drawn from the Material Design icon font ("Material Icons"), which the app registers
// at start. Icons are named as in the font ("check_circle_outline", "refresh").
//
// That font has only one (filled) drawing of most icons. Where a screen needs an outline and a
// filled drawing of the same icon (navigation: the selected tab filled, the rest outlined), it
// names a one-colour SVG icon instead, by a name with a folder ("bi/house", "bi/house-fill"):
// the file <svg folder>/<name>.svg, whose "currentColor" takes the icon's colour. An SVG icon
// whose file is missing or unreadable draws nothing. Everything here runs on the UI thread.
//
// Icons with a known code point are drawn from the font file the app ships (setFontFile), not
// looked up by family: a system that has its own "Material Icons" (a web-font package's WOFF2,
// say) wins that lookup, and unpacking a WOFF2 held up the first icon by milliseconds. The
// same font gives the same pixels either way. Ligature names, and every icon while no file is
// set or readable, go through the family.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace zel::ui {

class Icons {
 public:
  static constexpr const char* family = "Material Icons";
  // The text that draws the icon: its code point when known, else the name itself, which
  // the font turns into the glyph through its ligatures.
  static QString glyph(const QString& name);
  static bool known(const QString& name);
  static QFont font(int pixelSize);
  static QPixmap pixmap(const QString& name, int pixelSize, const QColor& color, qreal dpr = 1.0);
  static QIcon icon(const QString& name, const QColor& color, int pixelSize = 24);
  // Draws the icon into the square of side `pixelSize` centred in `box`.
  static void paint(QPainter& painter, const QRectF& box, const QString& name, const QColor& color, int pixelSize);
  // The outline drawing of an icon of the font, for the icons cards show (a tile on a stat
  // card, a row's lead, a result's badge): the SVG icon of the packaged outline set that draws
  // the same thing ("bi/stopwatch" for "timer"), or `name` itself where the set has none.
  static QString outlined(const QString& name);
  // Whether `name` names an SVG icon rather than a glyph of the font.
  static bool isSvg(const QString& name);
  // Where SVG icons are read from (the app's asset folder's "icons").
  static void setSvgFolder(const QString& dir);
  static QString svgFolder();
  // The icon font's file (the app's asset folder's fonts/MaterialIcons-Regular.ttf); read on
  // the first icon drawn from it.
  static void setFontFile(const QString& path);
};

// A fixed-size square showing one icon in one colour.
class IconView : public QWidget {
  Q_OBJECT
 public:
  IconView(const QString& name, int pixelSize, const QColor& color, QWidget* parent = nullptr);
  void setIcon(const QString& name);
  void setColor(const QColor& color);
  QString iconName() const { return name_; }
  QColor color() const { return color_; }
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString name_;
  int size_;
  QColor color_;
};

}  // namespace zel::ui
