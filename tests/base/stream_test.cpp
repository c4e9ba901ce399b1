/*
 * Checks Stream, StreamController and Subscription by listening with small recorders and running
 * the Qt event loop until the expected events arrive. Seen records one listener's values, error
 * codes and closes. counting wraps a source body so that each run of the returned clean-up
 * increments a shared counter. The tests expect that events are not delivered inside listen, that
 * they keep their order even when sent from a worker thread, that they stop at the first error or
 * at a cancel, and that each clean-up runs exactly once. The controller tests cover broadcasting
 * to whoever is listening at each add, and what a close or an error does to those listeners.
 */
#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <thread>

#include "platform/base/stream.h"
#include "tests/support/test_support.h"

using zel::CloudException;
using zel::Emitter;
using zel::Stream;
using zel::StreamController;
using zel::Subscription;
using zel::test::pump;
using zel::test::runUntil;

namespace {

// What one listener saw.
struct Seen {
  std::vector<int> values;
  QStringList errors;  // codes
  int done = 0;
  // Sticky flag: a single value delivered off the application's main thread is enough to fail the
  // worker-thread check.
  bool offThread = false;

  // All three callbacks capture this, so the recorder must outlive the returned Subscription or be
  // cancelled first.
  Subscription listen(const Stream<int>& s) {
    return s.listen(
        [this](const int& v) {
          if (QThread::currentThread() != qApp->thread()) offThread = true;
          values.push_back(v);
        },
        [this](std::exception_ptr e) { errors << zel::errorCode(e); }, [this] { ++done; });
  }
  // An error counts as an end because the tests below show that an error ends a stream without a
  // close.
  bool ended() const { return done > 0 || !errors.isEmpty(); }
};

// A source that runs `body` when listened to and counts its clean-ups.
Stream<int> counting(std::shared_ptr<int> cleanups, std::function<void(const Emitter<int>&)> body) {
  // body runs before the clean-up is handed back, so every event body emits, including an error,
  // happens while the stream still has no clean-up.
  return Stream<int>([cleanups, body](const Emitter<int>& e) -> std::function<void()> {
    body(e);
    return [cleanups] { ++*cleanups; };
  });
}

// The code is the only part the tests compare, read back through errorCode; the message is fixed.
std::exception_ptr cloudError(const char* code) {
  return std::make_exception_ptr(CloudException(QString::fromLatin1(code), QStringLiteral("test")));
}

}  // namespace

