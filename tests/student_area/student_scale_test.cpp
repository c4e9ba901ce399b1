// The student tabs over a store holding more than one list's worth: 320 published exams (260 in
// the student's course), exams closed or removed since, and 300 graded attempts. Everything
// must be reachable, and a change must redraw only what it touches.
#include <QLabel>
#include <QPushButton>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

#include "app/providers/course_exam_feed.h"
#include "app/providers/providers.h"
#include "app/screens/student/results_tab.h"
#include "app/screens/student/student_home.h"
#include "app/screens/student/student_shell.h"
#include "app/screens/student/tests_tab.h"
#include "app/screens/student/type_exams_screen.h"
#include "app/widgets/common/lazy_card_list.h"
#include "app/widgets/student/exam_card.h"
#include "app/widgets/student/series_widgets.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/ui/page_stack.h"
#include "student_fixture.h"

namespace zel::test::student {
namespace {

using Outcome = app::CompletedTestCard::Outcome;

constexpr int kCourseExams = 260;
constexpr int kOtherExams = 60;
constexpr int kClosedExams = 25;
constexpr int kRemovedExams = 15;
constexpr int kAttempts = 300;  // on course exams, then the closed ones, then the removed ones

QString courseExamId(int i) { return QStringLiteral("c%1").arg(i, 3, 10, QLatin1Char('0')); }
QString closedExamId(int i) { return QStringLiteral("x%1").arg(i, 3, 10, QLatin1Char('0')); }
QString removedExamId(int i) { return QStringLiteral("r%1").arg(i, 3, 10, QLatin1Char('0')); }

class StudentScale : public StudentFixture {
 protected:
  void SetUp() override {
    StudentFixture::SetUp();
    uid = addStudent("asha@example.com", "Asha Rao", QStringLiteral("10th"));
    TestWorld::Docs docs;
    auto exam = [](const QString& title, const QString& folder, const QString& type, int age, bool afterPublish,
                   const QString& status) {
      return Value::Map{{"title", title},
                        {"description", QStringLiteral("About ") + title},
                        {"durationMin", int64_t(60)},
                        {"totalMarks", 100.0},
                        {"passMarks", 40.0},
                        {"priceInr", int64_t(0)},
                        {"resultMode", afterPublish ? "after_publish" : "immediate"},
                        {"status", status},
                        {"resultsPublished", false},
                        {"questionCount", int64_t(10)},
                        {"folder", folder},
                        {"examType", type},
                        {"createdAt", Value(at(100000 - age))}};
    };
    // Course exams, newest first by number; every tenth holds its results back.
    for (int i = 0; i < kCourseExams; ++i) {
      const QString type = i % 2 == 0 ? QStringLiteral("Full Test") : QStringLiteral("Unit Test");
      docs.push_back({"exams/" + courseExamId(i),
                      exam(QStringLiteral("Class 10 paper %1").arg(i), "Class 10", type, i * 10, i % 10 == 0, "published")});
    }
    for (int i = 0; i < kOtherExams; ++i) {
      docs.push_back({QStringLiteral("exams/n%1").arg(i),
                      exam(QStringLiteral("NDA paper %1").arg(i), "NDA", "GAT", i * 10 + 5, false, "published")});
    }
    for (int i = 0; i < kClosedExams; ++i) {
      docs.push_back({"exams/" + closedExamId(i),
                      exam(QStringLiteral("Closed paper %1").arg(i), "Class 10", "Full Test", 5000 + i, false, "closed")});
    }
    // Graded attempts: one per course exam up to 260, then the closed exams, then removed ones.
    for (int i = 0; i < kAttempts; ++i) {
      QString examId;
      if (i < kCourseExams) {
        examId = courseExamId(i);
      } else if (i < kCourseExams + kClosedExams) {
        examId = closedExamId(i - kCourseExams);
      } else {
        examId = removedExamId(i - kCourseExams - kClosedExams);
      }
      const bool passed = i % 3 != 0;
      docs.push_back({"attempts/" + examId + "_" + uid,
                      Value::Map{{"examId", examId},
                                 {"studentId", uid},
                                 {"studentName", "Asha Rao"},
                                 {"status", "submitted"},
                                 {"startedAt", Value(at(200000 - i * 10))},
                                 {"submittedAt", Value(at(200005 - i * 10))},
                                 {"answers", Value::Map{{"q1", Value::List{Value("a")}}}},
                                 {"gradedBy", "admin"},
                                 {"passed", passed},
                                 {"score", passed ? 8.0 : 2.0},
                                 {"totalMarks", 10.0},
                                 {"percentage", passed ? 80.0 : 20.0},
                                 {"correctCount", int64_t(passed ? 8 : 2)},
                                 {"wrongCount", int64_t(passed ? 2 : 8)},
                                 {"skippedCount", int64_t(0)}}});
    }
    seedAll(docs);
    signIn("asha@example.com");
  }

