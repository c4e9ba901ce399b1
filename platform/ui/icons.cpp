#include "platform/ui/icons.h"

#include <algorithm>
#include <QFile>
#include <QHash>
#include <QGlyphRun>
#include <QPainter>
#include <QRawFont>
#include <QSvgRenderer>

#include "platform/ui/drawn_icon.h"

namespace zel::ui {

namespace {
// Code points of the icons the app uses (from the font's own name table).
const QHash<QString, char16_t>& table() {
  static const QHash<QString, char16_t> t = {
      {"check_circle_outline", 0xe92d}, {"check_circle", 0xe86c}, {"error_outline", 0xe001},
      {"error", 0xe000}, {"info_outline", 0xe88f}, {"info", 0xe88e}, {"refresh", 0xe5d5},
      {"logout", 0xe9ba}, {"home", 0xe88a}, {"home_filled", 0xe9b2}, {"assignment", 0xe85d},
      {"assessment", 0xe85c}, {"person", 0xe7fd}, {"person_outline", 0xe7ff}, {"school", 0xe80c},
      {"expand_more", 0xe5cf}, {"expand_less", 0xe5ce}, {"search", 0xe8b6}, {"close", 0xe5cd}, {"notifications", 0xe7f4},
      {"notifications_none", 0xe7f5}, {"wifi_off", 0xe648}, {"warning", 0xe002},
      {"warning_amber", 0xf083}, {"done_all", 0xe877}, {"quiz", 0xf04c}, {"checklist", 0xe6b1},
      {"arrow_back", 0xe5c4}, {"arrow_forward", 0xe5c8}, {"add", 0xe145}, {"edit", 0xe3c9},
      {"delete", 0xe872}, {"delete_outline", 0xe92e}, {"content_copy", 0xe14d},
      {"visibility", 0xe8f4}, {"visibility_off", 0xe8f5}, {"lock", 0xe897},
      {"lock_outline", 0xe899}, {"mail", 0xe158}, {"mail_outline", 0xe0e1}, {"payments", 0xef63},
      {"qr_code", 0xef6b}, {"qr_code_2", 0xe00a}, {"upload", 0xf09b}, {"download", 0xf090},
      {"settings", 0xe8b8}, {"people", 0xe7fb}, {"group", 0xe7ef}, {"receipt_long", 0xef6e},
      {"inbox", 0xe156}, {"hourglass_empty", 0xe88b}, {"hourglass_top", 0xea5b},
      {"schedule", 0xe8b5}, {"timer", 0xe425}, {"event", 0xe878}, {"flag", 0xe153},
      {"bookmark", 0xe866}, {"bookmark_border", 0xe867}, {"chevron_right", 0xe5cc},
      {"chevron_left", 0xe5cb}, {"menu", 0xe5d2}, {"more_vert", 0xe5d4}, {"more_horiz", 0xe5d3},
      {"dashboard", 0xe871}, {"library_books", 0xe02f}, {"description", 0xe873},
      {"history", 0xe889}, {"check", 0xe5ca}, {"cancel", 0xe5c9}, {"block", 0xe14b},
      {"account_circle", 0xe853}, {"phone", 0xe0cd}, {"image", 0xe3f4}, {"cloud_off", 0xe2c1},
      {"system_update", 0xe62a}, {"star", 0xe838}, {"star_border", 0xe83a},
      {"bar_chart", 0xe26b}, {"insights", 0xf092}, {"trending_up", 0xe8e5}, {"sell", 0xf05b},
      {"verified", 0xef76}, {"pending_actions", 0xf1bb}, {"fact_check", 0xf0c5},
      {"publish", 0xe255}, {"unpublished", 0xf236}, {"lock_clock", 0xef57},
      {"leaderboard", 0xf20c}, {"grading", 0xea4f}, {"login", 0xea77}, {"badge", 0xea67},
      {"folder", 0xe2c7}, {"verified_user", 0xe8e8}, {"content_paste", 0xe14f},
      {"pause_circle_outline", 0xe036},
  };
  return t;
}

// The outline counterparts, from the Bootstrap icon set (Debian's bootstrap-icons, copied into
// the asset folder's icons/bi at build time; the build's list must name each file here).
const QHash<QString, QString>& outlines() {
  static const QHash<QString, QString> t = {
      {"add_circle_outline", "bi/plus-circle"}, {"assessment", "bi/bar-chart"}, {"assignment", "bi/clipboard"},
      {"auto_stories", "bi/book"}, {"block", "bi/slash-circle"}, {"calculate", "bi/calculator"},
      {"card_giftcard", "bi/gift"}, {"category", "bi/tags"}, {"check", "bi/check-lg"},
      {"check_circle", "bi/check-circle"}, {"checklist", "bi/list-check"}, {"close", "bi/x-lg"},
      {"contacts", "bi/person-vcard"}, {"delete_sweep", "bi/trash"}, {"description", "bi/file-earmark-text"},
      {"edit_note", "bi/pencil-square"}, {"event_available", "bi/calendar-check"}, {"gps_fixed", "bi/bullseye"},
      {"grid_view", "bi/grid"}, {"groups", "bi/people"}, {"history_edu", "bi/clock-history"},
      {"hourglass_top", "bi/hourglass"}, {"insights", "bi/graph-up"}, {"menu_book", "bi/book-half"},
      {"payments", "bi/cash-stack"}, {"person_add", "bi/person-plus"}, {"psychology", "bi/lightbulb"},
      {"quiz", "bi/question-circle"}, {"school", "bi/mortarboard"}, {"subject", "bi/journal-text"},
      {"task_alt", "bi/check2-circle"}, {"timer", "bi/stopwatch"}, {"translate", "bi/translate"},
      {"trending_up", "bi/graph-up-arrow"}, {"verified", "bi/patch-check"}, {"view_week", "bi/layout-three-columns"},
      {"schedule", "bi/clock"}, {"grade", "bi/star"}, {"flag", "bi/flag"}, {"remove_circle_outline", "bi/dash-circle"},
      {"repeat_one", "bi/arrow-repeat"}, {"sell", "bi/tag"}, {"event_busy", "bi/calendar-x"}, {"shield", "bi/shield"},
  };
  return t;
}

QString& svgDir() {
  static QString dir;
  return dir;
}

// The SVG sources read so far (an empty text for a file that could not be read).
QHash<QString, QByteArray>& svgSources() {
  static QHash<QString, QByteArray> sources;
  return sources;
}

// The icon font's file and its bytes, read on the first icon drawn from it.
struct FontFile {
  QString path;
  bool read = false;
  QRawFont loaded;  // the file's face, at the size of the first icon drawn
  QHash<int, QRawFont> bySize;
};
FontFile& fontFile() {
  static FontFile f;
  return f;
}

// The icon font at one pixel size, straight from the app's own file; null without one.
const QRawFont* rawFont(int pixelSize) {
  FontFile& f = fontFile();
  if (f.path.isEmpty()) return nullptr;
  if (!f.read) {
    f.read = true;
    QFile file(f.path);
    if (file.open(QIODevice::ReadOnly)) f.loaded = QRawFont(file.readAll(), pixelSize);
  }
  if (!f.loaded.isValid()) return nullptr;
  auto it = f.bySize.find(pixelSize);
  if (it == f.bySize.end()) {
    // Other sizes share the face already parsed: parsing it again from the bytes for every
    // size cost the first icons of a page a few hundred microseconds each.
    QRawFont sized = f.loaded;
    sized.setPixelSize(pixelSize);
    it = f.bySize.insert(pixelSize, sized);
  }
  return it->isValid() ? &*it : nullptr;
}

// Draws one code point of the raw font centred in `square` the way drawText with
// Qt::AlignCenter places it (the advance across, ascent plus descent down), so both paths
// give the same pixels. False when the font has no glyph for it.
bool paintCodePoint(QPainter& painter, const QRawFont& raw, const QRectF& square, char16_t codePoint,
                    const QColor& color) {
  const QList<quint32> glyphs = raw.glyphIndexesForString(QString(QChar(codePoint)));
  if (glyphs.size() != 1 || glyphs.front() == 0) return false;
  const QList<QPointF> advances = raw.advancesForGlyphIndexes(glyphs);
  const qreal advance = advances.isEmpty() ? 0 : advances.front().x();
  QGlyphRun run;
  run.setRawFont(raw);
  run.setGlyphIndexes(glyphs);
  run.setPositions({QPointF(0, 0)});
  const QPointF baseline(square.left() + (square.width() - advance) / 2,
                         square.top() + (square.height() - (raw.ascent() + raw.descent())) / 2 + raw.ascent());
  painter.save();
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setPen(color);
  painter.drawGlyphRun(baseline, run);
  painter.restore();
  return true;
}

const QByteArray& svgSource(const QString& name) {
  auto& sources = svgSources();
  auto it = sources.find(name);
  if (it == sources.end()) {
    QByteArray text;
    // Names come from the code, never from outside; still, no step out of the folder.
    if (!svgDir().isEmpty() && !name.contains(QLatin1String(".."))) {
      QFile f(svgDir() + QLatin1Char('/') + name + QLatin1String(".svg"));
      if (f.open(QIODevice::ReadOnly)) text = f.readAll();
    }
    it = sources.insert(name, text);
  }
  return *it;
}
}  // namespace

void Icons::setSvgFolder(const QString& dir) {
  if (svgDir() == dir) return;
  svgDir() = dir;
  svgSources().clear();
}

QString Icons::svgFolder() { return svgDir(); }

void Icons::setFontFile(const QString& path) {
  FontFile& f = fontFile();
  if (f.path == path) return;
  f = FontFile{};
  f.path = path;
}

bool Icons::isSvg(const QString& name) { return name.contains(QLatin1Char('/')); }

QString Icons::outlined(const QString& name) { return outlines().value(name, name); }

void Icons::paint(QPainter& painter, const QRectF& box, const QString& name, const QColor& color, int pixelSize) {
  const QRectF square(box.center().x() - pixelSize / 2.0, box.center().y() - pixelSize / 2.0, pixelSize, pixelSize);
  if (!isSvg(name)) {
    auto known = table().constFind(name);
    if (known != table().constEnd()) {
      if (const QRawFont* raw = rawFont(pixelSize); raw && paintCodePoint(painter, *raw, square, *known, color)) return;
    }
    painter.save();
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font(pixelSize));
    painter.setPen(color);
    painter.drawText(square, Qt::AlignCenter, glyph(name));
    painter.restore();
    return;
  }
  const QByteArray& source = svgSource(name);
  if (source.isEmpty()) return;
  QByteArray text = source;
  text.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
  QSvgRenderer renderer(text);
  if (!renderer.isValid()) return;
  // The font's glyphs leave about a twelfth of their box free on each side; the SVG icons
  // fill theirs, so they are drawn that much smaller to look the same size.
  const qreal inset = pixelSize / 12.0;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(painter.opacity() * color.alphaF());
  renderer.render(&painter, square.adjusted(inset, inset, -inset, -inset));
  painter.restore();
}

