#pragma once
// The outcome of one attempt: the administrator's grade when there is one, otherwise a local
// estimate marked as unverified, or "Result pending" while results are held back; then the
// proctoring log and a review of every question. An attempt that was never submitted says so
// and points back to the exam page, where it can be resumed.
//
// The screen reads the attempt, the questions and the keys once when it opens (and on Retry);
// it does not follow later changes.
#include <QCoro/QCoroTask>
#include <QList>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/core/grader.h"
#include "app/models/answer_key.h"
#include "app/models/attempt_model.h"
#include "app/models/exam_model.h"
#include "app/models/question_model.h"
#include "app/services/attempt_service.h"

class QVBoxLayout;

namespace zel::app {

class ResultScreen : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    bool load = true;  // read at once (the gallery shows data it sets itself)
    std::shared_ptr<AttemptService> service;  // the provider's when empty
  };
  ResultScreen(ExamModel exam, QString attemptId, QWidget* parent = nullptr);
  ResultScreen(ExamModel exam, QString attemptId, Options options, QWidget* parent = nullptr);

  // What the reads found, shown as they would show it.
  void showLoaded(AttemptModel attempt, QList<QuestionModel> questions, AnswerKeys keys,
                  std::optional<GradeResult> localGrade);
  // "missing" or "failed".
  void showError(const QString& word);

  // The figures shown.
  struct Display {
    std::optional<double> score;
    std::optional<double> totalMarks;
    std::optional<double> percentage;
    std::optional<bool> passed;
    std::optional<Value::Map> perQuestion;
  };
  Display display() const;
  bool serverVerified() const;
  bool resultsVisible() const;
  bool pending() const;
  bool unverified() const { return !pending() && !serverVerified(); }
  bool isLoading() const { return loading_; }
  const QString& errorWord() const { return errorWord_; }
  const std::optional<AttemptModel>& attempt() const { return attempt_; }

  QCoro::Task<> load();

 private:
  void render();
  QWidget* reviewTile(int index);
  QWidget* mainCard();
  QWidget* notSubmittedCard();

  ExamModel exam_;
  QString attemptId_;
  std::shared_ptr<AttemptService> service_;
  bool loading_ = true;
  QString errorWord_;
  std::optional<AttemptModel> attempt_;
  QList<QuestionModel> questions_;
  AnswerKeys keys_;
  std::optional<GradeResult> localGrade_;
  QVBoxLayout* root_;
  QWidget* body_ = nullptr;
};

}  // namespace zel::app
