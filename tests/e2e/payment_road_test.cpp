// The money road end to end, through the real plug-ins, store and screens: a student reports a
// UPI reference on the purchase page, an administrator verifies it in the payment review, the
// exam opens; the same reference cannot pay for a second student's order; a rejected order is
// reported again; a grant from the student sheet opens an exam without payment.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>

#include "app/providers/providers.h"
#include "app/screens/admin/orders_screen.h"
#include "app/screens/admin/student_detail_sheet.h"
#include "app/screens/admin/students_screen.h"
#include "app/screens/student/buy_screen.h"
#include "app/screens/student/exam_detail_screen.h"
#include "money_fixture.h"
#include "platform/ui/qr_view.h"

namespace zel::test::money {
namespace {

class PaymentRoadTest : public MoneyFixture {
 protected:
  void SetUp() override {
    MoneyFixture::SetUp();
    exam = seedPricedExam();
    seedUpi();
    ria = makeUser("ria@example.com", "Ria Sharma");
    ravi = makeUser("ravi@example.com", "Ravi Kumar");
    admin = makeUser("office@school.edu", "Office", "admin");
  }

  app::ExamDetailScreen* openDetail(const app::ExamModel& e) {
    auto* detail = new app::ExamDetailScreen(e);
    pages->push(detail);
    EXPECT_TRUE(runUntil([&] { return !detail->actionButton()->property("fullText").toString().isEmpty() &&
                                      container->read(app::myOrdersProvider).hasValue(); }));
    return detail;
  }
  QString actionOf(app::ExamDetailScreen* detail) {
    pump(30);
    return detail->actionButton()->property("fullText").toString();
  }

  // From the exam page to a reported reference, as the student does it.
  void report(const QString& utr) {
    auto* detail = openDetail(exam);
    ASSERT_TRUE(runUntil([&] { return actionOf(detail) == "Buy for ₹499"; }));
    detail->actionButton()->click();
    ASSERT_TRUE(runUntil([&] { return qobject_cast<app::BuyScreen*>(pages->top()) != nullptr; }));
    auto* buy = qobject_cast<app::BuyScreen*>(pages->top());
    ASSERT_TRUE(runUntil([&] { return buy->findChild<ui::QrView*>("upiQr") && container->read(app::userProfileProvider).hasValue(); }));
    EXPECT_TRUE(buy->findChild<ui::QrView*>("upiQr")->text().contains("&am=499&cu=INR"));
    buy->utrField()->clear();
    QTest::keyClicks(buy->utrField(), utr);
    buy->submitButton()->click();
    ASSERT_TRUE(waitForToast("Payment reported! The admin will verify it shortly."));
    ASSERT_TRUE(runUntil([&] { return qobject_cast<app::ExamDetailScreen*>(pages->top()) != nullptr; }));
    // Until the administrator decides, the exam still asks to be bought.
    EXPECT_TRUE(runUntil([&] { return actionOf(qobject_cast<app::ExamDetailScreen*>(pages->top())) == "Buy for ₹499"; }));
  }

  app::OrdersScreen* openPayments() {
    auto* screen = new app::OrdersScreen();
    pages->push(screen);
    EXPECT_TRUE(runUntil([&] { return screen->tabBar()->tabText(0) != "Pending (0)"; }));
    return screen;
  }
  QWidget* cardOf(QWidget* screen, const QString& orderId) {
    for (auto* w : screen->findChildren<QWidget*>("orderCard")) {
      if (w->property("orderId").toString() == orderId && w->isVisibleTo(screen)) return w;
    }
    return nullptr;
  }