QString Icons::glyph(const QString& name) {
  auto it = table().constFind(name);
  if (it == table().constEnd()) return name;
  return QString(QChar(*it));
}

bool Icons::known(const QString& name) { return table().contains(name); }

QFont Icons::font(int pixelSize) {
  QFont f(QString::fromLatin1(family));
  f.setPixelSize(pixelSize);
  f.setStyleStrategy(QFont::PreferAntialias);
  return f;
}

QPixmap Icons::pixmap(const QString& name, int pixelSize, const QColor& color, qreal dpr) {
  // Drawn in device pixels at a whole-pixel size, the ratio set afterwards: a glyph drawn
  // through a painter scaled by a ratio under one (an icon shown in a smaller box than its
  // own) kept its full size and lost its right and bottom edges to the picture's border.
  const int device = std::max(1, qRound(pixelSize * dpr));
  QPixmap pm(device, device);
  pm.fill(Qt::transparent);
  {
    QPainter p(&pm);
    paint(p, QRectF(0, 0, device, device), name, color, device);
  }
  pm.setDevicePixelRatio(dpr);
  return pm;
}

QIcon Icons::icon(const QString& name, const QColor& color, int pixelSize) {
  return drawnIcon(QSize(pixelSize, pixelSize),
                   [name, color, pixelSize](qreal ratio) { return pixmap(name, pixelSize, color, ratio); });
}

IconView::IconView(const QString& name, int pixelSize, const QColor& color, QWidget* parent)
    : QWidget(parent), name_(name), size_(pixelSize), color_(color) {
  setFixedSize(pixelSize, pixelSize);
  setAttribute(Qt::WA_TranslucentBackground);
}

void IconView::setIcon(const QString& name) {
  name_ = name;
  update();
}

void IconView::setColor(const QColor& color) {
  color_ = color;
  update();
}

void IconView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  Icons::paint(p, rect(), name_, color_, size_);
}

}  // namespace zel::ui
