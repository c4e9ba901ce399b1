/*
 * Gives the exam tests a world whose clocks the test controls. SetUp pins the UI clock to the real
 * UTC moment it runs, opens the world with identity, key-value store, app container and manual
 * clock, and marks the app resumed. TearDown undoes this in reverse: the window goes first, queued
 * events run, then the world closes and the clock and motion settings are reset. The seeding
 * helpers write a student profile, exam "ex" with its questions and answer keys, and an attempt at
 * the fixed path "attempts/ex_<uid>". `advance` keeps `localNow`, the UI clock and the manual
 * clock moving by the same amount.
 */
#include "exam_fixture.h"

#include <QLabel>

#include "platform/ui/lifecycle.h"
#include "platform/ui/motion.h"

namespace zel::test::exam {

// With reduced motion on, any transition these tests wait for runs in its reduced form.
void ExamFixture::SetUp() {
  ui::Motion::setReduced(true);
  // `localNow` starts at the real UTC time. The UI clock holds this value until `advance` or
  // `skewLocalClock` moves it.
  localNow = QDateTime::currentDateTimeUtc();
  ui::Clock::setFixed(localNow);
  open({.identity = true, .keyValueStore = true, .appContainer = true, .manualClock = true});
  // The app starts resumed, so every later inactive, hidden or paused state the tests simulate is
  // a change away from resumed.
  ui::AppLifecycle::instance().simulate(ui::LifecycleState::resumed);
}

void ExamFixture::TearDown() {
  // The window, and the page stack it owns, go before `close()`, so no screen outlives the world
  // it reads from. The pump lets the events queued by their teardown run first.
  window.reset();
  pump(20);
  close();
  ui::Clock::reset();
  ui::Motion::resetReduced();
}

QString ExamFixture::signInStudent(const QString& email, const QString& name) {
  // Every student shares `kPassword`. The profile document under users/<uid> is written before the
  // sign-in, so it is already there when the sign-in completes.
  const identity::Account a = makeAccount(email, QString::fromLatin1(kPassword), name);
  seed("users/" + a.uid, {{"name", name}, {"email", email}, {"role", "student"}, {"isActive", true},
                          {"rollNo", "SID00042"}, {"onboardingCompleted", true},
                          {"createdAt", Value(Timestamp{1700000000, 0})}});
  signIn(email, QString::fromLatin1(kPassword));
  return a.uid;
}

app::ExamModel ExamFixture::seedExam(const Value::Map& fields) {
  Value::Map exam{{"title", "Physics Mock 1"},
                  {"description", "A short mixed paper."},
                  {"status", "published"},
                  {"priceInr", 0},
                  {"questionCount", 3},
                  {"durationMin", 30},
                  {"totalMarks", 3.0},
                  {"passMarks", 2.0},
                  {"negativeMark", 0.25},
                  {"resultMode", "immediate"},
                  {"shuffleQ", true},
                  {"shuffleO", true},
                  {"createdAt", Value(Timestamp{1700000000, 0})}};
  // Caller fields are applied after the defaults, key by key. A given key replaces its default and
  // every other default stays.
  for (const auto& [k, v] : fields) exam[k] = v;
  seed("exams/ex", exam);
  auto option = [](const char* id, const char* text) { return Value(Value::Map{{"id", id}, {"text", text}}); };
  // The question order comes from the "order" field (0, 1, 2), not from the document ids. The
  // correct options are stored apart, under exams/ex/keys.
  seed("exams/ex/questions/q1", {{"order", 0}, {"type", "mcq"}, {"text", "Unit of force?"}, {"marks", 1.0},
                                 {"options", Value::List{option("a", "Joule"), option("b", "Newton"),
                                                         option("c", "Watt"), option("d", "Pascal")}}});
  seed("exams/ex/questions/q2", {{"order", 1}, {"type", "multi"}, {"text", "Which are vectors?"}, {"marks", 1.0},
                                 {"options", Value::List{option("a", "Velocity"), option("b", "Mass"),
                                                         option("c", "Force"), option("d", "Time")}}});
  seed("exams/ex/questions/q3", {{"order", 2}, {"type", "truefalse"}, {"text", "Light is faster than sound."},
                                 {"marks", 1.0}, {"options", Value::List{option("t", "True"), option("f", "False")}}});
  seed("exams/ex/keys/q1", {{"correct", Value::List{"b"}}});
  seed("exams/ex/keys/q2", {{"correct", Value::List{"a", "c"}}});
  seed("exams/ex/keys/q3", {{"correct", Value::List{"t"}}});
  // The model is parsed from what the store now holds, not from the local map, so it matches what
  // the screens will read.
  return app::ExamModel::fromDoc("ex", stored("exams/ex").toMap());
}

void ExamFixture::seedAttempt(const QString& uid, int64_t startedSecondsAgo, const Value::Map& fields) {
  // The start is counted from the real clock, not `localNow`, so `skewLocalClock` does not move
  // it. For example, 60 means the attempt started one minute before the real now.
  const int64_t startMs = QDateTime::currentMSecsSinceEpoch() - startedSecondsAgo * 1000;
  Value::Map a{{"examId", "ex"},
               {"studentId", uid},
               {"studentName", "Ria"},
               {"status", "in_progress"},
               {"startedAt", Value(Timestamp::fromMillis(startMs))},
               {"questionOrder", Value::List{"q1", "q2", "q3"}},
               {"optionOrders", Value::Map{}},
               {"answers", Value::Map{}},
               {"markedForReview", Value::List{}},
               {"violationCount", 0},
               {"violations", Value::List{}},
               {"autoSubmitted", false}};
  for (const auto& [k, v] : fields) a[k] = v;
  // The attempt id is "ex_" plus the uid, so each student has at most one attempt at "ex". Seeding
  // again overwrites it.
  seed("attempts/ex_" + uid, a);
}

void ExamFixture::advance(std::chrono::milliseconds by) {
  // The local time and the manual clock move by the same `by`. The 30 pumps then let the timers
  // that fired finish their work.
  localNow = localNow.addMSecs(by.count());
  ui::Clock::setFixed(localNow);
  clock.advance(by);
  pump(30);
}

void ExamFixture::skewLocalClock(std::chrono::seconds by) {
  // The offset is taken from the real now, not added to `localNow`, so repeated calls do not add
  // up. The manual clock is left alone.
  localNow = QDateTime::currentDateTimeUtc().addSecs(by.count());
  ui::Clock::setFixed(localNow);
}

ui::PageStack* ExamFixture::stack() {
  // The window is built only on the first call. The "home" label stays at the bottom of the stack,
  // so `popToFirst` returns to it.
  if (!pages) {
    window = std::make_unique<QMainWindow>();
    pages = new ui::PageStack;
    window->setCentralWidget(pages);
    window->resize(1100, 800);
    pages->push(new QLabel(QStringLiteral("home")));
    window->show();
    pump(10);
  }
  return pages;
}

std::vector<std::vector<QString>> ExamFixture::attemptWrites(const QString& attemptPath) const {
  std::vector<std::vector<QString>> out;
  for (const auto& commit : backend->appliedSoFar()) {
    for (const auto& w : commit) {
      // Verify entries and writes to other paths are skipped. Each remaining write adds its list
      // of field names, in the order the commits were applied.
      if (w.op == plugins::WriteOp::Verify || w.path != attemptPath) continue;
      std::vector<QString> keys;
      for (const auto& [k, v] : w.data) keys.push_back(k);
      out.push_back(std::move(keys));
    }
  }
  return out;
}

}  // namespace zel::test::exam
