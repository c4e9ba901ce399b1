#include "server/commit_lanes.h"

#include <QStringList>
#include <algorithm>
#include <deque>
#include <exception>
#include <future>
#include <optional>
#include <set>

#include "platform/docstore/mutate.h"
#include "platform/docstore/paths.h"
#include "platform/docstore/store.h"
#include "platform/docstore/write.h"
#include "platform/plugins/commit_rules.h"

namespace zel::server {

using plugins::fromSnapshot;
using plugins::wallClockNow;
using plugins::StoredDocument;
using plugins::WriteSpec;

namespace {

QString parentOf(const QString& documentPath) { return documentPath.section(QLatin1Char('/'), 0, -2); }

// The lane's store transaction as each member's rules read it: the documents as the members
// before it leave them. Each document is read from the transaction once for the whole lane (so
// once in what its commit checks), or handed in read beforehand by its member (adopted by the
// transaction, so checked at commit all the same), and each written document's state is
// carried forward member by member as their planned writes land on it.
class LaneSource : public plugins::CommitSource {
 public:
  LaneSource(docstore::Transaction& tx, Timestamp at) : tx_(tx), at_(at) {}

  // A document a member read beside the transaction, before it was its turn: taken as the
  // transaction's read unless the transaction holds that document already.
  void offer(const docstore::DocumentSnapshot& snap) {
    if (docs_.count(snap.path)) return;
    docs_.emplace(snap.path, fromSnapshot(tx_.adoptRead(snap)));
  }

  // The whole document, not only its version: in a lane the rules read nearly every written
  // document's data anyway (a start's exam), and one read of the store is then one wait for
  // its readers instead of two, in the part of the lane that runs one member at a time.
  StoredDocument head(const QString& path) override { return get(path); }

  StoredDocument get(const QString& path) override {
    if (auto w = written_.find(path); w != written_.end()) return current(w->second);
    return stored(path);
  }

  std::vector<StoredDocument> list(const QString& collectionPath, const QStringList& fields) override {
    const QString key = collectionPath + QChar(0x1f) + fields.join(QChar(0x1f));
    auto it = lists_.find(key);
    if (it == lists_.end()) {
      docstore::Query q = docstore::Query::of(collectionPath);
      if (!fields.isEmpty()) q.select(fields);
      std::vector<StoredDocument> docs;
      for (const auto& d : tx_.query(q).docs) docs.push_back(fromSnapshot(d));
      it = lists_.emplace(key, std::move(docs)).first;
    }
    // The members before this one may have written documents of the collection.
    std::map<QString, StoredDocument> byId;
    bool changed = false;
    for (const auto& [path, running] : written_) {
      if (parentOf(path) != collectionPath) continue;
      if (!changed) {
        for (const auto& d : it->second) byId.emplace(d.id(), d);
        changed = true;
      }
      StoredDocument d = current(running);
      const QString id = d.id();
      if (!d.exists) {
        byId.erase(id);
        continue;
      }
      if (!fields.isEmpty()) {
        Value::Map kept;
        for (const auto& f : fields)
          if (auto v = d.data.find(f); v != d.data.end()) kept.insert(*v);
        d.data = std::move(kept);
      }
      byId.insert_or_assign(id, std::move(d));
    }
    if (!changed) return it->second;
    std::vector<StoredDocument> out;
    out.reserve(byId.size());
    for (auto& [id, d] : byId) out.push_back(std::move(d));
    return out;
  }

  // A member's writes, planned and judged: what the next members read. Each written document's
  // state moves on by these writes once, rather than every earlier write being replayed for
  // each later reader.
  void add(const std::vector<docstore::Write>& writes) {
    for (const auto& w : writes) {
      auto [it, fresh] = written_.try_emplace(w.path);
      Running& r = it->second;
      if (fresh) {
        r.base = stored(w.path);
        r.base.path = w.path;
        if (r.base.exists) r.state = Value(r.base.data);
      }
      r.state = docstore::mutate::apply(w, r.state, at_);
    }
  }

 private:
  struct Running {
    StoredDocument base;        // as the store holds it
    std::optional<Value> state;  // as the members planned so far leave it; nullopt: missing
  };

