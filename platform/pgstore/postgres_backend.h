#pragma once
// The document-database backend over PostgreSQL, for deployments where several server
// processes share one database.
//
// It keeps the embedded store's behaviour to the letter (the shared backend suite runs the same
// cases on both): documents by path, equality queries with one ordering, start-after paging,
// field selection, count and sum, commits of at most 400 writes with preconditions and write
// markers, guards that read from inside the commit. Differences of mechanism only:
// - Documents live in one table, stored in the embedded store's own encoding, beside a jsonb map
//   of each top-level field's order-preserving key (hex), which equality filters and orderings
//   compare. The fields some index names (per collection id, the union over every server that
//   opened the database, kept in zel_indexed) have their keys in a second map, ikeys, kept in a
//   table of its own (zel_ikeys, one row per document of such a collection id) which carries the
//   expression indexes (one per query shape, see docstore::defaultIndexes); a query on indexed
//   fields reads it and joins the documents to it. A write that changes no indexed field (an
//   attempt's sync) leaves zel_ikeys alone, and its document's row is updated in place (HOT;
//   pages are kept a fifth free for it): the database opens no index but the documents' primary
//   key for it, where forty indexes on the documents' table each cost every write an opening.
//   Every value reaches SQL as a bound parameter; field names and collection ids as literals
//   quoted by libpq, so that a prepared statement's lasting plan can match the index expressions.
// - Opening moves a database of an older layout on in place, in one transaction, under a lock
//   other opening servers wait on (zel_ikeys filled for every document of an indexed collection,
//   the older indexes and column dropped). Every server on one database runs the same version:
//   one that opened before a newer one moved the database on would go on writing the older way
//   (from layout 5 on, its writes fail, as the column it writes is gone).
// - The commit time comes from the database clock, never below a written document's version,
//   so versions rise per document whichever server wrote it.
// - A commit runs as a READ COMMITTED transaction holding advisory locks on what it reads and
//   writes (each document path and collection has a key; a document is locked whether or not it
//   exists), so commits on different documents run side by side and commits on one document
//   queue instead of failing. Statements a connection runs often are prepared on it, and a
//   commit's steps travel in two pipelined round trips: the locks (the clock read once they are
//   held) and the reads of its documents and its guard's known ones; then the guard runs here,
//   and the writes, the change row and the COMMIT go together. A commit that meets a deadlock
//   (none is expected) is retried with a random back-off; after 5 attempts: "aborted".
// - One round trip instead, when this process knows every document a commit reads (its commits
//   remember what they last read and wrote, up to 50,000 documents or 64 MB): the commit is
//   planned from those before anything is sent (the guard run here, the writes made) and sent
//   whole, the locks, a check that each document is still at the version it was planned from,
//   the writes, the change row and COMMIT. Should another server have written one meanwhile,
//   the check fails, nothing is written, and the commit is made in two round trips as above.
//   Its time is then this process's estimate of the database clock when the commit was sent
//   (the least lead of the database clock over the local one lately seen), above each written
//   document's version, which the database checks once the locks are held: up to 5 ms ahead of
//   its clock is waited out (holding the locks), further ahead or more than 250 ms behind, the
//   commit is made in two round trips. So a commit's time still lies between its sending and
//   its end by the database clock, and anything that ended before it was sent has an earlier
//   time.
// - Listeners hear of commits of every process through a change sequence: each commit appends,
//   inside itself, one row naming what it changed (zel_changes, unlogged), and every process
//   polls the rows past the last it saw on a connection of its own: every 10 ms while changes
//   come, backing off to 40 ms while none do, and soon after a commit of its own. So commits
//   never queue on a notice, and one poll covers any number of commits. A poll's rows mark the
//   listeners whose documents or collections they name; those are re-read (listeners on the
//   same thing once for all of them, each at most every 10 ms, so that a stream of commits
//   costs the database no more reads per server than that). Rows become visible out of
//   sequence order when commits end out of order: a number skipped over is looked for again
//   until its row shows up (or, after a minute, every listener is re-read). Rows older than two
//   minutes are removed. A lost polling connection is re-opened with back-off and every
//   listener re-read, so a restart of the database is invisible to them apart from the delay.
//
// Errors: as DatabaseBackend, plus "unavailable" whenever the database cannot be reached (a call
// fails at once; the next call opens a fresh connection, so the backend recovers by itself once
// the database is back). A commit whose connection breaks while committing also reports
// "unavailable": it may or may not have been applied, never partly. "failed-precondition" at
// open when the database holds a newer layout or does not use UTF-8.
//
// Threads: every member may be called from any thread; calls share a small pool of connections.
// Listener callbacks run one at a time on the backend's own notifier thread.
#include <QString>
#include <memory>
#include <vector>

