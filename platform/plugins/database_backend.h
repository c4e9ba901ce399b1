#pragma once
// The one seam between the document-database plug-in and whatever keeps the documents.
//
// The plug-in owns the channel protocol and the access rules; a backend owns storage,
// queries, atomic commits and change notification. The embedded SQLite store is the first
// backend; a remote one must be able to slot in without the rules or the protocol changing.
//
// Errors are CloudException with the codes the app tests: "invalid-argument" for a bad path
// or write, "not-found" for an update of a missing document, "aborted" when a precondition
// no longer holds (a transaction met a concurrent change), "unavailable" for storage faults.
// A commit's guard runs before "not-found" and a failed precondition are reported: what the
// guard refuses must not tell the caller whether a document exists.
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/value.h"

namespace zel::plugins {

// One document as stored, or the absence of one at a path.
struct StoredDocument {
  QString path;  // full document path, e.g. "exams/e1/questions/q1"
  bool exists = false;
  Value::Map data;
  Timestamp createTime;
  Timestamp updateTime;

  // Last segment of the path.
  QString id() const;
  // The field under key, or null when absent (or when the document does not exist).
  const Value& field(const QString& key) const;
  bool has(const QString& key) const { return exists && data.count(key) > 0; }
};

struct QueryFilter {
  QString field;
  Value value;  // equality is the only operator the app uses
};

struct QuerySpec {
  QString collection;  // full collection path, e.g. "attempts" or "users/u1/sessions"
  std::vector<QueryFilter> filters;
  QString orderBy;  // empty: no field ordering
  bool descending = false;
  bool orderByDocumentId = false;
  std::optional<QString> startAfterId;  // paging in document-id order
  std::optional<int64_t> limit;
  // When set, only these top-level fields are wanted. A backend may return more; keepOnly
  // trims a result to them.
  std::optional<QStringList> select;
};

// Removes from each document the fields `select` does not name (nothing when it is unset).
void keepOnly(std::vector<StoredDocument>& docs, const std::optional<QStringList>& select);

enum class WriteOp {
  Set,     // replace the whole document
  Merge,   // create, or add and replace the given keys only
  Update,  // the document must exist; replace the given keys
  Delete,  // remove (a missing document is fine)
  Verify,  // write nothing; only check the precondition (a transaction's read-only documents)
};

struct Precondition {
  enum class Kind { None, MustNotExist, UpdateTimeEquals };
  Kind kind = Kind::None;
  Timestamp updateTime;
};

struct WriteSpec {
  WriteOp op = WriteOp::Set;
  QString path;
  Value::Map data;  // may hold the write sentinels
  Precondition precondition;
};

// One document as a commit changes it. A missing document is nullopt on either side.
struct DocumentChange {
  QString path;
  std::optional<Value::Map> before;
  std::optional<Value::Map> after;  // server timestamps filled with the commit time
  // Top-level keys this commit sets to its own server time (written with the server-time
  // marker, not with a timestamp the client chose).
  std::set<QString> serverTimeFields;
};

// What a commit guard sees, from inside the commit: nothing else can change the store
// between the guard's reads and the commit's writes.
class CommitView {
 public:
  virtual ~CommitView() = default;
  // The state of any document before this commit.
  virtual StoredDocument read(const QString& path) const = 0;
  virtual Timestamp commitTime() const = 0;
  // Every document the commit writes, in write order (Verify writes excluded).
  virtual const std::vector<DocumentChange>& changes() const = 0;
  // The documents of a collection before this commit, in document-id order, each holding only
  // the fields named (every field when `fields` is empty). Each one's version is part of what
  // the commit checks, like a read.
  virtual std::vector<StoredDocument> list(const QString& collectionPath, const QStringList& fields) const = 0;
};

// Throws (normally CloudException "permission-denied") to abandon the commit unwritten.
using CommitGuard = std::function<void(const CommitView&)>;

enum class AggregateKind { Count, Sum };

class DatabaseBackend {
 public:
  virtual ~DatabaseBackend() = default;

  // Throw CloudException("invalid-argument") when the text is not a well-formed path of
  // that kind (empty segments, "." or "..", control characters, wrong segment count...).
  virtual void validateDocumentPath(const QString& path) const = 0;
  virtual void validateCollectionPath(const QString& path) const = 0;

  virtual StoredDocument get(const QString& path) = 0;
  virtual std::vector<StoredDocument> query(const QuerySpec& query) = 0;
  // Count: an integer. Sum: an integer or decimal, null when nothing was summed.
  virtual Value aggregate(const QuerySpec& query, AggregateKind kind, const QString& field) = 0;

  // Applies the writes atomically (all or nothing) after running guard and checking their
  // preconditions (the guard first, see above); returns the commit time.
  virtual Timestamp commit(const std::vector<WriteSpec>& writes, const CommitGuard& guard) = 0;
  // As commit, naming documents the guard will read whatever the writes are (the caller's
  // profile, say): a backend whose every read is a round trip may read them with the commit's
  // own first reads, under the same locks. What the guard sees is the same either way.
  virtual Timestamp commitReading(const std::vector<WriteSpec>& writes, const CommitGuard& guard, const QStringList& guardReads) {
    (void)guardReads;
    return commit(writes, guard);
  }

  // As commitReading, answered through `done` instead of blocking the caller: a backend whose
  // commits wait their turn (the server's lanes) may return at once and finish the commit on
  // another thread, so that the caller's thread serves other calls meanwhile. done is called
  // exactly once, from whichever thread finished the commit, when it landed (error null, the
  // commit time) or failed (the error commitReading would have thrown); it must not throw.
  // The backend keeps writes and guard as long as it needs them, so whatever the guard uses it
  // must own, not borrow from the caller's stack. This never throws. The default commits at
  // once on the caller's thread.
  using CommitDone = std::function<void(std::exception_ptr error, Timestamp at)>;
  virtual void commitAsync(std::shared_ptr<const std::vector<WriteSpec>> writes, CommitGuard guard, QStringList guardReads,
                           CommitDone done) {
    Timestamp at;
    try {
      at = commitReading(*writes, guard, guardReads);
    } catch (...) {
      done(std::current_exception(), {});
      return;
    }
    done(nullptr, at);
  }

  // Live snapshots: the first call carries the current state, later calls the whole new state
  // after each change (also of commits made by other processes). Callbacks may come from any
  // thread. The returned function stops the listener; after it returns no callback runs.
  using Cancel = std::function<void()>;
  using ErrorCallback = std::function<void(const CloudException&)>;
  virtual Cancel listenDocument(const QString& path, std::function<void(const StoredDocument&)> onSnapshot,
                                ErrorCallback onError) = 0;
  virtual Cancel listenQuery(const QuerySpec& query,
                             std::function<void(const std::vector<StoredDocument>&)> onSnapshot,
                             ErrorCallback onError) = 0;

  // A fresh document id from the secure random source.
  virtual QString newDocumentId() = 0;
};

}  // namespace zel::plugins
