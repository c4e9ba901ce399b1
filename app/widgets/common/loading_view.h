#pragma once
// The animated loading view: the logo breathing over a spinner and an optional caption.
// It is one live region for assistive technology, named by its caption or "Loading".
#include <QImage>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>

namespace zel::ui {
class AnimationClock;
}

namespace zel::app {

class LoadingView : public QWidget {
  Q_OBJECT
 public:
  explicit LoadingView(std::optional<QString> caption = std::nullopt, QWidget* parent = nullptr);
  ~LoadingView() override;

  // 0..1 of the entrance (1 once it has run or been skipped).
  double entrance() const { return entrance_; }
  bool isBreathing() const;
  bool isStarted() const { return started_; }
  QSize sizeHint() const override { return {240, 200}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  // A hidden view (a tab's loading page once its data came, kept under the tab's content)
  // stops its clocks: each running clock wakes the whole program sixty times a second.
  void hideEvent(QHideEvent*) override;

 private:
  void start();
  std::optional<QString> caption_;
  QImage logo_;
  double entrance_ = 0.0;
  bool started_ = false;
  QVariantAnimation entranceClock_;
  ui::AnimationClock* breath_;
  ui::AnimationClock* spinner_;
};

}  // namespace zel::app
