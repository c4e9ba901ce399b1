#pragma once
// Where the identity service keeps its tables: one connection-like handle per service, behind
// which lies either a SQLite file (the embedded app, the console, a single server) or a
// PostgreSQL database shared by several servers (platform/pgstore/postgres_identity.h).
//
// The service writes one SQL text for both: `?` placeholders, portable types, `INSERT … ON
// CONFLICT DO NOTHING`, and `rowid` to keep the order providers were added in (the PostgreSQL
// tables carry a column of that name). Values only ever reach SQL as bound parameters.
//
// A Transaction serialises writers across every process on the store, as SQLite's BEGIN
// IMMEDIATE does, so a read-then-write inside one (an e-mail's uniqueness, a token's single
// use) never races another process. Failures are CloudExceptions: "unavailable" when the
// store cannot be reached or stays locked, "resource-exhausted" when its disk is full (as the
// document store says it), "internal-error" otherwise.
//
// Threads: a Database and its statements belong to one thread at a time (the service's lock
// guarantees it); different Databases may be used at once.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

namespace zel::identity {

// The layout of the identity tables; a store written with a higher one is refused.
constexpr int kIdentitySchemaVersion = 1;

// One prepared statement: parameters bound (1-based), then stepped through its rows.
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual void bindText(int index, const QString& text) = 0;
  virtual void bindBlob(int index, const QByteArray& blob) = 0;
  virtual void bindInteger(int index, int64_t number) = 0;
  virtual void bindNull(int index) = 0;
  // True while a row is available.
  virtual bool step() = 0;
  virtual QString text(int column) const = 0;
  virtual QByteArray blob(int column) const = 0;
  virtual int64_t integer(int column) const = 0;
  virtual bool isNull(int column) const = 0;
};

class Database {
 public:
  virtual ~Database() = default;
  virtual std::unique_ptr<Cursor> prepare(const char* sql) = 0;
  // Rows changed by the last statement that ran to completion.
  virtual int changes() const = 0;
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() noexcept = 0;
  // Creates the tables when missing; "unavailable" for a store of a newer layout.
  virtual void prepareSchema() = 0;
};

class Statement {
 public:
  Statement(Database& db, const char* sql) : cursor_(db.prepare(sql)) {}

  // Binding is 1-based. Each returns *this so calls can be chained.
  Statement& bind(int index, const QString& text) { return cursor_->bindText(index, text), *this; }
  Statement& bind(int index, const QByteArray& blob) { return cursor_->bindBlob(index, blob), *this; }
  Statement& bind(int index, int64_t number) { return cursor_->bindInteger(index, number), *this; }
  Statement& bindNull(int index) { return cursor_->bindNull(index), *this; }
  // A null for an empty optional.
  Statement& bind(int index, const std::optional<QString>& text) { return text ? bind(index, *text) : bindNull(index); }

  bool step() { return cursor_->step(); }
  // Runs a statement that returns no rows.
  void run() {
    while (step()) {
    }
  }

  QString text(int column) const { return cursor_->text(column); }
  std::optional<QString> optionalText(int column) const {
    if (isNull(column)) return std::nullopt;
    return text(column);
  }
  QByteArray blob(int column) const { return cursor_->blob(column); }
  int64_t integer(int column) const { return cursor_->integer(column); }
  bool isNull(int column) const { return cursor_->isNull(column); }

 private:
  std::unique_ptr<Cursor> cursor_;
};

// begin … commit, rolled back when left by an exception.
class Transaction {
 public:
  explicit Transaction(Database& db) : db_(db) { db_.begin(); }
  ~Transaction() {
    if (!done_) db_.rollback();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    db_.commit();
    done_ = true;
  }

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace zel::identity
