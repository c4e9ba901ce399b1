#pragma once
// Jobs run one after another, in the order they were posted: on a thread of the queue's own,
// or on a WorkerPool that many queues share (a server's thousands of connections each keep
// their order without each holding a thread).
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zel {

// A fixed set of threads running tasks in the order they came, as many at once as it has
// threads.
class WorkerPool {
 public:
  WorkerPool(const QString& name, int threads);
  // Runs every task posted so far, then ends the threads. Must not be called from a task.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);

 private:
  void run();
  QString name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class SerialQueue {
 public:
  explicit SerialQueue(const QString& name);
  // Runs on the pool's threads instead, one job at a time; between two jobs of this queue other
  // queues' jobs get their turn. Such a queue serves one of many clients (a server's
  // connection) that may go at any moment, and its closing must not wait for a backlog.
  SerialQueue(const QString& name, std::shared_ptr<WorkerPool> pool);
  // On a thread of its own: runs every job posted so far (each to the end of its Hold), then
  // ends the thread. Must not be called from a job.
  // On shared workers: drops the jobs that have not started and returns at once; a job that is
  // running, or whose Hold is out, finishes on its own (what it holds, it holds by value).
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // What keeps a queue busy after its job returned: the queue's next job starts only once every
  // copy of the job's Hold is gone or released, from whichever thread. A job whose work ends
  // elsewhere (a commit that waits its turn in the server's lanes) keeps its Hold there and
  // gives its worker back at once, while its queue still runs its jobs one after another.
  class Hold {
   public:
    Hold() = default;
    void release() { token_.reset(); }

   private:
    friend class SerialQueue;
    struct Token;
    explicit Hold(std::shared_ptr<Token> token) : token_(std::move(token)) {}
    std::shared_ptr<Token> token_;
  };

  // Queues a job. A job that throws is reported on the log; the jobs after it still run.
  void post(std::function<void()> job);
  // Queues a job that is given its queue's Hold. On shared workers, the Hold must go before the
  // pool ends (release it on one of the pool's threads, whose end the pool waits for, or
  // sooner); on a thread of its own, that thread waits for it without running anything else.
  void postHeld(std::function<void(Hold)> job);

  static void runJob(const QString& name, std::function<void()>& job);

 private:
  // The jobs of a queue on shared workers, kept alive by the turn that runs them.
  struct Line;
  static void runOne(const std::shared_ptr<Line>& line);  // on the pool
  static void next(const std::shared_ptr<Line>& line);    // the line's Hold went

  void run();
  QString name_;
  std::shared_ptr<WorkerPool> pool_;
  std::shared_ptr<Line> line_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void(Hold)>> jobs_;
  bool stopping_ = false;
  bool held_ = false;  // the job that ran last still has its Hold
  bool scheduled_ = false;  // a turn on the pool is queued or running
  std::thread thread_;
};

}  // namespace zel
