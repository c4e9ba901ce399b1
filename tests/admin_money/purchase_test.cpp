// The purchase page: its payment link, its steps and texts, the reference form, and what a
// student reads when the settings or the report fail.
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "app/providers/providers.h"
#include "app/screens/student/buy_screen.h"
#include "app/screens/student/exam_detail_screen.h"
#include "money_fixture.h"
#include "platform/ui/qr_view.h"

namespace zel::test::money {
namespace {

using app::AppSettings;
using app::BuyScreen;
using app::ExamModel;
using app::OrderModel;

TEST(BuyScreenLink, NoteLengthAndEncoding) {
  struct Case {
    const char* title;
    const char* upiId;
    const char* name;
    const char* link;
  };
  const Case cases[] = {
      {"Physics Mock 1", "school@okaxis", "Zelvano Academy",
       "upi://pay?pa=school%40okaxis&pn=Zelvano%20Academy&am=499&cu=INR&tn=Physics%20Mock%201"},
      {"  ", "a@b", "Z", "upi://pay?pa=a%40b&pn=Z&am=499&cu=INR&tn=Zelvano"},
      {"", "a@b", "Z", "upi://pay?pa=a%40b&pn=Z&am=499&cu=INR&tn=Zelvano"},
      // Only the first 30 characters of a long title.
      {"JEE Main Full Test 3 — Physics, Chemistry", "a@b", "Z",
       "upi://pay?pa=a%40b&pn=Z&am=499&cu=INR&tn=JEE%20Main%20Full%20Test%203%20%E2%80%94%20Physics"},
      // Spaces and "&" never break the link; the marks that stay stay.
      {"Q&A (mock)!", "pay me&co", "Ravi & Sons*'~", "upi://pay?pa=pay%20me%26co&pn=Ravi%20%26%20Sons*'~&am=499&cu=INR&tn=Q%26A%20(mock)!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ExamModel exam;
    exam.title = QString::fromUtf8(c.title);
    exam.priceInr = 499;
    EXPECT_EQ(BuyScreen::_upiLink(exam, AppSettings{c.upiId, c.name}).toStdString(), std::string(c.link));
  }
}

TEST(BuyScreenTexts, StepsStatusAndFailureToasts) {
  auto order = [](const char* status, std::optional<QString> note = std::nullopt) {
    OrderModel o;
    o.examId = "ex";
    o.utr = "401234567890";
    o.status = status;
    o.note = std::move(note);
    return std::optional<OrderModel>(o);
  };
  EXPECT_EQ(BuyScreen::stepFor(std::nullopt), 2);
  EXPECT_EQ(BuyScreen::stepFor(order("pending")), 3);
  EXPECT_EQ(BuyScreen::stepFor(order("rejected")), 2);
  EXPECT_EQ(BuyScreen::stepFor(order("verified")), 4);
  EXPECT_EQ(BuyScreen::statusText(*order("pending")),
            "Payment reported (UTR 401234567890). Waiting for admin verification.");
  EXPECT_EQ(BuyScreen::statusText(*order("verified")), "Payment verified! You can start the exam now.");
  // A reason of blanks is no reason.
  for (const auto& note : {std::optional<QString>(), std::optional<QString>(""), std::optional<QString>("   ")})
    EXPECT_EQ(BuyScreen::statusText(*order("rejected", note)), "Rejected: UTR not found. Pay again and submit a new UTR.");
  EXPECT_EQ(BuyScreen::statusText(*order("rejected", QString("Amount did not match"))),
            "Rejected: Amount did not match. Pay again and submit a new UTR.");

  const QString network = "Network error. Please check your connection and try again.";
  const std::pair<const char*, QString> toasts[] = {
      {"[permission-denied] Missing or insufficient permissions.",
       "We couldn't submit your UTR. Please try again or contact support."},
      {"[unavailable] The store is unreachable.", network},
      {"[deadline-exceeded] The call took too long.", network},
      {"SocketException: connection refused", network},
      {"a network failure", network},
      {"Exception: Order already exists for this exam.", "Could not submit your UTR. Please try again."},
      {"[aborted] The transaction could not be committed.", "Could not submit your UTR. Please try again."},
  };
  for (const auto& [error, toast] : toasts) EXPECT_EQ(BuyScreen::_failureToast(error), toast) << error;
}

class PurchaseTest : public MoneyFixture {
 protected:
  void SetUp() override {
    MoneyFixture::SetUp();
    exam = seedPricedExam();
    seedUpi();
    uid = makeUser("ria@example.com", "Ria Sharma");
  }
  BuyScreen* openBuy() {
    auto* buy = new BuyScreen(exam);
    pages->push(buy);
    return buy;
  }
  app::ExamModel exam;
  QString uid;
};

TEST_F(PurchaseTest, TheFormTakesTwelveDigitsOnlyAndReportsThem) {
  switchTo("ria@example.com");
  auto* buy = openBuy();
  ASSERT_TRUE(runUntil([&] { return buy->findChild<ui::QrView*>("upiQr") && container->read(app::userProfileProvider).hasValue(); }));
  EXPECT_EQ(buy->currentStep(), 2);
  QTest::keyClicks(buy->utrField(), "40a12-3456 789");
  EXPECT_EQ(buy->utrField()->text(), "40123456789");
  // Eleven digits: told, nothing written.
  buy->submitButton()->click();
  ASSERT_TRUE(waitForToast("Enter the 12-digit UPI reference (UTR) number from your bank."));
  EXPECT_FALSE(exists("orders/ex_" + uid));
  QTest::keyClicks(buy->utrField(), "01");  // a 13th digit is not taken
  EXPECT_EQ(buy->utrField()->text(), "401234567890");
  buy->submitButton()->click();
  ASSERT_TRUE(waitForToast("Payment reported! The admin will verify it shortly."));
  EXPECT_EQ(stored("orders/ex_" + uid)["utr"], Value("401234567890"));
  ASSERT_TRUE(runUntil([&] { return qobject_cast<app::ExamDetailScreen*>(pages->top()) != nullptr; }));
}

// The first opening of the page in a 1280 x 720 window draws the code at its full size, and
// what the window shows scans as the payment link.
TEST_F(PurchaseTest, TheCodeScansOnTheFirstOpeningAt720) {
  switchTo("ria@example.com");
  window->resize(1280, 720);
  pump(20);
  auto* buy = openBuy();
  ui::QrView* qr = nullptr;
  ASSERT_TRUE(runUntil([&] { return (qr = buy->findChild<ui::QrView*>("upiQr")) && qr->isVisible(); }));
  pump(50);
  EXPECT_EQ(qr->size(), QSize(190, 190));
  const QString zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
  if (zbar.isEmpty()) GTEST_SKIP() << "zbarimg not installed: decoding not checked";
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("window.png"));
  ASSERT_TRUE(window->grab().save(path));
  QProcess p;
  p.start(zbar, {QStringLiteral("--raw"), QStringLiteral("-q"), path});
  ASSERT_TRUE(p.waitForFinished(60000));
  EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()).trimmed(),
            BuyScreen::_upiLink(exam, container->read(app::appSettingsProvider).valueOrNull().value_or(AppSettings{})));
}

