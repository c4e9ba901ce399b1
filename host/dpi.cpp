/*
 * Scales a logical origin and size by dpi / 96, so a width of 1280 at 144 DPI becomes 1920.
 */
#include "host/dpi.h"

namespace zel::host {

Geometry scaleToDpi(Point origin, Size size, unsigned dpi) {
  const double scale = double(dpi) / double(kBaseDpi);
  return Geometry{int32_t(origin.x * scale), int32_t(origin.y * scale), int32_t(size.width * scale),
                  int32_t(size.height * scale)};
}

}  // namespace zel::host
