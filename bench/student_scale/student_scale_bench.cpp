// The student's app on a school's year of data, beside the same app on a store of 20 exams:
// the real plug-ins, store, identity and screens, on the offscreen platform.
//
//   bench_student_scale [--seconds N]
//
// Figures (milliseconds; medians of several runs where a run can be repeated):
//   home            shell created → home painted with the series, the continue and recent cards
//   tab first/again a tab switch → the tab painted with its data, the first time and later
//   keystroke       one key into the home search → the field painted (the search waits for a
//                   pause in typing)
//   search          the pause over → the results painted
//   exam stall      the longest the event loop did not answer while the exam player was open,
//                   syncing every second (time compressed 20×, so each second is one of the
//                   exam's 20-second syncs), while a second connection to the store file — as
//                   another app would — starts exams, adds attempts and publishes exams
//   home stall      the same on the home tab without the player
// Goals: home within 1.5× of the small store, no stall over 50 ms, a keystroke within 50 ms.
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <ctime>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "app/providers/clock.h"
#include "bench/common/event_wait.h"
#include "app/providers/providers.h"
#include "app/screens/student/exam_player_screen.h"
#include "app/screens/student/exam_player_state.h"
#include "app/screens/student/profile_screen.h"
#include "app/screens/student/results_tab.h"
#include "app/screens/student/student_home.h"
#include "app/screens/student/student_shell.h"
#include "app/screens/student/tests_tab.h"
#include "app/widgets/common/lazy_card_list.h"
#include "platform/base/key_value_store.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/cloud_app.h"
#include "platform/engine/messenger.h"
#include "platform/identity/identity_service.h"
#include "platform/plugins/auth_plugin.h"
#include "platform/plugins/database_plugin.h"
#include "platform/plugins/embedded_backend.h"
#include "platform/state/provider_container.h"
#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"
#include "school_seed.h"

using namespace zel;

namespace {

constexpr int kSpeed = 20;  // the exam's 20-second sync every second
constexpr char kEmail[] = "asha@school.example";
constexpr char kPassword[] = "bench-pass-1";

bool runUntil(const std::function<bool()>& pred, int timeoutMs = 60000) { return bench::runUntil(pred, timeoutMs); }

void pump(int ms) { bench::runFor(ms); }

template <typename T>
void await(QCoro::Task<T>&& task) {
  bool done = false;
  std::exception_ptr error;
  auto runner = [&]() -> QCoro::Task<> {
    try {
      co_await std::move(task);
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  };
  runner();
  if (!runUntil([&] { return done; })) throw std::runtime_error("a task did not finish");
  if (error) std::rethrow_exception(error);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The application, timing each event it dispatches from the event loop, so that the report can
// name what the longest stalls were spent on.
class TimedApp : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_ > 0 || !recording) return QApplication::notify(receiver, event);
    ++depth_;
    QElapsedTimer t;
    t.start();
    const double cpu0 = threadCpuMs();
    const QString what = QString::fromLatin1(receiver->metaObject()->className()) + QLatin1Char('/') +
                         receiver->objectName() + QStringLiteral(" event %1").arg(int(event->type()));
    const bool done = QApplication::notify(receiver, event);
    const double ms = double(t.nsecsElapsed()) / 1e6;
    const double cpu = threadCpuMs() - cpu0;
    --depth_;
    if (ms > 16) slow.push_back({ms, what + QStringLiteral(" (cpu %1 ms)").arg(cpu, 0, 'f', 1)});
    worstCpu = std::max(worstCpu, cpu);
    return done;
  }
  static double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
  }
  bool recording = false;
  // The most processor time one event took on the UI thread while recording: the work itself,
  // whatever else the machine was doing.
  double worstCpu = 0;
  std::vector<std::pair<double, QString>> slow;

 private:
  int depth_ = 0;
};

// The app's long timers 20 times faster: the exam's 20-second sync comes every second, while
// the one-second tick of its countdown keeps its pace (so the player draws as often as it does
// for a student).
class FastClock : public app::Clock {
 public:
  Cancel schedule(std::chrono::milliseconds delay, std::function<void()> fire) override {
    if (delay.count() >= 5000) delay = std::chrono::milliseconds(delay.count() / kSpeed);
    return app::Clock::schedule(delay, std::move(fire));
  }
};

