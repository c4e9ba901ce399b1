/*
 * Converts an exam document to ExamModel and back, and answers whether the schedule admits a given
 * instant. fromDoc falls back to the same defaults as the struct's initialisers, so an empty
 * document reads like a default-built ExamModel apart from its id. toMap writes every editor field
 * and adds the optional bounds and hash only when present.
 */
#include "app/models/exam_model.h"

#include "app/models/value_readers.h"

namespace zel::app {

using namespace readers;

ExamModel ExamModel::fromDoc(const QString& id, const Value::Map& data) {
  auto f = [&](const char* key) -> const Value& { return fieldOf(data, key); };
  ExamModel m;
  m.id = id;
  m.title = _asText(f("title"));
  m.description = _asText(f("description"));
  m.instructions = _asText(f("instructions"));
  // A decimal duration is truncated, so 45.9 reads as 45; text does not count and gives 60.
  m.durationMin = _asInt(f("durationMin"), 60);
  // numberOr accepts either number kind but not numeric text, which falls back to 0.
  m.totalMarks = numberOr(f("totalMarks"), 0);
  m.passMarks = numberOr(f("passMarks"), 0);
  m.negativeMark = numberOr(f("negativeMark"), 0);
  m.shuffleQ = flagOr(f("shuffleQ"), false);
  m.shuffleO = flagOr(f("shuffleO"), false);
  m.priceInr = _asInt(f("priceInr"), 0);
  m.resultMode = textOr(f("resultMode"), QString::fromLatin1(ResultMode::immediate));
  m.scheduleStart = _asDate(f("scheduleStart"));
  m.scheduleEnd = _asDate(f("scheduleEnd"));
  m.status = textOr(f("status"), QString::fromLatin1(ExamStatus::draft));
  m.resultsPublished = flagOr(f("resultsPublished"), false);
  m.questionCount = _asInt(f("questionCount"), 0);
  m.createdAt = _asDate(f("createdAt"));
  m.keyHash = optionalText(f("keyHash"));
  m.folder = _asText(f("folder"));
  m.examType = _asText(f("examType"));
  return m;
}

Value::Map ExamModel::toMap() const {
  Value::Map m{
      {QStringLiteral("title"), title},
      {QStringLiteral("description"), description},
      {QStringLiteral("instructions"), instructions},
      {QStringLiteral("durationMin"), durationMin},
      {QStringLiteral("totalMarks"), totalMarks},
      {QStringLiteral("passMarks"), passMarks},
      {QStringLiteral("negativeMark"), negativeMark},
      {QStringLiteral("shuffleQ"), shuffleQ},
      {QStringLiteral("shuffleO"), shuffleO},
      {QStringLiteral("priceInr"), priceInr},
      {QStringLiteral("resultMode"), resultMode},
      {QStringLiteral("status"), status},
      {QStringLiteral("resultsPublished"), resultsPublished},
      {QStringLiteral("questionCount"), questionCount},
      {QStringLiteral("folder"), folder},
      {QStringLiteral("examType"), examType},
  };
  // Bounds are written back as timestamps even when they were read from ISO-8601 text.
  if (scheduleStart) m[QStringLiteral("scheduleStart")] = Value(scheduleStart->toTimestamp());
  if (scheduleEnd) m[QStringLiteral("scheduleEnd")] = Value(scheduleEnd->toTimestamp());
  if (keyHash) m[QStringLiteral("keyHash")] = *keyHash;
  return m;
}

bool ExamModel::windowOpen(DateTime now) const {
  // Strict comparisons keep both bounds inside: with a start of 10:00, a now of exactly 10:00 is
  // open.
  if (scheduleStart && now < *scheduleStart) return false;
  if (scheduleEnd && now > *scheduleEnd) return false;
  return true;
}

}  // namespace zel::app
