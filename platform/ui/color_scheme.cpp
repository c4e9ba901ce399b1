/*
 * One process-wide colour scheme: scheme() reads it and setScheme() replaces it whole.
 */
#include "platform/ui/color_scheme.h"

#include <algorithm>

namespace zel::ui {

namespace {
ColorScheme& current() {
  static ColorScheme s;
  return s;
}
}  // namespace

const ColorScheme& scheme() { return current(); }
void setScheme(const ColorScheme& s) { current() = s; }

QColor withOpacity(const QColor& c, double opacity) {
  QColor out = c;
  // This scales the existing alpha, so 0.8 at opacity 0.5 gives 0.4, clamped to 0..1.
  out.setAlphaF(std::clamp(c.alphaF() * opacity, 0.0, 1.0));
  return out;
}

}  // namespace zel::ui
