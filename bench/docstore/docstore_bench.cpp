// The document store at school scale, each figure beside the same work done with hand-written
// SQL on an equivalent table with the best indexes (the floor).
//
//   bench_docstore [benchmark flags]
//   ZEL_BENCH_DIR   folder for the two store files (default /tmp/zel-bench-docstore); files of
//                   an earlier run with the same size are reused, so only the first run loads
//   ZEL_BENCH_DOCS  number of attempt documents (default 1000000)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>
#include <time.h>

#include "platform/docstore/doc_codec.h"
#include "platform/docstore/store.h"

using namespace zel;
using namespace zel::docstore;

namespace {

// kExams and kStudents bound the random exam and student numbers. kChunk is how many attempts each
// load step writes. kPollMs is the period of the floor's watcher and the range of the random pause
// before each ping.
constexpr int kExams = 2000;
constexpr int kStudents = 50000;
constexpr int kChunk = 50000;
constexpr int kPollMs = 50;

// Delays across processes subtract a child's stamp from this process's. Both come from the steady
// clock of the same machine.
int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// db can be null, for example when open failed before a handle existed, and then "?" is printed in
// place of the sqlite message.
[[noreturn]] void die(const char* what, sqlite3* db) {
  std::fprintf(stderr, "%s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
  std::exit(1);
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sql, db);
}

// A length of -1 makes sqlite read the SQL up to its terminating NUL.
sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) die(sql, db);
  return s;
}

// Fixed-width ids: E0000 to E1999 and S00000 to S49999.
QString examId(int e) { return QStringLiteral("E%1").arg(e, 4, 10, QLatin1Char('0')); }
QString studentId(int s) { return QStringLiteral("S%1").arg(s, 5, 10, QLatin1Char('0')); }

// One attempt as the exam player writes it, of a realistic size.
struct Attempt {
  QString id, exam, student, status;
  int64_t startedUs;
  Value data;
};

// About 70% of attempts are submitted (rng() % 10 < 7). Each of the ten questions is answered with
// odds of one half, picking one of four options. Submitted ones get submittedAt exactly one hour
// (3,600,000,000 µs) after startedAt, and a score of rng() % 400 / 4.0, which gives 0 to 99.75 in
// steps of a quarter.
Attempt makeAttempt(std::mt19937_64& rng, int exam, int student, int64_t startedUs) {
  Attempt a;
  a.exam = examId(exam);
  a.student = studentId(student);
  // The id joins exam and student, so the same pair always gives the same id. The loader redraws
  // any pair it has already used.
  a.id = a.exam + QLatin1Char('_') + a.student;
  a.status = rng() % 10 < 7 ? QStringLiteral("submitted") : QStringLiteral("in_progress");
  a.startedUs = startedUs;
  Value::List order;
  Value::Map answers;
  for (int q = 0; q < 10; ++q) {
    order.push_back(QStringLiteral("q%1").arg(q));
    if (rng() % 2) answers[QStringLiteral("q%1").arg(q)] = Value::List{QStringLiteral("o%1").arg(rng() % 4)};
  }
  Value::Map m{{"examId", a.exam},
               {"studentId", a.student},
               {"studentName", QStringLiteral("Student %1").arg(student)},
               {"rollNo", QStringLiteral("SID%1").arg(student, 5, 10, QLatin1Char('0'))},
               {"status", a.status},
               {"startedAt", Timestamp::fromMicros(startedUs)},
               {"questionOrder", Value(std::move(order))},
               {"answers", Value(std::move(answers))},
               {"markedForReview", Value::List{}},
               {"violationCount", int64_t(rng() % 3)},
               {"violations", Value::List{}},
               {"autoSubmitted", false}};
  if (a.status == QLatin1String("submitted")) {
    m["submittedAt"] = Timestamp::fromMicros(startedUs + 3600000000LL);
    m["score"] = double(rng() % 400) / 4.0;
  }
  a.data = Value(std::move(m));
  return a;
}

