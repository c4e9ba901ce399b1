/*
 * Backs the identity service's Database and Cursor with a pool of libpq connections. A cursor
 * gathers its bound parameters and sends its statement only on the first step, through
 * PgDatabase::execute. That call runs on the connection pinned by begin() or, outside a
 * transaction, on one borrowed for that single statement. Errors are sorted there: a broken
 * connection becomes "unavailable", SQLSTATE class 53 becomes "resource-exhausted", and anything
 * else becomes "internal-error". open() only proves the database can be reached; each connect()
 * returns a new Database over the same pool.
 */
#include "platform/pgstore/postgres_identity.h"

#include <cstring>
#include <cstdlib>
#include <string>

#include "platform/base/errors.h"
#include "platform/pgstore/pg_pool.h"

namespace zel::pgstore {

namespace {

// Serialises identity transactions across servers (distinct from the document store's locks).
constexpr const char* kIdentityLock = "SELECT pg_advisory_xact_lock(7306920358231353602)";

// Type oids of the parameters the service binds.
constexpr Oid kText = 25;
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;

[[noreturn]] void unavailable(const QString& why) {
  throw CloudException(QStringLiteral("unavailable"), QStringLiteral("Identity store unreachable: %1").arg(why));
}

// `?` placeholders become `$1`, `$2`, …; quoted literals are left alone.
QByteArray numbered(const char* sql) {
  QByteArray out;
  int n = 0;
  bool quoted = false;
  for (const char* p = sql; *p; ++p) {
    // A doubled quote inside a literal toggles twice, so the state is right again after it.
    if (*p == '\'') quoted = !quoted;
    // Example: "a=? AND b='?' AND c=?" becomes "a=$1 AND b='?' AND c=$2".
    if (*p == '?' && !quoted) out += '$' + QByteArray::number(++n);
    else out += *p;
  }
  return out;
}

class PgDatabase;

class PgCursor : public identity::Cursor {
 public:
  // The placeholders are renumbered once here, not on every step.
  PgCursor(PgDatabase& db, const char* sql) : db_(db), sql_(numbered(sql)) {}
  ~PgCursor() override {
    if (result_) PQclear(result_);
  }

  void bindText(int index, const QString& text) override { set(index, text.toUtf8(), kText, 0); }
  // Blobs are sent in binary format (1), so their bytes go raw with their length. Text and
  // integers go as text (0).
  void bindBlob(int index, const QByteArray& blob) override { set(index, blob, kBytea, 1); }
  // The integer travels as decimal text, and the int8 oid tells the server its type.
  void bindInteger(int index, int64_t number) override { set(index, QByteArray::number(qlonglong(number)), kInt8, 0); }
  void bindNull(int index) override {
    set(index, {}, 0, 0);
    nulls_[size_t(index - 1)] = true;
  }
  bool step() override;
  QString text(int column) const override {
    // A null column reads as the empty text, since libpq gives "" for it.
    return QString::fromUtf8(PQgetvalue(result_, row_, column), PQgetlength(result_, row_, column));
  }
  QByteArray blob(int column) const override {
    if (PQgetisnull(result_, row_, column)) return {};
    size_t length = 0;
    // Results are requested in text format, so bytea arrives escaped and must be unescaped into
    // raw bytes.
    unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result_, row_, column)), &length);
    if (!raw) throw CloudException(QStringLiteral("internal-error"), QStringLiteral("Identity store: out of memory."));
    QByteArray out(reinterpret_cast<const char*>(raw), qsizetype(length));
    PQfreemem(raw);
    return out;
  }
  // A null column parses as 0.
  int64_t integer(int column) const override { return std::strtoll(PQgetvalue(result_, row_, column), nullptr, 10); }
  bool isNull(int column) const override { return PQgetisnull(result_, row_, column); }

 private:
  void set(int index, QByteArray value, Oid type, int format) {
    const auto i = size_t(index - 1);
    // Binding index 3 first grows the arrays to three entries. The unbound entries keep oid 0 and
    // an empty, non-null text value.
    if (values_.size() <= i) {
      values_.resize(i + 1);
      types_.resize(i + 1, 0);
      formats_.resize(i + 1, 0);
      nulls_.resize(i + 1, false);
    }
    values_[i] = std::move(value);
    types_[i] = type;
    formats_[i] = format;
    nulls_[i] = false;
  }

  PgDatabase& db_;
  QByteArray sql_;
  std::vector<QByteArray> values_;
  std::vector<Oid> types_;
  std::vector<int> formats_;
  std::vector<bool> nulls_;
  // The cursor owns this result and clears it on destruction. row_ stays -1 until the first step.
  PGresult* result_ = nullptr;
  int row_ = -1;
};

