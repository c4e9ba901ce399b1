#pragma once
// Stands in for an area of the app that is not built yet: names the area and offers sign-out.
#include <QWidget>

namespace zel::app {

class AreaPlaceholder : public QWidget {
  Q_OBJECT
 public:
  enum class Area { student, admin };
  explicit AreaPlaceholder(Area area, QWidget* parent = nullptr);
  Area area() const { return area_; }

 private:
  Area area_;
};

}  // namespace zel::app
