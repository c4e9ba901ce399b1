// The administrator's regrading and results export at school scale: one exam of 100 questions
// with 10,000 submitted attempts, regraded through the real database plug-in (access rules
// included) over the real store, read back whole for the export and the summary, and exported
// as CSV.
//
//   bench_recompute [benchmark flags]
//   ZEL_BENCH_ATTEMPTS  number of submitted attempts (default 10000)
//
// Four runs of the regrade, in this order: the first grading of attempts that carry no grade
// (every attempt written), a second run with nothing changed (no attempt written), runs after
// one answer key changed (the attempts whose grade it changes written) and runs after one
// question's marks changed (every attempt written).
//
// Besides the time per run, each benchmark reports how much time was spent inside the store
// (store_ms, of it store_read_ms in queries and reads and store_write_ms in commits), the CPU
// time of the plug-in's database thread (db_thread_cpu_ms: the serial part, where every read
// and commit of the plug-in waits its turn) and the rest of the run (outside_ms: grading,
// models, codec, channel, rules). The store works on the database plug-in's thread while the
// app grades, so the two overlap: their sum is more than the run's time. written counts the attempts the run wrote.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <random>

#include "app/core/grader.h"
#include "app/core/key_hash.h"
#include "app/models/answer_key.h"
#include "app/models/question_model.h"
#include "app/models/attempt_model.h"
#include "app/services/admin_service.h"
#include "app/services/export_service.h"
#include "platform/cloud/cloud_app.h"
#include "platform/cloud/firestore.h"
#include "harness/test_world.h"

using namespace zel;

namespace {

constexpr int kQuestions = 100;
constexpr int kOptions = 4;
const QString kExam = QStringLiteral("bench");

// CPU time of the whole process (every thread), which a loaded machine spreads thin in wall
// time but does not inflate as much.
int64_t cpuNs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Passes everything to the store and adds up the wall time spent inside it.
class TimedBackend : public test::ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;

  plugins::StoredDocument get(const QString& path) override {
    noteThread();
    Clock c(this, readNs);
    return inner_->get(path);
  }
  std::vector<plugins::StoredDocument> query(const plugins::QuerySpec& q) override {
    noteThread();
    Clock c(this, readNs);
    return inner_->query(q);
  }
  Value aggregate(const plugins::QuerySpec& q, plugins::AggregateKind kind, const QString& field) override {
    Clock c(this, readNs);
    return inner_->aggregate(q, kind, field);
  }
  Timestamp commit(const std::vector<plugins::WriteSpec>& writes, const plugins::CommitGuard& guard) override {
    noteThread();
    Clock c(this, writeNs);
    for (const auto& w : writes) written += w.op == plugins::WriteOp::Verify ? 0 : 1;
    return inner_->commit(writes, guard);
  }

  // CPU time the plug-in's database thread has used so far (0 before its first call): the
  // serial part of a regrade, steadier on a busy machine than the wall time.
  int64_t databaseThreadCpuNs() {
    std::lock_guard g(threadMu_);
    if (!haveThread_) return 0;
    clockid_t id;
    if (pthread_getcpuclockid(thread_, &id) != 0) return 0;
    timespec t{};
    clock_gettime(id, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
  }

  void reset() {
    storeNs = 0;
    readNs = 0;
    writeNs = 0;
    written = 0;
  }

  std::atomic<int64_t> storeNs{0};
  std::atomic<int64_t> readNs{0};
  std::atomic<int64_t> writeNs{0};
  std::atomic<int64_t> written{0};

 private:
  // The seeding calls the store from the main thread; the plug-in's calls come from its own.
  void noteThread() {
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) return;
    std::lock_guard g(threadMu_);
    if (haveThread_) return;
    thread_ = pthread_self();
    haveThread_ = true;
  }
  std::mutex threadMu_;
  pthread_t thread_{};
  bool haveThread_ = false;

  struct Clock {
    Clock(TimedBackend* b, std::atomic<int64_t>& part) : b_(b), part_(part), start_(nowNs()) {}
    ~Clock() {
      const int64_t spent = nowNs() - start_;
      b_->storeNs += spent;
      part_ += spent;
    }
    TimedBackend* b_;
    std::atomic<int64_t>& part_;
    int64_t start_;
  };
};

// Runs a task on the event loop to its end and returns its value.
template <typename T>
T run(QCoro::Task<T>&& task) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  auto runner = [](QCoro::Task<T> t, std::optional<T>* out, std::exception_ptr* err, bool* finished) -> QCoro::Task<> {
    try {
      out->emplace(co_await std::move(t));
    } catch (...) {
      *err = std::current_exception();
    }
    *finished = true;
  };
  runner(std::move(task), &value, &error, &done);
  // Sleeps until the next event: the overload with a time limit drops WaitForMoreEvents and
  // spun this thread through empty polls, a core's worth of CPU counted as the regrade's.
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

