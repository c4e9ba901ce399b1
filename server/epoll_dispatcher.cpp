#include "server/epoll_dispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <QtDebug>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace zel::server {

namespace {

constexpr int kReadyAtOnce = 512;

int slotOf(QSocketNotifier::Type type) {
  switch (type) {
    case QSocketNotifier::Read: return 0;
    case QSocketNotifier::Write: return 1;
    case QSocketNotifier::Exception: return 2;
  }
  return 0;
}

}  // namespace

EpollEventDispatcher::EpollEventDispatcher(QObject* parent) : QAbstractEventDispatcher(parent) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    ::close(epoll_);
    throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    ::close(wake_);
    ::close(epoll_);
    throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
  }
}

EpollEventDispatcher::~EpollEventDispatcher() {
  ::close(wake_);
  ::close(epoll_);
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
  interrupted_ = false;
  emit awake();
  // Emptied before the posted events are sent: whatever is posted from here on leaves the
  // descriptor readable, so the wait below cannot sleep on an event waiting to be sent. The
  // flag is cleared after the read: a wake-up that still found it set came before this point,
  // so its event goes out below; one after it writes again. (Cleared before the read, a
  // wake-up's write could be emptied here with the flag left set, and the next event would
  // find the flag set and the descriptor empty: the loop would sleep on it.)
  uint64_t count = 0;
  [[maybe_unused]] const auto drained = ::read(wake_, &count, sizeof count);
  woken_.store(false);
  QCoreApplication::sendPostedEvents();

  const bool withTimers = !(flags & QEventLoop::X11ExcludeTimers);
  const bool withSockets = !(flags & QEventLoop::ExcludeSocketNotifiers);
  int timeout = 0;
  if ((flags & QEventLoop::WaitForMoreEvents) && !interrupted_) {
    emit aboutToBlock();
    if (interrupted_) return false;
    timeout = withTimers ? timeUntilNextTimer() : -1;
  }

  int handled = 0;
  if (withSockets) {
    handled += activateSockets(timeout);
  } else {
    // The sockets stay unasked (they would wake the wait at once); only a wake-up ends it.
    pollfd wake{wake_, POLLIN, 0};
    if (::poll(&wake, 1, timeout) > 0) ++handled;
  }
  if (withTimers) handled += activateTimers();
  return handled > 0;
}

int EpollEventDispatcher::activateSockets(int timeout) {
  epoll_event ready[kReadyAtOnce];
  const int n = ::epoll_wait(epoll_, ready, kReadyAtOnce, timeout);
  if (n <= 0) return 0;  // timed out, or a signal came (EINTR): the next turn asks again
  struct Due {
    int fd;
    int slot;
    QSocketNotifier* notifier;
  };
  std::vector<Due> due;
  due.reserve(size_t(n));
  int handled = 0;
  for (int i = 0; i < n; ++i) {
    const int fd = ready[i].data.fd;
    if (fd == wake_) {
      ++handled;  // the posted events go out at the start of the next turn
      continue;
    }
    const auto it = watches_.constFind(fd);
    if (it == watches_.constEnd()) continue;
    const uint32_t r = ready[i].events;
    // As with poll(): a hang-up or an error wakes every kind of notifier, which then finds out.
    const uint32_t broken = EPOLLHUP | EPOLLERR;
    if ((r & (EPOLLIN | EPOLLRDHUP | broken)) && it->notifiers[0]) due.push_back({fd, 0, it->notifiers[0]});
    if ((r & (EPOLLOUT | broken)) && it->notifiers[1]) due.push_back({fd, 1, it->notifiers[1]});
    if ((r & (EPOLLPRI | broken)) && it->notifiers[2]) due.push_back({fd, 2, it->notifiers[2]});
  }
  for (const Due& d : due) {
    // An earlier notifier's handler may have switched this one off or deleted it.
    const auto it = watches_.constFind(d.fd);
    if (it == watches_.constEnd() || it->notifiers[d.slot] != d.notifier) continue;
    QEvent event(QEvent::SockAct);
    QCoreApplication::sendEvent(d.notifier, &event);
    ++handled;
  }
  return handled;
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
  const int fd = int(notifier->socket());
  Watch& watch = watches_[fd];
  watch.notifiers[slotOf(notifier->type())] = notifier;
  updateWatch(fd, watch);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
  const int fd = int(notifier->socket());
  const auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  QSocketNotifier*& slot = it->notifiers[slotOf(notifier->type())];
  if (slot == notifier) slot = nullptr;
  if (!it->notifiers[0] && !it->notifiers[1] && !it->notifiers[2]) {
    // Fails harmlessly when the descriptor is closed already (the kernel forgot it then).
    if (it->events) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    watches_.erase(it);
    return;
  }
  updateWatch(fd, *it);
}

