/*
 * Wraps one SQLite connection. Db opens the file after checking its folder and kind, caches each
 * prepared statement by its SQL text for the connection's life, and turns every failing result
 * code into a CloudException through fail(). Stmt borrows a cached statement to bind, step and
 * read columns. Two live Stmt objects prepared from the same SQL text share one statement.
 */
#include "platform/docstore/sqlite_db.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/base/errors.h"
#include "platform/base/private_file.h"

namespace zel::docstore::sql {

Stmt::~Stmt() {
  // Resetting ends an unfinished read so it no longer holds its lock; clearing bindings keeps
  // values from leaking into the next use of the cached statement.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

Stmt& Stmt::bind(int i, int64_t v) {
  if (int rc = sqlite3_bind_int64(s_, i, v)) db_.fail(rc, "binding a parameter");
  return *this;
}

Stmt& Stmt::bind(int i, const QString& text) { return bindText(i, text.toUtf8()); }

Stmt& Stmt::bindText(int i, const QByteArray& utf8) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, since utf8 may be a temporary, as in bind(int,
  // QString).
  if (int rc = sqlite3_bind_text(s_, i, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT)) db_.fail(rc, "binding a parameter");
  return *this;
}

Stmt& Stmt::bindBlob(int i, const QByteArray& bytes) {
  if (int rc = sqlite3_bind_blob(s_, i, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT)) db_.fail(rc, "binding a parameter");
  return *this;
}

bool Stmt::step() {
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // fail() never returns, so no value follows.
  db_.fail(rc, "running a statement");
}

// Steps to the end and discards any rows; meant for statements run for their effect.
void Stmt::run() {
  while (step()) {
  }
}

QString Stmt::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  // The explicit byte count keeps embedded NULs and needs no terminator search.
  return QString::fromUtf8(p, sqlite3_column_bytes(s_, col));
}

Db::Db(const QString& file, bool create, int busyTimeoutMs) : file_(file), busyTimeoutMs_(busyTimeoutMs) {
  const QFileInfo info(file);
  if (!info.absoluteDir().exists())
    throw CloudException(QStringLiteral("unavailable"),
                         QStringLiteral("The folder of the store file %1 does not exist.").arg(info.absoluteFilePath()));
  if (!create && !info.exists())
    throw CloudException(QStringLiteral("unavailable"), QStringLiteral("There is no store file at %1.").arg(info.absoluteFilePath()));
  if (info.exists() && !info.isFile())
    throw CloudException(QStringLiteral("unavailable"), QStringLiteral("%1 is not a file.").arg(info.absoluteFilePath()));
  if (create || info.exists()) makePrivateFile(info.absoluteFilePath());
  // NOMUTEX leaves SQLite without a lock of its own for this connection, so callers must not use
  // it from two threads at once.
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(QFile::encodeName(file).constData(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A null handle after a failed open means SQLite could not allocate one. Otherwise the handle
    // carries the error text and must still be closed.
    const QString why = db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QStringLiteral("out of memory");
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw CloudException(QStringLiteral("unavailable"), QStringLiteral("Cannot open the store file %1: %2.").arg(file, why));
  }
  // With extended codes on, fail() masks with 0xFF to reach the primary code: 517 & 0xFF = 5,
  // SQLITE_BUSY.
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busyTimeoutMs);
}

Db::~Db() {
  // Cached statements are finalized before the connection is closed.
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  sqlite3_close_v2(db_);
}

Stmt Db::prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* s = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    // fail() throws before emplace, so a statement that fails to prepare is never cached.
    if (rc != SQLITE_OK) fail(rc, "preparing a statement");
    it = cache_.emplace(sql, s).first;
  }
  return Stmt(*this, it->second);
}

void Db::exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc, sql);
}

int64_t Db::scalar(const char* sql) {
  Stmt s = prepare(sql);
  // A query that returns no row gives 0.
  return s.step() ? s.int64(0) : 0;
}

int64_t Db::pageSize() const {
  sqlite3_stmt* s = nullptr;
  int64_t size = 4096;
  if (sqlite3_prepare_v2(db_, "PRAGMA page_size", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    size = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return size;
}

void Db::fail(int rc, const char* during) const {
  // The connection's message when there is one; otherwise SQLite's generic text for the code.
  const QString detail = QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      throw CloudException(QStringLiteral("unavailable"),
                           QStringLiteral("The store file %1 is locked by another program (waited %2 ms).").arg(file_).arg(busyTimeoutMs_));
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      throw CloudException(QStringLiteral("data-loss"),
                           QStringLiteral("The store file %1 is damaged or is not a document store (%2). It was left as it is.").arg(file_, detail));
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_READONLY:
      throw CloudException(QStringLiteral("unavailable"), QStringLiteral("Cannot use the store file %1: %2.").arg(file_, detail));
    case SQLITE_IOERR:
      throw CloudException(QStringLiteral("unavailable"), QStringLiteral("Reading or writing the store file %1 failed: %2.").arg(file_, detail));
    case SQLITE_FULL:
      // The hook runs before the throw, so the caller sees the error only after space may have
      // been freed.
      if (onFull_) onFull_();
      throw CloudException(QStringLiteral("resource-exhausted"), QStringLiteral("The disk holding %1 is full.").arg(file_));
    default:
      throw CloudException(QStringLiteral("internal"), QStringLiteral("Store failure while %1: %2.").arg(QString::fromUtf8(during), detail));
  }
}

}  // namespace zel::docstore::sql