  StoredDocument stored(const QString& path) {
    auto it = docs_.find(path);
    if (it == docs_.end()) it = docs_.emplace(path, fromSnapshot(tx_.get(path))).first;
    return it->second;
  }

  // The document as the planned writes leave it; versions as its commit will give them.
  StoredDocument current(const Running& r) const {
    StoredDocument out;
    out.path = r.base.path;
    out.exists = r.state.has_value();
    if (out.exists) {
      out.data = r.state->toMap();
      out.createTime = r.base.exists ? r.base.createTime : at_;
      out.updateTime = at_;
    }
    return out;
  }

  docstore::Transaction& tx_;
  Timestamp at_;
  std::map<QString, StoredDocument> docs_;
  std::map<QString, std::vector<StoredDocument>> lists_;
  std::map<QString, Running> written_;
};

}  // namespace

// A commit waiting in the lane: it owns what its judgement needs (the writes, the guard and
// whatever the guard captured), since the connection that sent it may be gone by its turn.
struct CommitLanes::Member {
  std::shared_ptr<const std::vector<WriteSpec>> writes;
  plugins::CommitGuard guard;
  CommitDone done;
  std::set<QString> paths;  // the documents it writes, counted in writing_ until it is done
  int storeWrites = 0;
  // Documents it will read that no other commit under way writes, read on its own worker
  // before it joined the lane.
  std::vector<docstore::DocumentSnapshot> readBefore;
  bool planned = false;  // judged and taken into the lane's transaction
  Timestamp at;
  std::exception_ptr error;
};

struct CommitLanes::Lane {
  std::mutex m;
  std::deque<std::unique_ptr<Member>> waiting;
  bool busy = false;  // a caller's thread is running the lane
};

CommitLanes::CommitLanes(std::shared_ptr<plugins::EmbeddedBackend> store)
    : store_(std::move(store)), lane_(std::make_unique<Lane>()) {}

// The lane is never left with members and no runner (see join), so nothing waits here.
CommitLanes::~CommitLanes() = default;

CommitLanes::Stats CommitLanes::stats() {
  Stats s;
  {
    std::lock_guard lock(m_);
    s = stats_;
  }
  std::lock_guard lock(lane_->m);
  s.waiting = int(lane_->waiting.size());
  return s;
}

Timestamp CommitLanes::commit(const std::vector<WriteSpec>& writes, const plugins::CommitGuard& guard) {
  return commitReading(writes, guard, {});
}

// Blocks until done, which may come from another caller's thread running the lane (or from
// this one, running it for others too).
Timestamp CommitLanes::commitReading(const std::vector<WriteSpec>& writes, const plugins::CommitGuard& guard,
                                     const QStringList& guardReads) {
  auto landed = std::make_shared<std::promise<Timestamp>>();
  std::future<Timestamp> f = landed->get_future();
  commitAsync(std::make_shared<const std::vector<WriteSpec>>(writes), guard, guardReads,
              [landed](std::exception_ptr error, Timestamp at) {
                if (error) landed->set_exception(error);
                else landed->set_value(at);
              });
  return f.get();
}

void CommitLanes::release(const std::set<QString>& paths) {
  std::lock_guard lock(m_);
  for (const auto& p : paths) {
    auto it = writing_.find(p);
    if (it != writing_.end() && --it->second <= 0) writing_.erase(it);
  }
}

void CommitLanes::commitAsync(std::shared_ptr<const std::vector<WriteSpec>> writes, plugins::CommitGuard guard,
                              QStringList guardReads, CommitDone done) {
  auto me = std::make_unique<Member>();
  for (const auto& w : *writes) {
    if (w.op == plugins::WriteOp::Verify) continue;
    me->paths.insert(w.path);
    ++me->storeWrites;
  }
  bool shared = false;
  // What this commit will read that no other commit under way writes: read ahead below.
  std::set<QString> own;
  {
    std::lock_guard lock(m_);
    for (const auto& p : me->paths)
      if (writing_[p]++ > 0) shared = true;
    if (shared) {
      for (const auto& w : *writes)
        if (auto it = writing_.find(w.path); it == writing_.end() || it->second <= 1) own.insert(w.path);
      for (const auto& p : guardReads)
        if (!writing_.count(p)) own.insert(p);
    }
  }

  if (!shared) {
    Timestamp at;
    std::exception_ptr error;
    try {
      at = store_->commitReading(*writes, guard, guardReads);
    } catch (...) {
      error = std::current_exception();
    }
    release(me->paths);
    done(error, at);
    return;
  }
  me->writes = std::move(writes);
  me->guard = std::move(guard);
  me->done = std::move(done);
  // Read on this worker, beside the other members' reads, rather than one after another in
  // the lane's turn; all of them in one read, so the burst's members wait for the store's few
  // readers once each, not once a document. A path that is not a document's is left for the
  // rules to refuse, and a read that fails leaves the lane to read for itself.
  std::vector<QString> readable;
  for (const auto& p : own) {
    try {
      docstore::checkDocumentPath(p);
      readable.push_back(p);
    } catch (...) {
    }
  }
  if (!readable.empty()) {
    try {
      me->readBefore = store_->store()->getAll(readable);
    } catch (...) {
    }
  }
  join(*lane_, std::move(me));
}

void CommitLanes::join(Lane& lane, std::unique_ptr<Member> me) {
  std::unique_lock lock(lane.m);
  lane.waiting.push_back(std::move(me));
  // The lane's runner takes this member with a later batch; this thread goes back to its other
  // calls.
  if (lane.busy) return;
  lane.busy = true;
  for (;;) {
    // The oldest waiting first, as many as one store commit holds. The lane is idle again only
    // once none waits, decided under the same lock as a newcomer's look at it above.
    std::vector<std::unique_ptr<Member>> members;
    int storeWrites = 0;
    while (!lane.waiting.empty() && int(members.size()) < kMaxMembers) {
      Member* m = lane.waiting.front().get();
      if (!members.empty() && storeWrites + m->storeWrites > docstore::kMaxWritesPerCommit) break;
      storeWrites += m->storeWrites;
      members.push_back(std::move(lane.waiting.front()));
      lane.waiting.pop_front();
    }
    if (members.empty()) {
      lane.busy = false;
      return;
    }
    lock.unlock();
    runTogether(members);
    // Each answered as soon as its transaction is through, not when the lane empties.
    for (auto& m : members) {
      release(m->paths);
      m->done(m->planned ? nullptr : m->error, m->at);
      // What the guard captured goes now, on this thread.
      m.reset();
    }
    lock.lock();
  }
}

void CommitLanes::runTogether(const std::vector<std::unique_ptr<Member>>& members) {
  {
    std::lock_guard lock(m_);
    stats_.laneCommits += members.size();
    ++stats_.laneTransactions;
  }
  try {
    const docstore::CommitResult r = store_->store()->runTransaction([&members](docstore::Transaction& tx) {
      // Tried again when what it read changed: every member is judged afresh.
      const Timestamp at = wallClockNow();
      LaneSource source(tx, at);
      // What the members read ahead counts only for the first try: a retry runs because
      // something read changed, and reads everything again.
      if (tx.attempt() == 1)
        for (const auto& m : members)
          for (const auto& snap : m->readBefore) source.offer(snap);
      std::vector<docstore::Write> all;
      for (const auto& m : members) {
        m->planned = false;
        m->error = nullptr;
        try {
          std::vector<docstore::Write> planned = plugins::planCommit(source, *m->writes, m->guard, at);
          source.add(planned);
          for (auto& w : planned) all.push_back(std::move(w));
          m->planned = true;
        } catch (...) {
          // Refused or unable to apply: left out, the others go on.
          m->error = std::current_exception();
        }
      }
      for (auto& w : all) tx.queueChecked(std::move(w));
    });
    for (const auto& m : members)
      if (m->planned) m->at = r.commitTime;
  } catch (...) {
    // The store wrote none of it: the members it took fail with its error (one it refused
    // keeps its own).
    for (const auto& m : members)
      if (m->planned || !m->error) {
        m->error = std::current_exception();
        m->planned = false;
      }
  }
}

}  // namespace zel::server
