// A student takes an exam end to end, through the real plug-ins, store and screens: the detail
// page, the player with recovery and violations, the submission and the result.
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "app/providers/providers.h"
#include "app/screens/student/exam_detail_screen.h"
#include "app/screens/student/exam_player_screen.h"
#include "app/screens/student/result_screen.h"
#include "app/services/attempt_service.h"
#include "student_exam/exam_fixture.h"
#include "platform/base/errors.h"
#include "platform/ui/lifecycle.h"
#include "platform/ui/modal.h"

namespace zel::test::exam {
namespace {

using app::ExamPlayerScreen;
using ui::LifecycleState;
using namespace std::chrono_literals;

// Fixture that signs in a student and seeds an exam before each test; its helpers drive the detail
// page into a running player and read back this student's stored attempt document at
// "attempts/ex_" + uid.
class ExamTakingTest : public ExamFixture {
 protected:
  void SetUp() override {
    ExamFixture::SetUp();
    uid = signInStudent();
    exam = seedExam();
  }

  app::ExamDetailScreen* openDetail() {
    auto* detail = new app::ExamDetailScreen(exam);
    stack()->push(detail);
    // Waits until the action button settles on "Start exam" or "Resume exam" and the profile
    // provider holds a value, so callers click only once the page has decided what the button
    // does.
    EXPECT_TRUE(runUntil([&] {
      const QString t = detail->actionButton()->property("fullText").toString();
      return t == "Start exam" || t == "Resume exam";
    }));
    EXPECT_TRUE(runUntil([&] { return container->read(app::userProfileProvider).hasValue(); }));
    return detail;
  }

  // From the detail page into a running player.
  ExamPlayerScreen* startOrResume(int presses = 1) {
    auto* detail = openDetail();
    // With presses above one, the button is clicked again before the player appears; the first
    // test passes 2 to check that repeated presses still make a single attempt.
    for (int i = 0; i < presses; ++i) detail->actionButton()->click();
    EXPECT_TRUE(runUntil([&] { return qobject_cast<ExamPlayerScreen*>(stack()->top()) != nullptr; }));
    // player is a QPointer and goes null once the screen is destroyed, which is why the waits
    // below test it before use.
    player = qobject_cast<ExamPlayerScreen*>(stack()->top());
    EXPECT_TRUE(runUntil([&] { return player && player->state()->phase() == app::ExamPlayerState::Phase::taking; }));
    // The player counts as ready only after it has a server offset as well as being in the taking
    // phase.
    EXPECT_TRUE(runUntil([&] { return player && player->state()->hasServerOffset(); }));
    return player;
  }

  // Moves the player to the question whose id matches, then clicks the tile named "option_" plus
  // each letter; if no id matches, the options are clicked on whatever question is current.
  void answer(const QString& questionId, const QStringList& options) {
    const auto& qs = live(player, "the exam player")->state()->questions();
    for (int i = 0; i < qs.size(); ++i) {
      if (qs[i].id == questionId) live(player, "the exam player")->state()->moveTo(i);
    }
    for (const auto& o : options) {
      auto* tile = find<QWidget>(player, "option_" + o);
      ASSERT_TRUE(tile) << o.toStdString();
      QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(8, 8));
    }
  }

  // Counts, over every recorded write to this student's attempt, how many carried the key; two
  // writes each holding "answers" give 2.
  size_t writesWith(const char* key) {
    size_t n = 0;
    for (const auto& keys : attemptWrites("attempts/ex_" + uid)) n += std::count(keys.begin(), keys.end(), QString(key));
    return n;
  }

  // Going inactive and then resumed, with pumps between, is what the player records as one
  // departure in the first test.
  void leave() {
    ui::AppLifecycle::instance().simulate(LifecycleState::inactive);
    pump(20);
    ui::AppLifecycle::instance().simulate(LifecycleState::resumed);
    pump(20);
  }

  Value attemptField(const char* key) { return stored("attempts/ex_" + uid)[key]; }

