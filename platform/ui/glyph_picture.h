#pragma once
// A text's glyphs shown from a picture rendered beforehand (by the build's zel_glyph_render),
// at the size they would have in a font of a given pixel size: for a colour emoji beside a
// label, which would otherwise load a large colour font and decode its glyph's bitmap every
// time the label is measured.
//
// The picture is the glyphs' layout box at the pixel size its PNG records in the text chunk
// "pixelSize"; it is scaled by pixelSize / that size and drawn centred in the widget, smoothly
// at any device pixel ratio. A missing or unreadable file, or one without "pixelSize", gives an
// invalid picture that takes no room: the caller shows the text instead (isValid()).
// GUI thread only, as any widget.
#include <QImage>
#include <QString>
#include <QWidget>

namespace zel::ui {

class GlyphPicture : public QWidget {
  Q_OBJECT
 public:
  GlyphPicture(const QString& file, int pixelSize, QWidget* parent = nullptr);
  bool isValid() const { return !image_.isNull(); }
  QSize sizeHint() const override { return size_; }
  QSize minimumSizeHint() const override { return size_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QImage image_;
  QSize size_;
};

}  // namespace zel::ui
