#pragma once
// The exam and result cards of the student tabs. They draw the models their callers pass and
// read nothing themselves.
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <optional>

#include "app/models/attempt_model.h"
#include "app/models/exam_model.h"
#include "app/widgets/student/student_blocks.h"

namespace zel::app {

// "FREE" in green or the rupee price in navy, on a pill of the same colour.
class PricePill : public QWidget {
  Q_OBJECT
 public:
  explicit PricePill(const ExamModel& exam, QWidget* parent = nullptr);
  QString text() const { return text_; }
  QColor color() const { return color_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QFont pillFont() const;
  QString text_;
  QColor color_;
};

// One exam, optionally with the student's attempt at it. The card and its button run the
// action while an exam is given, and also for an attempt in progress whose exam the caller
// could not find: the caller then looks the exam up by id, so an exam that dropped out of the
// published list can still be resumed.
class ExamCard : public TapCard {
  Q_OBJECT
 public:
  ExamCard(std::optional<ExamModel> exam, const QString& fallbackTitle, std::optional<AttemptModel> attempt,
           Action action, QWidget* parent = nullptr);

  QString title() const { return title_; }
  QString facts() const { return facts_; }           // empty without an exam
  QString chipStatus() const { return chipStatus_; }  // empty without a chip
  QPushButton* button() const { return button_; }
  bool hasPricePill() const { return pill_ != nullptr; }

  // The facts line: "30 questions · 1 hr 30 min · 120 marks".
  static QString factsLine(const ExamModel& exam);

 private:
  QString title_;
  QString facts_;
  QString chipStatus_;
  QPushButton* button_;
  PricePill* pill_ = nullptr;
};

// One finished attempt. Its result shows only once the administrator lets it be seen; an exam
// the caller is still looking up counts as holding the result back, one the store no longer
// holds (`examGone`) does not.
class CompletedTestCard : public TapCard {
  Q_OBJECT
 public:
  CompletedTestCard(const AttemptModel& attempt, std::optional<ExamModel> exam, Action action,
                    QWidget* parent = nullptr, bool examGone = false);

  enum class Outcome { heldBack, awaitingGrade, passed, failed };
  Outcome outcome() const { return outcome_; }
  QString title() const { return title_; }
  QString subtitle() const { return subtitle_; }
  std::optional<QString> scoreText() const { return score_; }
  std::optional<QString> accuracy() const { return accuracy_; }

  static Outcome outcomeFor(const AttemptModel& attempt, const ExamModel* exam, bool examGone = false);
  static QString subtitleFor(const AttemptModel& attempt, const ExamModel* exam, bool examGone = false);

 private:
  Outcome outcome_;
  QString title_;
  QString subtitle_;
  std::optional<QString> score_;
  std::optional<QString> accuracy_;
};

}  // namespace zel::app
