#include "platform/ui/icons.h"

#include <QHash>
#include <QPainter>

namespace zel::ui {

namespace {
// Code points of the icons the app uses (from the font's own name table).
const QHash<QString, char16_t>& table() {
  static const QHash<QString, char16_t> t = {
      {"check_circle_outline", 0xe92d}, {"check_circle", 0xe86c}, {"error_outline", 0xe001},
      {"error", 0xe000}, {"info_outline", 0xe88f}, {"info", 0xe88e}, {"refresh", 0xe5d5},
      {"logout", 0xe9ba}, {"home", 0xe88a}, {"home_filled", 0xe9b2}, {"assignment", 0xe85d},
      {"assessment", 0xe85c}, {"person", 0xe7fd}, {"person_outline", 0xe7ff}, {"school", 0xe80c},
      {"expand_more", 0xe5cf}, {"search", 0xe8b6}, {"close", 0xe5cd}, {"notifications", 0xe7f4},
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
      {"leaderboard", 0xf20c}, {"grading", 0xea4f},
  };
  return t;
}
}  // namespace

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
  QPixmap pm(QSize(pixelSize, pixelSize) * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(font(pixelSize));
  p.setPen(color);
  p.drawText(QRect(0, 0, pixelSize, pixelSize), Qt::AlignCenter, glyph(name));
  return pm;
}

QIcon Icons::icon(const QString& name, const QColor& color, int pixelSize) {
  QIcon icon;
  icon.addPixmap(pixmap(name, pixelSize, color, 1.0));
  icon.addPixmap(pixmap(name, pixelSize, color, 2.0));
  return icon;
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
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(Icons::font(size_));
  p.setPen(color_);
  p.drawText(rect(), Qt::AlignCenter, Icons::glyph(name_));
}

}  // namespace zel::ui
