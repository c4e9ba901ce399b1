/*
 * Tests parallelFor(n, f): each index in [0, n) is called once, including n of 0 and sizes around
 * 16 and 32. When calls throw, every other call still runs and the lowest throwing index's
 * exception is rethrown. Nested calls and two threads using it at once both finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/base/parallel.h"

namespace zel {
namespace {

TEST(ParallelFor, CallsEveryIndexExactlyOnce) {
  for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(33), size_t(5000)}) {
    SCOPED_TRACE(n);
    std::vector<std::atomic<int>> calls(n);
    parallelFor(n, [&](size_t i) { calls[i]++; });
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(calls[i].load(), 1) << i;
  }
}

TEST(ParallelFor, RethrowsTheLowestIndexesExceptionAfterEveryCallEnded) {
  std::atomic<int> done{0};
  try {
    parallelFor(1000, [&](size_t i) {
      if (i == 700 || i == 300 || i == 999) throw std::runtime_error(std::to_string(i));
      done++;
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "300");
  }
  // Only the three throwing indices are missing from 1000, so the other calls were not cut short
  // by the throws.
  EXPECT_EQ(done.load(), 997);
}

TEST(ParallelFor, WorkStartedFromInsideParallelWorkFinishes) {
  std::atomic<int> calls{0};
  parallelFor(64, [&](size_t) { parallelFor(64, [&](size_t) { calls++; }); });
  EXPECT_EQ(calls.load(), 64 * 64);
}

TEST(ParallelFor, TwoThreadsMayUseItAtOnce) {
  std::atomic<int> calls{0};
  std::thread other([&] { parallelFor(2000, [&](size_t) { calls++; }); });
  parallelFor(2000, [&](size_t) { calls++; });
  other.join();
  EXPECT_EQ(calls.load(), 4000);
}

}  // namespace
}  // namespace zel
