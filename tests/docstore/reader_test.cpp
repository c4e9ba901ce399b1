// Reads outside transactions run on read-only connections of their own: they go on while a
// commit holds the writer, and still see every commit that returned before they began.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "docstore_fixture.h"

namespace zel::docstore::test {
namespace {

using std::chrono::seconds;

class ReaderTest : public StoreTest {};

// The function of a transaction that holds the writer (its locked attempt, forced by a
// conflict in the first) waits for reads on another thread: each kind of read must return
// while the writer is held, and show the last committed state.
TEST_F(ReaderTest, ReadsReturnWhileATransactionHoldsTheWriter) {
  auto store = openStore();
  auto other = openStore();
  store->commit({Write::set("scores/a", M({{"n", 1}})), Write::set("scores/b", M({{"n", 2}}))});
  const Query all{QStringLiteral("scores")};
  struct Case {
    const char* what;
    std::function<bool()> read;  // true when it saw the committed state
  };
  const std::vector<Case> cases = {
      {"get", [&] { return store->get("scores/a")["n"] == Value(1); }},
      {"getAll",
       [&] {
         const auto docs = store->getAll({"scores/b", "scores/none", "scores/a"});
         return docs.size() == 3 && docs[0]["n"] == Value(2) && !docs[1].exists && docs[1].path == "scores/none" &&
                docs[2]["n"] == Value(1);
       }},
      {"query", [&] { return store->query(all).docs.size() == 2; }},
      {"count", [&] { return store->count(all) == 2; }},
      {"sum", [&] { return store->sum(all, QStringLiteral("n")) == std::optional<Value>(Value(3)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int runs = 0;
    bool returnedInside = false, sawCommitted = false;
    std::promise<bool> result;
    std::thread reader;
    store->runTransaction([&](Transaction& tx) {
      ++runs;
      const auto snap = tx.get("flags/c");
      if (runs == 1) {
        other->commit({Write::set("flags/c", M({{"n", 0}}))});  // conflict: the next attempt holds the writer
      } else if (runs == 2) {
        reader = std::thread([&] { result.set_value(c.read()); });
        auto done = result.get_future();
        // A hang guard: a read queued behind this transaction returns only after it.
        returnedInside = done.wait_for(seconds(60)) == std::future_status::ready;
        if (returnedInside) sawCommitted = done.get();
      }
      tx.remove("flags/c");
    });
    if (reader.joinable()) reader.join();
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(returnedInside) << "the read waited for the transaction holding the writer";
    EXPECT_TRUE(sawCommitted);
  }
}

// Writers publish each value once its commit returned; readers on other threads read after
// looking at what was published and must never see less, whatever connection they read on.
TEST_F(ReaderTest, EveryReadSeesTheCommitsThatReturnedBeforeIt) {
  OpenOptions o;
  o.readers = 2;  // fewer connections than reading threads: they are shared and handed on
  auto store = openStore(o);
  constexpr int kWriters = 4, kReaders = 4, kCommits = 150;
  std::atomic<int64_t> published[kWriters];
  for (auto& p : published) p = 0;
  std::atomic<bool> writing{true};
  std::atomic<int> stale{0}, reads{0};
  const auto docOf = [](int w) { return QStringLiteral("hits/w%1").arg(w); };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int64_t n = 1; n <= kCommits; ++n) {
        store->commit({Write::set(docOf(w), M({{"n", n}}))});
        published[w] = n;
        // The committing thread itself reads its write straight away.
        if (store->get(docOf(w))["n"].toInt() < n) ++stale;
      }
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      for (int i = 0; writing || i < 10; ++i) {
        const int w = (i + r) % kWriters;
        int64_t seen[kWriters];
        for (int k = 0; k < kWriters; ++k) seen[k] = published[k];
        const auto snap = store->get(docOf(w));
        if (snap.exists ? snap["n"].toInt() < seen[w] : seen[w] > 0) ++stale;
        const auto all = store->query(Query{QStringLiteral("hits")});
        for (const auto& d : all.docs) {
          const int k = d.id.mid(1).toInt();
          if (d["n"].toInt() < seen[k]) ++stale;
        }
        if (int64_t(all.docs.size()) < std::count_if(seen, seen + kWriters, [](int64_t v) { return v > 0; })) ++stale;
        ++reads;
      }
    });
  for (int w = 0; w < kWriters; ++w) threads[size_t(w)].join();
  writing = false;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_GE(reads.load(), kReaders * 10);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(store->get(docOf(w))["n"], Value(int64_t(kCommits)));
}

// A failing read gives its error and hands its connection back: with one reader, reads after
// a run of failures still get it (a lost connection would leave them waiting for good).
TEST_F(ReaderTest, FailedReadsGiveTheirErrorAndKeepTheReaderUsable) {
  OpenOptions o;
  o.readers = 1;
  auto store = openStore(o);
  store->commit({Write::set("notes/a", M({{"n", 1}}))});
  Query zeroLimit{QStringLiteral("notes")};
  zeroLimit.limit = 0;
  struct Case {
    const char* what;
    std::function<void()> read;
  };
  const std::vector<Case> cases = {
      {"get of a collection path", [&] { store->get("notes"); }},
      {"getAll with a collection path among documents", [&] { store->getAll({"notes/a", "notes", "notes/b"}); }},
      {"query with limit 0", [&] { store->query(zeroLimit); }},
      {"count of a bad collection", [&] { store->count(Query{QStringLiteral("a/b")}); }},
      {"sum without a field", [&] { store->sum(Query{QStringLiteral("notes")}, QString()); }},
  };
  for (int round = 0; round < 3; ++round)
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(codeOf(c.read), "invalid-argument");
    }
  auto after = std::async(std::launch::async, [&] { return store->get("notes/a")["n"]; });
  ASSERT_EQ(after.wait_for(seconds(60)), std::future_status::ready) << "the reader was not handed back";
  EXPECT_EQ(after.get(), Value(1));
}

// Closing the store closes its readers too: the writer is then the file's last connection,
// which copies the log into the file and removes it.
TEST_F(ReaderTest, ClosingTheStoreClosesItsReaders) {
  {
    auto store = openStore();
    store->commit({Write::set("notes/a", M({{"n", 1}}))});
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { store->query(Query{QStringLiteral("notes")}); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(store->get("notes/a")["n"], Value(1));
  }
  EXPECT_FALSE(QFileInfo::exists(path() + "-wal")) << "a connection to the file outlived the store";
  EXPECT_EQ(openStore()->get("notes/a")["n"], Value(1));
}

}  // namespace
}  // namespace zel::docstore::test
