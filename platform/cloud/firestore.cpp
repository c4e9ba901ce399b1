/*
 * Builds the database client's requests and parses its replies, over the database method and event
 * channels. References and queries are plain values holding a Firestore handle and a path or query
 * description; reading turns them into get, query or aggregate calls. Every write, from a single
 * set to a batch or a transaction, becomes a list of {op, path, data} maps sent in one commit
 * call. Live listens open the events channel per subscriber and parse each event into a snapshot.
 * Transactions record the version of each document they read, and their commit list starts with
 * verify operations that carry those versions.
 */
#include "platform/cloud/firestore.h"

#include <QPointer>
#include <QRandomGenerator>

#include "platform/base/channel_names.h"
#include "platform/cloud/cloud_app.h"
#include "platform/engine/event_channel.h"
#include "platform/engine/method_channel.h"

namespace zel::cloud {

namespace detail {
struct FirestoreCore {
  // A guarded pointer: once the messenger is destroyed it reads null, and messenger() throws
  // no-app instead of using it.
  QPointer<engine::Messenger> messenger;
};

bool isTransactionConflict(const QString& code) {
  // These two codes count as a transaction conflict; any other code does not.
  return code == QLatin1String("aborted") || code == QLatin1String("failed-precondition");
}
}  // namespace detail

namespace {

QString s(const char* text) { return QString::fromLatin1(text); }

// "rooms/r1/messages/m7" gives "m7"; a path with no slash gives itself.
QString lastSegment(const QString& path) { return path.section(QLatin1Char('/'), -1); }

// 20 letters and digits, each drawn without bias from the system's secure generator.
QString generateId() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  QString id;
  id.reserve(20);
  auto* rng = QRandomGenerator::system();
  while (id.size() < 20) {
    // Masking keeps 6 bits, 0 to 63. Values 62 and 63 are redrawn rather than folded onto other
    // symbols, so each of the 62 symbols is equally likely.
    const quint32 r = rng->generate() & 63u;  // 62 symbols: redraw 62 and 63
    if (r < 62) id.append(QLatin1Char(kAlphabet[r]));
  }
  return id;
}

Value writeValue(const char* op, const QString& path, const Value::Map* data) {
  Value::Map w;
  w[s("op")] = Value(s(op));
  w[s("path")] = Value(path);
  // A delete passes no data, so its write has no data key at all.
  if (data) w[s("data")] = Value(*data);
  return Value(std::move(w));
}

Value pathArgs(const QString& path) {
  Value::Map m;
  m[s("path")] = Value(path);
  return Value(std::move(m));
}

QCoro::Task<> commitWrites(Firestore db, Value::List writes) {
  Value::Map args;
  args[s("writes")] = Value(std::move(writes));
  co_await db.call(s("commit"), Value(std::move(args)));
}

QCoro::Task<DocumentSnapshot> getDocument(Firestore db, QString path) {
  Value v = co_await db.call(s("get"), pathArgs(path));
  co_return DocumentSnapshot::fromValue(db, v);
}

QCoro::Task<QuerySnapshot> runQuery(Firestore db, Value query) {
  Value::Map args;
  args[s("query")] = std::move(query);
  Value v = co_await db.call(s("query"), Value(std::move(args)));
  co_return QuerySnapshot::fromValue(db, v);
}

QCoro::Task<Value> runAggregate(Firestore db, Value query, QString kind, QString field) {
  Value::Map args;
  args[s("query")] = std::move(query);
  args[s("kind")] = Value(kind);
  // An empty field means no field key is sent, as for count.
  if (!field.isEmpty()) args[s("field")] = Value(field);
  Value v = co_await db.call(s("aggregate"), Value(std::move(args)));
  co_return v[s("value")];
}

QCoro::Task<int64_t> countOf(Firestore db, Value query) {
  Value v = co_await runAggregate(db, std::move(query), s("count"), {});
  // A double reply is truncated toward zero, so 3.9 counts as 3.
  co_return v.isInt() ? v.toInt() : int64_t(v.toNumber());
}

QCoro::Task<std::optional<double>> sumOf(Firestore db, Value query, QString field) {
  Value v = co_await runAggregate(db, std::move(query), s("sum"), std::move(field));
  // Any non-numeric reply, null included, gives nullopt rather than 0.
  if (!v.isNumber()) co_return std::nullopt;
  co_return v.toNumber();
}

QCoro::Task<DocumentReference> addDocument(CollectionReference col, Value::Map data) {
  // The id is drawn here, before the commit, so the reference can be returned without reading
  // anything from the reply.
  DocumentReference ref = col.doc();
  Value::List writes;
  Value w = writeValue("set", ref.path(), &data);
  Value::Map m = w.toMap();
  // A generated id is fresh; should it ever meet an existing document, fail rather than
  // overwrite it.
  m[s("exists")] = Value(false);
  writes.push_back(Value(std::move(m)));
  co_await commitWrites(col.firestore(), std::move(writes));
  co_return ref;
}

QCoro::Task<Value> invokeDatabase(Firestore db, QString method, Value args) {
  engine::MethodChannel channel(db.messenger(), s(channels::kDatabase));
  Value v = co_await channel.invoke(method, args);
  co_return v;
}

// A live stream of the events of one listen, each turned into T by parse.
template <typename T>
Stream<T> listenTo(Firestore db, Value args, T (*parse)(const Firestore&, const Value&)) {
  // Each subscriber gets its own listen: the channel is opened with args when the stream is
  // listened to, not when the stream is made.
  return Stream<T>([db, args, parse](const Emitter<T>& out) -> std::function<void()> {
    engine::EventChannel channel(db.messenger(), s(channels::kDatabaseEvents));
    Subscription sub = channel.receiveStream(args).listen(
        [out, db, parse](const Value& v) {
          try {
            // A malformed event becomes an error on the stream; the listen stays open and later
            // events still arrive.
            out.add(parse(db, v));
          } catch (...) {
            out.addError(std::current_exception());
          }
        },
        [out](std::exception_ptr e) { out.addError(e); }, [out]() { out.close(); });
    // Cancelling the stream cancels the underlying channel subscription.
    return [sub]() mutable { sub.cancel(); };
  });
}

QCoro::Task<> failWith(std::exception_ptr error) {
  // Thrown inside the coroutine, the error reaches the caller when the task is awaited, not when
  // commit() is called.
  std::rethrow_exception(error);
  co_return;
}

[[noreturn]] void badReply() {
  throw CloudException(s("invalid-argument"), QStringLiteral("The database sent a malformed reply."));
}

}  // namespace

