#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/serial_queue.h"

namespace zel {
namespace {

// Every promise holds alike for a queue with a thread of its own and for one on shared workers.
class SerialQueueTest : public testing::TestWithParam<bool> {
 public:
  std::unique_ptr<SerialQueue> make() {
    if (!GetParam()) return std::make_unique<SerialQueue>(QStringLiteral("test"));
    return std::make_unique<SerialQueue>(QStringLiteral("test"), pool_);
  }
  // Closing a queue on shared workers drops what has not started: the promises below that
  // hold for both wait for the last job before closing.
  static void finish(std::unique_ptr<SerialQueue>& queue) {
    std::promise<void> done;
    queue->post([&] { done.set_value(); });
    done.get_future().wait();
    queue.reset();
  }
  std::shared_ptr<WorkerPool> pool_ = std::make_shared<WorkerPool>(QStringLiteral("test"), 3);
};

INSTANTIATE_TEST_SUITE_P(OwnThreadOrShared, SerialQueueTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Shared" : "OwnThread"; });

TEST_P(SerialQueueTest, RunsJobsOneAtATimeInTheirOrderOffTheCallingThread) {
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0};
  bool overlapped = false;
  bool onCaller = false;
  const auto caller = std::this_thread::get_id();
  {
    auto queue = make();
    for (int i = 0; i < 200; ++i) {
      queue->post([&, i] {
        if (++running > 1) overlapped = true;
        if (std::this_thread::get_id() == caller) onCaller = true;
        {
          std::lock_guard g(mu);
          order.push_back(i);
        }
        --running;
      });
    }
    finish(queue);
  }
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[size_t(i)], i);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(onCaller);
}

TEST_P(SerialQueueTest, AThrowingJobDoesNotStopTheOnesAfterIt) {
  std::atomic<int> ran{0};
  {
    auto queue = make();
    queue->post([] { throw std::runtime_error("broken job"); });
    queue->post([&] { ++ran; });
    finish(queue);
  }
  EXPECT_EQ(ran.load(), 1);
}

TEST(SerialQueue, ClosingAQueueOfItsOwnWaitsForASlowJob) {
  std::atomic<bool> finished{false};
  {
    SerialQueue queue(QStringLiteral("test"));
    queue.post([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      finished = true;
    });
  }
  EXPECT_TRUE(finished.load());
}

// A server's connection that goes must not wait for its backlog: the job that runs finishes on
// its own, the ones behind it never start, and the close returns at once.
TEST(SerialQueue, ClosingAQueueOnSharedWorkersDropsWhatHasNotStarted) {
  auto pool = std::make_shared<WorkerPool>(QStringLiteral("test"), 2);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  std::atomic<bool> closed{false};
  std::atomic<bool> ranPastTheClose{false};
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> heldWeak = held;
  auto queue = std::make_unique<SerialQueue>(QStringLiteral("test"), pool);
  queue->post([&, released] {
    started.set_value();
    // Were the close to wait for this job, it would end only by this hang guard.
    released.wait_for(std::chrono::seconds(60));
    ranPastTheClose = closed.load();
    ++ran;
  });
  for (int i = 0; i < 5; ++i) queue->post([&, held] { ++ran; });
  held.reset();
  started.get_future().wait();
  queue.reset();  // the first job still blocks its worker
  closed = true;
  EXPECT_TRUE(heldWeak.expired());  // the dropped jobs' captures are released
  release.set_value();
  pool.reset();  // waits for the running job
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(ranPastTheClose.load());
}

// Many queues on a few shared threads: each keeps its own order and never runs two of its jobs
// at once, whatever the others do.
TEST(SerialQueue, QueuesSharingWorkersEachKeepTheirOrder) {
  auto pool = std::make_shared<WorkerPool>(QStringLiteral("test"), 3);
  constexpr int kQueues = 40;
  constexpr int kJobs = 50;
  struct Track {
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
  };
  std::vector<Track> tracks(kQueues);
  {
    std::vector<std::unique_ptr<SerialQueue>> queues;
    for (int q = 0; q < kQueues; ++q) queues.push_back(std::make_unique<SerialQueue>(QStringLiteral("test"), pool));
    for (int i = 0; i < kJobs; ++i)
      for (int q = 0; q < kQueues; ++q)
        queues[size_t(q)]->post([&t = tracks[size_t(q)], i] {
          if (++t.running > 1) t.overlapped = true;
          t.order.push_back(i);  // this queue's jobs never overlap, so no lock is needed
          --t.running;
        });
    for (auto& queue : queues) SerialQueueTest::finish(queue);
  }
  for (int q = 0; q < kQueues; ++q) {
    SCOPED_TRACE(q);
    const Track& t = tracks[size_t(q)];
    ASSERT_EQ(t.order.size(), size_t(kJobs));
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(t.order[size_t(i)], i);
    EXPECT_FALSE(t.overlapped);
  }
}

// A job whose work ends elsewhere keeps its Hold: the queue's next job waits for the Hold to go
// (released on another thread), while the job's worker, the pool's only one, is free for other
// queues meanwhile.
TEST(SerialQueue, AKeptHoldKeepsItsQueueWaitingButNotItsWorker) {
  auto pool = std::make_shared<WorkerPool>(QStringLiteral("test"), 1);
  SerialQueue held(QStringLiteral("held"), pool);
  SerialQueue other(QStringLiteral("other"), pool);
  std::mutex mu;
  std::optional<SerialQueue::Hold> kept;
  std::atomic<bool> released{false};
  std::atomic<int> nextRan{0};
  std::atomic<bool> nextSawRelease{false};
  held.postHeld([&](SerialQueue::Hold hold) {
    std::lock_guard g(mu);
    kept = std::move(hold);
  });
  held.post([&] {
    nextSawRelease = released.load();
    ++nextRan;
  });
  // The one worker is through the held job and then through anything posted meanwhile.
  for (int round = 0; round < 2; ++round) {
    std::promise<void> passed;
    other.post([&] { passed.set_value(); });
    ASSERT_EQ(passed.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the worker stayed held";
  }
  EXPECT_EQ(nextRan.load(), 0) << "the next job ran while the Hold was out";
  std::thread([&] {
    released = true;
    std::lock_guard g(mu);
    kept.reset();
  }).join();
  std::promise<void> after;
  held.post([&] { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(nextRan.load(), 1);
  EXPECT_TRUE(nextSawRelease.load());
}

// On a thread of its own, the queue's thread waits for the Hold (released from elsewhere) before
// its next job.
TEST(SerialQueue, AQueueOfItsOwnWaitsForAKeptHold) {
  std::promise<SerialQueue::Hold> kept;
  std::atomic<bool> released{false};
  std::atomic<bool> nextSawRelease{false};
  {
    SerialQueue queue(QStringLiteral("test"));
    queue.postHeld([&](SerialQueue::Hold hold) { kept.set_value(std::move(hold)); });
    queue.post([&] { nextSawRelease = released.load(); });
    SerialQueue::Hold hold = kept.get_future().get();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a next job that would not wait
    released = true;
    hold.release();
  }
  EXPECT_TRUE(nextSawRelease.load());
}

}  // namespace
}  // namespace zel
