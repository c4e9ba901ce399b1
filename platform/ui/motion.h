#pragma once
// Motion and time as the widgets see them. Both can be pinned: the screen gallery renders
// every widget at rest and at a fixed instant so that its pictures are the same on every run.
#include <QDateTime>
#include <functional>

namespace zel::ui {

class Motion {
 public:
  // True when animations should be skipped: set by setReduced(), else by the environment
  // variable ZEL_REDUCED_MOTION (1/true/yes), the closest thing to a system setting that
  // every desktop offers us.
  static bool reduced();
  static void setReduced(bool reduced);
  // Forget an explicit setReduced() and follow the environment again.
  static void resetReduced();
  // `ms`, or 0 when motion is reduced.
  static int duration(int ms);
};

class Clock {
 public:
  // The current time: the real clock unless a fixed instant was set.
  static QDateTime now();
  static void setFixed(const QDateTime& at);
  static void reset();
};

}  // namespace zel::ui
