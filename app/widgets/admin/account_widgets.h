#pragma once
// Small pieces of the admin's account lists and the student sheet: the lettered avatar and a
// state pill with a text of its own ("Active", "Blocked", "ADMIN", "Onboarded", …).
#include <QColor>
#include <QString>
#include <QWidget>

#include "app/widgets/common/status_chip.h"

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

}  // namespace zel::app