  app::ExamModel exam;
  QString ria, ravi, admin;
};

TEST_F(PaymentRoadTest, AReferenceIsReportedVerifiedAndOpensTheExamOnce) {
  // Ria pays and reports her reference.
  switchTo("ria@example.com");
  report("401234567890");
  EXPECT_EQ(stored("orders/ex_" + ria)["status"], Value("pending"));
  EXPECT_EQ(stored("orders/ex_" + ria)["amountInr"], Value(499));

  // Ravi reports the very same reference for his order.
  switchTo("ravi@example.com");
  report("401234567890");

  // The administrator sees both pending and verifies Ria's.
  switchTo("office@school.edu");
  auto* payments = openPayments();
  ASSERT_TRUE(runUntil([&] { return cardOf(payments, "ex_" + ria) && cardOf(payments, "ex_" + ravi); }));
  EXPECT_EQ(payments->tabBar()->tabText(0), "Pending (2)");
  button(cardOf(payments, "ex_" + ria), "verifyOrder")->click();
  ASSERT_TRUE(runUntil([&] { return modalText().contains("Verify payment?"); }));
  EXPECT_TRUE(modalText().contains("Ria Sharma paid ₹499 for \"Physics Mock 1\" (UTR 401234567890)."));
  EXPECT_TRUE(modalText().contains("Exam price: ₹499 — matches this order."));
  ASSERT_TRUE(answer("Verify payment?", "Verify"));
  ASSERT_TRUE(waitForToast("Verified. Ria Sharma can now start the exam."));
  EXPECT_EQ(stored("orders/ex_" + ria)["status"], Value("verified"));
  // The card leaves the Pending tab by itself.
  ASSERT_TRUE(runUntil([&] { return !cardOf(payments, "ex_" + ria); }));

  // Ravi's order carries a reference that has already paid: the dialog says whose, and
  // cannot verify it.
  // The list lays its cards out again once Ria's has gone: wait for Ravi's to be shown again.
  ASSERT_TRUE(runUntil([&] { return cardOf(payments, "ex_" + ravi) != nullptr; }));
  button(cardOf(payments, "ex_" + ravi), "verifyOrder")->click();
  ASSERT_TRUE(runUntil([&] { return modalText().contains("already unlocked Ria Sharma's order"); }));
  ASSERT_TRUE(modalButton("Verify"));
  EXPECT_FALSE(modalButton("Verify")->isEnabled());
  ASSERT_TRUE(answer("already unlocked", "Cancel"));
  // Even a verification that skips the dialog is refused by the store's transaction.
  QString refusal;
  try {
    await(container->read(app::orderServiceProvider)->verify("ex_" + ravi));
  } catch (const AppException& e) {
    refusal = e.sentence();
  }
  EXPECT_TRUE(refusal.contains("already unlocked Ria Sharma's order")) << refusal.toStdString();
  EXPECT_EQ(stored("orders/ex_" + ravi)["status"], Value("pending"));

  // The administrator rejects it without a reason.
  ASSERT_TRUE(runUntil([&] { return cardOf(payments, "ex_" + ravi) != nullptr; }));
  button(cardOf(payments, "ex_" + ravi), "rejectOrder")->click();
  ASSERT_TRUE(answer("Reject payment?", "Reject"));
  ASSERT_TRUE(waitForToast("Payment rejected."));
  EXPECT_EQ(stored("orders/ex_" + ravi)["status"], Value("rejected"));

  // Ria's exam is open.
  switchTo("ria@example.com");
  auto* detail = openDetail(exam);
  EXPECT_TRUE(runUntil([&] { return actionOf(detail) == "Start exam"; }));

  // Ravi reads why and reports a new reference.
  switchTo("ravi@example.com");
  auto* page = openDetail(exam);
  ASSERT_TRUE(runUntil([&] { return actionOf(page) == "Buy for ₹499"; }));
  page->actionButton()->click();
  ASSERT_TRUE(runUntil([&] {
    auto* buy = qobject_cast<app::BuyScreen*>(pages->top());
    auto* status = buy ? buy->findChild<QLabel*>("statusText") : nullptr;
    return status && status->text() == "Rejected: UTR not found. Pay again and submit a new UTR.";
  }));
  pages->popToFirst();
  pump(30);
  report("401234567891");
  EXPECT_EQ(stored("orders/ex_" + ravi)["utr"], Value("401234567891"));
  EXPECT_EQ(stored("orders/ex_" + ravi)["status"], Value("pending"));
}

TEST_F(PaymentRoadTest, AGrantFromTheSheetOpensAnExamWithoutPayment) {
  seed("exams/ex2", {{"title", "Chemistry Mock 2"}, {"status", "published"}, {"priceInr", 299}, {"questionCount", 1},
                     {"durationMin", 20}, {"createdAt", Value(Timestamp{1700000100, 0})}});
  seed("exams/ex3", {{"title", "Free Warm-up"}, {"status", "published"}, {"priceInr", 0}, {"questionCount", 1},
                     {"createdAt", Value(Timestamp{1700000200, 0})}});
  seedOrder("ex", ravi, "Ravi Kumar", "555555555555", "pending");

  switchTo("office@school.edu");
  auto* students = new app::StudentsScreen();
  pages->push(students);
  students->setTab(1);
  QWidget* row = nullptr;
  ASSERT_TRUE(runUntil([&] {
    for (auto* w : students->findChildren<QWidget*>("studentRow")) {
      if (w->property("uid").toString() == ravi && w->isVisibleTo(students)) row = w;
    }
    return row != nullptr;
  }));
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(30, 20));
  ASSERT_TRUE(runUntil([&] { return topModal() && topModal()->findChild<app::StudentDetailSheet*>(); }));
  auto* sheet = topModal()->findChild<app::StudentDetailSheet*>();
  ASSERT_TRUE(runUntil([&] {
    int shown = 0;
    for (auto* r : sheet->findChildren<QWidget*>("sheetRow")) shown += r->isVisibleTo(sheet);
    return shown == 1;
  }));
  // The pending "ex" is not offered; the free exam never is: only ex2.
  ASSERT_TRUE(runUntil([&] { return sheet->eligibleExams().size() == 1; }));
  button(sheet, "grantAccess")->click();
  ASSERT_TRUE(runUntil([&] { return modalText().contains("Grant exam access") && modalButton("Grant"); }));
  EXPECT_FALSE(modalButton("Grant")->isEnabled());
  auto* pick = topModal()->findChild<QComboBox*>("grantExam");
  ASSERT_TRUE(pick);
  ASSERT_EQ(pick->count(), 1);
  EXPECT_EQ(pick->itemText(0), "Chemistry Mock 2 (₹299)");
  pick->setCurrentIndex(0);
  ASSERT_TRUE(answer("Grant exam access", "Grant"));
  ASSERT_TRUE(waitForToast("Access granted for Chemistry Mock 2."));
  EXPECT_EQ(stored("orders/ex2_" + ravi)["utr"], Value("GRANTED"));
  // It shows in the sheet as a grant.
  ASSERT_TRUE(runUntil([&] {
    for (auto* l : sheet->findChildren<QLabel*>("orderLine")) {
      if (l->text().startsWith("₹299 · Granted by admin")) return true;
    }
    return false;
  }));

  switchTo("ravi@example.com");
  app::ExamModel ex2 = app::ExamModel::fromDoc("ex2", stored("exams/ex2").toMap());
  auto* detail = openDetail(ex2);
  EXPECT_TRUE(runUntil([&] { return actionOf(detail) == "Start exam"; }));
}

}  // namespace
}  // namespace zel::test::money
