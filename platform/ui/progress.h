#pragma once
// Linear and circular progress in the primary colour on a pale primary track. A value in
// 0..1 makes them determinate; no value makes them indeterminate (animated, or drawn at rest
// under reduced motion).
#include <QWidget>
#include <optional>

namespace zel::ui {

class AnimationClock;

class LinearProgress : public QWidget {
  Q_OBJECT
 public:
  explicit LinearProgress(QWidget* parent = nullptr);
  void setValue(std::optional<double> value);
  std::optional<double> value() const { return value_; }
  QSize sizeHint() const override { return {200, 4}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  std::optional<double> value_;
  AnimationClock* clock_;
};

class CircularProgress : public QWidget {
  Q_OBJECT
 public:
  explicit CircularProgress(int diameter = 36, QWidget* parent = nullptr);
  void setValue(std::optional<double> value);
  std::optional<double> value() const { return value_; }
  void setStrokeWidth(double w);
  QSize sizeHint() const override { return {diameter_, diameter_}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  std::optional<double> value_;
  int diameter_;
  double stroke_ = 4.0;
  AnimationClock* clock_;
};

}  // namespace zel::ui
