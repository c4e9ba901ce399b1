#include "host/qt_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>

namespace zel::host {

namespace {

int gLiveWindowCount = 0;

// What a window "class" is over Qt: the settings every window of the program shares. Made on
// first use; registered while windows exist.
class WindowClassRegistrar {
 public:
  static WindowClassRegistrar& instance() {
    static WindowClassRegistrar registrar;
    return registrar;
  }
  bool registered() const { return registered_; }
  void registerClass() {
    QGuiApplication::setDesktopFileName(QStringLiteral("zelvano"));
    registered_ = true;
  }
  void unregisterClass() {
    QGuiApplication::setDesktopFileName(QString());
    registered_ = false;
  }

 private:
  bool registered_ = false;
};

}  // namespace

class QtWindow::Frame : public QWidget {
 public:
  explicit Frame(QtWindow* owner) : owner_(owner) {}
  void detach() { owner_ = nullptr; }
  bool defaultEvent(QEvent* event) { return QWidget::event(event); }

 protected:
  bool event(QEvent* event) override {
    if (!owner_) return QWidget::event(event);
    // A close stays refused unless the base handling takes it, so that a close the engine
    // claims leaves the window as it is.
    if (event->type() == QEvent::Close) event->ignore();
    return owner_->processWindowMessage(this, unsigned(event->type()), reinterpret_cast<uintptr_t>(event), 0) != 0;
  }

 private:
  QtWindow* owner_;
};

QtWindow::QtWindow(unsigned int (*monitorDpi)(ZelNativeMonitor)) : monitorDpi_(monitorDpi) { ++gLiveWindowCount; }

QtWindow::~QtWindow() {
  --gLiveWindowCount;
  releaseNativeWindow();
}

int QtWindow::liveWindowCount() { return gLiveWindowCount; }
bool QtWindow::classRegistered() { return WindowClassRegistrar::instance().registered(); }

bool QtWindow::createNativeWindow(const std::u16string& title, Point origin, Size size) {
  releaseNativeWindow();
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
  auto& registrar = WindowClassRegistrar::instance();
  if (!registrar.registered()) registrar.registerClass();

  QScreen* screen = QGuiApplication::screenAt(QPoint(origin.x, origin.y));
  if (!screen) screen = QGuiApplication::primaryScreen();
  const Geometry g = scaleToDpi(origin, size, monitorDpi_ ? monitorDpi_(screen) : kBaseDpi);
  // Qt places windows in device-independent pixels; the DPI above already counts the ratio.
  const double ratio = screen ? screen->devicePixelRatio() : 1.0;
  frame_ = new Frame(this);
  frame_->setWindowTitle(QString::fromStdU16String(title));
  frame_->setGeometry(int(g.x / ratio), int(g.y / ratio), int(g.width / ratio), int(g.height / ratio));
  return afterCreate();
}

void QtWindow::destroyFrame(bool fromItsOwnEvent) {
  Frame* frame = frame_;
  if (!frame) return;
  processWindowMessage(frame, kDestroyMessage, 0, 0);
  frame_ = nullptr;
  frame->detach();
  frame->hide();
  if (fromItsOwnEvent)
    frame->deleteLater();
  else
    delete frame;
}

void QtWindow::releaseNativeWindow() {
  beforeDestroy();
  destroyFrame(false);
  if (gLiveWindowCount == 0 && WindowClassRegistrar::instance().registered())
    WindowClassRegistrar::instance().unregisterClass();
}

Geometry QtWindow::clientRect() const {
  if (!frame_) return {};
  const double ratio = frame_->devicePixelRatioF();
  return Geometry{0, 0, int32_t(frame_->width() * ratio), int32_t(frame_->height() * ratio)};
}

void QtWindow::embedChild(ZelNativeWindow child) {
  child_ = static_cast<QWidget*>(child);
  if (!child_ || !frame_) return;
  child_->setParent(frame_);
  child_->setGeometry(frame_->rect());
  child_->show();
  child_->setFocus();
}

QWidget* QtWindow::window() const { return frame_; }

bool QtWindow::showNormal() {
  if (!frame_) return false;
  frame_->showNormal();
  return frame_->isVisible();
}

QtWindow::MessageResult QtWindow::processWindowMessage(WindowHandle window, unsigned message, uintptr_t wparam,
                                                       intptr_t) {
  auto* frame = static_cast<Frame*>(window);
  auto* event = reinterpret_cast<QEvent*>(wparam);
  switch (message) {
    case kDestroyMessage:
      frame_ = nullptr;
      beforeDestroy();
      if (gLiveWindowCount == 0) WindowClassRegistrar::instance().unregisterClass();
      if (quitWhenDestroyed_) {
        // Queued like a posted quit message: it ends the loop even when the loop starts later.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
      }
      return 0;
    case QEvent::Close:
      // Closing destroys the window, as the default handling of a close request does.
      if (event) event->accept();
      if (frame && frame == frame_) destroyFrame(true);
      return 1;
    case QEvent::Resize:
      if (child_ && frame) child_->setGeometry(frame->rect());
      break;
    case QEvent::WindowActivate:
      if (child_) child_->setFocus();
      break;
    default:
      break;
  }
  return frame && event ? frame->defaultEvent(event) : 0;
}

}  // namespace zel::host
