/*
 * Implements the pure helpers the student tabs draw from. A course is an exam's folder name, with
 * a blank folder read as "General"; a profile's free-text class is mapped to a course, exams are
 * grouped into per-type series cards, searched and sorted newest first, and attempts are reduced
 * to the performance figures. Course and type order starts from C::courses() and
 * C::typesForCourse(), so it follows those constants. The PerformanceStats overloads build on each
 * other: the ExamOf form drops attempts whose results are held back, runs the plain form on the
 * rest, then restores the full attempt count.
 */
#include "app/screens/student/dashboard_functions.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <map>

#include "app/core/constants.h"
#include "app/core/rounding.h"
#include "app/core/utils.h"

namespace zel::app {
namespace {

QString s(const char* text) { return QString::fromUtf8(text); }

// Whether `needle` occurs in `haystack` with no letter or digit on either side.
bool containsWord(const QString& haystack, const QString& needle) {
  // An empty needle would match at every position, so it is refused outright; a blank course name
  // can then never match.
  if (needle.isEmpty()) return false;
  qsizetype from = 0;
  for (;;) {
    const qsizetype at = haystack.indexOf(needle, from);
    if (at < 0) return false;
    const qsizetype end = at + needle.size();
    // A match counts only when the characters on both sides are neither letters nor digits. For
    // example, "nda" inside "standard" has an "a" on its left, so it is skipped and the search
    // goes on.
    const bool leftOk = at == 0 || !haystack.at(at - 1).isLetterOrNumber();
    const bool rightOk = end >= haystack.size() || !haystack.at(end).isLetterOrNumber();
    if (leftOk && rightOk) return true;
    // The next search starts one past the last hit rather than at its end, so overlapping
    // occurrences are still tried.
    from = at + 1;
  }
}

std::optional<int> classNumber(const QString& text) {
  // The "class" form is tried anywhere in the text, e.g. "Class 10th" gives 10. The bare form must
  // fill the whole text, e.g. "11th" or " 9 ". The number is returned whatever its value; the
  // caller checks the range.
  static const QRegularExpression anywhere(s("class\\s*(\\d{1,2})"), QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression whole(s("^\\s*(\\d{1,2})(st|nd|rd|th)?\\s*$"));
  QRegularExpressionMatch m = anywhere.match(text);
  if (!m.hasMatch()) m = whole.match(text);
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1).toInt();
}

DateTime year2000() {
  // Built once on first use. It falls back to a default DateTime when local midnight of 2000-01-01
  // cannot be formed.
  static const DateTime start = DateTime::fromLocal(2000, 1, 1).value_or(DateTime());
  return start;
}

// Accuracy from totals, "—" guarded by the caller.
QString percentText(double value) { return toFixed(value, 0) + QLatin1Char('%'); }

}  // namespace

QString folderName(const ExamModel& exam) { return exam.folder.isEmpty() ? s("General") : exam.folder; }

std::optional<QString> myClassFolder(const std::optional<QString>& currentClass) {
  if (!currentClass) return std::nullopt;
  const QString text = currentClass->trimmed();
  // Only 9 to 12 become "Class N". For example, "Class 8" falls through to the course-name
  // matching below.
  if (const auto n = classNumber(text); n && *n >= 9 && *n <= 12) return s("Class ") + QString::number(*n);

  const QString lower = text.toLower();
  const QStringList& courses = C::courses();
  // When several course names occur as whole words, the longest wins. Because the comparison is
  // strict, equal lengths keep the earlier course in C::courses() order.
  std::optional<QString> best;
  for (const QString& course : courses) {
    if (!containsWord(lower, course.toLower())) continue;
    if (!best || course.size() > best->size()) best = course;
  }
  if (best) return best;

  // This fallback matches only a course's first word, and only when that word has at least three
  // characters. The first such course in list order is returned.
  for (const QString& course : courses) {
    const QString firstWord = course.toLower().section(QLatin1Char(' '), 0, 0);
    if (firstWord.size() >= 3 && containsWord(lower, firstWord)) return course;
  }
  return std::nullopt;
}

QString submittedLabel(const std::optional<DateTime>& submittedAt) {
  if (!submittedAt) return s("Submitted");
  return s("Submitted · ") + fmtDate(submittedAt);
}

std::vector<std::pair<QString, int>> courseExamCounts(const QList<ExamModel>& exams) {
  std::vector<std::pair<QString, int>> out;
  for (const ExamModel& e : exams) {
    const QString f = folderName(e);
    // A linear search keeps the folders in the order they first appear. For example, exams filed
    // under A, B, A give [(A,2),(B,1)].
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == f; });
    if (it == out.end()) {
      out.emplace_back(f, 1);
    } else {
      ++it->second;
    }
  }
  return out;
}

