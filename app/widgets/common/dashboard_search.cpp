/*
 * A search field that mirrors a SearchController when one is given and reports the user's edits.
 * An edit goes to the controller, then sync() redraws, then the change callback runs. A controller
 * change only redraws, so code-set text reaches no callback. The clear icon shows only while there
 * is text, and an event filter keeps both icons placed over the field's padding whenever it
 * resizes.
 */
#include "app/widgets/common/dashboard_search.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QToolButton>
#include <QEvent>

#include "app/core/theme.h"
#include "platform/ui/icons.h"

namespace zel::app {

void SearchController::setText(const QString& text) {
  // Setting the same text again emits nothing, so fields and listeners see no repeated change.
  if (text == text_) return;
  text_ = text;
  emit textChanged(text_);
}

DashboardSearch::DashboardSearch(const QString& hint, OnChanged onChanged, SearchController* controller,
                                 QWidget* parent)
    : QWidget(parent), onChanged_(std::move(onChanged)), ctrl_(controller) {
  setObjectName(QStringLiteral("dashboardSearch"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 0, 16, 0);
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("dashboardSearchField"));
  field_->setPlaceholderText(hint);
  field_->setClearButtonEnabled(false);
  // The icons sit over the field's padding, so the text never runs under them.
  field_->setStyleSheet(
      QStringLiteral("QLineEdit { border-radius: %1px; padding: 10px 44px 10px 42px; }"
                     "QLineEdit:focus { padding: 9px 43px 9px 41px; }")
          .arg(AppShapes::md));
  const auto& colors = AppTheme::light().colors();
  searchIcon_ = new ui::IconView(QStringLiteral("search"), 20, colors.onSurfaceVariant, field_);
  searchIcon_->setAttribute(Qt::WA_TransparentForMouseEvents);
  clear_ = new QAction(ui::Icons::icon(QStringLiteral("close"), colors.onSurfaceVariant, 20), QStringLiteral("Clear"), this);
  clear_->setObjectName(QStringLiteral("dashboardSearchClear"));
  clear_->setToolTip(QStringLiteral("Clear"));
  clearButton_ = new QToolButton(field_);
  clearButton_->setObjectName(QStringLiteral("dashboardSearchClearButton"));
  clearButton_->setDefaultAction(clear_);
  clearButton_->setCursor(Qt::ArrowCursor);
  clearButton_->setStyleSheet(QStringLiteral("QToolButton { min-width: 32px; min-height: 32px; border-radius: 16px; }"));
  clearButton_->setIconSize({20, 20});
  field_->installEventFilter(this);
  row->addWidget(field_);

  // Only edits by the user reach the callback; code that sets the controller does not.
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
    // The controller is updated first so the callback already finds the new query in it.
    if (ctrl_) ctrl_->setText(text);
    sync();
    if (onChanged_) onChanged_(text);
  });
  connect(clear_, &QAction::triggered, this, [this] { clear(); });
  // Changes made by code through the controller redraw the field but do not call the callback.
  if (ctrl_) connect(ctrl_, &SearchController::textChanged, this, [this] { sync(); });
  sync();
}

void DashboardSearch::clear() {
  if (ctrl_) ctrl_->setText(QString());
  field_->clear();
  sync();
  // The callback may rebuild the owner and with it this field.
  const OnChanged callback = onChanged_;
  if (callback) callback(QString());
}

bool DashboardSearch::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_ && event->type() == QEvent::Resize) {
    const int h = field_->height();
    // The search icon sits 14 px from the left and the 32 px clear button 40 px from the right,
    // both centred: on a 44 px tall field the icon's top is at 12 and the button's at 6.
    searchIcon_->setGeometry(14, (h - 20) / 2, 20, 20);
    clearButton_->setGeometry(field_->width() - 40, (h - 32) / 2, 32, 32);
  }
  return QWidget::eventFilter(watched, event);
}

void DashboardSearch::sync() {
  // With a controller its text wins and the field is reset to it; setText does not emit
  // textEdited, so this never loops back into the edit handler.
  const QString text = ctrl_ ? ctrl_->text() : field_->text();
  if (field_->text() != text) field_->setText(text);
  clear_->setVisible(!text.isEmpty());
  clearButton_->setVisible(!text.isEmpty());
}

}  // namespace zel::app
