#pragma once
// Logical window geometry to physical pixels for a monitor's DPI.
#include <cstdint>

namespace zel::host {

inline constexpr unsigned kBaseDpi = 96;  // 100 %

struct Point {
  int32_t x = 0;
  int32_t y = 0;
};

struct Size {
  int32_t width = 0;
  int32_t height = 0;
};

struct Geometry {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

// Each coordinate times dpi / 96, truncated toward zero (10 at 120 DPI is 12, not 13).
Geometry scaleToDpi(Point origin, Size size, unsigned dpi);

}  // namespace zel::host
