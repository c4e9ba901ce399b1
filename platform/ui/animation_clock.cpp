/*
 * Runs a looping QVariantAnimation and caches each sample in value_, emitting ticked. Reduced
 * motion skips starting; stopping, or a rest value set while idle, leaves value_ at the rest
 * value.
 */
#include "platform/ui/animation_clock.h"

#include "platform/ui/motion.h"

namespace zel::ui {

AnimationClock::AnimationClock(int periodMs, bool reverse, QObject* parent)
    : QObject(parent), reverse_(reverse) {
  anim_.setStartValue(0.0);
  anim_.setEndValue(reverse ? 2.0 : 1.0);
  anim_.setDuration(reverse ? 2 * periodMs : periodMs);
  anim_.setLoopCount(-1);
  connect(&anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    const double t = v.toDouble();
    // Reversing runs 0 to 2 over two periods and folds the upper half back: t = 1.5 gives 0.5.
    value_ = reverse_ && t > 1.0 ? 2.0 - t : t;
    emit ticked(value_);
  });
}

void AnimationClock::start() {
  if (Motion::reduced()) {
    value_ = rest_;
    return;
  }
  if (anim_.state() != QAbstractAnimation::Running) anim_.start();
}

void AnimationClock::stop() {
  anim_.stop();
  value_ = rest_;
}

bool AnimationClock::isRunning() const { return anim_.state() == QAbstractAnimation::Running; }

void AnimationClock::setRestValue(double v) {
  rest_ = v;
  if (!isRunning()) value_ = v;
}

}  // namespace zel::ui
