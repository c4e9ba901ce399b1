#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "docstore_fixture.h"

namespace zel::docstore::test {
namespace {

// Collects what a listener delivers; callbacks arrive on the store's notifier thread.
template <typename Snap>
struct Recorder {
  std::mutex mu;
  std::vector<Snap> events;
  std::vector<QString> errors;
  void add(const Snap& s) {
    std::lock_guard g(mu);
    events.push_back(s);
  }
  size_t size() {
    std::lock_guard g(mu);
    return events.size();
  }
  Snap at(size_t i) {
    std::lock_guard g(mu);
    return events.at(i);
  }
};

class ListenerTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store = openStore();
  }
  std::shared_ptr<Store> store;
};

TEST_F(ListenerTest, DocumentListenerStartsWithTheCurrentStateAndReportsOnlyChanges) {
  Recorder<DocumentSnapshot> rec;
  auto reg = store->listenDocument("attempts/a1", [&](const DocumentSnapshot& s) { rec.add(s); });
  ASSERT_TRUE(waitFor([&] { return rec.size() == 1; }));
  EXPECT_FALSE(rec.at(0).exists);

  store->commit({Write::set("attempts/a1", M({{"status", "in_progress"}}))});
  ASSERT_TRUE(waitFor([&] { return rec.size() == 2; }));
  EXPECT_EQ(rec.at(1)["status"], Value("in_progress"));

  store->commit({Write::set("attempts/other", M({{"x", 1}}))});           // same collection, other doc
  store->commit({Write::set("attempts/a1", M({{"status", "in_progress"}}))});  // same data again
  store->commit({Write::set("exams/e1", M({{"x", 1}}))});                 // other collection
  store->commit({Write::update("attempts/a1", M({{"status", "submitted"}}))});
  ASSERT_TRUE(waitFor([&] { return rec.size() >= 3; }));
  EXPECT_EQ(rec.at(2)["status"], Value("submitted"));
  // Events come in commit order, so the next one being the removal's shows that none of the
  // three commits before the update produced one, however late it might have come.
  store->commit({Write::remove("attempts/a1")});
  ASSERT_TRUE(waitFor([&] { return rec.size() >= 4; }));
  ASSERT_EQ(rec.size(), 4u);
  EXPECT_FALSE(rec.at(3).exists);
}

TEST_F(ListenerTest, QueryListenerSendsTheWholeNewResult) {
  Recorder<QuerySnapshot> rec;
  const Query q = Query::of("attempts").where("studentId", "s1").order("startedAt", Direction::Descending).take(2);
  store->commit({Write::set("attempts/a1", M({{"studentId", "s1"}, {"startedAt", 1}}))});
  auto reg = store->listenQuery(q, [&](const QuerySnapshot& s) { rec.add(s); });
  ASSERT_TRUE(waitFor([&] { return rec.size() == 1; }));
  EXPECT_EQ(rec.at(0).size(), 1u);

  store->commit({Write::set("attempts/a2", M({{"studentId", "s1"}, {"startedAt", 2}}))});
  ASSERT_TRUE(waitFor([&] { return rec.size() == 2; }));
  ASSERT_EQ(rec.at(1).size(), 2u);
  EXPECT_EQ(rec.at(1).docs[0].id, "a2");
  EXPECT_EQ(rec.at(1).docs[1].id, "a1");

  // Outside the result (other student, or beyond the limit): no event. The next event must be
  // the one of the change inside the result that follows them.
  store->commit({Write::set("attempts/b1", M({{"studentId", "s2"}, {"startedAt", 9}}))});
  store->commit({Write::set("attempts/a0", M({{"studentId", "s1"}, {"startedAt", 0}}))});
  store->commit({Write::update("attempts/a1", M({{"score", 5}}))});
  ASSERT_TRUE(waitFor([&] { return rec.size() >= 3; }));
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec.at(2).docs[1]["score"], Value(5));
}

