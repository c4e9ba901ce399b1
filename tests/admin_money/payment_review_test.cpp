// The payment review: every order reachable however many there are, the store's counts, the
// search, and the decisions with their dialogs and toasts.
#include <QLabel>
#include <atomic>
#include <QTabBar>

#include "app/providers/providers.h"
#include "app/screens/admin/admin_list_body.h"
#include "app/screens/admin/order_actions.h"
#include "app/screens/admin/orders_screen.h"
#include "app/widgets/admin/paged_list.h"
#include "money_fixture.h"
#include "platform/base/errors.h"

namespace zel::test::money {
namespace {

using app::OrdersScreen;

TEST(PaymentReviewTexts, FriendlyErrorsAndSearch) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"Exception: This order is no longer pending — refresh and check the current UTR before verifying.", "Verify failed.",
       "This order is no longer pending — refresh and check the current UTR before verifying."},
      {"Exception:   ", "Reject failed.", "Reject failed."},
      {"[permission-denied] Missing or insufficient permissions.", "Delete failed.", "Delete failed."},
  };
  for (const auto& [error, fallback, toast] : cases)
    EXPECT_EQ(OrdersScreen::_friendlyError(error, fallback), QString::fromUtf8(toast)) << error;

  app::OrderModel o;
  o.studentName = "RAVI KUMAR";
  o.examTitle = "Physics Mock";
  o.utr = "40123ABC";
  EXPECT_TRUE(OrdersScreen::matches(o, "  Ravi "));
  EXPECT_TRUE(OrdersScreen::matches(o, "mock"));
  EXPECT_TRUE(OrdersScreen::matches(o, "0123"));
  EXPECT_FALSE(OrdersScreen::matches(o, "abc"));  // the reference as stored, against the lower-cased query

  // A verified order's delete dialog says the student loses access.
  o.amountInr = 499;
  o.status = "verified";
  EXPECT_TRUE(app::deleteDialogText(o).contains("loses access"));
  o.status = "rejected";
  EXPECT_TRUE(app::deleteDialogText(o).endsWith("The student would be able to submit a new UTR for this exam."));
}

class PaymentReviewTest : public MoneyFixture {
 protected:
  void SetUp() override {
    MoneyFixture::SetUp();
    seedPricedExam();
    makeUser("office@school.edu", "Office", "admin");
  }
  OrdersScreen* open() {
    auto* screen = new OrdersScreen();
    pages->push(screen);
    return screen;
  }
  static QStringList ids(const OrdersScreen* s) {
    QStringList out;
    for (const auto& o : s->shownOrders()) out << o.id;
    return out;
  }
};

// 295 pending orders: the newest 200 are live, the rest page in under them, the counts are
// the store's, and a search finds the oldest order, which the live window never held.
TEST_F(PaymentReviewTest, EveryOrderIsReachable) {
  TestWorld::Docs docs;
  for (int i = 0; i < 300; ++i) {
    docs.push_back({QStringLiteral("orders/ex_s%1").arg(i, 3, 10, QLatin1Char('0')),
                    {{"examId", "ex"}, {"studentId", QStringLiteral("s%1").arg(i)},
                     {"studentName", QStringLiteral("Student %1").arg(i, 3, 10, QLatin1Char('0'))},
                     {"examTitle", "Physics Mock 1"}, {"amountInr", 499},
                     {"utr", QStringLiteral("4000000%1").arg(i, 5, 10, QLatin1Char('0'))},
                     {"status", i < 5 ? "verified" : "pending"}, {"createdAt", Value(Timestamp{1760000000 + i, 0})}}});
  }
  seedAll(docs);
  switchTo("office@school.edu");
  auto* screen = open();
  ASSERT_TRUE(runUntil([&] { return screen->tabBar()->tabText(0) == "Pending (295)"; }));
  EXPECT_EQ(screen->tabBar()->tabText(1), "Verified (5)");
  EXPECT_EQ(screen->tabBar()->tabText(3), "All (300)");
  auto* footer = screen->body()->footer();
  // The window and the first older page; more to come.
  ASSERT_TRUE(runUntil([&] { return screen->shownOrders().size() == 250 && footer->state() == app::PagedListFooter::State::more; }));
  EXPECT_TRUE(screen->findChild<QWidget*>("capBanner")->isVisibleTo(screen));
  while (footer->state() == app::PagedListFooter::State::more) {
    emit footer->loadMore();
    ASSERT_TRUE(runUntil([&] { return footer->state() != app::PagedListFooter::State::loading; }));
  }
  EXPECT_EQ(footer->state(), app::PagedListFooter::State::end);
  const QStringList all = ids(screen);
  EXPECT_EQ(all.size(), 295);
  EXPECT_EQ(QSet<QString>(all.begin(), all.end()).size(), 295);
  EXPECT_EQ(all.front(), "ex_s299");
  EXPECT_EQ(all.back(), "ex_s005");

  // The oldest pending order by its reference, and by a name, found in the store.
  screen->setSearch("400000000005");
  ASSERT_TRUE(runUntil([&] { return ids(screen) == QStringList{"ex_s005"}; }));
  screen->setSearch("student 00");
  ASSERT_TRUE(runUntil([&] { return ids(screen).size() == 5 && footer->state() == app::PagedListFooter::State::end; }));
  screen->setSearch("nobody at all");
  ASSERT_TRUE(runUntil([&] { return screen->body()->shown() == "empty"; }));
  EXPECT_EQ(screen->findChild<QWidget*>("listEmpty")->property("title").toString(), "No orders matched.");
}

