#pragma once
// A thread of its own that runs jobs one after another, in the order they were posted.
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zel {

class SerialQueue {
 public:
  explicit SerialQueue(const QString& name);
  // Runs every job posted so far, then ends the thread. Must not be called from a job.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues a job. A job that throws is reported on the log; the jobs after it still run.
  void post(std::function<void()> job);

 private:
  void run();
  QString name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zel