  QString uid;
  app::ExamModel exam;
  QPointer<ExamPlayerScreen> player;
};

TEST_F(ExamTakingTest, AStudentTakesAnExamAndReadsTheResult) {
  // Start, pressed twice: one attempt.
  startOrResume(2);
  // Two presses still raise the exam's attemptCount to 1.
  EXPECT_EQ(stored("exams/ex")["attemptCount"], Value(int64_t(1)));
  EXPECT_EQ(attemptField("status"), Value("in_progress"));

  // Answer; the 20-second timer syncs once.
  answer("q1", {"b"});
  answer("q2", {"a", "c"});
  const size_t before = writesWith("answers");
  // Twenty seconds fire the sync timer; the wait demands exactly one more "answers" write, not
  // several.
  advance(20s);
  ASSERT_TRUE(runUntil([&] { return writesWith("answers") == before + 1; }));
  EXPECT_EQ(attemptField("answers"), Value(Value::Map{{"q1", Value::List{"b"}}, {"q2", Value::List{"a", "c"}}}));

  // A change, then the player dies before any sync; reopened, the change is back.
  answer("q3", {"f"});
  // Closing the player before the next tick means q3 was never synced: the store lacks it, yet the
  // reopened player restores it, so it was kept locally.
  stack()->popToFirst();
  pump(30);
  EXPECT_FALSE(attemptField("answers").toMap().count("q3"));
  startOrResume();
  EXPECT_EQ(live(player, "the exam player")->state()->answers(), (app::AnswerKeys{{"q1", {"b"}}, {"q2", {"a", "c"}}, {"q3", {"f"}}}));

  // Two departures: the first is written at once; the second's write fails and comes back
  // with the next opening.
  leave();
  ASSERT_TRUE(runUntil([&] { return attemptField("violationCount") == Value(int64_t(1)); }));
  live(player, "the exam player")->violationDialog()->finish();
  // Refuses only a commit of a single write that carries violations but no status, which is the
  // second departure's write; submission writes carry a status and still pass.
  backend->refuseCommit = [](const std::vector<plugins::WriteSpec>& w) {
    return w.size() == 1 && w[0].data.count("violations") && !w[0].data.count("status");
  };
  leave();
  ASSERT_TRUE(runUntil([&] { return player && player->state()->violationCount() == 2; }));
  pump(50);
  // The player already counts 2 while the store still holds 1, because that write was refused.
  EXPECT_EQ(attemptField("violationCount"), Value(int64_t(1)));
  backend->refuseCommit = nullptr;
  stack()->popToFirst();
  pump(30);
  // With refusals cleared, reopening re-sends the held violation until the store reaches 2.
  startOrResume();
  EXPECT_EQ(live(player, "the exam player")->state()->violationCount(), 2);
  ASSERT_TRUE(runUntil([&] { return attemptField("violationCount") == Value(int64_t(2)); }));
  EXPECT_EQ(attemptField("violations").toList().size(), 2u);

  // Submit through the dialog.
  need<QPushButton>(player, "submitButton")->click();
  ASSERT_TRUE(live(player, "the exam player")->confirmDialog());
  QPushButton* submit = nullptr;
  // The confirm button is found by its text "Submit exam".
  for (auto* b : live(player, "the exam player")->confirmDialog()->findChildren<QPushButton*>()) {
    if (b->text() == "Submit exam") submit = b;
  }
  ASSERT_TRUE(submit);
  submit->click();
  ASSERT_TRUE(runUntil([&] { return qobject_cast<app::ResultScreen*>(stack()->top()) != nullptr; }));
  EXPECT_EQ(attemptField("status"), Value("submitted"));
  EXPECT_EQ(attemptField("autoSubmitted"), Value(false));

  // 1 + 1 − 0.25 of 3: 1.75, 58.33 %, below the pass mark of 2.
  auto* result = qobject_cast<app::ResultScreen*>(stack()->top());
  ASSERT_TRUE(runUntil([&] { return !result->isLoading(); }));
  // 1.75 is shown rounded to one decimal as "1.8", and 58.33 % as "58.3%".
  EXPECT_EQ(need<QLabel>(result, "scoreText")->text(), "1.8 / 3");
  EXPECT_EQ(need<QLabel>(result, "verdictText")->text(), "58.3% · FAILED");
  EXPECT_EQ(need<QLabel>(result, "correctCount")->text(), "2 correct");
  EXPECT_EQ(need<QLabel>(result, "wrongCount")->text(), "1 wrong");
  EXPECT_TRUE(find<QWidget>(result, "unverifiedNotice"));
  EXPECT_EQ(need<QWidget>(result, "review_q3")->findChild<QLabel*>("correctAnswer")->text(), "Correct answer: True");
  EXPECT_EQ(result->findChildren<QLabel*>("violationLine").size(), 2);
  // The answers record went with the submission; a late sync is refused.
  app::AttemptService service;
  // After submission the local answer cache reads back empty, and a further syncProgress fails
  // with the code "permission-denied".
  EXPECT_FALSE(await(service.readLocalCache("ex", uid)));
  QString refused;
  try {
    await(service.syncProgress({{"q1", {"a"}}}, "ex", {}, uid));
  } catch (const CloudException& e) {
    refused = e.code();
  }
  EXPECT_EQ(refused, "permission-denied");
}

TEST_F(ExamTakingTest, AMachineClockTwoHoursAheadDoesNotSubmit) {
  // With the local clock two hours ahead, the player still shows at least 29 minutes left and the
  // attempt stays in progress, so the remaining time does not follow the skewed local clock.
  skewLocalClock(2h);
  startOrResume();
  advance(2s);
  pump(50);
  EXPECT_EQ(attemptField("status"), Value("in_progress"));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::minutes>(live(player, "the exam player")->state()->remaining()).count(), 29);
}

