#pragma once
// SVG pictures from text, optionally painted in one colour (the shape's own colours are
// replaced, keeping its transparency), as logos and brand marks are drawn.
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QWidget>

namespace zel::ui {

// Renders `svg` into an image of `size` (keeping the picture's aspect ratio, centred).
// A null image when the text is not a valid SVG.
QImage renderSvg(const QByteArray& svg, QSize size, const QColor& color = QColor(), qreal dpr = 1.0);

class SvgPicture : public QWidget {
  Q_OBJECT
 public:
  SvgPicture(const QByteArray& svg, QSize size, QWidget* parent = nullptr);
  void setSvg(const QByteArray& svg);
  void setColor(const QColor& color);
  bool isValid() const { return valid_; }
  QSize sizeHint() const override { return size_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QByteArray svg_;
  QSize size_;
  QColor color_;
  bool valid_ = false;
};

}  // namespace zel::ui
