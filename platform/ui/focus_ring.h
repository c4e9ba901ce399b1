#pragma once
// The keyboard focus ring: a rounded outline in one colour around the control that has the
// focus while the user works with the keyboard, so a keyboard user always sees where they
// are. "Works with the keyboard": the last key or mouse button pressed in the application was
// a key; so a page opened with Enter shows the ring on the control it focuses, one opened with
// a click does not, as on the web's :focus-visible. Text fields, spin boxes and drop-downs are
// left out: their own border already turns to the focus colour.
//
// The ring is drawn by a small widget made a sibling of the focused control, stacked above it
// and transparent for the mouse, so it scrolls, moves and is clipped with the control; it
// follows the control's moves and resizes and goes when the control loses the focus, hides or
// is destroyed.
//
// With the ring comes the other half of keyboard work: Enter (or the keypad's Enter) presses
// the focused button, as Space does; Qt leaves Enter to the default button of a dialog only.
//
// A control that fills its parent (a scroll area in its page) has its ring drawn just inside
// its edges, where the parent still shows it.
//
// Threads: the UI thread only. install() once per application; the ring lives as long as it.
#include <QColor>
#include <QObject>
#include <QPointer>
#include <QWidget>

class QApplication;

namespace zel::ui {

class FocusRing : public QObject {
  Q_OBJECT
 public:
  // Installs the ring for the whole application (again: only changes the colour).
  static FocusRing* install(QApplication& app, const QColor& color);
  // The control the ring is shown around, or null.
  QWidget* target() const { return target_; }
  // The widget that draws the ring while it is shown, or null.
  QWidget* ringWidget() const { return ring_; }

  // A control may ask for another corner radius with the property "focusRadius" (pixels).
  static constexpr int kDefaultRadius = 10;
  static constexpr int kWidth = 2;
  static constexpr int kGap = 2;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit FocusRing(QObject* owner) : QObject(owner) {}
  static bool wantsRing(const QWidget* w);
  void attach(QWidget* w);
  void detach();
  void follow();

  QColor color_;
  bool keyboardLast_ = false;
  QPointer<QWidget> target_;
  QPointer<QWidget> ring_;
};

}  // namespace zel::ui
