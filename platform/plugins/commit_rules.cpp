#include "platform/plugins/commit_rules.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "platform/base/parallel.h"
#include "platform/docstore/mutate.h"
#include "platform/docstore/paths.h"
#include "platform/plugins/database_changes.h"

namespace zel::plugins {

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

std::vector<StoredDocument> CommitSource::heads(const std::vector<QString>& paths) {
  std::vector<StoredDocument> out;
  out.reserve(paths.size());
  for (const auto& path : paths) out.push_back(head(path));
  return out;
}

namespace {

// Fewer writes than this are checked on the calling thread alone.
constexpr size_t kSpreadChecks = 32;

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

// The commit as the guard sees it, reading through the backend's atomic unit so that every
// document the rules look at is part of what that unit checks at commit. The changes
// are worked out only when the guard asks for them: an administrator's commit is allowed
// without them.
class TransactionView : public CommitView {
 public:
  TransactionView(CommitSource& tx, std::map<QString, StoredDocument>& cache, std::set<QString>& heads,
                  Timestamp at, const std::vector<WriteSpec>& writes, std::vector<QString> order)
      : tx_(tx), cache_(cache), heads_(heads), at_(at), writes_(writes), order_(std::move(order)) {}
  StoredDocument read(const QString& path) const override {
    auto it = cache_.find(path);
    if (it != cache_.end() && !heads_.count(path)) return it->second;
    docstore::checkDocumentPath(path);
    StoredDocument d = tx_.get(path);
    cache_.insert_or_assign(path, d);
    heads_.erase(path);
    return d;
  }
  Timestamp commitTime() const override { return at_; }
  std::vector<StoredDocument> list(const QString& collectionPath, const QStringList& fields) const override {
    docstore::checkCollectionPath(collectionPath);
    return tx_.list(collectionPath, fields);
  }
  const std::vector<DocumentChange>& changes() const override {
    if (!changes_) {
      for (const auto& w : writes_) read(w.path);
      changes_ = replay(writes_, cache_, order_, at_);
    }
    return *changes_;
  }

 private:
  CommitSource& tx_;
  std::map<QString, StoredDocument>& cache_;
  std::set<QString>& heads_;
  Timestamp at_;
  const std::vector<WriteSpec>& writes_;
  std::vector<QString> order_;
  mutable std::optional<std::vector<DocumentChange>> changes_;
};

}  // namespace

std::vector<docstore::Write> planCommit(CommitSource& tx, const std::vector<WriteSpec>& writes,
                                        const CommitGuard& guard, Timestamp at) {
  // Only whether each written document exists, and its version: its data is read when the
  // guard looks at it, and otherwise the store decodes no more of it than the write needs.
  std::map<QString, StoredDocument> read;
  std::set<QString> heads;  // documents of `read` whose data is not loaded
  std::vector<QString> paths;
  for (const auto& w : writes)
    if (heads.insert(w.path).second) paths.push_back(w.path);
  std::vector<StoredDocument> found = tx.heads(paths);
  for (size_t i = 0; i < paths.size(); ++i) read.emplace(paths[i], std::move(found[i]));
  // Walk the writes in order, checking each precondition against whether the document exists
  // when that write meets it; the data itself is replayed only for the guard.
  struct Running {
    bool exists = false;
    bool written = false;
  };
  std::map<QString, Running> running;
  std::vector<QString> order;
  // The writes as the store takes them, each through the store's check first. The checks walk
  // every value written (a grade's hundred per-question entries), so a large commit has them
  // made on all cores; a bad write still fails the commit with the first bad write's error,
  // before the guard and before any precondition, as checking one after the other would.
  std::vector<docstore::Write> storeWrites(writes.size());
  auto toChecked = [&](size_t i) {
    if (writes[i].op == WriteOp::Verify) return;
    storeWrites[i] = toStoreWrite(writes[i]);
    docstore::mutate::check(storeWrites[i]);
  };
  if (writes.size() >= kSpreadChecks)
    parallelFor(writes.size(), toChecked);
  else
    for (size_t i = 0; i < writes.size(); ++i) toChecked(i);
  std::vector<docstore::Write> checked;  // the writes, in order, as the store takes them
  checked.reserve(writes.size());
  // The first write that cannot apply to what exists. It is reported only after the guard:
  // a refused caller learns nothing about which documents exist.
  std::optional<CloudException> cannotApply;
  auto fail = [&cannotApply](CloudException e) {
    if (!cannotApply) cannotApply = std::move(e);
  };
  for (size_t i = 0; i < writes.size(); ++i) {
    const WriteSpec& w = writes[i];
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
    checked.push_back(std::move(storeWrites[i]));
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
  return checked;
}


}  // namespace zel::plugins
