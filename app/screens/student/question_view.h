#pragma once
// The exam player's view of one question: its position, review flag, marks and kind, the text,
// the image when there is one, and the options as tappable tiles lettered A, B, C … in the
// attempt's order.
//
// Keyboard: each option takes the focus (right after the question area in the Tab order) and
// answers with Space or Enter; the arrows move between options; a letter (A, B, …) or a digit
// (1, 2, …) picks the option of that place and puts the focus on it. The focus stays on the
// same option when an answer redraws the question.
#include <QFrame>
#include <QList>
#include <QScrollArea>
#include <QStringList>
#include <optional>

#include "app/models/question_model.h"

class QLabel;
class QVBoxLayout;

namespace zel::app {

class OptionTile : public QFrame {
  Q_OBJECT
 public:
  OptionTile(const QString& letter, const QuestionOption& option, bool multi, bool selected, QWidget* parent = nullptr);
  const QString& optionId() const { return id_; }
  bool isSelected() const { return selected_; }

 signals:
  void tapped(const QString& optionId);
  // An arrow key asked for the option `step` places away.
  void stepAsked(int step);

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  QString id_;
  bool selected_;
};

class QuestionView : public QScrollArea {
  Q_OBJECT
 public:
  explicit QuestionView(QWidget* parent = nullptr);
  // Shows `question` at `index` of `total`, its options in `options` order, `chosen` selected.
  void setQuestion(const QuestionModel& question, const QList<QuestionOption>& options, const QStringList& chosen,
                   bool marked, int index, int total);
  QList<OptionTile*> tiles() const { return tiles_; }
  // A letter or digit naming one of the options picks it (and focuses it); false for any
  // other key. The player passes on the keys its other controls leave unused.
  bool pickByKey(const QKeyEvent* e);

 signals:
  void optionToggled(const QString& optionId);

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void focusTile(int index);
  QWidget* body_;
  QVBoxLayout* column_;
  QList<OptionTile*> tiles_;
  QString shownId_;
  // What the view was last built from.
  struct Shown {
    QString id, text, imageUrl;
    double marks = 0;
    bool multi = false;
    QList<QuestionOption> options;
    QStringList chosen;
    bool marked = false;
    int index = 0, total = 0;
    bool operator==(const Shown&) const = default;
  };
  std::optional<Shown> shown_;
};

}  // namespace zel::app
