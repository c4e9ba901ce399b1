/*
 * Small modal questions built on ui::openDialog: each function fills an AlertSpec whose Cancel
 * action answers false and whose confirm action answers true, opens it over the context, and
 * suspends on the route's result until the dialog closes. Editable bodies write into a value held
 * by a shared_ptr that their signal lambdas capture. The coroutine reads that value after the
 * close, not the widgets. Only an answer that is valid and true yields a value; any other answer
 * yields false or std::nullopt. The date picker also restyles the stock calendar and re-shades
 * out-of-range days on every page change.
 */
#include "app/widgets/admin/editor_dialogs.h"

#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSpinBox>
#include <QTextCharFormat>
#include <QToolButton>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

#include "app/core/theme.h"
#include "platform/ui/icons.h"
#include "platform/ui/modal.h"

namespace zel::app {

namespace {

// Literals here hold non-ASCII text such as the en dash in "Hour (0–23)", so they are decoded as
// UTF-8 rather than Latin-1.
QString s(const char* utf8) { return QString::fromUtf8(utf8); }

// Cancel comes first with answer false and text style; the confirming action comes second with
// answer true in the given style.
ui::AlertSpec twoActions(const QString& title, const QString& cancel, const QString& ok, ui::DialogAction::Style okStyle) {
  ui::AlertSpec spec;
  spec.title = title;
  spec.actions = {{cancel, false, ui::DialogAction::Style::text}, {ok, true, okStyle}};
  return spec;
}

// An empty QVariant, as a dismissed dialog may give, and an explicit false both count as no.
bool confirmed(const QVariant& answer) { return answer.isValid() && answer.toBool(); }

// A clock's field: always two digits ("07"), no stock arrows (the app's field style turns them
// into empty boxes over the border); the step buttons stand above and below it instead.
class ClockField : public QSpinBox {
 public:
  // Without stock arrows the step buttons that pickTime places above and below are the only mouse
  // steppers.
  ClockField() { setButtonSymbols(QAbstractSpinBox::NoButtons); }

