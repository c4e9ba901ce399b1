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

// The store transaction as the shared commit rules read it. Documents read ahead (see
// commitReading) are served from what was read: the transaction recorded their versions then,
// so they are checked at commit like any other read.
class StoreSource : public CommitSource {
 public:
  explicit StoreSource(docstore::Transaction& tx) : tx_(tx) {}
  void readAhead(const std::vector<QString>& paths) {
    for (auto& s : tx_.getAll(paths)) {
      QString path = s.path;
      ahead_.insert_or_assign(std::move(path), fromSnapshot(s));
    }
  }
  StoredDocument head(const QString& path) override {
    if (auto it = ahead_.find(path); it != ahead_.end()) return it->second;
    return fromSnapshot(tx_.head(path));
  }
  std::vector<StoredDocument> heads(const std::vector<QString>& paths) override {
    std::vector<QString> missing;
    for (const auto& p : paths)
      if (!ahead_.count(p)) missing.push_back(p);
    std::map<QString, StoredDocument> read;
    if (!missing.empty()) {
      for (const auto& s : tx_.heads(missing)) read.insert_or_assign(s.path, fromSnapshot(s));
    }
    std::vector<StoredDocument> out;
    out.reserve(paths.size());
    for (const auto& p : paths) {
      auto it = ahead_.find(p);
      out.push_back(it != ahead_.end() ? it->second : read.at(p));
    }
    return out;
  }
  StoredDocument get(const QString& path) override {
    if (auto it = ahead_.find(path); it != ahead_.end()) return it->second;
    return fromSnapshot(tx_.get(path));
  }
  std::vector<StoredDocument> list(const QString& collectionPath, const QStringList& fields) override {
    docstore::Query q = docstore::Query::of(collectionPath);
    if (!fields.isEmpty()) q.select(fields);
    return fromQuerySnapshot(tx_.query(q));
  }

 private:
  docstore::Transaction& tx_;
  std::map<QString, StoredDocument> ahead_;
};

// A commit of at most this many documents has them read whole with the guard's own reads: its
// rules read them whole anyway unless the caller is an administrator, whose large batches are
// left to read only what each write needs.
constexpr size_t kWholeReadAhead = 8;

}  // namespace

EmbeddedBackend::EmbeddedBackend(std::shared_ptr<docstore::Store> store) : store_(std::move(store)) {}

std::shared_ptr<EmbeddedBackend> EmbeddedBackend::open(const QString& file, docstore::OpenOptions options) {
  return std::make_shared<EmbeddedBackend>(docstore::Store::open(file, std::move(options)));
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

// A sync read its documents one read transaction of a reader after another: the written
// attempt's head, then the caller's profile, block, the attempt again whole and its exam, each
// time taking a reader, beginning and ending a transaction and, since every commit between two
// reads empties the reader's page cache, reading the same pages again. Read together, they
// cost one of each.
Timestamp EmbeddedBackend::commitReading(const std::vector<WriteSpec>& writes, const CommitGuard& guard,
                                         const QStringList& guardReads) {
  std::vector<QString> ahead;
  std::set<QString> named;
  auto name = [&](const QString& path) {
    // A path that is no document's is left for the rules to meet and refuse as before.
    try {
      docstore::checkDocumentPath(path);
    } catch (const std::exception&) {
      return;
    }
    if (named.insert(path).second) ahead.push_back(path);
  };
  for (const auto& p : guardReads) name(p);
  std::set<QString> written;
  for (const auto& w : writes) written.insert(w.path);
  if (written.size() <= kWholeReadAhead)
    for (const auto& p : written) name(p);
  docstore::CommitResult r = store_->runTransaction([&](docstore::Transaction& tx) {
    StoreSource source(tx);
    if (!ahead.empty()) source.readAhead(ahead);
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
