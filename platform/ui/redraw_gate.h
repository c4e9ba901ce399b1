#pragma once
// Draws a view at most once per turn of the event loop, and not while it is hidden.
//
// A view fed by several live sources gets one delivery from each in the same turn (a profile,
// then the course it names, then the exams read by id); drawing each time would build the same
// list several times over. A view that is hidden (another tab, a page over it) would draw for
// nobody, so a change that comes then is only marked, and drawn when the view is shown again.
//
// Protocol: the owner calls changed() for every change, calls shown() from its showEvent, and
// its draw function calls drawn() first thing (the owner may also draw directly, e.g. when fed
// by a caller, which clears the mark just the same). With `holdWhileHidden` false the view draws
// whether shown or not (a view fed by a caller, as in tests and the gallery), still once a turn.
// Threads: UI thread.
#include <QObject>
#include <functional>

class QWidget;

namespace zel::ui {

class RedrawGate : public QObject {
 public:
  RedrawGate(QWidget* owner, bool holdWhileHidden, std::function<void()> draw);

  // Something the view shows has changed: drawn later in this turn, or when next shown.
  void changed();
  // From the owner's showEvent: draws when a change came while the view was hidden.
  void shown();
  // The owner has drawn: nothing is pending any more.
  void drawn() { pending_ = false; }
  bool pending() const { return pending_; }

 private:
  bool held() const;

  QWidget* owner_;
  bool holdWhileHidden_;
  std::function<void()> draw_;
  bool pending_ = false;  // changed while hidden, not drawn since
  bool queued_ = false;   // a draw is queued for the end of this turn
};

}  // namespace zel::ui
