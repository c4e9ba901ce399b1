#pragma once
// Draws a view at most once per turn of the event loop, and not while it is hidden.
//
// A view fed by several live sources gets one delivery from each in the same turn (a profile,
// then the course it names, then the exams read by id); drawing each time would build the same
// list several times over. A view that is hidden (another tab, a page over it) would draw for
// nobody, so a change that comes then is only marked, and drawn when the view is shown again.
//
// A view that follows live data starts following it only when first shown (a tab the student
// never opens reads nothing): startOnFirstShow(start) runs `start` on the owner's first show,
// once, and the gate draws what changed while hidden on each later show.
//
// Protocol: the owner calls changed() for every change, and its draw function calls drawn()
// first thing (the owner may also draw directly, e.g. when fed by a caller, which clears the
// mark just the same). The gate watches the owner's show events itself, so the owner needs no
// showEvent for it (calling shown() by hand stays harmless). With `holdWhileHidden` false the
// view draws whether shown or not (a view fed by a caller, as in tests and the gallery), still
// once a turn. Threads: UI thread.
#include <QObject>
#include <functional>

class QWidget;

namespace zel::ui {

class RedrawGate : public QObject {
 public:
  RedrawGate(QWidget* owner, bool holdWhileHidden, std::function<void()> draw);

  // Something the view shows has changed: drawn later in this turn, or when next shown.
  void changed();
  // The owner was shown: draws when a change came while the view was hidden.
  void shown();
  // `start` runs on the owner's first show (at once when it is shown already), never again.
  void startOnFirstShow(std::function<void()> start);
  // Whether `start` has run.
  bool started() const { return started_; }
  // The owner has drawn: nothing is pending any more.
  void drawn() { pending_ = false; }
  bool pending() const { return pending_; }

 private:
  bool held() const;
  bool eventFilter(QObject* watched, QEvent* event) override;

  QWidget* owner_;
  bool holdWhileHidden_;
  std::function<void()> draw_;
  std::function<void()> start_;
  bool started_ = false;
  bool pending_ = false;  // changed while hidden, not drawn since
  bool queued_ = false;   // a draw is queued for the end of this turn
};

}  // namespace zel::ui
