#include "platform/base/serial_queue.h"

#include <QDebug>
#include <exception>

namespace zel {

SerialQueue::SerialQueue(const QString& name) : name_(name), thread_([this] { run(); }) {}

// Shared by the copies of a Hold: the last one to go lets the queue go on.
struct SerialQueue::Hold::Token {
  explicit Token(std::function<void()> whenGone) : done(std::move(whenGone)) {}
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() { done(); }
  std::function<void()> done;
};

struct SerialQueue::Line {
  QString name;
  WorkerPool* pool;  // alive while a turn runs on it or a Hold is out: its end waits for its threads
  std::mutex mu;
  std::deque<std::function<void(Hold)>> jobs;
  bool scheduled = false;  // a turn on the pool is queued or running, or its job's Hold is out
};

SerialQueue::SerialQueue(const QString& name, std::shared_ptr<WorkerPool> pool)
    : name_(name), pool_(std::move(pool)), line_(std::make_shared<Line>()) {
  line_->name = name;
  line_->pool = pool_.get();
}

SerialQueue::~SerialQueue() {
  if (line_) {
    std::deque<std::function<void(Hold)>> dropped;
    {
      std::lock_guard g(line_->mu);
      dropped.swap(line_->jobs);
    }
    return;  // the jobs' captures are released here, outside the lock
  }
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void SerialQueue::post(std::function<void()> job) {
  // Its Hold goes when it returns.
  postHeld([job = std::move(job)](Hold) { job(); });
}

void SerialQueue::postHeld(std::function<void(Hold)> job) {
  if (line_) {
    bool schedule = false;
    {
      std::lock_guard g(line_->mu);
      line_->jobs.push_back(std::move(job));
      schedule = !std::exchange(line_->scheduled, true);
    }
    if (schedule) pool_->post([line = line_] { runOne(line); });
    return;
  }
  {
    std::lock_guard g(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

// One job; once its Hold goes (when it returns, unless it kept the Hold), back to the end of
// the pool's line while more wait. The turn holds the line, not the queue: the queue may be gone
// by now, its remaining jobs dropped.
void SerialQueue::runOne(const std::shared_ptr<Line>& line) {
  std::function<void(Hold)> job;
  {
    std::lock_guard g(line->mu);
    if (line->jobs.empty()) {
      line->scheduled = false;
      return;
    }
    job = std::move(line->jobs.front());
    line->jobs.pop_front();
  }
  Hold hold(std::make_shared<Hold::Token>([line] { next(line); }));
  std::function<void()> call = [&job, hold] { job(hold); };
  runJob(line->name, call);
  call = nullptr;
  // What the job captured goes before the next job can start, as the Hold goes last.
  job = nullptr;
}

void SerialQueue::next(const std::shared_ptr<Line>& line) {
  {
    std::lock_guard g(line->mu);
    if (line->jobs.empty()) {
      line->scheduled = false;
      return;
    }
  }
  line->pool->post([line] { runOne(line); });
}

void SerialQueue::runJob(const QString& name, std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    qWarning().noquote() << name << "job failed:" << e.what();
  } catch (...) {
    qWarning().noquote() << name << "job failed";
  }
}

WorkerPool::WorkerPool(const QString& name, int threads) : name_(name) {
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard g(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and nothing left to run
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    SerialQueue::runJob(name_, task);
  }
}

void SerialQueue::run() {
  for (;;) {
    std::function<void(Hold)> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left to run
      job = std::move(jobs_.front());
      jobs_.pop_front();
      held_ = true;
    }
    {
      Hold hold(std::make_shared<Hold::Token>([this] {
        {
          std::lock_guard g(mu_);
          held_ = false;
        }
        cv_.notify_all();
      }));
      std::function<void()> call = [&job, hold] { job(hold); };
      runJob(name_, call);
    }
    job = nullptr;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !held_; });
  }
}

}  // namespace zel
