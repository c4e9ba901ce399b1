#pragma once
// The document-database client the services call: references to collections and documents,
// queries, reads, live snapshots, writes, aggregates, write batches and transactions.
//
// Every call travels as a method call over the default cloud app's messenger (or the one a
// Firestore was made with) to the host's database plug-in; failures come back as
// CloudException with the plug-in's code ("permission-denied", "not-found", ...).
//
// References, queries and snapshots are small values, cheap to copy. Asynchronous members copy
// what they need before their first suspension, so calling them on temporaries is safe:
//   auto snap = co_await Firestore::instance().collection("exams").doc(id).get();
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/stream.h"
#include "platform/base/task.h"
#include "platform/base/value.h"
#include "platform/engine/messenger.h"

namespace zel::cloud {

class CollectionReference;
class DocumentReference;
class Firestore;
class Transaction;
class WriteBatch;

// Where a read may be answered from. This client keeps no cache: every read is a server read.
enum class Source { Default, Server };

namespace detail {
struct FirestoreCore;
}

class Firestore {
 public:
  // The default cloud app's database (CloudApp::messenger(), looked up at each call).
  Firestore() = default;
  static Firestore instance() { return Firestore(); }
  // A database reached over this messenger (tests, second windows).
  explicit Firestore(engine::Messenger* messenger);

  CollectionReference collection(const QString& path) const;
  DocumentReference doc(const QString& path) const;
  WriteBatch batch() const;

  // Runs fn as a transaction: its reads go to the store and record each document's version;
  // its writes are queued and committed together, only if none of the documents read has
  // changed meanwhile. On such a conflict fn runs again, at most maxAttempts times within
  // 30 seconds; then the conflict error reaches the caller. An exception thrown by fn ends
  // the transaction without writing and reaches the caller unchanged.
  template <typename T>
  QCoro::Task<T> runTransaction(std::function<QCoro::Task<T>(Transaction&)> fn, int maxAttempts = 5) const;

  // The messenger calls go over; throws CloudException("no-app") when there is none.
  engine::Messenger* messenger() const;
  // A method call on the database channel.
  QCoro::Task<Value> call(const QString& method, const Value& args) const;

  static constexpr int kTransactionTimeBudgetMs = 30000;

 private:
  std::shared_ptr<const detail::FirestoreCore> core_;  // null: the default app
};

// One document read (or the absence of one).
class DocumentSnapshot {
 public:
  DocumentSnapshot() = default;

  QString id() const;
  const QString& path() const { return path_; }
  bool exists() const { return exists_; }
  // The document's data; empty when it does not exist.
  const Value::Map& data() const { return data_; }
  // The field under key, or null when absent.
  const Value& operator[](const QString& key) const;
  const Value& operator[](const char* key) const { return (*this)[QString::fromUtf8(key)]; }
  const Value& get(const QString& key) const { return (*this)[key]; }
  DocumentReference reference() const;
  // The document's version (zero when it does not exist).
  Timestamp updateTime() const { return updateTime_; }
  Timestamp createTime() const { return createTime_; }

  // Reads a document as the database channel sends it.
  static DocumentSnapshot fromValue(const Firestore& db, const Value& v);

 private:
  Firestore db_;
  QString path_;
  bool exists_ = false;
  Value::Map data_;
  Timestamp updateTime_;
  Timestamp createTime_;
};

class QuerySnapshot {
 public:
  QuerySnapshot() = default;
  explicit QuerySnapshot(std::vector<DocumentSnapshot> docs) : docs_(std::move(docs)) {}
  const std::vector<DocumentSnapshot>& docs() const { return docs_; }
  size_t size() const { return docs_.size(); }
  bool empty() const { return docs_.empty(); }

  static QuerySnapshot fromValue(const Firestore& db, const Value& v);

 private:
  std::vector<DocumentSnapshot> docs_;
};

// A query over one collection: equality filters, one ordering, paging, a limit.
class Query {
 public:
  Query where(const QString& field, const Value& isEqualTo) const;
  // Documents without the field take no part in an ordered query.
  Query orderBy(const QString& field, bool descending = false) const;
  Query orderByDocumentId(bool descending = false) const;
  Query limit(int64_t n) const;
  // Results start after this document's place in the ordering.
  Query startAfterDocument(const DocumentSnapshot& doc) const;
  Query startAfterDocument(const QString& documentId) const;
  // Only these top-level fields in the results (the documents' other fields are left out).
  Query select(const QStringList& fields) const;

  QCoro::Task<QuerySnapshot> get(Source source = Source::Default) const;
  // The first event carries the current result, each later one the whole new result.
  Stream<QuerySnapshot> snapshots() const;
  // Aggregates: the number of matching documents, and the sum of a numeric field (nullopt when
  // no matching document holds a number there).
  QCoro::Task<int64_t> count() const;
  QCoro::Task<std::optional<double>> sum(const QString& field) const;

  const Firestore& firestore() const { return db_; }
  // The query as the database channel takes it.
  Value toValue() const;

 protected:
  Query(Firestore db, QString collectionPath) : db_(std::move(db)), collection_(std::move(collectionPath)) {}

  Firestore db_;
  QString collection_;

