#include "platform/base/serial_queue.h"

#include <QDebug>
#include <exception>

namespace zel {

SerialQueue::SerialQueue(const QString& name) : name_(name), thread_([this] { run(); }) {}

SerialQueue::SerialQueue(const QString& name, std::shared_ptr<WorkerPool> pool) : name_(name), pool_(std::move(pool)) {}

SerialQueue::~SerialQueue() {
  if (pool_) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !scheduled_; });
    return;
  }
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void SerialQueue::post(std::function<void()> job) {
  if (pool_) {
    bool schedule = false;
    {
      std::lock_guard g(mu_);
      jobs_.push_back(std::move(job));
      schedule = !std::exchange(scheduled_, true);
    }
    if (schedule) pool_->post([this] { runOne(); });
    return;
  }
  {
    std::lock_guard g(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

// One job, then back to the end of the pool's line while more wait: the destructor waits for
// scheduled_ to fall, so `this` is touched only while it is set.
void SerialQueue::runOne() {
  std::function<void()> job;
  {
    std::lock_guard g(mu_);
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  runJob(name_, job);
  job = nullptr;
  {
    std::lock_guard g(mu_);
    if (!jobs_.empty()) {
      pool_->post([this] { runOne(); });
      return;
    }
    scheduled_ = false;
    cv_.notify_all();
  }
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
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left to run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      qWarning().noquote() << name_ << "job failed:" << e.what();
    } catch (...) {
      qWarning().noquote() << name_ << "job failed";
    }
  }
}

}  // namespace zel
