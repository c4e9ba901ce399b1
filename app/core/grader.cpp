/*
 * Grades a set of answers against answer keys, question by question, into counts, a score floored
 * at zero, a percentage rounded to two places and a pass flag. Grader::grade takes questions as
 * listed, repeats included. GradingPaper first drops repeated ids and arranges its questions in an
 * attempt's order, so its grading can append entries without lookups. GradeForms prepares the
 * per-question maps once per paper so an attempt's result reuses them, and holds compares a stored
 * result field by field against one built this way.
 */
#include "app/core/grader.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "app/core/rounding.h"
#include "app/models/status_words.h"

namespace zel::app {

namespace {

// Missing ids read as an empty list, returned by reference to one static list.
const QStringList& listFor(const AnswerKeys& map, const QString& id) {
  static const QStringList empty;
  const auto it = map.find(id);
  return it == map.end() ? empty : it->second;
}

// Grades the questions in the order given; `uniqueIds` when no id comes twice (a paper's),
// which spares looking up each entry's place.
GradeResult gradeQuestions(const AnswerKeys& answers, const AnswerKeys& keys,
                           const std::vector<const QuestionModel*>& questions, bool uniqueIds, double negativeMark,
                           double passMarks) {
  GradeResult r;
  r.perQuestion.reserve(static_cast<qsizetype>(questions.size()));
  std::unordered_map<QString, qsizetype> position;  // question id → its entry in perQuestion
  if (!uniqueIds) position.reserve(questions.size());
  double score = 0;
  double total = 0;
  const QString skipped = QString::fromLatin1(QuestionState::skipped);
  const QString correct = QString::fromLatin1(QuestionState::correct);
  const QString wrong = QString::fromLatin1(QuestionState::wrong);
  for (const QuestionModel* question : questions) {
    const QuestionModel& q = *question;
    const QStringList& chosen = listFor(answers, q.id);
    const QStringList& key = listFor(keys, q.id);
    QuestionGrade g;
    // An empty choice is skipped; otherwise the answer is right only when the chosen set has the
    // key's size and contains every key id: key {a, b} with {b, a} is right, while {a} alone is
    // wrong and costs the negative mark.
    if (chosen.isEmpty()) {
      ++r.skippedCount;
      g = {false, 0.0, skipped};
    } else if (chosen.size() == key.size() &&
               std::all_of(key.begin(), key.end(), [&](const QString& id) { return chosen.contains(id); })) {
      ++r.correctCount;
      score += q.marks;
      g = {true, q.marks, correct};
    } else {
      ++r.wrongCount;
      score -= negativeMark;
      // 0.0 - x rather than -x: no "-0" stored when there is no negative marking.
      g = {false, 0.0 - negativeMark, wrong};
    }
    if (uniqueIds) {
      r.perQuestion.append({q.id, std::move(g)});
    } else {
      // A repeated id keeps its first position and takes the later outcome.
      const auto [at, added] = position.try_emplace(q.id, r.perQuestion.size());
      if (added)
        r.perQuestion.append({q.id, std::move(g)});
      else
        r.perQuestion[at->second].second = std::move(g);
    }
    // Every listed entry counts toward the total, a repeated id as often as it appears, as it does
    // toward the counts above.
    total += q.marks;
  }
  // The floor applies to the total score only; per-question entries keep their negative marks.
  if (score < 0) score = 0;
  r.score = score;
  r.totalMarks = total;
  // 7 of 12 marks gives 58.333… and so 58.33; a paper of zero marks gives 0.
  r.percentage = total > 0 ? roundHalfAway(score / total * 100, 2) : 0.0;
  // Pass is tested on the floored score, so a pass mark of 0 is met even by a negative raw score.
  r.passed = score >= passMarks;
  return r;
}

// The exact bit pattern, so 0.0 and -0.0 count as different marks and a shape matches only the
// same double.
uint64_t bitsOf(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

}  // namespace

Value::Map QuestionGrade::toMap() const {
  return {{QStringLiteral("correct"), correct}, {QStringLiteral("awarded"), awarded}, {QStringLiteral("state"), state}};
}

const QuestionGrade* GradeResult::entry(const QString& questionId) const {
  // Linear scan over perQuestion; null when the question has no entry.
  for (const auto& [id, grade] : perQuestion)
    if (id == questionId) return &grade;
  return nullptr;
}

Value::Map GradeResult::perQuestionMap() const {
  Value::Map out;
  // Keyed by id, so the map holds one entry per question.
  for (const auto& [id, grade] : perQuestion) out[id] = grade.toMap();
  return out;
}

Value::Map GradeResult::toMap() const {
  Value::Map m = summaryMap();
  m.emplace(QStringLiteral("perQuestion"), Value(perQuestionMap()));
  return m;
}

Value::Map GradeResult::summaryMap() const {
  return {
      {QStringLiteral("score"), score},
      {QStringLiteral("totalMarks"), totalMarks},
      {QStringLiteral("correctCount"), correctCount},
      {QStringLiteral("wrongCount"), wrongCount},
      {QStringLiteral("skippedCount"), skippedCount},
      {QStringLiteral("percentage"), percentage},
      {QStringLiteral("passed"), passed},
  };
}

GradingPaper::GradingPaper(QList<QuestionModel> examQuestions) {
  questions_.reserve(examQuestions.size());
  index_.reserve(size_t(examQuestions.size()));
  for (QuestionModel& q : examQuestions) {
    // A repeated id keeps its first question; later copies are dropped.
    if (index_.try_emplace(q.id, questions_.size()).second) questions_.append(std::move(q));
  }
}

std::vector<const QuestionModel*> GradingPaper::order(const QStringList& questionOrder) const {
  std::vector<const QuestionModel*> out;
  out.reserve(size_t(questions_.size()));
  std::vector<char> placed(size_t(questions_.size()), 0);
  for (const QString& id : questionOrder) {
    const auto it = index_.find(id);
    // Unknown ids and repeats in the order are skipped: paper [q1, q2, q3] with order [q3, x, q3]
    // gives q3, then q1 and q2 in paper order.
    if (it == index_.end() || placed[size_t(it->second)]) continue;
    placed[size_t(it->second)] = 1;
    out.push_back(&questions_[it->second]);
  }
  // Questions the order leaves out follow in paper order, so every paper question is graded once.
  if (out.size() < size_t(questions_.size())) {
    for (qsizetype i = 0; i < questions_.size(); ++i) {
      if (!placed[size_t(i)]) out.push_back(&questions_[i]);
    }
  }
  return out;
}

QList<QuestionModel> GradingPaper::forAttempt(const QStringList& questionOrder) const {
  QList<QuestionModel> out;
  out.reserve(questions_.size());
  for (const QuestionModel* q : order(questionOrder)) out.append(*q);
  return out;
}

GradeResult Grader::grade(const AnswerKeys& answers, const AnswerKeys& keys, const QList<QuestionModel>& questions,
                          double negativeMark, double passMarks) {
  std::vector<const QuestionModel*> list;
  list.reserve(size_t(questions.size()));
  for (const QuestionModel& q : questions) list.push_back(&q);
  return gradeQuestions(answers, keys, list, false, negativeMark, passMarks);
}

GradeResult GradingPaper::grade(const AnswerKeys& answers, const AnswerKeys& keys, const QStringList& questionOrder,
                                double negativeMark, double passMarks) const {
  return gradeQuestions(answers, keys, order(questionOrder), true, negativeMark, passMarks);
}

GradeForms::GradeForms(const QList<QuestionModel>& questions, double negativeMark) {
  // The shapes Grader::grade gives: a right answer's marks, the one wrong, the one skipped.
  std::vector<QuestionGrade> grades{{false, 0.0 - negativeMark, QString::fromLatin1(QuestionState::wrong)},
                                    {false, 0.0, QString::fromLatin1(QuestionState::skipped)}};
  // One correct shape per question, though equal marks collapse into one shape below.
  for (const QuestionModel& q : questions) grades.push_back({true, q.marks, QString::fromLatin1(QuestionState::correct)});
  for (const QuestionGrade& g : grades) {
    const uint64_t bits = bitsOf(g.awarded);
    const bool known = std::any_of(shapes_.begin(), shapes_.end(), [&](const Shape& s) {
      return s.correct == g.correct && s.awardedBits == bits && s.state == g.state;
    });
    // Papers have a few distinct marks; one of a thousand different ones is built per attempt.
    if (!known && shapes_.size() < 64) shapes_.push_back({g.correct, bits, g.state, Value(g.toMap())});
  }
}

Value GradeForms::entry(const QuestionGrade& grade) const {
  const uint64_t bits = bitsOf(grade.awarded);
  for (const Shape& s : shapes_) {
    // Returns the prebuilt map, which the result then holds instead of a new one.
    if (s.awardedBits == bits && s.correct == grade.correct && s.state == grade.state) return s.map;
  }
  // A grade with no prepared shape, such as one beyond the 64 kept, gets a map of its own.
  return Value(grade.toMap());
}

Value::Map GradeForms::toMap(const GradeResult& result) const {
  Value::Map perQuestion;
  for (const auto& [id, grade] : result.perQuestion) perQuestion.insert_or_assign(id, entry(grade));
  Value::Map m = result.summaryMap();
  m.emplace(QStringLiteral("perQuestion"), Value(std::move(perQuestion)));
  return m;
}

bool GradeForms::holds(const Value::Map& stored, const Value::Map& form, QStringView leaveOut) {
  for (const auto& [key, value] : form) {
    // Keys that only the stored map has do not matter; every key of the form must be there with an
    // identical value, except leaveOut.
    if (!leaveOut.isEmpty() && key == leaveOut) continue;
    const auto it = stored.find(key);
    if (it == stored.end() || !it->second.identical(value)) return false;
  }
  return true;
}

}  // namespace zel::app