 private:
  struct Filter {
    QString field;
    Value value;
  };
  std::vector<Filter> filters_;
  QString orderBy_;
  bool descending_ = false;
  bool orderByDocumentId_ = false;
  std::optional<QString> startAfter_;
  std::optional<int64_t> limit_;
  std::optional<QStringList> select_;
};

class CollectionReference : public Query {
 public:
  CollectionReference(Firestore db, QString path) : Query(std::move(db), std::move(path)) {}
  QString id() const;
  const QString& path() const { return collection_; }
  DocumentReference doc(const QString& id) const;
  // A new document reference with a generated id (20 letters and digits, secure random).
  DocumentReference doc() const;
  // Creates a document with a generated id.
  QCoro::Task<DocumentReference> add(const Value::Map& data) const;
};

class DocumentReference {
 public:
  DocumentReference(Firestore db, QString path) : db_(std::move(db)), path_(std::move(path)) {}
  QString id() const;
  const QString& path() const { return path_; }
  CollectionReference parent() const;
  CollectionReference collection(const QString& subPath) const;
  const Firestore& firestore() const { return db_; }

  QCoro::Task<DocumentSnapshot> get(Source source = Source::Default) const;
  Stream<DocumentSnapshot> snapshots() const;
  // Replaces the document, or with merge creates it / adds and replaces the given keys only.
  QCoro::Task<> set(const Value::Map& data, bool merge = false) const;
  // Replaces the given keys; the document must exist ("not-found" otherwise).
  QCoro::Task<> update(const Value::Map& data) const;
  // Removes the document (a missing one is fine).
  QCoro::Task<> delete_() const;
  QCoro::Task<> remove() const { return delete_(); }

  friend bool operator==(const DocumentReference& a, const DocumentReference& b) { return a.path_ == b.path_; }

 private:
  Firestore db_;
  QString path_;
};

// Writes committed together, atomically.
class WriteBatch {
 public:
  static constexpr int kMaxOperations = 400;

  explicit WriteBatch(Firestore db) : db_(std::move(db)) {}
  WriteBatch& set(const DocumentReference& ref, const Value::Map& data, bool merge = false);
  WriteBatch& update(const DocumentReference& ref, const Value::Map& data);
  // An update only of the document as it was read: when it changed or went since its last
  // update at `readUpdateTime`, the whole batch fails with "failed-precondition" and writes
  // nothing.
  WriteBatch& update(const DocumentReference& ref, const Value::Map& data, Timestamp readUpdateTime);
  WriteBatch& delete_(const DocumentReference& ref);
  WriteBatch& remove(const DocumentReference& ref) { return delete_(ref); }
  int size() const { return static_cast<int>(writes_.size()); }
  // More than kMaxOperations writes is refused with "invalid-argument" before anything is sent.
  QCoro::Task<> commit() const;

 private:
  Firestore db_;
  Value::List writes_;
};

// Handed to a transaction function. Reads should come before writes.
class Transaction {
 public:
  explicit Transaction(Firestore db) : db_(std::move(db)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  QCoro::Task<DocumentSnapshot> get(const DocumentReference& ref);
  Transaction& set(const DocumentReference& ref, const Value::Map& data, bool merge = false);
  Transaction& update(const DocumentReference& ref, const Value::Map& data);
  Transaction& delete_(const DocumentReference& ref);
  Transaction& remove(const DocumentReference& ref) { return delete_(ref); }

  // The commit: a check that every document read is unchanged, then the writes.
  Value::List commitWrites() const;
  bool hasWrites() const { return !writes_.empty(); }

 private:
  struct Read {
    QString path;
    bool exists = false;
    Timestamp updateTime;
  };
  Firestore db_;
  std::vector<Read> reads_;
  Value::List writes_;
};

namespace detail {

// Conflict codes after which a transaction runs again.
bool isTransactionConflict(const QString& code);

template <typename T>
QCoro::Task<T> runTransactionImpl(Firestore db, std::function<QCoro::Task<T>(Transaction&)> fn, int maxAttempts) {
  QElapsedTimer clock;
  clock.start();
  std::exception_ptr conflict;
  for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
    if (attempt > 1 && clock.elapsed() >= Firestore::kTransactionTimeBudgetMs) break;
    Transaction tx(db);
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    // An exception from fn passes through untouched: no write has been sent.
    if constexpr (std::is_void_v<T>) {
      co_await fn(tx);
      result = true;
    } else {
      T value = co_await fn(tx);
      result.emplace(std::move(value));
    }
    bool retry = false;
    if (tx.hasWrites()) {
      Value::Map args;
      args[QStringLiteral("writes")] = Value(tx.commitWrites());
      try {
        co_await db.call(QStringLiteral("commit"), Value(std::move(args)));
      } catch (const CloudException& e) {
        if (!isTransactionConflict(e.code())) throw;
        conflict = std::current_exception();
        retry = true;
      }
    }
    if (!retry) {
      if constexpr (std::is_void_v<T>) {
        co_return;
      } else {
        co_return std::move(*result);
      }
    }
    if (attempt == maxAttempts) break;
    // A short pause lets the competing writer finish before the next attempt reads again.
    const int pauseMs = 10 * attempt;
    co_await delay(pauseMs);
  }
  if (conflict) std::rethrow_exception(conflict);
  throw CloudException(QStringLiteral("aborted"), QStringLiteral("The transaction could not be committed."));
}

}  // namespace detail

template <typename T>
QCoro::Task<T> Firestore::runTransaction(std::function<QCoro::Task<T>(Transaction&)> fn, int maxAttempts) const {
  return detail::runTransactionImpl<T>(*this, std::move(fn), maxAttempts);
}

}  // namespace zel::cloud
