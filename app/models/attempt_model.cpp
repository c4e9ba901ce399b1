/*
 * Reads one attempt document into AttemptModel, passing each field through the tolerant readers so
 * that absent or ill-typed values take defaults. Each violation's "at" is rewritten into an
 * instant by violationInstant, and the nested answer and option maps go through
 * readers::_castNested.
 */
#include "app/models/attempt_model.h"

#include "app/models/value_readers.h"

namespace zel::app {

using namespace readers;

namespace {

// The instant of a violation's "at": a timestamp as it is; anything else through its text form
// as ISO-8601 (written by this app as UTC text).
Value violationInstant(const Value& at) {
  if (at.isTimestamp()) return dateValue(_asDate(at));
  // A stored null stays null instead of going through text parsing.
  if (at.isNull()) return Value();
  // Other kinds, such as a number, are read through their text form, which parseIso8601 may
  // reject.
  return dateValue(DateTime::parseIso8601(_asText(at)));
}

}  // namespace

std::map<QString, QStringList> AttemptModel::_castNested(const Value& v) { return readers::_castNested(v); }

AttemptModel AttemptModel::fromDoc(const QString& id, const Value::Map& data) {
  auto f = [&](const char* key) -> const Value& { return fieldOf(data, key); };
  AttemptModel a;
  a.id = id;
  a.examId = _asText(f("examId"));
  a.studentId = _asText(f("studentId"));
  a.studentName = _asText(f("studentName"));
  a.rollNo = optionalText(f("rollNo"));
  a.status = textOr(f("status"), QString::fromLatin1(AttemptStatus::inProgress));
  a.startedAt = _asDate(f("startedAt"));
  a.questionOrder = _asList<QString>(f("questionOrder"));
  a.optionOrders = _castNested(f("optionOrders"));
  a.answers = _castNested(f("answers"));
  a.markedForReview = _asList<QString>(f("markedForReview"));
  a.violationCount = _asInt(f("violationCount"), 0);
  // Each entry is copied so that its "at" can be replaced; list elements that are not maps are
  // dropped.
  for (Value::Map entry : _asList<Value::Map>(f("violations"))) {
    entry[QStringLiteral("at")] = violationInstant(fieldOf(entry, "at"));
    a.violations.append(std::move(entry));
  }
  a.autoSubmitted = flagOr(f("autoSubmitted"), false);
  a.submittedAt = _asDate(f("submittedAt"));
  // True only when a text time parsed; text that fails to parse leaves submittedAt empty and this
  // false.
  a.submittedAtIsUtc = a.submittedAt.has_value() && f("submittedAt").isString();
  // Score, total and percentage also accept numeric text such as " 12.5 "; the counts below accept
  // only stored numbers, with decimals truncated.
  a.score = _asDoubleOrNull(f("score"));
  a.totalMarks = _asDoubleOrNull(f("totalMarks"));
  a.correctCount = _asIntOrNull(f("correctCount"));
  a.wrongCount = _asIntOrNull(f("wrongCount"));
  a.skippedCount = _asIntOrNull(f("skippedCount"));
  a.percentage = _asDoubleOrNull(f("percentage"));
  a.passed = optionalFlag(f("passed"));
  if (f("perQuestion").isMap()) a.perQuestion = f("perQuestion").toMap();
  a.gradedBy = optionalText(f("gradedBy"));
  return a;
}

}  // namespace zel::app
