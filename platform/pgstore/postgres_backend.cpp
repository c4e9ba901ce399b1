#include "platform/pgstore/postgres_backend.h"

#include <libpq-events.h>
#include <libpq-fe.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sodium.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/docstore/doc_codec.h"
#include "platform/docstore/key_codec.h"
#include "platform/docstore/mutate.h"
#include "platform/docstore/paths.h"
#include "platform/docstore/write.h"
#include "platform/pgstore/pg_pool.h"
#include "platform/plugins/commit_rules.h"

namespace zel::pgstore {

using plugins::AggregateKind;
using plugins::CommitGuard;
using plugins::QuerySpec;
using plugins::StoredDocument;
using plugins::WriteSpec;

namespace {

// The layout this code writes; a database with a higher one was written by a newer version.
// 2: commits lock documents with advisory locks (layout 1 locked a table), which a server of
// layout 1 would not honour, so it must refuse the database.
// 3: commits append what they changed to zel_changes instead of sending a NOTIFY, so a server
// of layout 2 would neither be heard nor hear the others.
// 4: indexes read the indexed fields' keys from ikeys, which a server of layout 3 would not
// write.
// 5: the indexed keys live in zel_ikeys, which a server of layout 4 would not write.
constexpr int64_t kLayout = 5;
// The advisory lock that guards creating the tables.
constexpr int64_t kSchemaLock = 0x7a656c76616e6f01;
// A change row names documents until it would grow past this, then their collections.
constexpr int kMaxPayload = 7000;
constexpr int kMaxAttempts = 5;
// The shortest time between two reads of one listener's result.
constexpr auto kListenerInterval = std::chrono::milliseconds(10);

[[noreturn]] void invalid(const QString& why) { throw CloudException(QStringLiteral("invalid-argument"), why); }

// A serialization failure, deadlock or unique clash: the commit is tried again.
struct Conflict {};

QString parentOf(const QString& path) { return path.left(path.lastIndexOf(QLatin1Char('/'))); }
QString lastSegment(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

// Parameters of one statement, all bound (text, or binary for bytea), never spliced into SQL.
class Params {
 public:
  QString text(const QString& v) { return push(v.toUtf8(), 0, "::text"); }
  QString int64(int64_t v) { return push(QByteArray::number(qlonglong(v)), 0, "::bigint"); }
  QString bytes(const QByteArray& v) { return push(v, 1, "::bytea"); }
  QString json(const QByteArray& v) { return push(v, 0, "::jsonb"); }
  // A value in PostgreSQL's text form for the given type, e.g. an array "{1,2}" as "::bigint[]".
  QString typed(const QByteArray& v, const char* cast) { return push(v, 0, cast); }
  int size() const { return int(values_.size()); }
  const char* const* values() {
    ptrs_.clear();
    for (const auto& v : values_) ptrs_.push_back(v.constData());
    return ptrs_.data();
  }
  const int* lengths() {
    lens_.clear();
    for (const auto& v : values_) lens_.push_back(int(v.size()));
    return lens_.data();
  }
  const int* formats() const { return formats_.data(); }

 private:
  QString push(QByteArray v, int format, const char* cast) {
    values_.push_back(std::move(v));
    formats_.push_back(format);
    return QStringLiteral("$%1%2").arg(values_.size()).arg(QLatin1String(cast));
  }
  std::vector<QByteArray> values_;
  std::vector<int> formats_;
  std::vector<const char*> ptrs_;
  std::vector<int> lens_;
};

class Result {
 public:
  explicit Result(PGresult* r) : r_(r) {}
  Result(Result&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  ~Result() {
    if (r_) PQclear(r_);
  }
  int rows() const { return PQntuples(r_); }
  bool null(int row, int col) const { return PQgetisnull(r_, row, col); }
  // Binary results: int8 big-endian, text as UTF-8 bytes, bytea as is.
  int64_t int64(int row, int col) const {
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row, col));
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return int64_t(v);
  }
  QString text(int row, int col) const {
    return QString::fromUtf8(PQgetvalue(r_, row, col), PQgetlength(r_, row, col));
  }
  const char* bytes(int row, int col) const { return PQgetvalue(r_, row, col); }
  size_t length(int row, int col) const { return size_t(PQgetlength(r_, row, col)); }

 private:
  PGresult* r_;
};

// The statements a connection has prepared, by their SQL text. The statements the backend runs
// most (reading a document, a commit's steps, a query shape) are parsed and planned once per
// connection instead of on every call; the cache lives and dies with its connection.
struct StatementCache {
  std::unordered_map<std::string, std::string> names;
  uint64_t counter = 0;
};

int statementCacheEvents(PGEventId id, void* info, void*) {
  if (id == PGEVT_CONNDESTROY) {
    PGconn* c = static_cast<PGEventConnDestroy*>(info)->conn;
    delete static_cast<StatementCache*>(PQinstanceData(c, statementCacheEvents));
  }
  return 1;
}

StatementCache& statementCache(PGconn* c) {
  auto* cache = static_cast<StatementCache*>(PQinstanceData(c, statementCacheEvents));
  if (!cache) {
    cache = new StatementCache;
    if (!PQregisterEventProc(c, statementCacheEvents, "zel-statements", nullptr) ||
        !PQsetInstanceData(c, statementCacheEvents, cache)) {
      delete cache;
      throw Lost{QStringLiteral("cannot keep prepared statements on the connection")};
    }
  }
  return *cache;
}

// Statements with more parameters than this (large batches) are planned each time: their text
// rarely repeats, and a cache of them would only grow.
constexpr int kMaxPreparedParams = 64;
// A connection that has prepared this many distinct statements starts over.
constexpr size_t kMaxPreparedStatements = 256;

// One statement of a round trip.
struct Stmt {
  QString sql;
  Params params;
  bool prepare = false;  // parse and plan once per connection
  bool binaryResult = true;
  // A check of a commit made in one round trip from what this process last knew: it fails with
  // a text that is no number ("zel-stale ...", SQLSTATE 22P02) when that no longer holds.
  bool staleCheck = false;
};

// A one-round-trip commit's check failed: what it was planned from changed meanwhile (or the
// clock estimate missed). Its transaction is left aborted, nothing of it written.
// `clock`: the commit time it was planned with was too far from the database clock, which
// `databaseClock` then gives (else 0); otherwise a document had changed.
struct Stale {
  bool clock = false;
  int64_t databaseClock = 0;
};

// Tests only: called with the connection after each statement of a round trip is sent (with the
// count sent so far) and once more after the whole round trip is (with the count of statements
// plus one), so that a test can cut the connection at a chosen point.
using SentHook = std::function<void(PGconn*, const std::vector<Stmt>&, size_t)>;

// What a failed statement meant: Conflict, Lost, or a CloudException.
[[noreturn]] void raise(PGconn* c, PGresult* r) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const QString message = QString::fromUtf8(r ? PQresultErrorMessage(r) : PQerrorMessage(c)).trimmed();
  const std::string code = state ? state : "";
  if (PQstatus(c) != CONNECTION_OK || connectionClass(state ? code.c_str() : nullptr)) throw Lost{message};
  if (code == "40001" || code == "40P01" || code == "23505") throw Conflict{};
  // Data the database cannot take (too large a key for an index, a character it refuses).
  if (code.rfind("22", 0) == 0 || code == "54000") invalid(message);
  throw CloudException(QStringLiteral("internal"), message);
}

bool succeeded(PGresult* r) {
  const ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

// Runs the statements in order in one round trip (libpq's pipeline): the server runs each one
// after the one before has finished, so a statement after a lock sees what the lock's holder
// committed. The first failure ends the rest; it is thrown (Conflict, Lost or CloudException)
// once the connection is back in its ordinary state. A statement that returns many rows should
// come last, so that the server never waits on the program while it is still sending.
// Failures of statements from index `checked` on are not thrown (their results are empty).
// A failure of a staleCheck statement that is its check failing is thrown as Stale.
std::vector<Result> runAll(PGconn* c, std::vector<Stmt>& stmts, size_t checked = SIZE_MAX, const SentHook* onSent = nullptr) {
  StatementCache& cache = statementCache(c);
  if (cache.names.size() > kMaxPreparedStatements) {
    PGresult* r = PQexec(c, "DEALLOCATE ALL");
    const bool ok = succeeded(r);
    if (r) PQclear(r);
    if (!ok) throw Lost{QString::fromUtf8(PQerrorMessage(c)).trimmed()};
    cache.names.clear();
  }
  if (!PQenterPipelineMode(c)) throw Lost{QString::fromUtf8(PQerrorMessage(c)).trimmed()};
  auto lost = [c] {
    const QString why = QString::fromUtf8(PQerrorMessage(c)).trimmed();
    return Lost{why.isEmpty() ? QStringLiteral("the connection broke") : why};
  };
  // Sent: per statement, the name it is being prepared under (empty: none).
  std::vector<std::string> preparing(stmts.size());
  std::unordered_map<std::string, std::string> preparingNow;  // two alike in one round trip
  for (size_t i = 0; i < stmts.size(); ++i) {
    Stmt& st = stmts[i];
    const std::string text = st.sql.toStdString();
    Params& p = st.params;
    int sent;
    if (st.prepare && p.size() <= kMaxPreparedParams) {
      std::string name;
      if (auto it = cache.names.find(text); it != cache.names.end()) {
        name = it->second;
      } else if (auto now = preparingNow.find(text); now != preparingNow.end()) {
        name = now->second;
      } else {
        name = "zs" + std::to_string(++cache.counter);
        if (!PQsendPrepare(c, name.c_str(), text.c_str(), p.size(), nullptr)) throw lost();
        preparing[i] = name;
        preparingNow.emplace(text, name);
      }
      sent = PQsendQueryPrepared(c, name.c_str(), p.size(), p.values(), p.lengths(), p.formats(), st.binaryResult ? 1 : 0);
    } else {
      sent = PQsendQueryParams(c, text.c_str(), p.size(), nullptr, p.values(), p.lengths(), p.formats(),
                               st.binaryResult ? 1 : 0);
    }
    if (!sent) throw lost();
    if (onSent && *onSent) (*onSent)(c, stmts, i + 1);
  }
  if (!PQpipelineSync(c)) throw lost();
  if (onSent && *onSent) (*onSent)(c, stmts, stmts.size() + 1);

  // Every result is read, whatever failed, so that the connection ends the round trip clean.
  std::vector<Result> out;
  out.reserve(stmts.size());
  PGresult* failure = nullptr;
  size_t failedAt = SIZE_MAX;
  bool broken = false;
  auto next = [&]() -> PGresult* {
    PGresult* r = PQgetResult(c);
    if (!r) return nullptr;
    // Each command's results end with a null; the sync's result stands alone.
    if (PQresultStatus(r) != PGRES_PIPELINE_SYNC) {
      PGresult* end = PQgetResult(c);
      if (end) {
        PQclear(end);
        broken = true;
      }
    }
    return r;
  };
  for (size_t i = 0; i < stmts.size() && !broken; ++i) {
    if (!preparing[i].empty()) {
      PGresult* r = next();
      if (!r) {
        broken = true;
        break;
      }
      if (succeeded(r)) {
        cache.names[stmts[i].sql.toStdString()] = preparing[i];
        PQclear(r);
      } else if (!failure && PQresultStatus(r) != PGRES_PIPELINE_ABORTED && i < checked) {
        failure = r;
      } else {
        PQclear(r);
      }
    }
    PGresult* r = next();
    if (!r) {
      broken = true;
      break;
    }
    if (succeeded(r)) {
      out.emplace_back(r);
    } else {
      if (!failure && PQresultStatus(r) != PGRES_PIPELINE_ABORTED && i < checked) {
        failure = r;
        failedAt = i;
      } else {
        PQclear(r);
      }
      out.emplace_back(nullptr);
    }
  }
  if (!broken) {
    PGresult* sync = PQgetResult(c);
    if (!sync || PQresultStatus(sync) != PGRES_PIPELINE_SYNC) broken = true;
    if (sync) PQclear(sync);
  }
  if (broken || PQstatus(c) != CONNECTION_OK || !PQexitPipelineMode(c)) {
    if (failure) PQclear(failure);
    // The connection is in no state to reuse: the pool drops it when it comes back.
    throw lost();
  }
  if (failure) {
    struct Clear {
      PGresult* r;
      ~Clear() { PQclear(r); }
    } clear{failure};
    const char* state = PQresultErrorField(failure, PG_DIAG_SQLSTATE);
    const char* message = PQresultErrorMessage(failure);
    if (failedAt < stmts.size() && stmts[failedAt].staleCheck && state && std::strcmp(state, "22P02") == 0 && message) {
      if (const char* at = std::strstr(message, "zel-stale clock ")) throw Stale{true, std::atoll(at + 16)};
      if (std::strstr(message, "zel-stale")) throw Stale{};
    }
    raise(c, failure);
  }
  return out;
}

// Runs one statement; throws Conflict, Lost or CloudException.
Result run(PGconn* c, const QString& sql, Params& p, bool binaryResult = true, bool prepare = false) {
  if (prepare) {
    std::vector<Stmt> one(1);
    one[0].sql = sql;
    one[0].params = std::move(p);
    one[0].prepare = true;
    one[0].binaryResult = binaryResult;
    return std::move(runAll(c, one)[0]);
  }
  const QByteArray text = sql.toUtf8();
  PGresult* r = PQexecParams(c, text.constData(), p.size(), nullptr, p.values(), p.lengths(), p.formats(),
                             binaryResult ? 1 : 0);
  if (succeeded(r)) return Result(r);
  struct Clear {
    PGresult* r;
    ~Clear() {
      if (r) PQclear(r);
    }
  } clear{r};
  raise(c, r);
}

Result run(PGconn* c, const QString& sql) {
  Params none;
  return run(c, sql, none);
}

// ---------------------------------------------------------------------------------------------
// Connections

class Lease {
 public:
  explicit Lease(Pool& pool) : pool_(pool) { std::tie(c_, reused_) = pool.acquire(); }
  ~Lease() { pool_.release(c_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  PGconn* get() const { return c_; }
  bool reused() const { return reused_; }

 private:
  Pool& pool_;
  PGconn* c_ = nullptr;
  bool reused_ = false;
};

CloudException unavailable(const QString& why) {
  return CloudException(QStringLiteral("unavailable"), QStringLiteral("The database cannot be reached: %1").arg(why));
}

// Runs fn on a pooled connection. A reused connection that turns out dead is dropped and fn
// runs once more on a fresh one: only reads go through here, so running again is harmless.
template <typename Fn>
auto withConnection(Pool& pool, Fn&& fn) {
  for (int round = 0;; ++round) {
    try {
      Lease lease(pool);
      try {
        return fn(lease.get());
      } catch (const Lost&) {
        if (!lease.reused() || round > 0) throw;
      }
    } catch (const Lost& e) {
      throw unavailable(e.message);
    } catch (const Conflict&) {
      throw CloudException(QStringLiteral("aborted"), QStringLiteral("The read met a concurrent change."));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Documents and their keys

QByteArray hexKey(const Value& v) {
  QByteArray key;
  docstore::keys::append(key, v);
  return key.toHex();
}

// The fields some index names, by collection id: their keys are kept apart (zel_ikeys) from
// those of every field (keys), and the indexes read zel_ikeys alone. A write that leaves a
// document's indexed fields as they were (an attempt's sync: answers, marks, last seen) then
// leaves zel_ikeys alone, and the database updates the document's row in place (a HOT update)
// without opening or touching any index but its primary key.
using Indexed = std::map<QString, std::set<QString>>;

// The keys of `data` as a jsonb object: of every field, or only of those in `only`.
QByteArray keysJson(const Value::Map& data, const std::set<QString>* only = nullptr) {
  QJsonObject o;
  for (const auto& [k, v] : data)
    if (!only || only->count(k)) o.insert(k, QString::fromLatin1(hexKey(v)));
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Text as an SQL string literal, quoted by libpq for this connection, so that nothing in it can
// break out. Used where the planner must see the text itself: a field's key expression and the
// collection id must read as the index definitions do for a prepared statement's lasting plan
// to use the index (with a parameter there, every call would be planned afresh).
QString sqlLiteral(PGconn* c, const QString& s) {
  // The database takes no NUL in text (as a parameter it is refused the same way).
  if (s.contains(QChar(0))) invalid(QStringLiteral("A name cannot hold the character U+0000."));
  const QByteArray u = s.toUtf8();
  char* q = PQescapeLiteral(c, u.constData(), size_t(u.size()));
  if (!q) throw CloudException(QStringLiteral("invalid-argument"), QString::fromUtf8(PQerrorMessage(c)).trimmed());
  QString out = QString::fromUtf8(q);
  PQfreemem(q);
  return out;
}

bool isIndexed(const Indexed* indexed, const QString& collectionId, const QString& field) {
  if (!indexed) return false;
  auto it = indexed->find(collectionId);
  return it != indexed->end() && it->second.count(field) > 0;
}

// A field's key as SQL, matching the index expressions exactly: from zel_ikeys (alias i) when an
// index of the collection names the field, else from the document's keys (alias d).
QString keyOf(PGconn* c, const Indexed* indexed, const QString& collectionId, const QString& field) {
  return QStringLiteral("((%1->>%2) COLLATE \"C\")")
      .arg(QLatin1String(isIndexed(indexed, collectionId, field) ? "i.ikeys" : "d.keys"), sqlLiteral(c, field));
}

// Columns: id, create_time, update_time, data.
StoredDocument rowDocument(const QString& coll, const Result& r, int row, const QStringList* fields) {
  StoredDocument d;
  d.path = coll + QLatin1Char('/') + r.text(row, 0);
  d.exists = true;
  d.createTime = Timestamp::fromMicros(r.int64(row, 1));
  d.updateTime = Timestamp::fromMicros(r.int64(row, 2));
  const Value data = fields ? docstore::doc::decodeFields(r.bytes(row, 3), r.length(row, 3), *fields)
                            : docstore::doc::decode(r.bytes(row, 3), r.length(row, 3));
  d.data = data.toMap();
  return d;
}

StoredDocument missing(const QString& path) {
  StoredDocument d;
  d.path = path;
  return d;
}

// A query reduced to what the SQL needs, checked as the embedded store checks it.
struct Shape {
  QString coll;
  const Indexed* indexed = nullptr;  // the backend's, which outlives every shape
  std::vector<std::pair<QString, Value>> eqs;  // one per field, sorted by field
  bool impossible = false;
  QString orderField;  // empty: id order
  bool desc = false;
  std::optional<QString> startAfter;
  int64_t limit = -1;
  std::optional<QStringList> fields;  // sorted, no duplicates
};

Shape normalize(const QuerySpec& q, const Indexed* indexed) {
  docstore::validateCollectionPath(q.collection);
  Shape s;
  s.coll = q.collection;
  s.indexed = indexed;
  for (const auto& f : q.filters) {
    if (f.field.isEmpty()) invalid(QStringLiteral("A filter needs a field name."));
    if (f.value.isSentinel()) invalid(QStringLiteral("A filter cannot compare with a write marker."));
    auto same = std::find_if(s.eqs.begin(), s.eqs.end(), [&](const auto& e) { return e.first == f.field; });
    if (same == s.eqs.end())
      s.eqs.emplace_back(f.field, f.value);
    else if (!(same->second == f.value))
      s.impossible = true;
  }
  std::sort(s.eqs.begin(), s.eqs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  s.desc = q.descending;
  if (!q.orderByDocumentId && !q.orderBy.isEmpty() && q.orderBy != docstore::kDocumentIdField) {
    // Ordering on a field pinned by equality is ordering by id.
    const bool pinned = std::any_of(s.eqs.begin(), s.eqs.end(), [&](const auto& e) { return e.first == q.orderBy; });
    if (!pinned) s.orderField = q.orderBy;
  }
  if (q.startAfterId) {
    if (!docstore::isValidId(*q.startAfterId)) invalid(QStringLiteral("The start-after cursor is not a valid document id."));
    s.startAfter = q.startAfterId;
  }
  if (q.limit) {
    if (*q.limit <= 0) invalid(QStringLiteral("The limit must be positive."));
    s.limit = *q.limit;
  }
  if (q.select) {
    QStringList f = *q.select;
    for (const QString& name : f)
      if (name.isEmpty()) invalid(QStringLiteral("A selected field needs a name."));
    f.sort();
    f.removeDuplicates();
    s.fields = std::move(f);
  }
  return s;
}

// Equal for shapes that read the same documents the same way.
QByteArray shapeKey(const Shape& s) {
  QByteArray k = "q:" + s.coll.toUtf8();
  auto add = [&k](const QByteArray& part) {
    k += '\x1f';
    k += part;
  };
  for (const auto& [field, value] : s.eqs) {
    add(field.toUtf8().toHex());
    add(hexKey(value));
  }
  add(s.impossible ? "x" : "-");
  add(s.orderField.toUtf8().toHex());
  add(s.desc ? "d" : "a");
  add(s.startAfter ? "s" + s.startAfter->toUtf8().toHex() : "-");
  add(QByteArray::number(qlonglong(s.limit)));
  add(s.fields ? "f" + s.fields->join(QLatin1Char('\x1f')).toUtf8().toHex() : "-");
  return k;
}

// FROM/WHERE/ORDER BY/LIMIT of a shape; reads the cursor document when the ordering needs it.
// The documents are d; a shape that filters or orders on an indexed field reads the keys of
// those fields from zel_ikeys (i), whose indexes serve it, and joins the documents to it. With
// `documents` false (a count) and only indexed fields named, zel_ikeys alone answers.
QString whereClause(PGconn* c, const Shape& s, Params& p, bool ordered, bool documents = true) {
  const QString collectionId = lastSegment(s.coll);
  auto keyOf = [&](const QString& field) { return zel::pgstore::keyOf(c, s.indexed, collectionId, field); };
  bool indexed = false, plain = false;
  for (const auto& eq : s.eqs) (isIndexed(s.indexed, collectionId, eq.first) ? indexed : plain) = true;
  if (!s.orderField.isEmpty()) (isIndexed(s.indexed, collectionId, s.orderField) ? indexed : plain) = true;
  const bool withDocs = documents || plain || !indexed;
  QString sql;
  if (!indexed)
    sql = QStringLiteral(" FROM zel_documents d WHERE d.collection = %1 AND d.collection_id = %2");
  else if (withDocs)
    sql = QStringLiteral(" FROM zel_ikeys i JOIN zel_documents d ON d.collection = i.collection AND d.id = i.id "
                         "WHERE i.collection = %1 AND i.collection_id = %2");
  else
    sql = QStringLiteral(" FROM zel_ikeys i WHERE i.collection = %1 AND i.collection_id = %2");
  sql = sql.arg(p.text(s.coll), sqlLiteral(c, collectionId));
  const QString id = QLatin1String(indexed ? "i.id" : "d.id");
  for (const auto& [field, value] : s.eqs) sql += QStringLiteral(" AND %1 = %2").arg(keyOf(field), p.text(QString::fromLatin1(hexKey(value))));
  const char* cmp = s.desc ? "<" : ">";
  if (!s.orderField.isEmpty()) {
    sql += QStringLiteral(" AND %1 IS NOT NULL").arg(keyOf(s.orderField));
    if (s.startAfter) {
      Params cp;
      const QString cursorSql = QStringLiteral("SELECT keys->>%1 FROM zel_documents WHERE collection = %2 AND id = %3")
                                    .arg(cp.text(s.orderField), cp.text(s.coll), cp.text(*s.startAfter));
      Result r = run(c, cursorSql, cp, true, true);
      if (r.rows() == 0 || r.null(0, 0))
        invalid(QStringLiteral("The start-after document does not exist or lacks the ordering field."));
      sql += QStringLiteral(" AND (%1, %2) %3 (%4, %5)")
                 .arg(keyOf(s.orderField), id, QLatin1String(cmp), p.text(r.text(0, 0)), p.text(*s.startAfter));
    }
  } else if (s.startAfter) {
    sql += QStringLiteral(" AND %1 %2 %3").arg(id, QLatin1String(cmp), p.text(*s.startAfter));
  }
  if (ordered) {
    const char* dir = s.desc ? " DESC" : "";
    sql += QStringLiteral(" ORDER BY ");
    if (!s.orderField.isEmpty()) sql += keyOf(s.orderField) + QLatin1String(dir) + QStringLiteral(", ");
    sql += id + QLatin1String(dir);
  }
  if (s.limit >= 0) sql += QStringLiteral(" LIMIT %1").arg(p.int64(s.limit));
  return sql;
}

std::vector<StoredDocument> runQuery(PGconn* c, const Shape& s) {
  if (s.impossible) return {};
  Params p;
  const QString sql = QStringLiteral("SELECT d.id, d.create_time, d.update_time, d.data") + whereClause(c, s, p, true);
  Result r = run(c, sql, p, true, true);
  std::vector<StoredDocument> out;
  out.reserve(size_t(r.rows()));
  const QStringList* fields = s.fields ? &*s.fields : nullptr;
  for (int i = 0; i < r.rows(); ++i) out.push_back(rowDocument(s.coll, r, i, fields));
  return out;
}

Stmt readDocumentStatement(const QString& path);

StoredDocument readDocument(PGconn* c, const QString& path) {
  docstore::checkDocumentPath(path);
  std::vector<Stmt> one{readDocumentStatement(path)};
  const std::vector<Result> rs = runAll(c, one);
  const Result& r = rs[0];
  if (r.rows() == 0) return missing(path);
  return rowDocument(parentOf(path), r, 0, nullptr);
}

bool sameDocument(const StoredDocument& a, const StoredDocument& b) {
  return a.exists == b.exists && Value(a.data).identical(Value(b.data));
}

bool sameResult(const std::vector<StoredDocument>& a, const std::vector<StoredDocument>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].path != b[i].path || !sameDocument(a[i], b[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Commits
//
// A commit runs as a READ COMMITTED transaction that holds a transaction-scoped advisory lock
// for everything it looks at, so that nothing it read can change before it commits, exactly as
// under the embedded store's single writer, while commits on unrelated documents run side by
// side. Each document path and each collection has its own lock key (a hash of its name):
// - every document a commit reads or writes holds its collection's key at least shared;
// - writing a document holds its key exclusive, reading one (a precondition, a Verify, a guard's
//   read) holds it shared — whether the document exists or not, so creating one is covered;
// - listing a collection (a guard's list) holds the collection's key exclusive, and so does a
//   commit that names more than a few documents of one collection, in place of theirs (the
//   database's lock table is finite).
// A lock is taken before the statement that reads under it starts, so that read sees every
// commit the lock waited for. The locks a commit knows of from its writes are taken up front in
// key order (no deadlock among commits); a guard's reads are met on the way and only tried: when
// one is held elsewhere the attempt is rolled back and run again with that lock up front.
// Ordinary commits hold the table in ROW EXCLUSIVE mode, which an import's SHARE ROW EXCLUSIVE
// waits out and keeps away; so does a commit that would need more than kMaxLocksPerCommit.

constexpr int kPathLocksPerCollection = 16;
// PostgreSQL's lock table holds 64 locks per connection by default (max_locks_per_transaction).
constexpr int kMaxLocksPerCommit = 48;
constexpr int kMaxLockRounds = 16;
constexpr int kPathsPerRead = 1000;
constexpr int kRowsPerWrite = 400;

int64_t lockKey(char kind, const QString& name) {
  const QByteArray in = QByteArray(1, kind) + ':' + name.toUtf8();
  unsigned char out[crypto_generichash_BYTES_MIN];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(in.constData()), size_t(in.size()), nullptr, 0);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | out[i];
  return int64_t(v);
}
int64_t documentKey(const QString& path) { return lockKey('d', path); }
int64_t collectionKey(const QString& collection) { return lockKey('c', collection); }

// Lock keys and whether each is wanted exclusive (the stronger mode wins).
using LockSet = std::map<int64_t, bool>;

void want(LockSet& set, int64_t key, bool exclusive) {
  auto [it, fresh] = set.try_emplace(key, exclusive);
  if (!fresh && exclusive) it->second = true;
}

// The locks of `wanted` that `held` does not cover.
LockSet lacking(const LockSet& held, const LockSet& wanted) {
  LockSet out;
  for (const auto& [k, x] : wanted) {
    auto it = held.find(k);
    if (it == held.end() || (x && !it->second)) out.emplace(k, x);
  }
  return out;
}

// A guard's read met a lock held by another commit: the attempt is run again with it up front.
struct NeedLocks {
  LockSet locks;
};

// `withClock`: the statement returns the database clock, read once every lock is held (the
// aggregate over the locks ends before the outer select reads the clock), in place of a
// statement of its own. Otherwise one row per lock (tried: whether all were taken).
Stmt lockStatement(const LockSet& locks, bool onlyTry, bool withClock = false) {
  QByteArray keys = "{", modes = "{";
  for (const auto& [k, x] : locks) {
    if (keys.size() > 1) {
      keys += ',';
      modes += ',';
    }
    keys += QByteArray::number(qlonglong(k));
    modes += x ? 't' : 'f';
  }
  keys += '}';
  modes += '}';
  Stmt st;
  st.prepare = true;
  const QString k = st.params.typed(keys, "::bigint[]"), x = st.params.typed(modes, "::boolean[]");
  // unnest yields the keys in the order given (ascending), so every commit takes them alike.
  if (onlyTry)
    st.sql = QStringLiteral("SELECT coalesce(bool_and(CASE WHEN x THEN pg_try_advisory_xact_lock(k) ELSE "
                            "pg_try_advisory_xact_lock_shared(k) END), true) FROM unnest(%1, %2) AS t(k, x)")
                 .arg(k, x);
  else if (withClock)
    st.sql = QStringLiteral("SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint FROM (SELECT count(CASE WHEN x THEN "
                            "pg_advisory_xact_lock(k) ELSE pg_advisory_xact_lock_shared(k) END) FROM unnest(%1, %2) AS t(k, x)) l")
                 .arg(k, x);
  else
    st.sql = QStringLiteral("SELECT CASE WHEN x THEN pg_advisory_xact_lock(k) ELSE pg_advisory_xact_lock_shared(k) END "
                            "FROM unnest(%1, %2) AS t(k, x)")
                 .arg(k, x);
  st.binaryResult = withClock && !onlyTry;
  return st;
}

Stmt readDocumentStatement(const QString& path) {
  Stmt st;
  st.sql = QStringLiteral("SELECT id, create_time, update_time, data FROM zel_documents WHERE collection = %1 AND id = %2")
               .arg(st.params.text(parentOf(path)), st.params.text(lastSegment(path)));
  st.prepare = true;
  return st;
}

// The database transaction as the shared commit rules read it. Written documents were read up
// front under their locks; anything else is read under a lock taken on the way.
class PgSource : public plugins::CommitSource {
 public:
  // `wholeTable`: no other commit runs meanwhile, so reads need no locks of their own.
  PgSource(PGconn* c, std::map<QString, StoredDocument>& written, LockSet& held, bool wholeTable, const Indexed* indexed)
      : c_(c), written_(written), held_(held), wholeTable_(wholeTable), indexed_(indexed) {}
  StoredDocument head(const QString& path) override { return get(path); }
  StoredDocument get(const QString& path) override {
    auto it = written_.find(path);
    if (it != written_.end()) return it->second;
    LockSet need;
    want(need, collectionKey(parentOf(path)), false);
    const auto whole = held_.find(collectionKey(parentOf(path)));
    if (whole == held_.end() || !whole->second) want(need, documentKey(path), false);
    need = wholeTable_ ? LockSet{} : lacking(held_, need);
    std::vector<Stmt> stmts;
    if (!need.empty()) stmts.push_back(lockStatement(need, true));
    stmts.push_back(readDocumentStatement(path));
    std::vector<Result> r = runAll(c_, stmts);
    if (!need.empty()) {
      if (r[0].text(0, 0) != QLatin1String("t")) throw NeedLocks{need};
      for (const auto& [k, x] : need) want(held_, k, x);
    }
    const Result& doc = r.back();
    if (doc.rows() == 0) return missing(path);
    return rowDocument(parentOf(path), doc, 0, nullptr);
  }
  std::vector<StoredDocument> list(const QString& collectionPath, const QStringList& fields) override {
    LockSet need;
    want(need, collectionKey(collectionPath), true);
    need = wholeTable_ ? LockSet{} : lacking(held_, need);
    if (!need.empty()) {
      std::vector<Stmt> lock{lockStatement(need, true)};
      if (runAll(c_, lock)[0].text(0, 0) != QLatin1String("t")) throw NeedLocks{need};
      for (const auto& [k, x] : need) want(held_, k, x);
    }
    Shape s;
    s.coll = collectionPath;
    s.indexed = indexed_;
    if (!fields.isEmpty()) {
      QStringList f = fields;
      f.sort();
      f.removeDuplicates();
      s.fields = std::move(f);
    }
    return runQuery(c_, s);
  }

 private:
  PGconn* c_;
  std::map<QString, StoredDocument>& written_;
  LockSet& held_;
  bool wholeTable_;
  const Indexed* indexed_;
};

QByteArray changePayload(const std::vector<QString>& paths) {
  QByteArray out;
  for (const auto& p : paths) out += "d:" + p.toUtf8() + '\n';
  if (out.size() <= kMaxPayload) return out;
  std::set<QString> colls;
  for (const auto& p : paths) colls.insert(parentOf(p));
  out.clear();
  for (const auto& c : colls) out += "c:" + c.toUtf8() + '\n';
  return out.size() <= kMaxPayload ? out : QByteArray("*");
}

// Ends the attempt's transaction unless it was committed (also when the connection broke).
class Rollback {
 public:
  explicit Rollback(PGconn* c) : c_(c) {}
  ~Rollback() {
    if (PQstatus(c_) != CONNECTION_OK || PQpipelineStatus(c_) != PQ_PIPELINE_OFF || PQtransactionStatus(c_) == PQTRANS_IDLE)
      return;
    PGresult* r = PQexec(c_, "ROLLBACK");
    if (r) PQclear(r);
  }

 private:
  PGconn* c_;
};

// The statement reading (up to kPathsPerRead of) the documents a commit writes. Kept plain, so
// that a prepared statement's lasting plan serves it (the planner keeps planning afresh for
// anything fancier).
Stmt readWrittenStatement(const std::vector<QString>& paths, size_t from, size_t to) {
  Stmt st;
  QString where;
  for (size_t i = from; i < to; ++i) {
    if (!where.isEmpty()) where += QStringLiteral(" OR ");
    where += QStringLiteral("(collection = %1 AND id = %2)").arg(st.params.text(parentOf(paths[i])), st.params.text(lastSegment(paths[i])));
  }
  if (where.isEmpty()) where = QStringLiteral("false");
  st.sql = QStringLiteral("SELECT id, create_time, update_time, data, collection FROM zel_documents WHERE %1").arg(where);
  st.prepare = true;
  return st;
}

// ---------------------------------------------------------------------------------------------
// Commits in one round trip
//
// A commit in two round trips (locks and reads; then the writes and COMMIT) keeps a database
// connection, and the database backend serving it, waiting on this process between the two
// while the guard runs here: a quarter of the database's CPU time for a sync went to those
// waits and wake-ups. So a process remembers what its commits last read and wrote of each
// document, with its versions, and a commit whose documents are all remembered is planned from
// them before anything is sent (the guard run, the writes made) and sent whole in one round
// trip: the locks, a check that every document it was planned from is still at the version it
// was planned from, the writes, the change row and COMMIT. When the check fails (another server
// wrote one of them), nothing of it is written: its transaction is rolled back and the commit
// made as before, from fresh reads, which this process then remembers.
//
// The commit time must be known before the writes are sent (written documents carry it, and the
// guard judges by it). It is this process's estimate of the database clock at the time the
// commit is sent: the local clock plus the least difference seen lately between the database
// clock read once a commit's locks were held and the local clock when that commit was sent.
// That difference is the clocks' offset plus a trip one way, never less than the offset, so the
// estimate is never behind the database clock when the commit is sent: anything that ended
// before the commit began has an earlier time, as when the time was read in the database. The
// statement taking the locks checks that the estimate is not ahead of the database clock once
// they are held (nor more than kClockSlackUs behind), so a commit time still lies between the
// commit being sent and its end by the database clock, and never below a written document's
// version; when it misses, the commit is made as before.

struct NotCached {};

constexpr int64_t kClockSlackUs = 250000;
constexpr int64_t kClockAheadUs = 5000;
constexpr size_t kCacheEntries = 50000;
constexpr size_t kCacheBytes = size_t(64) << 20;

int64_t localMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The documents this process's commits last read (under their locks) or wrote, as they were
// then. Whatever is here is only a plan's starting point: a commit planned from it checks every
// version it used in the database, under its locks. The oldest entries go beyond a bound.
class DocumentCache {
 public:
  std::shared_ptr<const StoredDocument> find(const QString& path) const {
    std::lock_guard g(mu_);
    auto it = map_.find(path);
    return it == map_.end() ? nullptr : it->second.doc;
  }
  void put(StoredDocument doc, size_t bytes) {
    bytes += size_t(doc.path.size()) * 2 + 160;
    const QString path = doc.path;
    auto shared = std::make_shared<const StoredDocument>(std::move(doc));
    std::lock_guard g(mu_);
    auto it = map_.find(path);
    if (it != map_.end()) {
      // Commits of one document end in version order, but may come to say so out of it.
      const StoredDocument& had = *it->second.doc;
      if (had.exists && shared->exists && had.updateTime.toMicros() > shared->updateTime.toMicros()) return;
      bytes_ -= it->second.bytes;
      order_.erase(it->second.at);
      map_.erase(it);
    }
    order_.push_back(path);
    map_.emplace(path, Entry{std::move(shared), bytes, std::prev(order_.end())});
    bytes_ += bytes;
    while (!order_.empty() && (map_.size() > kCacheEntries || bytes_ > kCacheBytes)) {
      auto old = map_.find(order_.front());
      bytes_ -= old->second.bytes;
      map_.erase(old);
      order_.pop_front();
    }
  }
  void forget(const QString& path) {
    std::lock_guard g(mu_);
    auto it = map_.find(path);
    if (it == map_.end()) return;
    bytes_ -= it->second.bytes;
    order_.erase(it->second.at);
    map_.erase(it);
  }

 private:
  struct Entry {
    std::shared_ptr<const StoredDocument> doc;
    size_t bytes;
    std::list<QString>::iterator at;
  };
  mutable std::mutex mu_;
  std::unordered_map<QString, Entry> map_;
  std::list<QString> order_;  // oldest first
  size_t bytes_ = 0;
};

// The least difference between the database clock (read once a commit's locks were held) and
// the local clock (when that commit was sent), over the last 10 to 20 seconds, so that a drift
// of either clock is followed.
class ClockLead {
 public:
  void sample(int64_t sentAt, int64_t databaseClock) {
    std::lock_guard g(mu_);
    rotate(sentAt);
    current_ = std::min(current_, databaseClock - sentAt);
  }
  std::optional<int64_t> estimate(int64_t now) {
    std::lock_guard g(mu_);
    rotate(now);
    const int64_t lead = std::min(current_, previous_);
    if (lead == INT64_MAX) return std::nullopt;
    return now + lead;
  }

 private:
  static constexpr int64_t kWindowUs = 10'000'000;
  void rotate(int64_t now) {
    if (now - windowStart_ < kWindowUs && now >= windowStart_) return;
    previous_ = now - windowStart_ < 2 * kWindowUs && now >= windowStart_ ? current_ : INT64_MAX;
    current_ = INT64_MAX;
    windowStart_ = now;
  }
  std::mutex mu_;
  int64_t windowStart_ = 0, current_ = INT64_MAX, previous_ = INT64_MAX;
};

// What a backend's commits share: the documents remembered, the clock estimate, and the tests'
// hook into the round trips.
struct CommitMemory {
  bool oneTrip = true;
  DocumentCache docs;
  ClockLead clock;
  SentHook sentHook;
  // Commits made in one round trip, and one-trip attempts whose check failed: on a changed
  // document, on the clock.
  std::atomic<uint64_t> oneTripCommits{0}, staleDocuments{0}, clockMisses{0};
};

// The documents a commit reads: every one it writes or verifies, then those its guard is known
// to read (readOnly: their versions do not raise the commit time).
struct ReadSet {
  std::vector<QString> paths;
  std::map<QString, bool> writesPath;  // path → written (not only verified or read)
  std::set<QString> readOnly;
};

ReadSet readSetOf(const std::vector<WriteSpec>& writes, bool bulk, const QStringList& guardReads) {
  ReadSet rs;
  for (const auto& w : writes) {
    docstore::checkDocumentPath(w.path);
    auto [it, fresh] = rs.writesPath.try_emplace(w.path, w.op != plugins::WriteOp::Verify);
    if (fresh) rs.paths.push_back(w.path);
    else if (w.op != plugins::WriteOp::Verify) it->second = true;
  }
  // The documents the guard is known to read are locked and read up front with the commit's
  // own, as a document it only checks is.
  if (!bulk) {
    for (const QString& path : guardReads) {
      if (rs.writesPath.count(path)) continue;
      try {
        docstore::checkDocumentPath(path);
      } catch (const CloudException&) {
        continue;  // the guard finds out for itself
      }
      rs.writesPath.emplace(path, false);
      rs.paths.push_back(path);
      rs.readOnly.insert(path);
    }
  }
  return rs;
}

LockSet locksFor(const ReadSet& rs, const LockSet& learned, bool bulk) {
  LockSet locks = learned;
  if (!bulk) {
    std::map<QString, std::vector<QString>> byCollection;
    for (const auto& path : rs.paths) byCollection[parentOf(path)].push_back(path);
    for (const auto& [coll, inColl] : byCollection) {
      const bool whole = int(inColl.size()) > kPathLocksPerCollection;
      want(locks, collectionKey(coll), whole);
      if (!whole)
        for (const auto& path : inColl) want(locks, documentKey(path), rs.writesPath.at(path));
    }
  }
  return locks;
}

// A commit's writes: each document's final state (replayed over the states read), its removal,
// update or insertion, and the change row every server follows. `sizes`: the encoded size of
// each document written.
struct Written {
  std::vector<Stmt> stmts;
  std::vector<QString> order;  // paths in first-write order
  std::map<QString, std::optional<Value>> state;
  std::map<QString, size_t> sizes;
};

Written writeStatements(const std::vector<docstore::Write>& planned, const std::map<QString, StoredDocument>& written,
                        const Indexed& indexed, int64_t at) {
  Written out;
  auto& state = out.state;
  auto& order = out.order;
  auto& last = out.stmts;
  for (const auto& w : planned) {
    auto [it, fresh] = state.try_emplace(w.path);
    if (fresh) {
      const StoredDocument& d = written.at(w.path);
      if (d.exists) it->second = Value(d.data);
      order.push_back(w.path);
    }
    it->second = docstore::mutate::apply(w, it->second, Timestamp::fromMicros(at));
  }
  // Removals, updates, insertions and the notice to every listening server. A document the
  // commit read as there is updated with a plain UPDATE: an insertion that meets its row (ON
  // CONFLICT) first probes the key, then locks the row, which costs the database a log record of
  // its own, before it updates it. The row cannot have gone meanwhile: the commit holds the
  // document's lock exclusive (or its collection's, or the table's), which every commit that
  // removes it must hold too.
  Stmt del, ins, upd;
  QString delIn, insRows, updRows;
  int delCount = 0, insCount = 0, updCount = 0;
  auto flushDeletes = [&] {
    if (delIn.isEmpty()) return;
    // A document of an indexed collection has its indexed keys in zel_ikeys: they go with it.
    del.sql = QStringLiteral("WITH zel_gone AS (DELETE FROM zel_ikeys WHERE (collection, id) IN (%1)) "
                             "DELETE FROM zel_documents WHERE (collection, id) IN (%1)")
                  .arg(delIn);
    del.prepare = true;
    last.push_back(std::move(del));
    del = Stmt{};
    delIn.clear();
    delCount = 0;
  };
  auto flushInserts = [&] {
    if (insRows.isEmpty()) return;
    ins.sql = QStringLiteral("INSERT INTO zel_documents (collection, id, collection_id, data, keys, create_time, update_time) "
                             "VALUES %1 ON CONFLICT (collection, id) DO UPDATE SET data = EXCLUDED.data, "
                             "keys = EXCLUDED.keys, update_time = EXCLUDED.update_time")
                  .arg(insRows);
    ins.prepare = true;
    last.push_back(std::move(ins));
    ins = Stmt{};
    insRows.clear();
    insCount = 0;
  };
  auto flushUpdates = [&] {
    if (updRows.isEmpty()) return;
    upd.sql = QStringLiteral("UPDATE zel_documents AS d SET data = v.data, keys = v.keys, update_time = v.t "
                             "FROM (VALUES %1) AS v(collection, id, data, keys, t) WHERE d.collection = v.collection AND d.id = v.id")
                  .arg(updRows);
    upd.prepare = true;
    last.push_back(std::move(upd));
    upd = Stmt{};
    updRows.clear();
    updCount = 0;
  };
  // The indexed keys of documents created, or whose indexed fields changed; a write that leaves
  // them as they were (an attempt's sync) touches no index but the documents' primary key.
  Stmt ik;
  QString ikRows;
  int ikCount = 0;
  auto flushIndexed = [&] {
    if (ikRows.isEmpty()) return;
    ik.sql = QStringLiteral("INSERT INTO zel_ikeys (collection, id, collection_id, ikeys) VALUES %1 "
                            "ON CONFLICT (collection, id) DO UPDATE SET ikeys = EXCLUDED.ikeys")
                 .arg(ikRows);
    ik.prepare = true;
    last.push_back(std::move(ik));
    ik = Stmt{};
    ikRows.clear();
    ikCount = 0;
  };
  for (const auto& path : order) {
    const auto& after = state.at(path);
    const StoredDocument& before = written.at(path);
    const bool existed = before.exists;
    if (!after) {
      if (!existed) continue;
      if (!delIn.isEmpty()) delIn += QLatin1Char(',');
      delIn += QStringLiteral("(%1, %2)").arg(del.params.text(parentOf(path)), del.params.text(lastSegment(path)));
      if (++delCount >= kRowsPerWrite) flushDeletes();
      continue;
    }
    const QByteArray bytes = docstore::doc::encode(*after);
    if (bytes.size() > docstore::kMaxDocumentBytes)
      invalid(QStringLiteral("The document %1 would be larger than %2 bytes.").arg(path).arg(docstore::kMaxDocumentBytes));
    out.sizes[path] = size_t(bytes.size());
    const QString coll = parentOf(path);
    const auto fields = indexed.find(lastSegment(coll));
    const QByteArray keys = keysJson(after->toMap());
    if (fields != indexed.end()) {
      const QByteArray ikeys = keysJson(after->toMap(), &fields->second);
      if (!existed || keysJson(before.data, &fields->second) != ikeys) {
        if (!ikRows.isEmpty()) ikRows += QLatin1Char(',');
        Params& p = ik.params;
        ikRows += QStringLiteral("(%1, %2, %3, %4)").arg(p.text(coll), p.text(lastSegment(path)), p.text(lastSegment(coll)), p.json(ikeys));
        if (++ikCount >= kRowsPerWrite) flushIndexed();
      }
    }
    if (existed) {
      if (!updRows.isEmpty()) updRows += QLatin1Char(',');
      Params& p = upd.params;
      updRows += QStringLiteral("(%1, %2, %3, %4, %5)").arg(p.text(coll), p.text(lastSegment(path)), p.bytes(bytes), p.json(keys), p.int64(at));
      if (++updCount >= kRowsPerWrite) flushUpdates();
    } else {
      if (!insRows.isEmpty()) insRows += QLatin1Char(',');
      Params& p = ins.params;
      insRows += QStringLiteral("(%1, %2, %3, %4, %5, %6, %6)")
                     .arg(p.text(coll), p.text(lastSegment(path)), p.text(lastSegment(coll)), p.bytes(bytes), p.json(keys), p.int64(at));
      if (++insCount >= kRowsPerWrite) flushInserts();
    }
  }
  flushDeletes();
  flushUpdates();
  flushInserts();
  flushIndexed();
  if (!order.empty()) {
    // What changed, in the commit itself: every server follows these rows (see the notifier),
    // so a change is heard exactly when it is visible, and no commit queues behind another's
    // notice (a NOTIFY takes one lock for the whole database at commit). It rides on the last
    // write as a statement of its WITH clause (one statement fewer for the database to start
    // and end), or goes alone when nothing was written.
    const QString payload = QString::fromUtf8(changePayload(order));
    if (!last.empty()) {
      Stmt& st = last.back();
      const QString change = QStringLiteral("zel_change AS (INSERT INTO zel_changes (paths) VALUES (%1))").arg(st.params.text(payload));
      st.sql = st.sql.startsWith(QLatin1String("WITH ")) ? QStringLiteral("WITH ") + change + QStringLiteral(", ") + st.sql.mid(5)
                                                          : QStringLiteral("WITH ") + change + QLatin1Char(' ') + st.sql;
    } else {
      Stmt change;
      change.sql = QStringLiteral("INSERT INTO zel_changes (paths) VALUES (%1)").arg(change.params.text(payload));
      change.prepare = true;
      last.push_back(std::move(change));
    }
  }
  Stmt end;
  end.sql = QStringLiteral("COMMIT");
  end.prepare = true;
  last.push_back(std::move(end));
  return out;
}

// What a committed commit leaves: each written document as it now is, for the next commit.
void remember(CommitMemory& memory, const Written& w, const std::map<QString, StoredDocument>& before, int64_t at) {
  for (const auto& path : w.order) {
    const auto& after = w.state.at(path);
    StoredDocument d;
    d.path = path;
    if (after) {
      d.exists = true;
      d.data = after->toMap();
      const StoredDocument& b = before.at(path);
      d.createTime = b.exists ? b.createTime : Timestamp::fromMicros(at);
      d.updateTime = Timestamp::fromMicros(at);
    }
    auto size = w.sizes.find(path);
    memory.docs.put(std::move(d), size == w.sizes.end() ? 0 : size->second);
  }
}

// The source a commit is planned from before anything is sent: the documents remembered. A
// remembered document the guard reads beyond those named up front is added to the commit's
// reads (locked and checked as they are); one not remembered, or a list, leaves the commit to
// the two round trips.
class RememberedSource : public plugins::CommitSource {
 public:
  RememberedSource(std::map<QString, StoredDocument>& written, const DocumentCache& cache, std::vector<QString>& extra)
      : written_(written), cache_(cache), extra_(extra) {}
  StoredDocument head(const QString& path) override { return get(path); }
  StoredDocument get(const QString& path) override {
    auto it = written_.find(path);
    if (it != written_.end()) return it->second;
    auto doc = cache_.find(path);
    if (!doc) throw NotCached{};
    extra_.push_back(path);
    return written_.emplace(path, *doc).first->second;
  }
  std::vector<StoredDocument> list(const QString&, const QStringList&) override { throw NotCached{}; }

 private:
  std::map<QString, StoredDocument>& written_;
  const DocumentCache& cache_;
  std::vector<QString>& extra_;
};

// The commit in one round trip, when every document it reads is remembered; nullopt when it
// cannot be made so (nothing sent) or its check failed (its transaction then aborted, nothing
// written: the caller makes it as before on the same connection).
std::optional<int64_t> attemptOneTrip(PGconn* c, const std::vector<WriteSpec>& writes, const CommitGuard& guard, ReadSet rs,
                                      bool& begun, const Indexed& indexed, CommitMemory& memory) {
  if (rs.paths.empty()) return std::nullopt;
  std::map<QString, StoredDocument> written;
  int64_t newest = 0;
  for (const auto& path : rs.paths) {
    auto doc = memory.docs.find(path);
    if (!doc) return std::nullopt;
    if (!rs.readOnly.count(path) && doc->exists) newest = std::max(newest, doc->updateTime.toMicros());
    written.emplace(path, *doc);
  }
  const int64_t sentAt = localMicros();
  const std::optional<int64_t> estimate = memory.clock.estimate(sentAt);
  if (!estimate) return std::nullopt;
  const int64_t at = std::max(*estimate, newest + 1);

  // Anything the plan fails on (a guard's refusal, a precondition, a document too large) may
  // come from a document changed meanwhile: it is decided again on fresh reads.
  std::vector<QString> extra;
  Written w;
  try {
    RememberedSource source(written, memory.docs, extra);
    const std::vector<docstore::Write> planned = plugins::planCommit(source, writes, guard, Timestamp::fromMicros(at));
    if (planned.size() > size_t(docstore::kMaxWritesPerCommit)) return std::nullopt;
    w = writeStatements(planned, written, indexed, at);
  } catch (...) {
    return std::nullopt;
  }
  for (const auto& path : extra) {
    if (rs.writesPath.emplace(path, false).second) {
      rs.paths.push_back(path);
      rs.readOnly.insert(path);
    }
  }
  const LockSet locks = locksFor(rs, {}, false);
  if (int(locks.size()) > kMaxLocksPerCommit) return std::nullopt;

  std::vector<Stmt> stmts(2);
  stmts[0].sql = QStringLiteral("BEGIN ISOLATION LEVEL READ COMMITTED");
  stmts[1].sql = QStringLiteral("LOCK TABLE zel_documents IN ROW EXCLUSIVE MODE");
  stmts[0].prepare = stmts[1].prepare = true;
  // The locks, then the commit time checked against the database clock once they are held. A
  // time a little ahead of it is waited for (holding the locks), so that the commit still ends
  // after its time; the wait is whole milliseconds, and rare once the lead is known.
  {
    Stmt lock = lockStatement(locks, false, true);
    const QString t = lock.params.int64(at), behind = lock.params.int64(kClockSlackUs), ahead = lock.params.int64(kClockAheadUs);
    lock.sql = QStringLiteral("SELECT CASE WHEN n.c - %1 > %2 OR %1 - n.c > %3 THEN ('zel-stale clock ' || n.c)::bigint "
                              "WHEN n.c < %1 THEN (SELECT n.c FROM pg_sleep((%1 - n.c) / 1000000.0)) ELSE n.c END "
                              "FROM (%4 OFFSET 0) AS n(c)")
                   .arg(t, behind, ahead, lock.sql);
    lock.staleCheck = true;
    stmts.push_back(std::move(lock));
  }
  // Then every document as it was planned from, read under those locks.
  {
    Stmt check;
    QString rows;
    for (const auto& path : rs.paths) {
      const StoredDocument& d = written.at(path);
      Params& p = check.params;
      if (!rows.isEmpty()) rows += QLatin1Char(',');
      rows += QStringLiteral("(%1, %2, %3, %4)")
                  .arg(p.text(parentOf(path)), p.text(lastSegment(path)), p.int64(d.exists ? d.createTime.toMicros() : -1),
                       p.int64(d.exists ? d.updateTime.toMicros() : -1));
    }
    // Each document looked up by its key (LATERAL): a plain join of a few rows planned once for
    // every count of them may hash the whole table instead.
    check.sql = QStringLiteral("SELECT CASE WHEN bool_and(coalesce(d.create_time, -1) = v.c AND coalesce(d.update_time, -1) = v.u) "
                               "THEN 0::bigint ELSE ('zel-stale documents ' || count(*))::bigint END "
                               "FROM (VALUES %1) AS v(collection, id, c, u) LEFT JOIN LATERAL (SELECT create_time, update_time "
                               "FROM zel_documents d WHERE d.collection = v.collection AND d.id = v.id) d ON true")
                    .arg(rows);
    check.prepare = true;
    check.staleCheck = true;
    stmts.push_back(std::move(check));
  }
  for (auto& st : w.stmts) stmts.push_back(std::move(st));
  begun = true;
  std::vector<Result> r;
  try {
    r = runAll(c, stmts, SIZE_MAX, &memory.sentHook);
  } catch (const Stale& stale) {
    begun = false;  // nothing of it was written
    if (stale.clock) {
      ++memory.clockMisses;
      memory.clock.sample(sentAt, stale.databaseClock);
    } else {
      ++memory.staleDocuments;
      for (const auto& path : rs.paths) memory.docs.forget(path);
    }
    return std::nullopt;
  } catch (const Lost&) {
    for (const auto& path : w.order) memory.docs.forget(path);
    throw;
  }
  memory.clock.sample(sentAt, r[2].int64(0, 0));
  remember(memory, w, written, at);
  ++memory.oneTripCommits;
  return at;
}

// `begun` turns true once the commit is on its way (a broken connection after that leaves it
// unknown whether it was applied).
int64_t attemptCommit(PGconn* c, const std::vector<WriteSpec>& writes, const CommitGuard& guard, bool bulk,
                      const LockSet& learned, bool& begun, const Indexed& indexed, const QStringList& guardReads,
                      CommitMemory& memory) {
  const ReadSet rs = readSetOf(writes, bulk, guardReads);
  Rollback rollback(c);
  if (memory.oneTrip && !bulk && learned.empty()) {
    if (auto at = attemptOneTrip(c, writes, guard, rs, begun, indexed, memory)) return *at;
  }
  const std::vector<QString>& paths = rs.paths;
  const std::set<QString>& readOnly = rs.readOnly;
  LockSet locks = locksFor(rs, learned, bulk);
  // A commit spread over more documents and collections than the database's lock table is
  // meant to hold for one transaction has the table to itself instead, as an import does.
  const bool wholeTable = bulk || int(locks.size()) > kMaxLocksPerCommit;
  if (wholeTable) locks.clear();
  std::map<QString, StoredDocument> written;
  int64_t newest = 0, clock = 0;
  {
    std::vector<Stmt> first;
    // A one-trip attempt whose check failed left its transaction aborted.
    if (PQtransactionStatus(c) == PQTRANS_INERROR) first.emplace_back().sql = QStringLiteral("ROLLBACK");
    // (Prepared too: parsed once per connection.)
    first.emplace_back().sql = QStringLiteral("BEGIN ISOLATION LEVEL READ COMMITTED");
    first.back().prepare = true;
    first.emplace_back().sql = wholeTable ? QStringLiteral("LOCK TABLE zel_documents IN SHARE ROW EXCLUSIVE MODE")
                                          : QStringLiteral("LOCK TABLE zel_documents IN ROW EXCLUSIVE MODE");
    first.back().prepare = true;
    // The database clock, read once the locks are held: by the statement taking them.
    if (!locks.empty()) {
      first.push_back(lockStatement(locks, false, true));
    } else {
      Stmt now;
      now.sql = QStringLiteral("SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint");
      now.prepare = true;
      first.push_back(std::move(now));
    }
    const size_t clockAt = first.size() - 1;
    for (size_t from = 0;;) {
      const size_t to = std::min(paths.size(), from + size_t(kPathsPerRead));
      first.push_back(readWrittenStatement(paths, from, to));
      const int64_t sentAt = localMicros();
      std::vector<Result> r = runAll(c, first, SIZE_MAX, &memory.sentHook);
      if (from == 0) {
        clock = r[clockAt].int64(0, 0);
        memory.clock.sample(sentAt, clock);
      }
      const Result& docs = r.back();
      for (int i = 0; i < docs.rows(); ++i) {
        StoredDocument d = rowDocument(docs.text(i, 4), docs, i, nullptr);
        if (!readOnly.count(d.path)) newest = std::max(newest, d.updateTime.toMicros());
        if (memory.oneTrip && !bulk) memory.docs.put(d, docs.length(i, 3));
        written.emplace(d.path, std::move(d));
      }
      from = to;
      if (from >= paths.size()) break;
      first.clear();
    }
    for (const auto& path : paths) {
      if (written.try_emplace(path, missing(path)).second && memory.oneTrip && !bulk) memory.docs.put(missing(path), 0);
    }
  }
  const int64_t at = std::max(clock, newest + 1);

  LockSet held = locks;
  PgSource source(c, written, held, wholeTable, &indexed);
  const std::vector<docstore::Write> planned = plugins::planCommit(source, writes, guard, Timestamp::fromMicros(at));
  if (!bulk && planned.size() > size_t(docstore::kMaxWritesPerCommit))
    invalid(QStringLiteral("A commit may hold at most %1 writes, not %2.").arg(docstore::kMaxWritesPerCommit).arg(planned.size()));

  Written w = writeStatements(planned, written, indexed, at);
  // From here on the commit may have been applied: a broken connection cannot tell.
  begun = true;
  try {
    runAll(c, w.stmts, SIZE_MAX, &memory.sentHook);
  } catch (const Lost&) {
    for (const auto& path : w.order) memory.docs.forget(path);
    throw;
  }
  if (memory.oneTrip && !bulk) remember(memory, w, written, at);
  if (bulk)
    for (const auto& path : w.order) memory.docs.forget(path);  // an import is not kept, only forgotten
  return at;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listeners

struct Listener {
  bool isQuery = false;
  QByteArray key;  // alike for listeners that read the same thing
  QString docPath;
  Shape shape;
  std::function<void(const StoredDocument&)> onDoc;
  std::function<void(const std::vector<StoredDocument>&)> onQuery;
  plugins::DatabaseBackend::ErrorCallback onError;
  std::atomic<bool> active{true};
  bool dirty = true;
  bool delivered = false;
  std::chrono::steady_clock::time_point readAt;  // when it was last read
  // What it was last handed, shared with the other listeners on the same thing that were handed
  // the same read (one copy for all of them, not one each).
  std::shared_ptr<const StoredDocument> lastDoc;
  std::shared_ptr<const std::vector<StoredDocument>> lastDocs;
};

struct Hub {
  std::mutex mu;
  std::map<uint64_t, std::shared_ptr<Listener>> listeners;
  uint64_t nextId = 1;
  std::mutex deliveryMu;  // held while a callback runs
  std::thread::id notifierThread;
  int wakeRead = -1, wakeWrite = -1;

  void wake() {
    const char b = 1;
    [[maybe_unused]] auto n = ::write(wakeWrite, &b, 1);
  }
  void remove(uint64_t id) {
    std::shared_ptr<Listener> l;
    {
      std::lock_guard g(mu);
      auto it = listeners.find(id);
      if (it == listeners.end()) return;
      l = it->second;
      listeners.erase(it);
    }
    l->active = false;
    // Wait out a callback that may be running right now, unless we are inside it.
    if (std::this_thread::get_id() != notifierThread) std::lock_guard g(deliveryMu);
  }
};

struct PostgresBackend::Impl {
  QByteArray conninfo;
  Pool pool;
  std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  std::atomic<bool> stop{false};
  std::thread notifier;
  std::atomic<int> failedAttempts{0};  // failCommitAttemptsForTesting
  Indexed indexed;  // set once at open
  CommitMemory memory;

  Impl(QByteArray info, int maxConnections, int waitMs) : conninfo(info), pool(info, maxConnections, waitMs) {}
  ~Impl() {
    if (hub->wakeRead >= 0) ::close(hub->wakeRead);
    if (hub->wakeWrite >= 0) ::close(hub->wakeWrite);
  }

  void createSchema(const std::vector<docstore::IndexSpec>& indexes);
  int64_t commitWrites(const std::vector<WriteSpec>& writes, const CommitGuard& guard, bool bulk, const QStringList& guardReads = {});
  uint64_t addListener(std::shared_ptr<Listener> l);
  void notifierLoop();
  // What listeners read in one round of the notifier, by their key.
  struct Read {
    std::shared_ptr<const StoredDocument> doc;
    std::shared_ptr<const std::vector<StoredDocument>> docs;
    // Whether what a listener was handed before (kept alive here for the round, so that no
    // other result takes its address) equals this read: compared once for all the listeners
    // that were handed it, where each compared for itself.
    std::map<std::shared_ptr<const void>, bool> sameAs;
    bool same(const std::shared_ptr<const void>& before, const std::function<bool()>& compare) {
      auto [it, fresh] = sameAs.try_emplace(before, false);
      if (fresh) it->second = compare();
      return it->second;
    }
  };
  using ReadRound = std::map<QByteArray, Read>;
  void refresh(const std::shared_ptr<Listener>& l, bool& retryLater, ReadRound& round);
  void markAll();
  // What a poll's rows changed: the documents and collections they name, gathered over all of
  // them and matched against the listeners once.
  struct Changed {
    // Documents named, the collections any change touched (what query listeners look at), and
    // those named whole (a row too long to name its documents), which every document of them
    // may have changed in.
    std::set<QString> docs, colls, wholeColls;
    bool all = false;
    void add(const QByteArray& payload);
    bool empty() const { return !all && docs.empty() && colls.empty(); }
  };
  void markChanged(const Changed& changed);
  struct Feed;
  void startFeed(PGconn* c, Feed& feed);
  bool pollFeed(PGconn* c, Feed& feed);
  // A commit of this process changed documents: the notifier polls the changes soon.
  void poke() {
    ++pokedAt;
    hub->wake();
  }
  std::atomic<uint64_t> pokedAt{0};
};

void PostgresBackend::Impl::createSchema(const std::vector<docstore::IndexSpec>& indexes) {
  withConnection(pool, [&](PGconn* c) {
    Result enc = run(c, QStringLiteral("SELECT current_setting('server_encoding')"));
    if (enc.text(0, 0) != QLatin1String("UTF8"))
      throw CloudException(QStringLiteral("failed-precondition"), QStringLiteral("The database must use UTF-8, not %1.").arg(enc.text(0, 0)));
    Params lp;
    run(c, QStringLiteral("SELECT pg_advisory_lock(%1)").arg(lp.int64(kSchemaLock)), lp);
    struct Unlock {
      PGconn* c;
      ~Unlock() {
        if (PQstatus(c) != CONNECTION_OK) return;
        // A failed step leaves its transaction open (and aborted): it goes first.
        if (PQtransactionStatus(c) != PQTRANS_IDLE) {
          PGresult* r = PQexec(c, "ROLLBACK");
          if (r) PQclear(r);
        }
        const std::string sql = "SELECT pg_advisory_unlock(" + std::to_string(kSchemaLock) + ")";
        PGresult* r = PQexec(c, sql.c_str());
        if (r) PQclear(r);
      }
    } unlock{c};
    // One transaction: a database moved on from an older layout is moved on whole or not at all
    // (an open that fails halfway leaves it as it was, for the next open to move on).
    run(c, QStringLiteral("BEGIN"));
    run(c, QStringLiteral("CREATE TABLE IF NOT EXISTS zel_meta (k text PRIMARY KEY, v bigint NOT NULL)"));
    Params vp;
    run(c, QStringLiteral("INSERT INTO zel_meta (k, v) VALUES ('layout', %1) ON CONFLICT (k) DO NOTHING").arg(vp.int64(kLayout)), vp);
    Result layout = run(c, QStringLiteral("SELECT v FROM zel_meta WHERE k = 'layout'"));
    if (layout.int64(0, 0) > kLayout)
      throw CloudException(QStringLiteral("failed-precondition"), QStringLiteral("The database was written by a newer version of Zelvano."));
    Params up;
    run(c, QStringLiteral("UPDATE zel_meta SET v = %1 WHERE k = 'layout' AND v < %1").arg(up.int64(kLayout)), up);
    // Ids order by their UTF-8 bytes, as in the embedded store: hence the "C" collation. Pages
    // keep a fifth free, so that an update finds room beside its row and can be made in place.
    run(c, QStringLiteral("CREATE TABLE IF NOT EXISTS zel_documents ("
                          "collection text COLLATE \"C\" NOT NULL, id text COLLATE \"C\" NOT NULL, "
                          "collection_id text COLLATE \"C\" NOT NULL, data bytea NOT NULL, keys jsonb NOT NULL, "
                          "create_time bigint NOT NULL, update_time bigint NOT NULL, PRIMARY KEY (collection, id)) "
                          "WITH (fillfactor = 80)"));
    // Layouts before 4: full pages (only pages written from now on keep room).
    run(c, QStringLiteral("ALTER TABLE zel_documents SET (fillfactor = 80)"));
    // The indexed fields' keys of every document of a collection id some index names, in a table
    // of their own that carries the indexes (layout 5; before, a column of zel_documents): a
    // write of a document opened every one of the table's indexes (some forty), whether or not
    // it changed an indexed field, and now a sync opens only the documents' primary key.
    Params none;
    Result had = run(c, QStringLiteral("SELECT to_regclass('zel_ikeys') IS NOT NULL"), none, false);
    const bool ikeysTableExisted = had.text(0, 0) == QLatin1String("t");
    run(c, QStringLiteral("CREATE TABLE IF NOT EXISTS zel_ikeys (collection text COLLATE \"C\" NOT NULL, id text COLLATE \"C\" NOT NULL, "
                          "collection_id text COLLATE \"C\" NOT NULL, ikeys jsonb NOT NULL, PRIMARY KEY (collection, id))"));
    // Each commit that changes documents appends one row naming them; seq orders the rows.
    // Unlogged: the rows need no durability, since a server that lost its connection (as it
    // does when the database restarts) reads every listener again, and they cost each commit
    // no log writes.
    run(c, QStringLiteral("CREATE UNLOGGED TABLE IF NOT EXISTS zel_changes (seq bigserial PRIMARY KEY, paths text NOT NULL)"));

    // The indexed fields of every server on the database: a field new to a collection id has its
    // key copied into ikeys for every document of it before any index or query reads it there.
    run(c, QStringLiteral("CREATE TABLE IF NOT EXISTS zel_indexed (collection_id text COLLATE \"C\" NOT NULL, "
                          "field text COLLATE \"C\" NOT NULL, PRIMARY KEY (collection_id, field))"));
    auto textArray = [](const QStringList& items) {
      QByteArray out = "{";
      for (const QString& item : items) {
        if (out.size() > 1) out += ',';
        out += '"';
        for (const char ch : item.toUtf8()) {
          if (ch == '"' || ch == '\\') out += '\\';
          out += ch;
        }
        out += '"';
      }
      return out + '}';
    };
    QStringList ids, fields;
    for (const auto& spec : indexes) {
      for (const QString& f : spec.fields) {
        if (f.contains(QChar(0)) || spec.collectionId.contains(QChar(0))) invalid(QStringLiteral("A name cannot hold the character U+0000."));
        ids << spec.collectionId;
        fields << f;
      }
    }
    Params np;
    Result added = run(c, QStringLiteral("INSERT INTO zel_indexed (collection_id, field) SELECT * FROM unnest(%1, %2) "
                                         "ON CONFLICT DO NOTHING RETURNING collection_id")
                              .arg(np.typed(textArray(ids), "::text[]"), np.typed(textArray(fields), "::text[]")),
                       np, false);
    std::set<QString> grown;
    for (int i = 0; i < added.rows(); ++i) grown.insert(added.text(i, 0));
    Result all = run(c, QStringLiteral("SELECT collection_id, field FROM zel_indexed"));
    indexed.clear();
    for (int i = 0; i < all.rows(); ++i) indexed[all.text(i, 0)].insert(all.text(i, 1));
    // A database of an older layout has every indexed collection's keys to copy in.
    if (!ikeysTableExisted)
      for (const auto& [id, fields] : indexed) grown.insert(id);
    for (const QString& id : grown) {
      Params mp;
      const QStringList names(indexed[id].begin(), indexed[id].end());
      const QString ids = mp.text(id);
      run(c, QStringLiteral("DELETE FROM zel_ikeys WHERE collection_id = %1").arg(ids), mp);
      run(c, QStringLiteral("INSERT INTO zel_ikeys (collection, id, collection_id, ikeys) SELECT collection, id, collection_id, "
                            "coalesce((SELECT jsonb_object_agg(e.key, e.value) FROM jsonb_each(keys) e WHERE e.key = ANY(%1)), '{}') "
                            "FROM zel_documents WHERE collection_id = %2")
                 .arg(mp.typed(textArray(names), "::text[]"), ids),
          mp);
    }
    // Indexes over the documents' own keys (layouts before 4) or their ikeys column (layout 4)
    // would be kept up to date by every write: they go, and so does the column.
    Result old = run(c, QStringLiteral("SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND "
                                       "tablename = 'zel_documents' AND (indexdef LIKE '%(keys ->> %' OR indexdef LIKE '%(ikeys ->> %')"));
    for (int i = 0; i < old.rows(); ++i) {
      // The name comes from the catalogue; quoted all the same.
      const QByteArray name = old.text(i, 0).toUtf8();
      char* q = PQescapeIdentifier(c, name.constData(), size_t(name.size()));
      if (!q) throw CloudException(QStringLiteral("internal"), QString::fromUtf8(PQerrorMessage(c)).trimmed());
      const QString quoted = QString::fromUtf8(q);
      PQfreemem(q);
      run(c, QStringLiteral("DROP INDEX %1").arg(quoted));
    }
    run(c, QStringLiteral("ALTER TABLE zel_documents DROP COLUMN IF EXISTS ikeys"));
    // DDL takes no parameters: the names come from the index list in code, and are still
    // quoted as literals so that no field name can break out of one.
    for (const auto& spec : indexes) {
      auto literal = [c](const QString& s) { return sqlLiteral(c, s); };
      QString cols = QStringLiteral("collection");
      for (const QString& f : spec.fields) cols += QStringLiteral(", ((ikeys->>%1) COLLATE \"C\")").arg(literal(f));
      const QByteArray name = QCryptographicHash::hash(("zel_ikeys\n" + spec.collectionId + QLatin1Char('\n') + spec.fields.join(QLatin1Char('\n'))).toUtf8(),
                                                       QCryptographicHash::Sha256).toHex().left(24);
      run(c, QStringLiteral("CREATE INDEX IF NOT EXISTS zel_ix_%1 ON zel_ikeys (%2, id) WHERE collection_id = %3")
                 .arg(QString::fromLatin1(name), cols, literal(spec.collectionId)));
    }
    run(c, QStringLiteral("COMMIT"));
    return 0;
  });
}

uint64_t PostgresBackend::Impl::addListener(std::shared_ptr<Listener> l) {
  uint64_t id;
  {
    std::lock_guard g(hub->mu);
    id = hub->nextId++;
    hub->listeners.emplace(id, std::move(l));
  }
  hub->wake();
  return id;
}

void PostgresBackend::Impl::markAll() {
  std::lock_guard g(hub->mu);
  for (auto& [id, l] : hub->listeners) l->dirty = true;
}

void PostgresBackend::Impl::Changed::add(const QByteArray& payload) {
  if (payload == "*") all = true;
  if (all) return;
  for (const QByteArray& line : payload.split('\n')) {
    if (line.startsWith("d:")) {
      const QString path = QString::fromUtf8(line.mid(2));
      colls.insert(parentOf(path));
      docs.insert(path);
    } else if (line.startsWith("c:")) {
      const QString coll = QString::fromUtf8(line.mid(2));
      colls.insert(coll);
      wholeColls.insert(coll);
    }
  }
}

void PostgresBackend::Impl::markChanged(const Changed& changed) {
  if (changed.all) return markAll();
  if (changed.empty()) return;
  const auto& docs = changed.docs;
  const auto& colls = changed.colls;
  // A document's listener is marked by its own document, not by a sibling's (a student's
  // attempt was read again at every sync of every other student of the collection).
  std::lock_guard g(hub->mu);
  for (auto& [id, l] : hub->listeners) {
    if (l->isQuery ? colls.count(l->shape.coll) > 0 : (docs.count(l->docPath) > 0 || changed.wholeColls.count(parentOf(l->docPath)) > 0))
      l->dirty = true;
  }
}

void PostgresBackend::Impl::refresh(const std::shared_ptr<Listener>& l, bool& retryLater, ReadRound& round) {
  Read* read = nullptr;
  try {
    // Listeners on the same thing (every dashboard of an exam) share one read per round.
    auto [it, fresh] = round.try_emplace(l->key);
    if (fresh) {
      try {
        if (l->isQuery)
          it->second.docs = std::make_shared<const std::vector<StoredDocument>>(
              withConnection(pool, [&](PGconn* c) { return runQuery(c, l->shape); }));
        else
          it->second.doc = std::make_shared<const StoredDocument>(withConnection(pool, [&](PGconn* c) { return readDocument(c, l->docPath); }));
      } catch (...) {
        round.erase(it);
        throw;
      }
    }
    read = &it->second;
  } catch (const CloudException& e) {
    if (e.code() == QLatin1String("unavailable")) {
      // The database is away: the listener stays and is read again once it is back.
      std::lock_guard g(hub->mu);
      l->dirty = true;
      retryLater = true;
      return;
    }
    std::lock_guard d(hub->deliveryMu);
    if (l->active.exchange(false) && l->onError) l->onError(e);
    return;
  }
  std::lock_guard d(hub->deliveryMu);
  if (!l->active) return;
  if (l->isQuery) {
    const auto& docs = read->docs;
    if (l->delivered && (l->lastDocs == docs || read->same(l->lastDocs, [&] { return sameResult(*l->lastDocs, *docs); }))) {
      l->lastDocs = docs;
      return;
    }
    l->delivered = true;
    l->lastDocs = docs;
    l->onQuery(*docs);
  } else {
    const auto& doc = read->doc;
    if (l->delivered && (l->lastDoc == doc || read->same(l->lastDoc, [&] { return sameDocument(*l->lastDoc, *doc); }))) {
      l->lastDoc = doc;
      return;
    }
    l->delivered = true;
    l->lastDoc = doc;
    l->onDoc(*doc);
  }
}

// Following zel_changes. A row's seq is drawn before its commit ends, so rows become visible
// slightly out of seq order: a seq skipped over may still appear (a commit still ending), or
// never (a commit rolled back after drawing it, numbers a database restart skipped). Skipped
// seqs are looked for again on every poll until they show up or kGapWatch has passed; one given
// up on re-reads every listener, in case its commit ends later still.
namespace {
// The time a skipped seq is looked for (a commit draws its seq in its last round trip).
constexpr auto kGapWatch = std::chrono::seconds(60);
// Rows older than this (counted in this server's polls) are removed; a server that has not
// polled for longer than kStalled re-reads every listener instead of trusting the rows.
constexpr auto kRetention = std::chrono::minutes(2);
constexpr auto kStalled = std::chrono::seconds(60);
// Rows read per poll; a full poll is followed by another at once.
constexpr int kRowsPerPoll = 5000;
// On (re)connecting, the newest rows taken as already seen: commits still ending below them are
// found as skipped seqs (every listener is read again on connecting anyway).
constexpr int64_t kLookBack = 1000;
// Poll intervals: right after a poll that found changes, and at most while none come. A commit
// of this process wakes the notifier at once (after kPollMin since its last poll). A listener is
// read again at most every kListenerInterval, so polls closer than that under a stream of
// commits only mark the same listeners again, while each costs the database a statement, per
// server: the shortest gap is that interval.
constexpr auto kPollMin = kListenerInterval;
constexpr auto kPollMax = std::chrono::milliseconds(40);
// Skipped seqs beyond this many at once (a sequence jump) are not tracked: every listener is
// read again instead.
constexpr size_t kMaxGaps = 10000;
}  // namespace

struct PostgresBackend::Impl::Feed {
  using Clock = std::chrono::steady_clock;
  int64_t last = 0;                        // every seq up to here was seen or is in gaps
  std::map<int64_t, Clock::time_point> gaps;  // skipped seqs, since when
  Clock::time_point polledAt;              // last successful poll
  std::deque<std::pair<Clock::time_point, int64_t>> marks;  // (when, last) each second, for removing old rows
  Clock::time_point prunedAt;
};

// Opens the feed where it stands; throws Lost or CloudException.
void PostgresBackend::Impl::startFeed(PGconn* c, Feed& feed) {
  Result r = run(c, QStringLiteral("SELECT coalesce(max(seq), 0) FROM zel_changes"));
  feed = Feed{};
  feed.last = std::max<int64_t>(0, r.int64(0, 0) - kLookBack);
  feed.polledAt = feed.prunedAt = Feed::Clock::now();
  // Whatever was committed while nobody followed: every result is read again.
  markAll();
}

// One poll; true when it found rows. Throws Lost or CloudException.
bool PostgresBackend::Impl::pollFeed(PGconn* c, Feed& feed) {
  const auto now = Feed::Clock::now();
  if (now - feed.polledAt > kStalled) markAll();
  for (auto it = feed.gaps.begin(); it != feed.gaps.end();) {
    if (now - it->second < kGapWatch) {
      ++it;
      continue;
    }
    it = feed.gaps.erase(it);
    markAll();
  }
  bool any = false;
  // Marked once for the whole poll: a poll under load brings rows of every server's commits,
  // and each row matched against every listener on its own cost a pass over them all per row.
  Changed changed;
  for (bool full = true; full;) {
    Params p;
    QString sql;
    if (feed.gaps.empty()) {
      // The usual case, a plain range along the key; the form with skipped seqs below makes the
      // database merge two lookups and sort, on every poll of every server.
      sql = QStringLiteral("SELECT seq, paths FROM zel_changes WHERE seq > %1 ORDER BY seq LIMIT %2").arg(p.int64(feed.last)).arg(kRowsPerPoll);
    } else {
      QByteArray gaps = "{";
      for (const auto& [seq, since] : feed.gaps) {
        if (gaps.size() > 1) gaps += ',';
        gaps += QByteArray::number(qlonglong(seq));
      }
      gaps += '}';
      sql = QStringLiteral("SELECT seq, paths FROM zel_changes WHERE seq > %1 OR seq = ANY(%2) ORDER BY seq LIMIT %3")
                .arg(p.int64(feed.last), p.typed(gaps, "::bigint[]"))
                .arg(kRowsPerPoll);
    }
    Result r = run(c, sql, p, true, true);
    full = r.rows() == kRowsPerPoll;
    for (int i = 0; i < r.rows(); ++i) {
      const int64_t seq = r.int64(i, 0);
      if (seq <= feed.last) {
        feed.gaps.erase(seq);
      } else {
        if (seq - feed.last - 1 > int64_t(kMaxGaps - feed.gaps.size())) {
          markAll();
        } else {
          for (int64_t skipped = feed.last + 1; skipped < seq; ++skipped) feed.gaps.emplace(skipped, now);
        }
        feed.last = seq;
      }
      changed.add(QByteArray(r.bytes(i, 1), int(r.length(i, 1))));
      any = true;
    }
    // Before the next statement, which may fail (a failure re-reads every listener anyway).
    markChanged(changed);
    changed = {};
  }
  feed.polledAt = now;
  // Rows every server has long read go: those below what this server had seen kRetention ago.
  if (feed.marks.empty() || now - feed.marks.back().first >= std::chrono::seconds(1)) feed.marks.emplace_back(now, feed.last);
  if (now - feed.prunedAt > kRetention / 4) {
    feed.prunedAt = now;
    int64_t below = 0;
    while (!feed.marks.empty() && now - feed.marks.front().first > kRetention) {
      below = feed.marks.front().second;
      feed.marks.pop_front();
    }
    if (below > 0) {
      Params p;
      run(c, QStringLiteral("DELETE FROM zel_changes WHERE seq <= %1").arg(p.int64(below)), p, true, true);
    }
  }
  return any;
}

void PostgresBackend::Impl::notifierLoop() {
  PGconn* feedConn = nullptr;
  Feed feed;
  int backoffMs = 25;
  auto closeFeed = [&] {
    if (feedConn) PQfinish(feedConn);
    feedConn = nullptr;
  };
  // A poll that found nothing waits longer for the next, up to kPollMax; a commit of this
  // process (pokedAt) asks for the next one kPollMin after the last.
  std::chrono::milliseconds pollGap = kPollMin;
  auto polledAt = std::chrono::steady_clock::now();
  uint64_t polledPoke = 0;
  auto pollAt = [&] { return polledAt + (pokedAt > polledPoke ? kPollMin : pollGap); };
  while (!stop) {
    bool retryLater = false;
    if (!feedConn) {
      try {
        feedConn = pool.connect("zelvano-changes");
        startFeed(feedConn, feed);
        backoffMs = 25;
        pollGap = kPollMin;
        polledAt = std::chrono::steady_clock::now();
      } catch (...) {
        closeFeed();
        retryLater = true;
      }
    } else if (std::chrono::steady_clock::now() >= pollAt()) {
      const uint64_t poked = pokedAt;
      try {
        const bool found = pollFeed(feedConn, feed);
        polledPoke = poked;
        pollGap = found ? kPollMin : std::min<std::chrono::milliseconds>(pollGap * 2, kPollMax);
      } catch (...) {
        // The feed's connection broke (or the database refused the poll): it is opened afresh,
        // and every listener read again then.
        closeFeed();
        retryLater = true;
      }
      polledAt = std::chrono::steady_clock::now();
    }
    // A listener read again less than kListenerInterval ago waits for the rest of it: under a
    // stream of commits every server would otherwise read each listened result as fast as it
    // can, for every commit, and the database's work would grow with the number of servers.
    std::vector<std::shared_ptr<Listener>> due;
    const auto now = std::chrono::steady_clock::now();
    auto nextDue = now + std::chrono::seconds(1);
    {
      std::lock_guard g(hub->mu);
      for (auto& [id, l] : hub->listeners) {
        if (!l->dirty) continue;
        if (l->delivered && now - l->readAt < kListenerInterval) {
          nextDue = std::min(nextDue, l->readAt + kListenerInterval);
          continue;
        }
        l->dirty = false;
        l->readAt = now;
        due.push_back(l);
      }
    }
    ReadRound round;
    for (const auto& l : due)
      if (l->active && !stop) refresh(l, retryLater, round);
    if (stop) break;

    if (feedConn) nextDue = std::min(nextDue, pollAt());
    pollfd fds[1] = {{hub->wakeRead, POLLIN, 0}};
    const int waitMs = int(std::chrono::ceil<std::chrono::milliseconds>(nextDue - std::chrono::steady_clock::now()).count());
    const int timeout = retryLater ? backoffMs : std::clamp(waitMs, 0, 1000);
    if (retryLater) backoffMs = std::min(backoffMs * 2, 1000);
    if (timeout > 0) ::poll(fds, 1, timeout);
    char buf[64];
    while (::read(hub->wakeRead, buf, sizeof buf) > 0) {
    }
  }
  closeFeed();
}

// ---------------------------------------------------------------------------------------------

PostgresBackend::PostgresBackend(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<PostgresBackend> PostgresBackend::open(const QString& conninfo, PostgresOptions options) {
  auto impl = std::make_shared<Impl>(conninfo.toUtf8(), options.maxConnections, options.connectionWaitMs);
  impl->memory.oneTrip = options.oneTripCommits;
  impl->createSchema(options.indexes);
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
    throw CloudException(QStringLiteral("internal"), QStringLiteral("Cannot make the listener wake-up pipe."));
  impl->hub->wakeRead = fds[0];
  impl->hub->wakeWrite = fds[1];
  impl->notifier = std::thread([impl] { impl->notifierLoop(); });
  impl->hub->notifierThread = impl->notifier.get_id();
  return std::shared_ptr<PostgresBackend>(new PostgresBackend(std::move(impl)));
}

PostgresBackend::~PostgresBackend() {
  impl_->stop = true;
  {
    std::lock_guard g(impl_->hub->mu);
    for (auto& [id, l] : impl_->hub->listeners) l->active = false;
    impl_->hub->listeners.clear();
  }
  impl_->hub->wake();
  // Dropped from inside one of its own callbacks: the notifier ends after that callback, and
  // its own reference keeps what it uses alive until then.
  if (std::this_thread::get_id() == impl_->hub->notifierThread)
    impl_->notifier.detach();
  else if (impl_->notifier.joinable())
    impl_->notifier.join();
}

void PostgresBackend::validateDocumentPath(const QString& path) const { docstore::checkDocumentPath(path); }

void PostgresBackend::validateCollectionPath(const QString& path) const { docstore::checkCollectionPath(path); }

StoredDocument PostgresBackend::get(const QString& path) {
  docstore::checkDocumentPath(path);
  return withConnection(impl_->pool, [&](PGconn* c) { return readDocument(c, path); });
}

std::vector<StoredDocument> PostgresBackend::query(const QuerySpec& q) {
  const Shape s = normalize(q, &impl_->indexed);
  return withConnection(impl_->pool, [&](PGconn* c) { return runQuery(c, s); });
}

Value PostgresBackend::aggregate(const QuerySpec& q, AggregateKind kind, const QString& field) {
  Shape s = normalize(q, &impl_->indexed);
  if (kind == AggregateKind::Count) {
    if (s.impossible) return Value(int64_t(0));
    return withConnection(impl_->pool, [&](PGconn* c) {
      Params p;
      // The first n rows of any ordering number min(total, n): no ordering needed.
      const QString sql = QStringLiteral("SELECT count(*) FROM (SELECT 1") + whereClause(c, s, p, s.limit >= 0, false) + QStringLiteral(") t");
      Result r = run(c, sql, p, true, true);
      return Value(r.int64(0, 0));
    });
  }
  if (field.isEmpty()) invalid(QStringLiteral("A sum needs a field name."));
  s.fields = QStringList{field};
  const std::vector<StoredDocument> docs = withConnection(impl_->pool, [&](PGconn* c) { return runQuery(c, s); });
  bool any = false, allInts = true;
  int64_t isum = 0;
  double dsum = 0;
  for (const auto& d : docs) {
    const Value& v = d.field(field);
    if (!v.isNumber()) continue;
    any = true;
    dsum += v.toNumber();
    if (allInts && v.isInt()) {
      if (__builtin_add_overflow(isum, v.toInt(), &isum)) allInts = false;
    } else {
      allInts = false;
    }
  }
  if (!any) return Value();
  return allInts ? Value(isum) : Value(dsum);
}

Timestamp PostgresBackend::commit(const std::vector<WriteSpec>& writes, const CommitGuard& guard) {
  return Timestamp::fromMicros(impl_->commitWrites(writes, guard, false));
}

Timestamp PostgresBackend::commitReading(const std::vector<WriteSpec>& writes, const CommitGuard& guard, const QStringList& guardReads) {
  return Timestamp::fromMicros(impl_->commitWrites(writes, guard, false, guardReads));
}

Timestamp PostgresBackend::importDocuments(const std::vector<WriteSpec>& sets) {
  for (const auto& w : sets) {
    if (w.op != plugins::WriteOp::Set || w.precondition.kind != plugins::Precondition::Kind::None)
      invalid(QStringLiteral("An import holds plain sets only."));
  }
  return Timestamp::fromMicros(impl_->commitWrites(sets, {}, true));
}

int64_t PostgresBackend::Impl::commitWrites(const std::vector<WriteSpec>& writes, const CommitGuard& guard, bool bulk,
                                            const QStringList& guardReads) {
  const auto start = std::chrono::steady_clock::now();
  const auto budget = std::chrono::seconds(30);
  LockSet learned;  // locks a guard met on an earlier attempt, taken up front on the next
  int lockRounds = 0;
  for (int attempt = 1;;) {
    bool begun = false;
    try {
      if (attempt <= failedAttempts) throw Conflict{};
      Lease lease(pool);
      try {
        const int64_t at = attemptCommit(lease.get(), writes, guard, bulk, learned, begun, indexed, guardReads, memory);
        poke();
        return at;
      } catch (const Lost& e) {
        // A connection that died while idle fails before the commit was sent: that attempt is
        // run again on a fresh one.
        if (!(lease.reused() && !begun)) throw;
        (void)e;
        continue;
      }
    } catch (const Lost& e) {
      throw unavailable(e.message);
    } catch (const NeedLocks& n) {
      // Not a conflict: the next attempt waits for the lock in its turn.
      for (const auto& [k, x] : n.locks) want(learned, k, x);
      if (++lockRounds <= kMaxLockRounds && std::chrono::steady_clock::now() - start < budget) continue;
      throw CloudException(QStringLiteral("aborted"), QStringLiteral("The transaction kept meeting other writes."));
    } catch (const Conflict&) {
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (attempt >= kMaxAttempts)
      throw CloudException(QStringLiteral("aborted"),
                           QStringLiteral("The transaction kept conflicting with other writes (%1 attempts).").arg(attempt));
    if (elapsed >= budget) throw CloudException(QStringLiteral("deadline-exceeded"), QStringLiteral("The transaction ran out of time."));
    ++attempt;
    // Random back-off so that competing writers fall out of step.
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + randombytes_uniform(uint32_t(4u << std::min(attempt, 6)))));
  }
}

void PostgresBackend::failCommitAttemptsForTesting(int attempts) { impl_->failedAttempts = attempts; }

PostgresBackend::CommitPaths PostgresBackend::commitPaths() const {
  return {impl_->memory.oneTripCommits.load(), impl_->memory.staleDocuments.load(), impl_->memory.clockMisses.load()};
}

void PostgresBackend::cutNextCommitForTesting(bool beforeCommit) {
  auto armed = std::make_shared<std::atomic<bool>>(true);
  impl_->memory.sentHook = [armed, beforeCommit](PGconn* c, const std::vector<Stmt>& stmts, size_t sent) {
    // Only the round trip that ends the commit.
    if (stmts.empty() || stmts.back().sql != QLatin1String("COMMIT")) return;
    // The database runs each statement as it arrives, COMMIT included; only the answers wait
    // for the round trip's end.
    const bool now = sent == (beforeCommit ? stmts.size() - 1 : stmts.size());
    if (!now || !armed->exchange(false)) return;
    while (PQflush(c) == 1) {
    }
    ::shutdown(PQsocket(c), SHUT_RDWR);
  };
}

PostgresBackend::Cancel PostgresBackend::listenDocument(const QString& path,
                                                        std::function<void(const StoredDocument&)> onSnapshot,
                                                        ErrorCallback onError) {
  docstore::checkDocumentPath(path);
  auto l = std::make_shared<Listener>();
  l->docPath = path;
  l->key = "d:" + path.toUtf8();
  l->onDoc = std::move(onSnapshot);
  l->onError = std::move(onError);
  const uint64_t id = impl_->addListener(std::move(l));
  std::weak_ptr<Hub> hub = impl_->hub;
  return [hub, id] {
    if (auto h = hub.lock()) h->remove(id);
  };
}

PostgresBackend::Cancel PostgresBackend::listenQuery(const QuerySpec& query,
                                                     std::function<void(const std::vector<StoredDocument>&)> onSnapshot,
                                                     ErrorCallback onError) {
  auto l = std::make_shared<Listener>();
  l->isQuery = true;
  l->shape = normalize(query, &impl_->indexed);
  l->key = shapeKey(l->shape);
  l->onQuery = std::move(onSnapshot);
  l->onError = std::move(onError);
  const uint64_t id = impl_->addListener(std::move(l));
  std::weak_ptr<Hub> hub = impl_->hub;
  return [hub, id] {
    if (auto h = hub.lock()) h->remove(id);
  };
}

QString PostgresBackend::newDocumentId() { return docstore::generateId(); }

QString PostgresBackend::explain(const QuerySpec& q) {
  const Shape s = normalize(q, &impl_->indexed);
  return withConnection(impl_->pool, [&](PGconn* c) {
    run(c, QStringLiteral("BEGIN"));
    run(c, QStringLiteral("SET LOCAL enable_seqscan = off"));
    Params p;
    const QString sql = QStringLiteral("EXPLAIN SELECT d.id, d.create_time, d.update_time, d.data") + whereClause(c, s, p, true);
    Result r = run(c, sql, p, false);
    QString out;
    for (int i = 0; i < r.rows(); ++i) out += r.text(i, 0) + QLatin1Char('\n');
    run(c, QStringLiteral("ROLLBACK"));
    return out;
  });
}

}  // namespace zel::pgstore
