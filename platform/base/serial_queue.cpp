#include "platform/base/serial_queue.h"

#include <QDebug>
#include <exception>

namespace zel {

SerialQueue::SerialQueue(const QString& name) : name_(name), thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void SerialQueue::post(std::function<void()> job) {
  {
    std::lock_guard g(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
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
