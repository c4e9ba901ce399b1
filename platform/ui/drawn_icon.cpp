#include "platform/ui/drawn_icon.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <utility>

namespace zel::ui {

namespace {

class DrawnIconEngine : public QIconEngine {
 public:
  DrawnIconEngine(QSize size, std::function<QPixmap(qreal)> draw) : size_(size), draw_(std::move(draw)) {}

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    QSize s = size_;
    if (s.width() > size.width() || s.height() > size.height()) s.scale(size, Qt::KeepAspectRatio);
    return s;
  }

  // `size` is in device pixels here (QIcon passes the logical size times the ratio). The
  // picture is drawn to fit it, and carries the screen's ratio: drawn for a smaller box it
  // would otherwise carry the smaller drawing ratio, claim its full logical size, and the
  // button that asked for the small box drew it over its label and past its edge.
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
    return onScreen(at(size, mode), scale);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override { return onScreen(at(size, mode), 1.0); }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
    painter->drawPixmap(rect, at(rect.size() * ratio, mode));
  }

  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {size_}; }
  QString key() const override { return QStringLiteral("zel.drawn"); }
  QIconEngine* clone() const override { return new DrawnIconEngine(*this); }

 private:
  static QPixmap onScreen(QPixmap picture, qreal scale) {
    if (!picture.isNull() && scale > 0) picture.setDevicePixelRatio(scale);
    return picture;
  }

  QPixmap at(const QSize& device, QIcon::Mode mode) {
    if (size_.isEmpty() || device.isEmpty()) return {};
    qreal ratio = std::min(qreal(device.width()) / size_.width(), qreal(device.height()) / size_.height());
    // Hundredths are as fine as any screen's ratio goes, and keep the cache small.
    ratio = std::clamp(std::round(ratio * 100) / 100, 0.1, 8.0);
    const std::pair<int, int> key{int(std::lround(ratio * 100)), int(mode)};
    auto it = pictures_.find(key);
    if (it != pictures_.end()) return it->second;
    QPixmap picture;
    if (mode == QIcon::Normal) {
      if (!(QSizeF(size_) * ratio).toSize().isEmpty()) picture = draw_(ratio);
    } else {
      picture = at(device, QIcon::Normal);
      if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QStyleOption option;
        option.palette = QApplication::palette();
        const QPixmap generated = app->style()->generatedIconPixmap(mode, picture, &option);
        if (!generated.isNull()) picture = generated;
      }
    }
    pictures_.emplace(key, picture);
    return picture;
  }

  QSize size_;
  std::function<QPixmap(qreal)> draw_;
  std::map<std::pair<int, int>, QPixmap> pictures_;
};

}  // namespace

QIcon drawnIcon(QSize size, std::function<QPixmap(qreal ratio)> draw) {
  return QIcon(new DrawnIconEngine(size, std::move(draw)));
}

}  // namespace zel::ui
