#pragma once
// A throwaway PostgreSQL cluster for the tests of one test binary: initdb in a temporary
// folder, its own Unix socket folder (no TCP), started at first use and removed when the binary
// ends. PostgreSQL refuses to run as root, so under root (as in CI) the server runs as the
// unprivileged user "nobody", or as "zelvano-test" (created when missing) where there is no
// "nobody". Every test takes a fresh schema of its own, so tests never see each other's data.
// ZEL_TEST_PG_OPTIONS adds server settings ("-c name=value ...") for one run, such as the
// statement statistics a benchmark is looked at with.
// Free of the test framework, so that the benchmarks start their database the same way.
#include <QString>

namespace zel::test {

class PgCluster {
 public:
  // The binary's cluster, started on first call; nullptr when PostgreSQL's server programs are
  // not installed (*installed false) or the cluster cannot start, with the reason in *whyNot.
  static PgCluster* shared(QString* whyNot, bool* installed = nullptr);
  // Stops and removes the shared cluster (also done at exit).
  static void shutdownShared();

  // A connection string for a schema no other test has used.
  QString freshSchema(QString* error = nullptr);
  // Stops the server at once, as a crash would (connections are cut), and starts it again;
  // false with the reason in *error when pg_ctl fails.
  bool kill(QString* error);
  bool start(QString* error);
  // The server's main process (its children are the connections' backends and its helpers), 0
  // when it is not running: what a benchmark reads the database's CPU time from.
  long long postmasterPid() const;

 private:
  PgCluster() = default;
  bool init(QString* whyNot);
  void remove();
  QString bin_, dir_, user_;
  int schemas_ = 0;
};

}  // namespace zel::test
