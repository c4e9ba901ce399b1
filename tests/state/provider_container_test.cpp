/*
 * Exercises the provider container through its public calls: read, listen, setState, updateState,
 * invalidate, exists, overrides and the installed app container. Each test declares its providers
 * as local constants whose create functions log or count, so the test can check when and how often
 * a build runs. Stream inputs come from Source, which keeps the emitter of every listen so events
 * and errors can be pushed by hand, and future inputs come from Completers awaited through
 * awaitValue. Asynchronous delivery is waited for with runUntil or pump before the assertions that
 * depend on it.
 */
#include <gtest/gtest.h>

#include <QObject>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/stream.h"
#include "platform/base/task.h"
#include "platform/state/provider_container.h"
#include "tests/support/test_support.h"

using namespace zel::state;
using zel::AppException;
using zel::CloudException;
using zel::Completer;
using zel::Emitter;
using zel::Stream;
using zel::test::runUntil;

namespace {

// A stream source that records every listen and every clean-up, and lets the test push events
// into the latest listen.
template <typename T>
struct Source {
  // Counts subscriptions made on the streams handed out; compared with cleanups, it shows whether
  // a restart tore the old subscription down before making a new one.
  int listens = 0;
  int cleanups = 0;
  // One emitter per listen, in listen order; add and fail push only into the last, while earlier
  // ones stay reachable so a test can push into a cancelled subscription.
  std::vector<Emitter<T>> emitters;
  // Kept parallel to emitters: the input each listen was made with, so a test can see which
  // argument a restarted stream was built from.
  std::vector<QString> args;

  // The lambda runs on each listen of the returned stream, not when stream() is called, so one
  // Stream listened to twice counts two listens; arg is captured by value so each listen records
  // the input it was built from, and the returned function is that subscription's clean-up.
  Stream<T> stream(QString arg = {}) {
    return Stream<T>([this, arg](const Emitter<T>& e) -> std::function<void()> {
      ++listens;
      emitters.push_back(e);
      args.push_back(arg);
      return [this] { ++cleanups; };
    });
  }
  // Needs at least one listen first: on an empty emitters vector, back() is undefined behaviour.
  void add(T v) { emitters.back().add(std::move(v)); }
  void fail(std::exception_ptr e) { emitters.back().addError(std::move(e)); }
};

// Wraps a Completer in a QCoro task, so a FutureProvider's create function can return a result
// that the test completes later, or with an error.
QCoro::Task<int> awaitValue(Completer<int> c) { co_return co_await c; }

// Declared the way the app declares its providers: global constants, used from capture-less
// create functions.
inline const StateProvider<int> offsetProvider(1, "offsetProvider");
// Awaits a delay of 5 before watching offsetProvider; with its initial 1 the value is 101, and
// after setState to 5 it becomes 105.
inline const FutureProvider<int> afterAwaitProvider(
    [](Ref& ref) -> QCoro::Task<int> {
      co_await zel::delay(5);
      // The dependency is taken after the await: the Ref must still be valid here.
      co_return ref.watch(offsetProvider) + 100;
    },
    "afterAwaitProvider");

}  // namespace

TEST(ProviderContainer, ProvidersAreCreatedOnFirstUseOnly) {
  int builds = 0;
  Source<int> src;
  // The value returned is the running build count, so two reads both giving 1 prove a single
  // build.
  const Provider<int> plain([&](Ref&) { return ++builds; });
  const StreamProvider<int> stream([&](Ref&) { return src.stream(); });
  ProviderContainer c;

  EXPECT_EQ(builds, 0);
  c.invalidate(plain);  // invalidating something never read does not create it
  c.invalidate(stream);
  EXPECT_EQ(builds, 0);
  EXPECT_EQ(src.listens, 0);
  EXPECT_FALSE(c.exists(plain));

  EXPECT_EQ(c.read(plain), 1);
  EXPECT_EQ(c.read(plain), 1);  // kept, not made again per read
  EXPECT_EQ(builds, 1);
  EXPECT_TRUE(c.exists(plain));

  // Listening creates as well.
  auto sub = c.listen(stream, nullptr, [](const AsyncValue<int>&) {});
  // Listening builds the stream provider, so Source sees a listen before any read; nothing has
  // been emitted yet, so the state is loading.
  EXPECT_EQ(src.listens, 1);
  EXPECT_TRUE(c.read(stream).isLoading());
}