QCoro::Task<bool> asBool(QCoro::Task<> task) {
  co_await std::move(task);
  co_return true;
}

void runVoid(QCoro::Task<>&& task) { run(asBool(std::move(task))); }

// The store behind the real plug-in, the admin the caller; the timing layer sits right above
// the store so that the plug-in's own work counts as outside it.
struct World : test::TestWorld {
  std::shared_ptr<TimedBackend> timed;
  int attempts = 10000;
  QList<app::AttemptModel> graded;  // read back after the first regrade, for the export
  app::AnswerKeys keys;
  QByteArray secret;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    if (qEnvironmentVariableIsSet("ZEL_BENCH_ATTEMPTS")) w->attempts = qEnvironmentVariableIntValue("ZEL_BENCH_ATTEMPTS");
    w->open({.underHooks = [w](std::shared_ptr<plugins::DatabaseBackend> store) {
      w->timed = std::make_shared<TimedBackend>(std::move(store));
      return std::static_pointer_cast<plugins::DatabaseBackend>(w->timed);
    }});
    // The trace would copy every write; a benchmark wants none of that.
    w->backend->tracing = false;

    std::mt19937 rng(42);
    // Seeded a commit's worth at a time: all of it at once would hold every attempt in memory.
    test::TestWorld::Docs docs;
    auto flush = [&](bool force) {
      if (docs.size() >= test::TestWorld::kSeedChunk || (force && !docs.empty())) {
        w->seedAll(docs);
        docs.clear();
      }
    };
    auto put = [&](const QString& path, Value::Map data) {
      docs.emplace_back(path, std::move(data));
      flush(false);
    };
    put(QStringLiteral("users/admin1"), {{"name", "Admin"}, {"role", "admin"}, {"isActive", true}});
    app::AnswerKeys keys;
    QStringList questionIds;
    for (int q = 0; q < kQuestions; ++q) {
      const QString id = QStringLiteral("q%1").arg(q, 3, 10, QLatin1Char('0'));
      questionIds << id;
      const bool multi = q % 5 == 0;
      Value::List options;
      for (int o = 0; o < kOptions; ++o)
        options.push_back(Value::Map{{"id", QStringLiteral("o%1").arg(o)}, {"text", QStringLiteral("Option %1").arg(o)}});
      put("exams/" + kExam + "/questions/" + id, {{"order", q},
                                                  {"type", multi ? "multi" : "mcq"},
                                                  {"text", QStringLiteral("Question %1").arg(q)},
                                                  {"marks", multi ? 2.0 : 1.0},
                                                  {"options", options}});
      QStringList correct{QStringLiteral("o%1").arg(q % kOptions)};
      if (multi) correct << QStringLiteral("o%1").arg((q + 1) % kOptions);
      keys[id] = correct;
    }
    const QByteArray secret(app::kKeySecretBytes, 'b');
    w->secret = secret;
    put("examSecrets/" + kExam, {{"keySecret", app::keySecretText(secret)}});
    const QString hash = app::computeKeyHash(keys, secret);
    w->keys = keys;
    for (const auto& [id, correct] : keys) {
      Value::List l;
      for (const auto& c : correct) l.push_back(c);
      put("exams/" + kExam + "/keys/" + id, {{"correct", l}});
    }
    put("exams/" + kExam, {{"title", "Bench Mock"}, {"status", "published"}, {"negativeMark", 0.25},
                           {"passMarks", 40.0}, {"questionCount", kQuestions}, {"keyHash", hash}});
    for (int a = 0; a < w->attempts; ++a) {
      QStringList order = questionIds;
      std::shuffle(order.begin(), order.end(), rng);
      Value::List orderList;
      Value::Map optionOrders, answers;
      for (const QString& id : order) {
        orderList.push_back(id);
        Value::List opts;
        for (int o = 0; o < kOptions; ++o) opts.push_back(QStringLiteral("o%1").arg(o));
        optionOrders[id] = opts;
        const int pick = int(rng() % 6);  // 0..3 an option, 4 skipped, 5 the key itself
        if (pick == 4) continue;
        Value::List chosen;
        if (pick == 5) {
          for (const auto& c : keys[id]) chosen.push_back(c);
        } else {
          chosen.push_back(QStringLiteral("o%1").arg(pick));
        }
        answers[id] = chosen;
      }
      const QString uid = QStringLiteral("stu%1").arg(a, 5, 10, QLatin1Char('0'));
      put("attempts/" + kExam + "_" + uid,
          {{"examId", kExam},
           {"studentId", uid},
           {"studentName", QStringLiteral("Student %1").arg(a)},
           {"rollNo", QStringLiteral("SID%1").arg(a + 1, 5, 10, QLatin1Char('0'))},
           {"status", "submitted"},
           {"startedAt", Value(Timestamp{1741160000 + a, 0})},
           {"submittedAt", Value(Timestamp{1741167429 + a, 123000000})},
           {"questionOrder", orderList},
           {"optionOrders", optionOrders},
           {"answers", answers},
           {"markedForReview", Value::List{}},
           {"violationCount", a % 4},
           {"violations", Value::List{}},
           {"autoSubmitted", a % 10 == 0}});
    }
    flush(true);
    w->actAs(QStringLiteral("admin1"));
    // One read through the plug-in, so that its database thread is known before the first run.
    run(cloud::Firestore().collection(QStringLiteral("exams")).doc(kExam).get());
    return w;
  }();
  return *w;
}

