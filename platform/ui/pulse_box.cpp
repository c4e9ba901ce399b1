/*
 * Draws a rounded block filled with one colour. The clock's value in 0..1 is mapped onto the
 * opacity range, and each tick repaints. The clock runs only between show and hide.
 */
#include "platform/ui/pulse_box.h"

#include <QPainter>

#include "platform/ui/animation_clock.h"
#include "platform/ui/color_scheme.h"

namespace zel::ui {

PulseBox::PulseBox(const QColor& color, double radius, double minOpacity, double maxOpacity, int periodMs,
                   QWidget* parent)
    : QWidget(parent),
      color_(color),
      radius_(radius),
      min_(minOpacity),
      max_(maxOpacity),
      clock_(new AnimationClock(periodMs, true, this)) {
  // Lets the parent show through outside the rounded corners.
  setAttribute(Qt::WA_TranslucentBackground);
  connect(clock_, &AnimationClock::ticked, this, qOverload<>(&QWidget::update));
}

// Linear mapping: with min 0.3 and max 0.7, a clock value of 0.5 gives opacity 0.5.
double PulseBox::opacity() const { return min_ + (max_ - min_) * clock_->value(); }
bool PulseBox::isPulsing() const { return clock_->isRunning(); }

void PulseBox::showEvent(QShowEvent*) { clock_->start(); }
void PulseBox::hideEvent(QHideEvent*) { clock_->stop(); }

void PulseBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(withOpacity(color_, opacity()));
  p.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

}  // namespace zel::ui
