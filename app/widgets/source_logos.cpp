/*
 * Builds logo widgets from fixed SVG texts. Each named factory passes its picture, a square size
 * and an optional single colour to one shared helper, which wraps them in an SvgPicture and gives
 * it an object name. svg and forKey map the same five source keys, and return an empty array or
 * nullptr for any other key. The Google entry borrows GoogleG's picture and never takes a colour.
 */
#include "app/widgets/source_logos.h"

#include "app/widgets/google_g.h"
#include "platform/ui/svg_picture.h"

namespace zel::app {

namespace {

// Each picture is drawn on a 48 by 48 view box, and the helper below sets the widget's size
// separately.
const QByteArray kInstagram =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 48 48\" width=\"48\" height=\"48\">"
    "<defs><linearGradient id=\"ig\" x1=\"0\" y1=\"1\" x2=\"1\" y2=\"0\">"
    "<stop offset=\"0\" stop-color=\"#FEDA75\"/><stop offset=\"0.3\" stop-color=\"#FA7E1E\"/>"
    "<stop offset=\"0.55\" stop-color=\"#D62976\"/><stop offset=\"0.8\" stop-color=\"#962FBF\"/>"
    "<stop offset=\"1\" stop-color=\"#4F5BD5\"/></linearGradient></defs>"
    "<rect x=\"2\" y=\"2\" width=\"44\" height=\"44\" rx=\"12\" fill=\"url(#ig)\"/>"
    "<rect x=\"11\" y=\"11\" width=\"26\" height=\"26\" rx=\"8\" fill=\"none\" stroke=\"#FFFFFF\" stroke-width=\"3.2\"/>"
    "<circle cx=\"24\" cy=\"24\" r=\"6.2\" fill=\"none\" stroke=\"#FFFFFF\" stroke-width=\"3.2\"/>"
    "<circle cx=\"31.6\" cy=\"16.4\" r=\"1.9\" fill=\"#FFFFFF\"/>"
    "</svg>";

const QByteArray kYoutube =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 48 48\" width=\"48\" height=\"48\">"
    "<rect x=\"2\" y=\"9\" width=\"44\" height=\"30\" rx=\"9\" fill=\"#FF0000\"/>"
    "<path d=\"M19.5 16.5 L32.5 24 L19.5 31.5 Z\" fill=\"#FFFFFF\"/>"
    "</svg>";

const QByteArray kFriend =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 48 48\" width=\"48\" height=\"48\">"
    "<g fill=\"none\" stroke=\"#5E6AD2\" stroke-width=\"3\" stroke-linecap=\"round\" stroke-linejoin=\"round\">"
    "<circle cx=\"18\" cy=\"16\" r=\"6.5\"/>"
    "<path d=\"M5 39 C5 31 10.5 26.5 18 26.5 C25.5 26.5 31 31 31 39\"/>"
    "<path d=\"M30 9.8 A6.5 6.5 0 0 1 30 22.2\"/>"
    "<path d=\"M34 27.2 C39.5 28.6 43 32.8 43 39\"/>"
    "</g></svg>";

const QByteArray kOther =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 48 48\" width=\"48\" height=\"48\">"
    "<g fill=\"none\" stroke=\"#5E6AD2\" stroke-width=\"3\" stroke-linecap=\"round\" stroke-linejoin=\"round\">"
    "<circle cx=\"24\" cy=\"24\" r=\"19\"/>"
    "<path d=\"M18 19 C18 15.4 20.7 13 24 13 C27.3 13 30 15.3 30 18.6 C30 22.8 24 23.4 24 28\"/>"
    "</g><circle cx=\"24\" cy=\"34.5\" r=\"2.1\" fill=\"#5E6AD2\"/></svg>";

// Makes a size-by-size SvgPicture. A colour in override is applied through setColor; without one,
// the picture keeps its own colours. The object name, such as "logo_youtube", lets tests and style
// sheets find the widget. The widget is created without a parent, so the caller or the layout it
// is added to must own it.
QWidget* picture(const QByteArray& svg, int size, std::optional<QColor> override, const char* name) {
  auto* w = new ui::SvgPicture(svg, QSize(size, size));
  if (override) w->setColor(*override);
  w->setObjectName(QString::fromLatin1(name));
  return w;
}

}  // namespace

QWidget* SourceLogos::instagram(int size, std::optional<QColor> override) {
  return picture(kInstagram, size, override, "logo_instagram");
}
QWidget* SourceLogos::youtube(int size, std::optional<QColor> override) {
  return picture(kYoutube, size, override, "logo_youtube");
}
// Passes std::nullopt so that the mark keeps its four colours whatever the caller wants.
QWidget* SourceLogos::google(int size) { return picture(GoogleG::svg(), size, std::nullopt, "logo_google"); }
QWidget* SourceLogos::friend_(int size, std::optional<QColor> override) {
  return picture(kFriend, size, override, "logo_friend");
}
QWidget* SourceLogos::other(int size, std::optional<QColor> override) {
  return picture(kOther, size, override, "logo_other");
}

// Keys are compared exactly and case-sensitively, so "YouTube" falls through to the empty array.
QByteArray SourceLogos::svg(const QString& key) {
  if (key == QLatin1String("instagram")) return kInstagram;
  if (key == QLatin1String("youtube")) return kYoutube;
  if (key == QLatin1String("google")) return GoogleG::svg();
  if (key == QLatin1String("friend")) return kFriend;
  if (key == QLatin1String("other")) return kOther;
  return {};
}

// Dispatches to the named factories so that widgets made here match those made directly; for
// "google" the override is dropped.
QWidget* SourceLogos::forKey(const QString& key, int size, std::optional<QColor> override) {
  if (key == QLatin1String("instagram")) return instagram(size, override);
  if (key == QLatin1String("youtube")) return youtube(size, override);
  if (key == QLatin1String("google")) return google(size);
  if (key == QLatin1String("friend")) return friend_(size, override);
  if (key == QLatin1String("other")) return other(size, override);
  return nullptr;
}

}  // namespace zel::app
