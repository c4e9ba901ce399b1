/*
 * Keeps process-wide overrides for reduced motion and the current time in function-local statics;
 * each getter checks its override first and otherwise falls back to the environment or the system
 * clock.
 */
#include "platform/ui/motion.h"

#include <optional>

namespace zel::ui {

namespace {
std::optional<bool>& forcedReduced() {
  static std::optional<bool> v;
  return v;
}
std::optional<QDateTime>& fixedNow() {
  static std::optional<QDateTime> v;
  return v;
}
}  // namespace

bool Motion::reduced() {
  if (forcedReduced()) return *forcedReduced();
  // Read on every call, so a changed variable takes effect at once; unset or any other value means
  // full motion.
  const QByteArray env = qgetenv("ZEL_REDUCED_MOTION").trimmed().toLower();
  return env == "1" || env == "true" || env == "yes";
}

void Motion::setReduced(bool reduced) { forcedReduced() = reduced; }
void Motion::resetReduced() { forcedReduced().reset(); }
int Motion::duration(int ms) { return reduced() ? 0 : ms; }

QDateTime Clock::now() { return fixedNow() ? *fixedNow() : QDateTime::currentDateTime(); }
void Clock::setFixed(const QDateTime& at) { fixedNow() = at; }
void Clock::reset() { fixedNow().reset(); }

}  // namespace zel::ui
