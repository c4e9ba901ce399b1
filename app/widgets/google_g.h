#pragma once
// The Google "G" in its four colours, the mark of every "Continue with Google" button.
#include <QByteArray>
#include <QWidget>

namespace zel::app {

class GoogleG {
 public:
  GoogleG() = delete;

  static constexpr int kDefaultSize = 20;

  // The vector picture (SVG text); never recoloured.
  static const QByteArray& svg();
  // A square picture of the mark.
  static QWidget* create(int size = kDefaultSize, QWidget* parent = nullptr);
  // The mark as a button icon.
  static QIcon icon(int size = kDefaultSize);
};

}  // namespace zel::app