TEST(ProviderContainer, AChangeRebuildsEachDependantOnceInDependencyOrder) {
  // root → parity, doubled; sum watches both (a diamond); tens watches parity only.
  QStringList log;
  const StateProvider<int> root(0, "root");
  // Every create function logs its own name, so the log holds exactly the builds triggered by one
  // change.
  const Provider<int> parity([&](Ref& ref) { log << "parity"; return ref.watch(root) % 2; }, "parity");
  const Provider<int> doubled([&](Ref& ref) { log << "doubled"; return ref.watch(root) * 2; }, "doubled");
  const Provider<int> sum([&](Ref& ref) { log << "sum"; return ref.watch(parity) + ref.watch(doubled); }, "sum");
  const Provider<int> tens([&](Ref& ref) { log << "tens"; return ref.watch(parity) * 10; }, "tens");

  ProviderContainer c;
  std::vector<int> heardSum;
  QStringList notifyOrder;
  // sum and doubled get listeners; tens is only read, so it has no listener yet the steps still
  // expect it rebuilt when parity changes.
  auto s1 = c.listen(sum, nullptr, [&](const int& v) { heardSum.push_back(v); notifyOrder << "sum"; });
  auto s2 = c.listen(doubled, nullptr, [&](const int&) { notifyOrder << "doubled"; });
  // Reading tens creates it and makes it a dependant of parity; the log is then cleared of these
  // first builds.
  c.read(tens);
  log.clear();

  struct Step {
    int set;
    QStringList rebuilt;
    int sum;
    int tens;
  };
  // Traced from root 0: set 1 gives parity 1, doubled 2, sum 3, tens 10; set 3 keeps parity 1, so
  // tens is spared, doubled 6, sum 7; set 3 again rebuilds nothing; set 4 gives parity 0, doubled
  // 8, sum 8, tens 0.
  const Step steps[] = {
      {1, {"parity", "doubled", "sum", "tens"}, 3, 10},
      // parity stays 1: its own dependant is spared, sum still follows doubled.
      {3, {"parity", "doubled", "sum"}, 7, 10},
      // The same value again changes nothing at all.
      {3, {}, 7, 10},
      {4, {"parity", "doubled", "sum", "tens"}, 8, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.set);
    log.clear();
    heardSum.clear();
    notifyOrder.clear();
    c.setState(root, s.set);
    // parity and doubled share a depth, so their relative order is free; what matters is that
    // every provider appears once and dependants come after their dependencies.
    ASSERT_EQ(log.size(), s.rebuilt.size());
    for (const auto& name : s.rebuilt) EXPECT_EQ(log.count(name), 1) << name.toStdString();
    if (!log.isEmpty()) {
      EXPECT_GT(log.indexOf("sum"), log.indexOf("parity"));
      EXPECT_GT(log.indexOf("sum"), log.indexOf("doubled"));
    }
    EXPECT_EQ(c.read(sum), s.sum);
    EXPECT_EQ(c.read(tens), s.tens);
    if (s.rebuilt.empty()) {
      EXPECT_TRUE(heardSum.empty());
    } else {
      // sum depends on two changed providers yet its listener hears once, and doubled's listener
      // is told before sum's.
      EXPECT_EQ(heardSum, std::vector<int>{s.sum});  // told once, with the final value
      EXPECT_EQ(notifyOrder, (QStringList{"doubled", "sum"}));
    }
  }
}

