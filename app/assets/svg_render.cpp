// Build-time helper: renders an SVG file to a square raster image (the format follows the
// output file's extension), so the app's logo has one editable source.
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zel_svg_render IN.svg OUT.(webp|png) SIZE\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
  const int size = QByteArray(argv[3]).toInt();
  if (!renderer.isValid() || size <= 0 || size > 4096) {
    std::fprintf(stderr, "zel_svg_render: cannot render %s\n", argv[1]);
    return 1;
  }
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p, QRectF(0, 0, size, size));
  }
  QImageWriter writer(QString::fromLocal8Bit(argv[2]));
  writer.setQuality(100);  // lossless for WebP
  if (!writer.write(image)) {
    std::fprintf(stderr, "zel_svg_render: %s\n", qPrintable(writer.errorString()));
    return 1;
  }
  return 0;
}