  // Builds every card of the list by scrolling it to its end, as a student would. Each page is a
  // read and a few cards built: beside busy cores the walk may take minutes, so it fails only
  // when it stops moving.
  static bool scrollToEnd(app::LazyCardList* list, int expected) {
    return runWhileProgressing(
        [&] {
          for (QWidget* p = list->parentWidget(); p; p = p->parentWidget()) {
            if (auto* area = qobject_cast<QScrollArea*>(p)) {
              area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
              break;
            }
          }
          return list->itemCount() == expected && list->builtCount() == expected;
        },
        [&] { return qint64(list->itemCount()) * 100000 + list->builtCount(); }) ||
           (ADD_FAILURE() << "items " << list->itemCount() << ", built " << list->builtCount(), false);
  }

  QString uid;
};

TEST_F(StudentScale, ResultsTabShowsEveryGradedAttemptAndHoldsBackOnlyWhatTheExamSays) {
  ui::PageStack stack;
  stack.resize(800, 900);
  auto* results = new app::StudentResultsScreen;
  stack.push(results);
  stack.show();
  ASSERT_TRUE(runUntil([&] { return results->cards() && results->cards()->itemCount() == kAttempts; }));
  // Only what is near the screen is built.
  EXPECT_LE(results->cards()->builtCount(), 60);

  ASSERT_TRUE(scrollToEnd(results->cards(), kAttempts));
  // The closed and removed exams are read by id; once they are in, nothing waits any more.
  const int heldBack = kCourseExams / 10;
  ASSERT_TRUE(runUntil(
      [&] {
        int pending = 0;
        for (auto* card : results->findChildren<app::CompletedTestCard*>()) pending += card->outcome() == Outcome::heldBack;
        return pending == heldBack;
      }));
  int passed = 0, failed = 0;
  QStringList titles;
  for (auto* card : results->findChildren<app::CompletedTestCard*>()) {
    passed += card->outcome() == Outcome::passed;
    failed += card->outcome() == Outcome::failed;
    titles << card->title();
  }
  EXPECT_EQ(passed + failed, kAttempts - heldBack);
  EXPECT_TRUE(titles.contains("Closed paper 3"));  // read by id: closed after the attempt
  EXPECT_EQ(titles.count("Exam"), kRemovedExams);  // removed: no title, but the result shows

  // The figures count every visible result: 260 - 26 held back, all seeded 80 % or 20 %.
  int visiblePassed = 0, visible = 0;
  for (int i = 0; i < kAttempts; ++i) {
    if (i < kCourseExams && i % 10 == 0) continue;
    ++visible;
    visiblePassed += i % 3 != 0;
  }
  const double avg = (visiblePassed * 80.0 + (visible - visiblePassed) * 20.0) / visible;
  const auto* overview = results->findChild<app::PerformanceOverview*>();
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->values(), (QStringList{"300", QStringLiteral("%1%").arg(std::round(avg)),
                                             QStringLiteral("%1%").arg(std::round(avg)), QString::number(visible * 10)}));