TEST_F(ExamTakingTest, TheThirdDepartureSubmits) {
  startOrResume();
  for (int i = 0; i < 3; ++i) {
    // Three hide-and-resume cycles give three violations, and the third submits the attempt with
    // autoSubmitted set to true.
    ui::AppLifecycle::instance().simulate(LifecycleState::hidden);
    pump(20);
    ui::AppLifecycle::instance().simulate(LifecycleState::resumed);
    pump(20);
  }
  ASSERT_TRUE(runUntil([&] { return attemptField("status") == Value("submitted"); }));
  EXPECT_EQ(attemptField("autoSubmitted"), Value(true));
  EXPECT_EQ(attemptField("violationCount"), Value(int64_t(3)));
  EXPECT_EQ(attemptField("violations").toList().size(), 3u);
  ASSERT_TRUE(runUntil([&] { return qobject_cast<app::ResultScreen*>(stack()->top()) != nullptr; }));
}

TEST_F(ExamTakingTest, ADeadlineReachedUnderADialogSubmitsOnce) {
  seedExam({{"durationMin", 1}});
  // The exam model is rebuilt from the re-seeded document so the detail page uses the one-minute
  // duration.
  exam = app::ExamModel::fromDoc("ex", stored("exams/ex").toMap());
  startOrResume();
  need<QPushButton>(player, "submitButton")->click();
  ASSERT_TRUE(live(player, "the exam player")->confirmDialog());
  // Seventy seconds passes the 60-second deadline while the confirm dialog is still open; the
  // deadline submits on its own.
  advance(70s);
  ASSERT_TRUE(runUntil([&] { return qobject_cast<app::ResultScreen*>(stack()->top()) != nullptr; }));
  EXPECT_EQ(attemptField("status"), Value("submitted"));
  EXPECT_EQ(attemptField("autoSubmitted"), Value(true));
  // Exactly one write carries submittedAt, so the deadline and the open dialog did not both
  // submit.
  EXPECT_EQ(writesWith("submittedAt"), 1u);  // one submission
}

}  // namespace
}  // namespace zel::test::exam
