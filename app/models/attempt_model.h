#pragma once
// A student's one attempt at one exam: attempts/{examId}_{uid}.
#include <QList>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>

#include "app/core/date_time.h"
#include "app/models/status_words.h"
#include "platform/base/value.h"

namespace zel::app {

struct AttemptModel {
  QString id;
  QString examId;
  QString studentId;
  QString studentName;
  std::optional<QString> rollNo;
  QString status = QString::fromLatin1(AttemptStatus::inProgress);
  std::optional<DateTime> startedAt;
  QStringList questionOrder;
  std::map<QString, QStringList> optionOrders;  // question id → option ids in the order shown
  std::map<QString, QStringList> answers;       // question id → chosen option ids
  QStringList markedForReview;
  int64_t violationCount = 0;
  // One map per violation: its "type" as stored, its "at" replaced by the instant (a timestamp
  // value) or null when the stored value gives no instant.
  QList<Value::Map> violations;
  bool autoSubmitted = false;
  std::optional<DateTime> submittedAt;
  // The submission time was stored as text (read as UTC) rather than as a timestamp (read as
  // local time); exports print the two differently.
  bool submittedAtIsUtc = false;
  std::optional<double> score;
  std::optional<double> totalMarks;
  std::optional<int64_t> correctCount;
  std::optional<int64_t> wrongCount;
  std::optional<int64_t> skippedCount;
  std::optional<double> percentage;
  std::optional<bool> passed;
  std::optional<Value::Map> perQuestion;  // question id → {"correct", "awarded", "state"}
  std::optional<QString> gradedBy;

  static AttemptModel fromDoc(const QString& id, const Value::Map& data);

  // A map of lists of text read tolerantly (see readers::_castNested).
  static std::map<QString, QStringList> _castNested(const Value& v);

  bool inProgress() const { return status == QLatin1String(AttemptStatus::inProgress); }

  friend bool operator==(const AttemptModel&, const AttemptModel&) = default;
};

}  // namespace zel::app
