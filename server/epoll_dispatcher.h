#pragma once
// The server's main event loop on Linux epoll instead of poll().
//
// Qt's own dispatchers hand every socket notifier to poll() on each turn of the loop, so a
// turn costs time in proportion to the number of open sockets: with a school's two thousand
// apps connected the main thread spent most of its time asking the kernel about sockets that
// had nothing to say, and every call waited behind that. Here each socket is registered with
// the kernel once (and again only when its notifier is switched), and a turn costs what the
// ready sockets cost.
//
// Protocol: the same as any QAbstractEventDispatcher. Install it for the main thread with
// QCoreApplication::setEventDispatcher before the application object exists, and for each of the
// server's I/O threads with QThread::setEventDispatcher before the thread starts. Each turn:
// posted events are sent, the kernel is asked (waiting only when the flags allow it and no
// event is posted meanwhile), then the ready socket notifiers get QEvent::SockAct and the due
// timers QTimerEvent. A notifier or timer removed while the turn runs gets no event from it.
// Timers are kept to the millisecond whatever their type.
//
// Errors: the constructor throws std::runtime_error when the kernel refuses an epoll instance
// or an eventfd; a descriptor the kernel refuses to watch is logged and left unwatched.
//
// Threads: one dispatcher serves one thread; wakeUp() and interrupt() may be called from any.
#include <QAbstractEventDispatcher>
#include <QHash>
#include <atomic>
#include <chrono>
#include <map>
#include <set>

class QSocketNotifier;

namespace zel::server {

class EpollEventDispatcher : public QAbstractEventDispatcher {
 public:
  explicit EpollEventDispatcher(QObject* parent = nullptr);
  ~EpollEventDispatcher() override;

  bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

  void registerSocketNotifier(QSocketNotifier* notifier) override;
  void unregisterSocketNotifier(QSocketNotifier* notifier) override;

  void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
  bool unregisterTimer(int timerId) override;
  bool unregisterTimers(QObject* object) override;
  QList<TimerInfo> registeredTimers(QObject* object) const override;
  int remainingTime(int timerId) override;

  void wakeUp() override;
  void interrupt() override;

 private:
  using Clock = std::chrono::steady_clock;

  // The notifiers of one descriptor, by type (read, write, exception).
  struct Watch {
    QSocketNotifier* notifiers[3] = {nullptr, nullptr, nullptr};
    uint32_t events = 0;  // what the kernel watches for now
  };
  struct Timer {
    qint64 interval = 0;
    Qt::TimerType type = Qt::CoarseTimer;
    QObject* object = nullptr;
    Clock::time_point due;
  };

  void updateWatch(int fd, Watch& watch);
  int activateSockets(int ready);
  int activateTimers();
  // Milliseconds until the first timer is due (0 when one is), -1 without timers.
  int timeUntilNextTimer() const;

  int epoll_ = -1;
  int wake_ = -1;  // eventfd: posted events and interrupt() make it readable
  // Set by the wake-up that wrote the eventfd and cleared when a turn empties it: the workers'
  // answers post to this thread by the thousand a second, and one write a turn wakes it.
  std::atomic<bool> woken_{false};
  std::atomic<bool> interrupted_{false};
  QHash<int, Watch> watches_;
  std::map<int, Timer> timers_;                      // by id
  std::set<std::pair<Clock::time_point, int>> due_;  // (due, id), soonest first
};

}  // namespace zel::server
