// Gallery entries for the exam detail page, the exam player and the result page, fed with
// fixture models (no store needed).
#include <QPushButton>

#include "app/core/grader.h"
#include "app/screens/student/exam_detail_screen.h"
#include "app/screens/student/exam_player_screen.h"
#include "app/screens/student/result_screen.h"
#include "tools/gallery/gallery.h"

namespace zel::gallery {
namespace {

using app::AttemptModel;
using app::ExamModel;
using app::QuestionModel;

// Parses a fixture exam with id "ex" from a document map: three questions worth three marks, two
// marks to pass, and a quarter mark deducted per wrong answer. resultMode defaults to "immediate",
// and the schedule end is a fixed timestamp.
ExamModel fixtureExam(const char* resultMode = "immediate") {
  return ExamModel::fromDoc(
      "ex", {{"title", "Physics Mock Test 1 — Mechanics"},
             {"description", "Thirty minutes of mixed questions on forces, motion and energy."},
             {"status", "published"},
             {"questionCount", 3},
             {"durationMin", 30},
             {"totalMarks", 3.0},
             {"passMarks", 2.0},
             {"negativeMark", 0.25},
             {"priceInr", 0},
             {"resultMode", resultMode},
             {"scheduleEnd", Value(Timestamp{1924992000, 0})}});
}

QList<QuestionModel> fixtureQuestions() {
  // A local builder for one question from an id, a type, a text and its options. The three
  // questions are one each of "mcq", "multi" and "truefalse".
  auto q = [](const char* id, const char* type, const char* text, QList<app::QuestionOption> options) {
    QuestionModel m;
    m.id = id;
    m.type = type;
    m.text = text;
    m.options = std::move(options);
    return m;
  };
  return {q("q1", "mcq", "A body of mass 2 kg accelerates at 3 m/s². What is the net force acting on it?",
            {{"a", "1.5 N"}, {"b", "6 N"}, {"c", "5 N"}, {"d", "9 N"}}),
          q("q2", "multi", "Which of these quantities are vectors?",
            {{"a", "Velocity"}, {"b", "Mass"}, {"c", "Force"}, {"d", "Time"}}),
          q("q3", "truefalse", "Light travels faster than sound in air.", {{"t", "True"}, {"f", "False"}})};
}

// An attempt on "ex" with every question answered: q1 "b", q2 "a" and "c", and q3 "f".
// violationCount matches the two LEFT_APP entries in violations.
AttemptModel fixtureAttempt(const char* status) {
  AttemptModel a;
  a.id = "ex_u1";
  a.examId = "ex";
  a.status = status;
  a.startedAt = fixedNow();
  a.questionOrder = {"q1", "q2", "q3"};
  a.answers = {{"q1", {"b"}}, {"q2", {"a", "c"}}, {"q3", {"f"}}};
  a.violations = {Value::Map{{"type", "LEFT_APP"}, {"at", Value(Timestamp{1741170600, 0})}},
                  Value::Map{{"type", "LEFT_APP"}, {"at", Value(Timestamp{1741170960, 0})}}};
  a.violationCount = 2;
  return a;
}

// An exam detail page. A std::nullopt attempt gives the start state. Orders are loaded as an empty
// list rather than left loading.
QWidget* detail(std::optional<AttemptModel> attempt, const char* resultMode = "immediate") {
  auto* screen = new app::ExamDetailScreen(fixtureExam(resultMode), app::ExamDetailScreen::Options{false});
  screen->setAttempt(state::AsyncValue<std::optional<AttemptModel>>::data(std::move(attempt)));
  screen->setOrders(state::AsyncValue<QList<app::OrderModel>>::data({}));
  return screen;
}

// The exam player always starts from an in-progress attempt. The preview's own answers differ from
// the attempt's: q2 has only "a" and q3 has none. current is a zero-based question index, so 2 is
// the last of three.
app::ExamPlayerScreen* player(int current, std::chrono::seconds remaining,
                              KeyValueStore::Health records = KeyValueStore::Health::sound) {
  auto* screen = new app::ExamPlayerScreen(fixtureExam(), fixtureAttempt("in_progress"),
                                           app::ExamPlayerScreen::Options{false, nullptr});
  screen->state()->previewLocalRecords(records);
  screen->state()->preview(fixtureQuestions(), {{"q1", {"b"}}, {"q2", {"a"}}}, {"q2"}, current, remaining, 1);
  return screen;
}

// The answer keys match the fixture answers for q1 and q2 but not q3, since the attempt chose "f"
// and the key is "t". When admin is set, the grade is copied into the attempt and std::nullopt is
// passed as the grade, so the page shows the attempt's stored figures. Otherwise the attempt keeps
// no marks and the locally computed grade is passed instead.
QWidget* result(const char* status, bool admin, const char* resultMode = "immediate") {
  auto* screen = new app::ResultScreen(fixtureExam(resultMode), "ex_u1", app::ResultScreen::Options{false, nullptr});
  AttemptModel a = fixtureAttempt(status);
  const app::AnswerKeys keys{{"q1", {"b"}}, {"q2", {"a", "c"}}, {"q3", {"t"}}};
  const app::GradeResult grade = app::Grader::grade(a.answers, keys, fixtureQuestions(), 0.25, 2);
  if (admin) {
    a.gradedBy = "admin";
    a.score = grade.score;
    a.totalMarks = grade.totalMarks;
    a.percentage = grade.percentage;
    a.passed = grade.passed;
    a.perQuestion = grade.perQuestionMap();
    a.autoSubmitted = true;
  }
  // One question long enough to need more than the review's two lines.
  QList<QuestionModel> questions = fixtureQuestions();
  // Index 1 is q2, the multi-choice question. Only the display copy is changed; grading above used
  // the short fixture text.
  questions[1].text =
      "Which of these quantities are vectors? Consider each one carefully: a vector has both a magnitude and a "
      "direction, while a scalar has a magnitude only. Select every quantity that needs a direction to be described "
      "completely, and leave the others unselected, because a wrong choice costs a quarter of a mark.";
  screen->showLoaded(a, questions, keys, admin ? std::nullopt : std::optional<app::GradeResult>(grade));
  return screen;
}

GALLERY_ENTRY(exam_detail_start, 1100, 820, [] { return detail(std::nullopt); });
GALLERY_ENTRY(exam_detail_resume, 1100, 820, [] { return detail(fixtureAttempt("in_progress")); });
GALLERY_ENTRY(exam_detail_result_pending, 1100, 820, [] { return detail(fixtureAttempt("submitted"), "after_publish"); });
// 24 * 60 + 31 is 1471 seconds, that is 24:31 left on question two.
GALLERY_ENTRY(exam_player_taking, 1100, 820, [] { return player(1, std::chrono::seconds(24 * 60 + 31)); });
// Index 2 is the third and last question, with 4:12 left.
GALLERY_ENTRY(exam_player_last_question_red_clock, 1100, 820, [] { return player(2, std::chrono::seconds(4 * 60 + 12)); });
// The static_cast holds because the factory returns the ExamPlayerScreen itself rather than a
// wrapper.
GALLERY_ENTRY(exam_player_confirm_submit, 1100, 820, [] { return player(0, std::chrono::seconds(8 * 60)); },
              [](QWidget* w) { static_cast<app::ExamPlayerScreen*>(w)->openConfirmSubmit(); });
// The four submission entries pass (true, false), (true, false, true), (false, true, true) and
// (false, true) to previewSubmission.
GALLERY_ENTRY(exam_player_submitting, 1100, 820, [] {
  auto* p = player(0, std::chrono::seconds(600));
  p->state()->previewSubmission(true, false);
  return p;
});
GALLERY_ENTRY(exam_player_submitting_violations, 1100, 820, [] {
  auto* p = player(0, std::chrono::seconds(600));
  p->state()->previewSubmission(true, false, true);
  return p;
});
GALLERY_ENTRY(exam_player_submit_failed_violations, 1100, 820, [] {
  auto* p = player(0, std::chrono::seconds(600));
  p->state()->previewSubmission(false, true, true);
  return p;
});
GALLERY_ENTRY(exam_player_submit_failed, 1100, 820, [] {
  auto* p = player(0, std::chrono::seconds(600));
  p->state()->previewSubmission(false, true);
  return p;
});
// The same player at question two is shown with local record health recovered and with it
// unavailable.
GALLERY_ENTRY(exam_player_records_recovered, 1100, 820,
              [] { return player(1, std::chrono::seconds(18 * 60), KeyValueStore::Health::recovered); });
GALLERY_ENTRY(exam_player_records_unavailable, 1100, 820,
              [] { return player(1, std::chrono::seconds(18 * 60), KeyValueStore::Health::unavailable); });
// Built directly rather than through player() so the preview can have no questions, no answers,
// index 0 and 1500 seconds on the clock.
GALLERY_ENTRY(exam_player_empty_paper, 1100, 820, [] {
  auto* screen = new app::ExamPlayerScreen(fixtureExam(), fixtureAttempt("in_progress"),
                                           app::ExamPlayerScreen::Options{false, nullptr});
  screen->state()->preview({}, {}, {}, 0, std::chrono::seconds(1500), 0);
  return screen;
});
// The pending result reuses the admin-graded attempt but with resultMode "after_publish". The last
// entry shows an attempt still in progress.
GALLERY_ENTRY(result_estimate, 1100, 1100, [] { return result("submitted", false); });
GALLERY_ENTRY(result_admin_graded, 1100, 1100, [] { return result("submitted", true); });
GALLERY_ENTRY(result_pending, 1100, 820, [] { return result("submitted", true, "after_publish"); });
GALLERY_ENTRY(result_not_submitted, 1100, 820, [] { return result("in_progress", false); });

}  // namespace
}  // namespace zel::gallery
