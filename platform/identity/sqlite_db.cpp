#include "platform/identity/sqlite_db.h"

#include <sqlite3.h>

#include "platform/base/errors.h"

namespace zel::identity {

namespace {

[[noreturn]] void throwDb(sqlite3* db, const char* what) {
  // Reads the connection's last error. Extended result codes are switched off below, so the
  // primary codes compared here match.
  const int code = db ? sqlite3_errcode(db) : SQLITE_ERROR;
  const QString detail = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("no connection");
  // Busy or locked means another connection kept the lock past the busy timeout. That case is
  // reported as unavailable, a full disk as resource-exhausted, and anything else as
  // internal-error.
  const bool busy = code == SQLITE_BUSY || code == SQLITE_LOCKED;
  const QString message = QStringLiteral("Identity store: %1 failed (%2).").arg(QString::fromLatin1(what), detail);
  if (code == SQLITE_FULL) throw CloudException(QStringLiteral("resource-exhausted"), message);
  throw CloudException(busy ? QStringLiteral("unavailable") : QStringLiteral("internal-error"), message);
}

class SqliteCursor : public Cursor {
 public:
  SqliteCursor(sqlite3* db, const char* sql) : db_(db) {
    // Length -1 makes SQLite read sql up to its terminating zero. A prepare failure throws from
    // the constructor.
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) throwDb(db_, "prepare");
  }
  ~SqliteCursor() override { sqlite3_finalize(stmt_); }

