#pragma once
// The results of one exam as CSV text, for spreadsheets.
//
// Every cell is neutralised against being read as a formula (a leading "=", "+", "-", "@",
// TAB or CR gets an apostrophe in front) and quoted where the CSV syntax needs it. Rows end
// in CR LF; the last row has no line break.
#include <QList>
#include <QString>

#include "app/models/attempt_model.h"
#include "platform/base/value.h"

namespace zel::app {

class ExportService {
 public:
  ExportService() = delete;

  // A header row and one row per attempt, in the given order, with thirteen columns: Student,
  // Roll No, Email/UID, Score, Total, Percentage, Result, Correct, Wrong, Skipped, Violations,
  // Auto Submitted, Submitted At. The grade columns stay empty for an attempt without an
  // official grade; the export never grades.
  static QString resultsCsv(const QList<AttemptModel>& attempts);
  // The attempt fields resultsCsv reads (and "startedAt", by which exports are ordered): an
  // export need not read the answers and orders that make up most of an attempt.
  static QStringList attemptFields();

  // The cell text of any value (its text form; null gives the empty cell), guarded and quoted.
  static QString csvSafeCell(const Value& value);
  static QString csvSafeCell(const QString& text);

  // A figure with one decimal, halves away from zero from the exact stored value: 7.25 → 7.3,
  // 10 → 10.0. Not-a-number prints "NaN"; infinities and magnitudes of 1e21 and more print in
  // general form (Infinity, 1e+21).
  static QString numberCell(double v);
  // The submission time: local wall-clock time without a zone ("2025-03-05T15:07:09.123", three
  // more digits when the microseconds are not zero), or UTC with a final Z when the time was
  // stored as text.
  static QString timeCell(const DateTime& at, bool utc);
};

}  // namespace zel::app
