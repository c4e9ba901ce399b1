#include "platform/plugins/embedded_backend.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <optional>
#include <set>

#include "platform/docstore/mutate.h"
#include "platform/plugins/database_changes.h"

namespace zel::plugins {

namespace {

StoredDocument fromSnapshot(const docstore::DocumentSnapshot& s) {
  StoredDocument d;
  d.path = s.path;
  d.exists = s.exists;
  if (s.exists) {
    d.data = s.data.toMap();
    d.createTime = s.createTime;
    d.updateTime = s.updateTime;
  }
  return d;
}

std::vector<StoredDocument> fromQuerySnapshot(const docstore::QuerySnapshot& s) {
  std::vector<StoredDocument> out;
  out.reserve(s.docs.size());
  for (const auto& d : s.docs) out.push_back(fromSnapshot(d));
  return out;
}

docstore::Query toStoreQuery(const QuerySpec& q) {
  docstore::Query out = docstore::Query::of(q.collection);
  for (const auto& f : q.filters) out.where(f.field, f.value);
  const auto dir = q.descending ? docstore::Direction::Descending : docstore::Direction::Ascending;
  if (q.orderByDocumentId) {
    out.orderByDocumentId(dir);
  } else if (!q.orderBy.isEmpty()) {
    out.order(q.orderBy, dir);
  }
  if (q.startAfterId) out.after(*q.startAfterId);
  if (q.select) out.select(*q.select);
  if (q.limit) {
    if (*q.limit <= 0) throw CloudException(QStringLiteral("invalid-argument"), QStringLiteral("The limit must be positive."));
    out.take(*q.limit > INT_MAX ? INT_MAX : static_cast<int>(*q.limit));
  }
  return out;
}

Timestamp wallClockNow() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  Timestamp t;
  t.seconds = ns / 1000000000;
  t.nanos = static_cast<int32_t>(ns % 1000000000);
  return t;
}

docstore::Write toStoreWrite(const WriteSpec& w) {
  switch (w.op) {
    case WriteOp::Set: return docstore::Write::set(w.path, Value(w.data));
    case WriteOp::Merge: return docstore::Write::merge(w.path, Value(w.data));
    case WriteOp::Update: return docstore::Write::update(w.path, Value(w.data));
    case WriteOp::Delete:
    case WriteOp::Verify: break;
  }
  return docstore::Write::remove(w.path);
}

CloudException preconditionFailed(const QString& path) {
  return CloudException(QStringLiteral("failed-precondition"),
                        QStringLiteral("The document changed since it was read: %1").arg(path));
}

// Every written document as the commit changes it, replaying the writes in order over the
// states read.
std::vector<DocumentChange> replay(const std::vector<WriteSpec>& writes, const std::map<QString, StoredDocument>& read,
                                   const std::vector<QString>& order, Timestamp at) {
  struct Running {
    std::optional<Value> state;
    std::set<QString> serverTime;
  };
  std::map<QString, Running> running;
  for (const auto& w : writes) {
    auto [it, fresh] = running.try_emplace(w.path);
    Running& r = it->second;
    if (fresh) {
      const StoredDocument& d = read.at(w.path);
      if (d.exists) r.state = Value(d.data);
    }
    if (w.op == WriteOp::Verify) continue;
    r.state = docstore::mutate::apply(toStoreWrite(w), r.state, at);
    noteServerTimeFields(w, r.serverTime);
  }
  std::vector<DocumentChange> changes;
  changes.reserve(order.size());
  for (const auto& path : order) {
    const StoredDocument& d = read.at(path);
    Running& r = running.at(path);
    DocumentChange ch;
    ch.path = path;
    if (d.exists) ch.before = d.data;
    if (r.state) ch.after = r.state->toMap();
    ch.serverTimeFields = std::move(r.serverTime);
    changes.push_back(std::move(ch));
  }
  return changes;
}

// The commit as the guard sees it, reading through the store transaction so that every
// document the rules look at is part of what the transaction checks at commit. The changes
// are worked out only when the guard asks for them: an administrator's commit is allowed
// without them.
class TransactionView : public CommitView {
 public:
  TransactionView(docstore::Transaction& tx, std::map<QString, StoredDocument>& cache, std::set<QString>& heads,
                  Timestamp at, const std::vector<WriteSpec>& writes, std::vector<QString> order)
      : tx_(tx), cache_(cache), heads_(heads), at_(at), writes_(writes), order_(std::move(order)) {}
  StoredDocument read(const QString& path) const override {
    auto it = cache_.find(path);
    if (it != cache_.end() && !heads_.count(path)) return it->second;
    docstore::checkDocumentPath(path);
    StoredDocument d = fromSnapshot(tx_.get(path));
    cache_.insert_or_assign(path, d);
    heads_.erase(path);
    return d;
  }
  Timestamp commitTime() const override { return at_; }
  std::vector<StoredDocument> list(const QString& collectionPath, const QStringList& fields) const override {
    docstore::checkCollectionPath(collectionPath);
    docstore::Query q = docstore::Query::of(collectionPath);
    if (!fields.isEmpty()) q.select(fields);
    return fromQuerySnapshot(tx_.query(q));
  }
  const std::vector<DocumentChange>& changes() const override {
    if (!changes_) {
      for (const auto& w : writes_) read(w.path);
      changes_ = replay(writes_, cache_, order_, at_);
    }
    return *changes_;
  }

