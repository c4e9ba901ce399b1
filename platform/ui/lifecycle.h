#pragma once
// The app's lifecycle as screens see it: resumed (a window of the app is active), inactive
// (no window has the focus), hidden (the window is minimised or hidden). Screens that guard
// against the user leaving (the exam player) observe the changes.
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace zel::ui {

enum class LifecycleState { resumed, inactive, hidden, paused, detached };

class AppLifecycle : public QObject {
  Q_OBJECT
 public:
  static AppLifecycle& instance();
  static LifecycleState fromQt(Qt::ApplicationState state);

  LifecycleState state() const { return state_; }
  // Also report the main window being minimised as hidden.
  void watchWindow(QWidget* window);
  // Moves to `state` as if the platform had reported it (tests, the gallery).
  void simulate(LifecycleState state);

 signals:
  void stateChanged(zel::ui::LifecycleState state);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  AppLifecycle();
  void setState(LifecycleState state);
  LifecycleState state_ = LifecycleState::resumed;
  QPointer<QWidget> window_;
};

const char* toString(LifecycleState state);

}  // namespace zel::ui
