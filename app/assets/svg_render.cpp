// Build-time helper: renders an SVG file to a square raster image (the format follows the
// output file's extension), so the app's logo has one editable source. An ".ico" output holds
// the sizes Windows asks a program's icon for, 16 to SIZE pixels, so the Windows program's
// icon comes from the same logo.
#include <QBuffer>
#include <QSaveFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

namespace {

QImage render(QSvgRenderer& renderer, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  renderer.render(&p, QRectF(0, 0, size, size));
  return image;
}

void putLe16(QByteArray& out, int v) {
  out.append(char(v & 0xff));
  out.append(char((v >> 8) & 0xff));
}
void putLe32(QByteArray& out, quint32 v) {
  for (int i = 0; i < 4; ++i) out.append(char((v >> (8 * i)) & 0xff));
}

// One icon image as Windows stores it below 256 px: a 32-bit bottom-up DIB (height doubled for
// the mask) followed by the 1-bit AND mask, which is all zero because alpha carries the shape.
QByteArray dibEntry(const QImage& source) {
  const QImage img = source.convertToFormat(QImage::Format_ARGB32);
  const int n = img.width();
  QByteArray out;
  putLe32(out, 40);
  putLe32(out, quint32(n));
  putLe32(out, quint32(2 * n));
  putLe16(out, 1);
  putLe16(out, 32);
  for (int i = 0; i < 6; ++i) putLe32(out, 0);
  for (int y = n - 1; y >= 0; --y) {
    const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < n; ++x) putLe32(out, line[x]);  // BGRA in memory, as a DIB wants
  }
  const int maskStride = ((n + 31) / 32) * 4;
  out.append(QByteArray(maskStride * n, '\0'));
  return out;
}

// 256 px is stored as PNG, as Windows itself does, to keep the file small.
QByteArray pngEntry(const QImage& image) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return png;
}

bool writeIco(QSvgRenderer& renderer, int largest, const QString& path) {
  QList<QByteArray> images;
  QList<int> sizes;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    if (size > largest) break;
    const QImage image = render(renderer, size);
    images.append(size >= 256 ? pngEntry(image) : dibEntry(image));
    sizes.append(size);
  }
  QByteArray out;
  putLe16(out, 0);
  putLe16(out, 1);  // icon
  putLe16(out, int(images.size()));
  quint32 offset = 6 + 16 * quint32(images.size());
  for (int i = 0; i < images.size(); ++i) {
    out.append(char(sizes[i] >= 256 ? 0 : sizes[i]));
    out.append(char(sizes[i] >= 256 ? 0 : sizes[i]));
    out.append(char(0));
    out.append(char(0));
    putLe16(out, 1);
    putLe16(out, 32);
    putLe32(out, quint32(images[i].size()));
    putLe32(out, offset);
    offset += quint32(images[i].size());
  }
  for (const auto& image : images) out.append(image);
  QSaveFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(out) == out.size() && file.commit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zel_svg_render IN.svg OUT.(webp|png|ico) SIZE\n");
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
  const QString out = QString::fromLocal8Bit(argv[2]);
  if (out.endsWith(QLatin1String(".ico"), Qt::CaseInsensitive)) {
    if (!writeIco(renderer, size, out)) {
      std::fprintf(stderr, "zel_svg_render: cannot write %s\n", argv[2]);
      return 1;
    }
    return 0;
  }
  const QImage image = render(renderer, size);
  QImageWriter writer(QString::fromLocal8Bit(argv[2]));
  writer.setQuality(100);  // lossless for WebP
  if (!writer.write(image)) {
    std::fprintf(stderr, "zel_svg_render: %s\n", qPrintable(writer.errorString()));
    return 1;
  }
  return 0;
}
