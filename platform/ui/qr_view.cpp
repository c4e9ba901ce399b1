/*
 * QrCode::encode turns text into a square module matrix through libqrencode. toImage and
 * QrView::paintEvent both draw from that matrix. QrView re-encodes on every setText at its style's
 * error level and paints a centred square. Empty text, or text that fails to encode, shows only
 * the white square.
 */
#include "platform/ui/qr_view.h"

#include <QPainter>
#include <qrencode.h>

#include "platform/ui/color_scheme.h"

namespace zel::ui {

std::optional<QrCode> QrCode::encode(const QString& text, Ec ec) {
  // Indexed by the Ec enum in its order from low to high.
  static const QRecLevel levels[] = {QR_ECLEVEL_L, QR_ECLEVEL_M, QR_ECLEVEL_Q, QR_ECLEVEL_H};
  const QByteArray utf8 = text.toUtf8();
  // Byte mode keeps the text exactly as given (no case folding, any UTF-8).
  QRcode* raw = QRcode_encodeData(static_cast<int>(utf8.size()), reinterpret_cast<const unsigned char*>(utf8.constData()),
                                  0, levels[static_cast<int>(ec)]);
  if (!raw) return std::nullopt;
  QrCode code;
  code.size = raw->width;
  code.modules.resize(static_cast<size_t>(raw->width) * raw->width);
  // Only the lowest bit of each byte is kept, with 1 meaning dark.
  for (size_t i = 0; i < code.modules.size(); ++i) code.modules[i] = raw->data[i] & 1;
  QRcode_free(raw);
  return code;
}

QImage QrCode::toImage(int moduleSize, int quiet, QColor darkColor, QColor lightColor) const {
  // Example: size 21, quiet 4 and moduleSize 10 give (21+8)·10 = 290 px per side.
  const int side = (size + 2 * quiet) * moduleSize;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(lightColor);
  QPainter p(&image);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      if (dark(x, y)) p.fillRect((x + quiet) * moduleSize, (y + quiet) * moduleSize, moduleSize, moduleSize, darkColor);
    }
  }
  return image;
}

QrView::QrView(const QString& text, QWidget* parent) : QrView(text, QrStyle{}, parent) {}

QrView::QrView(const QString& text, QrStyle style, QWidget* parent) : QWidget(parent), style_(std::move(style)) {
  setObjectName(QStringLiteral("zel_qr_view"));
  setText(text);
}

void QrView::setText(const QString& text) {
  text_ = text;
  code_ = text.isEmpty() ? std::nullopt : QrCode::encode(text, style_.ec);
  update();
}

void QrView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int side = std::min(width(), height());
  const QRect box((width() - side) / 2, (height() - side) / 2, side, side);
  p.fillRect(box, Qt::white);
  if (!code_) return;
  // Whole pixels per module keep the code sharp enough for any camera.
  int module = 0;
  int ox = 0;
  int oy = 0;
  if (style_.quietPixels) {
    // Pixels left over after whole modules are split evenly around the code. A margin larger than
    // half the side still gets 1 px modules.
    const int inner = std::max(0, side - 2 * *style_.quietPixels);
    module = std::max(1, inner / code_->size);
    const int drawn = module * code_->size;
    ox = box.x() + (side - drawn) / 2;
    oy = box.y() + (side - drawn) / 2;
  } else {
    // Eight extra modules make the four-module margin on each side. Example: side 220 and size 25
    // give total 33 and module 6. The drawn area is 198 px, so the code starts 11 + 24 px in.
    const int total = code_->size + 8;
    module = std::max(1, side / total);
    const int drawn = module * total;
    ox = box.x() + (side - drawn) / 2 + 4 * module;
    oy = box.y() + (side - drawn) / 2 + 4 * module;
  }
  const QColor dark = style_.dark.value_or(scheme().onSurface);
  for (int y = 0; y < code_->size; ++y) {
    for (int x = 0; x < code_->size; ++x) {
      if (code_->dark(x, y)) p.fillRect(ox + x * module, oy + y * module, module, module, dark);
    }
  }
}

}  // namespace zel::ui
