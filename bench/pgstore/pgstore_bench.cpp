// The store's school-scale workloads through the backend seam, on PostgreSQL beside the embedded
// SQLite store: what a deployment gives up or gains per call by moving to a shared database.
//
//   bench_pgstore [benchmark flags]
//   ZEL_BENCH_DOCS  number of attempt documents (default 1000000)
//   ZEL_BENCH_PG    a PostgreSQL connection string to use; without it the benchmark starts a
//                   throwaway cluster (as the tests do) and removes it afterwards
//
// Both stores are loaded with the same attempts first (the load times go into the context).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "platform/docstore/store.h"
#include "platform/pgstore/postgres_backend.h"
#include "platform/plugins/embedded_backend.h"
#include "tests/pgstore/pg_cluster.h"

using namespace zel;
using namespace zel::plugins;

namespace {

// With the default 1000000 documents, 50000 students get about 20 attempts each on average
// (1000000 / 50000), so a page in BM_A_ListByStudent rarely comes near its limit of 300.
constexpr int kExams = 2000;
constexpr int kStudents = 50000;

// The ids are zero-padded to a fixed width, e.g. exam 7 gives "E0007" and student 42 gives
// "S00042".
QString examId(int e) { return QStringLiteral("E%1").arg(e, 4, 10, QLatin1Char('0')); }
QString studentId(int s) { return QStringLiteral("S%1").arg(s, 5, 10, QLatin1Char('0')); }

// One attempt as the exam player writes it, of a realistic size.
std::pair<QString, Value::Map> makeAttempt(std::mt19937_64& rng, int64_t n) {
  // Every attempt draws from the generator in the same fixed order, so one seed and one range of n
  // give the same documents on both stores.
  const int exam = int(rng() % kExams), student = int(rng() % kStudents);
  // The start is a fixed base in microseconds plus an offset of under 180 days, so start times
  // spread over about six months.
  const int64_t startedUs = 1700000000LL * 1000000 + int64_t(rng() % (180LL * 86400 * 1000000));
  // Seven draws in ten (0..6 of 0..9) mark the attempt submitted, and only submitted attempts get
  // a score.
  const bool submitted = rng() % 10 < 7;
  Value::List order;
  Value::Map answers;
  for (int q = 0; q < 10; ++q) {
    order.push_back(QStringLiteral("q%1").arg(q));
    // Every question goes into the order, but each one is answered with one option o0..o3 only
    // half the time.
    if (rng() % 2) answers[QStringLiteral("q%1").arg(q)] = Value::List{QStringLiteral("o%1").arg(rng() % 4)};
  }
  Value::Map m{{"examId", examId(exam)},
               {"studentId", studentId(student)},
               {"studentName", QStringLiteral("Student %1").arg(student)},
               {"status", submitted ? "submitted" : "in_progress"},
               {"startedAt", Timestamp::fromMicros(startedUs)},
               {"questionOrder", Value(std::move(order))},
               {"answers", Value(std::move(answers))},
               {"violationCount", int64_t(rng() % 3)},
               {"autoSubmitted", false}};
  // The score moves in quarter steps from 0 to 99.75, e.g. a draw of 399 gives 99.75.
  if (submitted) m["score"] = double(rng() % 400) / 4.0;
  // The id comes from n alone, e.g. 12 gives "A00000012", so a load over n = 0..docs-1 writes docs
  // distinct documents, while exam and student ids repeat.
  return {QStringLiteral("A%1").arg(n, 8, 10, QLatin1Char('0')), std::move(m)};
}

// The listener benchmark commits through db and listens through second, so the delay it measures
// crosses two instances of the same store.
struct Side {
  const char* name;
  std::shared_ptr<DatabaseBackend> db, second;  // second: another instance on the same store
};

struct World {
  int64_t docs = 0;
  QTemporaryDir dir;
  Side sqlite{"SQLite", {}, {}};
  Side postgres{"PostgreSQL", {}, {}};
  // These are 1000 sampled student ids with their own seed; they may repeat, and a sampled student
  // may have no attempts.
  std::vector<QString> students;
};

// The loader gets the whole range in one call, and its wall time is reported under "load_s_" plus
// the side's name.
void load(World& w, Side& side, const std::function<void(int64_t from, int64_t to)>& loader) {
  std::fprintf(stderr, "loading %lld attempts into %s…\n", (long long)w.docs, side.name);
  QElapsedTimer t;
  t.start();
  loader(0, w.docs);
  benchmark::AddCustomContext(std::string("load_s_") + side.name, std::to_string(t.nsecsElapsed() / 1e9));
}

// main owns the World here so it can destroy the backends before the shared cluster shuts down;
// world() builds it once, on its first call.
std::unique_ptr<World> theWorld;

World& world() {
  static World* w = [] {
    theWorld = std::make_unique<World>();
    World* w = theWorld.get();
    w->docs = qEnvironmentVariableIntValue("ZEL_BENCH_DOCS");
    // An unset, zero or negative ZEL_BENCH_DOCS falls back to one million.
    if (w->docs <= 0) w->docs = 1000000;
    QString conninfo = qEnvironmentVariable("ZEL_BENCH_PG");
    if (conninfo.isEmpty()) {
      QString why;
      test::PgCluster* cluster = test::PgCluster::shared(&why);
      if (!cluster) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        std::exit(1);
      }
      conninfo = cluster->freshSchema(&why);
    }
    // The SQLite loader imports straight into this Store, which sqlite.db wraps, while second
    // opens the same file on its own.
    auto store = docstore::Store::open(w->dir.filePath("store.db"));
    w->sqlite.db = std::make_shared<EmbeddedBackend>(store);
    w->sqlite.second = EmbeddedBackend::open(w->dir.filePath("store.db"));
    w->postgres.db = pgstore::PostgresBackend::open(conninfo);
    w->postgres.second = pgstore::PostgresBackend::open(conninfo);

    // The same attempts for both: the generator restarts from one seed.
    load(*w, w->sqlite, [&](int64_t from, int64_t to) {
      // Both loaders restart from this one seed, which is what makes the two stores hold the same
      // attempts.
      std::mt19937_64 rng(20240601);
      std::vector<docstore::Write> sets;
      for (int64_t n = from; n < to; ++n) {
        auto [id, data] = makeAttempt(rng, n);
        sets.push_back(docstore::Write::set("attempts/" + id, Value(std::move(data))));
        // Documents are imported in chunks of 50000, and the last partial chunk goes out when n
        // reaches the end.
        if (sets.size() == 50000 || n + 1 == to) {
          store->importDocuments(sets);
          sets.clear();
        }
      }
    });
    load(*w, w->postgres, [&](int64_t from, int64_t to) {
      // Three writers of 400-document commits, as the store takes them.
      std::mt19937_64 rng(20240601);
      std::mutex mu;
      std::condition_variable cv;
      std::vector<std::vector<WriteSpec>> queue;
      bool finished = false;
      std::vector<std::thread> writers;
      for (int i = 0; i < 3; ++i)
        writers.emplace_back([&] {
          for (;;) {
            std::vector<WriteSpec> batch;
            {
              std::unique_lock g(mu);
              // A writer wakes for work or for the end.
              cv.wait(g, [&] { return !queue.empty() || finished; });
              // It returns only when finished is set and the queue is empty, so every queued batch
              // is committed before join returns.
              if (queue.empty()) return;
              // Batches leave from the back, so they commit out of order; this holds the same data
              // because each id falls in exactly one batch.
              batch = std::move(queue.back());
              queue.pop_back();
              // This wakes the producer if it is blocked on a full queue.
              cv.notify_all();
            }
            w->postgres.db->commit(batch, {});
          }
        });
      std::vector<WriteSpec> batch;
      for (int64_t n = from; n < to; ++n) {
        auto [id, data] = makeAttempt(rng, n);
        WriteSpec ws;
        ws.path = "attempts/" + id;
        ws.data = std::move(data);
        batch.push_back(std::move(ws));
        if (batch.size() == 400 || n + 1 == to) {
          std::unique_lock g(mu);
          // The producer stalls at 8 queued batches, so at most 3200 generated documents wait in
          // the queue.
          cv.wait(g, [&] { return queue.size() < 8; });
          queue.push_back(std::move(batch));
          batch.clear();
          cv.notify_all();
        }
      }
      {
        std::lock_guard g(mu);
        // Setting finished under the lock means a writer checking its wait condition cannot miss
        // it before the notify below.
        finished = true;
      }
      cv.notify_all();
      for (auto& t : writers) t.join();
    });
    // The counter starts at 0 on each side, and BM_D_TxnCounter reads and increments it.
    for (Side* s : {&w->sqlite, &w->postgres}) {
      WriteSpec c;
      c.path = "counters/c";
      c.data = {{"n", 0}};
      s->db->commit({c}, {});
    }
    benchmark::AddCustomContext("docs", std::to_string(w->docs));
    std::mt19937_64 rng(7);
    for (int i = 0; i < 1000; ++i) w->students.push_back(studentId(int(rng() % kStudents)));
    return w;
  }();
  return *w;
}

