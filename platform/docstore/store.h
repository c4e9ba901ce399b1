#pragma once
// The document store engine: documents keyed by path, kept in one SQLite file per store.
//
// Thread safety: every member may be called from any thread. Writes and index changes are
// serialised on the store's writer connection. Commits that arrive while it is busy queue and
// are then written together, in the order they came, as one SQLite write transaction (a group
// of at most a few hundred writes), each commit in a savepoint of its own: each keeps its own
// commit time (distinct and increasing in that order) and its own outcome, and one that fails
// (a conflict, a precondition, a missing document, a bad write) is rolled back alone while the
// others land; a failure of the file itself (full disk, I/O error) fails every commit of the
// group and writes none of it. Reads outside a transaction (get, query, count, sum), and the
// reads of a transaction's optimistic attempts, run on a small pool of read-only connections
// of their own (OpenOptions::readers), beside the writer and each other: a commit in progress
// holds up no read. Each such call reads one committed state in a read transaction of its own
// that ends before the call returns, so a read that starts after a commit returned sees it, and
// no read holds the log back from the checkpoint for longer than the call. A transaction's
// commit checks every version its attempt read, so the reads of one attempt need not share one
// state; a locked attempt reads on the writer, inside the write transaction it holds. Two more
// connections work beside them: one evaluates the listeners (so their queries never hold up a
// commit), one copies the write-ahead log into the file. Closing the store closes them all.
// Several Store objects (in this process or in others, e.g. a second
// app window) may open the same file: writes are atomic per commit, transactions stay
// serialisable, and listeners see every commit whichever process made it.
//
// Errors are CloudException with one of these codes:
//   "invalid-argument"    bad path, id, query, data or batch (nothing written)
//   "not-found"           update of a missing document
//   "failed-precondition" a write's precondition does not hold (nothing written); a store
//                         written by a newer version; a write started inside a locked
//                         transaction function
//   "aborted"             a transaction still conflicted after its last attempt
//   "deadline-exceeded"   a transaction ran out of its time budget
//   "unavailable"         the file cannot be opened (missing folder, no access) or stays
//                         locked by another program beyond the busy timeout
//   "resource-exhausted"  the disk is full (nothing written); the store copies its log into
//                         the file and cuts it back (giving up, if it must, the reserve of one
//                         checkpoint's size it keeps beside the file for that), and writes
//                         succeed again once there is room, without opening the store anew
//   "data-loss"           the file is damaged or is not a store; it is never reset
//   "internal"            any other SQLite failure
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/value.h"
#include "platform/docstore/paths.h"
#include "platform/docstore/query.h"
#include "platform/docstore/snapshot.h"
#include "platform/docstore/write.h"

namespace zel::docstore {

struct OpenOptions {
  // Create the file when it does not exist (its folder must exist).
  bool create = true;
  // How long a call waits for another process's write lock before "unavailable".
  int busyTimeoutMs = 5000;
  // How often the store looks for commits of other processes (for listeners).
  int pollIntervalMs = 50;
  // Page cache of the connection, in KiB.
  int cacheKib = 32768;
  // Read-only connections for the reads outside transactions, opened as reads need them
  // (after the indexes below are made). A read finding all of them busy waits for one; 0 runs
  // every read on the writer connection, behind the commits.
  int readers = 4;
  // Indexes to make sure of at open (created and filled when missing; existing ones stay).
  std::vector<IndexSpec> indexes = defaultIndexes();
  // When the write-ahead log holds this many pages after a commit, a thread of the store
  // copies them into the file (a checkpoint) on a connection of its own, so that no commit
  // waits for that copy and its flush to disk. A commit that finds the log this many times
  // over (the thread cannot keep up) checkpoints itself, as SQLite would: so the log stays
  // within four times this (8 MB of 4 KB pages), unless a long read holds it.
  int checkpointPages = 500;
};

struct TransactionOptions {
  int maxAttempts = 5;
  std::chrono::milliseconds timeBudget{30000};
  // After a conflict, run the next attempts while holding the store's write lock, so a
  // transaction on a hot document cannot starve behind other writers. While such an attempt
  // runs, other writers (threads and processes) wait for it; the function must not write
  // through the Store directly. false = purely optimistic attempts.
  bool lockOnRetry = true;
};

class Store;

// Handed to a transaction function: reads record the version they saw, writes are queued
// and applied only when the function returns, if nothing read has changed meanwhile.
// All reads must come before the first write ("invalid-argument" otherwise).
class Transaction {
 public:
  DocumentSnapshot get(const QString& documentPath);
  // Whether the document exists and its version, without its data (empty); checked at commit
  // like a get. A later get of the same document reads its data.
  DocumentSnapshot head(const QString& documentPath);
  // head() of each document, in the order given, read together (one read transaction of one
  // reader instead of one each).
  std::vector<DocumentSnapshot> heads(const std::vector<QString>& documentPaths);
  // get() of each document, in the order given, read together as heads() reads.
  std::vector<DocumentSnapshot> getAll(const std::vector<QString>& documentPaths);
  // The documents a query yields now; each one's version is checked at commit like a get
  // (a document the query did not yield is not: an insert meanwhile goes unnoticed). With a
  // field selection the documents hold only those fields.
  QuerySnapshot query(const Query& query);
  // Takes a document read from this store beside the transaction (Store::get, on any thread)
  // as read by it: its version is checked at commit like a get's, so the transaction lands only
  // if the document is still as it was read. Lets a caller read many documents in parallel for
  // one transaction. Returns the document as the transaction holds it: the one handed in,
  // except for a document the transaction has read already (what it read), and in an attempt
  // holding the write lock (a retry), which checks nothing at commit and so reads it again.
  DocumentSnapshot adoptRead(const DocumentSnapshot& snapshot);
  Transaction& set(const QString& path, Value data);
  Transaction& merge(const QString& path, Value data);
  Transaction& update(const QString& path, Value data);
  Transaction& remove(const QString& path);
  // Queues a write the caller has already passed through mutate::check.
  Transaction& queueChecked(Write write);
  // Which attempt this is, from 1.
  int attempt() const { return attempt_; }