// The longest gap between the event loop's turns, probed every 2 ms.
class StallProbe {
 public:
  StallProbe() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(2);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      if (last_ >= 0) gaps_.push_back(double(now - last_) / 1e6);
      last_ = now;
    });
  }
  void start() {
    gaps_.clear();
    last_ = -1;
    clock_.start();
    timer_.start();
  }
  void stop() { timer_.stop(); }
  double worst() const { return gaps_.empty() ? 0 : *std::max_element(gaps_.begin(), gaps_.end()); }
  int over(double ms) const { return int(std::count_if(gaps_.begin(), gaps_.end(), [ms](double g) { return g > ms; })); }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = -1;
  std::vector<double> gaps_;
};

// Another app on the same store file: it starts exams (their counters), adds other students'
// attempts and, every few seconds, publishes an exam of the student's course.
class Writer {
 public:
  explicit Writer(QString file) : file_(std::move(file)) {}
  ~Writer() { stop(); }
  void start() {
    stop_ = false;
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int writes() const { return writes_; }

 private:
  void run() {
    auto store = plugins::EmbeddedBackend::open(file_);
    int i = 0;
    while (!stop_) {
      const Timestamp now = Timestamp::fromMillis(QDateTime::currentMSecsSinceEpoch());
      std::vector<plugins::WriteSpec> writes;
      const QString examId = QStringLiteral("e%1").arg((i * 37) % 3000, 4, 10, QLatin1Char('0'));
      plugins::StoredDocument exam = store->get(QStringLiteral("exams/") + examId);
      if (exam.exists) {
        Value::Map counted = exam.data;
        counted[QStringLiteral("attemptCount")] = Value(counted[QStringLiteral("attemptCount")].toInt() + 1);
        counted[QStringLiteral("updatedAt")] = Value(now);
        writes.push_back({plugins::WriteOp::Set, QStringLiteral("exams/") + examId, counted, {}});
      }
      writes.push_back({plugins::WriteOp::Set, QStringLiteral("attempts/%1_w%2").arg(examId).arg(i),
                        Value::Map{{"examId", examId},
                                   {"studentId", QStringLiteral("w%1").arg(i)},
                                   {"status", "in_progress"},
                                   {"startedAt", Value(now)},
                                   {"answers", Value::Map{}}},
                        {}});
      if (i % 40 == 39) {
        auto [path, data] = bench::newExamDoc(i, now);
        writes.push_back({plugins::WriteOp::Set, path, data, {}});
      }
      store->commit(writes, {});
      ++writes_;
      ++i;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  QString file_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> writes_{0};
};

struct Figures {
  double home = 0, homeFirst = 0;
  double testsFirst = 0, testsAgain = 0, resultsFirst = 0, resultsAgain = 0, homeAgain = 0;
  double keystroke = 0, keystrokeWorst = 0, search = 0;
  double examStall = 0, homeStall = 0, answer = 0, examCpu = 0, homeCpu = 0;
  int examOver16 = 0, homeOver16 = 0, syncs = 0, writes = 0;
  double courseSheet = 0;
  double idleCpu[4] = {0, 0, 0, 0};  // UI-thread CPU, ms per second, of each tab shown and idle
};

// CPU time of the calling thread, in milliseconds.
double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

class World {
 public:
  World(const bench::SchoolSize& size) : size_(size) {
    if (!dir_.isValid()) throw std::runtime_error("no temporary folder");
    KeyValueStore::setInstancePath(dir_.filePath(QStringLiteral("local/records.sqlite")));
    storeFile_ = dir_.filePath(QStringLiteral("store.db"));
    store_ = plugins::EmbeddedBackend::open(storeFile_);
    identity::IdentityOptions o;
    o.folder = dir_.filePath(QStringLiteral("identity"));
    o.passwordCost = identity::PasswordCost::minimal();
    identity_ = std::make_shared<identity::IdentityService>(o);
    messenger_ = std::make_unique<engine::Messenger>();
    database_ = std::make_unique<plugins::DatabasePlugin>(messenger_.get(), store_);
    auth_ = std::make_unique<plugins::AuthPlugin>(messenger_.get());
    auth_->setCallerHook([this](const QString& uid) {
      if (database_) database_->setCaller(uid);
    });
    auth_->attach(identity_);
    cloud::CloudApp::useMessenger(messenger_.get());

    uid_ = identity_->createAccount(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword), "Asha Rao").uid;
    const Timestamp now = Timestamp::fromMillis(QDateTime::currentMSecsSinceEpoch());
    bench::Docs docs = bench::schoolDocs(size, uid_, now);
    docs.push_back(bench::liveAttemptDoc(uid_, Timestamp::fromMillis(QDateTime::currentMSecsSinceEpoch() - 60000),
                                         size.liveQuestions));
    for (size_t i = 0; i < docs.size(); i += 400) {
      std::vector<plugins::WriteSpec> writes;
      for (size_t j = i; j < std::min(docs.size(), i + 400); ++j)
        writes.push_back({plugins::WriteOp::Set, docs[j].first, docs[j].second, {}});
      store_->commit(writes, {});
    }
    await(cloud::Auth::instance().signInWithEmailAndPassword(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
    if (!runUntil([&] { return database_->caller() == uid_; })) throw std::runtime_error("sign-in not seen");
  }
  ~World() {
    database_.reset();
    auth_.reset();
    messenger_.reset();
    pump(20);
    KeyValueStore::setInstancePath(QString());
  }

  Figures measure(int runs, int stallSeconds);

 private:
  struct Shell {
    std::unique_ptr<state::ProviderContainer> container;
    std::unique_ptr<state::ScopedAppContainer> scope;
    std::unique_ptr<QWidget> window;
    ui::PageStack* stack = nullptr;
    app::StudentShell* shell = nullptr;
  };
  // A fresh app (providers and window) showing the home painted with data; the time it took.
  double openHome(Shell& s);
  static double timeTab(Shell& s, int index, const std::function<bool()>& ready);

  bench::SchoolSize size_;
  QTemporaryDir dir_;
  QString storeFile_;
  QString uid_;
  std::shared_ptr<plugins::EmbeddedBackend> store_;
  std::shared_ptr<identity::IdentityService> identity_;
  std::unique_ptr<engine::Messenger> messenger_;
  std::unique_ptr<plugins::DatabasePlugin> database_;
  std::unique_ptr<plugins::AuthPlugin> auth_;
};

double World::openHome(Shell& s) {
  QElapsedTimer t;
  t.start();
  s.container = std::make_unique<state::ProviderContainer>();
  s.scope = std::make_unique<state::ScopedAppContainer>(*s.container);
  s.window = std::make_unique<QWidget>();
  s.window->resize(1280, 800);
  s.stack = new ui::PageStack(s.window.get());
  s.stack->resize(1280, 800);
  s.shell = new app::StudentShell;
  s.stack->push(s.shell);
  s.window->show();
  auto* home = s.shell->tabView(0);
  if (!runUntil([&] {
        return home->findChild<QWidget*>("seriesSection") && home->findChild<QWidget*>("recentSection") &&
               home->findChild<QWidget*>("continueSection");
      }))
    throw std::runtime_error("the home never showed its data");
  s.window->repaint();
  return double(t.nsecsElapsed()) / 1e6;
}

double World::timeTab(Shell& s, int index, const std::function<bool()>& ready) {
  QElapsedTimer t;
  t.start();
  s.container->setState(app::studentTabProvider, index);
  if (!runUntil(ready)) throw std::runtime_error("a tab never showed its data");
  s.window->repaint();
  return double(t.nsecsElapsed()) / 1e6;
}

Figures World::measure(int runs, int stallSeconds) {
  Figures f;
  std::vector<double> homes;
  for (int r = 0; r < runs; ++r) {
    Shell s;
    const double ms = openHome(s);
    if (r == 0) f.homeFirst = ms;
    homes.push_back(ms);
    pump(50);
  }
  f.home = median(homes);
  // ZEL_BENCH_HOME_ONLY: the home figures only (to profile the start).
  if (qEnvironmentVariableIsSet("ZEL_BENCH_HOME_ONLY")) return f;

  Shell s;
  openHome(s);
  auto* tests = qobject_cast<app::StudentTestsScreen*>(s.shell->tabView(1));
  auto* results = qobject_cast<app::StudentResultsScreen*>(s.shell->tabView(2));
  auto* home = qobject_cast<app::StudentHome*>(s.shell->tabView(0));
  auto testsReady = [&] { return tests->cards() && tests->cards()->builtCount() > 0; };
  auto resultsReady = [&] { return results->cards() && results->cards()->builtCount() > 0; };
  auto homeReady = [&] { return home->isVisible() && home->findChild<QWidget*>("seriesSection"); };
  f.testsFirst = timeTab(s, 1, testsReady);
  f.resultsFirst = timeTab(s, 2, resultsReady);
  f.homeAgain = timeTab(s, 0, homeReady);
  std::vector<double> again;
  for (int r = 0; r < runs; ++r) again.push_back(timeTab(s, 1, testsReady)), pump(20);
  f.testsAgain = median(again);
  again.clear();
  for (int r = 0; r < runs; ++r) again.push_back(timeTab(s, 2, resultsReady)), pump(20);
  f.resultsAgain = median(again);
  timeTab(s, 0, homeReady);
  pump(300);

  // The course sheet: the home's course button to the sheet painted with its rows.
  {
    std::vector<double> sheets;
    auto* courseButton = home->findChild<QPushButton*>("headerCourseButton");
    if (!courseButton) throw std::runtime_error("no course button on the home");
    for (int r = 0; r < runs; ++r) {
      QElapsedTimer t;
      t.start();
      courseButton->click();
      if (!runUntil([&] {
            auto* sheet = ui::ModalRoute::topmost(s.window.get());
            return sheet && sheet->isVisible() && sheet->findChild<QWidget*>("courseRow");
          }))
        throw std::runtime_error("the course sheet never opened");
      s.window->repaint();
      sheets.push_back(double(t.nsecsElapsed()) / 1e6);
      ui::ModalRoute::topmost(s.window.get())->dismissByBack();
      pump(50);
    }
    f.courseSheet = median(sheets);
  }

  // Each tab shown and left alone: the UI thread's CPU per second.
  for (int tab = 0; tab < 4; ++tab) {
    s.container->setState(app::studentTabProvider, tab);
    pump(1500);
    // A real event loop, which sleeps while nothing comes: pump() polls, and would count itself.
    QEventLoop idle;
    QTimer::singleShot(2000, &idle, &QEventLoop::quit);
    const double before = threadCpuMs();
    idle.exec();
    f.idleCpu[tab] = (threadCpuMs() - before) / 2.0;
  }
  s.container->setState(app::studentTabProvider, 0);
  pump(300);

  // Typing "physics" into the home search, a key every 60 ms, then the search after the pause.
  auto* field = home->findChild<QLineEdit*>("dashboardSearchField");
  // A student clicks into the field, then types.
  s.window->activateWindow();
  field->setFocus();
  pump(300);
  std::vector<double> keys;
  for (const char c : QByteArray("physics")) {
    QElapsedTimer t;
    t.start();
    QTest::keyClick(field, c);
    s.window->repaint();
    keys.push_back(double(t.nsecsElapsed()) / 1e6);
    pump(60);
  }
  f.keystroke = median(keys);
  f.keystrokeWorst = *std::max_element(keys.begin(), keys.end());
  {
    QElapsedTimer t;
    t.start();
    // The pause has not run out yet (60 ms since the last key): wait for the results.
    if (!runUntil([&] { return home->searchResults() && home->searchResults()->isVisible(); }))
      throw std::runtime_error("the search never showed");
    s.window->repaint();
    f.search = double(t.nsecsElapsed()) / 1e6;  // includes what remains of the pause
  }
  field->clear();
  QTest::keyClick(field, Qt::Key_Backspace);
  pump(300);

  // The home, while another app writes.
  Writer writer(storeFile_);
  StallProbe probe;
  writer.start();
  pump(500);
  auto* timed = dynamic_cast<TimedApp*>(QCoreApplication::instance());
  timed->worstCpu = 0;
  timed->recording = true;
  probe.start();
  pump(stallSeconds * 1000 / 2);
  probe.stop();
  timed->recording = false;
  f.homeStall = probe.worst();
  f.homeCpu = timed->worstCpu;
  f.homeOver16 = probe.over(16);

  // The exam player over the shell, syncing every (compressed) 20 seconds.
  {
    FastClock fast;
    app::ScopedClock scoped(fast);
    plugins::StoredDocument examDoc = store_->get(QStringLiteral("exams/") + bench::kLiveExamId);
    plugins::StoredDocument attemptDoc =
        store_->get(QStringLiteral("attempts/%1_%2").arg(bench::kLiveExamId, uid_));
    const app::ExamModel exam = app::ExamModel::fromDoc(bench::kLiveExamId, examDoc.data);
    const app::AttemptModel attempt = app::AttemptModel::fromDoc(attemptDoc.id(), attemptDoc.data);
    auto* player = new app::ExamPlayerScreen(exam, attempt);
    s.stack->push(player);
    if (!runUntil([&] { return player->state() && player->state()->phase() == app::ExamPlayerState::Phase::taking; }))
      throw std::runtime_error("the exam never opened");
    pump(500);
    // The student answers a question every (compressed) 3 seconds: the player's own work,
    // timed on its own; then the probe runs over the syncs and the other app's writes alone.
    double answerWorst = 0;
    for (int next = 0; next < 10; ++next) {
      auto* st = player->state();
      QElapsedTimer t;
      t.start();
      st->moveTo(next % int(st->questions().size()));
      st->toggle(QStringLiteral("abcd").mid(next % 4, 1));
      answerWorst = std::max(answerWorst, double(t.nsecsElapsed()) / 1e6);
      pump(3000 / kSpeed);
    }
    f.answer = answerWorst;
    const int writesBefore = writer.writes();
    timed->slow.clear();
    timed->worstCpu = 0;
    timed->recording = true;
    probe.start();
    pump(stallSeconds * 1000);
    probe.stop();
    f.examCpu = timed->worstCpu;
    {
      timed->recording = false;
      std::sort(timed->slow.begin(), timed->slow.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      for (size_t i = 0; i < std::min<size_t>(5, timed->slow.size()); ++i)
        std::fprintf(stderr, "slow event during the exam: %.1f ms %s\n", timed->slow[i].first,
                     qPrintable(timed->slow[i].second));
    }
    f.examStall = probe.worst();
    f.examOver16 = probe.over(16);
    f.syncs = stallSeconds * kSpeed * 1000 / app::ExamPlayerState::kSyncMs;
    f.writes = writer.writes() - writesBefore;
  }
  writer.stop();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  TimedApp app(argc, argv);
  int seconds = 30;
  const QStringList args = app.arguments();
  if (const qsizetype at = args.indexOf(QStringLiteral("--seconds")); at >= 0 && at + 1 < args.size())
    seconds = std::max(2, args[at + 1].toInt());

  app::StudentShell::setProfileTabFactory([](QWidget* parent) { return new app::ProfileScreen(parent); });
  Figures small, large;
  {
    World warm(bench::SchoolSize::small());  // fonts, styles and the first windows
    warm.measure(1, 2);
  }
  {
    World w(bench::SchoolSize::small());
    small = w.measure(5, seconds);
  }
  {
    World w(bench::SchoolSize{});
    large = w.measure(5, seconds);
  }

  std::printf("\nstudent app, offscreen; ms (median of 5 where repeated)\n");
  std::printf("%-44s %12s %12s\n", "", "20 exams", "3000 exams");
  auto row = [](const char* name, double a, double b) { std::printf("%-44s %12.1f %12.1f\n", name, a, b); };
  row("home painted with data (first run)", small.homeFirst, large.homeFirst);
  row("home painted with data (median)", small.home, large.home);
  row("tab switch: Tests, first", small.testsFirst, large.testsFirst);
  row("tab switch: Results, first", small.resultsFirst, large.resultsFirst);
  row("tab switch: Home, again", small.homeAgain, large.homeAgain);
  row("tab switch: Tests, again", small.testsAgain, large.testsAgain);
  row("tab switch: Results, again", small.resultsAgain, large.resultsAgain);
  row("search keystroke to field painted (median)", small.keystroke, large.keystroke);
  row("search keystroke to field painted (worst)", small.keystrokeWorst, large.keystrokeWorst);
  row("search results painted after last key", small.search, large.search);
  row("longest stall, home, writer running", small.homeStall, large.homeStall);
  row("longest stall, exam player, syncs + writer", small.examStall, large.examStall);
  row("  most UI-thread CPU in one event, home", small.homeCpu, large.homeCpu);
  row("  most UI-thread CPU in one event, exam", small.examCpu, large.examCpu);
  row("an answer toggled in the player (its own work)", small.answer, large.answer);
  row("course sheet opened and painted (median)", small.courseSheet, large.courseSheet);
  row("idle CPU, Home shown (ms per s)", small.idleCpu[0], large.idleCpu[0]);
  row("idle CPU, Tests shown (ms per s)", small.idleCpu[1], large.idleCpu[1]);
  row("idle CPU, Results shown (ms per s)", small.idleCpu[2], large.idleCpu[2]);
  row("idle CPU, Profile shown (ms per s)", small.idleCpu[3], large.idleCpu[3]);
  std::printf("%-44s %12d %12d\n", "stalls over 16 ms during the exam", small.examOver16, large.examOver16);
  std::printf("%-44s %12d %12d\n", "syncs during the exam", small.syncs, large.syncs);
  std::printf("%-44s %12d %12d\n", "writes by the other app during the exam", small.writes, large.writes);
  std::printf("home large / small: %.2f (goal at most 1.5)\n", large.home / std::max(0.001, small.home));
  return 0;
}