TEST(ProviderContainer, InvalidatingAStreamCancelsItAndSubscribesAnewKeepingTheValue) {
  Source<int> src;
  const StreamProvider<int> counter([&](Ref&) { return src.stream(); }, "counter");
  ProviderContainer c;
  std::vector<AsyncValue<int>> heard;
  auto sub = c.listen(counter, nullptr, [&](const AsyncValue<int>& v) { heard.push_back(v); });

  src.add(1);
  ASSERT_TRUE(runUntil([&] { return c.read(counter).hasValue(); }));
  EXPECT_EQ(c.read(counter).requireValue(), 1);
  // A copy of the first subscription's emitter, taken before invalidate adds a second one.
  auto oldEmitter = src.emitters.back();

  heard.clear();
  // Invalidating a stream provider runs the old clean-up, listens again and moves to refreshing
  // with the old value 1, telling the listener once.
  c.invalidate(counter);
  EXPECT_EQ(src.cleanups, 1);  // the first subscription's clean-up ran
  EXPECT_EQ(src.listens, 2);   // and a new one was made
  const auto reloading = c.read(counter);
  EXPECT_TRUE(reloading.isRefreshing());
  EXPECT_EQ(reloading.valueOrNull(), 1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_TRUE(heard[0].isRefreshing());

  // A straggler from the cancelled stream must not overwrite the new state.
  oldEmitter.add(99);
  // Goes to the new emitter, since add always uses the latest listen.
  src.add(2);
  ASSERT_TRUE(runUntil([&] { return !c.read(counter).isLoading(); }));
  // Gives a queued 99 from the cancelled emitter time to arrive, so the value 2 and the two
  // notifications are checked after it would have landed.
  zel::test::pump(20);
  EXPECT_EQ(c.read(counter).requireValue(), 2);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].valueOrNull(), 2);
}

// Unlike invalidate, a change in a watched input rebuilds with no previous value: loading with
// valueOrNull empty rather than refreshing.
TEST(ProviderContainer, AWatchedChangeRestartsTheStreamWithTheNewInput) {
  Source<QString> src;
  const StateProvider<QString> user(QStringLiteral("ann"), "user");
  const StreamProvider<QString> attempts([&](Ref& ref) { return src.stream(ref.watch(user)); }, "attempts");
  ProviderContainer c;
  c.read(attempts);
  src.add(QStringLiteral("ann's attempts"));
  ASSERT_TRUE(runUntil([&] { return c.read(attempts).hasValue(); }));

  c.setState(user, QStringLiteral("bob"));
  EXPECT_EQ(src.cleanups, 1);
  // The first listen was made for "ann", the restart for "bob", and the clean-up count shows the
  // first was ended.
  EXPECT_EQ(src.args, (std::vector<QString>{"ann", "bob"}));
  // A different input means a different answer: bob never sees ann's attempts while his load.
  EXPECT_TRUE(c.read(attempts).isLoading());
  EXPECT_EQ(c.read(attempts).valueOrNull(), std::nullopt);
  src.add(QStringLiteral("bob's attempts"));
  ASSERT_TRUE(runUntil([&] { return !c.read(attempts).isLoading(); }));
  EXPECT_EQ(c.read(attempts).requireValue(), QStringLiteral("bob's attempts"));
}

TEST(ProviderContainer, AStreamErrorBecomesTheErrorStateWithItsText) {
  struct Case {
    const char* name;
    bool valueFirst;
    std::exception_ptr error;
    QString text;
  };
  // Expected texts: a CloudException renders as "[code] message", an AppException as "Exception:
  // message"; in the third case a value arrives before the error and is kept next to it.
  const Case cases[] = {
      {"cloud error", false,
       std::make_exception_ptr(CloudException(QStringLiteral("permission-denied"), QStringLiteral("Missing permissions."))),
       "[permission-denied] Missing permissions."},
      {"app error", false, std::make_exception_ptr(AppException(QStringLiteral("Exam not found."))),
       "Exception: Exam not found."},
      {"after a value", true, std::make_exception_ptr(CloudException(QStringLiteral("unavailable"), QStringLiteral("Offline."))),
       "[unavailable] Offline."},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // A fresh Source, provider and container per case, so listens and states do not carry over
    // between cases.
    Source<int> src;
    const StreamProvider<int> p([&](Ref&) { return src.stream(); });
    ProviderContainer c;
    c.read(p);
    if (t.valueFirst) src.add(5);
    src.fail(t.error);
    ASSERT_TRUE(runUntil([&] { return c.read(p).hasError(); }));
    const auto state = c.read(p);
    EXPECT_FALSE(state.isLoading());
    EXPECT_EQ(state.errorText(), t.text);
    EXPECT_EQ(state.hasValue(), t.valueFirst);
  }

  // A create function that throws fails the provider the same way.
  const StreamProvider<int> broken([](Ref&) -> Stream<int> { throw AppException(QStringLiteral("No service.")); });
  ProviderContainer c;
  // A throwing create function gives the error state straight from the first read, with no
  // waiting.
  EXPECT_EQ(c.read(broken).errorText(), QStringLiteral("Exception: No service."));
}