 private:
  docstore::Transaction& tx_;
  std::map<QString, StoredDocument>& cache_;
  std::set<QString>& heads_;
  Timestamp at_;
  const std::vector<WriteSpec>& writes_;
  std::vector<QString> order_;
  mutable std::optional<std::vector<DocumentChange>> changes_;
};

void runCommit(docstore::Transaction& tx, const std::vector<WriteSpec>& writes, const CommitGuard& guard) {
  // Only whether each written document exists, and its version: its data is read when the
  // guard looks at it, and otherwise the store decodes no more of it than the write needs.
  std::map<QString, StoredDocument> read;
  std::set<QString> heads;  // documents of `read` whose data is not loaded
  for (const auto& w : writes) {
    if (!read.count(w.path)) {
      read.emplace(w.path, fromSnapshot(tx.head(w.path)));
      heads.insert(w.path);
    }
  }
  const Timestamp at = wallClockNow();
  // Walk the writes in order, checking each precondition against whether the document exists
  // when that write meets it; the data itself is replayed only for the guard.
  struct Running {
    bool exists = false;
    bool written = false;
  };
  std::map<QString, Running> running;
  std::vector<QString> order;
  std::vector<docstore::Write> checked;  // the writes, in order, as the store takes them
  checked.reserve(writes.size());
  // The first write that cannot apply to what exists. It is reported only after the guard:
  // a refused caller learns nothing about which documents exist.
  std::optional<CloudException> cannotApply;
  auto fail = [&cannotApply](CloudException e) {
    if (!cannotApply) cannotApply = std::move(e);
  };
  for (const auto& w : writes) {
    auto [it, fresh] = running.try_emplace(w.path);
    if (fresh) {
      it->second.exists = read.at(w.path).exists;
      if (w.op != WriteOp::Verify) order.push_back(w.path);
    } else if (w.op != WriteOp::Verify && std::find(order.begin(), order.end(), w.path) == order.end()) {
      order.push_back(w.path);
    }
    Running& r = it->second;
    switch (w.precondition.kind) {
      case Precondition::Kind::None: break;
      case Precondition::Kind::MustNotExist:
        if (r.exists) fail(preconditionFailed(w.path));
        break;
      case Precondition::Kind::UpdateTimeEquals:
        if (!r.exists || r.written || read.at(w.path).updateTime != w.precondition.updateTime)
          fail(preconditionFailed(w.path));
        break;
    }
    if (w.op == WriteOp::Verify) continue;
    docstore::Write storeWrite = toStoreWrite(w);
    docstore::mutate::check(storeWrite);
    checked.push_back(std::move(storeWrite));
    if (w.op == WriteOp::Update && !r.exists)
      fail(CloudException(QStringLiteral("not-found"), QStringLiteral("No document to update: %1").arg(w.path)));
    r.exists = w.op != WriteOp::Delete;
    r.written = true;
  }
  if (guard) {
    TransactionView view(tx, read, heads, at, writes, std::move(order));
    guard(view);
  }
  if (cannotApply) throw *cannotApply;
  for (auto& w : checked) tx.queueChecked(std::move(w));
}

}  // namespace

EmbeddedBackend::EmbeddedBackend(std::shared_ptr<docstore::Store> store) : store_(std::move(store)) {}

std::shared_ptr<EmbeddedBackend> EmbeddedBackend::open(const QString& file) {
  return std::make_shared<EmbeddedBackend>(docstore::Store::open(file));
}

void EmbeddedBackend::validateDocumentPath(const QString& path) const { docstore::checkDocumentPath(path); }

void EmbeddedBackend::validateCollectionPath(const QString& path) const { docstore::checkCollectionPath(path); }

StoredDocument EmbeddedBackend::get(const QString& path) { return fromSnapshot(store_->get(path)); }

std::vector<StoredDocument> EmbeddedBackend::query(const QuerySpec& q) {
  return fromQuerySnapshot(store_->query(toStoreQuery(q)));
}

Value EmbeddedBackend::aggregate(const QuerySpec& q, AggregateKind kind, const QString& field) {
  const docstore::Query query = toStoreQuery(q);
  if (kind == AggregateKind::Count) return Value(store_->count(query));
  std::optional<Value> sum = store_->sum(query, field);
  return sum ? *sum : Value();
}

Timestamp EmbeddedBackend::commit(const std::vector<WriteSpec>& writes, const CommitGuard& guard) {
  docstore::CommitResult r = store_->runTransaction(
      [&writes, &guard](docstore::Transaction& tx) { runCommit(tx, writes, guard); });
  return r.commitTime;
}

DatabaseBackend::Cancel EmbeddedBackend::listenDocument(const QString& path,
                                                        std::function<void(const StoredDocument&)> onSnapshot,
                                                        ErrorCallback onError) {
  auto reg = std::make_shared<docstore::ListenerRegistration>(store_->listenDocument(
      path, [onSnapshot](const docstore::DocumentSnapshot& s) { onSnapshot(fromSnapshot(s)); },
      [onError](const CloudException& e) {
        if (onError) onError(e);
      }));
  return [reg] { reg->remove(); };
}

DatabaseBackend::Cancel EmbeddedBackend::listenQuery(
    const QuerySpec& query, std::function<void(const std::vector<StoredDocument>&)> onSnapshot, ErrorCallback onError) {
  auto reg = std::make_shared<docstore::ListenerRegistration>(store_->listenQuery(
      toStoreQuery(query), [onSnapshot](const docstore::QuerySnapshot& s) { onSnapshot(fromQuerySnapshot(s)); },
      [onError](const CloudException& e) {
        if (onError) onError(e);
      }));
  return [reg] { reg->remove(); };
}

QString EmbeddedBackend::newDocumentId() { return docstore::generateId(); }

}  // namespace zel::plugins
