#include "platform/docstore/store.h"

#include "platform/base/codec.h"

#include <QDebug>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <sodium.h>
#include <thread>
#include <variant>

#include "platform/base/codec.h"
#include "platform/base/parallel.h"
#include "platform/docstore/doc_codec.h"
#include "platform/docstore/key_codec.h"
#include "platform/docstore/mutate.h"
#include "platform/docstore/sqlite_db.h"

namespace zel::docstore {

namespace {

constexpr int32_t kApplicationId = 0x5A454C44;  // "ZELD"
constexpr int kSchemaVersion = 1;
// How long the change log remembers commits for slow pollers.
constexpr int64_t kChangeLogKeepMicros = 120LL * 1000000;
// Reads look for indexes made by other connections at most this often (writes always look).
constexpr int64_t kIndexRecheckMicros = 500000;
// A write-ahead log this many times over the checkpoint size is checkpointed by the commit.
// Together with the checkpoint size it bounds the log: a few megabytes, not tens of them.
constexpr int kInlineCheckpointFactor = 4;
// While commits have left pages in the log, the checkpointer also wakes this often on its own:
// the last commits of a burst reach the file, and a store whose commits fail (full disk) is
// worked on although no commit succeeds to wake it.
constexpr std::chrono::milliseconds kCheckpointTick{1000};
// What a checkpoint after a failed write may wait for a reader to leave the log.
constexpr int kTruncateWaitMs = 200;
// The disk reserve kept beside the store's file, after its name.
constexpr char kReserveSuffix[] = "-reserve";

const char* const kSchema = R"(
CREATE TABLE meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);
INSERT INTO meta(k, v) VALUES ('indexGen', 0);
CREATE TABLE colls(cid INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, name TEXT NOT NULL);
CREATE INDEX colls_name ON colls(name);
CREATE TABLE docs(rid INTEGER PRIMARY KEY, cid INTEGER NOT NULL, id TEXT NOT NULL, created INTEGER NOT NULL,
                  updated INTEGER NOT NULL, data BLOB NOT NULL);
CREATE UNIQUE INDEX docs_key ON docs(cid, id);
CREATE TABLE idxdefs(iid INTEGER PRIMARY KEY, name TEXT NOT NULL, fields TEXT NOT NULL, UNIQUE(name, fields));
CREATE TABLE idx(iid INTEGER NOT NULL, cid INTEGER NOT NULL, key BLOB NOT NULL, doc TEXT NOT NULL, rid INTEGER NOT NULL,
                 PRIMARY KEY(iid, cid, key, doc)) WITHOUT ROWID;
-- One row per commit: its time (the store's clock is the newest row) and the collections it
-- touched, so that other connections can tell which listeners to re-evaluate.
CREATE TABLE changes(version INTEGER PRIMARY KEY, cids TEXT NOT NULL);
)";

// Thrown inside a commit when something a transaction read has changed; never leaves the store.
struct Conflict {};

[[noreturn]] void invalid(const QString& why) { throw CloudException(QStringLiteral("invalid-argument"), why); }

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

QString lastSegment(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

QString fieldsText(const QStringList& fields) {
  return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(fields)).toJson(QJsonDocument::Compact));
}

// Document ids order by their UTF-8 bytes, as SQLite compares them.
int compareIds(const QString& a, const QString& b) {
  const QByteArray x = a.toUtf8(), y = b.toUtf8();
  return x < y ? -1 : (y < x ? 1 : 0);
}

bool sameDoc(const DocumentSnapshot& a, const DocumentSnapshot& b) {
  return a.exists == b.exists && a.data.identical(b.data);
}

bool sameResult(const QuerySnapshot& a, const QuerySnapshot& b) {
  if (a.docs.size() != b.docs.size()) return false;
  for (size_t i = 0; i < a.docs.size(); ++i)
    if (a.docs[i].id != b.docs[i].id || !sameDoc(a.docs[i], b.docs[i])) return false;
  return true;
}

struct IndexDef {
  int64_t iid = 0;
  QString name;
  QStringList fields;
};

std::optional<QByteArray> indexKey(const IndexDef& def, const Value& data) {
  QByteArray key;
  const auto& m = data.toMap();
  for (const QString& f : def.fields) {
    auto it = m.find(f);
    if (it == m.end()) return std::nullopt;
    keys::append(key, it->second);
  }
  return key;
}

// A query reduced to what execution needs.
struct Shape {
  QString coll;
  std::vector<Filter> eqs;  // one per field, sorted by field
  bool impossible = false;  // two different values required of one field
  bool fieldOrder = false;
  QString orderField;
  bool desc = false;
  std::optional<QString> startAfter;
  int64_t limit = -1;
  std::optional<QStringList> fields;  // sorted, no duplicates
};

