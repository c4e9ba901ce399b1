// What one sync costs the PostgreSQL store, without the servers and sockets around it: threads
// commit an attempt's answers as the database plug-in commits a student's sync (an update of the
// attempt with the server's time, the guard reading the student's profile, block and exam in the
// commit's first round trip), while another backend on the same database (a second server)
// follows the changes with a dashboard's listener on the newest attempts.
//
//   bench_pgstore_sync
//   ZEL_BENCH_THREADS   committing threads (default 8, as many as a server's pooled connections)
//   ZEL_BENCH_SYNCS     syncs per thread (default 2000)
//   ZEL_BENCH_ROUNDS    rounds, each on the same database (default 3; the first warms it up)
//   ZEL_BENCH_ONE_TRIP  0: every commit reads its documents first (two round trips), to compare
//
// Each round prints syncs per second, the database's CPU time per sync (its processes, as
// bench_server counts them), this process's CPU time per sync (the backends' own work, both
// backends) and the machine's load average (shared machines compare only at like loads).
// ZEL_TEST_PG_OPTIONS passes settings to the cluster, as for the tests.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/pgstore/postgres_backend.h"
#include "tests/pgstore/pg_cluster.h"

using namespace zel;
using namespace zel::plugins;

namespace {

// CPU time in ms of a process's threads (with `reaped`, also its children that ended).
double cpuMs(qint64 pid, bool reaped, qint64* parent = nullptr) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QByteArray line = f.readAll();
  const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 15) return 0;
  if (parent) *parent = fields[1].toLongLong();
  double ticks = fields[11].toDouble() + fields[12].toDouble();
  if (reaped) ticks += fields[13].toDouble() + fields[14].toDouble();
  return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

double postgresCpuMs(qint64 postmaster) {
  double ms = cpuMs(postmaster, true);
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const qint64 pid = entry.toLongLong(&number);
    if (!number || pid == postmaster) continue;
    qint64 parent = 0;
    const double own = cpuMs(pid, false, &parent);
    if (parent == postmaster) ms += own;
  }
  return ms;
}

double ownCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

QString loadAverage() {
  QFile f(QStringLiteral("/proc/loadavg"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2);
}

int envInt(const char* name, int fallback) {
  return qEnvironmentVariableIntValue(name) > 0 ? qEnvironmentVariableIntValue(name) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int threads = envInt("ZEL_BENCH_THREADS", 8), syncs = envInt("ZEL_BENCH_SYNCS", 2000), rounds = envInt("ZEL_BENCH_ROUNDS", 3);
  QString why;
  test::PgCluster* cluster = test::PgCluster::shared(&why);
  if (!cluster) {
    std::fprintf(stderr, "no PostgreSQL: %s\n", qPrintable(why));
    return 1;
  }
  const QString conninfo = cluster->freshSchema(&why);
  pgstore::PostgresOptions options;
  options.oneTripCommits = !qEnvironmentVariableIsSet("ZEL_BENCH_ONE_TRIP") || qEnvironmentVariableIntValue("ZEL_BENCH_ONE_TRIP") != 0;
  auto db = pgstore::PostgresBackend::open(conninfo, options);
  auto follower = pgstore::PostgresBackend::open(conninfo);

  // One student per thread and attempt, as in a school: the attempts of one exam.
  const int students = threads * 20;
  const Timestamp now = Timestamp::fromMillis(QDateTime::currentMSecsSinceEpoch());
  std::vector<WriteSpec> seed;
  seed.push_back({WriteOp::Set, "exams/ex", Value::Map{{"title", "Bench"}, {"status", "published"}, {"createdAt", Value(now)}}, {}});
  for (int i = 0; i < students; ++i) {
    const QString uid = QStringLiteral("s%1").arg(i, 5, 10, QLatin1Char('0'));
    seed.push_back({WriteOp::Set, "users/" + uid, Value::Map{{"role", "student"}, {"isActive", true}, {"createdAt", Value(now)}}, {}});
    seed.push_back({WriteOp::Set, "attempts/ex_" + uid,
                    Value::Map{{"examId", "ex"}, {"studentId", uid}, {"status", "in_progress"},
                               {"startedAt", Value(Timestamp::fromMillis(now.toMillis() - i * 1000))}, {"answers", Value::Map{}},
                               {"markedForReview", Value::List{}}, {"violationCount", 0}},
                    {}});
  }
  db->importDocuments(seed);

  QuerySpec newest;
  newest.collection = "attempts";
  newest.orderBy = "startedAt";
  newest.descending = true;
  newest.limit = 12;
  std::atomic<long> snapshots{0};
  auto cancel = follower->listenQuery(newest, [&](const std::vector<StoredDocument>&) { ++snapshots; }, {});

  std::printf("| round | threads | syncs/s | database CPU ms/sync | backends' CPU ms/sync | listener snapshots | load average |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  const qint64 postmaster = cluster->postmasterPid();
  for (int round = 1; round <= rounds; ++round) {
    const double pgBefore = postgresCpuMs(postmaster), ownBefore = ownCpuMs();
    const long snapshotsBefore = snapshots;
    std::atomic<int> failed{0};
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int n = 0; n < syncs; ++n) {
          const QString uid = QStringLiteral("s%1").arg(t + threads * (n % 20), 5, 10, QLatin1Char('0'));
          const WriteSpec sync{WriteOp::Update, "attempts/ex_" + uid,
                               Value::Map{{"answers", Value::Map{{"q1", Value::List{QString::number(n % 4)}}}},
                                          {"markedForReview", Value::List{}}, {"lastSeenAt", Value::serverTimestamp()}},
                               {}};
          try {
            db->commitReading({sync}, [&](const CommitView& view) {
              // What the rules read of a student's sync.
              (void)view.read("users/" + uid);
              (void)view.read("blocked/" + uid);
              (void)view.read("exams/ex");
            }, {"users/" + uid, "blocked/" + uid, "exams/ex"});
          } catch (const CloudException& e) {
            if (++failed <= 3) std::fprintf(stderr, "sync failed: %s %s\n", qPrintable(e.code()), qPrintable(e.message()));
          }
        }
      });
    }
    for (auto& w : workers) w.join();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    const double total = double(threads) * syncs;
    std::printf("| %d | %d | %.0f | %.3f | %.3f | %ld | %s |%s\n", round, threads, total / seconds, (postgresCpuMs(postmaster) - pgBefore) / total,
                (ownCpuMs() - ownBefore) / total, long(snapshots - snapshotsBefore), qPrintable(loadAverage()),
                failed ? qPrintable(QStringLiteral(" %1 failed").arg(failed.load())) : "");
    std::fflush(stdout);
  }
  const auto paths = db->commitPaths();
  std::printf("commits in one round trip: %llu; one-trip checks that failed on a document: %llu, on the clock: %llu\n",
              (unsigned long long)paths.oneTrip, (unsigned long long)paths.staleDocuments, (unsigned long long)paths.clockMisses);
  cancel();
  follower.reset();
  db.reset();
  test::PgCluster::shutdownShared();
  return 0;
}