// One regrade per iteration; `before` runs ahead of each, untimed.
void regradeRuns(benchmark::State& state, const std::function<void(World&)>& before) {
  World& w = world();
  app::AdminService admin;
  int64_t storeNs = 0, readNs = 0, writeNs = 0, totalNs = 0, graded = 0, written = 0, cpu = 0, dbCpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (before) before(w);
    w.timed->reset();
    state.ResumeTiming();
    const int64_t start = nowNs(), cpuStart = cpuNs(), dbStart = w.timed->databaseThreadCpuNs();
    graded = run(admin.recomputeExam(kExam));
    totalNs += nowNs() - start;
    cpu += cpuNs() - cpuStart;
    dbCpu += w.timed->databaseThreadCpuNs() - dbStart;
    storeNs += w.timed->storeNs;
    readNs += w.timed->readNs;
    writeNs += w.timed->writeNs;
    written += w.timed->written;
  }
  const double runs = double(state.iterations());
  state.counters["attempts"] = double(graded);
  state.counters["written"] = double(written) / runs;
  state.counters["cpu_ms"] = double(cpu) / runs / 1e6;
  state.counters["db_thread_cpu_ms"] = double(dbCpu) / runs / 1e6;
  state.counters["store_ms"] = double(storeNs) / runs / 1e6;
  state.counters["store_read_ms"] = double(readNs) / runs / 1e6;
  state.counters["store_write_ms"] = double(writeNs) / runs / 1e6;
  state.counters["outside_ms"] = double(totalNs - storeNs) / runs / 1e6;
  state.counters["outside_share"] = totalNs ? double(totalNs - storeNs) / double(totalNs) : 0;
}