// Many listeners on one query (a server's dashboards) share its evaluation: each still gets its
// own first snapshot and every change, and a query that differs only in its limit keeps its own.
TEST_F(ListenerTest, ListenersOnEqualQueriesEachGetEveryChange) {
  const Query q = Query::of("attempts").where("status", "submitted").order("at", Direction::Descending).take(2);
  std::vector<std::unique_ptr<Recorder<QuerySnapshot>>> recs;
  std::vector<ListenerRegistration> regs;
  auto listen = [&](const Query& query) {
    recs.push_back(std::make_unique<Recorder<QuerySnapshot>>());
    auto* rec = recs.back().get();
    regs.push_back(store->listenQuery(query, [rec](const QuerySnapshot& s) { rec->add(s); }));
  };
  for (int i = 0; i < 5; ++i) listen(q);
  ASSERT_TRUE(waitFor([&] { return std::all_of(recs.begin(), recs.end(), [](auto& r) { return r->size() == 1; }); }));

  store->commit({Write::set("attempts/a1", M({{"status", "submitted"}, {"at", 1}}))});
  listen(q);                       // joins while the change is being delivered
  listen(Query(q).take(1));        // differs in its limit only
  store->commit({Write::set("attempts/a2", M({{"status", "submitted"}, {"at", 2}}))});
  store->commit({Write::set("attempts/a3", M({{"status", "in_progress"}, {"at", 3}}))});  // outside every result
  ASSERT_TRUE(waitFor([&] {
    return std::all_of(recs.begin(), recs.end(), [](auto& r) { return r->size() > 0 && r->at(r->size() - 1).size() >= 1 &&
                                                                          r->at(r->size() - 1).docs[0].id == "a2"; });
  }));
  // Commits close together may come as one change; the five equal listeners see the same ones.
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_GE(recs[i]->size(), 2u) << i;
    EXPECT_EQ(recs[i]->size(), recs[0]->size()) << i;
    EXPECT_EQ(recs[i]->at(recs[i]->size() - 1).size(), 2u) << i;
  }
  EXPECT_EQ(recs[5]->at(recs[5]->size() - 1).size(), 2u);
  EXPECT_EQ(recs[6]->at(recs[6]->size() - 1).size(), 1u);
}

// Writers commit pairs of documents at once while several listeners watch: every snapshot is a
// state the store had (both halves of each pair agree), no listener ever sees a writer's pair
// go back to an older value, and each ends on the last commits.
TEST_F(ListenerTest, SnapshotsUnderConcurrentCommitsAreWholeCommitsInOrder) {
  constexpr int kWriters = 4, kRounds = 150;
  struct Watch {
    std::mutex mu;
    std::map<QString, int64_t> seen;  // writer -> last value shown
    QStringList faults;
    bool done = false;
  };
  std::vector<std::unique_ptr<Watch>> watches;
  std::vector<ListenerRegistration> regs;
  for (const Query& q : {Query::of("pair"), Query::of("pair"), Query::of("pair").order("v", Direction::Descending)}) {
    watches.push_back(std::make_unique<Watch>());
    Watch* w = watches.back().get();
    regs.push_back(store->listenQuery(q, [w](const QuerySnapshot& s) {
      std::lock_guard g(w->mu);
      std::map<QString, std::pair<int64_t, int64_t>> halves;  // writer -> (a, b)
      for (const auto& d : s.docs) {
        auto& h = halves.try_emplace(d.id.chopped(1), -1, -1).first->second;
        (d.id.endsWith('a') ? h.first : h.second) = d["v"].toInt();
      }
      int finished = 0;
      for (const auto& [writer, h] : halves) {
        if (h.first != h.second) w->faults << QStringLiteral("%1 half-committed: %2/%3").arg(writer).arg(h.first).arg(h.second);
        if (h.first < w->seen[writer]) w->faults << QStringLiteral("%1 went back: %2 after %3").arg(writer).arg(h.first).arg(w->seen[writer]);
        w->seen[writer] = h.first;
        if (h.first == kRounds - 1) ++finished;
      }
      w->done = finished == kWriters;
    }));
  }
  std::vector<std::thread> writers;
  for (int k = 0; k < kWriters; ++k) {
    writers.emplace_back([this, k] {
      for (int i = 0; i < kRounds; ++i) {
        const QString base = QStringLiteral("pair/w%1").arg(k);
        store->commit({Write::set(base + "a", M({{"v", i}})), Write::set(base + "b", M({{"v", i}}))});
      }
    });
  }
  for (auto& t : writers) t.join();
  for (auto& w : watches) {
    EXPECT_TRUE(waitFor([&] {
      std::lock_guard g(w->mu);
      return w->done;
    }));
    std::lock_guard g(w->mu);
    EXPECT_TRUE(w->faults.isEmpty()) << w->faults.join("; ").toStdString();
  }
}

