// Commits that queue while the writer is busy are written together, each in a savepoint of its
// own. These tests line commits up behind a write lock that a connection of the test holds, so
// that they form groups in a known order, and check that each member keeps its own outcome.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QSet>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "docstore_fixture.h"
#include "support/quota_vfs.h"

namespace zel::docstore::test {
namespace {

// What one queued commit ended with.
struct Outcome {
  QString code;          // "" = it landed
  Timestamp commitTime;  // when it landed
};

using Commit = std::function<CommitResult()>;

class GroupCommitTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store = open();
  }

  std::shared_ptr<Store> open(OpenOptions o = {}) {
    o.busyTimeoutMs = 120000;  // the commits wait for the test's lock, however busy the machine
    return openStore(o);
  }

  // Runs `commits` on threads of their own, lined up behind the write lock: a first commit
  // (the opener) is taken by the writer and waits for the lock, then the others queue one after
  // another in this order. `whileQueued` runs with all of them waiting; then the lock is let go.
  // Returns each commit's outcome, in order, and sets `groups` to how many groups the writer
  // ran for them and the opener.
  std::vector<Outcome> lineUp(const std::vector<Commit>& commits, uint64_t& groups,
                              const std::function<void()>& whileQueued = {}) {
    std::vector<Outcome> outcomes(commits.size());
    const uint64_t groupsBefore = store->writerStats().groups;
    sqlite3* holder = nullptr;
    std::vector<std::thread> threads;
    auto run = [](const Commit& commit, Outcome& out) {
      try {
        out.commitTime = commit().commitTime;
      } catch (const CloudException& e) {
        out.code = e.code();
      } catch (...) {
        out.code = QStringLiteral("not a store error");
      }
    };
    // Whatever fails below, the lock is let go and every thread joined.
    struct Finish {
      sqlite3*& holder;
      std::vector<std::thread>& threads;
      ~Finish() {
        if (holder) {
          sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
          sqlite3_close(holder);
        }
        for (auto& t : threads) t.join();
      }
    } finish{holder, threads};
    EXPECT_EQ(sqlite3_open(path().toUtf8().constData(), &holder), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    Outcome opener;
    threads.emplace_back([&] { run([&] { return store->commit({Write::set("opener/o", M({{"n", 1}}))}); }, opener); });
    if (!waitFor([&] { return store->writerStats().writing == 1; })) {
      ADD_FAILURE() << "the opener was never taken";
      return outcomes;
    }
    for (size_t i = 0; i < commits.size(); ++i) {
      threads.emplace_back([&, i] { run(commits[i], outcomes[i]); });
      if (!waitFor([&] { return store->writerStats().waiting == int(i + 1); })) {
        ADD_FAILURE() << "commit " << i << " never queued";
        return outcomes;
      }
    }
    if (whileQueued) whileQueued();
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    holder = nullptr;
    for (auto& t : threads) t.join();
    threads.clear();
    groups = store->writerStats().groups - groupsBefore;
    return outcomes;
  }

  std::shared_ptr<Store> store;
};

QStringList idsOf(const QuerySnapshot& q) {
  QStringList ids;
  for (const auto& d : q.docs) ids << d.id;
  return ids;
}

// One group holding members that fail in each way a commit can fail on its own, between members
// that land: each failing member gets its own error and leaves nothing behind, not even the
// collection it was the first to write; the others land whole, each at its own time.
TEST_F(GroupCommitTest, AFailingMemberIsRolledBackAloneAndTheOthersLand) {
  store->commit({Write::set("g/shared", M({{"n", 0}})), Write::set("g/big", M({{"text", QString(700 * 1024, 'x')}}))});
  TransactionOptions once;
  once.maxAttempts = 1;
  struct Case {
    const char* name;
    Commit commit;
    QString code;
    QStringList written;  // exist afterwards with the member's commit time
    QStringList absent;   // do not exist afterwards
  };
  const std::vector<Case> cases = {
      {"lands first", [&] { return store->commit({Write::set("g/a1", M({{"n", 1}}))}); }, "", {"g/a1"}, {}},
      {"changes what a later member read",
       [&] { return store->commit({Write::update("g/shared", M({{"n", 1}}))}); }, "", {"g/shared"}, {}},
      {"its reads changed in the group",
       [&] {
         return store->runTransaction(
             [&](Transaction& tx) {
               const auto seen = tx.get("g/shared");
               tx.set("g/tx", M({{"n", seen["n"]}}));
               tx.set("fresh/t", M({{"n", 1}}));
             },
             once);
       },
       "aborted", {}, {"g/tx", "fresh/t"}},
      {"a precondition fails after a write to a new collection",
       [&] { return store->commit({Write::set("fresh/a", M({{"n", 1}})), Write::set("g/pre", M({{"n", 1}})).ifExists(true)}); },
       "failed-precondition", {}, {"fresh/a", "g/pre"}},
      {"updates a missing document",
       [&] { return store->commit({Write::set("g/nf", M({{"n", 1}})), Write::update("g/missing", M({{"n", 1}}))}); },
       "not-found", {}, {"g/nf", "g/missing"}},
      {"lands in the collection a failed member made",
       [&] { return store->commit({Write::set("fresh/b", M({{"n", 2}}))}); }, "", {"fresh/b"}, {}},
      {"makes a document too large",
       [&] {
         return store->commit({Write::set("g/tl", M({{"n", 1}})), Write::merge("g/big", M({{"more", QString(400 * 1024, 'y')}}))});
       },
       "invalid-argument", {}, {"g/tl"}},
      {"lands last", [&] { return store->commit({Write::set("g/a2", M({{"n", 2}}))}); }, "", {"g/a2"}, {}},
  };
  std::vector<Commit> commits;
  for (const auto& c : cases) commits.push_back(c.commit);
  uint64_t groups = 0;
  const std::vector<Outcome> out = lineUp(commits, groups);
  EXPECT_EQ(groups, 2u) << "the opener, then all of them together";

  // Checked on this store and on one opened afresh, which knows nothing this one cached.
  auto check = [&](Store& s) {
    std::optional<Timestamp> previous;
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(out[i].code, cases[i].code);
      if (out[i].code.isEmpty()) {
        if (previous) {
          EXPECT_LT(*previous, out[i].commitTime) << "each member its own, later time";
        }
        previous = out[i].commitTime;
      }
      for (const QString& p : cases[i].written) {
        const DocumentSnapshot d = s.get(p);
        EXPECT_TRUE(d.exists) << p.toStdString();
        EXPECT_EQ(d.updateTime, out[i].commitTime) << p.toStdString();
      }
      for (const QString& p : cases[i].absent) EXPECT_FALSE(s.get(p).exists) << p.toStdString();
    }
    EXPECT_EQ(s.get("g/shared")["n"], Value(1));
    EXPECT_FALSE(s.get("g/big").data.contains("more"));
    EXPECT_EQ(idsOf(s.query(Query::of("fresh"))), QStringList{"b"});
  };
  check(*store);
  store.reset();
  auto again = open();
  check(*again);
  // The store goes on writing, also to the collection the failed member made first.
  again->commit({Write::set("fresh/c", M({{"n", 3}}))});
  EXPECT_EQ(idsOf(again->query(Query::of("fresh"))), (QStringList{"b", "c"}));
}

