// The exam player over the real plug-ins and store: opening and recovery, the server clock,
// violations, submission and the hand-over to the result.
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <algorithm>

#include "app/screens/student/exam_player_screen.h"
#include "app/screens/student/question_view.h"
#include "app/screens/student/result_screen.h"
#include "app/services/attempt_service.h"
#include "exam_fixture.h"
#include "platform/base/key_value_store.h"
#include "platform/ui/focus_ring.h"
#include "platform/ui/lifecycle.h"
#include "platform/ui/modal.h"
#include "platform/ui/snack_bar.h"

namespace zel::test::exam {
namespace {

using app::AnswerKeys;
using app::AttemptModel;
using app::ExamPlayerScreen;
using app::ExamPlayerState;
using ui::LifecycleState;
using namespace std::chrono_literals;

class ExamPlayerTest : public ExamFixture {
 protected:
  void SetUp() override {
    ExamFixture::SetUp();
    uid = signInStudent();
    exam = seedExam();
  }

  AttemptModel storedAttempt() { return AttemptModel::fromDoc("ex_" + uid, stored("attempts/ex_" + uid).toMap()); }

  // Opens the player on the stored attempt and waits until it runs with a server offset.
  ExamPlayerScreen* openPlayer(bool waitForOffset = true) {
    auto* screen = new ExamPlayerScreen(exam, storedAttempt());
    stack()->push(screen);
    player = screen;
    // A player that ends at once (time already up) may be gone by the first look: that is an
    // opening too, and the test goes on to check what it left behind.
    EXPECT_TRUE(runUntil([&] { return !player || player->state()->phase() != ExamPlayerState::Phase::loading; }));
    if (waitForOffset) {
      EXPECT_TRUE(runUntil([&] { return player && player->state()->hasServerOffset(); }));
    }
    return screen;
  }

  ExamPlayerState* st() { return live(player, "the exam player")->state(); }
  bool onResult() { return qobject_cast<app::ResultScreen*>(stack()->top()) != nullptr; }
  Value attemptField(const char* key) { return stored("attempts/ex_" + uid)[key]; }

  // Leaves the window once (resumed → inactive) and comes back.
  void leaveAndReturn() {
    ui::AppLifecycle::instance().simulate(LifecycleState::inactive);
    pump(20);
    ui::AppLifecycle::instance().simulate(LifecycleState::resumed);
    pump(20);
  }