#include "platform/docstore/query.h"
#include "platform/plugins/database_backend.h"

namespace zel::pgstore {

struct PostgresOptions {
  // Most connections open at once for calls (the listening connection is extra).
  int maxConnections = 8;
  // How long a call waits for one of them to come free before "unavailable" (a database that
  // stopped answering must not hold every calling thread for good).
  int connectionWaitMs = 10000;
  // Indexes made sure of at open (created when missing, existing ones stay).
  std::vector<docstore::IndexSpec> indexes = docstore::defaultIndexes();
  // Commits whose documents this process knows go in one round trip (see above); off, every
  // commit reads its documents first (two round trips), as benchmarks compare.
  bool oneTripCommits = true;
};

class PostgresBackend : public plugins::DatabaseBackend {
 public:
  // `conninfo` is a libpq connection string or URI ("postgresql://host/db",
  // "host=/run/sock port=5432 dbname=zelvano"). Creates the tables and indexes when missing.
  // Throws CloudException("unavailable") when the database cannot be reached.
  static std::shared_ptr<PostgresBackend> open(const QString& conninfo, PostgresOptions options = {});
  ~PostgresBackend() override;
  PostgresBackend(const PostgresBackend&) = delete;
  PostgresBackend& operator=(const PostgresBackend&) = delete;

  void validateDocumentPath(const QString& path) const override;
  void validateCollectionPath(const QString& path) const override;
  plugins::StoredDocument get(const QString& path) override;
  std::vector<plugins::StoredDocument> query(const plugins::QuerySpec& query) override;
  Value aggregate(const plugins::QuerySpec& query, plugins::AggregateKind kind, const QString& field) override;
  Timestamp commit(const std::vector<plugins::WriteSpec>& writes, const plugins::CommitGuard& guard) override;
  // The guard's known reads are locked (shared) and read in the commit's first round trip.
  Timestamp commitReading(const std::vector<plugins::WriteSpec>& writes, const plugins::CommitGuard& guard,
                          const QStringList& guardReads) override;
  Cancel listenDocument(const QString& path, std::function<void(const plugins::StoredDocument&)> onSnapshot,
                        ErrorCallback onError) override;
  Cancel listenQuery(const plugins::QuerySpec& query,
                     std::function<void(const std::vector<plugins::StoredDocument>&)> onSnapshot,
                     ErrorCallback onError) override;
  QString newDocumentId() override;

  // Bulk load for imports and tools: any number of plain sets (no preconditions; write markers
  // allowed) in one transaction with one commit time, all or nothing. Other commits wait
  // while it runs; reads go on and see the documents before it or all of them after it.
  Timestamp importDocuments(const std::vector<plugins::WriteSpec>& sets);

  // How the database would run the query when scans are a last resort (EXPLAIN's text), so
  // that tests and tools can see which index serves a shape.
  QString explain(const plugins::QuerySpec& query);

  // How this backend's commits went so far, for tests and benchmarks: in one round trip, and
  // one-trip attempts whose check failed (made in two round trips after all) on a document
  // another server had changed, or on the clock.
  struct CommitPaths {
    uint64_t oneTrip = 0;
    uint64_t staleDocuments = 0;
    uint64_t clockMisses = 0;
  };
  CommitPaths commitPaths() const;

  // Tests only: from now on the first `attempts` attempts of every commit fail as a deadlock
  // would, before they reach the database, so that a test can count the retries.
  void failCommitAttemptsForTesting(int attempts);
  // Tests only: the next commit's connection is cut, as the death of this process would cut it,
  // once all of its last round trip but the COMMIT has reached the database (`beforeCommit`), or
  // once the COMMIT has too (before any answer has come back).
  void cutNextCommitForTesting(bool beforeCommit);

  struct Impl;

 private:
  explicit PostgresBackend(std::shared_ptr<Impl> impl);
  // Shared with the notifier thread, which may outlive the backend by the callback it runs.
  std::shared_ptr<Impl> impl_;
};

}  // namespace zel::pgstore