// While the page is open an administrator decides; the page follows without being reopened.
TEST_F(PurchaseTest, ThePageFollowsTheOrder) {
  seedOrder("ex", uid, "Ria Sharma", "401234567890", "pending");
  switchTo("ria@example.com");
  auto* buy = openBuy();
  ASSERT_TRUE(runUntil([&] { return buy->currentStep() == 3; }));
  EXPECT_FALSE(buy->findChild<QWidget*>("utrForm")->isVisibleTo(buy));
  EXPECT_FALSE(buy->findChild<QWidget*>("continueToExam")->isVisibleTo(buy));
  seed("orders/ex_" + uid, {{"examId", "ex"}, {"studentId", uid}, {"studentName", "Ria Sharma"}, {"amountInr", 499},
                            {"utr", "401234567890"}, {"status", "verified"}, {"createdAt", Value(Timestamp{1760000000, 0})}});
  ASSERT_TRUE(runUntil([&] { return buy->currentStep() == 4; }));
  auto* go = button(buy, "continueToExam");
  ASSERT_TRUE(go && go->isVisibleTo(buy));
  go->click();
  auto* detail = qobject_cast<app::ExamDetailScreen*>(pages->top());
  ASSERT_TRUE(detail);
  EXPECT_TRUE(runUntil([&] { return detail->actionButton()->property("fullText").toString() == "Start exam"; }));
}

// Settings that cannot be read are not "no UPI id": the student gets Retry, and the form stays.
TEST_F(PurchaseTest, UnreadableSettingsOfferRetryNotTheNoUpiNotice) {
  backend->failListen = [](const QString& path) { return path == "settings/app"; };
  switchTo("ria@example.com");
  auto* buy = openBuy();
  const auto shown = [buy](const char* name) {
    for (auto* w : buy->findChildren<QWidget*>(name)) {
      if (w->isVisibleTo(buy)) return true;
    }
    return false;
  };
  ASSERT_TRUE(runUntil([&] { return shown("settingsError"); }));
  EXPECT_FALSE(buy->findChild<QWidget*>("noUpiNotice"));
  EXPECT_TRUE(buy->findChild<QWidget*>("utrForm")->isVisibleTo(buy));
  backend->failListen = nullptr;
  button(buy, "retrySettings")->click();
  ASSERT_TRUE(runUntil([&] { return shown("upiQr"); }));
  EXPECT_FALSE(shown("settingsError"));

  // A school that really has no UPI id gets the notice.
  seed("settings/app", {{"upiId", ""}, {"upiName", "Zelvano"}});
  ASSERT_TRUE(runUntil([&] { return shown("noUpiNotice"); }));
}

// Reports that fail tell network failures apart; the text stays for another try. With no
// UPI app on the machine, the QR code stays and the student is told to scan it.
TEST_F(PurchaseTest, FailedReportsAndNoUpiApp) {
  switchTo("ria@example.com");
  auto* buy = openBuy();
  ASSERT_TRUE(runUntil([&] { return buy->findChild<ui::QrView*>("upiQr") && container->read(app::userProfileProvider).hasValue(); }));
  button(buy, "openUpiApp")->click();
  ASSERT_TRUE(waitForToast("No UPI app found. Scan the QR with any UPI app instead."));

  QTest::keyClicks(buy->utrField(), "401234567890");
  backend->failing = true;
  backend->failPrefix = "orders/";
  buy->submitButton()->click();
  ASSERT_TRUE(waitForToast("Network error. Please check your connection and try again."));
  EXPECT_EQ(buy->utrField()->text(), "401234567890");
  EXPECT_FALSE(buy->isSubmitting());
  backend->failing = false;
  EXPECT_FALSE(exists("orders/ex_" + uid));
}

// Without a profile value a press is never silent.
TEST_F(PurchaseTest, WithoutAProfileTheStudentIsTold) {
  auto* buy = openBuy();  // nobody signed in: no profile
  QTest::keyClicks(buy->utrField(), "401234567890");
  buy->submitButton()->click();
  ASSERT_TRUE(waitForToast("Your profile is still loading. Please try again in a moment."));
  EXPECT_FALSE(buy->isSubmitting());
}

}  // namespace
}  // namespace zel::test::money