  // A closed exam's result opens its page.
  app::CompletedTestCard* closed = nullptr;
  for (auto* card : results->findChildren<app::CompletedTestCard*>()) {
    if (card->title() == "Closed paper 3") closed = card;
  }
  ASSERT_TRUE(closed);
  QTest::mouseClick(closed, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(runUntil([&] { return opened.contains(closedExamId(3)); }));
}

TEST_F(StudentScale, AChangeRedrawsOnlyItsCardAndNothingWhileHidden) {
  auto* results = new app::StudentResultsScreen;
  results->resize(800, 900);
  results->show();
  ASSERT_TRUE(runUntil([&] { return results->cards() && results->cards()->itemCount() == kAttempts; }));
  ASSERT_TRUE(runUntil([&] { return !container->read(app::examLookupProvider)->busy(); }));
  // Every delivery of the first load has landed once the count holds still for a while; on a
  // busy machine the last ones can come well after the lookups are done.
  int last = -1;
  ASSERT_TRUE(runUntil(
      [&] {
        const int now = results->cards()->rebuildsSoFar();
        const bool still = now == last;
        last = now;
        pump(200);
        return still && results->cards()->rebuildsSoFar() == now;
      }));
  const int builds = results->cards()->rebuildsSoFar();
  const int built = results->cards()->builtCount();
  const QString newest = "attempts/" + courseExamId(1) + "_" + uid;

  // Answers saved into an attempt, or a start counted on an exam, change nothing shown.
  Value::Map attempt = *storedMap(newest);
  attempt["answers"] = Value::Map{{"q1", Value::List{Value("b")}}};
  seed(newest, attempt);
  Value::Map exam = *storedMap("exams/" + courseExamId(1));
  exam["attemptCount"] = int64_t(41);
  seed("exams/" + courseExamId(1), exam);
  pump(300);
  EXPECT_EQ(results->cards()->rebuildsSoFar(), builds);

  // A regrade rebuilds that one card.
  attempt["score"] = 9.0;
  seed(newest, attempt);
  ASSERT_TRUE(runUntil([&] { return results->cards()->rebuildsSoFar() == builds + 1; }));
  pump(100);
  EXPECT_EQ(results->cards()->rebuildsSoFar(), builds + 1);
  // The list did not grow either: only what scrolling asks for is built.
  EXPECT_EQ(results->cards()->builtCount(), built);

  // Hidden, the tab draws nothing; shown again, it draws what changed meanwhile.
  results->hide();
  attempt["score"] = 9.5;
  seed(newest, attempt);
  pump(300);
  EXPECT_EQ(results->cards()->rebuildsSoFar(), builds + 1);
  results->show();
  EXPECT_TRUE(runUntil([&] { return results->cards()->rebuildsSoFar() == builds + 2; }));
  delete results;
}

TEST_F(StudentScale, TestsTabListsTheWholeCoursePageByPage) {
  QWidget window;
  window.resize(800, 900);
  auto* tests = new app::StudentTestsScreen(&window);
  tests->resize(800, 900);
  window.show();
  ASSERT_TRUE(runUntil(
      [&] {
        auto* header = tests->findChild<app::SectionHeader*>("allTestsHeader");
        auto* label = header ? header->findChild<QLabel*>() : nullptr;
        return tests->cards() && tests->feed() && tests->feed()->loaded() && label &&
               label->text() == QStringLiteral("ALL TESTS (%1)").arg(kCourseExams);
      }));
  // The series counts the whole course.
  QStringList lines;
  for (auto* card : tests->findChildren<app::TestSeriesCard*>()) lines << card->title() + ": " + card->countLine();
  EXPECT_TRUE(lines.contains(QStringLiteral("All Tests: 260 Tests · 2600 Questions"))) << lines.join(" | ").toStdString();
  EXPECT_TRUE(lines.contains(QStringLiteral("Full Test: 130 Tests · 1300 Questions")));

  // The course's query is read a page at a time as the list scrolls.
  EXPECT_LT(tests->feed()->exams().size(), kCourseExams);
  ASSERT_TRUE(scrollToEnd(tests->cards(), kCourseExams));
  EXPECT_TRUE(tests->feed()->complete());
  const auto* last = qobject_cast<app::ExamCard*>(tests->cards()->cardAt(kCourseExams - 1));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->title(), QStringLiteral("Class 10 paper %1").arg(kCourseExams - 1));

