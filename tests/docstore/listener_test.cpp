#include <gtest/gtest.h>

#include <QProcess>
#include <mutex>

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
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec.at(2)["status"], Value("submitted"));

  store->commit({Write::remove("attempts/a1")});
  ASSERT_TRUE(waitFor([&] { return rec.size() == 4; }));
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

  // Outside the result (other student, or beyond the limit): no event.
  store->commit({Write::set("attempts/b1", M({{"studentId", "s2"}, {"startedAt", 9}}))});
  store->commit({Write::set("attempts/a0", M({{"studentId", "s1"}, {"startedAt", 0}}))});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(rec.size(), 2u);

  store->commit({Write::update("attempts/a1", M({{"score", 5}}))});
  ASSERT_TRUE(waitFor([&] { return rec.size() == 3; }));
  EXPECT_EQ(rec.at(2).docs[1]["score"], Value(5));
}

TEST_F(ListenerTest, RemovedListenerGetsNothingMore) {
  Recorder<DocumentSnapshot> rec;
  auto reg = store->listenDocument("c/d", [&](const DocumentSnapshot& s) { rec.add(s); });
  ASSERT_TRUE(waitFor([&] { return rec.size() == 1; }));
  EXPECT_TRUE(reg.active());
  reg.remove();
  EXPECT_FALSE(reg.active());
  store->commit({Write::set("c/d", M({{"v", 1}}))});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(rec.size(), 1u);
  {
    // Dropping the registration ends the listener too.
    Recorder<DocumentSnapshot> rec2;
    { auto gone = store->listenDocument("c/d", [&](const DocumentSnapshot& s) { rec2.add(s); }); }
    store->commit({Write::set("c/d", M({{"v", 2}}))});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(rec2.size(), 1u);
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

TEST_F(ListenerTest, CommitsOfAnotherConnectionArriveWithin250ms) {
  OpenOptions o;
  o.indexes = {};
  auto other = openStore(o);
  Recorder<QuerySnapshot> rec;
  auto reg = store->listenQuery(Query::of("attempts"), [&](const QuerySnapshot& s) { rec.add(s); });
  ASSERT_TRUE(waitFor([&] { return rec.size() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  other->commit({Write::set("attempts/x", M({{"v", 1}}))});
  ASSERT_TRUE(waitFor([&] { return rec.size() == 2; }, 2000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(rec.at(1).docs.at(0).id, "x");
}

TEST_F(ListenerTest, CommitsOfAnotherProcessArriveWithin250ms) {
  Recorder<DocumentSnapshot> rec;
  std::atomic<int64_t> seenAt{0};
  auto reg = store->listenDocument("attempts/p1", [&](const DocumentSnapshot& s) {
    if (s.exists)
      seenAt = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    rec.add(s);
  });
  ASSERT_TRUE(waitFor([&] { return rec.size() == 1; }));
  QProcess helper;
  helper.start(QStringLiteral(ZEL_DOCSTORE_HELPER), {"set", path(), "attempts/p1", "7"});
  ASSERT_TRUE(helper.waitForFinished(10000));
  ASSERT_EQ(helper.exitCode(), 0) << helper.readAllStandardError().toStdString();
  const int64_t exitedAt =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(waitFor([&] { return rec.size() == 2; }, 2000));
  EXPECT_EQ(rec.at(1)["n"], Value(7));
  // The commit happened before the helper exited, so this bounds the delay from above.
  EXPECT_LT(std::max<int64_t>(0, seenAt - exitedAt), 250);
}

TEST_F(ListenerTest, BadListenArgumentsAreRefusedAtOnce) {
  EXPECT_EQ(codeOf([&] { store->listenDocument("attempts", [](const DocumentSnapshot&) {}); }), "invalid-argument");
  EXPECT_EQ(codeOf([&] { store->listenQuery(Query::of("a/b"), [](const QuerySnapshot&) {}); }), "invalid-argument");
}

}  // namespace
}  // namespace zel::docstore::test
