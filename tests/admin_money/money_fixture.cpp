/*
 * Builds the money tests on the exam fixture: seeding users, orders and UPI settings, switching
 * the signed-in account, and reading and answering the window's topmost modal and current toast.
 * Waiting helpers poll through runUntil and return false on timeout, leaving the assertion to the
 * test.
 */
#include "money_fixture.h"

#include <QLabel>

#include "platform/ui/modal.h"
#include "platform/ui/snack_bar.h"
#include "support/test_support.h"

namespace zel::test::money {

void MoneyFixture::SetUp() {
  exam::ExamFixture::SetUp();
  stack();
}

QString MoneyFixture::makeUser(const QString& email, const QString& name, const char* role) {
  const identity::Account a = makeAccount(email, QString::fromLatin1(kPassword), name);
  // Roll number is "SID" plus the first five characters of the uid; every seeded user starts
  // active and past onboarding.
  seed("users/" + a.uid, {{"name", name}, {"email", email}, {"role", role}, {"isActive", true},
                          {"rollNo", "SID" + a.uid.left(5)}, {"onboardingCompleted", true},
                          {"createdAt", Value(Timestamp{1700000000, 0})}});
  return a.uid;
}

void MoneyFixture::switchTo(const QString& email) {
  // Returns to the first page and lets events run before the account changes; sign-out happens
  // only when someone is signed in.
  pages->popToFirst();
  pump(30);
  if (!database->caller().isEmpty()) signOut();
  signIn(email, QString::fromLatin1(kPassword));
}

app::ExamModel MoneyFixture::seedPricedExam() { return seedExam({{"priceInr", 499}, {"shuffleQ", false}, {"shuffleO", false}}); }

void MoneyFixture::seedUpi(const QString& upiId) {
  seed("settings/app", {{"upiId", upiId}, {"upiName", "Zelvano Academy"}});
}

void MoneyFixture::seedOrder(const QString& examId, const QString& uid, const QString& name, const QString& utr,
                             const char* status, int64_t amount, int64_t createdAt) {
  // The document id is examId_uid, which the sheet rows expose as orderId; examTitle is always
  // "Physics Mock 1", whatever the exam.
  seed("orders/" + examId + "_" + uid, {{"examId", examId},
                                        {"studentId", uid},
                                        {"studentName", name},
                                        {"examTitle", "Physics Mock 1"},
                                        {"amountInr", amount},
                                        {"utr", utr},
                                        {"status", status},
                                        {"createdAt", Value(Timestamp{createdAt, 0})}});
}

QWidget* MoneyFixture::topModal() const { return ui::ModalRoute::topmost(window.get()); }

// Visible, non-empty labels of the topmost modal, one per line; empty when no modal is open.
QString MoneyFixture::modalText() const {
  QStringList parts;
  if (QWidget* m = topModal()) {
    for (auto* l : m->findChildren<QLabel*>()) {
      if (l->isVisibleTo(m) && !l->text().isEmpty()) parts << l->text();
    }
  }
  return parts.join(QLatin1Char('\n'));
}

QPushButton* MoneyFixture::modalButton(const QString& label) const {
  if (QWidget* m = topModal()) {
    for (auto* b : m->findChildren<QPushButton*>()) {
      if (b->text() == label) return b;
    }
  }
  return nullptr;
}

// Waits for both the text and the button, clicks, then waits for the text to disappear; false if
// either wait times out.
bool MoneyFixture::answer(const QString& text, const QString& label) {
  if (!runUntil([&] { return modalText().contains(text) && modalButton(label); })) return false;
  modalButton(label)->click();
  return runUntil([&] { return !modalText().contains(text); });
}

// Empty when no snack bar is showing.
QString MoneyFixture::toast() const {
  auto* host = ui::SnackBarHost::of(pages);
  QWidget* bar = host ? host->current() : nullptr;
  auto* message = bar ? bar->findChild<QLabel*>(QStringLiteral("message")) : nullptr;
  return message ? message->text() : QString();
}

bool MoneyFixture::waitForToast(const QString& message, int timeoutMs) const {
  return runUntil([&] { return toast() == message; }, timeoutMs);
}

// First push button whose object name or caption equals the argument, or nullptr.
QPushButton* MoneyFixture::button(QWidget* root, const QString& nameOrText) {
  if (!root) return nullptr;
  for (auto* b : root->findChildren<QPushButton*>()) {
    if (b->objectName() == nameOrText || b->text() == nameOrText) return b;
  }
  return nullptr;
}

}  // namespace zel::test::money
