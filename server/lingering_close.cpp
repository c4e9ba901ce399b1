#include "server/lingering_close.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace zel::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLingerFor = std::chrono::seconds(2);
constexpr long long kMostDropped = 4LL << 20;

class Lingerer {
 public:
  Lingerer() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ >= 0 && wake_ >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = wake_;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
      // Never joined: the one instance lives as long as the process.
      std::thread([this] { run(); }).detach();
    }
  }

  void adopt(int fd) {
    // The end of our stream goes now, behind what the kernel already holds.
    ::shutdown(fd, SHUT_WR);
    {
      std::lock_guard lock(mutex_);
      if (epoll_ >= 0 && wake_ >= 0 && lingering_.size() < most_) {
        const bool first = lingering_.empty();
        lingering_[fd] = Entry{Clock::now() + kLingerFor, 0};
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0) {
          // A thread asleep without a deadline must learn of the first one.
          if (first) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
          }
          return;
        }
        lingering_.erase(fd);
      }
    }
    ::close(fd);
  }

  void setMost(size_t most) {
    std::lock_guard lock(mutex_);
    most_ = most;
  }

  int count() {
    std::lock_guard lock(mutex_);
    return int(lingering_.size());
  }

 private:
  struct Entry {
    Clock::time_point until;
    long long dropped = 0;
  };

  void run() {
    epoll_event events[64];
    for (;;) {
      int timeoutMs = -1;
      {
        std::lock_guard lock(mutex_);
        if (!lingering_.empty()) timeoutMs = 100;  // deadlines are swept at this grain
      }
      const int n = ::epoll_wait(epoll_, events, 64, timeoutMs);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_) {
          uint64_t v;
          [[maybe_unused]] ssize_t r = ::read(wake_, &v, sizeof v);
          continue;
        }
        drain(fd);
      }
      sweep();
    }
  }

  // Reads and drops what has come; ends the linger at the peer's end, an error or the byte bound.
  void drain(int fd) {
    static thread_local char sink[65536];
    long long got = 0;
    bool done = false;
    for (;;) {
      const ssize_t r = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (r > 0) {
        got += r;
        if (got > kMostDropped) {
          done = true;
          break;
        }
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      done = true;  // the peer's end (0) or an error
      break;
    }
    std::lock_guard lock(mutex_);
    auto it = lingering_.find(fd);
    if (it == lingering_.end()) return;
    it->second.dropped += got;
    if (done || it->second.dropped > kMostDropped) end(it);
  }

  void sweep() {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    for (auto it = lingering_.begin(); it != lingering_.end();) {
      if (it->second.until <= now) {
        it = end(it);
      } else {
        ++it;
      }
    }
  }

  std::unordered_map<int, Entry>::iterator end(std::unordered_map<int, Entry>::iterator it) {
    const int fd = it->first;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    return lingering_.erase(it);
  }

  int epoll_ = -1;
  int wake_ = -1;
  std::mutex mutex_;
  std::unordered_map<int, Entry> lingering_;
  size_t most_ = 4096;
};

Lingerer& lingerer() {
  // Leaked on purpose: its thread reads until the process ends, and closes may come from any
  // thread until then.
  static Lingerer* instance = new Lingerer;
  return *instance;
}

}  // namespace

void closeLingering(int fd) {
  if (fd < 0) return;
  lingerer().adopt(fd);
}

void setMostLingering(int most) { lingerer().setMost(size_t(std::max(0, most))); }

int lingeringCount() { return lingerer().count(); }

}  // namespace zel::server
