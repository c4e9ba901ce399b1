/*
 * Keeps lock-free latency histograms for the process. `enable()` creates one `CallStats` once and
 * publishes it through an atomic pointer that `active()` reads. Recorders on any thread add with
 * relaxed atomic increments. `report()` drains every histogram and counter with `exchange(0)` and
 * turns bucket counts into upper-bound p50 and p99 in milliseconds. Buckets are a quarter power of
 * two apart in microseconds. A sample recorded while `report` runs lands in either this period or
 * the next, never both.
 */
#include "server/call_stats.h"

#include <QStringList>
#include <cmath>
#include <memory>
#include <mutex>

namespace zel::server {

namespace {

// The release store in `enable` pairs with the acquire load in `active`, so a thread that sees the
// pointer also sees a fully built object.
std::atomic<CallStats*> g_active{nullptr};

// Indexed by the enum values, so the order must match `Kind` and `Stage`.
const char* kKindNames[] = {"get", "query", "commit", "other"};
const char* kStageNames[] = {"server", "queue", "run", "retries", "commit", "back"};

}  // namespace

CallStats* CallStats::active() { return g_active.load(std::memory_order_acquire); }

CallStats* CallStats::enable() {
  static std::once_flag once;
  // Lives until exit; `call_once` makes concurrent first calls create exactly one instance.
  static std::unique_ptr<CallStats> stats;
  std::call_once(once, [] {
    stats = std::make_unique<CallStats>();
    g_active.store(stats.get(), std::memory_order_release);
  });
  return active();
}

int CallStats::periodFromEnvironment() {
  bool ok = false;
  const int seconds = qEnvironmentVariableIntValue("ZELVANO_SERVER_STATS", &ok);
  // Example: unset, "abc", "0" or "-5" give 0 (off); "10" gives 10.
  return ok && seconds > 0 ? seconds : 0;
}

CallStats::Kind CallStats::kindOf(const QString& method) {
  if (method == QLatin1String("get")) return Kind::Get;
  if (method == QLatin1String("query")) return Kind::Query;
  if (method == QLatin1String("commit")) return Kind::Commit;
  return Kind::Other;
}

void CallStats::Histogram::add(Clock::duration d) {
  const double us = double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1000.0;
  // Bucket is the truncated `4·log2(µs)`: 1 ms is 1000 µs, log2 ≈ 9.97, so bucket 39; under 1 µs
  // goes to bucket 0 and anything past the top to the last bucket.
  const int i = us < 1.0 ? 0 : std::min(kBuckets - 1, int(4.0 * std::log2(us)));
  counts[size_t(i)].fetch_add(1, std::memory_order_relaxed);
}

uint64_t CallStats::Histogram::take(double& p50, double& p99) {
  std::array<uint64_t, kBuckets> c{};
  uint64_t n = 0;
  // Each count is read and zeroed in one step, so no sample is reported twice.
  for (int i = 0; i < kBuckets; ++i) n += c[size_t(i)] = counts[size_t(i)].exchange(0, std::memory_order_relaxed);
  p50 = p99 = 0;
  if (n == 0) return 0;
  auto upper = [&](double q) {
    // Example: n = 10 gives rank 5 for p50 and ceil(9.9) = 10 for p99.
    const uint64_t rank = uint64_t(std::ceil(q * double(n)));
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += c[size_t(i)];
      // Bucket i ends at 2^((i+1)/4) µs: bucket 39 ends at 2^10 = 1024 µs, reported as 1.02 ms.
      if (seen >= rank) return std::exp2(double(i + 1) / 4.0) / 1000.0;
    }
    return std::exp2(double(kBuckets) / 4.0) / 1000.0;
  };
  p50 = upper(0.5);
  p99 = upper(0.99);
  return n;
}

void CallStats::record(Kind kind, Stage stage, Clock::duration took) { calls_[size_t(kind)][size_t(stage)].add(took); }

void CallStats::recordIoLag(Clock::duration late) { ioLag_.add(late); }

void CallStats::recordTries(int tries) {
  commits_.fetch_add(1, std::memory_order_relaxed);
  tries_.fetch_add(uint64_t(tries), std::memory_order_relaxed);
  int most = mostTries_.load(std::memory_order_relaxed);
  // A failed `compare_exchange_weak` reloads `most`; the loop ends once `tries` is stored or
  // another thread has stored a value at least as large.
  while (tries > most && !mostTries_.compare_exchange_weak(most, tries, std::memory_order_relaxed)) {
  }
}

QStringList CallStats::report(double seconds, double commitsPerGroup) {
  QStringList lines;
  for (size_t k = 0; k < size_t(Kind::Count); ++k) {
    QString line;
    uint64_t calls = 0;
    for (size_t s = 0; s < size_t(Stage::Count); ++s) {
      double p50 = 0, p99 = 0;
      const uint64_t n = calls_[k][s].take(p50, p99);
      if (n == 0) continue;
      // The count shown is the Server stage's; a kind with samples only in other stages shows 0
      // calls.
      if (s == size_t(Stage::Server)) calls = n;
      line += QStringLiteral(" | %1 %2 / %3").arg(QLatin1String(kStageNames[s])).arg(p50, 0, 'f', 2).arg(p99, 0, 'f', 2);
    }
    if (line.isEmpty()) continue;
    lines << QStringLiteral("stats %1 s: %2 %3 calls (%4/s), ms p50 / p99%5")
                 .arg(seconds, 0, 'f', 1)
                 .arg(QLatin1String(kKindNames[k]))
                 .arg(calls)
                 .arg(double(calls) / std::max(seconds, 1e-9), 0, 'f', 0)
                 .arg(line);
  }
  double p50 = 0, p99 = 0;
  const uint64_t ticks = ioLag_.take(p50, p99);
  // The commit counters are drained only inside this branch, so with no lines and no lag ticks
  // they carry over to the next period.
  if (!lines.isEmpty() || ticks > 0) {
    QString line = QStringLiteral("stats %1 s: I/O threads' tick late p50 %2 / p99 %3 ms")
                       .arg(seconds, 0, 'f', 1)
                       .arg(p50, 0, 'f', 2)
                       .arg(p99, 0, 'f', 2);
    const uint64_t commits = commits_.exchange(0, std::memory_order_relaxed);
    const uint64_t tries = tries_.exchange(0, std::memory_order_relaxed);
    const int most = mostTries_.exchange(0, std::memory_order_relaxed);
    if (commits > 0)
      line += QStringLiteral("; a commit's tries %1 on average, at most %2").arg(double(tries) / double(commits), 0, 'f', 2).arg(most);
    // A negative figure means the store's grouping is unknown, and it is left out.
    if (commitsPerGroup >= 0) line += QStringLiteral("; %1 commits per write transaction").arg(commitsPerGroup, 0, 'f', 1);
    lines << line;
  }
  return lines;
}

}  // namespace zel::server
