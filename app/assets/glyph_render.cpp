// Build-time helper: renders a short text (an emoji) in one font file to a PNG, so that a page
// can show it as a picture instead of loading that font while the program starts.
//
//   zel_glyph_render FONT_FILE TEXT OUT.png PIXEL_SIZE
//
// The image is the text's layout box at PIXEL_SIZE: its advance wide, the font's ascent plus
// descent high, the baseline at the ascent, exactly where the font would place the glyphs in a
// line. The PNG's text chunk "pixelSize" records PIXEL_SIZE, so a reader can scale the picture
// to the size the text would have in another font size (ui::GlyphPicture does). Exit code 1
// when the font cannot be loaded, lacks a glyph of the text, or the file cannot be written.
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QRawFont>
#include <cmath>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: zel_glyph_render FONT_FILE TEXT OUT.png PIXEL_SIZE\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString fontFile = QString::fromLocal8Bit(argv[1]);
  const QString text = QString::fromUtf8(argv[2]);
  const int pixelSize = QByteArray(argv[4]).toInt();
  const int id = QFontDatabase::addApplicationFont(fontFile);
  const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
  if (families.isEmpty() || text.isEmpty() || pixelSize <= 0 || pixelSize > 1024) {
    std::fprintf(stderr, "zel_glyph_render: cannot load %s\n", argv[1]);
    return 1;
  }
  QFont font(families.first());
  font.setPixelSize(pixelSize);
  // Drawn from this font alone: a glyph it lacks must fail the build, not come from another font.
  font.setStyleStrategy(QFont::NoFontMerging);
  const QRawFont raw = QRawFont::fromFont(font);
  for (const uint codePoint : text.toUcs4()) {
    if (!raw.supportsCharacter(codePoint)) {
      std::fprintf(stderr, "zel_glyph_render: %s has no glyph for U+%04X\n", argv[1], codePoint);
      return 1;
    }
  }
  const QFontMetricsF metrics(font);
  const QSize size(int(std::ceil(metrics.horizontalAdvance(text))), int(std::ceil(metrics.ascent() + metrics.descent())));
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setFont(font);
    p.drawText(QPointF(0, metrics.ascent()), text);
  }
  image.setText(QStringLiteral("pixelSize"), QString::number(pixelSize));
  QImageWriter writer(QString::fromLocal8Bit(argv[3]), "png");
  if (!writer.write(image)) {
    std::fprintf(stderr, "zel_glyph_render: %s\n", qPrintable(writer.errorString()));
    return 1;
  }
  return 0;
}
