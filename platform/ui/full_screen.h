#pragma once
// Full-screen mode for the window of a widget, remembering the state to go back to.
#include <QWidget>

namespace zel::ui {

class FullScreen {
 public:
  static void enter(QWidget* context);
  static void leave(QWidget* context);
  static bool isActive(const QWidget* context);
};

}  // namespace zel::ui