// Argument 0 selects SQLite and any other value PostgreSQL, matching each registration's Arg(0)
// and Arg(1).
Side& side(int which) { return which == 0 ? world().sqlite : world().postgres; }

// (A) a student's attempts, newest first, one page
void BM_A_ListByStudent(benchmark::State& state) {
  Side& s = side(int(state.range(0)));
  size_t i = 0, found = 0;
  for (auto _ : state) {
    QuerySpec q;
    q.collection = "attempts";
    // The query cycles through the 1000 sampled students, so successive calls hit different
    // students.
    q.filters = {{"studentId", world().students[i++ % world().students.size()]}};
    q.orderBy = "startedAt";
    q.descending = true;
    q.limit = 300;
    found += s.db->query(q).size();
  }
  state.SetLabel(s.name);
  // This is the average page size per call, e.g. 20000 documents over 1000 iterations gives 20.
  state.counters["docs_per_call"] = double(found) / double(state.iterations());
}

// (B) how many attempts are submitted
void BM_B_CountSubmitted(benchmark::State& state) {
  Side& s = side(int(state.range(0)));
  for (auto _ : state) {
    QuerySpec q;
    q.collection = "attempts";
    q.filters = {{"status", "submitted"}};
    benchmark::DoNotOptimize(s.db->aggregate(q, AggregateKind::Count, {}));
  }
  state.SetLabel(s.name);
}

