// The player's clock to the second: where the deadline falls, and which server-time samples it
// refuses to set its clock by. The store's server time is the real one; the player's local
// clock moves only when the test says so.
#include <QLabel>
#include <atomic>
#include <thread>

#include "app/screens/student/exam_player_screen.h"
#include "app/screens/student/exam_player_state.h"
#include "exam_fixture.h"
#include "platform/ui/motion.h"

namespace zel::test::exam {
namespace {

using app::ExamPlayerScreen;
using app::ExamPlayerState;
using namespace std::chrono_literals;

class PlayerClockTest : public ExamFixture {
 protected:
  void SetUp() override {
    ExamFixture::SetUp();
    uid = signInStudent();
  }

  app::AttemptModel storedAttempt() {
    return app::AttemptModel::fromDoc("ex_" + uid, stored("attempts/ex_" + uid).toMap());
  }

  // Opens the player; it has loaded (not necessarily taken a server sample) when this returns.
  bool openPlayer(const app::ExamModel& exam) {
    player = new ExamPlayerScreen(exam, storedAttempt());
    stack()->push(player);
    return runUntil([&] { return player && player->state()->phase() != ExamPlayerState::Phase::loading; });
  }

  Value attemptField(const char* key) { return stored("attempts/ex_" + uid)[key]; }