// Commits that land while the notifier is busy are not replayed one by one: a listener whose
// collection they touched is evaluated once more, on the latest state.
TEST_F(ListenerTest, CommitsWhileTheNotifierIsBusyComeAsOneSnapshotOfTheLatestState) {
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false, holding = false;
  auto gate = store->listenDocument("gate/g", [&](const DocumentSnapshot& s) {
    if (!s.exists) return;
    std::unique_lock lk(gateMu);
    holding = true;
    gateCv.notify_all();
    gateCv.wait(lk, [&] { return open; });
  });
  Recorder<QuerySnapshot> items;
  auto reg = store->listenQuery(Query::of("items"), [&](const QuerySnapshot& s) { items.add(s); });
  ASSERT_TRUE(waitFor([&] { return items.size() == 1; }));

  store->commit({Write::set("gate/g", M({{"v", 1}}))});
  {
    std::unique_lock lk(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lk, std::chrono::seconds(90), [&] { return holding; }));
  }
  for (int i = 0; i < 50; ++i) store->commit({Write::set(QStringLiteral("items/i%1").arg(i), M({{"i", i}}))});
  {
    std::lock_guard lk(gateMu);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(waitFor([&] { return items.size() >= 2; }));
  // A witness on the same collection, registered after: once it has its first snapshot, any
  // further event of `items` would have been delivered before it.
  Recorder<QuerySnapshot> witness;
  auto w = store->listenQuery(Query::of("items"), [&](const QuerySnapshot& s) { witness.add(s); });
  ASSERT_TRUE(waitFor([&] { return witness.size() == 1; }));
  EXPECT_EQ(items.size(), 2u);
  EXPECT_EQ(items.at(1).size(), 50u);
}

TEST_F(ListenerTest, RemovedListenerGetsNothingMore) {
  // A witness listening to the same document: once it has seen a commit, a listener that was
  // still registered would have been handed that commit too (one notifier serves both).
  Recorder<DocumentSnapshot> witness;
  auto witnessReg = store->listenDocument("c/d", [&](const DocumentSnapshot& s) { witness.add(s); });
  auto witnessSaw = [&](int v) {
    return waitFor([&] { return witness.size() > 0 && witness.at(witness.size() - 1)["v"] == Value(v); });
  };

  Recorder<DocumentSnapshot> rec;
  auto reg = store->listenDocument("c/d", [&](const DocumentSnapshot& s) { rec.add(s); });
  ASSERT_TRUE(waitFor([&] { return rec.size() == 1; }));
  EXPECT_TRUE(reg.active());
  reg.remove();
  EXPECT_FALSE(reg.active());
  store->commit({Write::set("c/d", M({{"v", 1}}))});
  ASSERT_TRUE(witnessSaw(1));
  EXPECT_EQ(rec.size(), 1u);
  {
    // Dropping the registration ends the listener: its first snapshot may have been on its
    // way while it was dropped (dropping waits for a running callback), nothing comes after.
    Recorder<DocumentSnapshot> rec2;
    { auto gone = store->listenDocument("c/d", [&](const DocumentSnapshot& s) { rec2.add(s); }); }
    const size_t beforeCommit = rec2.size();
    store->commit({Write::set("c/d", M({{"v", 2}}))});
    ASSERT_TRUE(witnessSaw(2));
    EXPECT_EQ(rec2.size(), beforeCommit);
  }
}

TEST_F(ListenerTest, CallbacksMayUseTheStoreAndTheStoreMayCloseUnderThem) {
  Recorder<DocumentSnapshot> rec;
  auto reg = store->listenDocument("c/ping", [&](const DocumentSnapshot& s) {
    rec.add(s);
    if (s.exists && s["n"].toInt() < 3) store->commit({Write::update("c/ping", M({{"n", s["n"].toInt() + 1}}))});
  });
  store->commit({Write::set("c/ping", M({{"n", 0}}))});
  ASSERT_TRUE(waitFor([&] { return rec.size() >= 2 && rec.at(rec.size() - 1)["n"] == Value(3); }));
  store.reset();  // the notifier stops; the registration outlives the store harmlessly
  reg.remove();
}

// How soon they arrive is measured by the store bench (bench/docstore); here they must arrive.
TEST_F(ListenerTest, CommitsOfAnotherConnectionArrive) {
  OpenOptions o;
  o.indexes = {};
  auto other = openStore(o);
  Recorder<QuerySnapshot> rec;
  auto reg = store->listenQuery(Query::of("attempts"), [&](const QuerySnapshot& s) { rec.add(s); });
  ASSERT_TRUE(waitFor([&] { return rec.size() == 1; }));
  other->commit({Write::set("attempts/x", M({{"v", 1}}))});
  ASSERT_TRUE(waitFor([&] { return rec.size() == 2; }));
  EXPECT_EQ(rec.at(1).docs.at(0).id, "x");
}