TEST(ProviderContainer, ADependantOfAFailedAuthStreamFailsWithTheSameError) {
  Source<std::optional<QString>> auth;
  Source<QString> profiles;
  const StreamProvider<std::optional<QString>> authState([&](Ref&) { return auth.stream(); }, "authState");
  const StreamProvider<QString> profile(
      [&](Ref& ref) {
        // valueOr falls back while auth is loading, so profile first listens with an empty uid, as
        // checked below.
        const auto user = ref.watch(authState).valueOr(std::nullopt);
        return profiles.stream(user.value_or(QString()));
      },
      "profile");
  const FutureProvider<int> sessions(
      [&](Ref& ref) {
        Completer<int> done;
        // Uses value() where profile uses valueOr; both dependants are still expected to end with
        // auth's error text.
        done.complete(ref.watch(authState).value() ? 1 : 0);
        return awaitValue(done);
      },
      "sessions");

  ProviderContainer c;
  c.read(profile);
  c.read(sessions);
  EXPECT_EQ(profiles.args, std::vector<QString>{QString()});  // uid is empty while auth loads

  auth.fail(std::make_exception_ptr(CloudException(QStringLiteral("network-request-failed"), QStringLiteral("No network."))));
  ASSERT_TRUE(runUntil([&] { return c.read(profile).hasError() && c.read(sessions).hasError(); }));
  EXPECT_EQ(c.read(profile).errorText(), QStringLiteral("[network-request-failed] No network."));
  EXPECT_EQ(c.read(sessions).errorText(), QStringLiteral("[network-request-failed] No network."));
  // The single clean-up is the empty-uid profile stream, ended when auth's failure reached
  // profile.
  EXPECT_EQ(profiles.cleanups, 1);

  // Once auth delivers, the dependants recover on their own.
  c.invalidate(authState);
  auth.add(QStringLiteral("u1"));
  ASSERT_TRUE(runUntil([&] { return c.read(sessions).valueOrNull() == 1; }));
  EXPECT_EQ(profiles.args.back(), QStringLiteral("u1"));
  EXPECT_FALSE(c.read(profile).hasError());
  EXPECT_EQ(c.read(sessions).requireValue(), 1);
}

TEST(ProviderContainer, AFamilyKeepsOneInstancePerKey) {
  Source<QString> src;
  const StateProvider<QString> user(QStringLiteral("u1"), "user");
  int builds = 0;
  const StreamProviderFamily<QString> attemptFamily(
      [&](Ref& ref, const QString& examId) {
        ++builds;
        return src.stream(examId + "_" + ref.watch(user));
      },
      "attemptProvider");

  // The same key yields the same provider object, so addresses compare equal; the name is the
  // family's name with the key in parentheses.
  EXPECT_EQ(&attemptFamily(QStringLiteral("e1")), &attemptFamily(QStringLiteral("e1")));
  EXPECT_NE(&attemptFamily(QStringLiteral("e1")), &attemptFamily(QStringLiteral("e2")));
  EXPECT_EQ(attemptFamily(QStringLiteral("e1")).name(), QStringLiteral("attemptProvider(e1)"));

  ProviderContainer c;
  c.read(attemptFamily(QStringLiteral("e1")));
  c.read(attemptFamily(QStringLiteral("e1")));
  c.read(attemptFamily(QStringLiteral("e2")));
  // Two builds: the second read of e1 reuses the instance made by the first.
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(src.args, (std::vector<QString>{"e1_u1", "e2_u1"}));

  // One member invalidated: only that key starts over.
  c.invalidate(attemptFamily(QStringLiteral("e2")));
  EXPECT_EQ(src.args.back(), QStringLiteral("e2_u1"));
  // Only e2 rebuilds: the count goes from 2 to 3 and the new listen is for e2_u1 again.
  EXPECT_EQ(builds, 3);
  // A watched change rebuilds every member created so far, and nothing else.
  c.setState(user, QStringLiteral("u2"));
  EXPECT_EQ(builds, 5);
  // The two members restart in no fixed order, so the last two args are compared as a set.
  const QStringList restarted{src.args.end()[-2], src.args.end()[-1]};
  EXPECT_TRUE(restarted.contains("e1_u2") && restarted.contains("e2_u2")) << restarted.join(' ').toStdString();
  // The family itself: all members.
  c.invalidate(attemptFamily);
  EXPECT_EQ(builds, 7);
  // Five clean-ups: e2 once on its invalidate, both members on the user change, both again on the
  // family invalidate.
  EXPECT_EQ(src.cleanups, 5);
}