// Members writing one document are applied in the order they queued, each on what the one
// before left: a version precondition holds for the first member only, the list grows in queue
// order, and the document ends with the last member's version and server time.
TEST_F(GroupCommitTest, MembersWritingOneDocumentApplyInTheOrderTheyQueued) {
  const Timestamp v0 = store->commit({Write::set("g/doc", M({{"log", Value::List{}}}))}).commitTime;
  const std::vector<int> guarded = {0, 3};  // carry "unchanged since v0"
  std::vector<Commit> commits;
  for (int i = 0; i < 6; ++i) {
    commits.push_back([&, i] {
      Write w = Write::merge("g/doc", M({{"log", Value::arrayUnion({Value(i)})}, {"last", i}, {"at", Value::serverTimestamp()}}));
      if (std::count(guarded.begin(), guarded.end(), i)) w.ifUpdateTime(v0);
      return store->commit({w});
    });
  }
  uint64_t groups = 0;
  const std::vector<Outcome> out = lineUp(commits, groups);
  EXPECT_EQ(groups, 2u);
  const std::vector<QString> codes = {"", "", "", "failed-precondition", "", ""};
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].code, codes[i]) << "member " << i;
  Timestamp previous = v0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!out[i].code.isEmpty()) continue;
    EXPECT_LT(previous, out[i].commitTime) << "member " << i;
    previous = out[i].commitTime;
  }
  const DocumentSnapshot d = store->get("g/doc");
  EXPECT_EQ(d["log"], Value(Value::List{0, 1, 2, 4, 5}));
  EXPECT_EQ(d["last"], Value(5));
  EXPECT_EQ(d["at"], Value(out[5].commitTime));
  EXPECT_EQ(d.updateTime, out[5].commitTime);
  EXPECT_EQ(d.createTime, v0);
  // A commit after the group is later than all of it.
  EXPECT_LT(out[5].commitTime, store->commit({Write::set("g/after", M({{"n", 1}}))}).commitTime);
}