TEST_F(ListenerTest, CommitsOfAnotherProcessArrive) {
  Recorder<DocumentSnapshot> rec;
  auto reg = store->listenDocument("attempts/p1", [&](const DocumentSnapshot& s) { rec.add(s); });
  ASSERT_TRUE(waitFor([&] { return rec.size() == 1; }));
  QProcess helper;
  helper.start(QStringLiteral(ZEL_DOCSTORE_HELPER), {"set", path(), "attempts/p1", "7"});
  ASSERT_TRUE(helper.waitForFinished(90000));
  ASSERT_EQ(helper.exitCode(), 0) << helper.readAllStandardError().toStdString();
  ASSERT_TRUE(waitFor([&] { return rec.size() == 2; }));
  EXPECT_EQ(rec.at(1)["n"], Value(7));
}

// Every connection this process opens to the file (the listeners' reader, the checkpointer)
// must leave the others' locks alone: POSIX drops all of a process's locks on a file when any
// descriptor of it is closed. Without its locks the store looks closed to other programs, and
// the last of them to close (the console, say) removes the log and its index from under it:
// from then on the store reads its own stale copy and never sees another program's commits.
TEST_F(ListenerTest, AnotherProgramsCommitsKeepArrivingAfterItCloses) {
  Recorder<DocumentSnapshot> rec;
  auto reg = store->listenDocument("users/u1", [&](const DocumentSnapshot& s) { rec.add(s); });
  ASSERT_TRUE(waitFor([&] { return rec.size() == 1; }));  // the reader connection is open now
  auto second = openStore();                               // and one more connection of this process
  for (int n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    QProcess helper;
    helper.start(QStringLiteral(ZEL_DOCSTORE_HELPER), {"set", path(), "users/u1", QString::number(n)});
    ASSERT_TRUE(helper.waitForFinished(90000));
    ASSERT_EQ(helper.exitCode(), 0) << helper.readAllStandardError().toStdString();
    EXPECT_TRUE(QFileInfo::exists(path() + "-wal")) << "the log was removed while the store is open";
    ASSERT_TRUE(waitFor([&] { return rec.size() == size_t(n) + 1 && rec.at(n)["n"] == Value(n); }));
    EXPECT_EQ(store->get("users/u1")["n"], Value(n));
  }
}

