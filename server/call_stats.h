#pragma once
// Where a database call's time goes inside the server, stage by stage, for whoever sizes or
// tunes one: off unless the environment names a period (ZELVANO_SERVER_STATS=SECONDS), and then
// every period the log gets one line per kind of call (get, query, commit, other) that ran in it,
// with the count and the median and 99th percentile of each stage in milliseconds:
//
//   server   the frame opened on the connection's I/O thread → its answer back there
//   queue    the plug-in took it → a database worker started it (behind the connection's own
//            earlier calls and every connection's calls before it on the shared workers)
//   run      the worker started it → its answer was made (rules, reads, the commit; for a commit
//            in a lane, also its wait there, during which it holds no worker)
//   retries  a commit only: its rules' first run → their last (what its tries cost when what
//            it read changed before it landed, the back-off between them included; 0 for one)
//   commit   a commit only: its rules' last run ended → its answer was made (the wait for the
//            store's writer, the group written, the wake)
//   back     its answer was made → the connection's I/O thread took it (that thread's backlog)
//
// and one line for the I/O threads: how late a 100 ms tick on each came (what every frame read
// and every answer sent waits behind), the commits' tries (mean and most), and the store's
// commits per write transaction over the period. Each figure is within a fifth of the truth (buckets a quarter power of two apart).
//
// Cost when on: a few clock reads and atomic additions per call; nothing when off (active() is
// null and nothing is measured). Threads: record() from any thread; the server's main thread
// reports.
#include <QString>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace zel::server {

class CallStats {
 public:
  enum class Kind { Get, Query, Commit, Other, Count };
  enum class Stage { Server, Queue, Run, Retries, Commit, Back, Count };
  using Clock = std::chrono::steady_clock;

  // The server's, when measuring; null otherwise.
  static CallStats* active();
  // Turns measuring on for this process (the server does at start when asked); idempotent.
  static CallStats* enable();
  // The period the environment asks for, in seconds; 0: off.
  static int periodFromEnvironment();

  static Kind kindOf(const QString& method);
  void record(Kind kind, Stage stage, Clock::duration took);
  void recordIoLag(Clock::duration late);
  void recordTries(int tries);
  // The lines for what was recorded since the last report (none when nothing was), and a fresh
  // start. commitsPerGroup: the store's figure over the same period, or below 0 when unknown.
  QStringList report(double seconds, double commitsPerGroup);

 private:
  static constexpr int kBuckets = 4 * 32;
  struct Histogram {
    std::array<std::atomic<uint64_t>, kBuckets> counts{};
    void add(Clock::duration d);
    // Count, and the upper bound of the bucket holding each quantile, in ms; clears.
    uint64_t take(double& p50, double& p99);
  };
  std::array<std::array<Histogram, size_t(Stage::Count)>, size_t(Kind::Count)> calls_;
  Histogram ioLag_;
  std::atomic<uint64_t> commits_{0};
  std::atomic<uint64_t> tries_{0};
  std::atomic<int> mostTries_{0};
};

}  // namespace zel::server
