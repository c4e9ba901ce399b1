#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/serial_queue.h"

namespace zel {
namespace {

TEST(SerialQueue, RunsJobsOneAtATimeInTheirOrderOffTheCallingThread) {
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0};
  bool overlapped = false;
  bool onCaller = false;
  const auto caller = std::this_thread::get_id();
  {
    SerialQueue queue(QStringLiteral("test"));
    for (int i = 0; i < 200; ++i) {
      queue.post([&, i] {
        if (++running > 1) overlapped = true;
        if (std::this_thread::get_id() == caller) onCaller = true;
        {
          std::lock_guard g(mu);
          order.push_back(i);
        }
        --running;
      });
    }
  }  // closing runs what was posted
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[size_t(i)], i);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(onCaller);
}

TEST(SerialQueue, AThrowingJobDoesNotStopTheOnesAfterIt) {
  std::atomic<int> ran{0};
  {
    SerialQueue queue(QStringLiteral("test"));
    queue.post([] { throw std::runtime_error("broken job"); });
    queue.post([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 1);
}

TEST(SerialQueue, ClosingWaitsForASlowJob) {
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

}  // namespace
}  // namespace zel