TEST(ProviderContainer, FutureProviderComputesAgainOnInvalidateAndDropsLateResults) {
  std::vector<Completer<int>> calls;
  const FutureProvider<int> orphans(
      [&](Ref&) {
        calls.emplace_back();
        return awaitValue(calls.back());
      },
      "orphans");
  ProviderContainer c;
  // The first read starts the build and appends calls[0].
  EXPECT_TRUE(c.read(orphans).isLoading());
  calls[0].complete(4);
  // No pump between completing and reading: the test expects the completed value straight away.
  EXPECT_EQ(c.read(orphans).requireValue(), 4);

  c.invalidate(orphans);
  // Invalidating runs the create function again, adding calls[1], while the last value 4 stays
  // visible as refreshing.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(c.read(orphans).isRefreshing());
  EXPECT_EQ(c.read(orphans).valueOrNull(), 4);

  // Invalidated again while computing: the result of the superseded run is dropped.
  c.invalidate(orphans);
  ASSERT_EQ(calls.size(), 3u);
  // The superseded run completes after calls[2] was started, and the state stays loading, so its
  // 111 is ignored.
  calls[1].complete(111);
  EXPECT_TRUE(c.read(orphans).isLoading());
  // The current run fails; the error sits next to the last good value 4 rather than replacing it.
  calls[2].completeError(std::make_exception_ptr(CloudException(QStringLiteral("aborted"), QStringLiteral("Busy."))));
  const auto state = c.read(orphans);
  EXPECT_EQ(state.errorText(), QStringLiteral("[aborted] Busy."));
  EXPECT_EQ(state.valueOrNull(), 4);  // the last good figure is kept next to the error
}

TEST(ProviderContainer, AFutureMayWatchAfterAnAwait) {
  ProviderContainer c;
  c.read(afterAwaitProvider);
  ASSERT_TRUE(runUntil([&] { return c.read(afterAwaitProvider).hasValue(); }));
  // offsetProvider's initial 1 plus 100, read after the await in the create function.
  EXPECT_EQ(c.read(afterAwaitProvider).requireValue(), 101);

  c.setState(offsetProvider, 5);
  // A watched change rebuilds from scratch: loading with no value until the delayed result 105
  // arrives.
  EXPECT_TRUE(c.read(afterAwaitProvider).isLoading());
  EXPECT_FALSE(c.read(afterAwaitProvider).hasValue());  // built anew for the new input
  ASSERT_TRUE(runUntil([&] { return !c.read(afterAwaitProvider).isLoading(); }));
  EXPECT_EQ(c.read(afterAwaitProvider).requireValue(), 105);
}

