#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "app/providers/providers.h"
#include "platform/base/errors.h"
#include "providers_fixture.h"

namespace zel::test::providers {
namespace {

using app::DashboardCounts;
using namespace std::chrono_literals;

class DashboardCountsTest : public ProvidersFixture {
 protected:
  void SetUp() override {
    ProvidersFixture::SetUp();
    signIn("admin@example.com");
  }

  void seedOrder(const QString& id, const char* status, const Value& amount) {
    seed("orders/" + id, {{"status", status}, {"amountInr", amount}, {"createdAt", Value(at(1))}});
  }

  // The provider's value once a delivery satisfies pred.
  bool deliveredWhere(std::function<bool(const DashboardCounts&)> pred) {
    return waitFor(app::dashboardCountsProvider, [&](const auto& v) {
      return !v.isLoading() && !v.hasError() && v.hasValue() && pred(*v.valueOrNull());
    });
  }
  DashboardCounts current() { return *container->read(app::dashboardCountsProvider).valueOrNull(); }
  // Lets whatever the event loop still holds run, so that "nothing happened" means something.
  void settle() { pump(50); }
};

TEST_F(DashboardCountsTest, CountsEveryCounterFromTheStore) {
  addStudent("a@example.com", "A");
  addStudent("b@example.com", "B", false);  // blocked
  // A profile without "role": the app reads it as a student, the counter does not.
  seed("users/norole", {{"name", "No Role"}, {"isActive", true}});
  seedOrder("o1", "pending", Value(199));
  seedOrder("o2", "pending", Value(50));
  seedOrder("o3", "verified", Value(199.5));
  seedOrder("o4", "verified", Value(100.7));
  seedOrder("o5", "rejected", Value(1000));
  seedOrder("o6", "verified", Value("12"));  // not a number: counted, not summed
  // Free grants are verified orders at the exam's price but no revenue: marked, older
  // unmarked, and a pending order turned into a grant that kept its reference.
  seed("orders/g1", {{"status", "verified"}, {"amountInr", 499}, {"utr", "GRANTED"}, {"grantedBy", true}});
  seed("orders/g2", {{"status", "verified"}, {"amountInr", 299}, {"utr", "GRANTED"}});
  seed("orders/g3", {{"status", "verified"}, {"amountInr", 99}, {"utr", "998877665544"}, {"grantedBy", true}});
  // A blocked administrator is no blocked student.
  seed("users/oldadmin", {{"name", "Old Admin"}, {"role", "admin"}, {"isActive", false}});
  int examNo = 0;
  for (const char* s : {"draft", "published", "published", "closed", "archived"})
    seed(QStringLiteral("exams/e%1").arg(++examNo), {{"status", s}});
  seed("attempts/t1", {{"status", "submitted"}});
  seed("attempts/t2", {{"status", "submitted"}});
  seed("attempts/t3", {{"status", "in_progress"}});
  seed("attempts/t4", {{"status", "abandoned"}});

  container->read(app::dashboardCountsProvider);
  // No wait is scheduled while the fetch runs.
  EXPECT_TRUE(clock.pendingDelays().empty());
  ASSERT_TRUE(deliveredWhere([](const auto&) { return true; }));
  const DashboardCounts expected{{"students", 2},   {"blocked", 1},    {"pendingOrders", 2},  {"verifiedOrders", 6},
                                 {"revenueTotal", 300}, {"exams", 5},  {"examsDraft", 1},     {"examsPublished", 2},
                                 {"examsClosed", 1}, {"submissions", 2}, {"inProgress", 1}};
  EXPECT_EQ(current(), expected);
  EXPECT_EQ(backend->aggregates, app::dashboardQueriesPerFetch());
  std::vector<QString> keys;
  for (const auto& [k, v] : expected) keys.push_back(k);
  std::vector<QString> listed = app::dashboardCounterNames();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, keys);
  EXPECT_EQ(app::dashboardCounterNames().front(), QStringLiteral("students"));
  EXPECT_EQ(app::dashboardCounterNames().back(), QStringLiteral("inProgress"));
  EXPECT_EQ(clock.pendingDelays(), std::vector<int64_t>{app::kDashboardRefreshMs});
}

TEST_F(DashboardCountsTest, AnEmptyStoreCountsZeroEverywhere) {
  // Only the admin's own profile, which the rules need; without "isActive" it is not blocked.
  seed("users/" + adminUid, {{"role", "admin"}});
  container->read(app::dashboardCountsProvider);
  ASSERT_TRUE(deliveredWhere([](const auto&) { return true; }));
  for (const QString& name : app::dashboardCounterNames()) EXPECT_EQ(current().at(name), 0) << name.toStdString();
}

TEST_F(DashboardCountsTest, RefreshesThirtySecondsAfterEachDelivery) {
  seedOrder("o1", "pending", Value(10));
  container->read(app::dashboardCountsProvider);
  ASSERT_TRUE(deliveredWhere([](const auto& c) { return c.at("pendingOrders") == 1; }));

  seedOrder("o2", "pending", Value(10));
  clock.advance(29s);
  settle();
  EXPECT_EQ(backend->aggregates, app::dashboardQueriesPerFetch());  // too early
  EXPECT_EQ(current().at("pendingOrders"), 1);

  clock.advance(1s);
  ASSERT_TRUE(deliveredWhere([](const auto& c) { return c.at("pendingOrders") == 2; }));
  EXPECT_EQ(backend->aggregates, 2 * app::dashboardQueriesPerFetch());
  EXPECT_EQ(clock.pendingDelays(), std::vector<int64_t>{app::kDashboardRefreshMs});

  seedOrder("o3", "verified", Value(25));
  clock.advance(30s);
  ASSERT_TRUE(deliveredWhere([](const auto& c) { return c.at("verifiedOrders") == 1 && c.at("revenueTotal") == 25; }));
}

TEST_F(DashboardCountsTest, AFailedRefreshKeepsTheLastMapAndTriesAgainLater) {
  // The first refresh after the initial fetch fails, and later ones too: each keeps the map.
  seedOrder("o1", "pending", Value(10));
  container->read(app::dashboardCountsProvider);
  ASSERT_TRUE(deliveredWhere([](const auto& c) { return c.at("pendingOrders") == 1; }));
  const DashboardCounts first = current();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    backend->failAggregates = true;
    const int before = backend->aggregates;
    clock.advance(30s);
    ASSERT_TRUE(runUntil([&] { return !clock.pendingDelays().empty(); }));
    settle();
    EXPECT_EQ(backend->aggregates, before + 1);  // the first failing query ends that fetch
    const auto state = container->read(app::dashboardCountsProvider);
    EXPECT_FALSE(state.hasError());
    EXPECT_FALSE(state.isLoading());
    EXPECT_EQ(state.valueOrNull(), first);
    EXPECT_EQ(clock.pendingDelays(), std::vector<int64_t>{app::kDashboardRefreshMs});
  }