// ---- Firestore ----

Firestore::Firestore(engine::Messenger* messenger) {
  // A handle made this way is bound to this messenger; a default-constructed one has no core and
  // follows the default app's messenger at each call.
  auto core = std::make_shared<detail::FirestoreCore>();
  core->messenger = messenger;
  core_ = std::move(core);
}

engine::Messenger* Firestore::messenger() const {
  if (!core_) return CloudApp::messenger();
  if (!core_->messenger) throw CloudException(s("no-app"), QStringLiteral("The database's messenger is gone."));
  return core_->messenger.data();
}

QCoro::Task<Value> Firestore::call(const QString& method, const Value& args) const {
  return invokeDatabase(*this, method, args);
}

CollectionReference Firestore::collection(const QString& path) const { return CollectionReference(*this, path); }

DocumentReference Firestore::doc(const QString& path) const { return DocumentReference(*this, path); }

WriteBatch Firestore::batch() const { return WriteBatch(*this); }

// ---- snapshots ----

QString DocumentSnapshot::id() const { return lastSegment(path_); }

const Value& DocumentSnapshot::operator[](const QString& key) const {
  // Absent keys, and every key of a missing document, answer this shared null, which stays valid
  // for the life of the program.
  static const Value none;
  auto it = data_.find(key);
  return it == data_.end() ? none : it->second;
}

DocumentReference DocumentSnapshot::reference() const { return DocumentReference(db_, path_); }

DocumentSnapshot DocumentSnapshot::fromValue(const Firestore& db, const Value& v) {
  // Path and exists are required on every document; data is required only when the document
  // exists.
  if (!v.isMap() || !v[s("path")].isString() || !v[s("exists")].isBool()) badReply();
  DocumentSnapshot d;
  d.db_ = db;
  d.path_ = v[s("path")].toString();
  d.exists_ = v[s("exists")].toBool();
  if (d.exists_) {
    if (!v[s("data")].isMap()) badReply();
    d.data_ = v[s("data")].toMap();
    d.updateTime_ = v[s("updateTime")].toTimestamp();
    // Missing timestamps fall back to the zero Timestamp; a missing document keeps empty data and
    // zero timestamps.
    d.createTime_ = v[s("createTime")].toTimestamp();
  }
  return d;
}

