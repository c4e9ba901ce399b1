// The admin home through the real plug-ins and store: figures over more orders than any one
// list holds, grants left out of revenue, blocked students only, the orphan clean-up and the
// error state; and the pure rules behind its texts.
#include <QDateTime>
#include <QLabel>
#include <QPushButton>

#include "admin_fixture.h"
#include "app/core/date_time.h"
#include "app/providers/providers.h"
#include "app/screens/admin/admin_home.h"
#include "app/screens/auth/auth_widgets.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/plugins/embedded_backend.h"
#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"

namespace zel::test {
namespace {

using app::AdminHome;

// Twelve o'clock keeps the stamp well inside the calendar day it names, so a day count maps to one
// bar of the revenue chart.
Value noonDaysAgo(int days) {
  const QDateTime noon(QDate::currentDate().addDays(-days), QTime(12, 0));
  return app::dateValue(app::DateTime::fromQDateTime(noon));
}

class DashboardTest : public AdminFixture {
 protected:
  // The page goes to the fixture's showPage, and the pointer returned here is only used to inspect
  // the screen.
  AdminHome* open() {
    auto* home = new AdminHome;
    showPage(home);
    return home;
  }
  // This returns an empty string while there is no window or the label has not been built yet, so
  // it can be polled inside runUntil from the start.
  QString labelText(const char* name) const {
    auto* l = window ? window->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
    return l ? l->text() : QString();
  }
  // While the provider is loading or has failed, valueOrNull is empty and an empty map comes back.
  // count("revenueTotal") then stays 0 until real figures arrive.
  static app::DashboardCounts counts(state::ProviderContainer& c) {
    return c.read(app::dashboardCountsProvider).valueOrNull().value_or(app::DashboardCounts{});
  }
};

TEST_F(DashboardTest, FiguresCountEveryOrderOfTheFortnightAndLeaveGrantsOut) {
  Docs docs;
  int64_t total = 0;
  std::array<int64_t, 14> bars{};
  const auto order = [&](const QString& id, int64_t amount, const char* status, const char* utr, std::optional<int> daysAgo,
                         bool grantedBy = false) {
    // Every order is created 30 days ago, outside the fortnight. Only verifiedAt, when given, can
    // place an order on a bar.
    Value::Map o{{"examId", "e1"}, {"studentName", "S"}, {"amountInr", amount}, {"utr", utr}, {"status", status},
                 {"createdAt", noonDaysAgo(30)}};
    if (daysAgo) o["verifiedAt"] = noonDaysAgo(*daysAgo);
    if (grantedBy) o["grantedBy"] = true;
    docs.push_back({QStringLiteral("orders/") + id, o});
  };
  // 240 payments verified over the last 14 days, more than the newest 200 of any list.
  for (int i = 0; i < 240; ++i) {
    const int64_t amount = 100 + i % 7;
    // i % 14 spreads the 240 orders over days 0 to 13, so each day gets 17 or 18 of them, and
    // amounts cycle from 100 to 106.
    order(QStringLiteral("p%1").arg(i), amount, "verified", "512345678901", i % 14);
    total += amount;
    // Bar 13 is today and bar 0 is thirteen days ago. For example, i = 0 is verified 0 days ago
    // and goes into bars[13], while i = 13 goes into bars[0].
    bars[size_t(13 - i % 14)] += amount;
  }
  // Older payments count in the total only.
  for (int i = 0; i < 10; ++i) {
    // These are verified 14 to 23 days ago, beyond the last bar, so they are added to total but to
    // no bar.
    order(QStringLiteral("old%1").arg(i), 1000, "verified", "512345678901", 14 + i);
    total += 1000;
  }
  // Grants: marked, older unmarked ones, and pending orders turned into grants.
  for (int i = 0; i < 21; ++i) {
    const int kind = i % 3;
    // kind 0 is marked grantedBy with utr "GRANTED", kind 1 has utr "GRANTED" without the mark,
    // and kind 2 is marked but has a numeric utr. None of the 21 is added to total or bars, so
    // both the mark and the utr must keep an order out of revenue.
    order(QStringLiteral("g%1").arg(i), 5000, "verified", kind == 2 ? "712345678901" : "GRANTED", i % 14, kind != 1);
  }
  // Pending and rejected orders have no verifiedAt. Only the four pending ones show up, as
  // pendingOrders.
  for (int i = 0; i < 4; ++i) order(QStringLiteral("w%1").arg(i), 300, "pending", "812345678901", std::nullopt);
  order("r0", 300, "rejected", "912345678901", std::nullopt);
  seedAll(docs);
  for (int i = 0; i < 10; ++i) seedStudent(QStringLiteral("s%1").arg(i), QStringLiteral("Student %1").arg(i));
  // The third argument false seeds the student as blocked, and the figures below expect exactly
  // these three.
  for (int i = 0; i < 3; ++i) seedStudent(QStringLiteral("b%1").arg(i), QStringLiteral("Blocked %1").arg(i), false);
  // Blocked administrators are no blocked students.
  for (int i = 0; i < 2; ++i)
    seed(QStringLiteral("users/a%1").arg(i), {{"name", "Old admin"}, {"role", "admin"}, {"isActive", false}});

  open();
  auto& c = *container;
  // The counts and the revenue days come from separate providers, so both must have arrived before
  // either is read.
  ASSERT_TRUE(runUntil([&] { return counts(c).count("revenueTotal") && c.read(app::dashboardRevenueProvider).hasValue(); }));
  const app::DashboardCounts figures = counts(c);
  EXPECT_EQ(figures.at("revenueTotal"), total);
  // 13 is the 10 active students plus the 3 blocked ones. The two inactive admins count in neither
  // figure.
  EXPECT_EQ(figures.at("students"), 13);
  EXPECT_EQ(figures.at("blocked"), 3);
  // 271 is 240 recent, 10 older and 21 grants. Grants count as verified orders even though they
  // add no revenue.
  EXPECT_EQ(figures.at("verifiedOrders"), 271);
  EXPECT_EQ(figures.at("pendingOrders"), 4);
  const app::RevenueDays days = *c.read(app::dashboardRevenueProvider).valueOrNull();
  EXPECT_EQ(days.bars, bars);
  EXPECT_EQ(days.today, bars[13]);

  // The labels are built from the providers, possibly later, so their text is polled rather than
  // read once.
  ASSERT_TRUE(runUntil([&] { return labelText("revenueTotal") == QStringLiteral("Total ") + AdminHome::inr(total); }))
      << labelText("revenueTotal").toStdString();
  EXPECT_EQ(labelText("revenueToday"), QStringLiteral("Today ") + AdminHome::inr(bars[13]));
  QStringList captions;
  for (QLabel* l : window->findChildren<QLabel*>(QStringLiteral("caption"))) captions << l->text();
  // The caption subtracts blocked from all students: 13 - 3 gives "10 of 13 active".
  EXPECT_TRUE(captions.contains(QStringLiteral("10 of 13 active"))) << captions.join('|').toStdString();
}

// Orders verified before "verifiedAt" was written count on the day they were made; and the
// bars and "Today" follow a verification made by another connection while the dashboard is open.
TEST_F(DashboardTest, BarsCountOlderOrdersByCreationAndFollowNewVerifications) {
  const auto order = [](int64_t amount, const char* status, std::optional<int> createdDaysAgo) {
    Value::Map o{{"examId", "e1"}, {"studentName", "S"}, {"amountInr", amount}, {"utr", "512345678901"}, {"status", status}};
    if (createdDaysAgo) o["createdAt"] = noonDaysAgo(*createdDaysAgo);
    return o;
  };
  // legacy was created 2 days ago, so it goes into bars[11]. ancient was created 20 days ago,
  // beyond the fortnight. undated has no date at all, and waiting is still pending, so neither
  // shows on any bar.
  seedAll({{"orders/legacy", order(700, "verified", 2)},
           {"orders/ancient", order(900, "verified", 20)},
           {"orders/undated", order(300, "verified", std::nullopt)},
           {"orders/waiting", order(450, "pending", 1)}});
  open();
  auto& c = *container;
  ASSERT_TRUE(runUntil([&] { return c.read(app::dashboardRevenueProvider).hasValue(); }, 60000));
  std::array<int64_t, 14> bars{};
  bars[11] = 700;
  EXPECT_EQ(c.read(app::dashboardRevenueProvider).valueOrNull()->bars, bars);
  // Nothing is dated today yet, so "Today" must read the rupee text for 0.
  ASSERT_TRUE(runUntil([&] { return labelText("revenueToday") == QStringLiteral("Today ") + AdminHome::inr(0); }));

  // A second backend on the same store file stands in for another connection. Its commit reaches
  // the dashboard only through the store, not through this container.
  std::shared_ptr<plugins::EmbeddedBackend> other = plugins::EmbeddedBackend::open(dir.filePath(QStringLiteral("store.db")));
  Value::Map verified = order(450, "verified", 1);
  // The order was created a day ago but is verified now. The bar follows verifiedAt, so the 450
  // lands in bars[13], not bars[12].
  verified["verifiedAt"] = app::dateValue(app::DateTime::fromQDateTime(QDateTime::currentDateTime()));
  other->commit({{plugins::WriteOp::Set, QStringLiteral("orders/waiting"), verified, {}}}, {});
  ASSERT_TRUE(runUntil([&] { return labelText("revenueToday") == QStringLiteral("Today ") + AdminHome::inr(450); }, 60000))
      << labelText("revenueToday").toStdString();
  bars[13] = 450;
  EXPECT_EQ(c.read(app::dashboardRevenueProvider).valueOrNull()->bars, bars);
}

// Both "gone" attempts point at an exam that is never seeded, so they are the two orphans. The
// "kept" attempt belongs to an existing exam.
TEST_F(DashboardTest, OrphanCleanUpAsksPurgesAndRefreshes) {
  seed("exams/kept", examDoc("Kept", 1));
  seed("attempts/kept_s1", {{"examId", "kept"}, {"studentId", "s1"}, {"status", "submitted"}, {"startedAt", noonDaysAgo(1)}});
  seed("attempts/gone_s1", {{"examId", "gone"}, {"studentId", "s1"}, {"status", "submitted"}, {"startedAt", noonDaysAgo(2)}});
  seed("attempts/gone_s2", {{"examId", "gone"}, {"studentId", "s2"}, {"status", "submitted"}, {"startedAt", noonDaysAgo(3)}});
  open();
  QPushButton* cleanUp = nullptr;
  // The assignment inside the condition keeps the button found on the poll that succeeds. The
  // button only appears once orphans have been counted.
  ASSERT_TRUE(runUntil([&] { return (cleanUp = window->findChild<QPushButton*>(QStringLiteral("cleanUpButton"))); }));
  cleanUp->click();
  answer("purgeOrphansDialog", true);
  ASSERT_TRUE(runUntil([&] { return shownBarText() == QLatin1String("2 orphaned submission(s) removed."); }));
  EXPECT_FALSE(exists("attempts/gone_s1"));
  EXPECT_FALSE(exists("attempts/gone_s2"));
  EXPECT_TRUE(exists("attempts/kept_s1"));
  // After the purge no orphans remain, so the clean-up button must leave the dashboard.
  ASSERT_TRUE(runUntil([&] { return !window->findChild<QPushButton*>(QStringLiteral("cleanUpButton")); }));
}

TEST_F(DashboardTest, FailedCountersShowTheErrorAndRetryBringsTheDashboardBack) {
  // With aggregate queries failing, the counts provider ends in an error and the page shows its
  // error view instead of the stat grid.
  backend->failAggregates = true;
  open();
  ASSERT_TRUE(runUntil([&] { return window->findChild<QWidget*>(QStringLiteral("dashboardError")) != nullptr; }));
  // Failures are turned off before retry so that the retried load can succeed.
  backend->failAggregates = false;
  QPushButton* retry = nullptr;
  for (QPushButton* b : window->findChild<QWidget*>(QStringLiteral("dashboardError"))->findChildren<QPushButton*>())
    retry = b;
  ASSERT_TRUE(retry);
  retry->click();
  ASSERT_TRUE(runUntil([&] { return window->findChild<QWidget*>(QStringLiteral("statGrid")) != nullptr; }));
}

TEST(AdminHomeText, CompactRupeesAndTheStudentsCaption) {
  // Below 1000 the sum is shown plainly. Up to 9999 it shows thousands with one decimal, so 9999
  // rounds to "10.0k". From 10000 it shows whole thousands, so 99999 gives "100k". From 100000 it
  // shows lakhs with one decimal, and from 10000000 it shows millions.
  const std::pair<int64_t, const char*> rupees[] = {{999, "₹999"},      {1000, "₹1.0k"},     {9999, "₹10.0k"},
                                                    {10000, "₹10k"},    {99999, "₹100k"},    {100000, "₹1.0L"},
                                                    {9999999, "₹100.0L"}, {10000000, "₹10.0M"}, {0, "₹0"}};
  for (const auto& [amount, text] : rupees) EXPECT_EQ(AdminHome::inr(amount), QString::fromUtf8(text)) << amount;
  EXPECT_EQ(AdminHome::studentsCaption(25, 0), QStringLiteral("All 25 active"));
  EXPECT_EQ(AdminHome::studentsCaption(25, 3), QStringLiteral("22 of 25 active"));
  // More blocked students than students gives 0 active, never a negative number.
  EXPECT_EQ(AdminHome::studentsCaption(2, 5), QStringLiteral("0 of 2 active"));
  EXPECT_EQ(AdminHome::attentionTexts({}, 0), QStringList{QStringLiteral("All clear — nothing needs attention.")});
  // The orphan count is a separate argument from the counts map. Each non-zero figure adds one
  // line, and with none the single all-clear line is returned.
  EXPECT_EQ(AdminHome::attentionTexts({{"pendingOrders", 2}, {"inProgress", 1}}, 3),
            (QStringList{"2 payment(s) waiting for verification", "1 exam attempt(s) running right now",
                         "3 orphaned submission(s) belong to exams that were already deleted."}));
}

TEST(AdminHomeText, ActivitiesNameGrantsAndDeletedExamsAndPutUndatedLast) {
  // t turns whole seconds into a DateTime through microseconds, so a larger argument means a later
  // time.
  const auto t = [](int s) { return app::DateTime::fromMicros(int64_t(s) * 1000000); };
  app::OrderModel grant;
  grant.status = "verified";
  grant.utr = "412345678901";
  grant.grantedBy = true;
  grant.examTitle = "NDA Drill";
  grant.studentName = "Kabir";
  grant.amountInr = 499;
  grant.createdAt = t(30);
  app::OrderModel paid = grant;
  paid.grantedBy = false;
  paid.createdAt = t(20);
  app::AttemptModel orphan;
  orphan.examId = "gone-exam";
  orphan.studentName = "Riya";
  orphan.status = "submitted";
  orphan.startedAt = t(40);
  app::UserModel undated;
  undated.name = "Ishaan";
  // The rows come newest first: the orphan at 40, the grant at 30, the payment at 20, and the
  // undated registration last. The orphan's exam id is not in the titles map, so the raw id
  // appears in its title.
  const auto rows = AdminHome::activities({undated}, {paid, grant}, {orphan}, {{"other", "Other"}});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].title, QStringLiteral("Riya submitted gone-exam"));
  EXPECT_EQ(rows[1].title, QStringLiteral("Access granted · NDA Drill"));
  EXPECT_EQ(rows[1].icon, QStringLiteral("card_giftcard"));
  EXPECT_EQ(rows[2].title, QStringLiteral("Payment verified · NDA Drill"));
  EXPECT_EQ(rows[3].title, QStringLiteral("Ishaan registered"));
}

