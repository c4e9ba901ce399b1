#pragma once
// A thin owner of one SQLite connection and its prepared statements. Values only ever reach
// SQL as bound parameters; every failure becomes a CloudException so that callers never see a
// raw result code.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

struct sqlite3;
struct sqlite3_stmt;

namespace zel::identity {

class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binding is 1-based, as in SQLite. Each returns *this so calls can be chained.
  Statement& bind(int index, const QString& text);
  Statement& bind(int index, const QByteArray& blob);
  Statement& bind(int index, int64_t number);
  Statement& bindNull(int index);
  // A null for an empty optional.
  Statement& bind(int index, const std::optional<QString>& text);

  // Steps once: true while a row is available.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  QString text(int column) const;
  std::optional<QString> optionalText(int column) const;
  QByteArray blob(int column) const;
  int64_t integer(int column) const;
  bool isNull(int column) const;

 private:
  [[noreturn]] void fail(const char* what) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  // Opens (creating when missing) the file with WAL journaling, foreign keys and a busy
  // timeout, so that the console and a running app can share it.
  explicit Database(const QString& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return db_; }
  void exec(const char* sql);
  int changes() const;

 private:
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE … COMMIT, rolled back when left by an exception. Immediate, so that two
// processes never both read and then collide on the write lock half-way through.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  void commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace zel::identity