void EpollEventDispatcher::updateWatch(int fd, Watch& watch) {
  const uint32_t want = (watch.notifiers[0] ? uint32_t(EPOLLIN | EPOLLRDHUP) : 0u) |
                        (watch.notifiers[1] ? uint32_t(EPOLLOUT) : 0u) | (watch.notifiers[2] ? uint32_t(EPOLLPRI) : 0u);
  if (want == watch.events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.fd = fd;
  int rc = ::epoll_ctl(epoll_, watch.events ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  // A descriptor closed behind our back and its number taken again, or the other way round.
  if (rc != 0 && errno == ENOENT) rc = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  else if (rc != 0 && errno == EEXIST) rc = ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
  if (rc != 0) {
    qWarning("[server] cannot watch descriptor %d: %s", fd, std::strerror(errno));
    watch.events = 0;
    return;
  }
  watch.events = want;
}

void EpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) {
  unregisterTimer(timerId);
  Timer t;
  t.interval = std::max<qint64>(0, interval);
  t.type = timerType;
  t.object = object;
  t.due = Clock::now() + std::chrono::milliseconds(t.interval);
  timers_.emplace(timerId, t);
  due_.emplace(t.due, timerId);
}

bool EpollEventDispatcher::unregisterTimer(int timerId) {
  const auto it = timers_.find(timerId);
  if (it == timers_.end()) return false;
  due_.erase({it->second.due, timerId});
  timers_.erase(it);
  return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject* object) {
  bool any = false;
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->second.object != object) {
      ++it;
      continue;
    }
    due_.erase({it->second.due, it->first});
    it = timers_.erase(it);
    any = true;
  }
  return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject* object) const {
  QList<TimerInfo> out;
  for (const auto& [id, t] : timers_)
    if (t.object == object) out.append(TimerInfo(id, int(std::min<qint64>(t.interval, INT_MAX)), t.type));
  return out;
}

int EpollEventDispatcher::remainingTime(int timerId) {
  const auto it = timers_.find(timerId);
  if (it == timers_.end()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->second.due - Clock::now()).count();
  return int(std::clamp<int64_t>(left, 0, INT_MAX));
}

int EpollEventDispatcher::timeUntilNextTimer() const {
  if (due_.empty()) return -1;
  const auto left = due_.begin()->first - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: waking a little early would only spin until the timer is due.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return int(std::min<int64_t>(ms, INT_MAX));
}

int EpollEventDispatcher::activateTimers() {
  if (due_.empty()) return 0;
  const auto now = Clock::now();
  // Only the timers due now, each once: one a handler starts or restarts waits for its time.
  std::vector<int> ready;
  for (auto it = due_.begin(); it != due_.end() && it->first <= now; ++it) ready.push_back(it->second);
  int handled = 0;
  for (const int id : ready) {
    const auto it = timers_.find(id);
    if (it == timers_.end() || it->second.due > now) continue;  // stopped or restarted meanwhile
    Timer& t = it->second;
    due_.erase({t.due, id});
    // The next time keeps the rhythm unless the loop fell a whole interval behind.
    auto next = t.due + std::chrono::milliseconds(t.interval);
    if (next <= now) next = now + std::chrono::milliseconds(t.interval);
    t.due = next;
    due_.emplace(next, id);
    QTimerEvent event(id);
    QCoreApplication::sendEvent(t.object, &event);
    ++handled;
  }
  return handled;
}

void EpollEventDispatcher::wakeUp() {
  if (woken_.exchange(true)) return;  // written already, and no turn has emptied it since
  const uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
}

void EpollEventDispatcher::interrupt() {
  interrupted_ = true;
  wakeUp();
}

}  // namespace zel::server
