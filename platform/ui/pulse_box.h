#pragma once
// A rounded placeholder block whose opacity pulses while content loads.
#include <QColor>
#include <QWidget>

namespace zel::ui {

class AnimationClock;

class PulseBox : public QWidget {
  Q_OBJECT
 public:
  // Opacity runs from minOpacity to maxOpacity and back, periodMs each way.
  PulseBox(const QColor& color, double radius, double minOpacity, double maxOpacity, int periodMs,
           QWidget* parent = nullptr);
  double radius() const { return radius_; }
  // The opacity of the current frame.
  double opacity() const;
  bool isPulsing() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  QColor color_;
  double radius_;
  double min_;
  double max_;
  AnimationClock* clock_;
};

}  // namespace zel::ui
