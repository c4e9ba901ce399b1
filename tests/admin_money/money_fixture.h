#pragma once
// The money road's world: the exam fixture (real plug-ins, store with its rules, identity, a
// window with a page stack) with a priced exam, payment settings, accounts for students and an
// administrator, and the hands a person would use: press a button, answer the dialog on top,
// read the toast.
#include <QPushButton>
#include <QString>

#include "student_exam/exam_fixture.h"

namespace zel::test::money {

class MoneyFixture : public exam::ExamFixture {
 protected:
  void SetUp() override;

  // An account with a profile (role "student" or "admin"); returns the uid. Not signed in.
  QString makeUser(const QString& email, const QString& name, const char* role = "student");
  // Signs out whoever is signed in, closes every page above the first, and signs this one in.
  void switchTo(const QString& email);

  // Exam "ex" (see ExamFixture::seedExam) at 499 rupees, and the school's UPI settings.
  app::ExamModel seedPricedExam();
  void seedUpi(const QString& upiId = QStringLiteral("school@okaxis"));
  // An order of `uid` for `examId` in a state, straight into the store.
  void seedOrder(const QString& examId, const QString& uid, const QString& name, const QString& utr,
                 const char* status, int64_t amount = 499, int64_t createdAt = 1760000000);

  // The open dialog or sheet on top of the window, or nullptr.
  QWidget* topModal() const;
  // Waits for a modal whose text contains `text`, then presses its button labelled `button`;
  // returns false when either never appears.
  bool answer(const QString& text, const QString& button);
  // The full text of the top modal's labels, joined by new lines.
  QString modalText() const;
  QPushButton* modalButton(const QString& label) const;
  // The message of the toast shown now ("" when none).
  QString toast() const;
  bool waitForToast(const QString& message, int timeoutMs = kHangGuardMs) const;

  // The first push button named `name` (or with that text) under `root`.
  static QPushButton* button(QWidget* root, const QString& nameOrText);
};

}  // namespace zel::test::money
