#include "platform/plugins/embedded_backend.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>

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

[[noreturn]] void preconditionFailed(const QString& path) {
  throw CloudException(QStringLiteral("failed-precondition"),
                       QStringLiteral("The document changed since it was read: %1").arg(path));
}

// The commit as the guard sees it, reading through the store transaction so that every
// document the rules look at is part of what the transaction checks at commit.
class TransactionView : public CommitView {
 public:
  TransactionView(docstore::Transaction& tx, std::map<QString, StoredDocument>& cache, Timestamp at,
                  std::vector<DocumentChange> changes)
      : tx_(tx), cache_(cache), at_(at), changes_(std::move(changes)) {}
  StoredDocument read(const QString& path) const override {
    auto it = cache_.find(path);
    if (it != cache_.end()) return it->second;
    docstore::checkDocumentPath(path);
    StoredDocument d = fromSnapshot(tx_.get(path));
    cache_.emplace(path, d);
    return d;
  }
  Timestamp commitTime() const override { return at_; }
  const std::vector<DocumentChange>& changes() const override { return changes_; }

 private:
  docstore::Transaction& tx_;
  std::map<QString, StoredDocument>& cache_;
  Timestamp at_;
  std::vector<DocumentChange> changes_;
};

void runCommit(docstore::Transaction& tx, const std::vector<WriteSpec>& writes, const CommitGuard& guard) {
  std::map<QString, StoredDocument> read;
  for (const auto& w : writes) {
    if (!read.count(w.path)) read.emplace(w.path, fromSnapshot(tx.get(w.path)));
  }
  const Timestamp at = wallClockNow();
  // Replay the writes in order over the states read, checking each precondition against the
  // state that write meets.
  struct Running {
    std::optional<Value::Map> state;
    bool written = false;
    std::set<QString> serverTime;
  };
  std::map<QString, Running> running;
  std::vector<QString> order;
  for (const auto& w : writes) {
    auto [it, fresh] = running.try_emplace(w.path);
    if (fresh) {
      const StoredDocument& d = read.at(w.path);
      if (d.exists) it->second.state = d.data;
      if (w.op != WriteOp::Verify) order.push_back(w.path);
    } else if (w.op != WriteOp::Verify && std::find(order.begin(), order.end(), w.path) == order.end()) {
      order.push_back(w.path);
    }
    Running& r = it->second;
    switch (w.precondition.kind) {
      case Precondition::Kind::None: break;
      case Precondition::Kind::MustNotExist:
        if (r.state) preconditionFailed(w.path);
        break;
      case Precondition::Kind::UpdateTimeEquals:
        if (!r.state || r.written || read.at(w.path).updateTime != w.precondition.updateTime) preconditionFailed(w.path);
        break;
    }
    if (w.op == WriteOp::Verify) continue;
    const docstore::Write sw = toStoreWrite(w);
    docstore::mutate::check(sw);
    if (w.op == WriteOp::Update && !r.state)
      throw CloudException(QStringLiteral("not-found"), QStringLiteral("No document to update: %1").arg(w.path));
    std::optional<Value> old;
    if (r.state) old = Value(*r.state);
    std::optional<Value> next = docstore::mutate::apply(sw, old, at);
    r.state.reset();
    if (next) r.state = next->toMap();
    noteServerTimeFields(w, r.serverTime);
    r.written = true;
  }
  std::vector<DocumentChange> changes;
  for (const auto& path : order) {
    const StoredDocument& d = read.at(path);
    DocumentChange ch;
    ch.path = path;
    if (d.exists) ch.before = d.data;
    ch.after = running.at(path).state;
    ch.serverTimeFields = running.at(path).serverTime;
    changes.push_back(std::move(ch));
  }
  if (guard) {
    TransactionView view(tx, read, at, std::move(changes));
    guard(view);
  }
  for (const auto& w : writes) {
    switch (w.op) {
      case WriteOp::Set: tx.set(w.path, Value(w.data)); break;
      case WriteOp::Merge: tx.merge(w.path, Value(w.data)); break;
      case WriteOp::Update: tx.update(w.path, Value(w.data)); break;
      case WriteOp::Delete: tx.remove(w.path); break;
      case WriteOp::Verify: break;
    }
  }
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