  void bindText(int index, const QString& text) override {
    const QByteArray utf8 = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because utf8 is destroyed when
    // this call returns.
    if (sqlite3_bind_text(stmt_, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      throwDb(db_, "bind");
  }
  void bindBlob(int index, const QByteArray& blob) override {
    if (sqlite3_bind_blob(stmt_, index, blob.constData(), int(blob.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      throwDb(db_, "bind");
  }
  void bindInteger(int index, int64_t number) override {
    if (sqlite3_bind_int64(stmt_, index, number) != SQLITE_OK) throwDb(db_, "bind");
  }
  void bindNull(int index) override {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) throwDb(db_, "bind");
  }
  bool step() override {
    // SQLITE_ROW means a row and SQLITE_DONE the end. Every other code, a busy timeout among them,
    // throws.
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throwDb(db_, "step");
  }
  QString text(int column) const override {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // The byte count comes from sqlite3_column_bytes after the text call, so embedded zeros are
    // kept. A NULL column reads as a null QString.
    return p ? QString::fromUtf8(p, sqlite3_column_bytes(stmt_, column)) : QString();
  }
  QByteArray blob(int column) const override {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    // A NULL column and a zero-length blob both give an empty QByteArray. isNull tells them apart.
    return p ? QByteArray(p, sqlite3_column_bytes(stmt_, column)) : QByteArray();
  }
  int64_t integer(int column) const override { return sqlite3_column_int64(stmt_, column); }
  bool isNull(int column) const override { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

SqliteDatabase::SqliteDatabase(const QString& path) {
  const QByteArray file = path.toUtf8();
  const int rc = sqlite3_open_v2(file.constData(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may return a handle even when the open fails. Its message is read before the handle
    // is closed, and a null handle means none could be allocated.
    const QString detail = db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QStringLiteral("out of memory");
    sqlite3_close(db_);
    db_ = nullptr;
    throw CloudException(QStringLiteral("unavailable"), QStringLiteral("Cannot open the identity store (%1).").arg(detail));
  }
  sqlite3_extended_result_codes(db_, 0);
  // A statement waits up to five seconds for another connection's lock before it fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  try {
    // WAL lets readers go on while one writer writes, so the console and a running app can use the
    // file together.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA foreign_keys=ON");
    exec("PRAGMA synchronous=NORMAL");
    // The log is written from its start again after each checkpoint; cut it back to this size
    // then, so that a burst of sign-ins does not keep its room on the disk for good.
    exec("PRAGMA journal_size_limit=4194304");
    // Deleted hashes and tokens must not linger in free pages of the file.
    exec("PRAGMA secure_delete=ON");
  } catch (...) {
    // A throwing constructor gets no destructor call, so the connection is closed here before
    // rethrowing.
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

SqliteDatabase::~SqliteDatabase() { sqlite3_close(db_); }

std::unique_ptr<Cursor> SqliteDatabase::prepare(const char* sql) { return std::make_unique<SqliteCursor>(db_, sql); }

void SqliteDatabase::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message text is freed unread, because throwDb reads the connection's own error message
    // instead.
    sqlite3_free(err);
    throwDb(db_, "exec");
  }
}

int SqliteDatabase::changes() const { return sqlite3_changes(db_); }

// IMMEDIATE takes the write lock at begin, so a busy store fails here rather than after the
// transaction's reads.
void SqliteDatabase::begin() { exec("BEGIN IMMEDIATE"); }

void SqliteDatabase::commit() { exec("COMMIT"); }

// The result is ignored, which keeps this noexcept even when no transaction is open.
void SqliteDatabase::rollback() noexcept { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

void SqliteDatabase::prepareSchema() {
  Transaction tx(*this);
  Statement version(*this, "PRAGMA user_version");
  // A file whose version was never set reads 0 and is prepared like a fresh one.
  const int64_t found = version.step() ? version.integer(0) : 0;
  // A store stamped with a newer schema version is refused and left unchanged.
  if (found > kIdentitySchemaVersion)
    throw CloudException(QStringLiteral("unavailable"),
                         QStringLiteral("The identity store was written by a newer version of Zelvano."));
  // IF NOT EXISTS makes the script harmless to run at every opening. The ON DELETE CASCADE clauses
  // remove providers, sessions and reset tokens with their account, and they work only because
  // foreign_keys was switched on at opening. The version stamp is set inside the same transaction.
  exec(
      "CREATE TABLE IF NOT EXISTS accounts("
      " uid TEXT PRIMARY KEY,"
      " email TEXT,"
      " email_key TEXT UNIQUE,"
      " display_name TEXT NOT NULL DEFAULT '',"
      " photo_url TEXT NOT NULL DEFAULT '',"
      " password_hash BLOB,"
      " disabled INTEGER NOT NULL DEFAULT 0,"
      " created_at INTEGER NOT NULL,"
      " last_sign_in_at INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE IF NOT EXISTS providers("
      " uid TEXT NOT NULL REFERENCES accounts(uid) ON DELETE CASCADE,"
      " provider_id TEXT NOT NULL,"
      " subject TEXT NOT NULL,"
      " PRIMARY KEY(uid, provider_id),"
      " UNIQUE(provider_id, subject));"
      "CREATE TABLE IF NOT EXISTS sessions("
      " token_hash BLOB PRIMARY KEY,"
      " uid TEXT NOT NULL REFERENCES accounts(uid) ON DELETE CASCADE,"
      " created_at INTEGER NOT NULL,"
      " auth_at INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS sessions_uid ON sessions(uid);"
      "CREATE TABLE IF NOT EXISTS reset_tokens("
      " token_hash BLOB PRIMARY KEY,"
      " uid TEXT NOT NULL REFERENCES accounts(uid) ON DELETE CASCADE,"
      " expires_at INTEGER NOT NULL,"
      " used INTEGER NOT NULL DEFAULT 0);"
      "CREATE INDEX IF NOT EXISTS reset_tokens_uid ON reset_tokens(uid);"
      "CREATE TABLE IF NOT EXISTS throttle("
      " kind TEXT NOT NULL,"
      " key BLOB NOT NULL,"
      " at INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS throttle_key ON throttle(kind, key, at);"
      "CREATE TABLE IF NOT EXISTS session_ends("
      " uid TEXT PRIMARY KEY,"
      " at INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS session_ends_at ON session_ends(at);"
      "PRAGMA user_version=1;");
  // The tables and the version stamp take effect in the store together at this commit.
  tx.commit();
}

}  // namespace zel::identity