 protected:
  // Zero-pads to width 2 in base 10: 7 becomes "07", 23 stays "23"; the default parsing still
  // reads "07" back as 7.
  QString textFromValue(int value) const override { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }
};

// Dates the picker cannot take are drawn faint, and weekends as every other day: the stock
// calendar paints Saturdays and Sundays red and out-of-range days as if they could be chosen.
void shadeDays(QCalendarWidget* calendar, QDate first, QDate last) {
  // Out-of-range days are painted in onSurface at 28% alpha.
  const auto& c = AppTheme::light().colors();
  QColor faint = c.onSurface;
  faint.setAlphaF(0.28);
  QTextCharFormat off;
  off.setForeground(faint);
  // page is the first day of the month shown; the loop covers a week before it to two weeks after
  // the next month's first, e.g. a March page runs from the 23rd or so of February to mid-April.
  // Only days outside [first, last] get a format; days inside keep whatever they had.
  const QDate page(calendar->yearShown(), calendar->monthShown(), 1);
  // The grid shows up to six weeks around the month.
  for (QDate d = page.addDays(-7); d <= page.addMonths(1).addDays(14); d = d.addDays(1)) {
    if (d < first || d > last) calendar->setDateTextFormat(d, off);
  }
}

}  // namespace

QCoro::Task<bool> askConfirm(QWidget* context, QString title, QString text, QString cancelLabel, QString confirmLabel,
                             bool danger) {
  // A danger question draws its confirm action in the danger style, any other in the filled style.
  ui::AlertSpec spec =
      twoActions(title, cancelLabel, confirmLabel, danger ? ui::DialogAction::Style::danger : ui::DialogAction::Style::filled);
  spec.text = text;
  // The dialog opens at once; the coroutine then waits on the route until it closes.
  ui::ModalRoute* route = ui::openDialog(context, ui::alertContent(spec));
  route->setObjectName(s("confirmDialog"));
  const QVariant answer = co_await route->result();
  co_return confirmed(answer);
}

QCoro::Task<std::optional<QString>> askName(QWidget* context, NamePrompt prompt) {
  // Held in a shared_ptr that the textChanged lambda captures, so the typed text outlives the
  // field and is read after the dialog has closed.
  auto typed = std::make_shared<QString>();
  auto* body = new QWidget;
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  auto* label = new QLabel(prompt.fieldLabel);
  AppTheme::style(label, TextStyle::labelLarge);
  col->addWidget(label);
  auto* field = new QLineEdit;
  field->setObjectName(s("nameField"));
  field->setPlaceholderText(prompt.hint);
  field->setMinimumWidth(320);
  QObject::connect(field, &QLineEdit::textChanged, field, [typed](const QString& t) { *typed = t; });
  // Enter is the same as "Create".
  QObject::connect(field, &QLineEdit::returnPressed, field, [field] { ui::ModalRoute::closeEnclosing(field, true); });
  col->addWidget(field);

  ui::AlertSpec spec = twoActions(prompt.title, s("Cancel"), s("Create"), ui::DialogAction::Style::filled);
  spec.body = body;
  ui::ModalRoute* route = ui::openDialog(context, ui::alertContent(spec));
  route->setObjectName(s("nameDialog"));
  // Focus is given on the next event-loop pass, after openDialog has put the body on screen; with
  // the field as timer context the call is dropped if the field is gone.
  QTimer::singleShot(0, field, [field] { field->setFocus(); });
  const QVariant answer = co_await route->result();
  if (!confirmed(answer)) co_return std::nullopt;
  // Trimmed text may be empty when nothing or only spaces were typed; the caller decides what to
  // do with an empty name.
  co_return typed->trimmed();
}

QCoro::Task<std::optional<QDate>> pickDate(QWidget* context, QDate initial, QDate first, QDate last) {
  // The preset is clamped into [first, last]: an initial of 1 January with first on 1 March opens
  // on 1 March; one past last opens on last.
  auto chosen = std::make_shared<QDate>(initial < first ? first : initial > last ? last : initial);
  auto* calendar = new QCalendarWidget;
  calendar->setObjectName(s("calendar"));
  // The range also makes days outside it unselectable; shadeDays only changes how they look.
  calendar->setDateRange(first, last);
  calendar->setSelectedDate(*chosen);
  calendar->setGridVisible(false);
  calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  calendar->setMinimumSize(340, 260);
  const auto& c = AppTheme::light().colors();
  // The stock navigation bar is drawn in the highlight colour with grey text; keep it on the
  // card's surface with readable month and year buttons, the app's arrows and its selection.
  QColor faint = c.onSurface;
  faint.setAlphaF(0.28);
  // Arguments fill %1 surface, %2 onSurface, %3 hover container, %4 primary selection, %5 text on
  // it, %6 disabled days in faint with its alpha kept as #AARRGGBB.
  calendar->setStyleSheet(QStringLiteral("QCalendarWidget QWidget#qt_calendar_navigationbar { background: %1; }"
                                         "QCalendarWidget QToolButton { color: %2; background: transparent;"
                                         " font-weight: 600; padding: 4px 8px; border: none; }"
                                         "QCalendarWidget QToolButton:hover { background: %3; border-radius: 8px; }"
                                         "QCalendarWidget QToolButton::menu-indicator { image: none; width: 0; }"
                                         "QCalendarWidget QAbstractItemView { background: %1; color: %2;"
                                         " selection-background-color: %4; selection-color: %5; outline: 0; }"
                                         "QCalendarWidget QAbstractItemView:disabled { color: %6; }")
                              .arg(c.surface.name(), c.onSurface.name(), c.surfaceContainerHighest.name(), c.primary.name(),
                                   c.onPrimary.name(), faint.name(QColor::HexArgb)));
  // The month arrows are found by the calendar's internal object names; if either is missing it
  // simply keeps its stock icon.
  if (auto* prev = calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_prevmonth")))
    prev->setIcon(ui::Icons::icon(s("chevron_left"), c.onSurface, 22));
  if (auto* next = calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_nextmonth")))
    next->setIcon(ui::Icons::icon(s("chevron_right"), c.onSurface, 22));
  QTextCharFormat weekday;
  weekday.setForeground(c.onSurface);
  // Saturday and Sunday get the ordinary day colour instead of the stock red.
  calendar->setWeekdayTextFormat(Qt::Saturday, weekday);
  calendar->setWeekdayTextFormat(Qt::Sunday, weekday);
  QTextCharFormat header;
  header.setForeground(c.onSurfaceVariant);
  header.setFontWeight(QFont::DemiBold);
  calendar->setHeaderTextFormat(header);
  // Shades the first page shown; the page-change connection below repeats it for every month the
  // user moves to.
  shadeDays(calendar, first, last);
  QObject::connect(calendar, &QCalendarWidget::currentPageChanged, calendar,
                   [calendar, first, last](int, int) { shadeDays(calendar, first, last); });
  // chosen follows every selection change, so OK returns the date last selected.
  QObject::connect(calendar, &QCalendarWidget::selectionChanged, calendar,
                   [calendar, chosen] { *chosen = calendar->selectedDate(); });
  // Activating a day (double-click or Enter) closes the dialog with the confirming answer, the
  // same as OK.
  QObject::connect(calendar, &QCalendarWidget::activated, calendar,
                   [calendar](const QDate&) { ui::ModalRoute::closeEnclosing(calendar, true); });

  ui::AlertSpec spec = twoActions(s("Select date"), s("Cancel"), s("OK"), ui::DialogAction::Style::filled);
  spec.body = calendar;
  ui::ModalRoute* route = ui::openDialog(context, ui::alertContent(spec));
  route->setObjectName(s("datePicker"));
  const QVariant answer = co_await route->result();
  if (!confirmed(answer)) co_return std::nullopt;
  co_return *chosen;
}

QCoro::Task<std::optional<QTime>> pickTime(QWidget* context, QTime initial) {
  // Seconds and milliseconds of initial are dropped; only hour and minute are kept.
  auto chosen = std::make_shared<QTime>(initial.hour(), initial.minute());
  auto* body = new QWidget;
  auto* row = new QHBoxLayout(body);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  const auto& c = AppTheme::light().colors();
  // One field with its step buttons above and below: up adds one, down takes one, both wrap.
  auto spin = [&](const char* name, int max, int value, QSpinBox** out) {
    auto* box = new ClockField;
    box->setObjectName(s(name));
    box->setRange(0, max);
    box->setValue(value);
    // Wrapping makes stepping past the end go round: up from 23 gives 0, down from 0 on the minute
    // gives 59.
    box->setWrapping(true);
    box->setAlignment(Qt::AlignCenter);
    box->setMinimumSize(88, 56);
    QFont f = AppTheme::light().font(TextStyle::headlineSmall);
    box->setFont(f);
    auto step = [&](const char* icon, const QString& tip, int by) {
      auto* b = new QToolButton;
      b->setObjectName(s(name) + (by > 0 ? s("Up") : s("Down")));
      b->setToolTip(tip);
      b->setIcon(ui::Icons::icon(s(icon), c.onSurfaceVariant, 24));
      b->setIconSize(QSize(24, 24));
      b->setAutoRaise(true);
      b->setCursor(Qt::PointingHandCursor);
      b->setFixedSize(88, 28);
      // The buttons step the field itself, so its range and wrapping apply and valueChanged fires
      // as for typing.
      QObject::connect(b, &QToolButton::clicked, box, [box, by] { box->stepBy(by); });
      return b;
    };
    auto* holder = new QWidget;
    auto* col = new QVBoxLayout(holder);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(4);
    col->addWidget(step("expand_less", s("One more"), 1), 0, Qt::AlignHCenter);
    col->addWidget(box);
    col->addWidget(step("expand_more", s("One less"), -1), 0, Qt::AlignHCenter);
    *out = box;
    return holder;
  };
  QSpinBox* hour = nullptr;
  QSpinBox* minute = nullptr;
  QWidget* hourBox = spin("hour", 23, chosen->hour(), &hour);
  QWidget* minuteBox = spin("minute", 59, chosen->minute(), &minute);
  // Rebuilds chosen from both fields on any change; it is connected after the initial setValue
  // calls, so until an edit chosen keeps the trimmed initial time.
  auto sync = [chosen, hour, minute] { *chosen = QTime(hour->value(), minute->value()); };
  QObject::connect(hour, &QSpinBox::valueChanged, hour, sync);
  QObject::connect(minute, &QSpinBox::valueChanged, minute, sync);
  row->addStretch(1);
  row->addWidget(hourBox);
  auto* colon = new QLabel(s(":"));
  AppTheme::style(colon, TextStyle::headlineSmall);
  row->addWidget(colon);
  row->addWidget(minuteBox);
  row->addStretch(1);

  ui::AlertSpec spec = twoActions(s("Select time"), s("Cancel"), s("OK"), ui::DialogAction::Style::filled);
  spec.text = s("Hour (0–23) and minute");
  spec.body = body;
  ui::ModalRoute* route = ui::openDialog(context, ui::alertContent(spec));
  route->setObjectName(s("timePicker"));
  const QVariant answer = co_await route->result();
  if (!confirmed(answer)) co_return std::nullopt;
  co_return *chosen;
}

}  // namespace zel::app
