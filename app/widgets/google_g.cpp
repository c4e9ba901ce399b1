#include "app/widgets/google_g.h"

#include <QIcon>
#include <QPixmap>
#include <QtMath>

#include "platform/ui/drawn_icon.h"
#include "platform/ui/svg_picture.h"

namespace zel::app {

namespace {

// One stroke of the ring, between two angles in degrees (0 = east, growing clockwise on
// screen), on a 48-unit canvas around (24, 24).
QByteArray arc(const char* colour, double from, double to) {
  constexpr double cx = 24, cy = 24, r = 15.5;
  const auto x = [&](double a) { return QByteArray::number(cx + r * qCos(qDegreesToRadians(a)), 'f', 3); };
  const auto y = [&](double a) { return QByteArray::number(cy + r * qSin(qDegreesToRadians(a)), 'f', 3); };
  const QByteArray large = (to - from) > 180 ? "1" : "0";
  return "<path d=\"M" + x(from) + " " + y(from) + " A" + QByteArray::number(r) + " " + QByteArray::number(r) + " 0 " +
         large + " 1 " + x(to) + " " + y(to) + "\" fill=\"none\" stroke=\"" + colour +
         "\" stroke-width=\"9\" stroke-linecap=\"butt\"/>";
}

QByteArray buildSvg() {
  QByteArray s = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 48 48\" width=\"48\" height=\"48\">";
  s += arc("#EA4335", 212, 318);  // red across the top
  s += arc("#FBBC05", 148, 214);  // yellow on the left
  s += arc("#34A853", 40, 150);   // green along the bottom
  s += arc("#4285F4", -1, 42);    // blue on the right, under the bar
  // The bar runs from the centre to the outer edge of the ring.
  s += "<rect x=\"23\" y=\"19.5\" width=\"20.5\" height=\"9\" fill=\"#4285F4\"/>";
  s += "</svg>";
  return s;
}

}  // namespace

const QByteArray& GoogleG::svg() {
  static const QByteArray picture = buildSvg();
  return picture;
}

QWidget* GoogleG::create(int size, QWidget* parent) {
  auto* w = new ui::SvgPicture(svg(), QSize(size, size), parent);
  w->setObjectName(QStringLiteral("googleG"));
  return w;
}

QIcon GoogleG::icon(int size) {
  return ui::drawnIcon(QSize(size, size), [size](qreal ratio) {
    return QPixmap::fromImage(ui::renderSvg(svg(), QSize(size, size), QColor(), ratio));
  });
}

}  // namespace zel::app