// Each member writes a collection of its own: the listeners of this store and of another
// connection to the file (which learns of commits from the change log) see every member's
// document, and none of the member that failed; so do the listeners of each member's document
// (this store wakes them by the documents its commits wrote).
TEST_F(GroupCommitTest, ListenersSeeEveryMembersChange) {
  auto other = open();
  constexpr int kMembers = 5;
  constexpr int kFailing = 2;
  struct Seen {
    std::mutex mu;
    std::map<QString, QStringList> ids;  // collection -> ids in its latest snapshot
    void set(const QString& c, QStringList v) {
      std::lock_guard g(mu);
      ids[c] = std::move(v);
    }
    std::optional<QStringList> get(const QString& c) {
      std::lock_guard g(mu);
      auto it = ids.find(c);
      return it == ids.end() ? std::nullopt : std::optional<QStringList>(it->second);
    }
  };
  Seen here, there, hereDoc, thereDoc;  // a document listener's: {"d"} while it exists
  auto existing = [](const DocumentSnapshot& s) { return s.exists ? QStringList{"d"} : QStringList{}; };
  std::vector<ListenerRegistration> regs;
  for (int i = 0; i < kMembers; ++i) {
    const QString c = QStringLiteral("c%1").arg(i);
    regs.push_back(store->listenQuery(Query::of(c), [&here, c](const QuerySnapshot& s) { here.set(c, idsOf(s)); }));
    regs.push_back(other->listenQuery(Query::of(c), [&there, c](const QuerySnapshot& s) { there.set(c, idsOf(s)); }));
    regs.push_back(store->listenDocument(c + "/d", [&, c](const DocumentSnapshot& s) { hereDoc.set(c, existing(s)); }));
    regs.push_back(other->listenDocument(c + "/d", [&, c](const DocumentSnapshot& s) { thereDoc.set(c, existing(s)); }));
  }
  for (int i = 0; i < kMembers; ++i) {
    const QString c = QStringLiteral("c%1").arg(i);
    ASSERT_TRUE(waitFor([&] { return here.get(c) && there.get(c) && hereDoc.get(c) && thereDoc.get(c); }))
        << "first snapshot of " << c.toStdString();
  }
  std::vector<Commit> commits;
  for (int i = 0; i < kMembers; ++i) {
    commits.push_back([&, i] {
      Write w = Write::set(QStringLiteral("c%1/d").arg(i), M({{"i", i}}));
      if (i == kFailing) w.ifExists(true);
      return store->commit({w});
    });
  }
  uint64_t groups = 0;
  const std::vector<Outcome> out = lineUp(commits, groups);
  EXPECT_EQ(groups, 2u);
  for (int i = 0; i < kMembers; ++i) {
    if (i == kFailing) continue;
    const QString c = QStringLiteral("c%1").arg(i);
    EXPECT_TRUE(waitFor([&] { return here.get(c) == QStringList{"d"}; })) << "this store, " << c.toStdString();
    EXPECT_TRUE(waitFor([&] { return there.get(c) == QStringList{"d"}; })) << "other connection, " << c.toStdString();
    EXPECT_TRUE(waitFor([&] { return hereDoc.get(c) == QStringList{"d"}; })) << "this store's document, " << c.toStdString();
    EXPECT_TRUE(waitFor([&] { return thereDoc.get(c) == QStringList{"d"}; })) << "other's document, " << c.toStdString();
  }
  // Whatever the failed member's listeners were told came with the others' changes.
  const QString failed = QStringLiteral("c%1").arg(kFailing);
  EXPECT_EQ(here.get(failed), QStringList{});
  EXPECT_EQ(there.get(failed), QStringList{});
  EXPECT_EQ(hereDoc.get(failed), QStringList{});
  EXPECT_EQ(thereDoc.get(failed), QStringList{});
}

