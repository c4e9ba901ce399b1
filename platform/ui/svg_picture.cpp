/*
 * Turns SVG bytes into pixels. `renderSvg` draws them into a transparent premultiplied image of
 * `size` times `dpr`, fitting the picture centred with its aspect ratio kept, then optionally
 * repaints every drawn pixel in one colour. `SvgPicture` keeps the bytes and checks validity once
 * per `setSvg`. It renders afresh on each paint at the widget's size and device pixel ratio.
 */
#include "platform/ui/svg_picture.h"

#include <QPainter>
#include <QSvgRenderer>

namespace zel::ui {

QImage renderSvg(const QByteArray& svg, QSize size, const QColor& color, qreal dpr) {
  QSvgRenderer renderer(svg);
  // An empty `size` also gives a null image, before any pixels are allocated.
  if (!renderer.isValid() || size.isEmpty()) return {};
  // Example: 24x24 at dpr 2 allocates 48x48 pixels.
  QImage image(size * dpr, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QSizeF natural = renderer.viewBoxF().size();
    if (natural.isEmpty()) natural = renderer.defaultSize();
    // Example: a 100x50 view box in a 48x48 image fits to 48x24, and the next line places it at y
    // 12.
    const QSizeF fit = natural.scaled(QSizeF(image.size()), Qt::KeepAspectRatio);
    const QRectF target(QPointF((image.width() - fit.width()) / 2, (image.height() - fit.height()) / 2), fit);
    renderer.render(&p, target);
    if (color.isValid()) {
      // `SourceIn` keeps the shape's alpha but replaces its colours, so antialiased edges stay
      // soft.
      p.setCompositionMode(QPainter::CompositionMode_SourceIn);
      p.fillRect(image.rect(), color);
    }
  }
  // Set so the painter draws the larger image at its logical size.
  image.setDevicePixelRatio(dpr);
  return image;
}

SvgPicture::SvgPicture(const QByteArray& svg, QSize size, QWidget* parent) : QWidget(parent), size_(size) {
  setFixedSize(size);
  setAttribute(Qt::WA_TranslucentBackground);
  setSvg(svg);
}

void SvgPicture::setSvg(const QByteArray& svg) {
  svg_ = svg;
  valid_ = QSvgRenderer(svg).isValid();
  update();
}

void SvgPicture::setColor(const QColor& color) {
  color_ = color;
  update();
}

void SvgPicture::paintEvent(QPaintEvent*) {
  // Invalid bytes paint nothing; the translucent widget stays empty.
  if (!valid_) return;
  QPainter p(this);
  p.drawImage(rect(), renderSvg(svg_, size(), color_, devicePixelRatioF()));
}

}  // namespace zel::ui