// A document listener is evaluated again only when a commit wrote its document, as far as the
// store knows the documents a commit wrote; where it does not (another connection's commits,
// an import or a pile of commits too large to track one by one) every listener of the
// collection is. Each way a document can change must reach its listener, beside writes to
// other documents of the same collection. Each case has a collection of its own, whose
// document "d" holds {"n": 0} before the listener starts.
TEST_F(ListenerTest, ADocumentListenerHearsEveryWayItsDocumentChanges) {
  // Holds the notifier inside a callback until the returned function is called, so that
  // commits pile up for its next pass.
  std::vector<ListenerRegistration> gates;
  auto holdNotifier = [&](const QString& gatePath) {
    struct Gate {
      std::mutex mu;
      std::condition_variable cv;
      bool holding = false, open = false;
    };
    auto gate = std::make_shared<Gate>();
    gates.push_back(store->listenDocument(gatePath, [gate](const DocumentSnapshot& s) {
      if (!s.exists) return;
      std::unique_lock lk(gate->mu);
      gate->holding = true;
      gate->cv.notify_all();
      gate->cv.wait(lk, [&] { return gate->open; });
    }));
    store->commit({Write::set(gatePath, M({{"v", 1}}))});
    {
      std::unique_lock lk(gate->mu);
      EXPECT_TRUE(gate->cv.wait_for(lk, std::chrono::seconds(90), [&] { return gate->holding; }));
    }
    return [gate] {
      {
        std::lock_guard lk(gate->mu);
        gate->open = true;
      }
      gate->cv.notify_all();
    };
  };
  auto manySets = [](const QString& coll, int from, int count) {
    std::vector<Write> writes;
    for (int i = from; i < from + count; ++i) writes.push_back(Write::set(QStringLiteral("%1/x%2").arg(coll).arg(i), M({{"i", i}})));
    return writes;
  };
  struct Case {
    const char* name;
    std::function<void(const QString& coll)> write;
    std::optional<int64_t> expect;  // the document's "n" at the end; nullopt: deleted
  };
  const std::vector<Case> cases = {
      {"a set of its own", [&](const QString& c) { store->commit({Write::set(c + "/d", M({{"n", 1}}))}); }, 1},
      {"one write among others of its collection",
       [&](const QString& c) {
         store->commit({Write::set(c + "/a", M({{"n", 9}})), Write::update(c + "/d", M({{"n", 2}})),
                        Write::set(c + "/b", M({{"n", 9}}))});
       },
       2},
      {"deleted", [&](const QString& c) { store->commit({Write::set(c + "/a", M({{"n", 9}})), Write::remove(c + "/d")}); },
       std::nullopt},
      {"written by a transaction",
       [&](const QString& c) {
         store->runTransaction([&](Transaction& tx) { tx.update(c + "/d", M({{"n", tx.get(c + "/d")["n"].toInt() + 3}})); });
       },
       3},
      {"written by another connection of this process",
       [&](const QString& c) {
         OpenOptions o;
         o.indexes = {};
         openStore(o)->commit({Write::set(c + "/a", M({{"n", 9}})), Write::set(c + "/d", M({{"n", 4}}))});
       },
       4},
      {"written by another process",
       [&](const QString& c) {
         QProcess helper;
         helper.start(QStringLiteral(ZEL_DOCSTORE_HELPER), {"set", path(), c + "/d", "5"});
         ASSERT_TRUE(helper.waitForFinished(90000));
         ASSERT_EQ(helper.exitCode(), 0) << helper.readAllStandardError().toStdString();
       },
       5},
      {"imported with thousands of other documents",
       [&](const QString& c) {
         std::vector<Write> writes = manySets(c, 0, 5000);
         writes.insert(writes.begin() + 2500, Write::set(c + "/d", M({{"n", 6}})));
         store->importDocuments(writes);
       },
       6},
      {"written first of thousands of commits that piled up while the notifier was busy",
       [&](const QString& c) {
         auto release = holdNotifier(c + "_gate/g");
         store->commit({Write::set(c + "/d", M({{"n", 7}}))});
         for (int b = 0; b < 12; ++b) store->commit(manySets(c, b * kMaxWritesPerCommit, kMaxWritesPerCommit));
         release();
       },
       7},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    const QString coll = QStringLiteral("case%1").arg(i);
    store->commit({Write::set(coll + "/d", M({{"n", 0}}))});
    Recorder<DocumentSnapshot> rec;
    auto reg = store->listenDocument(coll + "/d", [&](const DocumentSnapshot& s) { rec.add(s); });
    ASSERT_TRUE(waitFor([&] { return rec.size() == 1; }));
    ASSERT_EQ(rec.at(0)["n"], Value(0));
    k.write(coll);
    const bool arrived = waitFor([&] {
      const DocumentSnapshot last = rec.at(rec.size() - 1);
      return k.expect ? last.exists && last["n"] == Value(*k.expect) : !last.exists;
    });
    EXPECT_TRUE(arrived) << "the listener did not hear the change";
    EXPECT_EQ(rec.size(), 2u);  // one change, one event
  }
}

// A listener that starts while its document is being written starts from some state and
// then follows every later one to the last, never going back.
TEST_F(ListenerTest, ADocumentListenerAddedWhileItsDocumentIsWrittenFollowsItToTheEnd) {
  constexpr int kWrites = 300;
  store->commit({Write::set("live/d", M({{"n", 0}}))});
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int n = 1; n <= kWrites; ++n) {
      // Other documents of the collection between, so that most passes find it unwritten.
      store->commit({Write::set(QStringLiteral("live/o%1").arg(n % 7), M({{"n", n}}))});
      store->commit({Write::update("live/d", M({{"n", n}}))});
      written = n;
    }
  });
  while (written < kWrites / 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Recorder<DocumentSnapshot> rec;
  auto reg = store->listenDocument("live/d", [&](const DocumentSnapshot& s) { rec.add(s); });
  writer.join();
  EXPECT_TRUE(waitFor([&] { return rec.size() > 0 && rec.at(rec.size() - 1)["n"] == Value(kWrites); }));
  std::lock_guard g(rec.mu);
  for (size_t i = 1; i < rec.events.size(); ++i)
    EXPECT_LT(rec.events[i - 1]["n"].toInt(), rec.events[i]["n"].toInt()) << "event " << i;
}

TEST_F(ListenerTest, BadListenArgumentsAreRefusedAtOnce) {
  EXPECT_EQ(codeOf([&] { store->listenDocument("attempts", [](const DocumentSnapshot&) {}); }), "invalid-argument");
  EXPECT_EQ(codeOf([&] { store->listenQuery(Query::of("a/b"), [](const QuerySnapshot&) {}); }), "invalid-argument");
}

}  // namespace
}  // namespace zel::docstore::test

