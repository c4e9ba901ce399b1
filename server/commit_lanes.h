#pragma once
// The server's backend over its SQLite store: the embedded backend, except that commits which
// write a document other commits under way write too are written together instead of against
// each other.
//
// Why: every student's start adds one to the exam's "attemptCount" in the commit that creates
// the attempt. The count is an increment, but the rules read the exam inside the commit (is it
// published, is only the count rising), so each start's transaction holds the exam's version,
// and of a burst of starts only one per store write lands: the others find the exam changed,
// wait a random back-off and try again alone, holding the store's writer. A burst of thousands
// then runs one start at a time with sleeps between.
//
// What: a commit that writes a document (Verify writes do not count) which a commit already
// under way also writes joins the lane. The commits waiting in the lane are taken, in the order
// they came, into one store transaction: each is checked and judged by the rules
// (commit_rules.h) in turn on the documents as the ones before it in the lane leave them, so
// the second start sees the exam counted once, the third twice, exactly as if they had
// committed one after another. One whose rules refuse it, or whose precondition fails, is left
// out of the transaction, changes nothing and gets its own error; the others land together
// with one commit time. The transaction's reads are checked at its commit like any other's: a
// document changed meanwhile by a commit outside the lane (an administrator's edit) makes the
// store try the whole lane again, every member judged afresh. A failure of the store itself
// (full disk) fails every member of that transaction, none of it written. A commit that writes
// nothing another commit under way writes goes to the store alone, as before.
//
// Cost of a turn: the members are judged one at a time while the lane waits, so a member
// brings with it, read on its own worker before its turn, the documents it will read that no
// other commit under way writes (the caller's profile and block named by commitReading, its
// own new attempt): the transaction adopts those reads (docstore::Transaction::adoptRead), so
// they are checked at its commit like its own, and one that changed meanwhile makes the lane
// try again as above, that time reading everything itself. Only what the members share (the
// exam, its questions) is read in the turn, once for all of them.
//
// Threads: a commit in the lane holds no thread while it waits. commitAsync reads its member's
// documents ahead on its caller's thread (a database worker) and queues the member; unless the
// lane is idle, the caller's thread goes back to serving other calls at once (a burst of
// thousands of starts would otherwise hold every worker in the wait, and every other student's
// reads would queue behind them). The caller that finds the lane idle runs it: it writes the
// waiting members, batch after batch, until none is left, and completes each member (its
// `done`) as soon as its batch landed or failed, so the members' connections go on meanwhile.
// A commit that shares nothing goes to the store on its caller's thread, as before. commit()
// and commitReading() block their caller until their commit is done. Nothing is left behind:
// the lane's runner does not stop while a member waits, so every member is completed once,
// whatever happens to the connection it came from. Thread-safe; everything else is the
// embedded backend's.
#include <QString>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/plugins/embedded_backend.h"

namespace zel::server {

class CommitLanes : public plugins::DatabaseBackend {
 public:
  explicit CommitLanes(std::shared_ptr<plugins::EmbeddedBackend> store);
  ~CommitLanes() override;

  // At most this many commits in one transaction of a lane (and at most the store's writes
  // per commit in all).
  static constexpr int kMaxMembers = 64;

  const std::shared_ptr<plugins::EmbeddedBackend>& embedded() const { return store_; }

  void validateDocumentPath(const QString& path) const override { store_->validateDocumentPath(path); }
  void validateCollectionPath(const QString& path) const override { store_->validateCollectionPath(path); }
  plugins::StoredDocument get(const QString& path) override { return store_->get(path); }
  std::vector<plugins::StoredDocument> query(const plugins::QuerySpec& q) override { return store_->query(q); }
  Value aggregate(const plugins::QuerySpec& q, plugins::AggregateKind kind, const QString& field) override {
    return store_->aggregate(q, kind, field);
  }
  Timestamp commit(const std::vector<plugins::WriteSpec>& writes, const plugins::CommitGuard& guard) override;
  Timestamp commitReading(const std::vector<plugins::WriteSpec>& writes, const plugins::CommitGuard& guard,
                          const QStringList& guardReads) override;
  void commitAsync(std::shared_ptr<const std::vector<plugins::WriteSpec>> writes, plugins::CommitGuard guard,
                   QStringList guardReads, CommitDone done) override;
  Cancel listenDocument(const QString& path, std::function<void(const plugins::StoredDocument&)> onSnapshot,
                        ErrorCallback onError) override {
    return store_->listenDocument(path, std::move(onSnapshot), std::move(onError));
  }
  Cancel listenQuery(const plugins::QuerySpec& q, std::function<void(const std::vector<plugins::StoredDocument>&)> onSnapshot,
                     ErrorCallback onError) override {
    return store_->listenQuery(q, std::move(onSnapshot), std::move(onError));
  }
  QString newDocumentId() override { return store_->newDocumentId(); }

  // How the lanes have worked so far, for the server's statistics: commits that went through a
  // lane, and the store transactions they took.
  struct Stats {
    uint64_t laneCommits = 0;
    uint64_t laneTransactions = 0;
    int waiting = 0;  // commits waiting in a lane now for its transaction under way (no thread held)
  };
  Stats stats();

 private:
  struct Member;
  struct Lane;
  // Queues the member; runs the lane when it is idle, until no member waits.
  void join(Lane& lane, std::unique_ptr<Member> me);
  void runTogether(const std::vector<std::unique_ptr<Member>>& members);
  // The documents are no longer written by a commit under way.
  void release(const std::set<QString>& paths);

  std::shared_ptr<plugins::EmbeddedBackend> store_;
  std::mutex m_;
  // Documents written by commits under way: how many write each.
  std::map<QString, int> writing_;
  // One lane for every commit that shares a document with another under way: two commits that
  // would stand in each other's way always meet in it, whichever documents they share.
  std::unique_ptr<Lane> lane_;
  Stats stats_;
};

}  // namespace zel::server