QuerySnapshot QuerySnapshot::fromValue(const Firestore& db, const Value& v) {
  if (!v.isMap() || !v[s("docs")].isList()) badReply();
  std::vector<DocumentSnapshot> docs;
  docs.reserve(v[s("docs")].toList().size());
  // One malformed document makes the whole snapshot fail.
  for (const auto& d : v[s("docs")].toList()) docs.push_back(DocumentSnapshot::fromValue(db, d));
  return QuerySnapshot(std::move(docs));
}

// ---- queries ----

Query Query::where(const QString& field, const Value& isEqualTo) const {
  Query q = *this;
  // Filters only accumulate, each an equality test, so where("a", 1).where("a", 2) sends both.
  q.filters_.push_back({field, isEqualTo});
  return q;
}

Query Query::orderBy(const QString& field, bool descending) const {
  Query q = *this;
  // One ordering at a time: a field ordering replaces a document-id ordering and the reverse, and
  // the latest call sets the direction.
  q.orderBy_ = field;
  q.orderByDocumentId_ = false;
  q.descending_ = descending;
  return q;
}

Query Query::orderByDocumentId(bool descending) const {
  Query q = *this;
  q.orderBy_.clear();
  q.orderByDocumentId_ = true;
  q.descending_ = descending;
  return q;
}

Query Query::limit(int64_t n) const {
  Query q = *this;
  q.limit_ = n;
  return q;
}

Query Query::startAfterDocument(const DocumentSnapshot& doc) const { return startAfterDocument(doc.id()); }

Query Query::startAfterDocument(const QString& documentId) const {
  Query q = *this;
  // Only the document id is kept and sent as the cursor.
  q.startAfter_ = documentId;
  return q;
}

Query Query::select(const QStringList& fields) const {
  Query q = *this;
  // An empty list is still sent, as an empty select, while a query that never called select sends
  // no select key.
  q.select_ = fields;
  return q;
}

Value Query::toValue() const {
  Value::Map m;
  m[s("collection")] = Value(collection_);
  Value::List filters;
  for (const auto& f : filters_) {
    Value::Map fm;
    fm[s("field")] = Value(f.field);
    fm[s("value")] = f.value;
    filters.push_back(Value(std::move(fm)));
  }
  m[s("filters")] = Value(std::move(filters));
  if (!orderBy_.isEmpty()) m[s("orderBy")] = Value(orderBy_);
  if (orderByDocumentId_) m[s("orderByDocumentId")] = Value(true);
  if (select_) {
    Value::List fields;
    for (const QString& f : *select_) fields.push_back(Value(f));
    m[s("select")] = Value(std::move(fields));
  }
  // The direction travels only with an ordering; a query without one sends no descending key.
  if (!orderBy_.isEmpty() || orderByDocumentId_) m[s("descending")] = Value(descending_);
  if (startAfter_) m[s("startAfter")] = Value(*startAfter_);
  // A limit of 0 is still sent; only a limit that was never set is left out.
  if (limit_) m[s("limit")] = Value(*limit_);
  return Value(std::move(m));
}

// The source is ignored: every get asks the host.
QCoro::Task<QuerySnapshot> Query::get(Source) const { return runQuery(db_, toValue()); }

Stream<QuerySnapshot> Query::snapshots() const {
  Value::Map args;
  args[s("kind")] = Value(s("query"));
  args[s("query")] = toValue();
  return listenTo<QuerySnapshot>(db_, Value(std::move(args)), &QuerySnapshot::fromValue);
}

QCoro::Task<int64_t> Query::count() const { return countOf(db_, toValue()); }

QCoro::Task<std::optional<double>> Query::sum(const QString& field) const { return sumOf(db_, toValue(), field); }

// ---- references ----

QString CollectionReference::id() const { return lastSegment(collection_); }

DocumentReference CollectionReference::doc(const QString& id) const {
  // Joined with one slash: collection "rooms" and id "r1" give "rooms/r1".
  return DocumentReference(db_, collection_ + QLatin1Char('/') + id);
}

DocumentReference CollectionReference::doc() const { return doc(generateId()); }

QCoro::Task<DocumentReference> CollectionReference::add(const Value::Map& data) const {
  return addDocument(*this, data);
}

QString DocumentReference::id() const { return lastSegment(path_); }

// Drops the last segment: "rooms/r1/messages/m7" gives "rooms/r1/messages".
CollectionReference DocumentReference::parent() const { return CollectionReference(db_, path_.section(QLatin1Char('/'), 0, -2)); }

CollectionReference DocumentReference::collection(const QString& subPath) const {
  return CollectionReference(db_, path_ + QLatin1Char('/') + subPath);
}

QCoro::Task<DocumentSnapshot> DocumentReference::get(Source) const { return getDocument(db_, path_); }