// A group stops growing at a few hundred writes or a hundred-odd commits: the members behind
// wait for the next group rather than for an unbounded one, and everything lands.
TEST_F(GroupCommitTest, AGroupIsCappedAndTheRestFormTheNext) {
  struct Case {
    const char* name;
    int members;
    int writesEach;
    uint64_t groups;  // with the opener's
  };
  const std::vector<Case> cases = {
      {"three commits of 200 writes", 3, 200, 3},
      {"130 commits of one write", 130, 1, 3},
      {"two full commits of 400 writes", 2, 400, 3},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    std::vector<Commit> commits;
    for (int m = 0; m < c.members; ++m) {
      commits.push_back([&, m] {
        std::vector<Write> writes;
        for (int k = 0; k < c.writesEach; ++k)
          writes.push_back(Write::set(QStringLiteral("r%1/m%2_%3").arg(round).arg(m).arg(k), M({{"k", k}})));
        return store->commit(writes);
      });
    }
    uint64_t groups = 0;
    const std::vector<Outcome> out = lineUp(commits, groups);
    EXPECT_EQ(groups, c.groups);
    for (const Outcome& o : out) EXPECT_EQ(o.code, QString());
    EXPECT_EQ(store->count(Query::of(QStringLiteral("r%1").arg(round))), int64_t(c.members) * c.writesEach);
  }
}

// A disk that fills while a group waits: the group's transaction cannot be written, so every
// member is refused with "resource-exhausted" and none of it is there afterwards; what was
// acknowledged before stays, and writes go on once there is room.
TEST_F(GroupCommitTest, AFullDiskRefusesEveryMemberOfTheGroupAndLosesNothingAcknowledged) {
  zel::test::quota_vfs::install();
  zel::test::quota_vfs::setQuota(-1);
  // A small log (cut back to 256 KB), so that the group's half megabyte must grow it.
  OpenOptions small;
  small.checkpointPages = 16;
  store.reset();
  store = open(small);  // now on the small disk
  for (int i = 0; i < 20; ++i) store->commit({Write::set(QStringLiteral("acked/a%1").arg(i), M({{"i", i}}))});
  constexpr int kMembers = 8;
  const QString filler(64 * 1024, QLatin1Char('f'));
  std::vector<Commit> commits;
  for (int i = 0; i < kMembers; ++i)
    commits.push_back([&, i] { return store->commit({Write::set(QStringLiteral("big/b%1").arg(i), M({{"text", filler}}))}); });
  uint64_t groups = 0;
  const std::vector<Outcome> out = lineUp(commits, groups, [] {
    // Room for about one member's pages, not for all of them.
    zel::test::quota_vfs::setQuota(zel::test::quota_vfs::used() + 64 * 1024);
  });
  zel::test::quota_vfs::setQuota(-1);
  EXPECT_EQ(groups, 2u);
  for (int i = 0; i < kMembers; ++i) {
    EXPECT_EQ(out[size_t(i)].code, "resource-exhausted") << "member " << i;
    // An acknowledged member would have to be there.
    EXPECT_EQ(store->get(QStringLiteral("big/b%1").arg(i)).exists, out[size_t(i)].code.isEmpty()) << "member " << i;
  }
  store->commit({Write::set("acked/after", M({{"i", 99}}))});
  store.reset();
  auto again = open(small);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(again->get(QStringLiteral("acked/a%1").arg(i))["i"], Value(i));
  EXPECT_EQ(again->get("acked/after")["i"], Value(99));
  for (int i = 0; i < kMembers; ++i)
    EXPECT_EQ(again->get(QStringLiteral("big/b%1").arg(i)).exists, out[size_t(i)].code.isEmpty()) << "member " << i;
}

}  // namespace
}  // namespace zel::docstore::test
