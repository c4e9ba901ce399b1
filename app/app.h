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
  // Opens the gate. Called once the frame stands where it stays (in the engine's view): the
  // gate's first page is then built in place, and no widget of it takes its style sheet rules
  // twice, as moving a finished page into the view made every one of them do.
  void start();
  ui::PageStack* pages() const { return pages_; }

 private:
  ui::PageStack* pages_;
};

}  // namespace zel::app