Shape normalize(const Query& q) {
  validateCollectionPath(q.collection);
  Shape s;
  s.coll = q.collection;
  for (const Filter& f : q.filters) {
    if (f.field.isEmpty()) invalid(QStringLiteral("A filter needs a field name."));
    if (f.value.isSentinel()) invalid(QStringLiteral("A filter cannot compare with a write marker."));
    auto same = std::find_if(s.eqs.begin(), s.eqs.end(), [&](const Filter& e) { return e.field == f.field; });
    if (same == s.eqs.end())
      s.eqs.push_back(f);
    else if (!(same->value == f.value))
      s.impossible = true;
  }
  std::sort(s.eqs.begin(), s.eqs.end(), [](const Filter& a, const Filter& b) { return a.field < b.field; });
  if (q.orderBy) {
    const QString& f = q.orderBy->field;
    if (f.isEmpty()) invalid(QStringLiteral("An ordering needs a field name."));
    s.desc = q.orderBy->direction == Direction::Descending;
    const bool filtered = std::any_of(s.eqs.begin(), s.eqs.end(), [&](const Filter& e) { return e.field == f; });
    // Ordering on a field pinned by equality is ordering by id.
    if (f != kDocumentIdField && !filtered) {
      s.fieldOrder = true;
      s.orderField = f;
    }
  }
  if (q.startAfter) {
    if (!isValidId(*q.startAfter)) invalid(QStringLiteral("The start-after cursor is not a valid document id."));
    s.startAfter = q.startAfter;
  }
  if (q.limit) {
    if (*q.limit < 1) invalid(QStringLiteral("A query limit must be at least 1."));
    s.limit = *q.limit;
  }
  if (q.fields) {
    QStringList f = *q.fields;
    for (const QString& name : f)
      if (name.isEmpty()) invalid(QStringLiteral("A selected field needs a name."));
    f.sort();
    f.removeDuplicates();
    s.fields = std::move(f);
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listener bookkeeping, shared with the registrations (which may outlive the store).

namespace {

// Equal for queries that select the same documents in the same form.
QByteArray listenerKey(const Query& q) {
  Value::List filters;
  for (const auto& f : q.filters) filters.push_back(Value(Value::List{Value(f.field), f.value}));
  Value::Map m{{QStringLiteral("c"), Value(q.collection)}, {QStringLiteral("f"), Value(std::move(filters))}};
  if (q.orderBy)
    m[QStringLiteral("o")] = Value(Value::List{Value(q.orderBy->field), Value(int64_t(q.orderBy->direction))});
  if (q.startAfter) m[QStringLiteral("s")] = Value(*q.startAfter);
  if (q.limit) m[QStringLiteral("l")] = Value(int64_t(*q.limit));
  if (q.fields) {
    Value::List fields;
    for (const QString& f : *q.fields) fields.push_back(Value(f));
    m[QStringLiteral("k")] = Value(std::move(fields));
  }
  return "q:" + codec::encode(Value(std::move(m)));
}

}  // namespace

// What one evaluation of a listener's document or query gave; listeners with equal keys share
// it, and keep it while their result does not change.
struct Evaluation {
  std::optional<CloudException> failure;
  DocumentSnapshot doc;
  QuerySnapshot result;
};

struct Listener {
  bool isQuery = false;
  QString docPath;
  Query query;
  // Listeners with equal keys see the same result: one evaluation per pass serves them all (a
  // server's many dashboards listen to the same few queries).
  QByteArray key;
  QString collection;  // the collection whose commits may change the result
  DocumentCallback onDoc;
  QueryCallback onQuery;
  ErrorCallback onError;
  std::atomic<bool> active{true};
  bool delivered = false;
  std::shared_ptr<const Evaluation> last;  // what it was last told
};

struct ListenerRegistration::Hub {
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::shared_ptr<Listener>> listeners;
  uint64_t nextId = 1;
  // The listeners by what wakes them, kept with `listeners`: a notifier pass looks up the few
  // listeners the commits concern instead of walking all of them (a server holds thousands,
  // one per student's attempt, profile and orders, and a walk per commit cost more than the
  // evaluations).
  QHash<QString, std::set<uint64_t>> byDocument;          // document path -> its listeners
  QHash<QString, std::set<uint64_t>> documentsOf;         // collection -> its documents' listeners
  QHash<QString, std::set<uint64_t>> queriesOf;           // collection -> its query listeners
  std::set<uint64_t> fresh;                               // still to get their first snapshot
  std::map<QByteArray, int> keyUses;                      // listeners per key
  std::vector<QByteArray> unusedKeys;                     // keys whose last listener went
  // What this store's own commits changed since the notifier last looked (see Touched).
  QSet<QString> touched;      // collections: their query listeners are evaluated again
  QSet<QString> touchedDocs;  // documents written: their document listeners are evaluated again
  QSet<QString> wholeColls;   // collections whose written documents are not all in touchedDocs
  bool stop = false;
  std::mutex deliveryMu;  // held while a callback runs
  std::thread::id notifierThread;

  // Caller holds mu.
  void add(uint64_t id, std::shared_ptr<Listener> l) {
    if (l->isQuery)
      queriesOf[l->collection].insert(id);
    else {
      byDocument[l->docPath].insert(id);
      documentsOf[l->collection].insert(id);
    }
    ++keyUses[l->key];
    fresh.insert(id);
    listeners.emplace(id, std::move(l));
  }

  void remove(uint64_t id) {
    std::shared_ptr<Listener> l;
    {
      std::lock_guard g(mu);
      auto it = listeners.find(id);
      if (it == listeners.end()) return;
      l = it->second;
      listeners.erase(it);
      auto drop = [id](QHash<QString, std::set<uint64_t>>& index, const QString& at) {
        auto found = index.find(at);
        if (found == index.end()) return;
        found->erase(id);
        if (found->empty()) index.erase(found);
      };
      if (l->isQuery)
        drop(queriesOf, l->collection);
      else {
        drop(byDocument, l->docPath);
        drop(documentsOf, l->collection);
      }
      fresh.erase(id);
      if (auto uses = keyUses.find(l->key); uses != keyUses.end() && --uses->second == 0) {
        keyUses.erase(uses);
        unusedKeys.push_back(l->key);
      }
    }
    l->active = false;
    // Wait out a callback that may be running right now, unless we are inside it.
    if (std::this_thread::get_id() != notifierThread) std::lock_guard g(deliveryMu);
  }
  bool contains(uint64_t id) {
    std::lock_guard g(mu);
    return listeners.count(id) > 0;
  }
};

ListenerRegistration::ListenerRegistration(ListenerRegistration&& o) noexcept : hub_(std::move(o.hub_)), id_(o.id_) {
  o.id_ = 0;
}

ListenerRegistration& ListenerRegistration::operator=(ListenerRegistration&& o) noexcept {
  if (this != &o) {
    remove();
    hub_ = std::move(o.hub_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

ListenerRegistration::~ListenerRegistration() { remove(); }

void ListenerRegistration::remove() {
  if (auto hub = hub_.lock()) hub->remove(id_);
  hub_.reset();
  id_ = 0;
}

bool ListenerRegistration::active() const {
  auto hub = hub_.lock();
  return hub && hub->contains(id_);
}

// ---------------------------------------------------------------------------------------------

struct Store::Impl {
  QString file;
  OpenOptions options;
  sql::Db db;
  std::recursive_mutex mu;
  bool inWrite = false;  // a write transaction is open on the connection
  // The thread with the write transaction open, so that a commit it starts itself (from a
  // locked transaction's function) is refused instead of waiting for itself.
  std::atomic<std::thread::id> writerThread{};
  bool readOnly = false;  // the listeners' connection

  QHash<QString, int64_t> cids;         // committed collections: path -> cid
  QHash<QString, int64_t> pendingCids;  // seen inside the open write transaction
  QHash<int64_t, QString> cidPaths;     // committed collections: cid -> path (for the poller)
  int64_t indexCheckedAt = 0;
  int64_t indexGen = -1;
  std::vector<IndexDef> defs;

  int64_t dataVersion = 0;
  int64_t seenVersion = 0;

  std::shared_ptr<ListenerRegistration::Hub> hub = std::make_shared<ListenerRegistration::Hub>();
  std::thread notifier;

  // Bumped by this store's index changes, so that its readers take a new index at once rather
  // than at their next periodic look (a reader's own: the generation it last loaded).
  std::atomic<int64_t> indexEpoch{0};
  int64_t readerEpoch = -1;

  // The read-only connections of the reads outside transactions (see onReader), opened on
  // demand up to options.readers; idle ones hold no read transaction.
  struct ReaderPool {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Impl>> idle;
    int opened = 0;
    bool failed = false;  // a reader could not be opened: reads stay on the writer
  } readers;

  struct Checkpointer {
    std::mutex mu;
    std::condition_variable cv;
    bool due = false;
    bool stop = false;
    bool pending = false;  // commits wrote to the log since the last round
    bool full = false;     // a write failed for want of disk since the last full round
    std::mutex running;    // held by the thread while it checkpoints
    std::thread thread;
    int nextAt = 0;  // log pages at which to wake the thread next (the hook's alone)
    int64_t reserveBytes = 0;  // the size of the disk reserve beside the file (see below)
  } checkpoints;

  Impl(const QString& f, OpenOptions o) : file(f), options(std::move(o)), db(f, options.create, options.busyTimeoutMs) {}
  ~Impl() { stopCheckpointer(); }

  // ----- set-up

  void setUp() {
    std::lock_guard g(mu);
    // The first statement reads the header: a file that is no database fails here.
    const int64_t appId = db.scalar("PRAGMA application_id");
    const int64_t version = db.scalar("PRAGMA user_version");
    const int64_t tables = db.scalar("SELECT count(*) FROM sqlite_master");
    if (tables > 0 && appId != kApplicationId)
      throw CloudException(QStringLiteral("failed-precondition"),
                           QStringLiteral("The file %1 holds another program's database, not a document store.").arg(file));
    if (version > kSchemaVersion)
      throw CloudException(QStringLiteral("failed-precondition"),
                           QStringLiteral("The store file %1 was written by a newer version of this program.").arg(file));
    {
      sql::Stmt s = db.prepare("PRAGMA journal_mode=WAL");
      if (!s.step() || s.text(0).compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
        throw CloudException(QStringLiteral("unavailable"), QStringLiteral("The store file %1 cannot use write-ahead logging.").arg(file));
    }
    // WAL with NORMAL survives a killed process (only a power cut may lose the last commits).
    db.exec("PRAGMA synchronous=NORMAL");
    // SQLite writes the log from its start again once it is all in the file, but keeps the
    // file as long as it ever grew; with a limit it cuts it back to that size.
    const std::string limit = "PRAGMA journal_size_limit=" + std::to_string(logLimitBytes());
    db.exec(limit.c_str());
    const std::string cache = "PRAGMA cache_size=-" + std::to_string(std::max(1024, options.cacheKib));
    db.exec(cache.c_str());
    if (version == 0) {
      db.exec("BEGIN IMMEDIATE");
      try {
        // Another process may have created the schema while we waited for the lock.
        if (db.scalar("PRAGMA user_version") == 0) {
          db.exec(kSchema);
          db.exec("PRAGMA application_id=1514490948");
          db.exec("PRAGMA user_version=1");
        }
        db.exec("COMMIT");
      } catch (...) {
        sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
      }
    }
    static_assert(kApplicationId == 1514490948);
    reloadIndexes();
    for (const IndexSpec& spec : options.indexes) ensureIndex(spec);
    dataVersion = db.scalar("PRAGMA data_version");
    seenVersion = db.scalar("SELECT coalesce(max(version), 0) FROM changes");
  }

  // ----- collections and index definitions (caller holds mu)

  std::optional<int64_t> findCid(const QString& path) {
    if (auto it = cids.constFind(path); it != cids.constEnd()) return *it;
    if (auto it = pendingCids.constFind(path); it != pendingCids.constEnd()) return *it;
    sql::Stmt s = db.prepare("SELECT cid FROM colls WHERE path=?1");
    s.bind(1, path);
    if (!s.step()) return std::nullopt;
    const int64_t cid = s.int64(0);
    (inWrite ? pendingCids : cids).insert(path, cid);
    return cid;
  }

  int64_t cidForWrite(const QString& path) {
    if (auto cid = findCid(path)) return *cid;
    sql::Stmt s = db.prepare("INSERT INTO colls(path, name) VALUES (?1, ?2)");
    s.bind(1, path).bind(2, lastSegment(path)).run();
    const int64_t cid = sqlite3_last_insert_rowid(db.handle());
    pendingCids.insert(path, cid);
    return cid;
  }

  void reloadIndexesForRead() {
    const int64_t now = nowMicros();
    if (now - indexCheckedAt < kIndexRecheckMicros && now >= indexCheckedAt) return;
    reloadIndexes();
  }

  void reloadIndexes(std::optional<int64_t> knownGen = std::nullopt) {
    indexCheckedAt = nowMicros();
    const int64_t gen = knownGen ? *knownGen : db.scalar("SELECT v FROM meta WHERE k='indexGen'");
    if (gen == indexGen) return;
    std::vector<IndexDef> fresh;
    sql::Stmt s = db.prepare("SELECT iid, name, fields FROM idxdefs ORDER BY iid");
    while (s.step()) {
      IndexDef d;
      d.iid = s.int64(0);
      d.name = s.text(1);
      for (const auto& f : QJsonDocument::fromJson(s.text(2).toUtf8()).array()) d.fields << f.toString();
      fresh.push_back(std::move(d));
    }
    defs = std::move(fresh);
    indexGen = gen;
  }

  void ensureIndex(const IndexSpec& spec) {
    if (!isValidId(spec.collectionId)) invalid(QStringLiteral("An index needs a valid collection id."));
    if (spec.fields.isEmpty()) invalid(QStringLiteral("An index needs at least one field."));
    for (const QString& f : spec.fields)
      if (f.isEmpty() || f == kDocumentIdField || spec.fields.count(f) > 1)
        invalid(QStringLiteral("The fields of an index must be distinct field names."));
    std::lock_guard g(mu);
    reloadIndexes();
    if (findDef(spec)) return;
    writeTransaction([&] {
      reloadIndexes();
      if (findDef(spec)) return;
      sql::Stmt ins = db.prepare("INSERT INTO idxdefs(name, fields) VALUES (?1, ?2)");
      ins.bind(1, spec.collectionId).bind(2, fieldsText(spec.fields)).run();
      IndexDef def{sqlite3_last_insert_rowid(db.handle()), spec.collectionId, spec.fields};
      db.exec("UPDATE meta SET v = v + 1 WHERE k='indexGen'");
      sql::Stmt docs = db.prepare(
          "SELECT d.cid, d.rid, d.id, d.data FROM colls c JOIN docs d ON d.cid = c.cid WHERE c.name = ?1");
      docs.bind(1, spec.collectionId);
      while (docs.step()) {
        const Value data = doc::decode(docs.blob(3), size_t(docs.bytes(3)));
        if (auto key = indexKey(def, data)) insertEntry(def.iid, docs.int64(0), *key, docs.text(2), docs.int64(1));
      }
    });
    reloadIndexes();
    ++indexEpoch;
  }

  const IndexDef* findDef(const IndexSpec& spec) const {
    for (const auto& d : defs)
      if (d.name == spec.collectionId && d.fields == spec.fields) return &d;
    return nullptr;
  }

  void insertEntry(int64_t iid, int64_t cid, const QByteArray& key, const QString& id, int64_t rid) {
    sql::Stmt s = db.prepare("INSERT OR REPLACE INTO idx(iid, cid, key, doc, rid) VALUES (?1, ?2, ?3, ?4, ?5)");
    s.bind(1, iid).bind(2, cid).bindBlob(3, key).bind(4, id).bind(5, rid).run();
  }

  void deleteEntry(int64_t iid, int64_t cid, const QByteArray& key, const QString& id) {
    sql::Stmt s = db.prepare("DELETE FROM idx WHERE iid=?1 AND cid=?2 AND key=?3 AND doc=?4");
    s.bind(1, iid).bind(2, cid).bindBlob(3, key).bind(4, id).run();
  }

  // ----- documents (caller holds mu)

  struct Row {
    int64_t rid = 0;
    int64_t created = 0;
    int64_t updated = 0;
    Value data;
  };

  std::optional<Row> loadRow(int64_t cid, const QString& id) {
    sql::Stmt s = db.prepare("SELECT rid, created, updated, data FROM docs WHERE cid=?1 AND id=?2");
    s.bind(1, cid).bind(2, id);
    if (!s.step()) return std::nullopt;
    return Row{s.int64(0), s.int64(1), s.int64(2), doc::decode(s.blob(3), size_t(s.bytes(3)))};
  }

  // The fields any index of collections named `name` is built from, sorted.
  QStringList indexedFields(const QString& name) const {
    QStringList out;
    for (const auto& d : defs)
      if (d.name == name) out << d.fields;
    out.sort();
    out.removeDuplicates();
    return out;
  }

  // The row without its data: SQLite then leaves the document's overflow pages unread.
  std::optional<Row> loadHead(const QString& path) {
    const int cut = int(path.lastIndexOf(QLatin1Char('/')));
    const auto cid = findCid(path.left(cut));
    if (!cid) return std::nullopt;
    sql::Stmt s = db.prepare("SELECT rid, created, updated FROM docs WHERE cid=?1 AND id=?2");
    s.bind(1, *cid).bind(2, path.mid(cut + 1));
    if (!s.step()) return std::nullopt;
    return Row{s.int64(0), s.int64(1), s.int64(2), Value()};
  }

  // Rows a commit already holds decoded, by document path; each entry is the document's
  // current state inside the open write transaction.
  using RowCache = QHash<QString, Row>;

  // Rows a commit read while checking a transaction's reads, undecoded, for the documents its
  // writes change: the first write of each takes its row from here (and removes it) instead
  // of reading the row a second time. `row.data` is empty.
  struct StoredRow {
    Row row;
    QByteArray stored;
  };
  using StoredRows = QHash<QString, StoredRow>;

  // The whole row, its data left in its stored form.
  std::optional<StoredRow> loadStored(int64_t cid, const QString& id) {
    sql::Stmt s = db.prepare("SELECT rid, created, updated, data FROM docs WHERE cid=?1 AND id=?2");
    s.bind(1, cid).bind(2, id);
    if (!s.step()) return std::nullopt;
    return StoredRow{Row{s.int64(0), s.int64(1), s.int64(2), Value()}, QByteArray(s.blob(3), s.bytes(3))};
  }
  std::optional<StoredRow> loadStored(const QString& path) {
    const int cut = int(path.lastIndexOf(QLatin1Char('/')));
    const auto cid = findCid(path.left(cut));
    if (!cid) return std::nullopt;
    return loadStored(*cid, path.mid(cut + 1));
  }

  DocumentSnapshot getLocked(const QString& path) {
    validateDocumentPath(path);
    const int cut = int(path.lastIndexOf(QLatin1Char('/')));
    DocumentSnapshot snap;
    snap.path = path;
    snap.id = path.mid(cut + 1);
    const auto cid = findCid(path.left(cut));
    if (!cid) return snap;
    if (auto row = loadRow(*cid, snap.id)) {
      snap.exists = true;
      snap.data = std::move(row->data);
      snap.createTime = Timestamp::fromMicros(row->created);
      snap.updateTime = Timestamp::fromMicros(row->updated);
    }
    return snap;
  }

  DocumentSnapshot get(const QString& path) {
    std::lock_guard g(mu);
    return getLocked(path);
  }

  DocumentSnapshot head(const QString& path) {
    validateDocumentPath(path);
    DocumentSnapshot snap;
    snap.path = path;
    snap.id = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    std::lock_guard g(mu);
    if (auto row = loadHead(path)) {
      snap.exists = true;
      snap.createTime = Timestamp::fromMicros(row->created);
      snap.updateTime = Timestamp::fromMicros(row->updated);
    }
    return snap;
  }

  // get() (or head(), with headsOnly) of each path, in order, on this connection: one read
  // transaction for all of them when the caller runs it on a reader.
  std::vector<DocumentSnapshot> readEach(const std::vector<QString>& paths, bool headsOnly) {
    std::vector<DocumentSnapshot> out;
    out.reserve(paths.size());
    for (const QString& path : paths) out.push_back(headsOnly ? head(path) : get(path));
    return out;
  }

  // ----- queries (caller holds mu)

  const IndexDef* pickIndex(const Shape& s) const {
    const QString name = lastSegment(s.coll);
    const qsizetype want = qsizetype(s.eqs.size()) + (s.fieldOrder ? 1 : 0);
    for (const auto& d : defs) {
      if (d.name != name || d.fields.size() != want) continue;
      if (s.fieldOrder && d.fields.last() != s.orderField) continue;
      bool all = true;
      for (const Filter& f : s.eqs)
        if (d.fields.indexOf(f.field) < 0 || d.fields.indexOf(f.field) >= qsizetype(s.eqs.size())) all = false;
      if (all) return &d;
    }
    return nullptr;
  }

  QByteArray prefixFor(const IndexDef& d, const Shape& s) const {
    QByteArray prefix;
    for (qsizetype i = 0; i < qsizetype(s.eqs.size()); ++i)
      for (const Filter& f : s.eqs)
        if (f.field == d.fields[i]) keys::append(prefix, f.value);
    return prefix;
  }

  // Where a query's rows come from: SQL conditions over docs (alias d) or idx (alias i).
  struct Plan {
    enum Kind { Docs, Index, Scan } kind = Scan;
    const IndexDef* def = nullptr;
    std::string where;
    std::string order;
    // Bound in order as ?1, ?2, …
    std::vector<std::variant<int64_t, QByteArray, QString>> binds;
  };

  Plan plan(const Shape& s, int64_t cid) {
    Plan p;
    if (s.eqs.empty() && !s.fieldOrder) {
      p.kind = Plan::Docs;
      p.where = "d.cid=?1";
      p.binds.push_back(cid);
      if (s.startAfter) {
        p.where += s.desc ? " AND d.id<?2" : " AND d.id>?2";
        p.binds.push_back(*s.startAfter);
      }
      p.order = s.desc ? " ORDER BY d.id DESC" : " ORDER BY d.id";
      return p;
    }
    p.def = pickIndex(s);
    if (!p.def) return p;
    p.kind = Plan::Index;
    const QByteArray prefix = prefixFor(*p.def, s);
    p.binds.push_back(p.def->iid);
    p.binds.push_back(cid);
    const char* dir = s.desc ? " DESC" : "";
    if (!s.fieldOrder) {
      p.where = "i.iid=?1 AND i.cid=?2 AND i.key=?3";
      p.binds.push_back(prefix);
      if (s.startAfter) {
        p.where += s.desc ? " AND i.doc<?4" : " AND i.doc>?4";
        p.binds.push_back(*s.startAfter);
      }
      p.order = std::string(" ORDER BY i.doc") + dir;
      return p;
    }
    p.where = "i.iid=?1 AND i.cid=?2 AND i.key>=?3 AND i.key<?4";
    p.binds.push_back(prefix);
    p.binds.push_back(prefix + keys::kAfterAll);
    if (s.startAfter) {
      const auto row = loadRow(cid, *s.startAfter);
      const auto it = row ? row->data.toMap().find(s.orderField) : Value::Map::const_iterator{};
      if (!row || it == row->data.toMap().end())
        invalid(QStringLiteral("The start-after document does not exist or lacks the ordering field."));
      QByteArray at = prefix;
      keys::append(at, it->second);
      p.where += s.desc ? " AND (i.key, i.doc) < (?5, ?6)" : " AND (i.key, i.doc) > (?5, ?6)";
      p.binds.push_back(at);
      p.binds.push_back(*s.startAfter);
    }
    p.order = std::string(" ORDER BY i.key") + dir + ", i.doc" + dir;
    return p;
  }

  void bindAll(sql::Stmt& st, const Plan& p) {
    int i = 1;
    for (const auto& b : p.binds) {
      if (auto v = std::get_if<int64_t>(&b))
        st.bind(i, *v);
      else if (auto k = std::get_if<QByteArray>(&b))
        st.bindBlob(i, *k);
      else
        st.bind(i, std::get<QString>(b));
      ++i;
    }
  }

  // The row (id, created, updated, data) without its data decoded.
  static DocumentSnapshot rowHead(const QString& coll, sql::Stmt& st) {
    DocumentSnapshot d;
    d.id = st.text(0);
    d.path.reserve(coll.size() + 1 + d.id.size());
    d.path.append(coll).append(QLatin1Char('/')).append(d.id);
    d.exists = true;
    d.createTime = Timestamp::fromMicros(st.int64(1));
    d.updateTime = Timestamp::fromMicros(st.int64(2));
    return d;
  }

  static DocumentSnapshot rowSnapshot(const QString& coll, sql::Stmt& st) {
    DocumentSnapshot d = rowHead(coll, st);
    d.data = doc::decode(st.blob(3), size_t(st.bytes(3)));
    return d;
  }

  std::vector<DocumentSnapshot> rows(const Plan& p, const Shape& s) {
    std::string q = p.kind == Plan::Docs
                        ? "SELECT d.id, d.created, d.updated, d.data FROM docs d WHERE "
                        : "SELECT d.id, d.created, d.updated, d.data FROM idx i JOIN docs d ON d.rid = i.rid WHERE ";
    q += p.where + p.order + " LIMIT ?" + std::to_string(p.binds.size() + 1);
    sql::Stmt st = db.prepare(q);
    bindAll(st, p);
    st.bind(int(p.binds.size() + 1), s.limit);
    // The rows are collected first and their documents decoded afterwards, on all cores: a
    // page of large documents costs far more to decode than to read.
    std::vector<DocumentSnapshot> out;
    std::vector<QByteArray> stored;
    while (st.step()) {
      out.push_back(rowHead(s.coll, st));
      stored.emplace_back(st.blob(3), st.bytes(3));
    }
    const QStringList* fields = s.fields ? &*s.fields : nullptr;
    parallelFor(out.size(), [&](size_t i) {
      const QByteArray& b = stored[i];
      out[i].data = fields ? doc::decodeFields(b.constData(), size_t(b.size()), *fields) : doc::decode(b.constData(), size_t(b.size()));
    });
    return out;
  }

  // The slow path for shapes without an index: every document of the collection.
  std::vector<DocumentSnapshot> scan(const Shape& s, int64_t cid) {
    std::vector<DocumentSnapshot> all;
    sql::Stmt st = db.prepare("SELECT id, created, updated, data FROM docs WHERE cid=?1");
    st.bind(1, cid);
    std::optional<DocumentSnapshot> cursor;
    while (st.step()) {
      DocumentSnapshot d = rowSnapshot(s.coll, st);
      if (s.startAfter && d.id == *s.startAfter) cursor = d;
      bool ok = !s.fieldOrder || d.data.contains(s.orderField);
      for (const Filter& f : s.eqs)
        if (ok) ok = d.data.contains(f.field) && d.data[f.field] == f.value;
      if (ok) all.push_back(std::move(d));
    }
    auto before = [&](const DocumentSnapshot& a, const DocumentSnapshot& b) {
      int c = s.fieldOrder ? Value::compare(a.data[s.orderField], b.data[s.orderField]) : 0;
      if (c == 0) c = compareIds(a.id, b.id);
      return s.desc ? c > 0 : c < 0;
    };
    std::sort(all.begin(), all.end(), before);
    if (s.startAfter) {
      if (s.fieldOrder && (!cursor || !cursor->data.contains(s.orderField)))
        invalid(QStringLiteral("The start-after document does not exist or lacks the ordering field."));
      DocumentSnapshot at;
      if (cursor) at = *cursor;
      at.id = *s.startAfter;
      all.erase(all.begin(), std::upper_bound(all.begin(), all.end(), at, before));
    }
    if (s.limit >= 0 && int64_t(all.size()) > s.limit) all.resize(size_t(s.limit));
    if (s.fields) {
      for (auto& d : all) {
        Value::Map kept;
        for (const auto& [k, v] : d.data.toMap())
          if (std::binary_search(s.fields->begin(), s.fields->end(), k)) kept.emplace_hint(kept.end(), k, v);
        d.data = Value(std::move(kept));
      }
    }
    return all;
  }

  QuerySnapshot query(const Query& q) {
    const Shape s = normalize(q);
    QuerySnapshot out;
    out.collection = s.coll;
    if (s.impossible) return out;
    std::lock_guard g(mu);
    reloadIndexesForRead();
    const auto cid = findCid(s.coll);
    if (!cid) return out;
    const Plan p = plan(s, *cid);
    out.docs = p.kind == Plan::Scan ? scan(s, *cid) : rows(p, s);
    return out;
  }

  int64_t count(const Query& q) {
    const Shape s = normalize(q);
    if (s.impossible) return 0;
    std::lock_guard g(mu);
    reloadIndexesForRead();
    const auto cid = findCid(s.coll);
    if (!cid) return 0;
    const Plan p = plan(s, *cid);
    if (p.kind == Plan::Scan) return int64_t(scan(s, *cid).size());
    // The first n rows of any ordering number min(total, n).
    std::string sqlText = p.kind == Plan::Docs ? "SELECT count(*) FROM docs d WHERE " : "SELECT count(*) FROM idx i WHERE ";
    sqlText += p.where;
    sql::Stmt st = db.prepare(sqlText);
    bindAll(st, p);
    const int64_t n = st.step() ? st.int64(0) : 0;
    return s.limit >= 0 ? std::min(n, s.limit) : n;
  }

  std::optional<Value> sum(const Query& q, const QString& field) {
    if (field.isEmpty()) invalid(QStringLiteral("A sum needs a field name."));
    const QuerySnapshot docs = query(q);
    bool any = false, allInts = true;
    int64_t isum = 0;
    double dsum = 0;
    for (const auto& d : docs.docs) {
      const Value& v = d.data[field];
      if (!v.isNumber()) continue;
      any = true;
      dsum += v.toNumber();
      if (allInts && v.isInt()) {
        if (__builtin_add_overflow(isum, v.toInt(), &isum)) allInts = false;
      } else {
        allInts = false;
      }
    }
    if (!any) return std::nullopt;
    return allInts ? Value(isum) : Value(dsum);
  }

  QString explain(const Query& q) {
    const Shape s = normalize(q);
    std::lock_guard g(mu);
    reloadIndexesForRead();
    const int64_t cid = findCid(s.coll).value_or(0);
    const Plan p = plan(s, cid);
    switch (p.kind) {
      case Plan::Docs: return QStringLiteral("documents %1").arg(s.coll);
      case Plan::Index: return QStringLiteral("index %1(%2)").arg(p.def->name, p.def->fields.join(QLatin1Char(',')));
      case Plan::Scan: break;
    }
    return QStringLiteral("scan %1").arg(s.coll);
  }

  // ----- writes

  // Runs body inside BEGIN IMMEDIATE … COMMIT; rolls back on any exception. Caller holds mu.
  template <typename F>
  void writeTransaction(F&& body) {
    if (inWrite)
      throw CloudException(QStringLiteral("failed-precondition"),
                           QStringLiteral("A write was started inside a running transaction; queue it on the transaction instead."));
    db.prepare("BEGIN IMMEDIATE").run();
    inWrite = true;
    writerThread = std::this_thread::get_id();
    try {
      body();
      db.prepare("COMMIT").run();
    } catch (...) {
      if (!sqlite3_get_autocommit(db.handle())) sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      inWrite = false;
      writerThread = std::thread::id();
      pendingCids.clear();
      throw;
    }
    inWrite = false;
    writerThread = std::thread::id();
    for (auto it = pendingCids.constBegin(); it != pendingCids.constEnd(); ++it) cids.insert(it.key(), it.value());
    pendingCids.clear();
  }

  // Starts the bookkeeping of a commit: brings the index definitions up to date and returns
  // the commit time, after every earlier commit of this file whichever process made it.
  int64_t startCommit() {
    sql::Stmt s = db.prepare(
        "SELECT (SELECT v FROM meta WHERE k='indexGen'), (SELECT coalesce(max(version), 0) FROM changes)");
    s.step();
    const int64_t gen = s.int64(0), last = s.int64(1);
    reloadIndexes(gen);
    return std::max(nowMicros(), last + 1);
  }

  // What a commit, or a group of them, wrote, for the listeners. A query's result can change
  // with any write to its collection, so its listeners go by `colls`; a document listener is
  // evaluated again only when its own document is among `docs`: at thousands of students
  // listening to their attempts, one sync re-read every attempt listened to. Past
  // kTouchedDocsCap paths the paths are given up (`allDocs`) and every document listener of
  // the collections is evaluated again, as for other processes' commits, whose paths the
  // change log does not keep.
  static constexpr int kTouchedDocsCap = 4096;
  struct Touched {
    std::map<int64_t, QString> colls;  // cid -> path
    QSet<QString> docs;
    bool allDocs = false;

    void wrote(int64_t cid, const QString& coll, const QString& doc) {
      colls[cid] = coll;
      if (allDocs) return;
      docs.insert(doc);
      if (docs.size() > kTouchedDocsCap) giveUpDocs();
    }
    void add(const Touched& other) {
      colls.insert(other.colls.begin(), other.colls.end());
      if (other.allDocs) giveUpDocs();
      if (allDocs) return;
      docs.unite(other.docs);
      if (docs.size() > kTouchedDocsCap) giveUpDocs();
    }
    void giveUpDocs() {
      allDocs = true;
      docs.clear();
    }
  };

  // Throws Conflict when a document read has changed since; the ones still as they were read
  // go into `rows` with the data the transaction read, sparing the writes a second decode.
  // A document read without its data (a head) that `writes` change is read whole here, its
  // version checked on that row, and the row kept in `stored` for the first write of it: one
  // read of each row per commit instead of two.
  void checkReads(const std::map<QString, std::optional<Timestamp>>& reads, const std::map<QString, Value>& readData,
                  RowCache& rows, const std::vector<Write>& writes, StoredRows& stored) {
    QSet<QString> written;
    for (const Write& w : writes)
      if (w.kind == Write::Kind::Update || w.kind == Write::Kind::Merge) written.insert(w.path);
    for (const auto& [path, seen] : reads) {
      validateDocumentPath(path);
      const auto data = readData.find(path);
      if (data == readData.end() && seen && written.contains(path)) {
        std::optional<StoredRow> now = loadStored(path);
        if (!now || Timestamp::fromMicros(now->row.updated) != *seen) throw Conflict{};
        stored.insert(path, std::move(*now));
        continue;
      }
      std::optional<Row> now = loadHead(path);
      if (now.has_value() != seen.has_value() || (seen && Timestamp::fromMicros(now->updated) != *seen)) throw Conflict{};
      if (!now) continue;
      if (data == readData.end()) continue;
      now->data = data->second;
      rows.insert(path, std::move(*now));
    }
  }

  // The same for a transaction that held the write lock while it read: nothing can have
  // changed, but a row is only reused when its version says so.
  void reuseReads(const std::map<QString, std::optional<Timestamp>>& reads, const std::map<QString, Value>& readData,
                  RowCache& rows) {
    for (const auto& [path, data] : readData) {
      const auto seen = reads.find(path);
      if (seen == reads.end() || !seen->second) continue;
      std::optional<Row> now = loadHead(path);
      if (!now || Timestamp::fromMicros(now->updated) != *seen->second) continue;
      now->data = data;
      rows.insert(path, std::move(*now));
    }
  }

  // One write on its way into the open write transaction, in three steps: `load` reads what
  // it needs from the file, `prepare` works out the new document (no SQL: it may run on any
  // thread), `save` writes it.
  struct Pending {
    QString coll, id, name;
    std::optional<int64_t> knownCid;
    std::optional<Row> row;       // the document before the write; nullopt: missing
    bool partial = false;         // row->data holds only the fields the write needs
    // row->data is still to be decoded from `stored` (the fields in `wanted`): decoding is
    // left to prepare, which may run on any thread.
    bool undecoded = false;
    QStringList wanted;
    QByteArray stored;            // the stored form of row, when the new one is built over it
    QStringList written;          // for a partial row: the fields the write names, sorted
    bool skip = false;            // a delete of a missing document
    std::optional<Value> next;    // nullopt: deleted
    QByteArray bytes;
    struct IndexChange {
      const IndexDef* def;
      std::optional<QByteArray> before, after;
    };
    std::vector<IndexChange> indexes;
  };

  // What a write needs decoded of a document the commit has not read yet: the indexed fields
  // and the written ones whose new value builds on the stored one (a merged map, an array
  // union), sorted; and, for an update or merge, the fields it names, sorted. No SQL: this
  // walks the written values and may run on any thread.
  struct Needs {
    QStringList wanted, written;
  };
  Needs needs(const Write& w) const {
    Needs n;
    n.wanted = indexedFields(lastSegment(parentOf(w.path)));
    if (w.kind == Write::Kind::Update || w.kind == Write::Kind::Merge) {
      for (const auto& [k, v] : w.data.toMap()) {
        n.written << k;  // map order: sorted
        if (mutate::buildsOnStored(w.kind, v)) n.wanted << k;
      }
      n.wanted.sort();
      n.wanted.removeDuplicates();
    }
    return n;
  }

  // `known`: needs(w), when the caller worked it out already; `stored`: rows the commit read
  // already (see checkReads).
  Pending load(const Write& w, RowCache* cache, const Needs* known = nullptr, StoredRows* stored = nullptr) {
    Pending p;
    const int cut = int(w.path.lastIndexOf(QLatin1Char('/')));
    p.coll = w.path.left(cut);
    p.id = w.path.mid(cut + 1);
    p.name = lastSegment(p.coll);
    p.knownCid = findCid(p.coll);
    if (cache) {
      if (auto it = cache->find(w.path); it != cache->end()) {
        p.row = std::move(it.value());
        cache->erase(it);
      }
    }
    // A document the commit has not read yet is decoded only as far as this write needs. The
    // other fields keep their stored bytes.
    if (!p.row && p.knownCid) {
      Needs n = known ? *known : needs(w);
      p.written = std::move(n.written);
      p.wanted = std::move(n.wanted);
      std::optional<StoredRow> now;
      if (auto kept = stored ? stored->find(w.path) : StoredRows::iterator(); stored && kept != stored->end()) {
        now = std::move(kept.value());
        stored->erase(kept);
      } else {
        now = loadStored(*p.knownCid, p.id);
      }
      if (now) {
        p.row = std::move(now->row);
        p.stored = std::move(now->stored);
      }
      p.partial = true;
      p.undecoded = p.row.has_value();
    } else if (p.row && w.kind != Write::Kind::Set && w.kind != Write::Kind::Delete) {
      sql::Stmt st = db.prepare("SELECT data FROM docs WHERE rid=?1");
      st.bind(1, p.row->rid);
      if (st.step()) p.stored = QByteArray(st.blob(0), st.bytes(0));
    }
    const Precondition& pre = w.precondition;
    if (pre.exists && *pre.exists != p.row.has_value())
      throw CloudException(QStringLiteral("failed-precondition"),
                           *pre.exists ? QStringLiteral("The document %1 does not exist.").arg(w.path)
                                       : QStringLiteral("The document %1 already exists.").arg(w.path));
    if (pre.updateTime && (!p.row || Timestamp::fromMicros(p.row->updated) != *pre.updateTime))
      throw CloudException(QStringLiteral("failed-precondition"),
                           QStringLiteral("The document %1 changed since it was read.").arg(w.path));
    if (w.kind == Write::Kind::Update && !p.row)
      throw CloudException(QStringLiteral("not-found"), QStringLiteral("No document to update: %1").arg(w.path));
    p.skip = w.kind == Write::Kind::Delete && !p.row;
    return p;
  }

  void prepare(const Write& w, Pending& p, int64_t t) const {
    if (p.skip) return;
    if (p.undecoded) {
      p.row->data = doc::decodeFields(p.stored.constData(), size_t(p.stored.size()), p.wanted);
      p.undecoded = false;
    }
    const std::optional<Value> old = p.row ? std::optional<Value>(p.row->data) : std::nullopt;
    p.next = mutate::apply(w, old, Timestamp::fromMicros(t));
    if (p.next) {
      if (!p.row || w.kind == Write::Kind::Set)
        p.bytes = doc::encode(*p.next);
      else if (p.partial)
        p.bytes = doc::encodePatched(p.stored.constData(), size_t(p.stored.size()), p.next->toMap(), p.written);
      else if (!p.stored.isNull())
        p.bytes = doc::encodeReusing(*p.next, p.stored.constData(), size_t(p.stored.size()), w.data.toMap());
      else
        p.bytes = doc::encode(*p.next);
      if (p.bytes.size() > kMaxDocumentBytes)
        invalid(QStringLiteral("The document %1 would be larger than %2 bytes.").arg(w.path).arg(kMaxDocumentBytes));
    }
    for (const auto& d : defs) {
      if (d.name != p.name) continue;
      auto before = p.row ? indexKey(d, p.row->data) : std::nullopt;
      auto after = p.next ? indexKey(d, *p.next) : std::nullopt;
      if (before != after) p.indexes.push_back({&d, std::move(before), std::move(after)});
    }
  }

  void save(const Write& w, Pending& p, int64_t t, Touched& touched, RowCache* cache) {
    if (p.skip) return;
    const int64_t cid = p.knownCid ? *p.knownCid : cidForWrite(p.coll);
    touched.wrote(cid, p.coll, w.path);
    int64_t rid = p.row ? p.row->rid : 0;
    if (!p.next) {
      sql::Stmt s = db.prepare("DELETE FROM docs WHERE rid=?1");
      s.bind(1, rid).run();
    } else if (p.row) {
      sql::Stmt s = db.prepare("UPDATE docs SET updated=?1, data=?2 WHERE rid=?3");
      s.bind(1, t).bindBlob(2, p.bytes).bind(3, rid).run();
    } else {
      sql::Stmt s = db.prepare("INSERT INTO docs(cid, id, created, updated, data) VALUES (?1, ?2, ?3, ?3, ?4)");
      s.bind(1, cid).bind(2, p.id).bind(3, t).bindBlob(4, p.bytes).run();
      rid = sqlite3_last_insert_rowid(db.handle());
    }
    for (const auto& change : p.indexes) {
      if (change.before) deleteEntry(change.def->iid, cid, *change.before, p.id);
      if (change.after) insertEntry(change.def->iid, cid, *change.after, p.id, rid);
    }
    // A later write of the same document in this commit starts from here (a partly decoded
    // document is read again instead).
    const bool whole = !p.partial || !p.row || w.kind == Write::Kind::Set;
    if (cache && p.next && whole) cache->insert(w.path, Row{rid, p.row ? p.row->created : t, t, *p.next});
  }

  // One write, in the open write transaction.
  void applyOne(const Write& w, int64_t t, Touched& touched, RowCache* cache = nullptr, StoredRows* stored = nullptr) {
    Pending p = load(w, cache, nullptr, stored);
    prepare(w, p, t);
    save(w, p, t, touched, cache);
  }

  // Fewer writes than this are not worth spreading.
  static constexpr size_t kSpreadWrites = 32;

  // Every write of a commit, in order. Many writes to distinct documents the commit has not
  // read (a batch of grades) have their new documents worked out on all cores; reading and
  // writing the rows stays in order on this thread. A failure is the one the first failing
  // write would give one after the other.
  void applyAll(const std::vector<Write>& writes, int64_t t, Touched& touched, RowCache& rows,
                StoredRows* stored = nullptr) {
    bool spread = writes.size() >= kSpreadWrites;
    if (spread) {
      QSet<QString> paths;
      for (const Write& w : writes) {
        if (rows.contains(w.path) || paths.contains(w.path)) {
          spread = false;
          break;
        }
        paths.insert(w.path);
      }
    }
    if (!spread) {
      for (const Write& w : writes) applyOne(w, t, touched, &rows, stored);
      return;
    }
    // What each write needs of its document is worked out on all cores first (it walks the
    // written values), so that this thread only reads the rows.
    std::vector<Needs> wants(writes.size());
    parallelFor(writes.size(), [&](size_t i) { wants[i] = needs(writes[i]); });
    std::vector<Pending> pending;
    pending.reserve(writes.size());
    std::exception_ptr loadFailure;
    for (size_t i = 0; i < writes.size(); ++i) {
      const Write& w = writes[i];
      try {
        pending.push_back(load(w, &rows, &wants[i], stored));
      } catch (...) {
        loadFailure = std::current_exception();
        break;
      }
    }
    parallelFor(pending.size(), [&](size_t i) { prepare(writes[i], pending[i], t); });
    if (loadFailure) std::rethrow_exception(loadFailure);
    for (size_t i = 0; i < writes.size(); ++i) save(writes[i], pending[i], t, touched, &rows);
  }

  // Records the commit in the change log, which also carries the clock forward.
  void finishCommit(int64_t t, const Touched& touched) {
    QByteArray cidList;
    for (const auto& [cid, path] : touched.colls) {
      if (!cidList.isEmpty()) cidList += ',';
      cidList += QByteArray::number(cid);
    }
    {
      sql::Stmt s = db.prepare("INSERT INTO changes(version, cids) VALUES (?1, ?2)");
      s.bind(1, t).bindText(2, cidList).run();
    }
    // Now and then forget old entries; a reader that fell further behind re-checks everything.
    if (t % 64 == 0) {
      sql::Stmt s = db.prepare("DELETE FROM changes WHERE version < ?1");
      s.bind(1, t - kChangeLogKeepMicros).run();
    }
  }

  // Hands what a commit wrote to the notifier. Commits that land while it is busy add up
  // until its next pass; past kTouchedDocsCap paths in all, those collections are taken as
  // wholly written (hub->touched holds the collection of every path it gives up).
  void announce(const Touched& touched) {
    if (touched.colls.empty()) return;
    {
      std::lock_guard g(hub->mu);
      if (hub->listeners.empty()) return;  // nobody to tell: spare the notifier a wake-up
      for (const auto& [cid, path] : touched.colls) {
        hub->touched.insert(path);
        if (touched.allDocs) hub->wholeColls.insert(path);
      }
      if (!touched.allDocs) hub->touchedDocs.unite(touched.docs);
      if (hub->touchedDocs.size() > kTouchedDocsCap) {
        hub->wholeColls.unite(hub->touched);
        hub->touchedDocs.clear();
      }
    }
    hub->cv.notify_all();
  }

  // ----- group commit
  //
  // Every commit used to be one SQLite write transaction of its own, and the writer's fixed
  // costs (taking the lock, the clock and index look-up, the change-log row, writing the log)
  // were paid once per commit while every other committer waited. Commits that queue while the
  // writer is busy are now taken together by one of their threads (the leader) into one write
  // transaction, each inside a savepoint of its own: a member whose reads changed, whose
  // precondition fails or that fails in any other way of its own is rolled back to its
  // savepoint alone and gets its own error, while the others land. Members run in the order
  // they queued, as if one after the other, each with its own commit time (distinct and
  // increasing). The group writes one change-log row (at its last time, with every collection
  // it touched: the pollers only need to know which collections changed), and the listeners
  // are told once. A failure of the file itself (full disk, I/O error, a transaction SQLite
  // gave up) fails the whole group: nothing of it is written and every member gets the error.

  // One commit waiting for, or taken into, a group.
  struct Member {
    const std::vector<Write>* writes = nullptr;
    const Transaction* tx = nullptr;
    int64_t t = 0;
    std::exception_ptr error;
    bool conflict = false;
    bool done = false;
    bool lead = false;  // this member's thread is to run the next group
    // Each waiting thread is woken on its own: waking all of them after every group (most only
    // to wait again) cost more than the group saved.
    std::condition_variable cv;
  };

  // A group stops growing at this many commits or writes, so that no member waits behind an
  // unbounded amount of work (a few milliseconds); a single commit larger than that runs alone.
  static constexpr size_t kGroupMembers = 128;
  static constexpr size_t kGroupWrites = 512;

  struct CommitQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Member*> waiting;
    bool leading = false;  // a thread runs a group, or has been told to run the next
    uint64_t groups = 0, commits = 0;
    size_t writing = 0;
  } queue;

  // A failure that every member of the group would meet: the file or the transaction itself
  // failed, so the group as a whole is rolled back.
  bool failsTheGroup(const CloudException& e) const {
    return e.code() == QLatin1String("resource-exhausted") || e.code() == QLatin1String("unavailable") ||
           sqlite3_get_autocommit(db.handle());
  }

  // Undoes one member's writes, keeping the group's transaction open. Throws (failing the
  // group) when SQLite already ended the transaction or cannot go back to the savepoint.
  void rollBackMember(const QHash<QString, int64_t>& cidsBefore) {
    if (sqlite3_get_autocommit(db.handle()))
      throw CloudException(QStringLiteral("internal"), QStringLiteral("The store ended a write transaction on its own."));
    db.prepare("ROLLBACK TO member").run();
    db.prepare("RELEASE member").run();
    // Collections the member created are gone with it.
    pendingCids = cidsBefore;
  }

  // Runs the members as one write transaction; never throws: every member ends with its time,
  // its conflict or its error. Takes mu.
  void runGroup(const std::vector<Member*>& group) {
    Touched touched;
    try {
      std::lock_guard g(mu);
      writeTransaction([&] {
        int64_t t = startCommit(), last = 0;
        for (Member* m : group) {
          const QHash<QString, int64_t> cidsBefore = pendingCids;
          Touched own;
          db.prepare("SAVEPOINT member").run();
          try {
            RowCache rows;
            StoredRows stored;
            if (m->tx) checkReads(m->tx->reads_, m->tx->readData_, rows, *m->writes, stored);
            applyAll(*m->writes, t, own, rows, &stored);
            db.prepare("RELEASE member").run();
          } catch (const Conflict&) {
            rollBackMember(cidsBefore);
            m->conflict = true;
            continue;
          } catch (const CloudException& e) {
            if (failsTheGroup(e)) throw;
            rollBackMember(cidsBefore);
            m->error = std::current_exception();
            continue;
          } catch (...) {
            rollBackMember(cidsBefore);
            m->error = std::current_exception();
            continue;
          }
          m->t = last = t++;
          touched.add(own);
        }
        if (last) finishCommit(last, touched);
      });
    } catch (...) {
      // Nothing of the group was written: every member, also one that had failed on its own,
      // gets the group's error (its own would only have been found without it).
      const std::exception_ptr failure = std::current_exception();
      for (Member* m : group) {
        m->t = 0;
        m->conflict = false;
        try {
          std::rethrow_exception(failure);
        } catch (const CloudException& e) {
          m->error = std::make_exception_ptr(CloudException(e));  // one copy per thread
        } catch (...) {
          m->error = failure;
        }
      }
      return;
    }
    announce(touched);
  }

  // `tx`: the reads of a transaction whose writes its queue already checked.
  CommitResult commit(const std::vector<Write>& writes, const Transaction* tx, bool bulk = false) {
    if (!bulk && writes.size() > size_t(kMaxWritesPerCommit))
      invalid(QStringLiteral("A commit may hold at most %1 writes, not %2.").arg(kMaxWritesPerCommit).arg(writes.size()));
    if (!tx) {
      for (const Write& w : writes) {
        mutate::check(w);
        if (bulk && (w.kind != Write::Kind::Set || !w.precondition.isNone()))
          invalid(QStringLiteral("An import holds plain sets only."));
      }
    }
    if (writerThread.load() == std::this_thread::get_id())
      throw CloudException(QStringLiteral("failed-precondition"),
                           QStringLiteral("A write was started inside a running transaction; queue it on the transaction instead."));
    if (bulk) {
      // An import of any size runs on its own, outside the groups.
      Touched touched;
      int64_t t = 0;
      {
        std::lock_guard g(mu);
        writeTransaction([&] {
          t = startCommit();
          RowCache rows;
          applyAll(writes, t, touched, rows);
          finishCommit(t, touched);
        });
      }
      announce(touched);
      return CommitResult{Timestamp::fromMicros(t)};
    }
    Member me;
    me.writes = &writes;
    me.tx = tx;
    {
      std::unique_lock lk(queue.mu);
      queue.waiting.push_back(&me);
      if (!queue.leading) queue.leading = me.lead = true;
      while (!me.done) {
        if (!me.lead) {
          me.cv.wait(lk);
          continue;
        }
        // Lead a group: the oldest waiting commits (first come, first served: this thread's
        // own commit may have to wait for a later group, which it then leads too).
        me.lead = false;
        std::vector<Member*> group;
        size_t groupWrites = 0;
        while (!queue.waiting.empty() && group.size() < kGroupMembers) {
          Member* next = queue.waiting.front();
          if (!group.empty() && groupWrites + next->writes->size() > kGroupWrites) break;
          groupWrites += next->writes->size();
          group.push_back(next);
          queue.waiting.pop_front();
        }
        queue.writing = group.size();
        lk.unlock();
        runGroup(group);
        lk.lock();
        queue.writing = 0;
        ++queue.groups;
        queue.commits += group.size();
        // Told under the lock: once it sees done, a member's thread returns and its Member is
        // gone.
        for (Member* m : group) {
          m->done = true;
          if (m != &me) m->cv.notify_one();
        }
        if (me.done && !queue.waiting.empty()) {
          // The oldest waiting commit's thread runs the next group.
          Member* next = queue.waiting.front();
          next->lead = true;
          if (next != &me) next->cv.notify_one();
        } else if (me.done) {
          queue.leading = false;
        } else {
          me.lead = true;
        }
      }
    }
    if (me.conflict) throw Conflict{};
    if (me.error) std::rethrow_exception(me.error);
    return CommitResult{Timestamp::fromMicros(me.t)};
  }

  // ----- the readers

  // Runs `read` on an idle reader inside a read transaction of its own: the call sees one
  // committed state, the newest when it began (so every commit that returned before), and
  // lets go of the log before it returns, so that no idle reader keeps the checkpoint from
  // starting the log afresh. Without readers the read runs here, behind the commits.
  template <typename F>
  auto onReader(F&& read) -> decltype(read(*this)) {
    std::unique_ptr<Impl> r = takeReader();
    if (!r) return read(*this);
    struct GiveBack {
      Impl& self;
      std::unique_ptr<Impl>& r;
      ~GiveBack() { self.giveReader(std::move(r)); }
    } back{*this, r};
    std::lock_guard g(r->mu);
    try {
      r->db.prepare("BEGIN").run();  // cached: a read is often only a few microseconds of work
      if (const int64_t epoch = indexEpoch.load(); r->readerEpoch != epoch) {
        r->reloadIndexes();
        r->readerEpoch = epoch;
      }
      auto out = read(*r);
      r->db.prepare("COMMIT").run();
      return out;
    } catch (...) {
      if (!sqlite3_get_autocommit(r->db.handle())) sqlite3_exec(r->db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  std::unique_ptr<Impl> takeReader() {
    std::unique_lock lk(readers.mu);
    for (;;) {
      if (!readers.idle.empty()) {
        std::unique_ptr<Impl> r = std::move(readers.idle.back());
        readers.idle.pop_back();
        return r;
      }
      if (readers.failed || options.readers <= 0) return nullptr;
      if (readers.opened < options.readers) break;
      readers.cv.wait(lk);
    }
    ++readers.opened;
    lk.unlock();
    try {
      return openReader(file, options);
    } catch (const std::exception& e) {
      // The reads then share the writer's connection, as they can.
      qWarning() << "[docstore] no read connection, reads wait for the commits:" << e.what();
      lk.lock();
      --readers.opened;
      readers.failed = true;
      readers.cv.notify_all();
      return nullptr;
    }
  }

  void giveReader(std::unique_ptr<Impl> r) {
    {
      std::lock_guard g(readers.mu);
      readers.idle.push_back(std::move(r));
    }
    readers.cv.notify_one();
  }

  // ----- listeners

  // Opens a second connection to the file for the notifier: listeners are evaluated there, so
  // a slow listener query never holds the lock that commits wait for. In write-ahead-log mode
  // each statement reads the last state committed when it began, so every evaluation is a
  // state the store had, and a later one never an older state.
  static std::unique_ptr<Impl> openReader(const QString& file, const OpenOptions& writer) {
    OpenOptions o = writer;
    o.create = false;
    auto r = std::make_unique<Impl>(file, std::move(o));
    std::lock_guard g(r->mu);
    r->db.exec("PRAGMA query_only=1");
    r->readOnly = true;
    const std::string cache = "PRAGMA cache_size=-" + std::to_string(std::max(1024, r->options.cacheKib));
    r->db.exec(cache.c_str());
    r->reloadIndexes();
    return r;
  }

  Evaluation evaluate(const Listener& l) {
    Evaluation e;
    std::lock_guard g(mu);
    // On the listeners' own connection one read transaction holds the whole evaluation (a
    // start-after cursor and the rows after it) to one state of the file.
    const bool snapshot = readOnly;
    try {
      if (snapshot) db.exec("BEGIN");
      if (l.isQuery)
        e.result = query(l.query);
      else
        e.doc = get(l.docPath);
      if (snapshot) db.exec("COMMIT");
    } catch (const CloudException& x) {
      e.failure = x;
    } catch (const std::exception& x) {
      e.failure = CloudException(QStringLiteral("internal"), QString::fromUtf8(x.what()));
    }
    if (snapshot && !sqlite3_get_autocommit(db.handle())) sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  }

  static bool sameEvaluation(const Listener& l, const Evaluation& a, const Evaluation& b) {
    if (a.failure || b.failure) return false;
    return l.isQuery ? sameResult(a.result, b.result) : sameDoc(a.doc, b.doc);
  }

  // The evaluations of one notifier pass, by listener key, and the latest of each key across
  // passes: a result equal to the key's previous one keeps the previous object, so each of
  // the many listeners sharing it sees "unchanged" without comparing documents.
  struct Pass {
    std::map<QByteArray, std::shared_ptr<const Evaluation>> now;
    std::map<QByteArray, std::shared_ptr<const Evaluation>>* latest;
  };

  // Re-evaluates one listener on `source` (or takes the pass's evaluation of an equal one)
  // and delivers when its result changed. Notifier thread only.
  static void refresh(Impl& source, ListenerRegistration::Hub& hub, Listener& l, Pass& pass) {
    auto it = pass.now.find(l.key);
    if (it == pass.now.end()) {
      auto fresh = std::make_shared<const Evaluation>(source.evaluate(l));
      auto& latest = (*pass.latest)[l.key];
      if (!latest || !sameEvaluation(l, *latest, *fresh)) latest = std::move(fresh);
      it = pass.now.emplace(l.key, latest).first;
    }
    const std::shared_ptr<const Evaluation>& e = it->second;
    std::lock_guard g(hub.deliveryMu);
    if (!l.active) return;
    if (e->failure) {
      l.active = false;
      if (l.onError) l.onError(*e->failure);
      return;
    }
    const bool changed = !l.delivered || (l.last != e && !sameEvaluation(l, *l.last, *e));
    l.last = e;
    l.delivered = true;
    if (!changed) return;
    if (l.isQuery && l.onQuery) l.onQuery(e->result);
    if (!l.isQuery && l.onDoc) l.onDoc(e->doc);
  }

  // Collections that other connections changed since the last look; false when the change
  // log no longer reaches back that far (every listener must then be re-evaluated).
  bool pollForeign(QSet<QString>& touched) {
    std::lock_guard g(mu);
    const int64_t v = db.scalar("PRAGMA data_version");
    if (v == dataVersion) return true;
    dataVersion = v;
    if (db.scalar("SELECT coalesce(min(version), 0) FROM changes") > seenVersion) {
      seenVersion = db.scalar("SELECT coalesce(max(version), 0) FROM changes");
      return false;
    }
    std::set<int64_t> changed;
    {
      sql::Stmt s = db.prepare("SELECT version, cids FROM changes WHERE version > ?1");
      s.bind(1, seenVersion);
      while (s.step()) {
        seenVersion = std::max(seenVersion, s.int64(0));
        for (const QByteArray& c : QByteArray(s.blob(1), s.bytes(1)).split(','))
          if (!c.isEmpty()) changed.insert(c.toLongLong());
      }
    }
    for (int64_t cid : changed) touched.insert(pathOfCid(cid));
    return true;
  }

  QString pathOfCid(int64_t cid) {
    if (auto it = cidPaths.constFind(cid); it != cidPaths.constEnd()) return *it;
    sql::Stmt s = db.prepare("SELECT path FROM colls WHERE cid=?1");
    s.bind(1, cid);
    if (!s.step()) return {};
    const QString path = s.text(0);
    cidPaths.insert(cid, path);  // collections are never removed, so this stays true
    return path;
  }

  uint64_t addListener(std::shared_ptr<Listener> l) {
    std::lock_guard g(hub->mu);
    const uint64_t id = hub->nextId++;
    hub->add(id, std::move(l));
    hub->cv.notify_all();
    return id;
  }

  void startNotifier() {
    notifier = std::thread(&notifierLoop, this, hub);
    hub->notifierThread = notifier.get_id();
  }

  // Stays away from `self` once the hub says stop: the store may be gone by then.
  static void notifierLoop(Impl* self, std::shared_ptr<ListenerRegistration::Hub> hub) {
    const auto interval = std::chrono::milliseconds(std::max(5, self->options.pollIntervalMs));
    auto nextPoll = std::chrono::steady_clock::now() + interval;
    // Owned by the loop: it lives as long as the loop, whether the store joins it or not.
    std::unique_ptr<Impl> reader;
    bool readerFailed = false;
    std::map<QByteArray, std::shared_ptr<const Evaluation>> latest;
    for (;;) {
      // As in the hub: the collections changed, and which of their documents (all of them for
      // the collections in `whole`).
      QSet<QString> touched, docs, whole;
      {
        std::unique_lock lk(hub->mu);
        hub->cv.wait_until(lk, nextPoll, [&] { return hub->stop || !hub->fresh.empty() || !hub->touched.isEmpty(); });
        if (hub->stop) return;
        touched.swap(hub->touched);
        docs.swap(hub->touchedDocs);
        whole.swap(hub->wholeColls);
        if (hub->listeners.empty()) {
          nextPoll = std::chrono::steady_clock::now() + interval;
          continue;
        }
      }
      bool everything = false;  // the change log no longer reaches back to the last look
      if (std::chrono::steady_clock::now() >= nextPoll) {
        nextPoll = std::chrono::steady_clock::now() + interval;
        try {
          // Other connections' commits name their collections only.
          QSet<QString> foreign;
          everything = !self->pollForeign(foreign);
          touched.unite(foreign);
          whole.unite(foreign);
        } catch (const std::exception& e) {
          qWarning() << "[docstore] looking for other writers failed:" << e.what();
        }
      }
      if (!reader && !readerFailed) {
        try {
          reader = openReader(self->file, self->options);
        } catch (const std::exception& e) {
          // Listeners are then evaluated on the writer's connection, as they can be.
          qWarning() << "[docstore] no read connection for listeners:" << e.what();
          readerFailed = true;
        }
      }
      // The listeners this pass concerns, in the order they came: the new ones, the queries of
      // the collections written, the documents written and every document of `whole`.
      std::vector<std::shared_ptr<Listener>> due;
      std::vector<QByteArray> unused;
      {
        std::lock_guard g(hub->mu);
        if (everything) {
          for (const auto& [id, l] : hub->listeners) due.push_back(l);
        } else {
          std::vector<uint64_t> ids(hub->fresh.begin(), hub->fresh.end());
          auto take = [&ids](const QHash<QString, std::set<uint64_t>>& index, const QSet<QString>& keys) {
            for (const QString& k : keys)
              if (auto found = index.constFind(k); found != index.constEnd()) ids.insert(ids.end(), found->begin(), found->end());
          };
          take(hub->queriesOf, touched);
          take(hub->byDocument, docs);
          take(hub->documentsOf, whole);
          std::sort(ids.begin(), ids.end());
          ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
          due.reserve(ids.size());
          for (uint64_t id : ids)
            if (auto it = hub->listeners.find(id); it != hub->listeners.end()) due.push_back(it->second);
        }
        hub->fresh.clear();
        // Forget the results of keys nobody listens to any more (one may have come back).
        for (QByteArray& key : hub->unusedKeys)
          if (!hub->keyUses.count(key)) unused.push_back(std::move(key));
        hub->unusedKeys.clear();
      }
      for (const QByteArray& key : unused) latest.erase(key);
      Pass pass{{}, &latest};
      for (const auto& l : due) {
        {
          std::lock_guard g(hub->mu);
          if (hub->stop) return;
        }
        if (l->active) refresh(reader ? *reader : *self, *hub, *l, pass);
      }
    }
  }

  // ----- checkpoints

  // SQLite's own checkpoints run inside the commit that fills the log, holding the store's
  // lock while pages are copied and flushed: every commit queued behind it waits that long.
  // Here the commit only wakes the checkpointer, whose passive checkpoint on its own
  // connection runs beside new commits (they append to the log meanwhile). Durability is the
  // same: a commit is in the log when it returns, whoever copies it on later.
  void startCheckpointer() {
    sqlite3_wal_hook(db.handle(), &onLogWritten, this);
    db.onFull([this] { wakeCheckpointer(true); });
    // The reserve is made before the store serves, so that a disk filled by its first commits
    // still finds it.
    checkpoints.reserveBytes = int64_t(std::max(1, options.checkpointPages)) * db.pageSize();
    const bool reserved = ReserveFile(file).fill(checkpoints.reserveBytes);
    checkpoints.thread = std::thread([this, reserved] { checkpointLoop(!reserved); });
  }

  // ----- the disk reserve
  //
  // A log held by a long read can fill the disk by itself. When the read ends, the checkpoint
  // that would cut the log back must first copy it into the file, and the file may have to
  // grow by a few pages for that (the pages the commits added meanwhile): with the log holding
  // every byte that copy fails, the log stays as it is, and the store refuses every write
  // until someone frees disk elsewhere, a restart included. So the store keeps a file of one
  // checkpoint's size beside its own and gives it up the moment a checkpoint fails for want of
  // disk; it is made again once commits succeed. Written through SQLite's file layer, so it
  // lives wherever and however the store's own files do (SQLite gives it their owner and
  // permissions). Best effort: a disk without room leaves it short, or missing.

  struct ReserveFile {
    sqlite3_vfs* vfs = nullptr;
    QByteArray name;  // full path, followed by the zeros SQLite's file layer expects

    explicit ReserveFile(const QString& storeFile) : vfs(sqlite3_vfs_find(nullptr)) {
      if (!vfs) return;
      const QByteArray wanted = QFile::encodeName(storeFile) + kReserveSuffix;
      QByteArray full(vfs->mxPathname + 1, '\0');
      if (vfs->xFullPathname(vfs, wanted.constData(), int(full.size()), full.data()) != SQLITE_OK) return;
      name = QByteArray(full.constData()) + QByteArray(4, '\0');
    }

    // Grows the reserve to `bytes`; true when it has them.
    bool fill(int64_t bytes) const {
      if (name.isEmpty()) return false;
      std::unique_ptr<char[]> memory(new char[size_t(vfs->szOsFile)]());
      auto* f = reinterpret_cast<sqlite3_file*>(memory.get());
      int outFlags = 0;
      // Opened as a journal would be, so that it takes the store file's owner and permissions.
      const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_JOURNAL;
      if (vfs->xOpen(vfs, name.constData(), f, flags, &outFlags) != SQLITE_OK) {
        if (f->pMethods) f->pMethods->xClose(f);
        return false;
      }
      sqlite3_int64 size = 0;
      bool ok = f->pMethods->xFileSize(f, &size) == SQLITE_OK;
      static const std::vector<char> zeros(64 * 1024, 0);
      while (ok && size < bytes) {
        const int n = int(std::min<int64_t>(int64_t(zeros.size()), bytes - size));
        ok = f->pMethods->xWrite(f, zeros.data(), n, size) == SQLITE_OK;
        if (ok) size += n;
      }
      f->pMethods->xClose(f);
      return ok;
    }

    // Removes the reserve; true when there was one to give up.
    bool giveUp() const {
      if (name.isEmpty()) return false;
      int exists = 0;
      if (vfs->xAccess(vfs, name.constData(), SQLITE_ACCESS_EXISTS, &exists) != SQLITE_OK || !exists) return false;
      return vfs->xDelete(vfs, name.constData(), 0) == SQLITE_OK;
    }
  };

  int64_t logLimitBytes() const {
    return int64_t(std::max(1, options.checkpointPages)) * kInlineCheckpointFactor * db.pageSize();
  }

  void wakeCheckpointer(bool full) {
    {
      std::lock_guard g(checkpoints.mu);
      checkpoints.due = true;
      checkpoints.pending = true;
      if (full) checkpoints.full = true;
    }
    checkpoints.cv.notify_one();
  }

  // Called by SQLite after each commit of this connection, inside the commit (so under mu).
  // While commits keep coming the log is seldom empty when a checkpoint ends, and SQLite
  // starts it afresh only then: it keeps its length and grows. So the checkpointer is woken
  // for every `size` pages written since its last round, not after every commit. A log grown
  // to many times that is checkpointed by the commit itself, as SQLite would: no other commit
  // of this store can append meanwhile, so unless a reader still holds part of the log the
  // next commit starts it afresh.
  static int onLogWritten(void* self, sqlite3* handle, const char* name, int pages) {
    auto* d = static_cast<Impl*>(self);
    const int size = std::max(1, d->options.checkpointPages);
    int& next = d->checkpoints.nextAt;
    if (next == 0 || pages < next - size) next = size;  // the log started afresh
    if (pages >= size * kInlineCheckpointFactor) {
      // The thread may be in the middle of a round, holding SQLite's checkpoint lock: this
      // passive checkpoint would then find it taken and do nothing, round after round while
      // commits keep the thread busy, and the log would grow without end. So wait for the round
      // to finish first; meanwhile no commit of this store can append, so what is left to copy
      // is copied here, and the next commit starts the log afresh.
      std::lock_guard running(d->checkpoints.running);
      sqlite3_wal_checkpoint_v2(handle, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= next) {
      next = pages + size;
      d->wakeCheckpointer(false);
    } else {
      std::lock_guard g(d->checkpoints.mu);
      d->checkpoints.pending = true;
    }
    return SQLITE_OK;
  }

  // Wakes when a commit filled the log by the checkpoint size, when a write failed for want of
  // disk, and on a tick while commits left pages behind (or the disk stays full). Sleeps
  // without a tick when there is nothing to copy, so an idle store costs nothing.
  void checkpointLoop(bool reserveWanted) {
    std::unique_ptr<sql::Db> conn;
    QString lastFailure;
    const ReserveFile reserve(file);
    for (;;) {
      bool full = false;
      {
        std::unique_lock lk(checkpoints.mu);
        if (checkpoints.pending || checkpoints.full)
          checkpoints.cv.wait_for(lk, kCheckpointTick, [&] { return checkpoints.due || checkpoints.stop; });
        else
          checkpoints.cv.wait(lk, [&] { return checkpoints.due || checkpoints.stop; });
        if (checkpoints.stop) return;
        checkpoints.due = false;
        checkpoints.pending = false;
        full = checkpoints.full;
      }
      try {
        if (!conn) {
          conn = std::make_unique<sql::Db>(file, false, options.busyTimeoutMs);
          conn->exec("PRAGMA synchronous=NORMAL");  // as the writer: a checkpoint flushes log and file
        }
        std::lock_guard running(checkpoints.running);
        // A copy that failed for want of disk is tried again at once with the reserve given up.
        auto checkpoint = [&](int mode) {
          int rc = sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, mode, nullptr, nullptr);
          if (rc == SQLITE_FULL && reserve.giveUp()) {
            qWarning() << "[docstore] the disk is full: gave up the reserve beside" << file
                       << "so that the write-ahead log can be copied into the file and cut back";
            reserveWanted = full = true;
            rc = sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, mode, nullptr, nullptr);
          }
          if (rc != SQLITE_OK && rc != SQLITE_BUSY) conn->fail(rc, "checkpointing the write-ahead log");
          return rc;
        };
        // Passive: never waits for readers or writers; what a reader still needs is copied
        // by a later round.
        checkpoint(SQLITE_CHECKPOINT_PASSIVE);
        if (full) {
          // A write failed for want of disk: once everything is in the file, cut the log to
          // nothing, giving its space back, so that writes can go on (disk allowing) without
          // anyone restarting the store. This waits briefly for readers and holds writers
          // meanwhile, which fail anyway while the disk is full.
          sqlite3_busy_timeout(conn->handle(), kTruncateWaitMs);
          const int rc = checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
          sqlite3_busy_timeout(conn->handle(), options.busyTimeoutMs);
          if (rc == SQLITE_OK) {
            std::lock_guard g(checkpoints.mu);
            checkpoints.full = false;
          }
        } else if (reserveWanted) {
          // Commits go through again: take the reserve back from the room they left.
          reserveWanted = !reserve.fill(checkpoints.reserveBytes);
        }
        lastFailure.clear();
      } catch (const std::exception& e) {
        // The commits stay safe in the log; the next wake or tick tries again. A full disk
        // fails every round until there is room: said once, not every time.
        const QString what = QString::fromUtf8(e.what());
        if (what != lastFailure) qWarning() << "[docstore] checkpoint failed:" << what;
        lastFailure = what;
        conn.reset();
        std::lock_guard g(checkpoints.mu);
        checkpoints.pending = true;
        if (full) checkpoints.full = true;
      }
    }
  }

  void stopCheckpointer() {
    {
      std::lock_guard g(checkpoints.mu);
      checkpoints.stop = true;
    }
    checkpoints.cv.notify_all();
    if (checkpoints.thread.joinable()) checkpoints.thread.join();
  }

  void stopNotifier() {
    {
      std::lock_guard g(hub->mu);
      hub->stop = true;
    }
    hub->cv.notify_all();
    if (!notifier.joinable()) return;
    if (std::this_thread::get_id() == notifier.get_id())
      notifier.detach();  // destroyed from inside a callback: the loop ends on its own
    else
      notifier.join();
  }
};

// ---------------------------------------------------------------------------------------------

std::shared_ptr<Store> Store::open(const QString& file, OpenOptions options) {
  if (sodium_init() < 0) throw CloudException(QStringLiteral("internal"), QStringLiteral("The secure random source is not available."));
  auto impl = std::make_unique<Impl>(file, std::move(options));
  impl->setUp();
  impl->startCheckpointer();
  impl->startNotifier();
  return std::shared_ptr<Store>(new Store(std::move(impl)));
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() {
  impl_->stopNotifier();
  impl_->stopCheckpointer();
}

const QString& Store::file() const { return impl_->file; }

DocumentSnapshot Store::get(const QString& path) {
  return impl_->onReader([&](Impl& r) { return r.get(path); });
}
std::vector<DocumentSnapshot> Store::getAll(const std::vector<QString>& paths) {
  return impl_->onReader([&](Impl& r) { return r.readEach(paths, false); });
}
QuerySnapshot Store::query(const Query& q) {
  return impl_->onReader([&](Impl& r) { return r.query(q); });
}
int64_t Store::count(const Query& q) {
  return impl_->onReader([&](Impl& r) { return r.count(q); });
}
std::optional<Value> Store::sum(const Query& q, const QString& field) {
  return impl_->onReader([&](Impl& r) { return r.sum(q, field); });
}
// On the writer: it plans with the indexes the writer knows, which a reader may learn later.
QString Store::explain(const Query& q) { return impl_->explain(q); }

CommitResult Store::commit(const std::vector<Write>& writes) { return impl_->commit(writes, nullptr); }
CommitResult Store::importDocuments(const std::vector<Write>& sets) { return impl_->commit(sets, nullptr, true); }

void Store::ensureIndex(const IndexSpec& spec) { impl_->ensureIndex(spec); }

Store::Durability Store::durability() {
  std::lock_guard g(impl_->mu);
  Durability d;
  sql::Stmt mode = impl_->db.prepare("PRAGMA journal_mode");
  if (mode.step()) d.journalMode = mode.text(0).toLower();
  d.synchronous = int(impl_->db.scalar("PRAGMA synchronous"));
  return d;
}

Store::WriterStats Store::writerStats() {
  std::lock_guard g(impl_->queue.mu);
  return WriterStats{impl_->queue.groups, impl_->queue.commits, int(impl_->queue.writing), int(impl_->queue.waiting.size())};
}

std::vector<IndexSpec> Store::indexes() {
  std::lock_guard g(impl_->mu);
  impl_->reloadIndexes();
  std::vector<IndexSpec> out;
  for (const auto& d : impl_->defs) out.push_back({d.name, d.fields});
  return out;
}

ListenerRegistration Store::listenDocument(const QString& path, DocumentCallback onNext, ErrorCallback onError) {
  auto l = std::make_shared<Listener>();
  l->docPath = path;
  l->key = "d:" + path.toUtf8();
  l->collection = parentOf(path);
  l->onDoc = std::move(onNext);
  l->onError = std::move(onError);
  return ListenerRegistration(impl_->hub, impl_->addListener(std::move(l)));
}

ListenerRegistration Store::listenQuery(const Query& q, QueryCallback onNext, ErrorCallback onError) {
  normalize(q);  // bad queries fail here, not later on the notifier thread
  auto l = std::make_shared<Listener>();
  l->isQuery = true;
  l->query = q;
  l->key = listenerKey(q);
  l->collection = q.collection;
  l->onQuery = std::move(onNext);
  l->onError = std::move(onError);
  return ListenerRegistration(impl_->hub, impl_->addListener(std::move(l)));
}

// ----- transactions

namespace {

// Where a transaction reads. An optimistic attempt reads on the readers like any read outside
// a transaction, beside the commits: its commit checks every version it saw, so what it read
// holds when it lands. A locked attempt reads on the writer, inside the write transaction it
// holds open, so nothing can change what it read.
template <typename F>
auto transactionRead(Store::Impl& d, bool locked, F&& read) -> decltype(read(d)) {
  if (locked) return read(d);
  return d.onReader(std::forward<F>(read));
}

}  // namespace

DocumentSnapshot Transaction::get(const QString& path) {
  if (!writes_.empty()) invalid(QStringLiteral("A transaction must do all its reads before its writes."));
  DocumentSnapshot snap = transactionRead(*store_.impl_, locked_, [&](Store::Impl& r) { return r.get(path); });
  if (reads_.emplace(path, snap.exists ? std::optional<Timestamp>(snap.updateTime) : std::nullopt).second && snap.exists)
    readData_.emplace(path, snap.data);
  return snap;
}

DocumentSnapshot Transaction::head(const QString& path) {
  if (!writes_.empty()) invalid(QStringLiteral("A transaction must do all its reads before its writes."));
  DocumentSnapshot snap = transactionRead(*store_.impl_, locked_, [&](Store::Impl& r) { return r.head(path); });
  reads_.emplace(path, snap.exists ? std::optional<Timestamp>(snap.updateTime) : std::nullopt);
  return snap;
}

std::vector<DocumentSnapshot> Transaction::heads(const std::vector<QString>& paths) {
  if (!writes_.empty()) invalid(QStringLiteral("A transaction must do all its reads before its writes."));
  std::vector<DocumentSnapshot> snaps =
      transactionRead(*store_.impl_, locked_, [&](Store::Impl& r) { return r.readEach(paths, true); });
  for (const auto& snap : snaps)
    reads_.emplace(snap.path, snap.exists ? std::optional<Timestamp>(snap.updateTime) : std::nullopt);
  return snaps;
}

std::vector<DocumentSnapshot> Transaction::getAll(const std::vector<QString>& paths) {
  if (!writes_.empty()) invalid(QStringLiteral("A transaction must do all its reads before its writes."));
  std::vector<DocumentSnapshot> snaps =
      transactionRead(*store_.impl_, locked_, [&](Store::Impl& r) { return r.readEach(paths, false); });
  for (const auto& snap : snaps) {
    // As get(): the first read of a document is the one checked at commit.
    if (reads_.emplace(snap.path, snap.exists ? std::optional<Timestamp>(snap.updateTime) : std::nullopt).second && snap.exists)
      readData_.emplace(snap.path, snap.data);
  }
  return snaps;
}

QuerySnapshot Transaction::query(const Query& q) {
  if (!writes_.empty()) invalid(QStringLiteral("A transaction must do all its reads before its writes."));
  QuerySnapshot snap = transactionRead(*store_.impl_, locked_, [&](Store::Impl& r) { return r.query(q); });
  // Versions only: the data may be a selection of fields, which the commit must not take for
  // the whole document.
  for (const auto& d : snap.docs) reads_.emplace(d.path, std::optional<Timestamp>(d.updateTime));
  return snap;
}

DocumentSnapshot Transaction::adoptRead(const DocumentSnapshot& snap) {
  if (!writes_.empty()) invalid(QStringLiteral("A transaction must do all its reads before its writes."));
  // A locked attempt checks nothing at commit: it reads the document itself, under the lock.
  // So does one that has read the document already (whose version is the one checked).
  if (locked_ || reads_.count(snap.path)) return get(snap.path);
  reads_.emplace(snap.path, snap.exists ? std::optional<Timestamp>(snap.updateTime) : std::nullopt);
  if (snap.exists) readData_.emplace(snap.path, snap.data);
  return snap;
}

Transaction& Transaction::queue(Write w) {
  mutate::check(w);
  return queueChecked(std::move(w));
}

Transaction& Transaction::queueChecked(Write w) {
  writes_.push_back(std::move(w));
  return *this;
}

Transaction& Transaction::set(const QString& path, Value data) { return queue(Write::set(path, std::move(data))); }
Transaction& Transaction::merge(const QString& path, Value data) { return queue(Write::merge(path, std::move(data))); }
Transaction& Transaction::update(const QString& path, Value data) { return queue(Write::update(path, std::move(data))); }
Transaction& Transaction::remove(const QString& path) { return queue(Write::remove(path)); }

CommitResult Store::runTransaction(const std::function<void(Transaction&)>& fn, TransactionOptions options) {
  const auto start = std::chrono::steady_clock::now();
  const int maxAttempts = std::max(1, options.maxAttempts);
  for (int attempt = 1;; ++attempt) {
    const bool locked = options.lockOnRetry && attempt > 1;
    Transaction tx(*this, attempt, locked);
    if (locked) {
      // Holding the write lock from the first read on: nothing can change under us.
      Impl& d = *impl_;
      Impl::Touched touched;
      int64_t t = 0;
      {
        std::lock_guard g(d.mu);
        d.writeTransaction([&] {
          fn(tx);
          if (tx.writes_.size() > size_t(kMaxWritesPerCommit))
            invalid(QStringLiteral("A commit may hold at most %1 writes, not %2.").arg(kMaxWritesPerCommit).arg(tx.writes_.size()));
          t = d.startCommit();
          Impl::RowCache rows;
          d.reuseReads(tx.reads_, tx.readData_, rows);
          d.applyAll(tx.writes_, t, touched, rows);
          d.finishCommit(t, touched);
        });
      }
      d.announce(touched);
      return CommitResult{Timestamp::fromMicros(t)};
    }
    fn(tx);
    try {
      return impl_->commit(tx.writes_, &tx);
    } catch (const Conflict&) {
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (attempt >= maxAttempts)
      throw CloudException(QStringLiteral("aborted"),
                           QStringLiteral("The transaction kept conflicting with other writes (%1 attempts).").arg(attempt));
    if (elapsed >= options.timeBudget)
      throw CloudException(QStringLiteral("deadline-exceeded"), QStringLiteral("The transaction ran out of time."));
    // Random back-off so that competing writers fall out of step.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeBudget - elapsed);
    const auto pause = std::chrono::milliseconds(1 + randombytes_uniform(uint32_t(4u << std::min(attempt, 6))));
    std::this_thread::sleep_for(std::min(pause, left));
  }
}

}  // namespace zel::docstore
