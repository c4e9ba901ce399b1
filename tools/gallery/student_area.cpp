// Gallery entries for the student shell, its tabs and the course exam list, fed with fixture
// models (no store): each tab in its loading, empty, error and filled states, at 500, 800 and
// 1280 pixels wide.
#include <QPushButton>
#include <stdexcept>

#include "app/providers/providers.h"
#include "app/screens/student/results_tab.h"
#include "app/screens/student/student_home.h"
#include "app/screens/student/student_shell.h"
#include "app/screens/student/tests_tab.h"
#include "app/screens/student/type_exams_screen.h"
#include "platform/base/errors.h"
#include "platform/state/provider_container.h"
#include "platform/ui/page_stack.h"
#include "tools/gallery/gallery.h"

namespace zel::gallery {
namespace {

using app::AttemptModel;
using app::ExamModel;
using app::UserModel;
// Short alias so the fixture builders can write Async<T> instead of state::AsyncValue<T>.
template <typename T>
using Async = state::AsyncValue<T>;

// Selects which AsyncValue state stateOf produces for every list a tab receives.
enum class Fill { loading, empty, error, filled };

// Builds a published exam with a fixed description. createdAt is daysAgo whole days before
// fixedNow. For example, daysAgo 3 gives 72 hours earlier, so e1 to e6 are one to six days old.
ExamModel exam(const QString& id, const QString& title, const QString& folder, const QString& type, int64_t q,
               int64_t minutes, double marks, int64_t price, int daysAgo) {
  ExamModel e;
  e.id = id;
  e.title = title;
  e.description = QStringLiteral("Timed practice paper with detailed solutions.");
  e.folder = folder;
  e.examType = type;
  e.questionCount = q;
  e.durationMin = minutes;
  e.totalMarks = marks;
  e.priceInr = price;
  e.status = QStringLiteral("published");
  e.createdAt = fixedNow() - std::chrono::hours(24 * daysAgo);
  return e;
}

// Six exams, most with their own folder and type. e6 has an empty folder and type. e3 and e4 to e5
// carry a price, while the others are free.
QList<ExamModel> exams() {
  QList<ExamModel> list{
      exam("e1", "Class 10 Science — Full Syllabus Mock 1", "Class 10", "Full Test", 50, 90, 200, 0, 1),
      exam("e2", "Mathematics: Quadratic Equations Chapter Test", "Class 10", "Chapter Test", 25, 45, 100, 0, 2),
      exam("e3", "Social Science Half Yearly Sample Paper", "Class 10", "Sample Paper", 40, 120, 80, 149, 3),
      exam("e4", "NDA Mathematics Drill 3", "NDA", "Mathematics", 30, 60, 120, 499, 4),
      exam("e5", "NEET Biology PYQs 2019–2023", "NEET - UG", "PYQs", 90, 180, 360, 299, 5),
      exam("e6", "English Grammar Practice Set", "", "", 20, 30, 20, 0, 6),
  };
  // The tweaks are tied to list positions. Index 2 is e3, whose schedule ended five hours before
  // fixedNow, and index 1 is e2, which shows results after publishing. Reordering the list moves
  // these tweaks to other exams.
  list[2].scheduleEnd = fixedNow() - std::chrono::hours(5);
  list[1].resultMode = QStringLiteral("after_publish");
  return list;
}

// Builds an attempt whose id is examId plus "_u1". startedAt is two hours before the submission
// time. Only a done attempt gets submittedAt and a verdict.
AttemptModel attempt(const QString& examId, bool done, std::optional<bool> passed, double score, double total,
                     int64_t right, int64_t wrong, int daysAgo) {
  AttemptModel a;
  a.id = examId + "_u1";
  a.examId = examId;
  a.status = done ? QStringLiteral("submitted") : QStringLiteral("in_progress");
  a.startedAt = fixedNow() - std::chrono::hours(24 * daysAgo + 2);
  if (done) {
    a.submittedAt = fixedNow() - std::chrono::hours(24 * daysAgo);
    a.passed = passed;
    // This tests whether the optional holds a value, not whether it is true, so a failed attempt
    // still gets marks. Only a null verdict skips the branch, which also avoids dividing by a zero
    // total. For example, 312 out of 360 gives about 86.7 percent.
    if (passed) {
      a.score = score;
      a.totalMarks = total;
      a.correctCount = right;
      a.wrongCount = wrong;
      a.skippedCount = 2;
      a.percentage = score / total * 100.0;
    }
  }
  return a;
}

// Five attempts: e1 in progress, e5 and e2 passed, e4 failed, and e6 submitted with no verdict.
QList<AttemptModel> attempts() {
  return {attempt("e1", false, {}, 0, 0, 0, 0, 0),       attempt("e5", true, true, 312, 360, 80, 8, 1),
          attempt("e2", true, true, 82.5, 100, 20, 3, 2), attempt("e4", true, false, 38, 120, 10, 14, 3),
          attempt("e6", true, std::nullopt, 0, 0, 0, 0, 4)};
}

// The profile is always loaded data whatever the Fill, so only the exam and attempt lists change
// state. currentClass may be std::nullopt.
Async<std::optional<UserModel>> profile(std::optional<QString> currentClass) {
  UserModel u;
  u.id = QStringLiteral("u1");
  u.name = QStringLiteral("Asha Rao");
  u.currentClass = currentClass;
  return Async<std::optional<UserModel>>::data(u);
}

// Maps a Fill to an AsyncValue. The error case wraps a CloudException in an exception_ptr. The
// empty case returns a default-constructed T and drops the value.
template <typename T>
Async<T> stateOf(Fill fill, T value) {
  switch (fill) {
    case Fill::loading:
      return Async<T>::loading();
    case Fill::error:
      return Async<T>::error(std::make_exception_ptr(CloudException(QStringLiteral("unavailable"), QStringLiteral("offline"))));
    case Fill::empty:
      return Async<T>::data(T());
    case Fill::filled:
      return Async<T>::data(std::move(value));
  }
  // Reached only for a value outside the four enumerators; it falls back to loading.
  return Async<T>::loading();
}

// Builds the detached view for a tab index, applying the same Fill to every list it takes. Home
// gets exams, attempts and the profile. Tests gets exams and the profile. Results gets attempts
// first and then exams.
QWidget* tabView(int index, Fill fill, std::optional<QString> currentClass) {
  switch (index) {
    case 0:
      return app::StudentHome::detached({stateOf(fill, exams()), stateOf(fill, attempts()), profile(currentClass)});
    case 1:
      return app::StudentTestsScreen::detached({stateOf(fill, exams()), profile(currentClass)});
    case 2:
      return app::StudentResultsScreen::detached({stateOf(fill, attempts()), stateOf(fill, exams())});
    default:
      return nullptr;  // the shell's own placeholder
  }
}

QWidget* shell(int tab, Fill fill, std::optional<QString> currentClass = QStringLiteral("10th")) {
  // The tab state must be set before the StudentShell is constructed, together with the factory,
  // so the shell opens on the requested tab with fixture views. The factory captures fill and
  // currentClass by value, so the latest shell() call decides what every later rebuild shows.
  state::appContainer().setState(app::studentTabProvider, tab);
  // Stays installed: the shell builds its views again when the window is sized across 600.
  app::StudentShell::setTabViewsFactory([fill, currentClass](int i) { return tabView(i, fill, currentClass); });
  auto* stack = new ui::PageStack;
  stack->push(new app::StudentShell);
  return stack;
}

// Pushes the exam list for the "Class 10" folder onto a page stack. type is an optional exam-type
// filter, and std::nullopt means no filter.
QWidget* courseList(Fill fill, std::optional<QString> type) {
  auto* stack = new ui::PageStack;
  stack->push(app::TypeExamsScreen::detached(QStringLiteral("Class 10"), type, stateOf(fill, exams())));
  return stack;
}

}  // namespace

GALLERY_ENTRY(student_home_500, 500, 900, [] { return shell(0, Fill::filled); });
GALLERY_ENTRY(student_home_800, 800, 900, [] { return shell(0, Fill::filled); });
GALLERY_ENTRY(student_home_1280, 1280, 860, [] { return shell(0, Fill::filled); });
// The picker entries set the profile's class to "Other".
GALLERY_ENTRY(student_home_picker_800, 800, 900, [] { return shell(0, Fill::filled, QStringLiteral("Other")); });
GALLERY_ENTRY(student_home_picker_1280, 1280, 860, [] { return shell(0, Fill::filled, QStringLiteral("Other")); });
GALLERY_ENTRY(student_home_course_sheet_800, 800, 900, [] { return shell(0, Fill::filled); }, [](QWidget* c) {
  if (auto* course = c->findChild<QPushButton*>(QStringLiteral("headerCourseButton"))) course->click();
});
GALLERY_ENTRY(student_home_loading_800, 800, 700, [] { return shell(0, Fill::loading); });
GALLERY_ENTRY(student_home_empty_500, 500, 900, [] { return shell(0, Fill::empty); });
GALLERY_ENTRY(student_home_error_800, 800, 700, [] { return shell(0, Fill::error); });
GALLERY_ENTRY(student_tests_500, 500, 900, [] { return shell(1, Fill::filled); });
GALLERY_ENTRY(student_tests_800, 800, 900, [] { return shell(1, Fill::filled); });
// This entry passes std::nullopt, so the profile has no class at all.
GALLERY_ENTRY(student_tests_1280, 1280, 860, [] { return shell(1, Fill::filled, std::nullopt); });
GALLERY_ENTRY(student_tests_loading_800, 800, 700, [] { return shell(1, Fill::loading); });
GALLERY_ENTRY(student_tests_empty_800, 800, 900, [] { return shell(1, Fill::empty); });
GALLERY_ENTRY(student_tests_error_500, 500, 800, [] { return shell(1, Fill::error); });
GALLERY_ENTRY(student_results_500, 500, 900, [] { return shell(2, Fill::filled); });
GALLERY_ENTRY(student_results_800, 800, 900, [] { return shell(2, Fill::filled); });
GALLERY_ENTRY(student_results_1280, 1280, 860, [] { return shell(2, Fill::filled); });
GALLERY_ENTRY(student_results_loading_800, 800, 700, [] { return shell(2, Fill::loading); });
GALLERY_ENTRY(student_results_empty_800, 800, 800, [] { return shell(2, Fill::empty); });
GALLERY_ENTRY(student_results_error_1280, 1280, 760, [] { return shell(2, Fill::error); });
// Tab index 3 makes tabView return nullptr.
GALLERY_ENTRY(student_profile_placeholder_800, 800, 600, [] { return shell(3, Fill::filled); });
GALLERY_ENTRY(course_list_500, 500, 800, [] { return courseList(Fill::filled, std::nullopt); });
GALLERY_ENTRY(course_list_800, 800, 800, [] { return courseList(Fill::filled, std::nullopt); });
GALLERY_ENTRY(course_list_1280, 1280, 760, [] { return courseList(Fill::filled, std::nullopt); });
GALLERY_ENTRY(course_list_loading_800, 800, 600, [] { return courseList(Fill::loading, std::nullopt); });
// Despite its name, this entry uses filled data with the type "PYQs". Among the fixtures, only e5
// has that type, and its folder is "NEET - UG", not "Class 10".
GALLERY_ENTRY(course_list_empty_800, 800, 600, [] { return courseList(Fill::filled, QStringLiteral("PYQs")); });
GALLERY_ENTRY(course_list_error_800, 800, 600, [] { return courseList(Fill::error, std::nullopt); });

}  // namespace zel::gallery
