#pragma once
// QR codes: the module matrix from libqrencode and a view that draws it crisply with the
// standard quiet zone.
#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

namespace zel::ui {

struct QrCode {
  enum class Ec { low, medium, quartile, high };
  int size = 0;                  // modules per side
  std::vector<uint8_t> modules;  // row-major, 1 = dark
  bool dark(int x, int y) const { return modules[static_cast<size_t>(y) * size + x] != 0; }

  // Empty when the text cannot be encoded (too long for any version).
  static std::optional<QrCode> encode(const QString& text, Ec ec = Ec::medium);
  // The code drawn `moduleSize` pixels per module with `quiet` modules of margin.
  QImage toImage(int moduleSize, int quiet = 4, QColor dark = Qt::black, QColor light = Qt::white) const;
};

// How a view draws its code. The defaults are the standard's: level M, a margin of four
// modules, modules in the theme's text colour.
struct QrStyle {
  QrCode::Ec ec = QrCode::Ec::medium;
  std::optional<int> quietPixels;  // a fixed margin in pixels instead of four modules
  std::optional<QColor> dark;      // the modules' colour
};

class QrView : public QWidget {
  Q_OBJECT
 public:
  explicit QrView(const QString& text = {}, QWidget* parent = nullptr);
  QrView(const QString& text, QrStyle style, QWidget* parent = nullptr);
  void setText(const QString& text);
  const QrStyle& style() const { return style_; }
  QString text() const { return text_; }
  const std::optional<QrCode>& code() const { return code_; }
  QSize sizeHint() const override { return {220, 220}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return w; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  QrStyle style_;
  std::optional<QrCode> code_;
};

}  // namespace zel::ui