  QString uid;
  app::ExamModel exam;
  QPointer<ExamPlayerScreen> player;
  app::AttemptService service;
};

TEST_F(ExamPlayerTest, OpeningMergesWhatThisMachineHolds) {
  struct Case {
    const char* name;
    Value::Map storedAnswers;
    QString record;  // the answers record as this machine holds it
    AnswerKeys expected;
    QStringList expectedMarked;
  };
  const QString synced = "{\"answers\":{\"q1\":[\"c\"],\"q2\":[\"a\"],\"q3\":[\"t\"]},\"marked\":[\"q3\"]}";
  const QString unsynced = "{\"answers\":{\"q1\":[\"c\"],\"q3\":[\"f\"]},\"marked\":[],\"unsynced\":true}";
  const std::vector<Case> cases{
      // A record the document confirmed only fills answers the document lacks.
      {"synced", {{"q1", Value::List{"b"}}, {"q2", Value::List{}}}, synced,
       {{"q1", {"b"}}, {"q2", {"a"}}, {"q3", {"t"}}}, {"q3"}},
      // A record written after the document's last sync wins whole: changed and cleared answers.
      {"unsynced", {{"q1", Value::List{"b"}}, {"q2", Value::List{"a", "c"}}}, unsynced,
       {{"q1", {"c"}}, {"q3", {"f"}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seedAttempt(uid, 60, {{"answers", c.storedAnswers}});
    const auto a = storedAttempt();
    QString record = c.record;
    record.chop(1);
    record += ",\"startedAt\":" + QString::number(a.startedAt->micros()) + "}";
    KeyValueStore::instance()->setString("attempt_ex_" + uid, record);
    openPlayer(false);
    EXPECT_EQ(st()->phase(), ExamPlayerState::Phase::taking);
    EXPECT_EQ(st()->answers(), c.expected);
    EXPECT_EQ(st()->marked(), c.expectedMarked);
    stack()->popToFirst();
    pump(30);
  }
}

TEST_F(ExamPlayerTest, EveryChangeIsOnThisMachineAtOnceAndLeavingKeepsIt) {
  seedAttempt(uid, 60);
  openPlayer();
  st()->toggle("b");
  st()->toggleMark();
  auto local = await(service.readLocalCache("ex", uid, storedAttempt().startedAt));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->answers, (AnswerKeys{{"q1", {"b"}}}));
  EXPECT_EQ(local->marked, QStringList{"q1"});
  EXPECT_TRUE(local->unsynced);

  // The submission fails; "Leave anyway" goes to the result without removing anything.
  backend->refuseCommit = [](const std::vector<plugins::WriteSpec>& w) {
    return w.size() == 1 && w[0].data.count("status");
  };
  await(st()->submit(false));
  EXPECT_TRUE(st()->submitFailed());
  EXPECT_TRUE(need<QWidget>(player, "submitFailedCard")->isVisible());
  await(st()->leaveAnyway());
  ASSERT_TRUE(runUntil([&] { return onResult(); }));
  EXPECT_EQ(attemptField("status"), Value("in_progress"));
  EXPECT_TRUE(await(service.readLocalCache("ex", uid, storedAttempt().startedAt)));
  // The result screen says so instead of "submitted".
  auto* result = qobject_cast<app::ResultScreen*>(stack()->top());
  ASSERT_TRUE(runUntil([&] { return !result->isLoading(); }));
  EXPECT_TRUE(find<QWidget>(result, "notSubmittedCard"));
}

// A student with only a keyboard takes the whole exam: Tab reaches the options, the arrows move
// between them, Space answers, a letter or a digit picks an option from wherever the focus is,
// Enter presses the focused button, and the confirm dialog comes up with the focus on its
// main button. Every key goes to the widget that has the focus, as a real key does.
TEST_F(ExamPlayerTest, AKeyboardAloneTakesTheWholeExam) {
  exam = seedExam({{"shuffleQ", false}, {"shuffleO", false}});
  seedAttempt(uid, 60);
  ui::FocusRing* ring = ui::FocusRing::install(*qApp, QColor(0x1E, 0x5B, 0xD6));
  openPlayer();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  const auto focused = [] { return QApplication::focusWidget(); };
  const auto press = [&](int key) {
    QWidget* target = focused() ? focused() : window.get();
    QTest::keyClick(target, Qt::Key(key));
    pump(5);
  };
  // Tab until the focus is on what `wanted` accepts; false after a whole round of the window.
  const auto tabTo = [&](const std::function<bool(QWidget*)>& wanted) {
    for (int i = 0; i < 60; ++i) {
      press(Qt::Key_Tab);
      if (focused() && wanted(focused())) return true;
    }
    return false;
  };
  const auto named = [](const char* name) { return [name](QWidget* w) { return w->objectName() == QLatin1String(name); }; };
  const auto optionTile = [](QWidget* w) { return qobject_cast<app::OptionTile*>(w) != nullptr; };
  const auto focusedOption = [&] {
    auto* tile = qobject_cast<app::OptionTile*>(focused());
    return tile ? tile->optionId() : QString();
  };
  const auto answerOf = [&](const char* question) {
    const AnswerKeys& answers = st()->answers();
    auto it = answers.find(QString::fromLatin1(question));
    QStringList out = it == answers.end() ? QStringList() : it->second;
    out.sort();
    return out;
  };
  const auto ringOn = [&](QWidget* w) { return ring->target() == w && ring->ringWidget() && ring->ringWidget()->isVisible(); };

  // Question 1 (single choice, key b): Tab reaches option A, Down moves to B, Space answers.
  ASSERT_TRUE(tabTo(optionTile));
  EXPECT_EQ(focusedOption(), "a");
  EXPECT_TRUE(ringOn(focused()));
  press(Qt::Key_Down);
  EXPECT_EQ(focusedOption(), "b");
  press(Qt::Key_Space);
  EXPECT_EQ(answerOf("q1"), QStringList{"b"});
  // The redrawn question keeps the focus, and its ring, on the answered option.
  EXPECT_EQ(focusedOption(), "b");
  EXPECT_TRUE(ringOn(focused()));
  press(Qt::Key_Up);
  EXPECT_EQ(focusedOption(), "a");

  // Enter on "Save & Next".
  ASSERT_TRUE(tabTo(named("nextButton")));
  EXPECT_TRUE(ringOn(focused()));
  press(Qt::Key_Return);
  ASSERT_TRUE(runUntil([&] { return st()->currentIndex() == 1; }));

  // Question 2 (multiple choice, key a and c): a letter and a digit, typed on the button.
  press(Qt::Key_A);
  press(Qt::Key_3);
  EXPECT_EQ(answerOf("q2"), (QStringList{"a", "c"}));
  EXPECT_EQ(focusedOption(), "c");
  ASSERT_TRUE(tabTo(named("nextButton")));
  press(Qt::Key_Enter);
  ASSERT_TRUE(runUntil([&] { return st()->currentIndex() == 2; }));

  // Question 3 (true or false, key t), then Submit and the dialog's main button by Enter.
  press(Qt::Key_1);
  EXPECT_EQ(answerOf("q3"), QStringList{"t"});
  ASSERT_TRUE(tabTo(named("submitButton")));
  press(Qt::Key_Return);
  ASSERT_TRUE(runUntil([&] { return player && player->confirmDialog() != nullptr; }));
  auto* main = qobject_cast<QPushButton*>(focused());
  ASSERT_TRUE(main);
  EXPECT_EQ(main->text(), "Submit exam");
  EXPECT_TRUE(ringOn(main));
  press(Qt::Key_Return);
  ASSERT_TRUE(runUntil([&] { return attemptField("status") == Value("submitted"); }, 60000));
  const Value::Map answers = attemptField("answers").toMap();
  EXPECT_EQ(answers.at("q1"), Value(Value::List{"b"}));
  EXPECT_EQ(answers.at("q3"), Value(Value::List{"t"}));
  EXPECT_EQ(answers.at("q2").toList().size(), 2u);
}

// "Leave detected" comes up with the focus on "Continue exam": Space closes it.
TEST_F(ExamPlayerTest, TheLeaveDialogTakesTheFocusOnItsButton) {
  seedAttempt(uid, 60);
  openPlayer();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  leaveAndReturn();
  ASSERT_TRUE(runUntil([&] { return live(player, "the exam player")->violationDialog() != nullptr; }));
  auto* focusedButton = qobject_cast<QPushButton*>(QApplication::focusWidget());
  ASSERT_TRUE(focusedButton);
  EXPECT_EQ(focusedButton->text(), "Continue exam");
  QTest::keyClick(focusedButton, Qt::Key_Space);
  ASSERT_TRUE(runUntil([&] { return !st()->violationDialogOpen(); }));
}

TEST_F(ExamPlayerTest, OneViolationPerDepartureAndTheThirdSubmits) {
  seedAttempt(uid, 60);
  openPlayer();
  struct Step {
    std::vector<LifecycleState> moves;
    int64_t count;
  };
  // inactive → hidden is the same departure; each return to resumed ends one.
  const std::vector<Step> steps{
      {{LifecycleState::inactive, LifecycleState::hidden, LifecycleState::resumed}, 1},
      {{LifecycleState::paused, LifecycleState::resumed}, 2},
  };
  for (const auto& step : steps) {
    for (auto m : step.moves) {
      ui::AppLifecycle::instance().simulate(m);
      pump(10);
    }
    ASSERT_TRUE(runUntil([&] { return attemptField("violationCount") == Value(step.count); }));
    EXPECT_EQ(st()->violationCount(), step.count);
    // The dialog opens once and is closed by "Continue exam".
    ASSERT_TRUE(runUntil([&] { return live(player, "the exam player")->violationDialog() != nullptr; }));
    auto* cont = live(player, "the exam player")->violationDialog()->findChild<QPushButton*>();
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->text(), "Continue exam");
    cont->click();
    ASSERT_TRUE(runUntil([&] { return !st()->violationDialogOpen(); }));
  }
  EXPECT_EQ(attemptField("violations").toList().size(), 2u);
  ui::AppLifecycle::instance().simulate(LifecycleState::inactive);
  ASSERT_TRUE(runUntil([&] { return attemptField("status") == Value("submitted"); }));
  EXPECT_EQ(attemptField("autoSubmitted"), Value(true));
  EXPECT_EQ(attemptField("violationCount"), Value(int64_t(3)));
  EXPECT_EQ(attemptField("violations").toList().size(), 3u);
  EXPECT_TRUE(st()->endedByViolations());
  ui::AppLifecycle::instance().simulate(LifecycleState::resumed);
  ASSERT_TRUE(runUntil([&] { return onResult(); }));
  // The exam did not just vanish: the student is told why it ended, over the result.
  QWidget* toast = ui::SnackBarHost::of(stack()->top())->current();
  ASSERT_NE(toast, nullptr);
  EXPECT_EQ(toast->findChild<QLabel*>("message")->text(),
            "Your exam was submitted automatically because you left the exam screen 3 times.");
}

TEST_F(ExamPlayerTest, AFailedFlushLosesAndDoublesNothing) {
  seedAttempt(uid, 60);
  openPlayer();
  backend->refuseCommit = [](const std::vector<plugins::WriteSpec>& w) {
    return w.size() == 1 && w[0].data.count("violations");
  };
  leaveAndReturn();
  ASSERT_TRUE(runUntil([&] { return st()->violationCount() == 1; }));
  pump(50);
  EXPECT_EQ(st()->pendingViolations(), QStringList{"LEFT_APP"});
  EXPECT_EQ(await(service.readViolationCache("ex", uid)), (app::ViolationCache{1, {"LEFT_APP"}}));
  EXPECT_EQ(attemptField("violationCount"), Value(int64_t(0)));

  // The player is closed; reopened, it writes the entry once and the record goes.
  backend->refuseCommit = nullptr;
  stack()->popToFirst();
  pump(30);
  openPlayer();
  EXPECT_EQ(st()->violationCount(), 1);
  ASSERT_TRUE(runUntil([&] { return attemptField("violationCount") == Value(int64_t(1)); }));
  ASSERT_TRUE(runUntil([&] { return st()->pendingViolations().isEmpty(); }));
  EXPECT_EQ(attemptField("violations").toList().size(), 1u);
  EXPECT_EQ(await(service.readViolationCache("ex", uid)), app::ViolationCache{});
}

TEST_F(ExamPlayerTest, PendingViolationsGoIntoTheSubmission) {
  seedAttempt(uid, 60);
  openPlayer();
  backend->refuseCommit = [](const std::vector<plugins::WriteSpec>& w) {
    return w.size() == 1 && w[0].data.count("violations") && !w[0].data.count("status");
  };
  leaveAndReturn();
  ASSERT_TRUE(runUntil([&] { return st()->violationCount() == 1; }));
  pump(50);
  live(player, "the exam player")->violationDialog()->finish();
  await(st()->submit(false));
  ASSERT_TRUE(runUntil([&] { return attemptField("status") == Value("submitted"); }));
  EXPECT_EQ(attemptField("violationCount"), Value(int64_t(1)));
  EXPECT_EQ(attemptField("violations").toList().size(), 1u);
  EXPECT_EQ(attemptField("autoSubmitted"), Value(false));
}

TEST_F(ExamPlayerTest, TheClockFollowsTheServer) {
  struct Case {
    const char* name;
    int64_t startedSecondsAgo;
    std::chrono::seconds machineSkew;
    bool submitsAtOnce;
  };
  const std::vector<Case> cases{
      // Two hours ahead: the countdown waits for the heartbeat's sample and keeps running.
      {"clock ahead", 60, std::chrono::hours(2), false},
      // Past the deadline on the server's clock, whatever the machine says.
      {"deadline passed", 30 * 60 + 10, -std::chrono::hours(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seedAttempt(uid, c.startedSecondsAgo);
    skewLocalClock(c.machineSkew);
    openPlayer(false);
    advance(1s);  // a tick, most likely before the heartbeat's sample has come back
    if (c.submitsAtOnce) {
      ASSERT_TRUE(runUntil([&] { return attemptField("status") == Value("submitted"); }));
      EXPECT_EQ(attemptField("autoSubmitted"), Value(true));
      ASSERT_TRUE(runUntil([&] { return onResult(); }));
      size_t submissions = 0;
      for (const auto& keys : attemptWrites("attempts/ex_" + uid))
        submissions += std::count(keys.begin(), keys.end(), QString("status"));
      EXPECT_EQ(submissions, 1u);
    } else {
      EXPECT_EQ(attemptField("status"), Value("in_progress"));
      ASSERT_TRUE(runUntil([&] { return st()->hasServerOffset(); }));
      const auto offset = std::chrono::duration_cast<std::chrono::seconds>(st()->serverOffset());
      EXPECT_LT(std::abs((offset + c.machineSkew).count()), 5);
      advance(1s);
      EXPECT_EQ(attemptField("status"), Value("in_progress"));
      const auto left = std::chrono::duration_cast<std::chrono::minutes>(st()->remaining()).count();
      EXPECT_GE(left, 28);
      EXPECT_LE(left, 29);
    }
    stack()->popToFirst();
    pump(30);
    store->commit({{plugins::WriteOp::Delete, "attempts/ex_" + uid, {}, {}}}, {});
  }
}

TEST_F(ExamPlayerTest, AResumedAttemptsOldHeartbeatIsNoSample) {
  // The last session was seen 10 minutes ago; that stamp must not become this session's offset.
  seedAttempt(uid, 900, {{"lastSeenAt", Value(Timestamp::fromMillis(QDateTime::currentMSecsSinceEpoch() - 600000))}});
  backend->refuseCommit = [](const std::vector<plugins::WriteSpec>& w) {
    return w.size() == 1 && w[0].data.count("lastSeenAt");
  };
  openPlayer(false);
  pump(200);
  EXPECT_FALSE(st()->hasServerOffset());
  backend->refuseCommit = nullptr;
  // The sync's stamp is a true sample: the store stamped it between these two moments, and the
  // offset is that stamp against the local clock, which the test holds still (however long the
  // machine takes meanwhile). The old stamp would be ten minutes off.
  const int64_t beforeMs = QDateTime::currentMSecsSinceEpoch();
  advance(20s);
  ASSERT_TRUE(runUntil([&] { return st()->hasServerOffset(); }));
  const int64_t afterMs = QDateTime::currentMSecsSinceEpoch();
  const int64_t offsetMs = std::chrono::duration_cast<std::chrono::milliseconds>(st()->serverOffset()).count();
  const int64_t localMs = localNow.toMSecsSinceEpoch();
  EXPECT_GE(offsetMs, beforeMs - localMs - 1000);
  EXPECT_LE(offsetMs, afterMs - localMs + 1000);
}

TEST_F(ExamPlayerTest, AFailedSubmissionRetriesWithTheSameKindAndKeepsTheClockRunning) {
  seedAttempt(uid, 60, {{"violationCount", 3}});
  int refusals = 1;
  backend->refuseCommit = [&](const std::vector<plugins::WriteSpec>& w) {
    return w.size() == 1 && w[0].data.count("status") && refusals-- > 0;
  };
  openPlayer();
  // A stored count of 3 submits on the first snapshot, automatically; it fails once.
  ASSERT_TRUE(runUntil([&] { return st()->submitFailed(); }));
  EXPECT_TRUE(st()->lastAutoSubmitted());
  // The retry card says why the exam is ending.
  auto* reason = need<QLabel>(player, "failedReason");
  EXPECT_TRUE(reason->isVisibleTo(player));
  EXPECT_EQ(reason->text(), "The exam ended because you left the exam screen 3 times.");
  // The store's deadline runs on while the card is up: so does the countdown, on it too.
  const auto before = st()->remaining();
  advance(5s);
  EXPECT_LE(st()->remaining(), before - 4s);
  auto* clock = need<QLabel>(player, "failedClock");
  EXPECT_TRUE(clock->isVisibleTo(player));
  EXPECT_EQ(clock->text(), "Time left: " + need<QLabel>(player, "examClockText")->text());
  need<QPushButton>(player, "retryButton")->click();
  ASSERT_TRUE(runUntil([&] { return attemptField("status") == Value("submitted"); }));
  EXPECT_EQ(attemptField("autoSubmitted"), Value(true));
  ASSERT_TRUE(runUntil([&] { return onResult(); }));
}

// An attempt reopened long after its time: the store refuses the heartbeat as it refuses every
// write but the submission, so no server-time sample ever arrives to end the countdown. The
// player must hand the attempt in rather than sit at 00:00.
TEST_F(ExamPlayerTest, AnAttemptReopenedPastItsTimeIsHandedIn) {
  seedAttempt(uid, 3 * 3600, {{"answers", Value::Map{{"q1", Value::List{"b"}}}}});
  backend->refuseCommitCode = QStringLiteral("permission-denied");
  backend->refuseCommit = [&](const std::vector<plugins::WriteSpec>& writes) {
    return std::any_of(writes.begin(), writes.end(), [&](const plugins::WriteSpec& w) {
      return w.path == "attempts/ex_" + uid && !w.data.count("status");
    });
  };
  openPlayer(false);
  ASSERT_TRUE(runUntil([&] { return attemptField("status") == Value("submitted"); }));
  EXPECT_EQ(attemptField("autoSubmitted"), Value(true));
  EXPECT_EQ(attemptField("answers"), Value(Value::Map{{"q1", Value::List{"b"}}}));
  ASSERT_TRUE(runUntil([&] { return onResult(); }));
  backend->refuseCommit = nullptr;
}

// Past the deadline the store refuses answers (with the rules' "permission-denied") but still
// takes the submission. A refused sync must end in a submission of what the store holds, with
// the student told; a store that refuses even that leaves the retry card, never a dead screen.
TEST_F(ExamPlayerTest, ARefusedLateSyncEndsInASubmissionOfWhatTheStoreHolds) {
  struct Case {
    const char* name;
    bool submissionTaken;
  };
  const Case cases[] = {{"answers refused, submission taken", true}, {"every write refused", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seedAttempt(uid, 60, {{"answers", Value::Map{{"q1", Value::List{"b"}}}}});
    openPlayer();
    int notices = 0;
    QObject::connect(st(), &ExamPlayerState::lateSubmissionNotice, [&] { ++notices; });
    backend->refuseCommitCode = QStringLiteral("permission-denied");
    backend->refuseCommit = [&](const std::vector<plugins::WriteSpec>& writes) {
      return std::any_of(writes.begin(), writes.end(), [&](const plugins::WriteSpec& w) {
        return w.path == "attempts/ex_" + uid &&
               (!c.submissionTaken || w.data.count("answers") || w.data.count("markedForReview"));
      });
    };
    st()->toggle("a");  // q1 changed after the store stopped taking answers
    advance(20s);       // the sync is refused
    if (c.submissionTaken) {
      ASSERT_TRUE(runUntil([&] { return onResult(); }));
      EXPECT_EQ(attemptField("status"), Value("submitted"));
      EXPECT_EQ(attemptField("autoSubmitted"), Value(true));
      EXPECT_EQ(attemptField("answers"), Value(Value::Map{{"q1", Value::List{"b"}}}));
      EXPECT_EQ(notices, 1);
      QWidget* toast = ui::SnackBarHost::of(stack()->top())->current();
      ASSERT_NE(toast, nullptr);
      EXPECT_TRUE(toast->findChild<QLabel*>("message")->text().startsWith("Time was over"));
    } else {
      ASSERT_TRUE(runUntil([&] { return st()->submitFailed(); }));
      EXPECT_EQ(attemptField("status"), Value("in_progress"));
      EXPECT_TRUE(find<QPushButton>(player, "retryButton")->isVisibleTo(player));
      EXPECT_TRUE(find<QPushButton>(player, "leaveButton")->isVisibleTo(player));
      EXPECT_EQ(notices, 0);
      // The answer the store would not take is still on this machine.
      const auto local = await(service.readLocalCache("ex", uid, storedAttempt().startedAt));
      ASSERT_TRUE(local);
      EXPECT_EQ(local->answers.at("q1"), QStringList{"a"});
    }
    backend->refuseCommit = nullptr;
    stack()->popToFirst();
    pump(30);
    store->commit({{plugins::WriteOp::Delete, "attempts/ex_" + uid, {}, {}}}, {});
  }
}

// The exam's own end comes before the attempt's duration runs out: the player submits then,
// while the store still takes the answers.
TEST_F(ExamPlayerTest, TheClockEndsAtTheExamsEndWhenThatComesFirst) {
  const int64_t endMs = QDateTime::currentMSecsSinceEpoch() + 60'000;
  exam = seedExam({{"scheduleEnd", Value(Timestamp::fromMillis(endMs))}});
  seedAttempt(uid, 60);
  openPlayer();
  advance(1s);
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(st()->remaining()).count();
  EXPECT_GE(left, 55);
  EXPECT_LE(left, 66);
  st()->toggle("b");
  advance(70s);
  ASSERT_TRUE(runUntil([&] { return attemptField("status") == Value("submitted"); }));
  EXPECT_EQ(attemptField("autoSubmitted"), Value(true));
  EXPECT_EQ(attemptField("answers"), Value(Value::Map{{"q1", Value::List{"b"}}}));
}

// A damaged answers store on this machine: the student sees the warning as soon as the paper
// shows, and what they answer is still kept on the machine (in a fresh file beside the damaged
// one, which stays for inspection).
TEST_F(ExamPlayerTest, ADamagedAnswersStoreIsShownAtOnceAndAnswersAreStillKept) {
  const QString path = dir.filePath("local/records.sqlite");
  KeyValueStore::setInstancePath({});
  QDir().mkpath(dir.filePath("local"));
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(8192, char(0x5A)));
  }
  KeyValueStore::setInstancePath(path);
  seedAttempt(uid, 60);
  openPlayer();
  QFrame* banner = nullptr;  // the question page's one
  for (QFrame* f : player->findChildren<QFrame*>("localRecordsWarning"))
    if (f->isVisibleTo(player)) banner = f;
  ASSERT_NE(banner, nullptr);
  EXPECT_TRUE(find<QLabel>(banner, "localRecordsWarningText")->text().contains("damaged"));

  st()->toggle("c");
  const auto local = await(service.readLocalCache("ex", uid, storedAttempt().startedAt));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->answers.at("q1"), QStringList{"c"});
  const QStringList aside = QDir(dir.filePath("local")).entryList({"records.sqlite.damaged-*"}, QDir::Files);
  ASSERT_EQ(aside.size(), 1);
  QFile kept(dir.filePath("local/" + aside.front()));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), QByteArray(8192, char(0x5A)));
}

TEST_F(ExamPlayerTest, BackAndClosingTheWindowAskInsteadOfLeaving) {
  seedAttempt(uid, 60);
  openPlayer();
  EXPECT_FALSE(stack()->allowClose());
  ASSERT_TRUE(live(player, "the exam player")->confirmDialog());
  live(player, "the exam player")->confirmDialog()->finish();
  pump(10);
  EXPECT_TRUE(stack()->handleBack());
  EXPECT_EQ(stack()->top(), player.data());
  ASSERT_TRUE(live(player, "the exam player")->confirmDialog());
  // Tapping a skipped number goes there without submitting.
  auto* chip = live(player, "the exam player")->confirmDialog()->findChild<QPushButton*>("skipped3");
  ASSERT_TRUE(chip);
  chip->click();
  pump(10);
  EXPECT_EQ(st()->currentIndex(), 2);
  EXPECT_EQ(attemptField("status"), Value("in_progress"));
}

TEST_F(ExamPlayerTest, AnAttemptSubmittedElsewhereEndsThePlayer) {
  seedAttempt(uid, 60);
  openPlayer();
  Value::Map a = stored("attempts/ex_" + uid).toMap();
  a["status"] = Value("submitted");
  seed("attempts/ex_" + uid, a);
  ASSERT_TRUE(runUntil([&] { return onResult(); }));
}

TEST_F(ExamPlayerTest, QuestionControls) {
  seedAttempt(uid, 60, {{"optionOrders", Value::Map{{"q1", Value::List{"d", "zz", "b"}}}}});
  openPlayer();
  // Attempt order first (unknown ids dropped), then the options it does not name.
  QStringList shown;
  for (const auto& o : st()->displayOptions(st()->questions()[0])) shown << o.id;
  EXPECT_EQ(shown, (QStringList{"d", "b", "a", "c"}));
  auto* prev = find<QPushButton>(player, "prevButton");
  auto* next = find<QPushButton>(player, "nextButton");
  auto* clear = find<QPushButton>(player, "clearButton");
  EXPECT_FALSE(prev->isEnabled());
  EXPECT_FALSE(clear->isEnabled());
  st()->toggle("b");
  st()->toggle("b");  // a single choice stays chosen
  EXPECT_EQ(st()->answers().at("q1"), QStringList{"b"});
  EXPECT_TRUE(clear->isEnabled());
  next->click();
  ASSERT_TRUE(runUntil([&] { return st()->currentIndex() == 1; }));
  EXPECT_EQ(attemptField("answers"), Value(Value::Map{{"q1", Value::List{"b"}}}));  // saved first
  st()->toggle("a");
  st()->toggle("a");  // a multi choice removed again is not answered
  EXPECT_FALSE(st()->isAnswered("q2"));
  EXPECT_FALSE(clear->isEnabled());
  need<QPushButton>(player, "paletteChip2")->click();
  ASSERT_TRUE(runUntil([&] { return st()->currentIndex() == 2; }));
  EXPECT_EQ(next->text(), "Review");
  EXPECT_EQ(st()->skippedNumbers(), (QList<int>{2, 3}));
}

}  // namespace
}  // namespace zel::test::exam
