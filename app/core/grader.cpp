#include "app/core/grader.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "app/core/rounding.h"
#include "app/models/status_words.h"

namespace zel::app {

namespace {

const QStringList& listFor(const AnswerKeys& map, const QString& id) {
  static const QStringList empty;
  const auto it = map.find(id);
  return it == map.end() ? empty : it->second;
}

}  // namespace

Value::Map QuestionGrade::toMap() const {
  return {{QStringLiteral("correct"), correct}, {QStringLiteral("awarded"), awarded}, {QStringLiteral("state"), state}};
}

const QuestionGrade* GradeResult::entry(const QString& questionId) const {
  for (const auto& [id, grade] : perQuestion)
    if (id == questionId) return &grade;
  return nullptr;
}

Value::Map GradeResult::perQuestionMap() const {
  Value::Map out;
  for (const auto& [id, grade] : perQuestion) out[id] = grade.toMap();
  return out;
}

Value::Map GradeResult::toMap() const {
  return {
      {QStringLiteral("score"), score},
      {QStringLiteral("totalMarks"), totalMarks},
      {QStringLiteral("correctCount"), correctCount},
      {QStringLiteral("wrongCount"), wrongCount},
      {QStringLiteral("skippedCount"), skippedCount},
      {QStringLiteral("percentage"), percentage},
      {QStringLiteral("passed"), passed},
      {QStringLiteral("perQuestion"), perQuestionMap()},
  };
}

GradingPaper::GradingPaper(QList<QuestionModel> examQuestions) {
  questions_.reserve(examQuestions.size());
  index_.reserve(size_t(examQuestions.size()));
  for (QuestionModel& q : examQuestions) {
    if (index_.try_emplace(q.id, questions_.size()).second) questions_.append(std::move(q));
  }
}

QList<QuestionModel> GradingPaper::forAttempt(const QStringList& questionOrder) const {
  QList<QuestionModel> out;
  out.reserve(questions_.size());
  std::vector<char> placed(size_t(questions_.size()), 0);
  for (const QString& id : questionOrder) {
    const auto it = index_.find(id);
    if (it == index_.end() || placed[size_t(it->second)]) continue;
    placed[size_t(it->second)] = 1;
    out.append(questions_[it->second]);
  }
  if (out.size() < questions_.size()) {
    for (qsizetype i = 0; i < questions_.size(); ++i) {
      if (!placed[size_t(i)]) out.append(questions_[i]);
    }
  }
  return out;
}

GradeResult Grader::grade(const AnswerKeys& answers, const AnswerKeys& keys, const QList<QuestionModel>& questions,
                          double negativeMark, double passMarks) {
  GradeResult r;
  r.perQuestion.reserve(questions.size());
  std::unordered_map<QString, qsizetype> position;  // question id → its entry in perQuestion
  position.reserve(questions.size());
  double score = 0;
  double total = 0;
  for (const QuestionModel& q : questions) {
    const QStringList& chosen = listFor(answers, q.id);
    const QStringList& key = listFor(keys, q.id);
    QuestionGrade g;
    if (chosen.isEmpty()) {
      ++r.skippedCount;
      g = {false, 0.0, QString::fromLatin1(QuestionState::skipped)};
    } else if (chosen.size() == key.size() &&
               std::all_of(key.begin(), key.end(), [&](const QString& id) { return chosen.contains(id); })) {
      ++r.correctCount;
      score += q.marks;
      g = {true, q.marks, QString::fromLatin1(QuestionState::correct)};
    } else {
      ++r.wrongCount;
      score -= negativeMark;
      // 0.0 - x rather than -x: no "-0" stored when there is no negative marking.
      g = {false, 0.0 - negativeMark, QString::fromLatin1(QuestionState::wrong)};
    }
    // A repeated id keeps its first position and takes the later outcome.
    const auto [at, added] = position.try_emplace(q.id, r.perQuestion.size());
    if (added)
      r.perQuestion.append({q.id, g});
    else
      r.perQuestion[at->second].second = g;
    total += q.marks;
  }
  if (score < 0) score = 0;
  r.score = score;
  r.totalMarks = total;
  r.percentage = total > 0 ? roundHalfAway(score / total * 100, 2) : 0.0;
  r.passed = score >= passMarks;
  return r;
}

}  // namespace zel::app