// Each query below has a matching index: a_student serves (a) and a_status serves (b). The INSERT
// OR IGNORE rows survive on reused files. The counters row serves (d) and the ping row serves (e).
const char* const kFloorSchema = R"(
CREATE TABLE IF NOT EXISTS attempts(id TEXT PRIMARY KEY, examId TEXT NOT NULL, studentId TEXT NOT NULL,
  status TEXT NOT NULL, startedAt INTEGER NOT NULL, data BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS a_student ON attempts(studentId, startedAt);
CREATE INDEX IF NOT EXISTS a_exam ON attempts(examId, startedAt);
CREATE INDEX IF NOT EXISTS a_started ON attempts(startedAt);
CREATE INDEX IF NOT EXISTS a_status ON attempts(status);
CREATE TABLE IF NOT EXISTS counters(id TEXT PRIMARY KEY, n INTEGER NOT NULL);
INSERT OR IGNORE INTO counters VALUES ('c', 0);
CREATE TABLE IF NOT EXISTS ping(id INTEGER PRIMARY KEY, seq INTEGER, sent INTEGER);
INSERT OR IGNORE INTO ping VALUES (1, 0, 0);
CREATE TABLE IF NOT EXISTS info(k TEXT PRIMARY KEY, v INTEGER);
)";

// WAL lets the watcher thread and the writer child use the file while this connection does too.
// The 5000 ms busy timeout makes contended statements wait instead of failing, and
// cache_size=-32768 sets 32 MiB.
sqlite3* openFloor(const QString& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open(QFile::encodeName(file).constData(), &db) != SQLITE_OK) die("open floor", db);
  sqlite3_busy_timeout(db, 5000);
  exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-32768;");
  exec(db, kFloorSchema);
  return db;
}

