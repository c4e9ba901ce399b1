#pragma once
// Grading of one attempt against an exam's answer keys. Both the student's provisional result
// and the administrator's official grade go through here, so the two always agree.
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/models/answer_key.h"
#include "app/models/question_model.h"
#include "platform/base/value.h"

namespace zel::app {

// The outcome of one graded question; stored as {"correct", "awarded", "state"}.
struct QuestionGrade {
  bool correct = false;
  double awarded = 0;  // marks won, or minus the negative mark for a wrong answer
  QString state;       // "correct", "wrong" or "skipped"

  Value::Map toMap() const;
  friend bool operator==(const QuestionGrade&, const QuestionGrade&) = default;
};

struct GradeResult {
  double score = 0;  // never below 0
  double totalMarks = 0;
  int64_t correctCount = 0;
  int64_t wrongCount = 0;
  int64_t skippedCount = 0;
  double percentage = 0;  // two decimals; 0 when totalMarks is not above 0
  bool passed = false;
  // One entry per graded question id, in grading order.
  QList<std::pair<QString, QuestionGrade>> perQuestion;

  // The entry of a question id, or nullptr.
  const QuestionGrade* entry(const QString& questionId) const;
  // "perQuestion" as stored: question id → entry map.
  Value::Map perQuestionMap() const;
  // The seven keys besides "perQuestion", as toMap writes them.
  Value::Map summaryMap() const;
  // The eight keys an official grade writes into the attempt: "score", "totalMarks",
  // "correctCount", "wrongCount", "skippedCount", "percentage", "passed", "perQuestion".
  Value::Map toMap() const;

  friend bool operator==(const GradeResult&, const GradeResult&) = default;
};

class Grader {
 public:
  Grader() = delete;

  // No partial credit: a choice is correct only when it holds exactly the key's ids (same
  // count, every key id present); any other non-empty choice costs the negative mark. Only the
  // final score is raised to 0, entries may award negative marks.
  static GradeResult grade(const AnswerKeys& answers, const AnswerKeys& keys, const QList<QuestionModel>& questions,
                           double negativeMark, double passMarks);
};

// The paper an attempt is graded on: every question of the exam exactly once. An attempt's
// "questionOrder" is written when the attempt is created and a student could write it
// themselves, so it only decides the order: ids it repeats or that name no question are passed
// over, and questions it leaves out are still graded (as skipped unless answered), after the
// listed ones in the exam's order. A list of a known question five times thus never earns more
// than the question once, and a list of one question never makes a paper of one.
//
// Built once per exam and then asked per attempt; forAttempt is const and may run on several
// threads at once.
class GradingPaper {
 public:
  // The exam's questions (document ids are unique; a repeated id keeps its first question).
  explicit GradingPaper(QList<QuestionModel> examQuestions);

  QList<QuestionModel> forAttempt(const QStringList& questionOrder) const;
  const QList<QuestionModel>& questions() const { return questions_; }
  // Grader::grade of the attempt on forAttempt(questionOrder), the same result, without
  // copying the questions for each attempt.
  GradeResult grade(const AnswerKeys& answers, const AnswerKeys& keys, const QStringList& questionOrder,
                    double negativeMark, double passMarks) const;

 private:
  std::vector<const QuestionModel*> order(const QStringList& questionOrder) const;

  QList<QuestionModel> questions_;
  std::unordered_map<QString, qsizetype> index_;  // question id → position in questions_
};

// The stored form of an exam's grades (GradeResult::toMap), for many attempts at once. A
// question's entry takes one of a few shapes (right with its marks, wrong, skipped), so the
// entry maps are built once per exam and shared by every attempt's "perQuestion": an exam of
// 10,000 attempts of 100 questions then holds a handful of entry maps instead of a million,
// which is most of what building, checking and freeing its grades cost. The values written
// are the same, entry for entry.
//
// Built once per exam; toMap is const and may run on several threads at once.
class GradeForms {
 public:
  GradeForms(const QList<QuestionModel>& questions, double negativeMark);

  // Exactly GradeResult::toMap().
  Value::Map toMap(const GradeResult& result) const;
  // Whether an attempt's stored data holds exactly `form` (a toMap() with any keys added):
  // each key present with an identical value (5 and 5.0 differ, as do -0.0 and 0.0). A key
  // named `leaveOut` is not looked at.
  static bool holds(const Value::Map& stored, const Value::Map& form, QStringView leaveOut = {});

 private:
  Value entry(const QuestionGrade& grade) const;

  struct Shape {
    bool correct;
    uint64_t awardedBits;  // the decimal's bits, so that -0.0 and 0.0 stay apart
    QString state;
    Value map;
  };
  std::vector<Shape> shapes_;
};

}  // namespace zel::app
