#include "platform/ui/glyph_picture.h"

#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <cmath>

namespace zel::ui {

GlyphPicture::GlyphPicture(const QString& file, int pixelSize, QWidget* parent) : QWidget(parent) {
  // Read as PNG, without asking the image plug-ins: guessing the format loads every one of
  // them, which costs more than the picture.
  QImageReader reader(file, "png");
  reader.setAutoDetectImageFormat(false);
  QImage image = QFileInfo::exists(file) ? reader.read() : QImage();
  bool ok = false;
  const int renderedAt = image.text(QStringLiteral("pixelSize")).toInt(&ok);
  if (!image.isNull() && ok && renderedAt > 0 && pixelSize > 0) {
    image_ = std::move(image);
    const double scale = double(pixelSize) / renderedAt;
    size_ = QSize(int(std::lround(image_.width() * scale)), int(std::lround(image_.height() * scale)));
  }
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  if (!isValid()) hide();
}

void GlyphPicture::paintEvent(QPaintEvent*) {
  if (!isValid()) return;
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QRect target(QPoint(0, 0), size_);
  target.moveCenter(rect().center());
  p.drawImage(target, image_);
}

}  // namespace zel::ui