// The source adds 1 to 5 and closes while listen is still running, yet the listener must see
// nothing until the loop runs.
TEST(Stream, EventsAreQueuedAndKeepTheirOrder) {
  auto cleanups = std::make_shared<int>(0);
  auto s = counting(cleanups, [](const Emitter<int>& e) {
    for (int i = 1; i <= 5; ++i) e.add(i);
    e.close();
  });
  Seen seen;
  seen.listen(s);
  EXPECT_TRUE(seen.values.empty()) << "delivered inside listen";
  ASSERT_TRUE(runUntil([&] { return seen.ended(); }));
  EXPECT_EQ(seen.values, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(seen.done, 1);
  // Extra loop time lets any deferred clean-up run before the count is read, and would also reveal
  // a second run.
  pump(20);
  EXPECT_EQ(*cleanups, 1);
}

TEST(Stream, EventsFromAWorkerThreadArriveInOrderOnTheUiThread) {
  std::thread worker;
  auto s = Stream<int>([&worker](const Emitter<int>& e) -> std::function<void()> {
    // The worker copies the emitter and keeps adding after the source function has returned, so an
    // emitter must stay usable from another thread until close.
    worker = std::thread([e] {
      for (int i = 0; i < 500; ++i) e.add(i);
      e.close();
    });
    return {};
  });
  Seen seen;
  seen.listen(s);
  ASSERT_TRUE(runUntil([&] { return seen.ended(); }));
  // Joined only after the close has arrived; the source captures this thread object by reference,
  // so it must live until the join.
  worker.join();
  ASSERT_EQ(seen.values.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(seen.values[i], i);
  EXPECT_FALSE(seen.offThread);
}

TEST(Stream, CancelInsideOnDataDropsTheQueuedRest) {
  auto cleanups = std::make_shared<int>(0);
  auto s = counting(cleanups, [](const Emitter<int>& e) {
    for (int i = 1; i <= 5; ++i) e.add(i);
    e.close();
  });
  std::vector<int> values;
  int done = 0;
  // Declared before listen so the data callback can cancel through it by reference once the
  // assignment has finished.
  Subscription sub;
  sub = s.listen(
      [&](const int& v) {
        values.push_back(v);
        // Cancelling at 2 drops the queued 3, 4, 5 and the close; the clean-up runs at that
        // cancel, and the later second cancel must not run it again.
        if (v == 2) sub.cancel();
      },
      {}, [&] { ++done; });
  pump(50);
  EXPECT_EQ(values, (std::vector<int>{1, 2}));
  EXPECT_EQ(done, 0);
  EXPECT_EQ(*cleanups, 1);
  EXPECT_FALSE(sub.isActive());
  sub.cancel();
  EXPECT_EQ(*cleanups, 1);
}

// After the first error, value 2, the second error and the close are all dropped. The clean-up
// runs once, and cancelling the finished subscription adds no second run.
TEST(Stream, AnErrorEndsTheStreamAndCleansUpOnce) {
  auto cleanups = std::make_shared<int>(0);
  auto s = counting(cleanups, [](const Emitter<int>& e) {
    e.add(1);
    e.addError(cloudError("unavailable"));
    e.add(2);
    e.addError(cloudError("aborted"));
    e.close();
  });
  Seen seen;
  Subscription sub = seen.listen(s);
  ASSERT_TRUE(runUntil([&] { return seen.ended(); }));
  pump(30);
  EXPECT_EQ(seen.values, (std::vector<int>{1}));
  EXPECT_EQ(seen.errors, QStringList{"unavailable"});
  EXPECT_EQ(seen.done, 0);
  EXPECT_EQ(*cleanups, 1);
  sub.cancel();
  EXPECT_EQ(*cleanups, 1);
}

TEST(Stream, ASourceThatFailsWhileStartingReportsAndCleansUp) {
  auto cleanups = std::make_shared<int>(0);
  // Three ways to fail at start: throwing instead of returning a clean-up, reporting an error
  // before returning one, and a ready-made error stream.
  const struct {
    const char* name;
    Stream<int> stream;
    QString code;
  } cases[] = {
      {"throws", Stream<int>([](const Emitter<int>&) -> std::function<void()> {
         throw CloudException(QStringLiteral("permission-denied"));
       }),
       "permission-denied"},
      {"errors before returning its clean-up",
       counting(cleanups, [](const Emitter<int>& e) { e.addError(cloudError("not-found")); }), "not-found"},
      {"static error", Stream<int>::error(cloudError("internal")), "internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    seen.listen(c.stream);
    ASSERT_TRUE(runUntil([&] { return seen.ended(); }));
    EXPECT_EQ(seen.errors, QStringList{c.code});
  }
  pump(20);
  // Only the middle case uses counting, so a total of 1 shows that a source which errors before
  // returning still has its clean-up run exactly once.
  EXPECT_EQ(*cleanups, 1);
}

TEST(Stream, EachListenStartsTheSourceAnew) {
  auto starts = std::make_shared<int>(0);
  // Each listen runs this function again, so the shared counter gives the two listeners different
  // first values, 1 and 2 in some order.
  auto s = Stream<int>([starts](const Emitter<int>& e) -> std::function<void()> {
    e.add(++*starts);
    return {};
  });
  Seen a, b;
  a.listen(s);
  b.listen(s);
  ASSERT_TRUE(runUntil([&] { return a.values.size() == 1 && b.values.size() == 1; }));
  EXPECT_NE(a.values[0], b.values[0]);
}

TEST(Stream, FirstTakesOneValueAndStopsTheSource) {
  auto cleanups = std::make_shared<int>(0);
  auto s = counting(cleanups, [](const Emitter<int>& e) {
    e.add(7);
    e.add(8);
  });
  // first() takes 7 and cancels; the source never closes, so only that cancel can explain the one
  // clean-up.
  EXPECT_EQ(zel::test::await(s.first()), 7);
  pump(20);
  EXPECT_EQ(*cleanups, 1);

  // An error stream fails with its own code, while an empty stream and a default-constructed one
  // both fail with no-value.
  const struct {
    const char* name;
    Stream<int> stream;
    QString code;
  } failing[] = {
      {"error", Stream<int>::error(cloudError("unavailable")), "unavailable"},
      {"empty", Stream<int>::empty(), "no-value"},
      {"invalid", Stream<int>(), "no-value"},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    try {
      zel::test::await(c.stream.first());
      ADD_FAILURE() << "got a value";
    } catch (const CloudException& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
  EXPECT_EQ(zel::test::await(Stream<int>::value(3).first()), 3);
}

TEST(Stream, MapTransformsValuesAndTurnsThrowsIntoErrors) {
  auto cleanups = std::make_shared<int>(0);
  auto s = counting(cleanups, [](const Emitter<int>& e) {
    for (int i = 1; i <= 4; ++i) e.add(i);
  });
  // The throw on 3 becomes an error event: 10 and 20 are delivered, 4 is never mapped, and the
  // error also tears down the source.
  auto mapped = s.map([](const int& v) {
    if (v == 3) throw CloudException(QStringLiteral("invalid-argument"));
    return v * 10;
  });
  Seen seen;
  seen.listen(mapped);
  ASSERT_TRUE(runUntil([&] { return seen.ended(); }));
  pump(20);
  EXPECT_EQ(seen.values, (std::vector<int>{10, 20}));
  EXPECT_EQ(seen.errors, QStringList{"invalid-argument"});
  EXPECT_EQ(*cleanups, 1) << "the mapped stream's end must stop its source";
}

TEST(Stream, CancellingAMappedStreamStopsItsSource) {
  auto cleanups = std::make_shared<int>(0);
  auto s = counting(cleanups, [](const Emitter<int>& e) { e.add(1); });
  Seen seen;
  Subscription sub = seen.listen(s.map([](const int& v) { return v + 1; }));
  ASSERT_TRUE(runUntil([&] { return !seen.values.empty(); }));
  EXPECT_EQ(seen.values, std::vector<int>{2});
  EXPECT_EQ(*cleanups, 0);
  // The source never closes, so the count stays 0 until this cancel, and it must reach 1 without
  // any further loop run.
  sub.cancel();
  EXPECT_EQ(*cleanups, 1);
}

TEST(StreamController, BroadcastsToTheListenersOfTheMoment) {
  StreamController<int> controller;
  Seen early, late;
  // Registration happens at listen, before any loop run, which is why hasListeners is already
  // true.
  Subscription earlySub = early.listen(controller.stream());
  EXPECT_TRUE(controller.hasListeners());
  controller.add(1);
  pump(20);
  // late joins after 1 was added, so it can only receive 2 and 3, while early stops after its
  // cancel and never sees a close.
  late.listen(controller.stream());
  controller.add(2);
  ASSERT_TRUE(runUntil([&] { return late.values.size() == 1; }));
  earlySub.cancel();
  controller.add(3);
  ASSERT_TRUE(runUntil([&] { return late.values.size() == 2; }));
  controller.close();
  ASSERT_TRUE(runUntil([&] { return late.done == 1; }));
  EXPECT_EQ(early.values, (std::vector<int>{1, 2}));
  EXPECT_EQ(early.done, 0);
  EXPECT_EQ(late.values, (std::vector<int>{2, 3}));
  // Closing leaves the controller with no listeners, and a later listener gets only a close.
  EXPECT_FALSE(controller.hasListeners());

  Seen afterClose;
  afterClose.listen(controller.stream());
  ASSERT_TRUE(runUntil([&] { return afterClose.done == 1; }));
  EXPECT_TRUE(afterClose.values.empty());
}

TEST(StreamController, ErrorReachesEveryListener) {
  StreamController<int> controller;
  Seen a, b;
  a.listen(controller.stream());
  b.listen(controller.stream());
  // One error goes to both listeners and, like close, leaves no listeners behind.
  controller.addError(cloudError("aborted"));
  ASSERT_TRUE(runUntil([&] { return a.ended() && b.ended(); }));
  EXPECT_EQ(a.errors, QStringList{"aborted"});
  EXPECT_EQ(b.errors, QStringList{"aborted"});
  EXPECT_FALSE(controller.hasListeners());
}
