#pragma once
// Plain-text clipboard access.
#include <QString>

namespace zel::ui {

class Clipboard {
 public:
  static void setText(const QString& text);
  static QString text();
};

}  // namespace zel::ui