// (C) one batch of 400 new documents
void BM_C_Batch400(benchmark::State& state) {
  Side& s = side(int(state.range(0)));
  // The seed and n restart on each call of this function, and ids keep climbing across iterations;
  // the writes go under "batches/" so the attempts collection read by A and B stays as loaded.
  std::mt19937_64 rng(99);
  int64_t n = 0;
  for (auto _ : state) {
    std::vector<WriteSpec> batch;
    for (int i = 0; i < 400; ++i) {
      auto [id, data] = makeAttempt(rng, n++);
      WriteSpec w;
      w.path = QStringLiteral("batches/%1").arg(id);
      w.data = std::move(data);
      batch.push_back(std::move(w));
    }
    s.db->commit(batch, {});
  }
  state.SetLabel(s.name);
}

// (D) a counter transaction: read, write on that version
void BM_D_TxnCounter(benchmark::State& state) {
  Side& s = side(int(state.range(0)));
  for (auto _ : state) {
    const StoredDocument d = s.db->get("counters/c");
    WriteSpec w;
    w.path = "counters/c";
    w.data = {{"n", d.field("n").toInt() + 1}};
    // The write carries the update time just read as its precondition, so it is tied to the
    // version it incremented.
    w.precondition = {Precondition::Kind::UpdateTimeEquals, d.updateTime};
    s.db->commit({w}, {});
  }
  state.SetLabel(s.name);
}

// (E) from a commit on one instance to a listener's snapshot on another
void BM_E_ListenerDelay(benchmark::State& state) {
  Side& s = side(int(state.range(0)));
  std::mutex mu;
  std::condition_variable cv;
  // A value of -1 stands for no snapshot yet, or for a snapshot of a missing document.
  int64_t seen = -1;
  std::chrono::steady_clock::time_point at;
  auto cancel = s.second->listenDocument(
      "bench/ping",
      [&](const StoredDocument& d) {
        std::lock_guard g(mu);
        seen = d.exists ? d.field("seq").toInt() : -1;
        at = std::chrono::steady_clock::now();
        cv.notify_all();
      },
      {});
  int64_t seq = 0;
  for (auto _ : state) {
    // seq rises by one each iteration, so only the snapshot of this iteration's commit satisfies
    // the wait, and older or repeated snapshots do not.
    ++seq;
    WriteSpec w;
    w.path = "bench/ping";
    w.data = {{"seq", seq}};
    const auto start = std::chrono::steady_clock::now();
    s.db->commit({w}, {});
    std::unique_lock g(mu);
    // After 5 seconds without delivery the run stops with an error instead of hanging.
    if (!cv.wait_for(g, std::chrono::seconds(5), [&] { return seen == seq; })) {
      state.SkipWithError("a commit never reached the listener");
      break;
    }
    // The iteration's time runs from just before the commit to the callback's clock reading, so it
    // covers the commit and the delivery together.
    state.SetIterationTime(std::chrono::duration<double>(at - start).count());
  }
  // Cancelling before returning matters because the callback captures this function's locals by
  // reference.
  cancel();
  state.SetLabel(s.name);
}

}  // namespace

BENCHMARK(BM_A_ListByStudent)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_B_CountSubmitted)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_C_Batch400)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_D_TxnCounter)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
// UseManualTime reports the times given by SetIterationTime, and 40 fixed iterations keep the
// 5-second timeouts bounded.
BENCHMARK(BM_E_ListenerDelay)->Arg(0)->Arg(1)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Building the world here keeps both loads out of every timed run.
  world();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The backends are released before the shared cluster is shut down.
  theWorld.reset();
  zel::test::PgCluster::shutdownShared();
  return 0;
}
