#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "docstore_fixture.h"
#include "platform/docstore/mutate.h"

namespace zel::docstore::test {
namespace {

struct OwnError : std::runtime_error {
  OwnError() : std::runtime_error("own error") {}
  int marker = 42;
};

class TransactionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store = openStore();
    other = openStore();  // another client of the same file
    store->commit({Write::set("counters/c", M({{"n", 0}}))});
  }
  std::shared_ptr<Store> store, other;
};

TEST_F(TransactionTest, ConflictingWriteMakesTheFunctionRunAgainOnFreshData) {
  for (bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "locked retries" : "optimistic retries");
    store->commit({Write::set("counters/c", M({{"n", 0}}))});
    TransactionOptions o;
    o.lockOnRetry = locked;
    int runs = 0;
    store->runTransaction(
        [&](Transaction& tx) {
          ++runs;
          const auto snap = tx.get("counters/c");
          if (runs == 1) other->commit({Write::update("counters/c", M({{"n", 100}}))});
          tx.update("counters/c", M({{"n", snap["n"].toInt() + 1}}));
        },
        o);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(store->get("counters/c")["n"], Value(101));  // the outside write is not lost
  }
}

// A transaction that read only the heads of the documents it updates (as the database plug-in
// does for a batch of grades, all heads together): the commit reads each row once, checks its version on it and
// builds the new document over it. Few writes go one after the other, many are prepared
// together; in both, a row changed since its head was read runs the function again, a
// document written twice in the commit keeps both writes, and an indexed field moves the
// document in its index.
TEST_F(TransactionTest, UpdatesOfDocumentsReadByTheirHeadsBuildOnTheRowAsItIsAtTheCommit) {
  store->ensureIndex({QStringLiteral("grades"), {QStringLiteral("status")}});
  auto byStatus = [&](const char* status) {
    QStringList ids;
    for (const auto& d : store->query(Query::of("grades").where("status", Value(status))).docs) ids << d.id;
    return ids;
  };
  for (int n : {4, 40}) {
    SCOPED_TRACE(n);
    std::vector<Write> seed;
    for (int i = 0; i < n; ++i)
      seed.push_back(Write::set(QStringLiteral("grades/g%1").arg(i, 2, 10, QLatin1Char('0')),
                                M({{"answers", i}, {"status", "submitted"}})));
    store->commit(seed);
    int runs = 0;
    store->runTransaction(
        [&](Transaction& tx) {
          ++runs;
          // Few heads one at a time, many together.
          std::vector<QString> paths;
          for (int i = 0; i < n; ++i) paths.push_back(QStringLiteral("grades/g%1").arg(i, 2, 10, QLatin1Char('0')));
          std::vector<DocumentSnapshot> heads;
          if (n < 32)
            for (const auto& path : paths) heads.push_back(tx.head(path));
          else
            heads = tx.heads(paths);
          EXPECT_EQ(heads[2].path, paths[2]);
          EXPECT_TRUE(heads[2].exists);
          if (runs == 1) other->commit({Write::update("grades/g02", M({{"answers", 200}}))});
          for (int i = 0; i < n; ++i) {
            Write w = Write::update(heads[size_t(i)].path, M({{"grade", i}, {"status", "graded"}}));
            w.ifUpdateTime(heads[size_t(i)].updateTime);
            mutate::check(w);
            tx.queueChecked(std::move(w));
          }
          tx.update("grades/g01", M({{"extra", true}}));
        },
        TransactionOptions{.lockOnRetry = false});
    EXPECT_EQ(runs, 2);  // g02 changed after its head was read
    for (int i = 0; i < n; ++i) {
      const auto doc = store->get(QStringLiteral("grades/g%1").arg(i, 2, 10, QLatin1Char('0')));
      EXPECT_EQ(doc["grade"], Value(i)) << i;
      EXPECT_EQ(doc["answers"], Value(i == 2 ? 200 : i)) << i;
      EXPECT_EQ(doc["status"], Value("graded")) << i;
    }
    EXPECT_EQ(store->get("grades/g01")["extra"], Value(true));
    EXPECT_EQ(byStatus("submitted"), QStringList());
    EXPECT_EQ(byStatus("graded").size(), n);
  }
}

TEST_F(TransactionTest, ReadOfAMissingDocumentConflictsWhenItAppears) {
  int runs = 0;
  store->runTransaction([&](Transaction& tx) {
    ++runs;
    const auto snap = tx.get("counters/new");
    if (runs == 1) other->commit({Write::set("counters/new", M({{"n", 5}}))});
    tx.set("counters/new", M({{"n", snap.exists ? snap["n"].toInt() + 1 : 1}}));
  });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(store->get("counters/new")["n"], Value(6));
}