QStringList orderedCourses(const QList<ExamModel>& exams, const std::optional<QString>& first) {
  QStringList folders;
  // Only the folder names are needed here; the counts are dropped.
  for (const auto& [folder, n] : courseExamCounts(exams)) {
    (void)n;
    folders << folder;
  }
  return orderedCourses(folders, first);
}

QStringList orderedCourses(const QStringList& foldersInUse, const std::optional<QString>& first) {
  const QStringList& fixed = C::courses();
  const QString general = s("General");
  QStringList extra;
  bool hasGeneral = false;
  for (const QString& folder : foldersInUse) {
    // Duplicates are skipped before sorting. "General" is held back so it can go last, and fixed
    // courses are skipped because the list starts with them anyway.
    if (extra.contains(folder)) continue;
    if (folder == general) {
      hasGeneral = true;
    } else if (!fixed.contains(folder)) {
      extra << folder;
    }
  }
  // QString::compare is case-sensitive and compares character codes, so "Zoology" sorts before
  // "art".
  std::sort(extra.begin(), extra.end(), [](const QString& a, const QString& b) { return QString::compare(a, b) < 0; });
  QStringList list = fixed;
  list << extra;
  if (hasGeneral) list << general;
  if (first) {
    // removeOne then prepend moves `first` to the top when it is already listed, and adds it when
    // it is not.
    list.removeOne(*first);
    list.prepend(*first);
  }
  return list;
}

QString typeIcon(const QString& examType) {
  // The table is built once, on the first call.
  static const std::map<QString, QString> icons = [] {
    std::map<QString, QString> m;
    m[s("Chapter Test")] = s("auto_stories");
    m[s("Part Test")] = s("view_week");
    m[s("Full Test")] = s("timer");
    m[s("Full Mock Test")] = s("timer");
    m[s("Full Mock")] = s("timer");
    m[s("PYQs")] = s("history_edu");
    m[s("Unit Test")] = s("checklist");
    m[s("Half Yearly")] = s("event_available");
    m[s("Final Exam")] = s("school");
    m[s("Sample Paper")] = s("description");
    m[s("Full Subject Test")] = s("subject");
    m[s("NCERT Based Test")] = s("menu_book");
    m[s("Mathematics")] = s("calculate");
    m[s("GAT")] = s("psychology");
    m[s("Language Test")] = s("translate");
    m[s("Domain Subject")] = s("category");
    m[s("General Test")] = s("quiz");
    m[s("Practice Test")] = s("edit_note");
    return m;
  }();
  const auto it = icons.find(examType);
  return it == icons.end() ? s("assignment") : it->second;
}

QList<ExamModel> courseExams(const QList<ExamModel>& exams, const QString& course) {
  QList<ExamModel> out;
  for (const ExamModel& e : exams) {
    if (folderName(e) == course) out << e;
  }
  return out;
}

std::vector<SeriesEntry> testSeries(const QList<ExamModel>& exams, const QString& course) {
  const QList<ExamModel> inCourse = courseExams(exams, course);
  // Maps each type to a pair of (tests, questions). An exam with no type still adds to
  // allQuestions, so it counts toward "All Tests" but not toward any type card.
  std::map<QString, std::pair<int, int64_t>> perType;
  int64_t allQuestions = 0;
  for (const ExamModel& e : inCourse) {
    allQuestions += e.questionCount;
    if (e.examType.isEmpty()) continue;
    auto& slot = perType[e.examType];
    ++slot.first;
    slot.second += e.questionCount;
  }
  // Only a fixed course has predefined types. Every other course shows just the types its exams
  // use.
  const QStringList predefined = C::courses().contains(course) ? C::typesForCourse(course) : QStringList();
  QStringList extra;
  for (const auto& [type, counts] : perType) {
    (void)counts;
    if (!predefined.contains(type)) extra << type;
  }
  // std::map already orders by QString's operator<, which compares character codes.
  std::vector<SeriesEntry> out;
  // Predefined types get a card even with no exams, and then show 0 tests and 0 questions.
  for (const QString& type : predefined + extra) {
    const auto it = perType.find(type);
    const int tests = it == perType.end() ? 0 : it->second.first;
    const int64_t questions = it == perType.end() ? 0 : it->second.second;
    out.push_back({type, course, type, tests, questions, typeIcon(type)});
  }
  // "All Tests" counts every exam in the course, untyped ones included, and carries no examType.
  out.push_back({s(kAllTestsTitle), course, std::nullopt, static_cast<int>(inCourse.size()), allQuestions,
                 s("grid_view")});
  return out;
}

bool examMatches(const ExamModel& exam, const QString& query) {
  const QString needle = query.trimmed().toLower();
  if (needle.isEmpty()) return true;
  return exam.title.toLower().contains(needle) || exam.description.toLower().contains(needle);
}

QList<ExamModel> searchExams(const QList<ExamModel>& exams, const QString& query) {
  QList<ExamModel> out;
  for (const ExamModel& e : exams) {
    if (examMatches(e, query)) out << e;
  }
  return out;
}