  QString uid;
  QPointer<ExamPlayerScreen> player;
};

// The deadline is the start plus the duration, or the exam's end when that comes first, plus
// five seconds: 15 s from the seeding in each case below (a sync, 20 s on, would take a new
// sample). Still running one second before it, submitted one second after. A deadline moved by
// any whole second or minute fails here.
TEST_F(PlayerClockTest, TheDeadlineFallsToTheSecond) {
  struct Case {
    const char* name;
    int durationMin;
    bool endsBySchedule;  // the exam closes 10 s after the seeding
  };
  const std::vector<Case> cases{
      {"a one-minute exam started 50 s ago", 1, false},
      {"the exam's end 10 s away, a minute into a thirty-minute paper", 30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t seededMs = QDateTime::currentMSecsSinceEpoch();
    Value::Map fields{{"durationMin", c.durationMin}};
    if (c.endsBySchedule) fields["scheduleEnd"] = Value(Timestamp::fromMillis(seededMs + 10'000));
    const app::ExamModel exam = seedExam(fields);
    seedAttempt(uid, 50);
    ASSERT_TRUE(openPlayer(exam));
    ASSERT_TRUE(runUntil([&] { return player && player->state()->hasServerOffset(); }));
    ASSERT_TRUE(player);
    // The time the test itself took since seeding comes off the 15 s. On the store's clock the
    // sample was taken at the local time plus the offset it gave, so what is left is known to
    // the millisecond however slowly the machine ran meanwhile.
    const auto left = player->state()->remaining();
    const int64_t startedMs = attemptField("startedAt").toTimestamp().toMillis();
    const int64_t endMs = c.endsBySchedule ? seededMs + 10'000 : startedMs + c.durationMin * 60'000;
    const int64_t sampledMs =
        localNow.toMSecsSinceEpoch() + std::chrono::duration_cast<std::chrono::milliseconds>(player->state()->serverOffset()).count();
    EXPECT_NEAR(double(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()), double(endMs + 5'000 - sampledMs), 2.0);
    EXPECT_LE(left, 15s);
    ASSERT_GT(left, 2s) << "the machine took over 13 s to open the player";
    ASSERT_EQ(attemptField("status"), Value("in_progress"));

    advance(std::chrono::duration_cast<std::chrono::milliseconds>(left) - 1s);
    EXPECT_EQ(attemptField("status"), Value("in_progress"));
    ASSERT_TRUE(player);
    EXPECT_GT(player->state()->remaining(), 0s);
    EXPECT_LE(player->state()->remaining(), 1s + 500ms);

    advance(2s);
    ASSERT_TRUE(runUntil([&] { return attemptField("status") == Value("submitted"); }));
    EXPECT_EQ(attemptField("autoSubmitted"), Value(true));
    stack()->popToFirst();
    pump(30);
    store->commit({{plugins::WriteOp::Delete, "attempts/ex_" + uid, {}, {}}}, {});
  }
}

// The clock is set only by an offset under 24 whole hours, from a write confirmed within 30 s.
TEST_F(PlayerClockTest, OnlyPlausibleTimelySamplesSetTheClock) {
  const app::ExamModel exam = seedExam();
  struct Case {
    const char* name;
    std::chrono::seconds machineSkew;  // the machine's clock against the server's
    std::chrono::seconds answerDelay;  // local time passing while the heartbeat is in flight
    bool taken;
  };
  const std::vector<Case> cases{
      {"23 h 50 min behind", -(23h + 50min), 0s, true},
      {"24 h 10 min behind", -(24h + 10min), 0s, false},
      {"24 h 10 min ahead", 24h + 10min, 0s, false},
      {"answered after 29 s", 0s, 29s, true},
      {"answered after 31 s", 0s, 31s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seedAttempt(uid, 60);
    skewLocalClock(c.machineSkew);
    // The heartbeat's commit waits until the test has moved the local clock on.
    std::atomic<bool> release{c.answerDelay == 0s};
    std::atomic<bool> held{false};
    backend->beforeCommit = [&](size_t) {
      held = true;
      while (!release) std::this_thread::sleep_for(1ms);
    };
    const Value seededSeen = attemptField("lastSeenAt");
    ASSERT_TRUE(openPlayer(exam));
    if (c.answerDelay > 0s) {
      ASSERT_TRUE(runUntil([&] { return held.load(); }));
      localNow = localNow.addSecs(c.answerDelay.count());
      ui::Clock::setFixed(localNow);  // local time only: no timer fires
      release = true;
    }
    ASSERT_TRUE(runUntil([&] {
      const Value seen = attemptField("lastSeenAt");
      return seen.isTimestamp() && !(seen == seededSeen);
    }));
    if (c.taken) {
      EXPECT_TRUE(runUntil([&] { return player && player->state()->hasServerOffset(); }));
    } else {
      // The heartbeat's snapshot has had ample time to arrive; a sample taken in spite of the
      // guards would show by now.
      pump(300);
      ASSERT_TRUE(player);
      EXPECT_FALSE(player->state()->hasServerOffset());
    }
    backend->beforeCommit = nullptr;
    stack()->popToFirst();
    pump(30);
    store->commit({{plugins::WriteOp::Delete, "attempts/ex_" + uid, {}, {}}}, {});
  }
}

// A fresh attempt's clock reads the exam's duration, never more: the deadline's five seconds of
// grace are the server's margin, not the student's time (a 20-minute exam read 20:04).
TEST_F(PlayerClockTest, TheClockNeverShowsMoreThanTheDuration) {
  const app::ExamModel exam = seedExam({{"durationMin", 20}});
  // Stamped a minute ahead, as by a server clock a little ahead of this machine's: the time
  // left then exceeds the duration for as long as the test may take.
  seedAttempt(uid, -60);
  ASSERT_TRUE(openPlayer(exam));
  ASSERT_TRUE(runUntil([&] { return player && player->state()->hasServerOffset(); }));
  EXPECT_GT(player->state()->remaining(), std::chrono::minutes(20));
  EXPECT_EQ(player->state()->shownRemaining(), std::chrono::minutes(20));
  QStringList clockTexts;
  for (auto* label : player->findChildren<QLabel*>()) {
    if (label->text().contains(QLatin1Char(':')) && label->text().size() <= 8) clockTexts << label->text();
  }
  EXPECT_TRUE(clockTexts.contains(QStringLiteral("20:00"))) << clockTexts.join(" | ").toStdString();
  for (const QString& text : clockTexts) EXPECT_FALSE(text.startsWith(QStringLiteral("21:"))) << text.toStdString();
}

}  // namespace
}  // namespace zel::test::exam
