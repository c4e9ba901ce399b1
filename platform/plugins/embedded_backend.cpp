#include "platform/plugins/embedded_backend.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <optional>
#include <set>

#include "platform/docstore/mutate.h"
#include "platform/plugins/commit_rules.h"

namespace zel::plugins {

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

Timestamp wallClockNow() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  Timestamp t;
  t.seconds = ns / 1000000000;
  t.nanos = static_cast<int32_t>(ns % 1000000000);
  return t;
}

namespace {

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

// The store transaction as the shared commit rules read it.
class StoreSource : public CommitSource {
 public:
  explicit StoreSource(docstore::Transaction& tx) : tx_(tx) {}
  StoredDocument head(const QString& path) override { return fromSnapshot(tx_.head(path)); }
  std::vector<StoredDocument> heads(const std::vector<QString>& paths) override {
    std::vector<StoredDocument> out;
    out.reserve(paths.size());
    for (const auto& s : tx_.heads(paths)) out.push_back(fromSnapshot(s));
    return out;
  }
  StoredDocument get(const QString& path) override { return fromSnapshot(tx_.get(path)); }
  std::vector<StoredDocument> list(const QString& collectionPath, const QStringList& fields) override {
    docstore::Query q = docstore::Query::of(collectionPath);
    if (!fields.isEmpty()) q.select(fields);
    return fromQuerySnapshot(tx_.query(q));
  }

 private:
  docstore::Transaction& tx_;
};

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
      [&writes, &guard](docstore::Transaction& tx) {
        StoreSource source(tx);
        for (auto& w : planCommit(source, writes, guard, wallClockNow())) tx.queueChecked(std::move(w));
      });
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
