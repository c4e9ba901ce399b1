#pragma once
// The administrator's decisions on an order, shared by the payment review and the student
// sheet so that both ask the same questions before they act:
//   verify  reads the exam's current price and whether another verified order already holds
//           the reference, shows both in the confirmation (a claimed reference cannot be
//           verified: its button is disabled and the dialog names the order holding it), then
//           verifies exactly the reference the dialog showed;
//   reject  asks for an optional reason and rejects the reference the card showed;
//   delete  confirms (a verified order's dialog says the student loses access) and deletes
//           only while the order still has the status the administrator saw.
// Each returns what happened; the screens word their own toasts. Dialogs dismissed count as
// no. Threads: UI thread; every step resumes there.
#include <QColor>
#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

#include "app/models/order_model.h"
#include "app/services/order_service.h"

class QWidget;

namespace zel::app {

struct OrderActionOutcome {
  enum class Kind { cancelled, done, failed };
  Kind kind = Kind::cancelled;
  QString errorText;  // the failure's text form ("Exception: …" for the service's sentences)

  bool done() const { return kind == Kind::done; }
  bool failed() const { return kind == Kind::failed; }
};

// The verify dialog's content for an order and what is known of it (facts nullopt: unknown);
// its Verify is disabled while another verified order holds the reference.
QWidget* verifyDialogContent(const OrderModel& order, const std::optional<VerifyFacts>& facts);
QCoro::Task<OrderActionOutcome> verifyOrder(QWidget* context, OrderModel order);

struct RejectTexts {
  QString title;
  QString label;  // above the field; may be empty
  QString hint;
};
// The reason typed, trimmed (possibly empty), or nullopt when cancelled.
QCoro::Task<std::optional<QString>> askRejectReason(QWidget* context, RejectTexts texts);
// Asks with the texts, then rejects.
QCoro::Task<OrderActionOutcome> rejectOrder(QWidget* context, OrderModel order, RejectTexts texts);

// The payment review's delete dialog text.
QString deleteDialogText(const OrderModel& order);
QCoro::Task<OrderActionOutcome> deleteOrder(QWidget* context, OrderModel order);

// Runs the order service's deletion (or the admin service's revoke) after a yes elsewhere.
QCoro::Task<OrderActionOutcome> runOrderAction(QCoro::Task<> action);

// Gives the dialog button labelled `label` inside `content` a filled look in `color`.
void tintDialogButton(QWidget* content, const QString& label, const QColor& color);

// A yes/no dialog: icon, title, text, "Cancel" and the confirming button in `color`.
QCoro::Task<bool> confirmAction(QWidget* context, const QString& icon, const QColor& iconColor, const QString& title,
                                const QString& text, const QString& confirmLabel, const QColor& confirmColor);

}  // namespace zel::app