// 640 pixels is the widest width that still gets two columns, and 641 already gets three.
TEST(AdminHomeLayout, AWindowOf640PixelsUsesTwoColumns) {
  AdminHome::Inputs in;
  in.counts = state::AsyncValue<app::DashboardCounts>::data({{"students", 4}});
  std::unique_ptr<AdminHome> home(AdminHome::detached(in));
  auto* grid = home->findChild<QWidget*>(QStringLiteral("statGrid"));
  ASSERT_TRUE(grid);
  // The static_cast relies on the stat grid's layout being an AdaptiveGrid.
  auto* layout = static_cast<app::AdaptiveGrid*>(grid->layout());
  for (const auto& [width, columns] : {std::pair{640, 2}, std::pair{641, 3}, std::pair{500, 2}, std::pair{1280, 3}}) {
    home->resize(width, 900);
    // shapeFor is asked for the width directly, so the expected column count does not depend on
    // when the resize is applied.
    EXPECT_EQ(layout->shapeFor(width).columns, columns) << width;
  }
}

// The admin home has the bar every other page has: the page's own colour, no border of its
// own, on the dashboard and on its error view alike.
TEST(AdminHomeLayout, DashboardAndErrorUseTheAppsPageBar) {
  AdminHome::Inputs loaded;
  loaded.counts = state::AsyncValue<app::DashboardCounts>::data({{"students", 4}});
  AdminHome::Inputs failed;
  failed.counts = state::AsyncValue<app::DashboardCounts>::error(std::make_exception_ptr(std::runtime_error("x")));
  // The error view has the same bar but must lack the settings and sign-out buttons, which the
  // actions flag expects.
  for (const auto& [name, in, actions] : {std::tuple{"dashboard", loaded, true}, std::tuple{"error", failed, false}}) {
    SCOPED_TRACE(name);
    std::unique_ptr<AdminHome> home(AdminHome::detached(in));
    home->resize(900, 700);
    auto* bar = home->findChild<app::PageBar*>(QStringLiteral("adminAppBar"));
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->title(), QStringLiteral("Admin Panel"));
    // An empty style sheet, no auto fill and no styled-background attribute mean the bar paints
    // nothing of its own over the page colour.
    EXPECT_TRUE(bar->styleSheet().isEmpty());
    EXPECT_FALSE(bar->autoFillBackground());
    EXPECT_FALSE(bar->testAttribute(Qt::WA_StyledBackground));
    EXPECT_EQ(bar->findChild<QWidget*>(QStringLiteral("settingsButton")) != nullptr, actions);
    EXPECT_EQ(bar->findChild<QWidget*>(QStringLiteral("signOutButton")) != nullptr, actions);
  }
}

}  // namespace
}  // namespace zel::test
