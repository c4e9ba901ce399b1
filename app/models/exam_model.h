#pragma once
// One exam: exams/{examId}.
#include <QString>
#include <optional>

#include "app/core/date_time.h"
#include "app/models/status_words.h"
#include "platform/base/value.h"

namespace zel::app {

// Built field by field with designated initialisers by the editor, or read with fromDoc.
struct ExamModel {
  QString id;
  QString title;
  QString description;
  QString instructions;
  int64_t durationMin = 60;
  double totalMarks = 0;
  double passMarks = 0;
  double negativeMark = 0;
  bool shuffleQ = false;
  bool shuffleO = false;
  int64_t priceInr = 0;
  QString resultMode = QString::fromLatin1(ResultMode::immediate);
  std::optional<DateTime> scheduleStart;
  std::optional<DateTime> scheduleEnd;
  QString status = QString::fromLatin1(ExamStatus::draft);
  bool resultsPublished = false;
  int64_t questionCount = 0;
  std::optional<DateTime> createdAt;
  std::optional<QString> keyHash;
  QString folder;
  QString examType;

  static ExamModel fromDoc(const QString& id, const Value::Map& data);

  // The keys the editor owns. Never "createdAt", "attemptCount" or "updatedAt", and a missing
  // schedule bound or hash is left out rather than cleared, so saving over an existing exam
  // keeps what others wrote there.
  Value::Map toMap() const;

  // Whether `now` lies within the schedule; both bounds count as inside, a missing bound is open.
  bool windowOpen(DateTime now) const;
  bool windowOpen() const { return windowOpen(DateTime::now()); }
  bool isPublished() const { return status == QLatin1String(ExamStatus::published); }

  friend bool operator==(const ExamModel&, const ExamModel&) = default;
};

}  // namespace zel::app