 private:
  friend class Store;
  struct Impl;
  Transaction(Store& store, int attempt, bool locked) : store_(store), attempt_(attempt), locked_(locked) {}
  Transaction& queue(Write w);
  Store& store_;
  int attempt_;
  bool locked_;
  std::map<QString, std::optional<Timestamp>> reads_;  // path -> version seen (nullopt = missing)
  // The data of the documents read, so that the commit need not decode them a second time
  // when their version shows they are unchanged.
  std::map<QString, Value> readData_;
  std::vector<Write> writes_;
};

// Keeps a listener alive; removing it (or destroying the registration) guarantees that no
// callback of it runs afterwards, unless called from inside that listener's own callback.
class ListenerRegistration {
 public:
  ListenerRegistration() = default;
  ListenerRegistration(ListenerRegistration&& other) noexcept;
  ListenerRegistration& operator=(ListenerRegistration&& other) noexcept;
  ListenerRegistration(const ListenerRegistration&) = delete;
  ListenerRegistration& operator=(const ListenerRegistration&) = delete;
  ~ListenerRegistration();
  void remove();
  bool active() const;

 private:
  friend class Store;
  struct Hub;
  ListenerRegistration(std::weak_ptr<Hub> hub, uint64_t id) : hub_(std::move(hub)), id_(id) {}
  std::weak_ptr<Hub> hub_;
  uint64_t id_ = 0;
};

using DocumentCallback = std::function<void(const DocumentSnapshot&)>;
using QueryCallback = std::function<void(const QuerySnapshot&)>;
// Called once when a listener fails (e.g. the file became unreadable); the listener ends.
using ErrorCallback = std::function<void(const CloudException&)>;

class Store : public std::enable_shared_from_this<Store> {
 public:
  // Opens (or creates) the store file. Throws CloudException ("unavailable", "data-loss",
  // "failed-precondition") when the file cannot serve as a store; never resets a file.
  static std::shared_ptr<Store> open(const QString& file, OpenOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const QString& file() const;

  // --- reads
  DocumentSnapshot get(const QString& documentPath);
  // get() of each document, in the order given, in one read transaction of one reader (one
  // committed state for all of them, and one wait for a reader instead of one each). A bad
  // path fails the whole call, as get() would fail on it.
  std::vector<DocumentSnapshot> getAll(const std::vector<QString>& documentPaths);
  QuerySnapshot query(const Query& query);
  // Number of documents the query yields (its limit included).
  int64_t count(const Query& query);
  // Sum of the numeric values of `field` over the query's documents: an integer while every
  // summed value is an integer and the total fits, else a decimal; nullopt when no document
  // holds a number there.
  std::optional<Value> sum(const Query& query, const QString& field);
  // How the store will run a query, e.g. "index attempts(studentId,startedAt)" or
  // "scan attempts"; for tests and tools.
  QString explain(const Query& query);

  // --- writes
  // Applies all writes atomically (at most kMaxWritesPerCommit) with one commit time.
  CommitResult commit(const std::vector<Write>& writes);
  CommitResult commit(const WriteBatch& batch) { return commit(batch.writes()); }
  // Bulk load for imports and tools: any number of plain sets (no preconditions, sentinels
  // allowed) in one SQLite transaction; listeners are told once at the end.
  CommitResult importDocuments(const std::vector<Write>& sets);

  // Runs `fn` as a transaction (see Transaction) and retries it on conflict. An exception
  // thrown by `fn` ends the transaction without writing and reaches the caller unchanged.
  CommitResult runTransaction(const std::function<void(Transaction&)>& fn, TransactionOptions options = {});

  // --- listeners: the first event is the current state, each later event the whole new state,
  // sent only when the result changed (existence or data; a new version alone is no change).
  // Each event is a state the store had after a whole commit, and a later event never shows
  // an older state; commits close together may come as one event. Callbacks run one at a time
  // on the store's notifier thread, never while the store's lock is held, so they may call
  // the store. Commits of this Store notify at once, commits of
  // other connections to the file within about pollIntervalMs. A commit of this Store wakes a
  // document's listeners only when it wrote that document, a query's listeners when it wrote
  // the query's collection; a commit of another connection (which tells only the collections
  // it wrote) or one writing thousands of documents wakes every listener of its collections.
  ListenerRegistration listenDocument(const QString& documentPath, DocumentCallback onNext,
                                      ErrorCallback onError = {});
  ListenerRegistration listenQuery(const Query& query, QueryCallback onNext, ErrorCallback onError = {});

  // --- indexes
  // Creates and fills the index if the file does not have it yet.
  void ensureIndex(const IndexSpec& spec);
  std::vector<IndexSpec> indexes();

  // What the connection runs with, read back from SQLite ("wal" and the synchronous level,
  // 1 = NORMAL, 2 = FULL): the durability promise above rests on them, so tests pin them.
  struct Durability {
    QString journalMode;
    int synchronous = -1;
  };
  Durability durability();

  // How the writer has worked so far, for tests and benchmarks: the commits it took together
  // into one write transaction count as one group. Now: `writing` commits are in the group
  // being written, `waiting` ones queued for the next.
  struct WriterStats {
    uint64_t groups = 0;
    uint64_t commits = 0;
    int writing = 0;
    int waiting = 0;
  };
  WriterStats writerStats();

  struct Impl;

 private:
  friend class Transaction;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zel::docstore