Stream<DocumentSnapshot> DocumentReference::snapshots() const {
  Value::Map args;
  args[s("kind")] = Value(s("doc"));
  args[s("path")] = Value(path_);
  return listenTo<DocumentSnapshot>(db_, Value(std::move(args)), &DocumentSnapshot::fromValue);
}

QCoro::Task<> DocumentReference::set(const Value::Map& data, bool merge) const {
  // A single write goes through the same commit call as a batch, as a one-element list.
  return commitWrites(db_, Value::List{writeValue(merge ? "merge" : "set", path_, &data)});
}

QCoro::Task<> DocumentReference::update(const Value::Map& data) const {
  return commitWrites(db_, Value::List{writeValue("update", path_, &data)});
}

QCoro::Task<> DocumentReference::delete_() const {
  return commitWrites(db_, Value::List{writeValue("delete", path_, nullptr)});
}

// ---- batches ----

WriteBatch& WriteBatch::set(const DocumentReference& ref, const Value::Map& data, bool merge) {
  writes_.push_back(writeValue(merge ? "merge" : "set", ref.path(), &data));
  return *this;
}

WriteBatch& WriteBatch::update(const DocumentReference& ref, const Value::Map& data) {
  writes_.push_back(writeValue("update", ref.path(), &data));
  return *this;
}

WriteBatch& WriteBatch::update(const DocumentReference& ref, const Value::Map& data, Timestamp readUpdateTime) {
  Value::Map w;
  w[s("op")] = Value(s("update"));
  w[s("path")] = Value(ref.path());
  w[s("data")] = Value(data);
  // The update time read earlier travels with the write as a precondition.
  w[s("updateTime")] = Value(readUpdateTime);
  writes_.push_back(Value(std::move(w)));
  return *this;
}

WriteBatch& WriteBatch::delete_(const DocumentReference& ref) {
  writes_.push_back(writeValue("delete", ref.path(), nullptr));
  return *this;
}

QCoro::Task<> WriteBatch::commit() const {
  // Checked only at commit; writes added past the limit are kept until then.
  if (size() > kMaxOperations) {
    return failWith(std::make_exception_ptr(CloudException(
        s("invalid-argument"), QStringLiteral("A write batch holds at most %1 operations.").arg(kMaxOperations))));
  }
  return commitWrites(db_, writes_);
}

// ---- transactions ----

namespace {
QCoro::Task<DocumentSnapshot> transactionGet(Firestore db, QString path, std::function<void(const DocumentSnapshot&)> record) {
  DocumentSnapshot snap = co_await getDocument(db, path);
  record(snap);
  co_return snap;
}
}  // namespace

QCoro::Task<DocumentSnapshot> Transaction::get(const DocumentReference& ref) {
  // The transaction object outlives its function's awaits (it lives in the runner's frame).
  return transactionGet(db_, ref.path(), [this](const DocumentSnapshot& snap) {
    for (const auto& r : reads_) {
      if (r.path == snap.path()) return;  // the first read's version is the one checked
    }
    // A read of a document that did not exist is recorded as such, so the commit checks that it
    // still does not exist.
    reads_.push_back(Read{snap.path(), snap.exists(), snap.updateTime()});
  });
}

Transaction& Transaction::set(const DocumentReference& ref, const Value::Map& data, bool merge) {
  writes_.push_back(writeValue(merge ? "merge" : "set", ref.path(), &data));
  return *this;
}

Transaction& Transaction::update(const DocumentReference& ref, const Value::Map& data) {
  writes_.push_back(writeValue("update", ref.path(), &data));
  return *this;
}

Transaction& Transaction::delete_(const DocumentReference& ref) {
  writes_.push_back(writeValue("delete", ref.path(), nullptr));
  return *this;
}

Value::List Transaction::commitWrites() const {
  Value::List out;
  // Verify operations come first, one per distinct path read, followed by the writes in the order
  // they were added.
  for (const auto& r : reads_) {
    Value::Map m;
    m[s("op")] = Value(s("verify"));
    m[s("path")] = Value(r.path);
    if (r.exists) {
      // An existing document is checked by its update time: a read of "a/b" at time t sends {op:
      // verify, path: a/b, updateTime: t}.
      m[s("updateTime")] = Value(r.updateTime);
    } else {
      m[s("exists")] = Value(false);
    }
    out.push_back(Value(std::move(m)));
  }
  out.insert(out.end(), writes_.begin(), writes_.end());
  return out;
}

}  // namespace zel::cloud
