#pragma once
// The identity tables in a SQLite file: what the embedded app, the console and a single server
// open. Transactions are BEGIN IMMEDIATE, so that two processes never both read and then
// collide on the write lock half-way through; a busy timeout lets the console and a running app
// share the file.
#include <QString>

#include "platform/identity/identity_db.h"

struct sqlite3;

namespace zel::identity {

class SqliteDatabase : public Database {
 public:
  // Opens (creating when missing) the file with WAL journaling, foreign keys and a busy
  // timeout.
  explicit SqliteDatabase(const QString& path);
  ~SqliteDatabase() override;
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  std::unique_ptr<Cursor> prepare(const char* sql) override;
  int changes() const override;
  void begin() override;
  void commit() override;
  void rollback() noexcept override;
  void prepareSchema() override;

  void exec(const char* sql);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace zel::identity