// SQLITE_TRANSIENT makes sqlite copy each value, which is needed because the QByteArrays go away
// when this function returns. All six parameters are rebound on every call, and the reset readies
// the statement for the next row.
void floorInsert(sqlite3_stmt* ins, const Attempt& a) {
  const QByteArray id = a.id.toUtf8(), ex = a.exam.toUtf8(), st = a.student.toUtf8(), status = a.status.toUtf8();
  const QByteArray blob = doc::encode(a.data);
  sqlite3_bind_text(ins, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(ins, 2, ex.constData(), int(ex.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(ins, 3, st.constData(), int(st.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(ins, 4, status.constData(), int(status.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(ins, 5, a.startedUs);
  sqlite3_bind_blob(ins, 6, blob.constData(), int(blob.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(ins) != SQLITE_DONE) die("floor insert", sqlite3_db_handle(ins));
  sqlite3_reset(ins);
}

struct World {
  QString dir;
  int64_t docs = 0;
  std::shared_ptr<Store> store;
  sqlite3* floor = nullptr;
  std::vector<QString> sampleStudents;
};

World& world() {
  static World w = [] {
    World w;
    w.dir = qEnvironmentVariable("ZEL_BENCH_DIR", QStringLiteral("/tmp/zel-bench-docstore"));
    // An unset or non-numeric variable reads as 0 and falls back to 1,000,000 documents.
    w.docs = qEnvironmentVariableIntValue("ZEL_BENCH_DOCS");
    if (w.docs <= 0) w.docs = 1000000;
    QDir().mkpath(w.dir);
    const QString storeFile = w.dir + "/store.db", floorFile = w.dir + "/floor.db";

    // Files are reused only when both exist and the store's benchinfo/load marker holds the same
    // document count. Otherwise both databases and their -wal and -shm files are deleted, so the
    // engine and the floor always start from the same data.
    bool reuse = false;
    if (QFile::exists(storeFile) && QFile::exists(floorFile)) {
      auto s = Store::open(storeFile);
      reuse = s->get("benchinfo/load")["docs"] == Value(w.docs);
    }
    if (!reuse)
      for (const QString& f : {storeFile, floorFile})
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(f + suffix);
    w.store = Store::open(storeFile);
    w.floor = openFloor(floorFile);

    std::mt19937_64 rng(20240601);
    if (!reuse) {
      std::fprintf(stderr, "loading %lld attempts over %d exams and %d students…\n", (long long)w.docs, kExams, kStudents);
      QSet<QString> used;
      // t0 is 1.7e9 seconds in microseconds. startedAt is spread uniformly over the 180 days that
      // follow it.
      const int64_t t0 = 1700000000LL * 1000000;
      double engineSeconds = 0, floorSeconds = 0;
      sqlite3_stmt* ins = prepare(w.floor, "INSERT INTO attempts VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      for (int64_t done = 0; done < w.docs;) {
        std::vector<Attempt> chunk;
        for (; done < w.docs && int64_t(chunk.size()) < kChunk; ++done) {
          Attempt a;
          // A redraw happens only when the exam/student pair is already used. With 2000 × 50000 =
          // 100,000,000 possible pairs and 1,000,000 documents, such repeats are rare.
          do {
            a = makeAttempt(rng, int(rng() % kExams), int(rng() % kStudents), t0 + int64_t(rng() % (180LL * 86400 * 1000000)));
          } while (used.contains(a.id));
          used.insert(a.id);
          chunk.push_back(std::move(a));
        }
        // Each chunk is written to both sides: to the engine through importDocuments, and to the
        // floor inside one transaction. Only the write itself is added to each side's load time.
        std::vector<Write> sets;
        sets.reserve(chunk.size());
        for (const Attempt& a : chunk) sets.push_back(Write::set("attempts/" + a.id, a.data));
        QElapsedTimer t;
        t.start();
        w.store->importDocuments(sets);
        engineSeconds += t.nsecsElapsed() / 1e9;
        t.restart();
        exec(w.floor, "BEGIN");
        for (const Attempt& a : chunk) floorInsert(ins, a);
        exec(w.floor, "COMMIT");
        floorSeconds += t.nsecsElapsed() / 1e9;
        // The \r keeps the running count on one terminal line.
        std::fprintf(stderr, "  %lld\r", (long long)done);
      }
      sqlite3_finalize(ins);
      // The marker is written only after the last chunk, so a load cut short leaves no marker that
      // could match and the next run loads again.
      w.store->commit({Write::set("benchinfo/load", Value::Map{{"docs", w.docs}, {"engineSeconds", engineSeconds},
                                                                 {"floorSeconds", floorSeconds}})});
      // Resets the counter that benchmark (d) increments.
      w.store->commit({Write::set("counters/c", Value::Map{{"n", 0}})});
    }
    // On reuse, the reported load times are the ones stored by the run that loaded.
    const auto info = w.store->get("benchinfo/load");
    benchmark::AddCustomContext("docs", std::to_string(w.docs));
    benchmark::AddCustomContext("load_engine_s", std::to_string(info["engineSeconds"].toNumber()));
    benchmark::AddCustomContext("load_floor_s", std::to_string(info["floorSeconds"].toNumber()));
    // Drawn with replacement, so a student can appear more than once among the 1000 that (a)
    // cycles through.
    for (int i = 0; i < 1000; ++i) w.sampleStudents.push_back(studentId(int(rng() % kStudents)));
    return w;
  }();
  return w;
}

// (a) attempts where studentId == X order by startedAt desc limit 300

void BM_A_ListByStudent_Engine(benchmark::State& state) {
  World& w = world();
  size_t i = 0, rows = 0;
  for (auto _ : state) {
    // Students are taken in turn from the sample. The explain label is built after the loop from a
    // query of the same shape, so it costs nothing in the timed part.
    const Query q = Query::of("attempts")
                        .where("studentId", w.sampleStudents[i++ % w.sampleStudents.size()])
                        .order("startedAt", Direction::Descending)
                        .take(300);
    const QuerySnapshot r = w.store->query(q);
    rows += r.docs.size();
    benchmark::DoNotOptimize(r.docs.data());
  }
  // Averages rows per query. With 1,000,000 attempts over 50,000 students, a student has about 20,
  // so the limit of 300 seldom cuts a result short.
  state.counters["rows/query"] = double(rows) / double(state.iterations());
  state.SetLabel(w.store->explain(Query::of("attempts").where("studentId", "x").order("startedAt", Direction::Descending).take(300)).toStdString());
}

// The two floors bracket the engine. With decode false, a row costs only the fetch and a copy of
// its bytes; with decode true, doc::decode also turns each blob back into a Value.
void floorList(benchmark::State& state, bool decode) {
  World& w = world();
  sqlite3_stmt* s = prepare(w.floor, "SELECT id, data FROM attempts WHERE studentId=?1 ORDER BY startedAt DESC LIMIT 300");
  size_t i = 0, rows = 0;
  for (auto _ : state) {
    const QByteArray st = w.sampleStudents[i++ % w.sampleStudents.size()].toUtf8();
    sqlite3_bind_text(s, 1, st.constData(), int(st.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW) {
      // Column pointers stay valid only until the next step or reset, so the id and the blob are
      // copied or decoded inside this loop.
      QString id = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), sqlite3_column_bytes(s, 0));
      const char* b = static_cast<const char*>(sqlite3_column_blob(s, 1));
      const int n = sqlite3_column_bytes(s, 1);
      if (decode) {
        Value v = doc::decode(b, size_t(n));
        benchmark::DoNotOptimize(v);
      } else {
        QByteArray copy(b, n);
        benchmark::DoNotOptimize(copy.data());
      }
      benchmark::DoNotOptimize(id.data());
      ++rows;
    }
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  state.counters["rows/query"] = double(rows) / double(state.iterations());
}

void BM_A_ListByStudent_Floor(benchmark::State& state) { floorList(state, false); }
void BM_A_ListByStudent_FloorDecoded(benchmark::State& state) { floorList(state, true); }

// (b) count of attempts where status == submitted

void BM_B_CountSubmitted_Engine(benchmark::State& state) {
  World& w = world();
  int64_t n = 0;
  // Only the final count is kept, and it is reported as a counter after the loop.
  for (auto _ : state) n = w.store->count(Query::of("attempts").where("status", "submitted"));
  state.counters["count"] = double(n);
}

void BM_B_CountSubmitted_Floor(benchmark::State& state) {
  World& w = world();
  sqlite3_stmt* s = prepare(w.floor, "SELECT count(*) FROM attempts WHERE status='submitted'");
  int64_t n = 0;
  for (auto _ : state) {
    // The statement yields one row. The reset lets the next iteration run it again.
    if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  state.counters["count"] = double(n);
}

// (c) one batch of 400 new attempts

std::vector<Attempt> batchOf400(std::mt19937_64& rng, int64_t round) {
  std::vector<Attempt> out;
  for (int k = 0; k < kMaxWritesPerCommit; ++k) {
    Attempt a = makeAttempt(rng, int(rng() % kExams), int(rng() % kStudents), 1750000000LL * 1000000 + round * 1000 + k);
    a.id = QStringLiteral("bench_%1_%2_%3").arg(QCoreApplication::applicationPid()).arg(round).arg(k);
    out.push_back(std::move(a));
  }
  return out;
}

void BM_C_Batch400_Engine(benchmark::State& state) {
  World& w = world();
  // Both sides use seed 1, so engine and floor write the same sequence of attempt contents.
  std::mt19937_64 rng(1);
  int64_t round = 0;
  for (auto _ : state) {
    // Building the batch is excluded from the time. Only the commit is measured.
    state.PauseTiming();
    WriteBatch b;
    for (const Attempt& a : batchOf400(rng, round++)) b.set("attempts/" + a.id, a.data);
    state.ResumeTiming();
    w.store->commit(b);
  }
}

void BM_C_Batch400_Floor(benchmark::State& state) {
  World& w = world();
  std::mt19937_64 rng(1);
  // REPLACE matters only if an id recurs, which needs the same process id and round against reused
  // files.
  sqlite3_stmt* ins = prepare(w.floor, "INSERT OR REPLACE INTO attempts VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto batch = batchOf400(rng, round++);
    state.ResumeTiming();
    // IMMEDIATE takes the write lock at BEGIN, just as a writing transaction has to.
    exec(w.floor, "BEGIN IMMEDIATE");
    for (const Attempt& a : batch) floorInsert(ins, a);  // encodes the data, as the engine does
    exec(w.floor, "COMMIT");
  }
  sqlite3_finalize(ins);
}

// (d) a transaction adding 1 to one counter

void BM_D_TxnCounter_Engine(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    // A read-modify-write of a single document. n keeps growing across iterations and across runs
    // that reuse the file.
    w.store->runTransaction([](Transaction& tx) {
      const auto snap = tx.get("counters/c");
      tx.update("counters/c", Value::Map{{"n", snap["n"].toInt() + 1}});
    });
  }
}

void BM_D_TxnCounter_Floor(benchmark::State& state) {
  World& w = world();
  sqlite3_stmt* sel = prepare(w.floor, "SELECT n FROM counters WHERE id='c'");
  sqlite3_stmt* upd = prepare(w.floor, "UPDATE counters SET n=?1 WHERE id='c'");
  for (auto _ : state) {
    exec(w.floor, "BEGIN IMMEDIATE");
    int64_t n = 0;
    if (sqlite3_step(sel) == SQLITE_ROW) n = sqlite3_column_int64(sel, 0);
    sqlite3_reset(sel);
    sqlite3_bind_int64(upd, 1, n + 1);
    sqlite3_step(upd);
    sqlite3_reset(upd);
    exec(w.floor, "COMMIT");
  }
  sqlite3_finalize(sel);
  sqlite3_finalize(upd);
}

// (f) many threads committing small writes at once, as a server's database workers do when
// thousands of students sync: each sync a transaction that reads the student's profile and
// attempt and updates the attempt's answers (one document per thread at a time, so they do not
// conflict). Reported: commits a second over all threads and the p99 of one commit.

struct SyncLatencies {
  // mu guards every field. ns pools all threads' latencies, and arrived counts the threads that
  // have handed theirs in. generation goes up once everyone has arrived, which makes the barrier
  // usable again in the next run with a different thread count.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> ns;
  int arrived = 0;
  int generation = 0;
};

// A function static, shared by every thread of every thread-count run of (f).
SyncLatencies& syncLatencies() {
  static SyncLatencies s;
  return s;
}

void BM_F_ManySyncs_Engine(benchmark::State& state) {
  World& w = world();
  // Each thread seeds its own 16 attempts and profiles, with its index in the path, so no two
  // threads ever write the same document. This happens before the timed loop and is not measured.
  const int me = state.thread_index();
  constexpr int kOwn = 16;  // attempts per thread, written in turn
  std::vector<QString> attempts, profiles;
  {
    WriteBatch seed;
    for (int k = 0; k < kOwn; ++k) {
      attempts.push_back(QStringLiteral("attempts/sync_%1_%2").arg(me).arg(k));
      profiles.push_back(QStringLiteral("users/sync_%1_%2").arg(me).arg(k));
      seed.set(attempts.back(), Value::Map{{"studentId", profiles.back()}, {"status", "in_progress"},
                                           {"answers", Value::Map{}}, {"violationCount", 0}});
      seed.set(profiles.back(), Value::Map{{"role", "student"}, {"name", "S"}});
    }
    w.store->commit(seed);
  }
  // The writer stats taken here are compared by thread 0 after the loop.
  const Store::WriterStats before = w.store->writerStats();
  std::vector<int64_t> mine;
  int64_t round = 0;
  for (auto _ : state) {
    // k cycles from 0 to 15. Option (round + q) % 4 makes every update carry different answers.
    const int k = int(round++ % kOwn);
    Value::Map answers;
    for (int q = 0; q < 10; ++q) answers[QStringLiteral("q%1").arg(q)] = Value::List{QStringLiteral("o%1").arg((round + q) % 4)};
    // The latency covers the whole runTransaction call, including any retries it makes.
    const int64_t t0 = monotonicNs();
    w.store->runTransaction([&](Transaction& tx) {
      tx.head(profiles[size_t(k)]);
      tx.get(attempts[size_t(k)]);
      tx.update(attempts[size_t(k)], Value::Map{{"answers", Value(answers)}, {"lastSyncAt", Value::serverTimestamp()}});
    });
    mine.push_back(monotonicNs() - t0);
  }
  // kIsRate divides the iteration count by elapsed time. The library sums per-thread counters, so
  // the figure is commits a second over all threads.
  state.counters["commits/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  // Every thread hands in its latencies; the first works out the p99 once all are in.
  SyncLatencies& all = syncLatencies();
  std::unique_lock lk(all.mu);
  all.ns.insert(all.ns.end(), mine.begin(), mine.end());
  const int gen = all.generation;
  // The last thread to arrive bumps generation and wakes the others. Each of the others waits for
  // generation to differ from the value it read, so thread 0 only continues once every thread's
  // latencies are in ns.
  if (++all.arrived == state.threads()) {
    ++all.generation;
    all.cv.notify_all();
  } else {
    all.cv.wait(lk, [&] { return all.generation != gen; });
  }
  // Thread 0 takes the p99 at index size × 99 / 100, so 1000 samples give index 990. It then
  // clears ns and arrived for the next run; generation is left alone because waiters compare it
  // with the value they captured.
  if (me == 0) {
    std::sort(all.ns.begin(), all.ns.end());
    if (!all.ns.empty()) state.counters["p99_us"] = double(all.ns[all.ns.size() * 99 / 100]) / 1e3;
    // Commits the writer took together into one write transaction, on average.
    const Store::WriterStats after = w.store->writerStats();
    // The guard avoids dividing by zero when no write group passed during the run.
    if (after.groups > before.groups)
      state.counters["per_group"] = double(after.commits - before.commits) / double(after.groups - before.groups);
    all.ns.clear();
    all.arrived = 0;
  }
}

// (e) delay from a commit in a second process to the listener here

struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  int64_t seq = -1;
  int64_t delayNs = 0;
  void arrived(int64_t s, int64_t sentNs) {
    const int64_t now = monotonicNs();
    {
      std::lock_guard g(mu);
      seq = s;
      delayNs = now - sentNs;
    }
    cv.notify_all();
  }
  bool waitFor(int64_t s, int64_t& delay) {
    std::unique_lock lk(mu);
    const bool ok = cv.wait_for(lk, std::chrono::seconds(5), [&] { return seq == s; });
    delay = delayNs;
    return ok;
  }
};

// Starts this same executable as a child with the role and the file. Each iteration sends one
// sequence number on the child's stdin, and the child commits it with its send time. The delay
// from that commit to this process receiving it becomes the iteration's manual time.
void runListenerDelay(benchmark::State& state, const char* role, const QString& file, Arrivals& arrivals) {
  QProcess child;
  child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(role), file});
  if (!child.waitForStarted()) {
    state.SkipWithError("writer process did not start");
    return;
  }
  std::mt19937 rng(3);
  // The start is randomised, from 1,000,000 up to about 1e9 in steps of 1000, so a ping left in
  // the file by an earlier run is unlikely to equal the first sequence waited for.
  int64_t seq = 1000000 + int64_t(std::random_device{}() % 1000000) * 1000;
  double worst = 0;
  for (auto _ : state) {
    // Commits land at random points of the poll period, as real ones do.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % kPollMs));
    ++seq;
    child.write(QByteArray::number(seq) + '\n');
    child.waitForBytesWritten();
    int64_t delay = 0;
    if (!arrivals.waitFor(seq, delay)) {
      state.SkipWithError("no event within 5 s");
      break;
    }
    state.SetIterationTime(double(delay) / 1e9);
    worst = std::max(worst, double(delay) / 1e6);
  }
  state.counters["worst_ms"] = worst;
  // Closing stdin ends the child's getline loop, after which the child is given up to 3 s to exit.
  child.closeWriteChannel();
  child.waitForFinished(3000);
}

void BM_E_ListenerDelay_Engine(benchmark::State& state) {
  World& w = world();
  Arrivals arrivals;
  // The callback skips snapshots of a missing document and passes seq and the child's send stamp
  // on to arrivals.
  auto reg = w.store->listenDocument("bench/ping", [&](const DocumentSnapshot& s) {
    if (s.exists) arrivals.arrived(s["seq"].toInt(), s["sent"].toInt());
  });
  // The child opens the very file this store uses.
  runListenerDelay(state, "--writer", w.store->file(), arrivals);
}

// The floor: a hand-written watcher polling data_version at the same period on its own connection.
void BM_E_ListenerDelay_Floor(benchmark::State& state) {
  World& w = world();
  Arrivals arrivals;
  std::atomic<bool> stop{false};
  // data_version on its own connection changes when another connection commits. On each change the
  // watcher reads the ping row. last starts at -1, so the first poll reads the row left in the
  // file, whose seq the sender never waits for.
  std::thread watcher([&] {
    sqlite3* db = openFloor(w.dir + "/floor.db");
    sqlite3_stmt* ver = prepare(db, "PRAGMA data_version");
    sqlite3_stmt* row = prepare(db, "SELECT seq, sent FROM ping WHERE id=1");
    int64_t last = -1;
    while (!stop) {
      sqlite3_step(ver);
      const int64_t v = sqlite3_column_int64(ver, 0);
      sqlite3_reset(ver);
      if (v != last) {
        last = v;
        if (sqlite3_step(row) == SQLITE_ROW) arrivals.arrived(sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1));
        sqlite3_reset(row);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    sqlite3_finalize(ver);
    sqlite3_finalize(row);
    sqlite3_close(db);
  });
  runListenerDelay(state, "--floor-writer", w.dir + "/floor.db", arrivals);
  // Set only after runListenerDelay has waited for the child, so the watcher keeps polling for
  // every ping.
  stop = true;
  watcher.join();
}

// (g) a server's students each listening to their own attempt while a few of them sync: one
// commit updates one attempt among range(0) listened ones, and the time is the commit's start
// until its listener has the new state. Also reported: the CPU the whole process spent per
// commit (the committing thread's share is the same whatever the listeners cost) and, with
// range(1) = 1, one query listener on the collection beside them (a dashboard), which every
// commit to the collection must wake.

void BM_G_ManyDocumentListeners_Engine(benchmark::State& state) {
  World& w = world();
  const int listeners = int(state.range(0));
  // The collection is named after the listener count. Runs with the same count share it, and
  // importDocuments resets its documents to n = 0.
  const QString coll = QStringLiteral("listened%1").arg(listeners);
  {
    std::vector<Write> seed;
    for (int i = 0; i < listeners; ++i)
      seed.push_back(Write::set(QStringLiteral("%1/s%2").arg(coll).arg(i), Value::Map{{"n", 0}, {"status", "in_progress"}}));
    w.store->importDocuments(seed);
  }
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int64_t> n;  // per listener, the newest "n" it was told
    std::vector<int64_t> at;  // and when
  } seen;
  seen.n.assign(size_t(listeners), -1);
  seen.at.assign(size_t(listeners), 0);
  std::vector<ListenerRegistration> regs;
  regs.reserve(size_t(listeners));
  for (int i = 0; i < listeners; ++i) {
    // Each callback records, under the lock, the newest n and the time it arrived for its own
    // index.
    regs.push_back(w.store->listenDocument(QStringLiteral("%1/s%2").arg(coll).arg(i), [&seen, i](const DocumentSnapshot& s) {
      const int64_t now = monotonicNs();
      {
        std::lock_guard g(seen.mu);
        seen.n[size_t(i)] = s["n"].toInt();
        seen.at[size_t(i)] = now;
      }
      seen.cv.notify_all();
    }));
  }
  ListenerRegistration dashboard;
  if (state.range(1))
    dashboard = w.store->listenQuery(Query::of(coll).where("status", "submitted"), [](const QuerySnapshot&) {});
  {
    std::unique_lock lk(seen.mu);
    // Timing starts only after every listener has had its first snapshot with n = 0, for up to 120
    // s.
    if (!seen.cv.wait_for(lk, std::chrono::seconds(120), [&] {
          return std::all_of(seen.n.begin(), seen.n.end(), [](int64_t n) { return n == 0; });
        })) {
      state.SkipWithError("the first snapshots did not arrive");
      return;
    }
  }
  std::mt19937 rng(7);
  int64_t round = 0;
  timespec cpu0{}, cpu1{};
  // Process CPU time counts every thread, so it includes the work of delivering to listeners.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  for (auto _ : state) {
    // round is new on every commit, so waiting for n == round identifies this commit's event.
    const int i = int(rng() % uint32_t(listeners));
    ++round;
    const int64_t t0 = monotonicNs();
    w.store->commit({Write::update(QStringLiteral("%1/s%2").arg(coll).arg(i), Value::Map{{"n", round}})});
    std::unique_lock lk(seen.mu);
    if (!seen.cv.wait_for(lk, std::chrono::seconds(60), [&] { return seen.n[size_t(i)] == round; })) {
      state.SkipWithError("no event within 60 s");
      break;
    }
    // The time runs from just before the commit to the moment listener i recorded the new state.
    state.SetIterationTime(double(seen.at[size_t(i)] - t0) / 1e9);
  }
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  // Seconds and nanoseconds are differenced separately; a negative nanosecond difference is offset
  // by the seconds term.
  const double cpuUs = double(cpu1.tv_sec - cpu0.tv_sec) * 1e6 + double(cpu1.tv_nsec - cpu0.tv_nsec) / 1e3;
  if (state.iterations() > 0) state.counters["cpu_us/commit"] = cpuUs / double(state.iterations());
}

// Child roles: commit one ping per line read from stdin, stamped with the shared monotonic clock.
int runWriter(const QString& file) {
  // The store is opened with an empty index list. std::stoll throws on a line that is not a
  // number.
  OpenOptions o;
  o.indexes = {};
  auto store = Store::open(file, o);
  std::string line;
  while (std::getline(std::cin, line)) {
    const int64_t seq = std::stoll(line);
    store->commit({Write::set("bench/ping", Value::Map{{"seq", seq}, {"sent", monotonicNs()}})});
  }
  return 0;
}

// Without an explicit transaction, each UPDATE commits on its own, once per line.
int runFloorWriter(const QString& file) {
  sqlite3* db = openFloor(file);
  sqlite3_stmt* upd = prepare(db, "UPDATE ping SET seq=?1, sent=?2 WHERE id=1");
  std::string line;
  while (std::getline(std::cin, line)) {
    sqlite3_bind_int64(upd, 1, std::stoll(line));
    sqlite3_bind_int64(upd, 2, monotonicNs());
    sqlite3_step(upd);
    sqlite3_reset(upd);
  }
  sqlite3_finalize(upd);
  sqlite3_close(db);
  return 0;
}

}  // namespace

BENCHMARK(BM_A_ListByStudent_Engine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_A_ListByStudent_Floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_A_ListByStudent_FloorDecoded)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_B_CountSubmitted_Engine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_B_CountSubmitted_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_C_Batch400_Engine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_C_Batch400_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_D_TxnCounter_Engine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_D_TxnCounter_Floor)->Unit(benchmark::kMicrosecond);
// Each thread count is a separate run. Real time is used so that the rate reflects wall time.
BENCHMARK(BM_F_ManySyncs_Engine)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->Unit(benchmark::kMicrosecond);
// Each argument pair is a listener count and whether the dashboard query is added.
BENCHMARK(BM_G_ManyDocumentListeners_Engine)
    ->Args({1000, 0})
    ->Args({5000, 0})
    ->Args({5000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
// 40 iterations, each timed by the measured delay rather than by wall time.
BENCHMARK(BM_E_ListenerDelay_Engine)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E_ListenerDelay_Floor)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // The child roles are chosen before Qt and the benchmark library start, so a child never builds
  // the world.
  if (argc == 3 && std::string(argv[1]) == "--writer") return runWriter(QString::fromLocal8Bit(argv[2]));
  if (argc == 3 && std::string(argv[1]) == "--floor-writer") return runFloorWriter(QString::fromLocal8Bit(argv[2]));
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Loading or reopening happens here, so no figure includes it.
  world();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