// A listing inside a transaction counts as a read of every document it yielded: a change to
// one of them meanwhile runs the function again, on what the listing then yields.
TEST_F(TransactionTest, DocumentsAQueryYieldedConflictWhenTheyChange) {
  store->commit({Write::set("exams/e/questions/q1", M({{"options", Value::List{"a"}}, {"text", "long"}})),
                 Write::set("exams/e/questions/q2", M({{"options", Value::List{"a", "b"}}}))});
  int runs = 0;
  std::vector<size_t> seen;
  store->runTransaction([&](Transaction& tx) {
    ++runs;
    const QuerySnapshot listed = tx.query(Query::of("exams/e/questions").select({"options"}));
    seen.push_back(listed.docs.size());
    for (const auto& d : listed.docs) EXPECT_FALSE(d.data.contains("text")) << "only the selected field";
    if (runs == 1) other->commit({Write::update("exams/e/questions/q2", M({{"options", Value::List{"a"}}}))});
    tx.set("counters/c", M({{"n", int64_t(listed.docs.size())}}));
  });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(seen, (std::vector<size_t>{2, 2}));
  // A selection never stands in for the whole document: the untouched fields are all there.
  EXPECT_EQ(store->get("exams/e/questions/q1")["text"], Value("long"));
}

TEST_F(TransactionTest, AnExceptionReachesTheCallerUnchangedAndNothingIsWritten) {
  for (bool secondAttempt : {false, true}) {
    SCOPED_TRACE(secondAttempt ? "thrown in a locked retry" : "thrown in the first attempt");
    int runs = 0;
    try {
      store->runTransaction([&](Transaction& tx) {
        ++runs;
        tx.get("counters/c");
        if (secondAttempt && runs == 1) other->commit({Write::update("counters/c", M({{"n", 7}}))});
        if (!secondAttempt || runs == 2) {
          tx.set("counters/c", M({{"n", 1000}}));
          tx.set("counters/d", M({{"n", 1000}}));
          throw OwnError();
        }
        tx.set("counters/d", M({{"n", 1}}));
      });
      FAIL() << "no exception";
    } catch (const OwnError& e) {
      EXPECT_EQ(e.marker, 42);
    }
    EXPECT_NE(store->get("counters/c")["n"], Value(1000));
    EXPECT_FALSE(store->get("counters/d").exists);
  }
}

TEST_F(TransactionTest, GivesUpWithAbortedAfterFiveConflictingAttempts) {
  TransactionOptions o;
  o.lockOnRetry = false;
  int runs = 0;
  const QString code = codeOf([&] {
    store->runTransaction(
        [&](Transaction& tx) {
          ++runs;
          tx.get("counters/c");
          other->commit({Write::update("counters/c", M({{"n", runs}}))});
          tx.update("counters/c", M({{"mine", true}}));
        },
        o);
  });
  EXPECT_EQ(code, "aborted");
  EXPECT_EQ(runs, 5);
  EXPECT_FALSE(store->get("counters/c").data.contains("mine"));
}

TEST_F(TransactionTest, MisuseIsRefused) {
  EXPECT_EQ(codeOf([&] {
              store->runTransaction([&](Transaction& tx) {
                tx.set("counters/x", M({}));
                tx.get("counters/c");
              });
            }),
            "invalid-argument");
  // While a locked retry runs, a direct write through the same store would escape the transaction.
  int runs = 0;
  EXPECT_EQ(codeOf([&] {
              store->runTransaction([&](Transaction& tx) {
                ++runs;
                tx.get("counters/c");
                if (runs == 1)
                  other->commit({Write::update("counters/c", M({{"n", 1}}))});
                else
                  store->commit({Write::set("counters/y", M({}))});
              });
            }),
            "failed-precondition");
  EXPECT_FALSE(store->get("counters/y").exists);
  EXPECT_EQ(codeOf([&] {
              store->runTransaction([&](Transaction& tx) {
                for (int i = 0; i <= kMaxWritesPerCommit; ++i) tx.set(QString("many/d%1").arg(i), M({}));
              });
            }),
            "invalid-argument");
}

TEST_F(TransactionTest, ThreadsIncrementingOneCounterLoseNothing) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto& s = t % 2 ? *store : *other;
      for (int i = 0; i < 50; ++i) {
        try {
          s.runTransaction([](Transaction& tx) {
            const auto snap = tx.get("counters/c");
            tx.set("counters/c", M({{"n", snap["n"].toInt() + 1}}));
          });
        } catch (...) {
          ++failures;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(store->get("counters/c")["n"], Value(200));
}

}  // namespace
}  // namespace zel::docstore::test