TEST_F(PaymentReviewTest, DecisionsAskFirstAndActOnWhatWasSeen) {
  const QString ria = makeUser("ria@example.com", "Ria Sharma");
  seedOrder("ex", ria, "Ria Sharma", "401234567890", "pending", 399);
  switchTo("office@school.edu");
  auto* screen = open();
  ASSERT_TRUE(runUntil([&] { return screen->shownOrders().size() == 1; }));
  QWidget* card = nullptr;
  ASSERT_TRUE(runUntil([&] {
    for (auto* c : screen->findChildren<QWidget*>("orderCard")) {
      if (c->isVisibleTo(screen)) card = c;
    }
    return card != nullptr;
  }));

  // The dialog shows that the exam costs more now than the order says.
  button(card, "verifyOrder")->click();
  ASSERT_TRUE(runUntil([&] { return modalText().contains("Exam price now: ₹499 — this order is for ₹399."); }));
  ASSERT_TRUE(answer("Verify payment?", "Cancel"));
  EXPECT_EQ(stored("orders/ex_" + ria)["status"], Value("pending"));

  // While the dialog is open, another administrator rejects the order and the student reports
  // a new reference: the Verify of the dialog (showing the old one) is refused with the
  // service's sentence.
  button(card, "verifyOrder")->click();
  ASSERT_TRUE(runUntil([&] { return modalText().contains("(UTR 401234567890)") && modalButton("Verify"); }));
  seed("orders/ex_" + ria, {{"examId", "ex"}, {"studentId", ria}, {"studentName", "Ria Sharma"}, {"examTitle", "Physics Mock 1"},
                            {"amountInr", 399}, {"utr", "999999999999"}, {"status", "pending"},
                            {"createdAt", Value(Timestamp{1760000000, 0})}});
  ASSERT_TRUE(answer("Verify payment?", "Verify"));
  ASSERT_TRUE(waitForToast("This order's UTR has changed — refresh and check the current UTR before verifying."));
  EXPECT_EQ(stored("orders/ex_" + ria)["status"], Value("pending"));

  // Delete asks, and removes.
  QWidget* fresh = nullptr;
  ASSERT_TRUE(runUntil([&] {
    for (auto* c : screen->findChildren<QWidget*>("orderCard")) {
      if (c->isVisibleTo(screen) && c->findChild<QLabel*>("utr")->text() == "999999999999") fresh = c;
    }
    return fresh != nullptr;
  }));
  fresh->findChild<QAbstractButton*>("deleteOrder")->click();
  ASSERT_TRUE(answer("Delete order?", "Delete"));
  ASSERT_TRUE(waitForToast("Order deleted."));
  EXPECT_FALSE(exists("orders/ex_" + ria));
}


// The older orders cannot be read for a moment: the live ones stay, and Retry walks again.
TEST_F(PaymentReviewTest, AFailedOlderPageKeepsTheRowsAndRetries) {
  TestWorld::Docs docs;
  for (int i = 0; i < 210; ++i) {
    docs.push_back({QStringLiteral("orders/ex_s%1").arg(i, 3, 10, QLatin1Char('0')),
                    {{"examId", "ex"}, {"studentId", QStringLiteral("s%1").arg(i)}, {"studentName", "S"},
                     {"examTitle", "Physics Mock 1"}, {"amountInr", 499}, {"utr", "401234567890"}, {"status", "pending"},
                     {"createdAt", Value(Timestamp{1760000000 + i, 0})}}});
  }
  seedAll(docs);
  std::atomic<bool> down{true};
  backend->beforeQuery = [&down](const QString&) {
    if (down) throw CloudException("unavailable", "The store is unreachable (test).");
  };
  switchTo("office@school.edu");
  auto* screen = open();
  auto* footer = screen->body()->footer();
  ASSERT_TRUE(runUntil([&] { return footer->state() == app::PagedListFooter::State::failed; }));
  EXPECT_EQ(screen->shownOrders().size(), 200);
  down = false;
  emit footer->loadMore();
  ASSERT_TRUE(runUntil([&] { return footer->state() == app::PagedListFooter::State::end; }));
  EXPECT_EQ(screen->shownOrders().size(), 210);
  backend->beforeQuery = nullptr;
}

}  // namespace
}  // namespace zel::test::money
