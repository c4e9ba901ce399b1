/*
 * Exercises the app's providers against the real store and rules. It covers student providers that
 * follow whoever is signed in, families keyed by exam or student id, admin lists, the orphan
 * submission count, error passing from the auth stream and a plain state provider. SetUp seeds two
 * students, two exams, three attempts, one order and a session for each student. Each test signs
 * in, then polls the container with runUntil until the states settle. Delivered lists are reduced
 * to ids, so expectations compare plain string lists.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <optional>

#include "app/providers/providers.h"
#include "platform/base/errors.h"
#include "providers_fixture.h"

namespace zel::test::providers {
namespace {

using app::AttemptModel;
using app::OrderModel;
using app::UserModel;
using state::AsyncValue;

// Models carry their id as a member; the overload below reads the "id" key of raw maps, the form
// session lists arrive in.
template <typename M>
QStringList idsOf(const QList<M>& items) {
  QStringList ids;
  for (const auto& i : items) ids << i.id;
  return ids;
}
QStringList idsOf(const QList<Value::Map>& items) {
  QStringList ids;
  for (const auto& m : items) ids << m.at(QStringLiteral("id")).toString();
  return ids;
}

// Settled: not loading and either a value or an error.
template <typename T>
bool settled(const AsyncValue<T>& v) {
  // True once loading is over; callers check for errors separately.
  return !v.isLoading();
}

class ProvidersTest : public ProvidersFixture {
 protected:
  void SetUp() override {
    ProvidersFixture::SetUp();
    ann = addStudent("ann@example.com", "Ann");
    bob = addStudent("bob@example.com", "Bob");
    seed("exams/e1", {{"title", "Mock 1"}, {"status", "published"}, {"createdAt", Value(at(1))}});
    seed("exams/e2", {{"title", "Mock 2"}, {"status", "published"}, {"createdAt", Value(at(2))}});
    // Attempt ids are the exam id, "_" and the student uid, so attemptProvider("e1") for Ann finds
    // "e1_" + ann. The start times 10, 20 and 30 set the newest-first order.
    seed("attempts/e1_" + ann, attempt("e1", ann, "Ann", 10));
    seed("attempts/e2_" + ann, attempt("e2", ann, "Ann", 20));
    seed("attempts/e1_" + bob, attempt("e1", bob, "Bob", 30));
    seed("orders/e1_" + ann, order("e1", ann, "pending", 199, 5));
    seed("users/" + ann + "/sessions/s1", {{"device", "Ann's PC"}, {"at", Value(at(40))}});
    seed("users/" + bob + "/sessions/s2", {{"device", "Bob's PC"}, {"at", Value(at(50))}});
  }

  static Value::Map attempt(const QString& exam, const QString& uid, const QString& name, int64_t startedAt,
                            const char* status = "in_progress") {
    return {{"examId", exam},  {"studentId", uid}, {"studentName", name},
            {"status", status}, {"startedAt", Value(at(startedAt))}};
  }
  // The amount goes in as a double, so the stored amountInr is a double Value.
  static Value::Map order(const QString& exam, const QString& uid, const char* status, double amount, int64_t createdAt) {
    return {{"examId", exam},     {"studentId", uid},           {"studentName", "Student"}, {"examTitle", "Mock"},
            {"status", status},   {"amountInr", Value(amount)}, {"utr", "123456789012"},    {"createdAt", Value(at(createdAt))}};
  }

  // Everything the signed-in student's screens read, as ids (attempt, profile and sessions).
  struct StudentView {
    QStringList attempts;
    QStringList orders;
    QStringList sessions;
    std::optional<QString> profileName;
    std::optional<QString> examAttempt;
    bool operator==(const StudentView&) const = default;
  };
  // Polls until all five providers have settled without an error and the collected view equals
  // expected. A mismatch keeps polling until runUntil gives up, so a wrong view fails as a timeout
  // rather than as a diff.
  bool viewSettles(const StudentView& expected) {
    return runUntil([&] {
      const auto attempts = container->read(app::myAttemptsProvider);
      const auto orders = container->read(app::myOrdersProvider);
      const auto sessions = container->read(app::mySessionsProvider);
      const auto profile = container->read(app::userProfileProvider);
      const auto examAttempt = container->read(app::attemptProvider("e1"));
      for (bool s : {settled(attempts), settled(orders), settled(sessions), settled(profile), settled(examAttempt)})
        if (!s) return false;
      if (attempts.hasError() || orders.hasError() || sessions.hasError() || profile.hasError() || examAttempt.hasError())
        return false;
      // The profile and exam attempt fields start empty and are filled only when those providers
      // hold a record.
      StudentView got{idsOf(*attempts.valueOrNull()), idsOf(*orders.valueOrNull()), idsOf(*sessions.valueOrNull()),
                      std::nullopt, std::nullopt};
      if (*profile.valueOrNull()) got.profileName = (*profile.valueOrNull())->name;
      if (*examAttempt.valueOrNull()) got.examAttempt = (*examAttempt.valueOrNull())->id;
      return got == expected;
    });
  }

  QString ann;
  QString bob;
};

TEST_F(ProvidersTest, UserDependentProvidersFollowSignOutAndSignInWithoutInvalidation) {
  signIn("ann@example.com");
  // Ann's attempts come newest start first: e2 (started at 20) before e1 (started at 10).
  ASSERT_TRUE(viewSettles({{"e2_" + ann, "e1_" + ann}, {"e1_" + ann}, {"s1"}, QStringLiteral("Ann"), "e1_" + ann}));
  // The session's time is the instant it holds, no longer the stored timestamp.
  const auto sessions = container->read(app::mySessionsProvider).requireValue();
  ASSERT_EQ(sessions.size(), 1);
  EXPECT_FALSE(sessions[0].at(QStringLiteral("at")).isNull());
  EXPECT_EQ(sessions[0].at(QStringLiteral("device")), Value("Ann's PC"));

  signOut();
  // An empty profile value, not an error, marks the signed-out state.
  ASSERT_TRUE(runUntil([&] {
    const auto profile = container->read(app::userProfileProvider);
    return !profile.isLoading() && profile.hasValue() && !*profile.valueOrNull();
  }));
  EXPECT_EQ(shownUid(), QString());
  // Signed out, the sessions provider waits without a stream to follow.
  EXPECT_TRUE(container->read(app::mySessionsProvider).isLoading());
  // Nothing of Ann's is delivered as fresh data any more.
  ASSERT_TRUE(runUntil([&] { return !container->read(app::myAttemptsProvider).isLoading(); }));
  const auto attempts = container->read(app::myAttemptsProvider);
  // Either outcome is accepted here: an error or an empty list.
  EXPECT_TRUE(attempts.hasError() || attempts.valueOrNull()->isEmpty());

  signIn("bob@example.com");
  // Bob has no orders, so his list is empty.
  ASSERT_TRUE(viewSettles({{"e1_" + bob}, {}, {"s2"}, QStringLiteral("Bob"), "e1_" + bob}));
  EXPECT_EQ(shownUid(), bob);

  // And back to Ann straight from Bob, without a sign-out between.
  signIn("ann@example.com");
  ASSERT_TRUE(viewSettles({{"e2_" + ann, "e1_" + ann}, {"e1_" + ann}, {"s1"}, QStringLiteral("Ann"), "e1_" + ann}));
}

TEST_F(ProvidersTest, AttemptFamilyDeliversAbsentThenTheAttemptOnceCreated) {
  signIn("ann@example.com");
  auto& e3 = app::attemptProvider("e3");
  // The same key must return the same provider object, or its state would not be shared between
  // reads.
  EXPECT_EQ(&e3, &app::attemptProvider("e3"));  // one provider per key
  // Before the exam and the attempt exist, the member settles to a value holding nullopt rather
  // than to an error.
  ASSERT_TRUE(waitFor(e3, [](const auto& v) { return !v.isLoading() && v.hasValue(); }));
  EXPECT_EQ(container->read(e3).requireValue(), std::nullopt);

  seed("exams/e3", {{"title", "Mock 3"}, {"status", "published"}, {"createdAt", Value(at(3))}});
  seed("attempts/e3_" + ann, attempt("e3", ann, "Ann", 60));
  ASSERT_TRUE(waitFor(e3, [](const auto& v) { return v.hasValue() && v.valueOrNull()->has_value(); }));
  // The first dereference opens the delivered value and the second opens the optional attempt
  // inside it.
  const AttemptModel a = **container->read(e3).valueOrNull();
  EXPECT_EQ(a.id, "e3_" + ann);
  EXPECT_EQ(a.examId, QStringLiteral("e3"));
  // Another key is another provider with its own record.
  ASSERT_TRUE(waitFor(app::attemptProvider("e1"), [](const auto& v) { return v.hasValue() && v.valueOrNull()->has_value(); }));
  EXPECT_EQ((*container->read(app::attemptProvider("e1")).valueOrNull())->id, "e1_" + ann);
}

TEST_F(ProvidersTest, ProfileIsCreatedForAnAccountWithoutOneBeforeItIsFollowed) {
  // Carl's account is created without a profile, unlike those from addStudent, so the provider has
  // to create one.
  const identity::Account carl = identity->createAccount(QStringLiteral("carl@example.com"), kPassword, "Carl");
  signIn("carl@example.com");
  ASSERT_TRUE(waitFor(app::userProfileProvider, [](const auto& v) { return v.hasValue() && v.valueOrNull()->has_value(); }));
  const UserModel profile = **container->read(app::userProfileProvider).valueOrNull();
  EXPECT_EQ(profile.id, carl.uid);
  EXPECT_EQ(profile.role, QStringLiteral("student"));
  EXPECT_TRUE(profile.rollNo.has_value());
  // The profile document exists in the store after sign-in.
  EXPECT_TRUE(store->get("users/" + carl.uid).exists);

  // Later changes of the document arrive as they happen.
  store->commit({{plugins::WriteOp::Merge, "users/" + carl.uid, {{"onboardingCompleted", true}}, {}}}, {});
  ASSERT_TRUE(waitFor(app::userProfileProvider, [](const auto& v) {
    return v.hasValue() && v.valueOrNull()->has_value() && (*v.valueOrNull())->onboardingCompleted;
  }));
}

TEST_F(ProvidersTest, AdminListsAndPerStudentFamilies) {
  addStudent("cleo@example.com", "Cleo", false);     // blocked
  addStudent("dev@example.com", "Dev", std::nullopt);  // no "isActive": in neither list
  // Bob gets 15 more attempts starting at 100 to 114, and five extra students are created at 200
  // to 204.
  for (int i = 0; i < 15; ++i)
    seed(QStringLiteral("attempts/x%1_%2").arg(i).arg(bob), attempt(QStringLiteral("x%1").arg(i), bob, "Bob", 100 + i));
  for (int i = 0; i < 5; ++i)
    seed(QStringLiteral("users/extra%1").arg(i),
         {{"name", "Extra"}, {"role", "student"}, {"isActive", true}, {"createdAt", Value(at(200 + i))}});
  signIn("admin@example.com");

  struct ListCase {
    const char* name;
    std::function<std::optional<QStringList>()> read;
    std::function<void(const QStringList&)> check;
  };
  // Gives nullopt while loading or without a value, which runUntil treats as "not yet".
  auto names = [this](const state::StreamProvider<QList<UserModel>>& p) -> std::optional<QStringList> {
    const auto v = container->read(p);
    if (v.isLoading() || !v.hasValue()) return std::nullopt;
    QStringList out;
    for (const auto& u : *v.valueOrNull()) out << u.name;
    return out;
  };
  // The expected lists follow the seeded times. There are ten users: admin, Ann, Bob, Cleo, Dev
  // and five extras. The recent users are the extras, then Dev at 103, who is newer than Cleo at
  // 102. The twelve recent attempts run from x14 (114) down to x3 (103), which leaves out x0 to x2
  // and the early e-attempts.
  const ListCase cases[] = {
      {"active users", [&] { return names(app::activeUsersProvider); },
       [](const QStringList& n) {
         EXPECT_TRUE(n.contains("Ann") && n.contains("Bob") && n.contains("Admin"));
         EXPECT_FALSE(n.contains("Cleo") || n.contains("Dev"));
       }},
      {"blocked users", [&] { return names(app::pendingUsersProvider); },
       [](const QStringList& n) { EXPECT_EQ(n, QStringList{"Cleo"}); }},
      {"all users", [&] { return names(app::allUsersProvider); },
       [](const QStringList& n) { EXPECT_EQ(n.size(), 10); }},
      {"recent users", [&] { return names(app::recentUsersProvider); },
       [](const QStringList& n) { EXPECT_EQ(n, QStringList(5, "Extra") << "Dev"); }},
      {"recent attempts",
       [&]() -> std::optional<QStringList> {
         const auto v = container->read(app::recentAttemptsProvider);
         if (v.isLoading() || !v.hasValue()) return std::nullopt;
         return idsOf(*v.valueOrNull());
       },
       [this](const QStringList& ids) {
         ASSERT_EQ(ids.size(), 12);
         EXPECT_EQ(ids.first(), "x14_" + bob);  // latest start first
         EXPECT_EQ(ids.last(), "x3_" + bob);
       }},
      {"one student's attempts",
       [&]() -> std::optional<QStringList> {
         const auto v = container->read(app::studentAttemptsProvider(ann));
         if (v.isLoading() || !v.hasValue()) return std::nullopt;
         return idsOf(*v.valueOrNull());
       },
       [this](const QStringList& ids) { EXPECT_EQ(ids, (QStringList{"e2_" + ann, "e1_" + ann})); }},
      {"one student's orders",
       [&]() -> std::optional<QStringList> {
         const auto v = container->read(app::studentOrdersProvider(ann));
         if (v.isLoading() || !v.hasValue()) return std::nullopt;
         return idsOf(*v.valueOrNull());
       },
       [this](const QStringList& ids) { EXPECT_EQ(ids, QStringList{"e1_" + ann}); }},
      {"another student's sessions",
       [&]() -> std::optional<QStringList> {
         const auto v = container->read(app::userSessionsProvider(bob));
         if (v.isLoading() || !v.hasValue()) return std::nullopt;
         return idsOf(*v.valueOrNull());
       },
       [](const QStringList& ids) { EXPECT_EQ(ids, QStringList{"s2"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<QStringList> got;
    // got is assigned inside the condition, so the last successful read is what gets checked.
    ASSERT_TRUE(runUntil([&] { return (got = c.read()).has_value(); })) << c.name;
    c.check(*got);
  }
}

TEST_F(ProvidersTest, DashboardListsAreNewestFirst) {
  // These orders are created at 9 and 7 and Ann's at 5, so newest first gives e2_bob, e1_bob,
  // e1_ann.
  seed("orders/e2_" + bob, order("e2", bob, "verified", 99, 9));
  seed("orders/e1_" + bob, order("e1", bob, "rejected", 99, 7));
  signIn("admin@example.com");
  ASSERT_TRUE(waitFor(app::dashboardOrdersProvider, [](const auto& v) { return !v.isLoading() && v.hasValue(); }));
  EXPECT_EQ(idsOf(container->read(app::dashboardOrdersProvider).requireValue()),
            (QStringList{"e2_" + bob, "e1_" + bob, "e1_" + ann}));
  ASSERT_TRUE(waitFor(app::allOrdersProvider, [](const auto& v) { return !v.isLoading() && v.hasValue(); }));
  // The full list counts all three orders, whatever their status.
  EXPECT_EQ(container->read(app::allOrdersProvider).requireValue().size(), 3);
}

// The dashboard and the per-student admin views may first be read while nobody is signed in
// (the store refuses them then); signing in must bring them back without an invalidation.
TEST_F(ProvidersTest, AdminViewsRecoverWhenTheAdminSignsIn) {
  // Wraps a reader into a pair of flags: settled, and settled with a value and no error.
  auto stateOf = [this](auto read) {
    return [this, read]() -> std::pair<bool, bool> {  // {settled, has a fresh value}
      const auto v = read();
      return {!v.isLoading(), !v.isLoading() && v.hasValue() && !v.hasError()};
    };
  };
  const std::pair<const char*, std::function<std::pair<bool, bool>()>> cases[] = {
      {"recentUsersProvider", stateOf([this] { return container->read(app::recentUsersProvider); })},
      {"dashboardOrdersProvider", stateOf([this] { return container->read(app::dashboardOrdersProvider); })},
      {"recentAttemptsProvider", stateOf([this] { return container->read(app::recentAttemptsProvider); })},
      {"dashboardCountsProvider", stateOf([this] { return container->read(app::dashboardCountsProvider); })},
      {"orphanSubmissionsProvider", stateOf([this] { return container->read(app::orphanSubmissionsProvider); })},
      {"userSessionsProvider", stateOf([this] { return container->read(app::userSessionsProvider(bob)); })},
      {"studentAttemptsProvider", stateOf([this] { return container->read(app::studentAttemptsProvider(ann)); })},
      {"studentOrdersProvider", stateOf([this] { return container->read(app::studentOrdersProvider(ann)); })},
  };
  for (const auto& [name, read] : cases) {
    SCOPED_TRACE(name);
    // Nobody is signed in yet; each view must first settle.
    ASSERT_TRUE(runUntil([&] { return read().first; }));
    // A settled state without a fresh value is what the store's refusal looks like.
    EXPECT_FALSE(read().second) << "readable while signed out";
  }

  signIn("admin@example.com");
  for (const auto& [name, read] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(runUntil([&] { return read().second; }));
  }
  EXPECT_EQ(idsOf(container->read(app::studentOrdersProvider(ann)).requireValue()), QStringList{"e1_" + ann});
  EXPECT_EQ(idsOf(container->read(app::userSessionsProvider(bob)).requireValue()), QStringList{"s2"});
}

TEST_F(ProvidersTest, OrphanCountIsComputedOncePerCreation) {
  // Two orphans: one names an exam with no document, and one has no examId at all.
  seed("attempts/gone_" + ann, attempt("gone", ann, "Ann", 70, "submitted"));
  seed("attempts/noexam", {{"studentId", ann}, {"status", "submitted"}, {"startedAt", Value(at(71))}});
  signIn("admin@example.com");
  ASSERT_TRUE(waitFor(app::orphanSubmissionsProvider, [](const auto& v) { return !v.isLoading() && v.hasValue(); }));
  EXPECT_EQ(container->read(app::orphanSubmissionsProvider).requireValue(), 2);

  seed("attempts/gone2_" + bob, attempt("gone2", bob, "Bob", 72, "submitted"));
  // A third orphan is seeded, but reading again still gives 2. Only the invalidation below
  // recomputes, which then gives 3.
  state::AsyncValue<int64_t> kept = container->read(app::orphanSubmissionsProvider);
  EXPECT_EQ(kept.requireValue(), 2);  // not recomputed by itself
  container->invalidate(app::orphanSubmissionsProvider);
  ASSERT_TRUE(waitFor(app::orphanSubmissionsProvider,
                      [](const auto& v) { return !v.isLoading() && v.hasValue() && *v.valueOrNull() == 3; }));
}

TEST_F(ProvidersTest, AFailedAuthStreamFailsItsDependantsWithTheSameError) {
  // A fresh container overrides the auth provider with a stream that fails at once. Every
  // dependant must then settle with the same error code.
  container = std::make_unique<state::ProviderContainer>(std::vector<state::Override>{state::overrideWith(
      app::authStateProvider, [](state::Ref&) {
        return Stream<std::optional<cloud::User>>::error(
            std::make_exception_ptr(CloudException(QStringLiteral("unavailable"), QStringLiteral("auth is down"))));
      })});
  auto errorOf = [this](auto read) {
    return [this, read]() -> std::exception_ptr {
      const auto v = read();
      // nullptr while loading, so runUntil keeps polling until an error appears.
      return v.isLoading() ? nullptr : v.error();
    };
  };
  const std::pair<const char*, std::function<std::exception_ptr()>> cases[] = {
      {"userProfileProvider", errorOf([this] { return container->read(app::userProfileProvider); })},
      {"myAttemptsProvider", errorOf([this] { return container->read(app::myAttemptsProvider); })},
      {"myOrdersProvider", errorOf([this] { return container->read(app::myOrdersProvider); })},
      {"mySessionsProvider", errorOf([this] { return container->read(app::mySessionsProvider); })},
      {"attemptProvider", errorOf([this] { return container->read(app::attemptProvider("e1")); })},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    std::exception_ptr e;
    ASSERT_TRUE(runUntil([&] { return (e = error()) != nullptr; }));
    EXPECT_EQ(errorCode(e), QStringLiteral("unavailable"));
  }
}

TEST_F(ProvidersTest, StudentTabStartsAtZeroAndKeepsWhatTheShellSets) {
  // A plain state provider: it starts at 0 and holds whatever setState writes.
  EXPECT_EQ(container->read(app::studentTabProvider), 0);
  container->setState(app::studentTabProvider, 2);
  EXPECT_EQ(container->read(app::studentTabProvider), 2);
}

}  // namespace
}  // namespace zel::test::providers
