#include <gtest/gtest.h>

#include "platform/base/task.h"
#include "tests/support/test_support.h"

using zel::CloudException;
using zel::Completer;
using zel::test::await;
using zel::test::runUntil;

namespace {

QCoro::Task<int> afterDelay(int ms, int value) {
  co_await zel::delay(ms);
  co_return value;
}

QCoro::Task<int> failsAfter(int ms) {
  co_await zel::delay(ms);
  throw CloudException(QStringLiteral("not-found"), QStringLiteral("gone"));
}

QCoro::Task<> setFlagAfter(int ms, std::shared_ptr<bool> flag) {
  co_await zel::delay(ms);
  *flag = true;
}

QCoro::Task<> failAfter(int ms, std::shared_ptr<bool> reached) {
  co_await zel::delay(ms);
  *reached = true;
  throw CloudException(QStringLiteral("internal"));
}

// Takes the completer by value; completing the caller's copy resumes this task, so copies share
// one result.
QCoro::Task<int> awaitCompleter(Completer<int> c) { co_return co_await c; }

// The two durations decide which finishes first: the task's 42 after taskMs, or the limit after
// limitMs.
QCoro::Task<int> withLimit(int taskMs, int limitMs) {
  co_return co_await zel::withTimeout(afterDelay(taskMs, 42), std::chrono::milliseconds(limitMs));
}

QCoro::Task<int> failingWithLimit(int taskMs, int limitMs) {
  co_return co_await zel::withTimeout(failsAfter(taskMs), std::chrono::milliseconds(limitMs));
}

// Only CloudException is caught; any other exception passes through to the test.
QString codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CloudException& e) {
    return e.code();
  }
  return QStringLiteral("<none>");
}

}  // namespace

// Only the first completion counts: 1 wins over the later 2 and the error, and a new awaiter and
// future() both see 1.
TEST(Completer, ResumesAwaitersOnceAndIgnoresLaterCompletions) {
  Completer<int> c;
  auto task = awaitCompleter(c);
  EXPECT_FALSE(c.isCompleted());
  c.complete(1);
  c.complete(2);
  c.completeError(std::make_exception_ptr(CloudException(QStringLiteral("aborted"))));
  EXPECT_EQ(await(std::move(task)), 1);
  // Awaiting after completion returns at once with the first result.
  EXPECT_EQ(await(awaitCompleter(c)), 1);
  EXPECT_EQ(await(c.future()), 1);
}

// An error set first wins in the same way for both awaiters; for the void completer, completing
// first means the error is ignored.
TEST(Completer, DeliversAnErrorToEveryAwaiter) {
  Completer<int> c;
  auto a = awaitCompleter(c);
  auto b = awaitCompleter(c);
  c.completeError(std::make_exception_ptr(CloudException(QStringLiteral("unavailable"))));
  c.complete(5);
  EXPECT_EQ(codeOf([&] { await(std::move(a)); }), "unavailable");
  EXPECT_EQ(codeOf([&] { await(std::move(b)); }), "unavailable");

  Completer<void> v;
  auto f = v.future();
  v.complete();
  v.completeError(std::make_exception_ptr(CloudException(QStringLiteral("aborted"))));
  EXPECT_NO_THROW(await(std::move(f)));
}

TEST(WithTimeout, ReturnsTheResultOrTheTaskErrorOrDeadlineExceeded) {
  EXPECT_EQ(await(withLimit(5, 2000)), 42);
  EXPECT_EQ(codeOf([] { await(failingWithLimit(5, 2000)); }), "not-found");

  // Had the wait not been cut short, the task's 42 would have come back instead.
  EXPECT_EQ(codeOf([] { await(withLimit(400, 30)); }), "deadline-exceeded");
  // The abandoned task goes on; its late result lands on a finished completer without harm.
  zel::test::pump(500);
}

TEST(Spawn, KeepsAnUnownedTaskRunningToItsEnd) {
  auto flag = std::make_shared<bool>(false);
  // spawn receives the only handle to the task, so it alone keeps the coroutine alive until the
  // flag is set.
  zel::spawn(setFlagAfter(20, flag), "test");
  EXPECT_FALSE(*flag);
  EXPECT_TRUE(runUntil([&] { return *flag; }));

  // A failure is logged, not thrown into the event loop.
  auto reached = std::make_shared<bool>(false);
  zel::spawn(failAfter(10, reached), "failing");
  EXPECT_TRUE(runUntil([&] { return *reached; }));
  // Extra loop time lets the spawned failure be handled inside the loop; the test expects nothing
  // to be thrown out of it.
  zel::test::pump(20);
}

TEST(Delay, ResumesOnlyFromTheEventLoop) {
  auto flag = std::make_shared<bool>(false);
  // Even with a zero delay the flag is still false right after creation; only running the loop
  // through await sets it.
  auto task = setFlagAfter(0, flag);
  EXPECT_FALSE(*flag);
  await(std::move(task));
  EXPECT_TRUE(*flag);
}
