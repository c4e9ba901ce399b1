#include "platform/ui/button_icons.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QIconEngine>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <algorithm>
#include <cmath>

namespace zel::ui {

namespace {

// Qt's own space between a button's icon and its label.
constexpr int kQtGap = 4;
constexpr char kFittedKey[] = "zelFittedIcon";   // the icon this made (its cache key)
constexpr char kOurSizeKey[] = "zelFittedSize";  // the icon size this set
constexpr char kWishKey[] = "zelWantedSize";     // the size the button had set itself, if any

// An icon with `extra` transparent pixels on one side: the inner icon is drawn at the rest of
// the box, against the other side.
class PaddedIconEngine : public QIconEngine {
 public:
  PaddedIconEngine(QIcon inner, QSize innerSize, int extra, bool padLeft)
      : inner_(std::move(inner)), innerSize_(innerSize), extra_(extra), padLeft_(padLeft) {}

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    const QSize full = innerSize_ + QSize(extra_, 0);
    return full.boundedTo(size);
  }
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {innerSize_ + QSize(extra_, 0)}; }

  // `size` is in device pixels (the logical size times `scale`), as for every engine here.
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    return compose(size, mode, state, scale > 0 ? scale : 1.0);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return compose(size, mode, state, 1.0);
  }
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    inner_.paint(painter, innerRect(rect), Qt::AlignCenter, mode, state);
  }
  QString key() const override { return QStringLiteral("zel.padded"); }
  QIconEngine* clone() const override { return new PaddedIconEngine(*this); }

 private:
  QRect innerRect(const QRect& box) const {
    const int side = std::min(box.height(), std::max(0, box.width() - extra_));
    const int x = padLeft_ ? box.right() + 1 - side : box.left();
    return {x, box.top() + (box.height() - side) / 2, side, side};
  }

  QPixmap compose(const QSize& device, QIcon::Mode mode, QIcon::State state, qreal scale) {
    if (device.isEmpty()) return {};
    QPixmap out(device);
    out.fill(Qt::transparent);
    const QRect logical = innerRect(QRect(QPoint(0, 0), (QSizeF(device) / scale).toSize()));
    const QPixmap picture = inner_.pixmap(logical.size(), scale, mode, state);
    {
      QPainter p(&out);
      const QSizeF shown = QSizeF(picture.size()) / picture.devicePixelRatio() * scale;
      const QRectF inDevice(logical.x() * scale + (logical.width() * scale - shown.width()) / 2,
                            logical.y() * scale + (logical.height() * scale - shown.height()) / 2, shown.width(),
                            shown.height());
      p.drawPixmap(inDevice, picture, QRectF(picture.rect()));
    }
    out.setDevicePixelRatio(scale);
    return out;
  }

  QIcon inner_;
  QSize innerSize_;
  int extra_;
  bool padLeft_;
};

// The size an icon was drawn for: the largest it offers.
QSize ownSize(const QIcon& icon) {
  QSize best;
  for (const QSize& s : icon.availableSizes())
    if (s.width() * s.height() > best.width() * best.height()) best = s;
  return best;
}

bool showsLabelBesideIcon(const QAbstractButton* b) {
  if (b->text().isEmpty()) return false;
  if (qobject_cast<const QPushButton*>(b)) return true;
  if (auto* tool = qobject_cast<const QToolButton*>(b)) return tool->toolButtonStyle() == Qt::ToolButtonTextBesideIcon;
  return false;
}

}  // namespace

ButtonIcons* ButtonIcons::install(QApplication& app) {
  static QPointer<ButtonIcons> installed;
  if (!installed) {
    installed = new ButtonIcons(&app);
    app.installEventFilter(installed);
  }
  return installed;
}

void ButtonIcons::fit(QAbstractButton* b) {
  if (!b || b->property("keepIconSize").toBool()) return;
  const QIcon icon = b->icon();
  if (icon.isNull()) return;
  // Already fitted: the button still shows the icon this made.
  const QVariant fitted = b->property(kFittedKey);
  if (fitted.isValid() && fitted.toLongLong() == icon.cacheKey()) return;

  const QSize own = ownSize(icon);
  const int slot = b->style()->pixelMetric(QStyle::PM_ButtonIconSize, nullptr, b);
  // The size the button wants: one it set itself, or none (the style's slot). A size this set
  // earlier stands for what the button wanted then.
  const QSize current = b->iconSize();
  QSize wish;
  const QVariant ours = b->property(kOurSizeKey);
  if (ours.isValid() && ours.toSize() == current)
    wish = b->property(kWishKey).toSize();
  else if (current != QSize(slot, slot))
    wish = current;
  const QSize shown = wish.isValid() ? wish : (own.isValid() && !own.isEmpty() ? own : current);

  QIcon showing = icon;
  QSize size = shown;
  if (showsLabelBesideIcon(b) && !shown.isEmpty()) {
    const int extra = kGap - kQtGap;
    const bool padLeft = b->layoutDirection() == Qt::RightToLeft;
    showing = QIcon(new PaddedIconEngine(icon, shown, extra, padLeft));
    size = shown + QSize(extra, 0);
  }
  b->setProperty(kFittedKey, showing.cacheKey());
  b->setProperty(kWishKey, wish);
  b->setProperty(kOurSizeKey, size);
  if (showing.cacheKey() != icon.cacheKey()) b->setIcon(showing);
  if (current != size) b->setIconSize(size);
}

bool ButtonIcons::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Polish:
    case QEvent::Show:
    case QEvent::Paint:
      if (auto* b = qobject_cast<QAbstractButton*>(watched)) fit(b);
      break;
    default:
      break;
  }
  return false;
}

}  // namespace zel::ui
