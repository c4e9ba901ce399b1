#pragma once
// The purchase page of a priced exam. The student pays by a UPI transfer outside the app (the
// QR code, or the payment link handed to a UPI app), then reports the bank's 12-digit
// reference (UTR), which becomes a pending order for an administrator to verify.
//
// The page follows the payment settings and the student's order for the exam live: the three
// steps, the status card, the reference form and "Continue to exam" change by themselves when
// an administrator decides. It ends by replacing itself with a fresh exam detail page, after a
// report or when the student continues to a verified exam.
//
// Payment settings that cannot be read show an error with Retry in the amount card: a network
// failure must never read as "no UPI id set", or students would be told to chase their admin.
// Failures of a report are told apart: the store's "unavailable" and "deadline-exceeded" are
// network failures, a refusal by the access rules is not.
#include <QCoro/QCoroTask>
#include <QList>
#include <QWidget>
#include <optional>

#include "app/models/app_settings.h"
#include "app/models/exam_model.h"
#include "app/models/order_model.h"
#include "platform/state/async_value.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace zel::app {

// The three-step progress: "Pay", "Enter UTR", "Verification". Step 4 means all done.
class BuySteps : public QWidget {
  Q_OBJECT
 public:
  explicit BuySteps(int current, QWidget* parent = nullptr);
  void setCurrent(int current);
  int current() const { return current_; }
  QSize sizeHint() const override { return {360, 68}; }
  QSize minimumSizeHint() const override { return {240, 68}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int current_;
};

class BuyScreen : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    bool watch = true;  // follow the providers (the gallery and some tests feed the states)
  };
  explicit BuyScreen(ExamModel exam, QWidget* parent = nullptr);
  BuyScreen(ExamModel exam, Options options, QWidget* parent = nullptr);

  void setSettings(state::AsyncValue<AppSettings> settings);
  void setOrders(state::AsyncValue<QList<OrderModel>> orders);
  void setSubmitting(bool submitting);

  const ExamModel& exam() const { return exam_; }
  // The student's order of this exam: the last one in the list with its exam id.
  std::optional<OrderModel> order() const;
  // 2 without an order or after a rejection, 3 while pending, 4 once verified.
  static int stepFor(const std::optional<OrderModel>& order);
  int currentStep() const { return stepFor(order()); }

  QLineEdit* utrField() const { return utr_; }
  QPushButton* submitButton() const { return submit_; }
  bool isSubmitting() const { return submitting_; }

  // The UPI payment link for these settings: payee, name, amount in whole rupees, currency and
  // a note of at most 30 characters of the exam's title ("Zelvano" when it is blank).
  static QString _upiLink(const ExamModel& exam, const AppSettings& settings);
  // The toast for a failed report, from the error's text form.
  static QString _failureToast(const QString& errorText);
  // The status card's text for an order.
  static QString statusText(const OrderModel& order);

  QCoro::Task<> _openUpiApp();
  QCoro::Task<> _submitUtr();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void render();
  void renderAmount();
  void renderStatus();
  void renderSubmit();
  QWidget* amountCard();

  ExamModel exam_;
  state::AsyncValue<AppSettings> settings_;
  state::AsyncValue<QList<OrderModel>> orders_;
  bool submitting_ = false;

  QStackedLayout* pages_;
  BuySteps* steps_;
  QVBoxLayout* amountHost_;
  QWidget* amount_ = nullptr;
  QString shownAmountKey_;
  QVBoxLayout* statusHost_;
  QWidget* status_ = nullptr;
  QString shownStatusKey_;
  QWidget* form_;
  QLineEdit* utr_;
  QPushButton* submit_;
  QPushButton* continue_;
};

}  // namespace zel::app
