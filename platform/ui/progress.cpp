/*
 * Both widgets keep an optional value clamped to 0..1 and an AnimationClock whose ticks only
 * request repaints. paintEvent draws the determinate shape from the value. With no value, it
 * derives the indeterminate frame from clock_->value(). setValue, showEvent and hideEvent start
 * the clock only while the widget is visible with no value, and stop it otherwise.
 */
#include "platform/ui/progress.h"

#include <QEasingCurve>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "platform/ui/animation_clock.h"
#include "platform/ui/color_scheme.h"

namespace zel::ui {

LinearProgress::LinearProgress(QWidget* parent) : QWidget(parent), clock_(new AnimationClock(1800, false, this)) {
  setObjectName(QStringLiteral("zel_linear_progress"));
  setFixedHeight(4);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  clock_->setRestValue(0.35);
  connect(clock_, &AnimationClock::ticked, this, qOverload<>(&QWidget::update));
}

void LinearProgress::setValue(std::optional<double> value) {
  // Out-of-range values are clamped, so 1.3 becomes 1.0 and -0.2 becomes 0.0.
  value_ = value ? std::optional<double>(std::clamp(*value, 0.0, 1.0)) : std::nullopt;
  if (value_) {
    clock_->stop();
  } else if (isVisible()) {
    clock_->start();
  }
  update();
}

void LinearProgress::showEvent(QShowEvent*) {
  if (!value_) clock_->start();
}

void LinearProgress::hideEvent(QHideEvent*) { clock_->stop(); }

void LinearProgress::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QRectF r = rect();
  const double radius = r.height() / 2.0;
  QPainterPath clip;
  clip.addRoundedRect(r, radius, radius);
  // The pill-shaped clip rounds the ends of both the track and the bar.
  p.setClipPath(clip);
  p.fillRect(r, withOpacity(scheme().primary, 0.12));
  p.setBrush(scheme().primary);
  if (value_) {
    p.drawRect(QRectF(r.left(), r.top(), r.width() * *value_, r.height()));
    return;
  }
  // One bar sweeping across, quick in the middle and slow at the edges.
  const double t = clock_->value();
  const double head = QEasingCurve(QEasingCurve::InOutCubic).valueForProgress(t) * 1.4;
  const double tail = QEasingCurve(QEasingCurve::InCubic).valueForProgress(t) * 1.4 - 0.05;
  // Example at t=0.35: head is 4·0.35³·1.4 ≈ 0.24 and tail ≈ 0.01. The start clamps to 0, so the
  // bar covers the first 24% of the width.
  const double x0 = std::clamp(std::min(tail, head - 0.25), 0.0, 1.0) * r.width();
  const double x1 = std::clamp(head, 0.0, 1.0) * r.width();
  // At t=1, both ends clamp to 1.0, so nothing is drawn and the sweep ends off the right edge.
  if (x1 > x0) p.drawRect(QRectF(x0, r.top(), x1 - x0, r.height()));
}

CircularProgress::CircularProgress(int diameter, QWidget* parent)
    : QWidget(parent), diameter_(diameter), clock_(new AnimationClock(1400, false, this)) {
  setObjectName(QStringLiteral("zel_circular_progress"));
  setFixedSize(diameter, diameter);
  clock_->setRestValue(0.0);
  connect(clock_, &AnimationClock::ticked, this, qOverload<>(&QWidget::update));
}

void CircularProgress::setValue(std::optional<double> value) {
  value_ = value ? std::optional<double>(std::clamp(*value, 0.0, 1.0)) : std::nullopt;
  if (value_) {
    clock_->stop();
  } else if (isVisible()) {
    clock_->start();
  }
  update();
}

void CircularProgress::setStrokeWidth(double w) {
  stroke_ = w;
  update();
}

void CircularProgress::showEvent(QShowEvent*) {
  if (!value_) clock_->start();
}

void CircularProgress::hideEvent(QHideEvent*) { clock_->stop(); }

void CircularProgress::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double inset = stroke_ / 2.0 + 1.0;
  // The inset keeps the stroke within the widget.
  const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  QPen track(withOpacity(scheme().primary, 0.12), stroke_);
  p.setPen(track);
  p.drawEllipse(r);
  QPen pen(scheme().primary, stroke_, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  if (value_) {
    // Qt angles are in sixteenths of a degree. The arc starts at 12 o'clock, and a negative span
    // runs clockwise, so 0.25 gives -1440, a quarter turn.
    p.drawArc(r, 90 * 16, static_cast<int>(-360 * 16 * *value_));
    return;
  }
  // An arc that turns and breathes between a short and a long sweep.
  const double t = clock_->value();
  // The arc head turns 1.5 times clockwise per clock cycle.
  const double start = 90.0 - 360.0 * t * 1.5;
  // The sweep is 40° at t=0 and peaks at 260° at t=0.5, where the cosine is -1.
  const double sweep = 40.0 + 220.0 * (0.5 - 0.5 * std::cos(t * 2.0 * M_PI));
  // When the clock is not running, a fixed 270° arc is drawn instead.
  const double rest = clock_->isRunning() ? sweep : 270.0;
  p.drawArc(r, static_cast<int>(start * 16), static_cast<int>(-rest * 16));
}

}  // namespace zel::ui
