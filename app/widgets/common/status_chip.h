#pragma once
// Coloured pills for status words and scores, and the text colour that stays readable on a
// pale tint of a colour.
#include <QColor>
#include <QString>
#include <QWidget>
#include <optional>

namespace zel::app {

// A darker colour of the same hue for text on a pale tint of `color`.
QColor readableOnTint(const QColor& color);

// The label and colour of a status word (exact, case-sensitive match; any other word shows
// as itself in the theme's primary).
QString statusLabel(const QString& word);
QColor statusColor(const QString& word);

// A fully rounded label filled with its colour at 12 % and text in readableOnTint.
class PillBase : public QWidget {
  Q_OBJECT
 public:
  QString text() const { return text_; }
  QColor color() const { return color_; }
  QColor textColor() const { return readableOnTint(color_); }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  PillBase(QString text, QColor color, QWidget* parent);
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  QColor color_;
};

class StatusChip : public PillBase {
  Q_OBJECT
 public:
  explicit StatusChip(const QString& status, QWidget* parent = nullptr);
};

class ScoreBadge : public PillBase {
  Q_OBJECT
 public:
  ScoreBadge(std::optional<double> score, std::optional<double> total, std::optional<double> percentage,
             std::optional<bool> passed, QWidget* parent = nullptr);
  static QString textFor(std::optional<double> score, std::optional<double> total, std::optional<double> percentage);
  static QColor colorFor(std::optional<bool> passed);
};

}  // namespace zel::app