  backend->failAggregates = false;
  seedOrder("o2", "pending", Value(10));
  clock.advance(30s);
  ASSERT_TRUE(deliveredWhere([](const auto& c) { return c.at("pendingOrders") == 2; }));
}

TEST_F(DashboardCountsTest, AFailedFirstFetchIsTheProvidersErrorAndStopsTheCycle) {
  backend->failAggregates = true;
  container->read(app::dashboardCountsProvider);
  ASSERT_TRUE(waitFor(app::dashboardCountsProvider, [](const auto& v) { return v.hasError(); }));
  EXPECT_EQ(errorCode(container->read(app::dashboardCountsProvider).error()), QStringLiteral("unavailable"));
  settle();
  EXPECT_EQ(backend->aggregates, 1);
  EXPECT_TRUE(clock.pendingDelays().empty());

  // A retry starts over with a new first fetch.
  backend->failAggregates = false;
  container->invalidate(app::dashboardCountsProvider);
  ASSERT_TRUE(deliveredWhere([](const auto&) { return true; }));
  EXPECT_EQ(clock.pendingDelays(), std::vector<int64_t>{app::kDashboardRefreshMs});
}

TEST_F(DashboardCountsTest, InvalidationAndTeardownEndTheOldCycle) {
  container->read(app::dashboardCountsProvider);
  ASSERT_TRUE(deliveredWhere([](const auto&) { return true; }));
  ASSERT_EQ(clock.pendingDelays().size(), 1u);

  container->invalidate(app::dashboardCountsProvider);
  EXPECT_TRUE(clock.pendingDelays().empty());  // the old wait is gone at once
  ASSERT_TRUE(deliveredWhere([](const auto&) { return true; }));
  EXPECT_EQ(backend->aggregates, 2 * app::dashboardQueriesPerFetch());
  EXPECT_EQ(clock.pendingDelays().size(), 1u);  // one cycle, not two

  container.reset();
  EXPECT_TRUE(clock.pendingDelays().empty());
  clock.advance(60s);
  settle();
  EXPECT_EQ(backend->aggregates, 2 * app::dashboardQueriesPerFetch());
}

}  // namespace
}  // namespace zel::test::providers