class PgDatabase : public identity::Database {
 public:
  explicit PgDatabase(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  // Destroying a Database mid-transaction gives its connection back to the pool, which rolls the
  // transaction back.
  ~PgDatabase() override { rollback(); }

  std::unique_ptr<identity::Cursor> prepare(const char* sql) override { return std::make_unique<PgCursor>(*this, sql); }
  // Counts the rows touched by the last successful statement on this Database.
  int changes() const override { return changes_; }

  void begin() override {
    // The connection stays pinned until commit or rollback, so every statement in between shares
    // one transaction.
    pinned_ = acquire();
    try {
      command("BEGIN");
      // The transaction-scoped advisory lock is taken after BEGIN and held until COMMIT or
      // rollback. Identity writers on every server therefore queue here.
      command(kIdentityLock);
    } catch (...) {
      rollback();
      throw;
    }
  }
  void commit() override {
    try {
      command("COMMIT");
    } catch (...) {
      // A failed COMMIT still hands the connection back, so it is never left pinned.
      rollback();
      throw;
    }
    pool_->release(std::exchange(pinned_, nullptr));
  }
  // This is noexcept because the destructor calls it.
  void rollback() noexcept override {
    // The pool rolls back whatever the connection still has open, or drops a broken one.
    if (pinned_) pool_->release(std::exchange(pinned_, nullptr));
  }

  void prepareSchema() override {
    identity::Transaction tx(*this);
    // One statement each: parameterised calls take no scripts.
    for (const char* sql : {
        "CREATE TABLE IF NOT EXISTS identity_layout(version integer NOT NULL)",
        "CREATE TABLE IF NOT EXISTS accounts("
        " uid text PRIMARY KEY,"
        " email text,"
        " email_key text UNIQUE,"
        " display_name text NOT NULL DEFAULT '',"
        " photo_url text NOT NULL DEFAULT '',"
        " password_hash bytea,"
        " disabled bigint NOT NULL DEFAULT 0,"
        " created_at bigint NOT NULL,"
        " last_sign_in_at bigint NOT NULL DEFAULT 0)",
        // rowid: the order providers were added in, under the name SQLite gives it.
        "CREATE TABLE IF NOT EXISTS providers("
        " rowid bigserial,"
        " uid text NOT NULL REFERENCES accounts(uid) ON DELETE CASCADE,"
        " provider_id text NOT NULL,"
        " subject text NOT NULL,"
        " PRIMARY KEY(uid, provider_id),"
        " UNIQUE(provider_id, subject))",
        "CREATE TABLE IF NOT EXISTS sessions("
        " token_hash bytea PRIMARY KEY,"
        " uid text NOT NULL REFERENCES accounts(uid) ON DELETE CASCADE,"
        " created_at bigint NOT NULL,"
        " auth_at bigint NOT NULL)",
        "CREATE INDEX IF NOT EXISTS sessions_uid ON sessions(uid)",
        "CREATE TABLE IF NOT EXISTS reset_tokens("
        " token_hash bytea PRIMARY KEY,"
        " uid text NOT NULL REFERENCES accounts(uid) ON DELETE CASCADE,"
        " expires_at bigint NOT NULL,"
        " used bigint NOT NULL DEFAULT 0)",
        "CREATE INDEX IF NOT EXISTS reset_tokens_uid ON reset_tokens(uid)",
        "CREATE TABLE IF NOT EXISTS throttle("
        " kind text NOT NULL,"
        " key bytea NOT NULL,"
        " at bigint NOT NULL)",
        "CREATE INDEX IF NOT EXISTS throttle_key ON throttle(kind, key, at)",
        "CREATE TABLE IF NOT EXISTS session_ends(uid text PRIMARY KEY, at bigint NOT NULL)",
        "CREATE INDEX IF NOT EXISTS session_ends_at ON session_ends(at)"})
      command(sql);
    identity::Statement version(*this, "SELECT max(version) FROM identity_layout");
    const int64_t found = version.step() && !version.isNull(0) ? version.integer(0) : 0;
    // A newer layout stops the service rather than letting it write tables it may not understand.
    // An older nonzero version is left as found.
    if (found > identity::kIdentitySchemaVersion)
      throw CloudException(QStringLiteral("unavailable"),
                           QStringLiteral("The identity store was written by a newer version of Zelvano."));
    // A fresh store (no row, or a null max) records the current version.
    if (found == 0)
      identity::Statement(*this, "INSERT INTO identity_layout(version) VALUES(?)")
          .bind(1, int64_t(identity::kIdentitySchemaVersion))
          .run();
    tx.commit();
  }

  // Runs one statement on the transaction's connection, or on one borrowed for it alone.
  PGresult* execute(const QByteArray& sql, const std::vector<QByteArray>& values, const std::vector<Oid>& types,
                    const std::vector<int>& formats, const std::vector<bool>& nulls) {
    // With no transaction open, each statement borrows its own connection and returns it below.
    PGconn* c = pinned_ ? pinned_ : acquire();
    std::vector<const char*> ptrs;
    std::vector<int> lengths;
    for (size_t i = 0; i < values.size(); ++i) {
      // A null parameter is passed as a null pointer. Its length is then ignored.
      ptrs.push_back(nulls[i] ? nullptr : values[i].constData());
      lengths.push_back(int(values[i].size()));
    }
    // The final 0 asks for text-format results, which text(), blob() and integer() expect.
    PGresult* r = PQexecParams(c, sql.constData(), int(values.size()), types.data(), ptrs.data(), lengths.data(),
                               formats.data(), 0);
    // A missing result, as on out-of-memory or a dead socket, is treated as a fatal error.
    const ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    QString message;
    bool lost = false, full = false;
    if (!ok) {
      const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
      message = QString::fromUtf8(r ? PQresultErrorMessage(r) : PQerrorMessage(c)).trimmed();
      // A connection that is no longer OK means the next call should open a fresh one, so this
      // reports "unavailable".
      lost = PQstatus(c) != CONNECTION_OK || connectionClass(state);
      // SQLSTATE class 53 covers insufficient resources, such as a full disk or exhausted memory.
      full = state && std::strncmp(state, "53", 2) == 0;  // insufficient resources: disk full, out of memory
      if (r) PQclear(r);
      r = nullptr;
    } else {
      // Commands such as BEGIN report an empty tuple count, which reads as 0. Every successful
      // statement therefore resets changes_.
      changes_ = std::atoi(PQcmdTuples(r));
    }
    // A borrowed connection is returned before any throw, so a failed statement never leaks it.
    if (!pinned_) pool_->release(c);
    if (!ok) {
      if (lost) unavailable(message);
      if (full) throw CloudException(QStringLiteral("resource-exhausted"), QStringLiteral("Identity store: %1").arg(message));
      throw CloudException(QStringLiteral("internal-error"), QStringLiteral("Identity store: %1").arg(message));
    }
    // The caller owns the result and must clear it.
    return r;
  }

 private:
  PGconn* acquire() {
    try {
      return pool_->acquire().first;
    } catch (const Lost& e) {
      unavailable(e.message);
    }
  }
  // The result of a command is not needed, so it is cleared at once.
  void command(const char* sql) { PQclear(execute(QByteArray(sql), {}, {}, {}, {})); }

  std::shared_ptr<Pool> pool_;
  PGconn* pinned_ = nullptr;
  int changes_ = 0;
};

bool PgCursor::step() {
  if (!result_) {
    // Only the first step runs the statement. Parameters bound after it have no effect on that
    // result.
    result_ = db_.execute(sql_, values_, types_, formats_, nulls_);
    row_ = -1;
  }
  // Each later step moves to the next row. False means no rows remain, including on an empty
  // result.
  return ++row_ < PQntuples(result_);
}

}  // namespace

PostgresIdentityStore::PostgresIdentityStore(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
PostgresIdentityStore::~PostgresIdentityStore() = default;

std::shared_ptr<PostgresIdentityStore> PostgresIdentityStore::open(const QString& conninfo, int maxConnections) {
  auto pool = std::make_shared<Pool>(conninfo.toUtf8(), maxConnections);
  try {
    // One connection is taken and given back at once, so an unreachable database fails open()
    // rather than the first sign-in.
    pool->release(pool->acquire().first);
  } catch (const Lost& e) {
    unavailable(e.message);
  }
  return std::shared_ptr<PostgresIdentityStore>(new PostgresIdentityStore(std::move(pool)));
}

// Each Database has its own pinned connection and change count, while all of them share the pool.
std::unique_ptr<identity::Database> PostgresIdentityStore::connect() { return std::make_unique<PgDatabase>(pool_); }

}  // namespace zel::pgstore
