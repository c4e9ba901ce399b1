#pragma once
// A repeating animation clock from 0 to 1 (optionally back again) that widgets sample when
// they paint. Under reduced motion it never starts and stays at its rest value.
#include <QObject>
#include <QVariantAnimation>

namespace zel::ui {

class AnimationClock : public QObject {
  Q_OBJECT
 public:
  // periodMs: one way from 0 to 1; reverse: come back over the same time before repeating.
  AnimationClock(int periodMs, bool reverse, QObject* parent = nullptr);
  void start();
  void stop();
  bool isRunning() const;
  double value() const { return value_; }
  void setRestValue(double v);

 signals:
  void ticked(double value);

 private:
  QVariantAnimation anim_;
  bool reverse_;
  double value_ = 0.0;
  double rest_ = 0.0;
};

}  // namespace zel::ui
