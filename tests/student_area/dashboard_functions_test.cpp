// The course, series, search and performance rules of the student tabs.
#include <gtest/gtest.h>

#include "app/core/constants.h"
#include "app/screens/student/dashboard_functions.h"

namespace zel::app {
namespace {

// The title is set to the id, so searches and lists can be checked by id; other fields keep their
// defaults.
ExamModel exam(const QString& id, const QString& folder, const QString& type = {}, int64_t questions = 10) {
  ExamModel e;
  e.id = id;
  e.title = id;
  e.folder = folder;
  e.examType = type;
  e.questionCount = questions;
  return e;
}

TEST(MyClassFolder, ReadsClassNumbersCourseNamesAndFirstWords) {
  const struct {
    std::optional<QString> in;
    std::optional<QString> out;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {QStringLiteral("10th"), QStringLiteral("Class 10")},
      {QStringLiteral("12"), QStringLiteral("Class 12")},
      {QStringLiteral("  class   11 science"), QStringLiteral("Class 11")},
      {QStringLiteral("CLASS9"), QStringLiteral("Class 9")},
      {QStringLiteral("Class 8"), QStringLiteral("Class 9")},  // no class 9..12, but the word class
      {QStringLiteral("10TH"), std::nullopt},                   // the suffix is case-sensitive
      {QStringLiteral("Other"), std::nullopt},
      {QStringLiteral("neet 2025"), QStringLiteral("NEET - UG")},
      {QStringLiteral("jee prep"), QStringLiteral("JEE Main")},
      {QStringLiteral("preparing for JEE Advance"), QStringLiteral("JEE Advance")},  // longest name wins
      {QStringLiteral("cuet"), QStringLiteral("CUET UG")},
      {QStringLiteral("NDA 2025"), QStringLiteral("NDA")},
      // Whole words only: these hold "nda" inside other words.
      {QStringLiteral("CA Foundation"), std::nullopt},
      {QStringLiteral("Senior Secondary"), std::nullopt},
      {QStringLiteral("Standard 10"), std::nullopt},
      {QStringLiteral("Kannada medium"), std::nullopt},
  };
  // The failure message shows the input, or "(none)" for an absent class.
  for (const auto& c : cases) {
    EXPECT_EQ(myClassFolder(c.in), c.out) << (c.in ? c.in->toStdString() : "(none)");
  }
}

TEST(OrderedCourses, FixedCoursesThenSortedExtrasThenGeneralWithFirstOnTop) {
  const QList<ExamModel> exams{exam("a", "Class 10"), exam("b", "Olympiad"), exam("c", ""), exam("d", "alpha"),
                               exam("e", "Zeta")};
  // Fixed courses first, then extra folders in case-sensitive order, capitals before lower case,
  // then General for the exam with an empty folder; "Class 10" is already in the fixed list, so it
  // is not added again.
  QStringList expected = C::courses();
  expected << "Olympiad" << "Zeta" << "alpha" << "General";
  EXPECT_EQ(orderedCourses(exams), expected);

  // A first course already in the list is moved to the top, not duplicated.
  QStringList withFirst = expected;
  withFirst.removeOne("Olympiad");
  withFirst.prepend("Olympiad");
  EXPECT_EQ(orderedCourses(exams, QStringLiteral("Olympiad")), withFirst);

  // A first course not in use is added on top; without a General exam there is no General.
  const QStringList added = orderedCourses({exam("a", "NDA")}, QStringLiteral("Robotics"));
  EXPECT_EQ(added.first(), "Robotics");
  EXPECT_EQ(added.size(), 10);
  EXPECT_FALSE(added.contains("General"));
}

TEST(CourseExamCounts, CountsPerFolderInOrderOfFirstAppearance) {
  // An empty folder is counted as "General"; entries keep the order of first appearance, not of
  // their counts.
  const auto counts = courseExamCounts({exam("a", "NDA"), exam("b", ""), exam("c", "NDA"), exam("d", "Class 9")});
  const std::vector<std::pair<QString, int>> expected{{"NDA", 2}, {"General", 1}, {"Class 9", 1}};
  EXPECT_EQ(counts, expected);
}

TEST(TypeIcon, MatchesExactTypesAndFallsBackToTheClipboard) {
  EXPECT_EQ(typeIcon("Full Test"), typeIcon("Full Mock Test"));
  EXPECT_EQ(typeIcon("Full Test"), QStringLiteral("timer"));
  // Matching is case-sensitive: "full test" falls back to the same icon as an empty type.
  EXPECT_EQ(typeIcon("full test"), QStringLiteral("assignment"));
  EXPECT_EQ(typeIcon(""), QStringLiteral("assignment"));
  EXPECT_NE(typeIcon("GAT"), typeIcon("Mathematics"));
}

TEST(SubmittedLabel, AbsentOrDated) {
  EXPECT_EQ(submittedLabel(std::nullopt), QStringLiteral("Submitted"));
  const auto day = DateTime::fromLocal(2025, 3, 5, 14, 0);
  // Day, abbreviated month and year follow a middle dot.
  EXPECT_EQ(submittedLabel(day), QStringLiteral("Submitted · 05 Mar 2025"));
}

TEST(TestSeries, PredefinedTypesThenExtrasThenAllTests) {
  // Two NDA exams, one GAT with 20 questions and one without a type with 10; the Class 9 exam is
  // outside the folder and left out.
  const QList<ExamModel> nda{exam("a", "NDA", "GAT", 20), exam("b", "NDA", "", 10), exam("c", "Class 9", "GAT", 5)};
  const auto series = testSeries(nda, "NDA");
  QStringList titles;
  QStringList counts;
  for (const auto& s : series) {
    titles << s.title;
    counts << QStringLiteral("%1/%2").arg(s.testCount).arg(s.questionCount);
  }
  EXPECT_EQ(titles, (QStringList{"Mathematics", "GAT", "Full Mock Test", "PYQs", "All Tests"}));
  // Predefined types with no exams show 0/0; All Tests counts both NDA exams, 2 tests and 20 + 10
  // = 30 questions, untyped one included.
  EXPECT_EQ(counts, (QStringList{"0/0", "1/20", "0/0", "0/0", "2/30"}));
  EXPECT_FALSE(series.back().examType.has_value());

  // A folder outside the fixed list has no predefined types; extras sort capitals first.
  const auto other = testSeries({exam("x", "Olympiad", "alpha"), exam("y", "Olympiad", "Zeta")}, "Olympiad");
  QStringList otherTitles;
  for (const auto& s : other) otherTitles << s.title;
  EXPECT_EQ(otherTitles, (QStringList{"Zeta", "alpha", "All Tests"}));
}

TEST(SearchExams, TitleOrDescriptionIgnoringCaseAndBlankQueries) {
  ExamModel a = exam("a", "NDA");
  a.title = "Weekly mock";
  ExamModel b = exam("b", "NDA");
  b.description = "A Mock paper";
  ExamModel c = exam("c", "NDA");
  const QList<ExamModel> all{a, b, c};
  QStringList ids;
  // The query is trimmed and matched without case: a by its title, b by its description, c by
  // neither.
  for (const auto& e : searchExams(all, "  MOCK ")) ids << e.id;
  EXPECT_EQ(ids, (QStringList{"a", "b"}));
  // A query of only spaces returns every exam.
  EXPECT_EQ(searchExams(all, "   ").size(), 3);
}

// An absent count or percentage marks the attempt as ungraded.
AttemptModel graded(const QString& examId, std::optional<int64_t> correct, std::optional<int64_t> wrong,
                    std::optional<int64_t> skipped, std::optional<double> percentage) {
  AttemptModel a;
  a.examId = examId;
  a.status = "submitted";
  a.correctCount = correct;
  a.wrongCount = wrong;
  a.skippedCount = skipped;
  a.percentage = percentage;
  return a;
}

TEST(PerformanceStats, FiguresOverGradedAttempts) {
  const struct {
    const char* name;
    QList<AttemptModel> attempts;
    PerformanceStats expected;
  } cases[] = {
      {"none", {}, {0, "—", "—", "—"}},
      {"ungraded only", {graded("a", {}, {}, {}, {}), graded("b", {}, {}, {}, {})}, {2, "—", "—", "—"}},
      {"one graded of three",
       {graded("a", 8, 2, 0, 80.0), graded("b", {}, {}, {}, {}), graded("c", {}, {}, {}, {})},
       {3, "80%", "80%", "10"}},
      {"no answers judged", {graded("a", 0, 0, 5, 0.0)}, {1, "0%", "—", "5"}},
      {"absent counts are zero", {graded("a", 3, {}, {}, 50.0), graded("b", 1, 1, 2, 25.0)}, {2, "38%", "80%", "7"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PerformanceStats::from(c.attempts), c.expected) << c.name;
  }
}

TEST(PerformanceStats, HeldBackAndUnknownExamsCountOnlyAsGiven) {
  ExamModel open = exam("open", "NDA");
  ExamModel held = exam("held", "NDA");
  held.resultMode = "after_publish";
  held.resultsPublished = false;
  const QHash<QString, ExamModel> byId = examsById({open, held});
  const QList<AttemptModel> attempts{graded("open", 6, 4, 0, 60.0), graded("held", 10, 0, 0, 100.0),
                                     graded("gone", 0, 10, 0, 0.0)};
  const PerformanceStats stats = PerformanceStats::from(attempts, byId);
  // The held and the unknown exam count as given only: figures come from open alone, 60%, 6 of 10
  // right and 10 questions.
  EXPECT_EQ(stats, (PerformanceStats{3, "60%", "60%", "10"}));

  held.resultsPublished = true;
  // Once published, held joins in: (60 + 100) / 2 = 80%, 16 of 20 right and 20 questions; "gone"
  // still adds nothing.
  EXPECT_EQ(PerformanceStats::from(attempts, examsById({open, held})), (PerformanceStats{3, "80%", "80%", "20"}));
}

TEST(ResultVisibility, OnlyTheExamHoldsBackAndAnExamStillLookedUpWaits) {
  ExamModel immediate, held, released;
  held.resultMode = released.resultMode = "after_publish";
  released.resultsPublished = true;
  const struct {
    const ExamModel* exam;
    bool gone;
    bool visible;
  } cases[] = {{&immediate, false, true}, {&held, false, false}, {&released, false, true},
               {nullptr, false, false},  // still being looked up
               {nullptr, true, true}};   // the store holds no such exam: nothing holds it back
  // A null exam waits unless gone is set.
  for (const auto& c : cases) {
    EXPECT_EQ(resultVisible(c.exam, c.gone), c.visible) << (c.exam ? c.exam->resultMode.toStdString() : "none") << c.gone;
  }
}

TEST(Marks, AccuracyAndMarkTexts) {
  // 3 of 3 + 1 answered is 75%, 2 of 3 rounds to 67%; no answered questions or a missing correct
  // count give no text.
  EXPECT_EQ(accuracyText(graded("a", 3, 1, {}, {})), QStringLiteral("75%"));
  EXPECT_EQ(accuracyText(graded("a", 2, 1, {}, {})), QStringLiteral("67%"));
  EXPECT_EQ(accuracyText(graded("a", 0, 0, 4, {})), std::nullopt);
  EXPECT_EQ(accuracyText(graded("a", {}, 3, {}, {})), std::nullopt);
  EXPECT_EQ(fmtMark(7), QStringLiteral("7"));
  EXPECT_EQ(fmtMark(7.5), QStringLiteral("7.5"));
  // Whole marks print without decimals, others to one decimal, so -0.25 becomes "-0.3".
  EXPECT_EQ(fmtMark(-0.25), QStringLiteral("-0.3"));
}

TEST(Sorting, MissingDatesCountAsTheYear2000) {
  ExamModel a = exam("old", "X");
  a.createdAt = DateTime::fromLocal(1999, 6, 1);
  ExamModel b = exam("none", "X");
  ExamModel c = exam("new", "X");
  c.createdAt = DateTime::fromLocal(2024, 1, 1);
  QList<ExamModel> list{a, b, c};
  // The exam without a date sorts as if made in 2000, so between 2024 and 1999.
  sortByCreatedDesc(list);
  EXPECT_EQ(list[0].id, "new");
  EXPECT_EQ(list[1].id, "none");
  EXPECT_EQ(list[2].id, "old");
}

}  // namespace
}  // namespace zel::app