void sortByCreatedDesc(QList<ExamModel>& exams) {
  std::stable_sort(exams.begin(), exams.end(), [](const ExamModel& a, const ExamModel& b) {
    // A missing date becomes the 2000 start, so undated items fall behind dated ones. The >
    // comparison puts the newest first.
    return a.createdAt.value_or(year2000()) > b.createdAt.value_or(year2000());
  });
}

void sortBySubmittedDesc(QList<AttemptModel>& attempts) {
  std::stable_sort(attempts.begin(), attempts.end(), [](const AttemptModel& a, const AttemptModel& b) {
    return a.submittedAt.value_or(year2000()) > b.submittedAt.value_or(year2000());
  });
}

QHash<QString, ExamModel> examsById(const QList<ExamModel>& exams) {
  QHash<QString, ExamModel> out;
  // insert replaces an existing key, so with duplicate ids the later exam in the list wins.
  for (const ExamModel& e : exams) out.insert(e.id, e);
  return out;
}

bool resultHeldBack(const ExamModel* exam, bool examGone) {
  // With no exam, the result is held back unless the exam is known to be gone. The hash overload
  // of PerformanceStats::from never reports an exam as gone, so an attempt whose exam is missing
  // from the hash stays out of the score figures.
  if (!exam) return !examGone;
  return exam->resultMode == QLatin1String(ResultMode::afterPublish) && !exam->resultsPublished;
}

bool resultVisible(const ExamModel* exam, bool examGone) { return !resultHeldBack(exam, examGone); }

std::optional<QString> accuracyText(const AttemptModel& attempt) {
  // For example, 3 correct and 1 wrong gives 3/4·100 = "75%". With 0 correct and 0 wrong there is
  // nothing judged, so no text is returned.
  if (!attempt.correctCount) return std::nullopt;
  const int64_t correct = *attempt.correctCount;
  const int64_t judged = correct + attempt.wrongCount.value_or(0);
  if (judged < 1) return std::nullopt;
  return percentText(static_cast<double>(correct) / static_cast<double>(judged) * 100.0);
}

QString fmtMark(double v) {
  // NaN and infinity fail isfinite and go to the one-decimal branch.
  if (std::isfinite(v) && v == std::trunc(v)) return toFixed(v, 0);
  return toFixed(v, 1);
}

PerformanceStats PerformanceStats::from(const QList<AttemptModel>& attempts) {
  PerformanceStats out;
  out.testsGiven = static_cast<int>(attempts.size());
  const QString none = s("—");

  // The average score is the mean of the percentages that are present. Accuracy is pooled across
  // attempts, not averaged per attempt: 3 right and 1 wrong plus 1 right and 3 wrong gives 4/8 =
  // 50%.
  double pctSum = 0;
  int pctCount = 0;
  int64_t correct = 0, judged = 0, solved = 0;
  bool anyAccuracy = false, anyGraded = false;
  for (const AttemptModel& a : attempts) {
    if (a.percentage) {
      pctSum += *a.percentage;
      ++pctCount;
    }
    if (a.correctCount) {
      anyGraded = true;
      const int64_t c = *a.correctCount;
      const int64_t w = a.wrongCount.value_or(0);
      // Solved counts every graded question, skipped ones included. An attempt with only skips
      // therefore adds to solved but not to accuracy.
      solved += c + w + a.skippedCount.value_or(0);
      if (c + w > 0) {
        anyAccuracy = true;
        correct += c;
        judged += c + w;
      }
    }
  }
  // Each figure shows "—" when no attempt contributed to it, which also avoids dividing by zero.
  out.averageScore = pctCount > 0 ? percentText(pctSum / pctCount) : none;
  out.accuracy = anyAccuracy ? percentText(static_cast<double>(correct) / static_cast<double>(judged) * 100.0) : none;
  out.solved = anyGraded ? QString::number(solved) : none;
  return out;
}

PerformanceStats PerformanceStats::from(const QList<AttemptModel>& attempts, const QHash<QString, ExamModel>& exams) {
  return from(attempts, [&exams](const QString& id) {
    const auto it = exams.constFind(id);
    return KnownExam{it == exams.constEnd() ? nullptr : &*it, false};
  });
}

PerformanceStats PerformanceStats::from(const QList<AttemptModel>& attempts, const ExamOf& examOf) {
  QList<AttemptModel> visible;
  for (const AttemptModel& a : attempts) {
    const KnownExam known = examOf(a.examId);
    if (resultVisible(known.exam, known.gone)) visible << a;
  }
  PerformanceStats out = from(visible);
  // The filtered call counted only the visible attempts, so testsGiven is reset to every attempt
  // given.
  out.testsGiven = static_cast<int>(attempts.size());
  return out;
}

}  // namespace zel::app
