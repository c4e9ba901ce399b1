#pragma once
// Small pieces of the admin's account lists and the student sheet: the lettered avatar, a
// state pill with a text of its own ("Active", "Blocked", "ADMIN", "Onboarded", …), a row's
// one-line text and its round action buttons.
// Threads: UI thread.
#include <QColor>
#include <QString>
#include <QWidget>

#include "app/core/theme.h"
#include "app/widgets/common/status_chip.h"

class QHBoxLayout;
class QLabel;
class QToolButton;

namespace zel::app {

// The first letter of the name in capitals, "?" for a blank name.
QString avatarLetter(const QString& name);

// A round avatar holding avatarLetter(name) on the theme's primary container.
class LetterAvatar : public QWidget {
  Q_OBJECT
 public:
  explicit LetterAvatar(const QString& name, int diameter = 40, QWidget* parent = nullptr);
  QString letter() const { return letter_; }
  QSize sizeHint() const override { return {diameter_, diameter_}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString letter_;
  int diameter_;
};

// A pill with any text in any colour (the colour at 12 %, text in readableOnTint).
class StatePill : public PillBase {
  Q_OBJECT
 public:
  StatePill(const QString& text, const QColor& color, QWidget* parent = nullptr);
};

// A row's line of text in a text style, optionally muted. It takes what width the row leaves
// it (at least 40 px) rather than widening the row to its whole text.
QLabel* rowText(const QString& text, TextStyle style, bool muted = false);

// Lays out an account row in `card`: the lettered avatar, then the name (object name "name")
// over the e-mail and the row's own `detail` line, taking the width the row leaves. Returns the
// row so that the caller adds its trailing widgets; `rightMargin` leaves room for them.
QHBoxLayout* accountRow(QWidget* card, const QString& name, const QString& email, QLabel* detail, int rightMargin);

// A row's action: a flat 40 px button with a 22 px icon in `color`; the tooltip is also its
// accessible name, and `name` its object name (tests find the button by it).
QToolButton* rowIconButton(const QString& icon, const QColor& color, const QString& tooltip, const QString& name);

}  // namespace zel::app
