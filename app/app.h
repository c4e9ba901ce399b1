#pragma once
// The root view: the application frame whose only page at start is the authentication gate.
#include <QWidget>

namespace zel::ui {
class PageStack;
}

namespace zel::app {

class ZelvanoApp : public QWidget {
  Q_OBJECT
 public:
  static constexpr const char* kTitle = "Zelvano";

  explicit ZelvanoApp(QWidget* parent = nullptr);
  ui::PageStack* pages() const { return pages_; }

 private:
  ui::PageStack* pages_;
};

}  // namespace zel::app
