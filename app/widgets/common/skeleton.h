#pragma once
// Placeholders shown while a list loads: pulsing blocks shaped like the list's cards.
#include <QWidget>
#include <optional>

#include "platform/ui/pulse_box.h"

namespace zel::app {

class SkeletonBox : public ui::PulseBox {
  Q_OBJECT
 public:
  // A width of -1 fills the available width.
  SkeletonBox(int width, int height, std::optional<double> radius = std::nullopt, QWidget* parent = nullptr);
};

class SkeletonList : public QWidget {
  Q_OBJECT
 public:
  explicit SkeletonList(int count, QWidget* parent = nullptr);
};

}  // namespace zel::app
