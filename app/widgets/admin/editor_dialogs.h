#pragma once
// The small modal questions of the exam editor: a confirmation, a name typed by the user, and
// a date then a time. Each opens a dialog over the context's window and resolves when it
// closes; dismissing it (scrim, Esc) is the same as Cancel. The dialogs are named so that tests
// and the gallery can find them: "confirmDialog", "nameDialog", "datePicker", "timePicker".
#include <QCoro/QCoroTask>
#include <QDate>
#include <QString>
#include <QTime>
#include <optional>

class QWidget;

namespace zel::app {

// True only for the confirming action. A danger action is drawn red.
QCoro::Task<bool> askConfirm(QWidget* context, QString title, QString text, QString cancelLabel, QString confirmLabel,
                             bool danger);

struct NamePrompt {
  QString title;
  QString fieldLabel;
  QString hint;
};
// The field's text trimmed on "Create"; none on "Cancel".
QCoro::Task<std::optional<QString>> askName(QWidget* context, NamePrompt prompt);

// A date between first and last (both selectable); the calendar opens on `initial`, moved into
// that range when it lies outside it.
QCoro::Task<std::optional<QDate>> pickDate(QWidget* context, QDate initial, QDate first, QDate last);
// An hour and minute, preset to `initial`.
QCoro::Task<std::optional<QTime>> pickTime(QWidget* context, QTime initial);

}  // namespace zel::app