  // A search waits for a pause, then finds the oldest exam of the course.
  auto* field = tests->findChild<QLineEdit*>("dashboardSearchField");
  QTest::keyClicks(field, "paper 259");
  EXPECT_TRUE(runUntil([&] {
    const auto* first = qobject_cast<app::ExamCard*>(tests->cards()->cardAt(0));
    return tests->cards()->itemCount() == 1 && first && first->title() == "Class 10 paper 259";
  }));
}

// What the home's dashboard shows, read off its cards.
struct HomeView {
  QStringList series;      // "type: count line"
  QStringList continuing;  // titles
  QStringList recent;      // "title: outcome"
  bool seeAll = false;
};

HomeView homeView(app::StudentHome* home) {
  HomeView v;
  if (auto* section = home->findChild<QWidget*>("seriesSection")) {
    for (auto* card : section->findChildren<app::TestSeriesCard*>()) v.series << card->title() + ": " + card->countLine();
  }
  if (auto* section = home->findChild<QWidget*>("continueSection")) {
    for (auto* card : section->findChildren<app::ExamCard*>()) v.continuing << card->title();
  }
  if (auto* section = home->findChild<QWidget*>("recentSection")) {
    for (auto* card : section->findChildren<app::CompletedTestCard*>())
      v.recent << card->title() + ": " + QString::number(int(card->outcome()));
    auto* header = section->findChild<app::SectionHeader*>();
    v.seeAll = header && header->actionButton() && header->actionButton()->isVisibleTo(section);
  }
  return v;
}

QString outcomeLine(const QString& title, Outcome outcome) { return title + ": " + QString::number(int(outcome)); }

TEST_F(StudentScale, HomeCountsTheWholeCourseAndShowsTheLatestAttempts) {
  QWidget window;
  window.resize(800, 900);
  auto* home = new app::StudentHome(&window);
  home->resize(800, 900);
  window.show();
  ASSERT_TRUE(runUntil([&] { return home->findChild<QWidget*>("recentSection") != nullptr; }));
  HomeView v = homeView(home);
  // Every exam of the course counts, with its questions.
  EXPECT_TRUE(v.series.contains(QStringLiteral("All Tests: 260 Tests · 2600 Questions"))) << v.series.join(" | ").toStdString();
  EXPECT_TRUE(v.series.contains(QStringLiteral("Full Test: 130 Tests · 1300 Questions")));
  EXPECT_TRUE(v.series.contains(QStringLiteral("Unit Test: 130 Tests · 1300 Questions")));
  // The three latest attempts, drawn with their exams from the first paint: the newest one's
  // exam holds its results back.
  EXPECT_EQ(v.recent, (QStringList{outcomeLine("Class 10 paper 0", Outcome::heldBack),
                                   outcomeLine("Class 10 paper 1", Outcome::passed),
                                   outcomeLine("Class 10 paper 2", Outcome::passed)}));
  EXPECT_TRUE(v.seeAll);
  EXPECT_TRUE(v.continuing.isEmpty());

  // Ten exams in progress: nine started after every graded attempt, so they fill the newest
  // attempts, and one started before all of them.
  auto inProgress = [&](int n, int startedAt) {
    const QString examId = QStringLiteral("n%1").arg(n);
    seed("attempts/" + examId + "_" + uid, Value::Map{{"examId", examId},
                                                      {"studentId", uid},
                                                      {"studentName", "Asha Rao"},
                                                      {"status", "in_progress"},
                                                      {"startedAt", Value(at(startedAt))},
                                                      {"answers", Value::Map{}}});
  };
  for (int n = 0; n < 9; ++n) inProgress(n, 300000 - n * 10);
  inProgress(9, 1000);
  QStringList continuing;
  for (int n = 0; n < 10; ++n) continuing << QStringLiteral("NDA paper %1").arg(n);
  ASSERT_TRUE(runUntil([&] { return homeView(home).continuing == continuing; }))
      << homeView(home).continuing.join(" | ").toStdString();
  v = homeView(home);
  EXPECT_EQ(v.recent, (QStringList{outcomeLine("Class 10 paper 0", Outcome::heldBack),
                                   outcomeLine("Class 10 paper 1", Outcome::passed),
                                   outcomeLine("Class 10 paper 2", Outcome::passed)}));
  EXPECT_TRUE(v.seeAll);

  // The newest one submitted and graded: it leads the latest results and leaves "continue".
  Value::Map graded = *storedMap("attempts/n0_" + uid);
  graded["status"] = "submitted";
  graded["submittedAt"] = Value(at(300005));
  graded["score"] = 2.0;
  graded["totalMarks"] = 10.0;
  graded["percentage"] = 20.0;
  graded["passed"] = false;
  graded["correctCount"] = int64_t(2);
  graded["wrongCount"] = int64_t(8);
  graded["skippedCount"] = int64_t(0);
  seed("attempts/n0_" + uid, graded);
  continuing.removeFirst();
  ASSERT_TRUE(runUntil([&] { return homeView(home).continuing == continuing; }));
  EXPECT_TRUE(runUntil([&] {
    return homeView(home).recent == QStringList{outcomeLine("NDA paper 0", Outcome::failed),
                                                outcomeLine("Class 10 paper 0", Outcome::heldBack),
                                                outcomeLine("Class 10 paper 1", Outcome::passed)};
  })) << homeView(home).recent.join(" | ").toStdString();
}

TEST_F(StudentScale, TypeListAndHomeSearchReachOldExams) {
  auto* page = new app::TypeExamsScreen("Class 10", QStringLiteral("Unit Test"));
  page->resize(800, 900);
  page->show();
  auto* list = [&]() -> app::LazyCardList* {
    app::LazyCardList* found = nullptr;
    runUntil([&] { return (found = page->findChild<app::LazyCardList*>()) != nullptr; });
    return found;
  }();
  ASSERT_TRUE(list);
  ASSERT_TRUE(scrollToEnd(list, kCourseExams / 2));
  delete page;

  QWidget window;
  window.resize(800, 900);
  auto* home = new app::StudentHome(&window);
  home->resize(800, 900);
  window.show();
  auto* field = [&]() -> QLineEdit* {
    QLineEdit* f = nullptr;
    runUntil([&] { return (f = home->findChild<QLineEdit*>("dashboardSearchField")) && f->isVisible(); });
    return f;
  }();
  ASSERT_TRUE(field);
  ASSERT_TRUE(runUntil([&] { return home->findChild<QWidget*>("seriesSection") != nullptr; }));
  QTest::keyClicks(field, "paper 2");
  // Every course: Class 10 paper 2, 20–29, 200–259 and NDA paper 2, 20–29.
  EXPECT_TRUE(runUntil([&] { return home->searchResults() && home->searchResults()->itemCount() == 1 + 10 + 60 + 1 + 10; }));
  EXPECT_LE(home->searchResults()->builtCount(), 40);
}

}  // namespace
}  // namespace zel::test::student
