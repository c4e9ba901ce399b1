#pragma once
// What the student tabs work out from exams, attempts and a profile's class: courses, test
// series, searches, orderings and the performance figures. Pure functions, so the tabs only
// draw what these return.
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "app/core/date_time.h"
#include "app/models/attempt_model.h"
#include "app/models/exam_model.h"

namespace zel::app {

// The course an exam is filed under: its folder, or "General" when that is empty.
QString folderName(const ExamModel& exam);

// The course a profile's free-text class stands for, or none. Course names are matched as
// whole words, so "CA Foundation" or "Standard 10" never read as NDA.
std::optional<QString> myClassFolder(const std::optional<QString>& currentClass);

// "Submitted" or "Submitted · 05 Mar 2025".
QString submittedLabel(const std::optional<DateTime>& submittedAt);

// Folder name → number of exams, in the order folder names first appear.
std::vector<std::pair<QString, int>> courseExamCounts(const QList<ExamModel>& exams);

// The nine fixed courses, the other folders in use (sorted), "General" when used, with
// `first` moved (or added) to the top.
QStringList orderedCourses(const QList<ExamModel>& exams, const std::optional<QString>& first = std::nullopt);
// The same from the folder names in use ("General" for the exams of no folder).
QStringList orderedCourses(const QStringList& foldersInUse, const std::optional<QString>& first = std::nullopt);

// The icon-font name of an exam type's icon; the clipboard for any unknown type.
QString typeIcon(const QString& examType);

// One test-series card: an exam type of a course (or all of its exams).
struct SeriesEntry {
  QString title;  // the type, or "All Tests"
  QString course;
  std::optional<QString> examType;  // none for "All Tests"
  int testCount = 0;
  int64_t questionCount = 0;
  QString icon;
  friend bool operator==(const SeriesEntry&, const SeriesEntry&) = default;
};
inline constexpr const char* kAllTestsTitle = "All Tests";
// The course's predefined types (fixed courses only), then the other types in use sorted by
// character codes, then "All Tests".
std::vector<SeriesEntry> testSeries(const QList<ExamModel>& exams, const QString& course);
// The exams filed under the course, in list order.
QList<ExamModel> courseExams(const QList<ExamModel>& exams, const QString& course);

// Whether the exam's title (or, failing that, its description) holds the trimmed query,
// ignoring case. A blank query matches everything.
bool examMatches(const ExamModel& exam, const QString& query);
QList<ExamModel> searchExams(const QList<ExamModel>& exams, const QString& query);

// Newest first by createdAt / submittedAt; a missing date counts as the start of 2000 (local).
// Stable, so equal dates keep the stream's order.
void sortByCreatedDesc(QList<ExamModel>& exams);
void sortBySubmittedDesc(QList<AttemptModel>& attempts);

// Exams keyed by document id.
QHash<QString, ExamModel> examsById(const QList<ExamModel>& exams);

// What a screen knows of an attempt's exam: the exam; that the store holds no such exam; or
// nothing yet (its lookup still runs or failed).
struct KnownExam {
  const ExamModel* exam = nullptr;
  bool gone = false;
};
using ExamOf = std::function<KnownExam(const QString& examId)>;

// Held back: the exam's results wait for the administrator to publish them. An exam that is
// still being looked up also holds the result back for that moment, so a result that was not
// released never shows even briefly; an exam the store no longer holds holds nothing back.
bool resultHeldBack(const ExamModel* exam, bool examGone = false);
bool resultVisible(const ExamModel* exam, bool examGone = false);

// "75%" for 3 right and 1 wrong; none without a correct count or without any answer judged.
std::optional<QString> accuracyText(const AttemptModel& attempt);

// 7 → "7", 7.5 → "7.5".
QString fmtMark(double v);

struct PerformanceStats {
  int testsGiven = 0;
  QString averageScore;
  QString accuracy;
  QString solved;

  // Over every attempt given.
  static PerformanceStats from(const QList<AttemptModel>& attempts);
  // Every attempt counts as a test given; the score figures use only the attempts whose results
  // are visible (see resultVisible).
  static PerformanceStats from(const QList<AttemptModel>& attempts, const QHash<QString, ExamModel>& exams);
  static PerformanceStats from(const QList<AttemptModel>& attempts, const ExamOf& examOf);

  friend bool operator==(const PerformanceStats&, const PerformanceStats&) = default;
};

}  // namespace zel::app