// The first grading: no attempt carries a grade yet.
void BM_RecomputeExam(benchmark::State& state) { regradeRuns(state, nullptr); }
BENCHMARK(BM_RecomputeExam)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Regrading again with nothing changed.
void BM_RegradeUnchanged(benchmark::State& state) { regradeRuns(state, nullptr); }
BENCHMARK(BM_RegradeUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Regrading after one question's key changed (and the exam's key hash with it, as saving the
// exam does); each run moves the key on, so every run has grades to change.
void BM_RegradeOneKeyChanged(benchmark::State& state) {
  regradeRuns(state, [](World& w) {
    const QString id = QStringLiteral("q001");
    const QString next = QStringLiteral("o%1").arg((w.keys[id].front().mid(1).toInt() + 1) % kOptions);
    w.keys[id] = QStringList{next};
    w.seed("exams/" + kExam + "/keys/" + id, {{"correct", Value::List{Value(next)}}});
    Value::Map exam = *w.storedMap("exams/" + kExam);
    exam["keyHash"] = app::computeKeyHash(w.keys, w.secret);
    w.seed("exams/" + kExam, exam);
  });
}
BENCHMARK(BM_RegradeOneKeyChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Regrading after one question's marks changed: every attempt's total changes, so every
// attempt is written.
void BM_RegradeMarksChanged(benchmark::State& state) {
  regradeRuns(state, [](World& w) {
    const QString path = "exams/" + kExam + "/questions/q002";
    Value::Map question = *w.storedMap(path);
    question["marks"] = question["marks"].toNumber() == 1.0 ? 3.0 : 1.0;
    w.seed(path, question);
  });
}
BENCHMARK(BM_RegradeMarksChanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same run split into its three parts, to see where the time goes: reading the attempts
// through the client, models and grading, and writing the grades in batches.
void BM_RecomputePhases(benchmark::State& state) {
  World& w = world();
  cloud::Firestore db;
  int64_t readNs = 0, gradeNs = 0, writeNs = 0, storeReadNs = 0, storeWriteNs = 0;
  for (auto _ : state) {
    w.timed->storeNs = 0;
    int64_t t0 = nowNs();
    const cloud::Query q = db.collection(QStringLiteral("attempts")).where(QStringLiteral("examId"), kExam);
    const cloud::QuerySnapshot snap = run(q.get());
    int64_t t1 = nowNs();
    storeReadNs += w.timed->storeNs;
    readNs += t1 - t0;

    app::AnswerKeys keys;
    QList<app::QuestionModel> paper;
    for (const auto& doc : w.store->query({QStringLiteral("exams/") + kExam + QStringLiteral("/keys"), {}, {}, false, false, {}, {}}))
      keys[doc.id()] = app::answerKeyFromDoc(doc.id(), doc.data);
    for (const auto& doc : w.store->query({QStringLiteral("exams/") + kExam + QStringLiteral("/questions"), {}, {}, false, false, {}, {}}))
      paper.append(app::QuestionModel::fromDoc(doc.id(), doc.data));
    std::vector<std::pair<cloud::DocumentReference, Value::Map>> updates;
    t0 = nowNs();
    for (const auto& doc : snap.docs()) {
      const app::AttemptModel a = app::AttemptModel::fromDoc(doc.id(), doc.data());
      Value::Map m = app::Grader::grade(a.answers, keys, paper, 0.25, 40).toMap();
      m[QStringLiteral("gradedBy")] = "admin";
      updates.emplace_back(doc.reference(), std::move(m));
    }
    t1 = nowNs();
    gradeNs += t1 - t0;

    w.timed->storeNs = 0;
    t0 = nowNs();
    for (size_t i = 0; i < updates.size(); i += 400) {
      cloud::WriteBatch batch = db.batch();
      for (size_t j = i; j < std::min(updates.size(), i + 400); ++j) batch.update(updates[j].first, updates[j].second);
      runVoid(batch.commit());
    }
    t1 = nowNs();
    writeNs += t1 - t0;
    storeWriteNs += w.timed->storeNs;
  }
  const double runs = double(state.iterations());
  state.counters["read_ms"] = double(readNs) / runs / 1e6;
  state.counters["read_store_ms"] = double(storeReadNs) / runs / 1e6;
  state.counters["grade_ms"] = double(gradeNs) / runs / 1e6;
  state.counters["write_ms"] = double(writeNs) / runs / 1e6;
  state.counters["write_store_ms"] = double(storeWriteNs) / runs / 1e6;
}
BENCHMARK(BM_RecomputePhases)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ResultsCsv(benchmark::State& state) {
  World& w = world();
  if (w.graded.isEmpty()) {
    run(app::AdminService().recomputeExam(kExam));
    plugins::QuerySpec q;
    q.collection = QStringLiteral("attempts");
    q.filters.push_back({QStringLiteral("examId"), kExam});
    for (const auto& doc : w.store->query(q)) w.graded.append(app::AttemptModel::fromDoc(doc.id(), doc.data));
  }
  qsizetype bytes = 0;
  for (auto _ : state) {
    const QString csv = app::ExportService::resultsCsv(w.graded);
    bytes = csv.size();
    benchmark::DoNotOptimize(csv);
  }
  state.counters["rows"] = double(w.graded.size());
  state.counters["chars"] = double(bytes);
}
BENCHMARK(BM_ResultsCsv)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the results page reads besides the regrade: every attempt of the exam for the export,
// and the three fields of each that its summary needs, both through the paged walk.
void BM_LoadAllExamAttempts(benchmark::State& state) {
  world();
  app::AdminService admin;
  // 0: whole documents, 1: the export's fields, 2: the summary's.
  QStringList fields;
  if (state.range(0) == 1) fields = app::ExportService::attemptFields();
  if (state.range(0) == 2) fields = {QStringLiteral("status"), QStringLiteral("percentage"), QStringLiteral("passed")};
  qsizetype rows = 0;
  for (auto _ : state) {
    const QList<app::AttemptModel> all = run(admin.loadAllExamAttempts(kExam, fields));
    rows = all.size();
    benchmark::DoNotOptimize(all);
  }
  state.counters["rows"] = double(rows);
}
BENCHMARK(BM_LoadAllExamAttempts)->ArgName("fields")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  world();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
