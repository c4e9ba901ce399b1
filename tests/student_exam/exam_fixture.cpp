#include "exam_fixture.h"

#include <QLabel>
#include <algorithm>

#include "platform/base/errors.h"
#include "platform/base/key_value_store.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/cloud_app.h"
#include "platform/ui/lifecycle.h"
#include "platform/ui/motion.h"

namespace zel::test::exam {

plugins::StoredDocument HookedBackend::get(const QString& path) {
  if (failReads) throw CloudException(QStringLiteral("unavailable"), QStringLiteral("The store is unreachable (test)."));
  return inner_->get(path);
}

Timestamp HookedBackend::commit(const std::vector<plugins::WriteSpec>& writes, const plugins::CommitGuard& guard) {
  if (failCommit && failCommit(writes))
    throw CloudException(QStringLiteral("unavailable"), QStringLiteral("The store is unreachable (test)."));
  const Timestamp t = inner_->commit(writes, guard);
  for (const auto& w : writes) {
    if (w.op == plugins::WriteOp::Verify) continue;
    std::vector<QString> keys;
    for (const auto& [k, v] : w.data) keys.push_back(k);
    this->writes.emplace_back(w.path, keys);
  }
  return t;
}

app::Clock::Cancel ManualClock::schedule(std::chrono::milliseconds delay, std::function<void()> fire) {
  auto e = std::make_shared<Entry>();
  e->due = now_ + delay.count();
  e->fire = std::move(fire);
  entries_.push_back(e);
  return [e] { e->done = true; };
}

void ManualClock::advance(std::chrono::milliseconds by) {
  const int64_t until = now_ + by.count();
  for (;;) {
    std::shared_ptr<Entry> next;
    for (const auto& e : entries_) {
      if (!e->done && e->due <= until && (!next || e->due < next->due)) next = e;
    }
    if (!next) break;
    now_ = next->due;
    next->done = true;
    next->fire();
  }
  now_ = until;
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->done; }),
                 entries_.end());
}

int ManualClock::pending() const {
  return int(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e->done; }));
}

void ExamFixture::SetUp() {
  ASSERT_TRUE(dir.isValid());
  ui::Motion::setReduced(true);
  clockScope = std::make_unique<app::ScopedClock>(clock);
  localNow = QDateTime::currentDateTimeUtc();
  ui::Clock::setFixed(localNow);
  KeyValueStore::setInstancePath(dir.filePath(QStringLiteral("local/records.sqlite")));
  store = plugins::EmbeddedBackend::open(dir.filePath(QStringLiteral("store.db")));
  backend = std::make_shared<HookedBackend>(store);
  identity::IdentityOptions o;
  o.folder = dir.filePath(QStringLiteral("identity"));
  o.passwordCost = identity::PasswordCost::minimal();
  identity = std::make_shared<identity::IdentityService>(o);
  messenger = std::make_unique<engine::Messenger>();
  database = std::make_unique<plugins::DatabasePlugin>(messenger.get(), backend);
  auth = std::make_unique<plugins::AuthPlugin>(messenger.get());
  auth->setCallerHook([this](const QString& uid) { database->setCaller(uid); });
  auth->attach(identity);
  cloud::CloudApp::useMessenger(messenger.get());
  container = std::make_unique<state::ProviderContainer>();
  containerScope = std::make_unique<state::ScopedAppContainer>(*container);
  ui::AppLifecycle::instance().simulate(ui::LifecycleState::resumed);
}

void ExamFixture::TearDown() {
  window.reset();
  pump(20);
  containerScope.reset();
  container.reset();
  pump(10);
  auth.reset();
  database.reset();
  messenger.reset();
  pump(20);
  identity.reset();
  backend.reset();
  store.reset();
  clockScope.reset();
  ui::Clock::reset();
  ui::Motion::resetReduced();
  KeyValueStore::setInstancePath(QString());
}

void ExamFixture::seed(const QString& path, const Value::Map& data) {
  store->commit({{plugins::WriteOp::Set, path, data, {}}}, {});
}

Value ExamFixture::stored(const QString& path) const {
  const plugins::StoredDocument d = store->get(path);
  return d.exists ? Value(d.data) : Value();
}

QString ExamFixture::signInStudent(const QString& email, const QString& name) {
  const identity::Account a = identity->createAccount(email, kPassword, name);
  seed("users/" + a.uid, {{"name", name}, {"email", email}, {"role", "student"}, {"isActive", true},
                          {"rollNo", "SID00042"}, {"onboardingCompleted", true},
                          {"createdAt", Value(Timestamp{1700000000, 0})}});
  await(cloud::Auth::instance().signInWithEmailAndPassword(email, kPassword));
  EXPECT_TRUE(runUntil([&] { return database->caller() == a.uid; }));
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
  for (const auto& [k, v] : fields) exam[k] = v;
  seed("exams/ex", exam);
  auto option = [](const char* id, const char* text) { return Value(Value::Map{{"id", id}, {"text", text}}); };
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
  return app::ExamModel::fromDoc("ex", stored("exams/ex").toMap());
}

void ExamFixture::seedAttempt(const QString& uid, int64_t startedSecondsAgo, const Value::Map& fields) {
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
  seed("attempts/ex_" + uid, a);
}

void ExamFixture::advance(std::chrono::milliseconds by) {
  localNow = localNow.addMSecs(by.count());
  ui::Clock::setFixed(localNow);
  clock.advance(by);
  pump(30);
}

void ExamFixture::skewLocalClock(std::chrono::seconds by) {
  localNow = QDateTime::currentDateTimeUtc().addSecs(by.count());
  ui::Clock::setFixed(localNow);
}

ui::PageStack* ExamFixture::stack() {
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
  for (const auto& [path, keys] : backend->writes) {
    if (path == attemptPath) out.push_back(keys);
  }
  return out;
}

}  // namespace zel::test::exam
