/*
 * Builds the admin dialogs for a payment order (verify, reject with a reason, delete) and runs the
 * chosen action through the order service. Each action shows its dialog and, after every await,
 * checks through a QPointer that the calling widget still exists. It then reads the OrderService
 * from the app container and wraps the service call in runOrderAction, so a thrown error becomes a
 * failed outcome carrying its text. A cancelled or dismissed dialog, or a widget that has gone,
 * returns a default OrderActionOutcome. Verifying first reads VerifyFacts so the dialog can set
 * the exam's current price against the order and flag a UTR that already unlocked another order.
 */
#include "app/screens/admin/order_actions.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

#include "app/core/theme.h"
#include "app/core/utils.h"
#include "app/models/status_words.h"
#include "app/providers/providers.h"
#include "platform/base/errors.h"
#include "platform/state/provider_container.h"
#include "platform/ui/modal.h"

namespace zel::app {

namespace {

// Converts from UTF-8 so the em dashes in the dialog texts come through intact.
QString s(const char* utf8) { return QString::fromUtf8(utf8); }

QString quoted(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

// The facts under the verify text: the exam's price beside the order's amount, and the order
// already holding the reference. Each line with its colour.
std::vector<std::pair<QString, QColor>> factLines(const OrderModel& order, const std::optional<VerifyFacts>& facts) {
  std::vector<std::pair<QString, QColor>> lines;
  // No facts means reading them failed; the dialog says so in grey rather than guessing a price.
  if (!facts) {
    lines.push_back({s("Couldn't check the exam's current price."), AppColors::grey});
    return lines;
  }
  // An empty price means the exam's document is gone, which is reported before any price
  // comparison.
  if (!facts->examPriceInr) {
    lines.push_back({s("This exam no longer exists."), AppColors::amber});
  } else if (*facts->examPriceInr == order.amountInr) {
    lines.push_back({s("Exam price: ") + rupees(*facts->examPriceInr) + s(" — matches this order."), AppColors::green});
  } else {
    lines.push_back({s("Exam price now: ") + rupees(*facts->examPriceInr) + s(" — this order is for ") +
                         rupees(order.amountInr) + s(". Check the amount in your bank statement."),
                     AppColors::amber});
  }
  // A claim is shown in red whatever the price line said; verifyDialogContent also uses it to
  // decide the Verify button's state.
  if (facts->claimedBy) {
    lines.push_back({s("UTR ") + order.utr + s(" already unlocked ") + facts->claimedBy->studentName + s("'s order for ") +
                         quoted(facts->claimedBy->examTitle) + s(" (order ") + facts->claimedBy->orderId +
                         s("). One bank transfer pays for one exam."),
                     AppColors::red});
  }
  return lines;
}

// Holds the service pointer and the order by value in its own frame, so both stay alive until
// verifyFacts finishes.
QCoro::Task<VerifyFacts> readFacts(std::shared_ptr<OrderService> service, OrderModel order) {
  VerifyFacts facts = co_await service->verifyFacts(std::move(order));
  co_return facts;
}

}  // namespace

// Buttons are matched by their visible text, so every button with that label is tinted, and none
// is if the label differs. Hover is 10% darker and disabled 50% lighter than the given colour.
void tintDialogButton(QWidget* content, const QString& label, const QColor& color) {
  for (auto* b : content->findChildren<QPushButton*>()) {
    if (b->text() != label) continue;
    b->setStyleSheet(s("QPushButton { background: %1; color: #FFFFFF; border: none; }"
                       "QPushButton:hover { background: %2; }"
                       "QPushButton:disabled { background: %3; color: #FFFFFF; }")
                         .arg(color.name(), color.darker(110).name(), color.lighter(150).name()));
  }
}

QCoro::Task<bool> confirmAction(QWidget* context, const QString& icon, const QColor& iconColor, const QString& title,
                                const QString& text, const QString& confirmLabel, const QColor& confirmColor) {
  ui::AlertSpec spec;
  spec.icon = icon;
  spec.iconColor = iconColor;
  spec.title = title;
  spec.text = text;
  spec.actions = {{s("Cancel"), false, ui::DialogAction::Style::text},
                  {confirmLabel, true, ui::DialogAction::Style::filled}};
  QWidget* content = ui::alertContent(spec);
  tintDialogButton(content, confirmLabel, confirmColor);
  // An invalid answer means the dialog was dismissed; only the confirming action yields true.
  const QVariant answer = co_await ui::showDialog(context, content);
  co_return answer.isValid() && answer.toBool();
}

// Catches any exception from the awaited action, so callers get done or failed with the error's
// text and never a throw.
QCoro::Task<OrderActionOutcome> runOrderAction(QCoro::Task<> action) {
  OrderActionOutcome outcome;
  try {
    co_await std::move(action);
    outcome.kind = OrderActionOutcome::Kind::done;
  } catch (...) {
    outcome.kind = OrderActionOutcome::Kind::failed;
    outcome.errorText = errorText(std::current_exception());
  }
  co_return outcome;
}

QWidget* verifyDialogContent(const OrderModel& order, const std::optional<VerifyFacts>& facts) {
  ui::AlertSpec spec;
  spec.icon = s("verified");
  spec.iconColor = AppColors::green;
  spec.title = s("Verify payment?");
  spec.text = order.studentName + s(" paid ") + rupees(order.amountInr) + s(" for ") + quoted(order.examTitle) +
              s(" (UTR ") + order.utr + s(").\n\nThey will be able to start the exam immediately.");
  auto* body = new QWidget;
  body->setObjectName(s("verifyFacts"));
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  for (const auto& [line, colour] : factLines(order, facts)) {
    auto* l = new QLabel(line);
    l->setWordWrap(true);
    AppTheme::style(l, TextStyle::bodyMedium);
    // Grey is darkened more (130) than the other colours (115).
    l->setStyleSheet(s("color: %1; font-weight: 600;").arg(colour.darker(colour == AppColors::grey ? 130 : 115).name()));
    col->addWidget(l);
  }
  spec.body = body;
  // With no facts, claimed is false, so a failed read leaves Verify as it is and the service's
  // verify is left to check the claim.
  const bool claimed = facts && facts->claimedBy;
  spec.actions = {{s("Cancel"), false, ui::DialogAction::Style::text},
                  {s("Verify"), true, ui::DialogAction::Style::filled, !claimed}};
  return ui::alertContent(spec);
}

QCoro::Task<OrderActionOutcome> verifyOrder(QWidget* context, OrderModel order) {
  // The dialog may outlive its context; the guard is checked after each await before anything else
  // is done.
  QPointer<QWidget> guard(context);
  std::shared_ptr<OrderService> service = state::appContainer().read(orderServiceProvider);
  std::optional<VerifyFacts> facts;
  try {
    QCoro::Task<VerifyFacts> reading = readFacts(service, order);
    facts = co_await std::move(reading);
  } catch (...) {
    // The dialog says the price is unknown; the verification itself still checks the claim.
  }
  // The context went away while the facts were read, so no dialog is opened.
  if (!guard) co_return OrderActionOutcome{};

  const QVariant answer = co_await ui::showDialog(context, verifyDialogContent(order, facts));
  if (!answer.isValid() || !answer.toBool() || !guard) co_return OrderActionOutcome{};
  // Exactly the reference the dialog showed is verified.
  QCoro::Task<OrderActionOutcome> run = runOrderAction(service->verify(order.id, order.utr));
  co_return co_await std::move(run);
}

QCoro::Task<std::optional<QString>> askRejectReason(QWidget* context, RejectTexts texts) {
  // The text is copied into this shared string on every edit, so it can be read after the dialog's
  // await without touching the field.
  auto reason = std::make_shared<QString>();
  auto* body = new QWidget;
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  if (!texts.label.isEmpty()) {
    auto* label = new QLabel(texts.label);
    AppTheme::style(label, TextStyle::labelLarge);
    col->addWidget(label);
  }
  auto* field = new QLineEdit;
  field->setObjectName(s("rejectReason"));
  field->setPlaceholderText(texts.hint);
  field->setMinimumWidth(320);
  QObject::connect(field, &QLineEdit::textChanged, field, [reason](const QString& t) { *reason = t; });
  col->addWidget(field);
  ui::AlertSpec spec;
  spec.title = texts.title;
  spec.body = body;
  spec.actions = {{s("Cancel"), false, ui::DialogAction::Style::text},
                  {s("Reject"), true, ui::DialogAction::Style::danger}};
  QWidget* content = ui::alertContent(spec);
  // Enter closes the dialog with true, the same answer as the Reject button.
  QObject::connect(field, &QLineEdit::returnPressed, field, [field] { ui::ModalRoute::closeEnclosing(field, true); });
  QCoro::Task<QVariant> shown = ui::showDialog(context, content);
  // The reason is typed at once: the field takes the focus the opened dialog gave its card,
  // and again once the dialog has settled in its window (its first activation moves focus).
  field->setFocus(Qt::PopupFocusReason);
  QTimer::singleShot(0, field, [field] {
    if (!field->hasFocus()) field->setFocus(Qt::PopupFocusReason);
  });
  const QVariant answer = co_await std::move(shown);
  if (!answer.isValid() || !answer.toBool()) co_return std::nullopt;
  // A blank reason comes back as an empty string, not nullopt, so rejecting without a reason still
  // goes ahead; only cancelling returns nullopt.
  co_return reason->trimmed();
}

QCoro::Task<OrderActionOutcome> rejectOrder(QWidget* context, OrderModel order, RejectTexts texts) {
  QPointer<QWidget> guard(context);
  QCoro::Task<std::optional<QString>> asking = askRejectReason(context, std::move(texts));
  const std::optional<QString> reason = co_await std::move(asking);
  // Nothing is sent when the dialog was cancelled or the context is gone; the service is read only
  // after the reason is known.
  if (!reason || !guard) co_return OrderActionOutcome{};
  std::shared_ptr<OrderService> service = state::appContainer().read(orderServiceProvider);
  QCoro::Task<OrderActionOutcome> run = runOrderAction(service->reject(order.id, *reason, order.utr));
  co_return co_await std::move(run);
}

// The text names the student, amount, exam and UTR, so the admin can tell which order is meant
// before confirming.
QString deleteDialogText(const OrderModel& order) {
  QString text = s("Remove ") + order.studentName + s("'s ") + rupees(order.amountInr) + s(" order for ") +
                 quoted(order.examTitle) + s(" (UTR ") + order.utr + s(")?\n\n");
  // A verified order is the student's access: deleting it takes that away, and the dialog says so.
  if (order.status == QLatin1String(OrderStatus::verified)) {
    text += s("The student loses access to this exam at once and would have to pay or be granted access again.");
  } else {
    text += s("The student would be able to submit a new UTR for this exam.");
  }
  return text;
}

// Only this single plain Delete confirmation stands between the admin and the service call; the
// order's status is passed along with its id.
QCoro::Task<OrderActionOutcome> deleteOrder(QWidget* context, OrderModel order) {
  QPointer<QWidget> guard(context);
  ui::AlertSpec spec;
  spec.icon = s("delete_outline");
  spec.iconColor = AppColors::red;
  spec.title = s("Delete order?");
  spec.text = deleteDialogText(order);
  spec.actions = {{s("Cancel"), false, ui::DialogAction::Style::text},
                  {s("Delete"), true, ui::DialogAction::Style::danger}};
  const QVariant answer = co_await ui::showDialog(context, ui::alertContent(spec));
  if (!answer.isValid() || !answer.toBool() || !guard) co_return OrderActionOutcome{};
  std::shared_ptr<OrderService> service = state::appContainer().read(orderServiceProvider);
  QCoro::Task<OrderActionOutcome> run = runOrderAction(service->delete_(order.id, order.status));
  co_return co_await std::move(run);
}

}  // namespace zel::app