TEST(ProviderContainer, ListeningEndsWithTheOwnerOrTheHandle) {
  const StateProvider<int> tab(0, "tab");
  ProviderContainer c;
  auto* owner = new QObject;
  std::vector<int> byOwner, byHandle, immediate;
  // The returned handle is dropped; this listener ends only with owner.
  c.listen(tab, owner, [&](const int& v) { byOwner.push_back(v); });
  auto handle = c.listen(tab, nullptr, [&](const int& v) { byHandle.push_back(v); });
  // fireImmediately delivers the current 0 at listen time. Traced: set 1 reaches all three,
  // deleting owner ends the first, set 2 reaches two, cancel ends handle, then 3 and updateState's
  // 3 + 1 = 4 reach only this one.
  auto first = c.listen(tab, nullptr, [&](const int& v) { immediate.push_back(v); }, /*fireImmediately=*/true);
  EXPECT_EQ(immediate, std::vector<int>{0});

  c.setState(tab, 1);
  delete owner;
  c.setState(tab, 2);
  handle.cancel();
  EXPECT_FALSE(handle.isActive());
  c.setState(tab, 3);
  c.updateState(tab, [](int v) { return v + 1; });

  EXPECT_EQ(byOwner, std::vector<int>{1});
  EXPECT_EQ(byHandle, (std::vector<int>{1, 2}));
  EXPECT_EQ(immediate, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(first.isActive());
}

TEST(ProviderContainer, AFailingListenerDoesNotSilenceTheOthers) {
  const StateProvider<int> tab(0);
  ProviderContainer c;
  int heard = 0;
  // The throwing listener is registered first; the exception does not escape setState either,
  // since the test would fail there.
  auto bad = c.listen(tab, nullptr, [](const int&) { throw AppException(QStringLiteral("Widget broke.")); });
  auto good = c.listen(tab, nullptr, [&](const int&) { ++heard; });
  c.setState(tab, 1);
  EXPECT_EQ(heard, 1);
}

TEST(ProviderContainer, DependencyCyclesRaiseAClearError) {
  // Built while building: a → b → a.
  const Provider<int>* bRef = nullptr;
  const Provider<int> a([&](Ref& ref) { return ref.watch(*bRef) + 1; }, "a");
  const Provider<int> b([&](Ref& ref) { return ref.watch(a) + 1; }, "b");
  bRef = &b;
  ProviderContainer c;
  try {
    c.read(a);
    FAIL() << "a cycle must not produce a value";
  } catch (const ProviderError& e) {
    // The message names the path from the first provider round to itself.
    EXPECT_STREQ(e.what(), "Dependency cycle between providers: a -> b -> a");
  }

  // Closed later: y starts watching x only when a flag flips, while x already watches y.
  const StateProvider<bool> flag(false, "flag");
  const Provider<int>* yRef = nullptr;
  const Provider<int> x([&](Ref& ref) { return ref.watch(*yRef) * 2; }, "x");
  const Provider<int> y([&](Ref& ref) { return ref.watch(flag) ? ref.watch(x) : 1; }, "y");
  yRef = &y;
  // With flag false, y is 1 without watching x, so x is 1 * 2 = 2 and no loop exists yet.
  EXPECT_EQ(c.read(x), 2);
  // Now y watches x while x watches y, so reading either throws ProviderError.
  c.setState(flag, true);
  EXPECT_THROW(c.read(y), ProviderError);
  EXPECT_THROW(c.read(x), ProviderError);
  // Undoing the loop mends both.
  c.setState(flag, false);
  // With flag false the loop is gone and both values come back.
  EXPECT_EQ(c.read(y), 1);
  EXPECT_EQ(c.read(x), 2);
}

TEST(ProviderContainer, CreateFunctionsCannotChangeOtherProviders) {
  ProviderContainer c;
  const StateProvider<int> tab(0, "tab");
  // The create functions call the container directly through the captured c; the read of tab below
  // makes sure tab already exists.
  const Provider<int> setsState([&](Ref&) { c.setState(tab, 1); return 0; }, "setsState");
  const Provider<int> invalidates([&](Ref&) { c.invalidate(tab); return 0; }, "invalidates");
  c.read(tab);
  for (const ProviderBase* p : std::initializer_list<const ProviderBase*>{&setsState, &invalidates}) {
    SCOPED_TRACE(p->name().toStdString());
    try {
      c.read(*static_cast<const Provider<int>*>(p));
      FAIL() << "expected a refusal";
    } catch (const ProviderError& e) {
      // The refusal names the provider that would change and the one being built.
      EXPECT_EQ(QString::fromUtf8(e.what()), "tab cannot be changed while " + p->name() + " is being built.");
    }
  }
  // Neither refused call changed tab.
  EXPECT_EQ(c.read(tab), 0);
}

TEST(ProviderContainer, OverridesReplaceCreateFunctionsInOneContainerOnly) {
  const Provider<QString> storePath([](Ref&) { return QStringLiteral("production.db"); }, "storePath");
  const StreamProviderFamily<QString> docs([](Ref&, const QString&) { return Stream<QString>::value("real"); }, "docs");
  const Provider<QString> service([&](Ref& ref) { return "service on " + ref.watch(storePath); }, "service");

  // Overrides are given at construction and apply to that container only; overrideWith on a family
  // replaces the create function for every key.
  ProviderContainer test({overrideWithValue(storePath, QStringLiteral("/tmp/test.db")),
                          overrideWith(docs, [](Ref&, const QString& key) { return Stream<QString>::value("fake " + key); })});
  ProviderContainer plain;
  // service itself is not overridden, but it watches the overridden storePath.
  EXPECT_EQ(test.read(service), QStringLiteral("service on /tmp/test.db"));
  EXPECT_EQ(plain.read(service), QStringLiteral("service on production.db"));

  test.read(docs(QStringLiteral("k1")));
  plain.read(docs(QStringLiteral("k1")));
  // Stream values are delivered asynchronously, so both containers are waited for before reading.
  ASSERT_TRUE(runUntil([&] { return test.read(docs("k1")).hasValue() && plain.read(docs("k1")).hasValue(); }));
  EXPECT_EQ(test.read(docs("k1")).requireValue(), QStringLiteral("fake k1"));
  EXPECT_EQ(plain.read(docs("k1")).requireValue(), QStringLiteral("real"));
}

TEST(ProviderContainer, DisposeCallbacksRunWhenABuildEnds) {
  QStringList log;
  const StateProvider<int> input(0);
  const Provider<int> service(
      [&](Ref& ref) {
        const int v = ref.watch(input);
        // One dispose callback per build, holding that build's v, so the log shows which build
        // ended.
        ref.onDispose([&log, v] { log << QStringLiteral("closed %1").arg(v); });
        return v;
      },
      "service");
  Source<int> src;
  const StreamProvider<int> live([&](Ref&) { return src.stream(); });
  {
    ProviderContainer c;
    c.read(service);
    c.read(live);
    c.setState(input, 1);
    // setState ends the build made for input 0, and the rebuild registers a callback for 1.
    EXPECT_EQ(log, QStringList{"closed 0"});
    c.invalidate(service);
    EXPECT_EQ(log, (QStringList{"closed 0", "closed 1"}));
  }
  // The container's end closes what is still open, streams included.
  EXPECT_EQ(log, (QStringList{"closed 0", "closed 1", "closed 1"}));
  EXPECT_EQ(src.cleanups, 1);
}

TEST(ProviderContainer, WorkFinishingAfterTheContainerIsGoneIsDropped) {
  Completer<int> pending;
  Source<int> src;
  const FutureProvider<int> slow([&](Ref&) { return awaitValue(pending); });
  const StreamProvider<int> live([&](Ref&) { return src.stream(); });
  auto* owner = new QObject;
  int heard = 0;
  {
    ProviderContainer c;
    c.read(slow);
    // The listener is tied to owner, which outlives the container.
    c.listen(live, owner, [&](const AsyncValue<int>&) { ++heard; });
    src.add(1);  // queued, delivered after the container is gone
  }
  // slow's future completes only after its container is gone, then pump lets queued work run.
  pending.complete(1);
  zel::test::pump(20);
  delete owner;  // its connection was already dropped with the container
  EXPECT_EQ(heard, 0);
}

TEST(ProviderContainer, WidgetsReachTheInstalledAppContainer) {
  // Whatever container is installed before the scope, restored after it.
  ProviderContainer* before = &appContainer();
  {
    ProviderContainer c({overrideWithValue(offsetProvider, 40)});
    // Installs c as the app container for this block only, and the override of 40 applies only in
    // c.
    ScopedAppContainer scope(c);
    EXPECT_EQ(&appContainer(), &c);
    EXPECT_EQ(appContainer().read(offsetProvider), 40);
    appContainer().setState(offsetProvider, 7);
    // A change made through appContainer() is a change to c itself.
    EXPECT_EQ(c.read(offsetProvider), 7);
  }
  EXPECT_EQ(&appContainer(), before);
}
