#pragma once
// Small building blocks of the student tabs: the greeting row, the course button, the section
// heading and a card that reacts to a tap.
#include <QFrame>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "platform/ui/aspect_grid_layout.h"

class QLabel;

namespace zel::app {

using Action = std::function<void()>;

// A rounded, outlined card; the whole card runs its action on a click while it has one.
class TapCard : public QFrame {
  Q_OBJECT
 public:
  explicit TapCard(Action action = {}, QWidget* parent = nullptr);
  void setAction(Action action);
  bool reacts() const { return static_cast<bool>(action_); }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  Action action_;
};

// A compact button: optional leading icon, text (cut with an ellipsis when short of room) and
// optional trailing icon, all drawn by the button's own layout.
class IconTextButton : public QPushButton {
  Q_OBJECT
 public:
  IconTextButton(const QString& text, const QString& variant, const QString& leadingIcon = {},
                 const QString& trailingIcon = {}, int leadingSize = 16, int trailingSize = 16,
                 QWidget* parent = nullptr);
  QString label() const { return label_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  QString label_;
  QLabel* text_;
};
IconTextButton* compactButton(const QString& text, const QString& variant, const QString& leadingIcon = {},
                              const QString& trailingIcon = {}, QWidget* parent = nullptr);

// Runs `action` later on the event loop: the action may rebuild the widget that triggered it.
void runSoon(QObject* context, Action action);

class StudentHeader : public QWidget {
  Q_OBJECT
 public:
  StudentHeader(const QString& name, const std::optional<QString>& courseLabel, Action onNotifications,
                Action onCourse, QWidget* parent = nullptr);
  static QString avatarLetter(const QString& name);
  static QString greeting(const QString& name);
};

class CourseSelector : public IconTextButton {
  Q_OBJECT
 public:
  CourseSelector(const QString& label, Action action, QWidget* parent = nullptr);
};

class SectionHeader : public QWidget {
  Q_OBJECT
 public:
  SectionHeader(const QString& title, const std::optional<QString>& actionLabel = std::nullopt, Action action = {},
                QWidget* parent = nullptr);
  QPushButton* actionButton() const { return button_; }

 private:
  QPushButton* button_ = nullptr;
};

// A label that shrinks its font to fit one line instead of cutting the text.
class FitLabel : public QWidget {
  Q_OBJECT
 public:
  FitLabel(const QString& text, QFont font, QColor color, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter,
           QWidget* parent = nullptr);
  QString text() const { return text_; }
  void setText(const QString& text);
  void setColor(const QColor& c);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  QFont font_;
  QColor color_;
  Qt::Alignment align_;
};

// A one-line label that cuts its text with an ellipsis at the available width.
class ElideLabel : public QWidget {
  Q_OBJECT
 public:
  ElideLabel(const QString& text, QFont font, QColor color, int maxLines = 1, QWidget* parent = nullptr);
  QString text() const { return text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return maxLines_ > 1; }
  int heightForWidth(int w) const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QStringList lines(int width) const;
  QString text_;
  QFont font_;
  QColor color_;
  int maxLines_;
};

// Holds one replaceable child; the old one is deleted when another takes its place.
class Slot : public QWidget {
  Q_OBJECT
 public:
  explicit Slot(QWidget* parent = nullptr);
  void set(QWidget* child);
  QWidget* child() const { return child_; }

 private:
  QWidget* child_ = nullptr;
};

// A vertical box of widgets with fixed gaps, no margins.
QWidget* column(std::initializer_list<QWidget*> items, int spacing = 0, QWidget* parent = nullptr);
QWidget* gap(int height);

// A grid of equal cells whose column count and cell ratio switch at a width threshold. The shape
// is worked out from each width asked about and never stored back into the layout, so a height
// asked at one width and a geometry set at another do not start another layout pass.
class AdaptiveGrid : public ui::AspectGridLayout {
 public:
  AdaptiveGrid(std::function<bool(int width)> wide, Shape wideShape, Shape narrowShape, int spacing,
               QWidget* parent = nullptr);
  Shape shapeFor(int width) const { return wide_(width) ? wideShape_ : narrowShape_; }

 protected:
  Shape shapeAt(int width) const override { return shapeFor(width); }

 private:
  std::function<bool(int)> wide_;
  Shape wideShape_;
  Shape narrowShape_;
};

}  // namespace zel::app
