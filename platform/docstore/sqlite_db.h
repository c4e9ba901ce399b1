#pragma once
// A thin layer over one SQLite connection: cached prepared statements with bound parameters
// only, and SQLite failures turned into CloudException with the store's codes.
#include <QByteArray>
#include <QString>
#include <sqlite3.h>
#include <functional>
#include <string>
#include <unordered_map>

namespace zel::docstore::sql {

class Db;

// A cached statement borrowed for one use; reset (and its read lock released) on scope exit.
class Stmt {
 public:
  Stmt(Db& db, sqlite3_stmt* s) : db_(db), s_(s) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, const QString& text);
  Stmt& bindText(int i, const QByteArray& utf8);
  Stmt& bindBlob(int i, const QByteArray& bytes);
  // True while rows come; false when done.
  bool step();
  void run();

  int64_t int64(int col) const { return sqlite3_column_int64(s_, col); }
  QString text(int col) const;
  const char* blob(int col) const { return static_cast<const char*>(sqlite3_column_blob(s_, col)); }
  int bytes(int col) const { return sqlite3_column_bytes(s_, col); }
  bool isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

 private:
  Db& db_;
  sqlite3_stmt* s_;
};

class Db {
 public:
  // Opens the file; throws CloudException on failure.
  Db(const QString& file, bool create, int busyTimeoutMs);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Stmt prepare(const std::string& sql);
  void exec(const char* sql);
  int64_t scalar(const char* sql);
  sqlite3* handle() const { return db_; }
  int64_t pageSize() const;
  // Called (before the throw) when a statement fails for want of disk, e.g. to free the log.
  void onFull(std::function<void()> f) { onFull_ = std::move(f); }
  [[noreturn]] void fail(int rc, const char* during) const;

 private:
  QString file_;
  int busyTimeoutMs_;
  sqlite3* db_ = nullptr;
  std::function<void()> onFull_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace zel::docstore::sql
