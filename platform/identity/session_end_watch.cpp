#include "platform/identity/session_end_watch.h"

#include <QDebug>

#include "platform/base/errors.h"

namespace zel::identity {

SessionEndWatch::SessionEndWatch(std::unique_ptr<Database> db, int intervalMs,
                                 std::function<void(const std::vector<QString>&)> onEnded)
    : db_(std::move(db)), intervalMs_(intervalMs), onEnded_(std::move(onEnded)) {
  // The first look is taken here, so that whatever is ended once the watch exists is reported.
  // What was ended before needs no report: sign-ins opened since were checked against the store
  // when they were restored.
  try {
    poll(false);
  } catch (const std::exception& e) {
    qWarning().noquote() << "[identity] ended sign-ins could not be read:" << e.what();
  }
  thread_ = std::thread([this] { run(); });
}

SessionEndWatch::~SessionEndWatch() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SessionEndWatch::run() {
  std::unique_lock lock(m_);
  while (!stop_) {
    cv_.wait_for(lock, std::chrono::milliseconds(intervalMs_), [this] { return stop_; });
    if (stop_) break;
    lock.unlock();
    try {
      poll(true);
    } catch (const std::exception& e) {
      qWarning().noquote() << "[identity] ended sign-ins could not be read:" << e.what();
    }
    lock.lock();
  }
}

void SessionEndWatch::poll(bool report) {
  struct Row {
    QString uid;
    int64_t at;
  };
  std::vector<Row> rows;
  {
    Statement q(*db_, "SELECT uid, at FROM session_ends WHERE at > ?");
    q.bind(1, latest_ - kSkewMs);
    while (q.step()) rows.push_back({q.text(0), q.integer(1)});
  }
  std::vector<QString> ended;
  for (const auto& r : rows) {
    latest_ = std::max(latest_, r.at);
    auto it = reported_.find(r.uid);
    if (it != reported_.end() && it->second >= r.at) continue;
    reported_[r.uid] = r.at;
    ended.push_back(r.uid);
  }
  // Rows older than the window are never read again, so neither are their reports.
  for (auto it = reported_.begin(); it != reported_.end();) {
    it = it->second <= latest_ - 2 * kSkewMs ? reported_.erase(it) : std::next(it);
  }
  if (report && !ended.empty()) onEnded_(ended);
}

}  // namespace zel::identity
