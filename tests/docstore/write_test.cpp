/*
 * Tests how a store's commit turns writes into stored documents: set, merge and update semantics,
 * server times, array unions, increments, validation, preconditions, all-or-nothing commits, large
 * commits, writes of unread documents, versions and imports. Each test opens a fresh store through
 * the WriteTest fixture, commits writes, then reads documents back and compares their data with
 * expected maps. codeOf yields an error code, or an empty string when the call succeeds. Cases in
 * a table usually reset their document first, so no case sees another's result.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "docstore_fixture.h"

namespace zel::docstore::test {
namespace {

// Gives each test its own opened store, with data() as a shortcut to a document's fields.
class WriteTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base set-up runs first so that openStore works on what the fixture has prepared.
    StoreTest::SetUp();
    store = openStore();
  }
  // For a missing document this is still a map, as the version test below checks, so callers can
  // index it without a null check.
  Value data(const QString& path) { return store->get(path).data; }
  std::shared_ptr<Store> store;
};

TEST_F(WriteTest, SetReplacesMergeMergesNestedMapsUpdateReplacesTopLevelKeys) {
  // Two levels of nesting make the difference between merge, which goes key by key at any depth,
  // and update, which replaces top-level keys whole, show in the expected maps.
  const Value base = M({{"a", 1}, {"keep", "k"}, {"nested", M({{"x", 1}, {"y", M({{"deep", 1}, {"other", 2}})}})}});
  struct Case {
    const char* name;
    Write write;
    Value expected;
  };
  // "update keeps dots literal" shows that a dotted key is stored as a top-level key named
  // "nested.x", not read as a path into "nested". "merge with an empty map" replaces the stored
  // map with an empty one rather than leaving it as it was.
  const std::vector<Case> cases = {
      {"set replaces", Write::set("c/d", M({{"b", 2}})), M({{"b", 2}})},
      {"merge adds and replaces keys, nested maps key by key",
       Write::merge("c/d", M({{"a", 2}, {"nested", M({{"y", M({{"deep", 9}})}, {"z", 3}})}})),
       M({{"a", 2}, {"keep", "k"}, {"nested", M({{"x", 1}, {"y", M({{"deep", 9}, {"other", 2}})}, {"z", 3}})}})},
      {"merge deletes nested keys",
       Write::merge("c/d", M({{"nested", M({{"y", M({{"other", Value::deleteField()}})}})}})),
       M({{"a", 1}, {"keep", "k"}, {"nested", M({{"x", 1}, {"y", M({{"deep", 1}})}})}})},
      {"merge with an empty map sets it empty", Write::merge("c/d", M({{"nested", M({})}})),
       M({{"a", 1}, {"keep", "k"}, {"nested", M({})}})},
      {"update replaces a nested map whole", Write::update("c/d", M({{"nested", M({{"x", 5}})}})),
       M({{"a", 1}, {"keep", "k"}, {"nested", M({{"x", 5}})}})},
      {"update deletes a key", Write::update("c/d", M({{"keep", Value::deleteField()}, {"a", 3}})),
       M({{"a", 3}, {"nested", base["nested"]}})},
      {"update keeps dots literal", Write::update("c/d", M({{"nested.x", 7}})),
       M({{"a", 1}, {"keep", "k"}, {"nested", base["nested"]}, {"nested.x", 7}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting to base before each case keeps the cases independent of their order.
    store->commit({Write::set("c/d", base)});
    store->commit({c.write});
    EXPECT_TRUE(data("c/d").identical(c.expected)) << data("c/d").debugString().toStdString();
  }
}

TEST_F(WriteTest, MergeCreatesAMissingDocumentAndUpdateDoesNot) {
  // Merge on a missing document creates it, and a deletion marker for a key that was never there
  // simply vanishes, giving {a:{b:1}}.
  store->commit({Write::merge("c/new", M({{"a", M({{"b", 1}, {"gone", Value::deleteField()}})}}))});
  EXPECT_TRUE(data("c/new").identical(M({{"a", M({{"b", 1}})}})));
  // Update of a missing document fails with "not-found" and creates nothing, unlike merge.
  EXPECT_EQ(codeOf([&] { store->commit({Write::update("c/missing", M({{"a", 1}}))}); }), "not-found");
  EXPECT_FALSE(store->get("c/missing").exists);
  // Deleting a missing document is fine.
  EXPECT_EQ(codeOf([&] { store->commit({Write::remove("c/missing")}); }), "");
}

TEST_F(WriteTest, ServerTimeIsTheCommitsOneTimeEverywhere) {
  // Three server-time markers, one nested in a map, in two documents of one commit.
  const CommitResult r = store->commit(
      {Write::set("c/a", M({{"t", Value::serverTimestamp()}, {"m", M({{"t2", Value::serverTimestamp()}})}})),
       Write::set("c/b", M({{"t", Value::serverTimestamp()}}))});
  // Every marker, whatever its depth and document, resolves to the commit's single time, which is
  // also each document's update and create time.
  const Value ts(r.commitTime);
  EXPECT_TRUE(data("c/a")["t"].identical(ts));
  EXPECT_TRUE(data("c/a")["m"]["t2"].identical(ts));
  EXPECT_TRUE(data("c/b")["t"].identical(ts));
  EXPECT_EQ(store->get("c/a").updateTime, r.commitTime);
  EXPECT_EQ(store->get("c/b").createTime, r.commitTime);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Commit times follow the wall clock to within five seconds, compared in milliseconds.
  EXPECT_NEAR(double(r.commitTime.toMillis()), double(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()), 5000);
}

TEST_F(WriteTest, ArrayUnionAppendsOnlyMissingElements) {
  struct Case {
    const char* name;
    Value stored;  // value of "list" before (null: key absent)
    Value::List add;
    Value expected;
  };
  // Worked cases: with the field absent, {1,2,1} gives {1,2}, so duplicates inside the added list
  // are dropped too. Stored {1,"a"} plus {1.0,"b","a",2} gives {1,"a","b",2}, because 1.0 counts
  // as equal to 1. A stored text is replaced by the union's list.
  const std::vector<Case> cases = {
      {"absent field", Value(), {1, 2, 1}, Value::List{1, 2}},
      {"appends new, skips present by equality", Value::List{1, "a"}, {1.0, "b", "a", 2}, Value::List{1, "a", "b", 2}},
      {"not a list is replaced", Value("text"), {"x"}, Value::List{"x"}},
      {"maps compare by content", Value::List{M({{"type", "LEFT_APP"}, {"at", "t1"}})},
       {M({{"type", "LEFT_APP"}, {"at", "t1"}}), M({{"type", "LEFT_APP"}, {"at", "t2"}})},
       Value::List{M({{"type", "LEFT_APP"}, {"at", "t1"}}), M({{"type", "LEFT_APP"}, {"at", "t2"}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value::Map start{{"other", 1}};
    // A null expected "stored" value means the key is left out, not stored as null.
    if (!c.stored.isNull()) start["list"] = c.stored;
    store->commit({Write::set("c/u", start)});
    store->commit({Write::update("c/u", M({{"list", Value::arrayUnion(c.add)}}))});
    EXPECT_TRUE(data("c/u")["list"].identical(c.expected)) << data("c/u")["list"].debugString().toStdString();
    // The untouched "other" field shows that an update with a union keeps the rest of the
    // document.
    EXPECT_EQ(data("c/u")["other"], Value(1));
  }
}

// Log entries stamped by the store: each element of an array union may carry the commit time
// in its maps, and such elements are events of this commit, kept even when they look alike.
TEST_F(WriteTest, ArrayUnionElementsStampedWithTheCommitTimeAreAllKept) {
  // The stored list starts with one plain entry whose "at" is "old".
  store->commit({Write::set("c/log", M({{"list", Value::List{M({{"type", "LEFT_APP"}, {"at", "old"}})}}}))});
  const Value stamped = M({{"type", "LEFT_APP"}, {"at", Value::serverTimestamp()}});
  // The union adds the same stamped map twice plus a copy of the old entry. Both stamped maps are
  // kept as events of this commit, while the plain copy equals index 0 and is dropped, which
  // leaves three elements.
  const CommitResult r = store->commit(
      {Write::update("c/log", M({{"list", Value::arrayUnion({stamped, stamped, M({{"type", "LEFT_APP"}, {"at", "old"}})})},
                                 {"when", Value::serverTimestamp()}}))});
  const Value::List list = data("c/log")["list"].toList();
  ASSERT_EQ(list.size(), 3u) << "two stamped entries added, the plain duplicate dropped";
  // Indexes 1 and 2 are the two stamped additions, index 0 is the old entry.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(list[i]["type"], Value("LEFT_APP"));
    EXPECT_EQ(list[i]["at"], Value(r.commitTime));
  }
  // A top-level marker beside the union gets the same commit time.
  EXPECT_EQ(data("c/log")["when"], Value(r.commitTime));
}

// A counter raised by many writers without reading it: each commit adds its own amount to what
// is stored when the commit applies.
TEST_F(WriteTest, AnIncrementAddsToTheStoredInteger) {
  struct Case {
    const char* name;
    std::optional<Value> stored;  // value of "n" before (none: key absent)
    std::vector<int64_t> adds;  // one update each, all in one commit
    Value expected;  // null: refused "invalid-argument", nothing written
  };
  // Worked cases: 7 with two updates of +1 in one commit gives 9, because each update builds on
  // the previous one. INT64_MAX + 1 overflows and is refused. Texts and fractions are refused
  // rather than converted.
  const std::vector<Case> cases = {
      {"absent counts as 0", std::nullopt, {1}, Value(1)},
      {"stored null counts as 0", Value(nullptr), {3}, Value(3)},
      {"adds to the stored integer", Value(41), {1}, Value(42)},
      {"two in one commit both count", Value(7), {1, 1}, Value(9)},
      {"negative", Value(5), {-6}, Value(-1)},
      {"a text is not a count", Value("7"), {1}, Value()},
      {"a fraction is not a count", Value(1.5), {1}, Value()},
      {"past 64 bits", Value(std::numeric_limits<int64_t>::max()), {1}, Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value::Map start{{"other", "x"}};
    if (c.stored) start["n"] = *c.stored;
    store->commit({Write::set("exams/e", start)});
    std::vector<Write> writes;
    for (int64_t by : c.adds) writes.push_back(Write::update("exams/e", M({{"n", Value::increment(by)}})));
    // A refusal must leave the whole document as it was, "other" included.
    if (c.expected.isNull()) {
      EXPECT_EQ(codeOf([&] { store->commit(writes); }), "invalid-argument");
      EXPECT_TRUE(data("exams/e").identical(Value(start)));
      continue;
    }
    store->commit(writes);
    EXPECT_TRUE(data("exams/e")["n"].identical(c.expected)) << data("exams/e")["n"].debugString().toStdString();
    EXPECT_EQ(data("exams/e")["other"], Value("x"));
  }
  // In a set and in a merge the increment starts from what the write builds on.
  store->commit({Write::set("exams/s", M({{"n", Value::increment(2)}}))});
  EXPECT_TRUE(data("exams/s")["n"].identical(Value(2)));
  store->commit({Write::merge("exams/s", M({{"n", Value::increment(2)}}))});
  EXPECT_TRUE(data("exams/s")["n"].identical(Value(4)));
}

TEST_F(WriteTest, BadWritesAreRefusedAndWriteNothing) {
  store->commit({Write::set("c/keep", M({{"v", 1}}))});
  // One map shared by two places of a write: allowed where it first stands, not in the list.
  const Value stamped = M({{"at", Value::serverTimestamp()}});
  // Every case is refused with "invalid-argument". Several target the existing c/keep, whose data
  // is checked unchanged at the end.
  const std::vector<std::pair<const char*, Write>> cases = {
      {"stamped map shared by a field and a list", Write::set("c/x", M({{"a", stamped}, {"b", Value::List{stamped}}}))},
      {"deletion marker in a set", Write::set("c/x", M({{"a", Value::deleteField()}}))},
      {"deletion marker nested in an update", Write::update("c/keep", M({{"a", M({{"b", Value::deleteField()}})}}))},
      {"marker inside a list", Write::set("c/x", M({{"a", Value::List{Value::serverTimestamp()}}}))},
      {"marker inside an array union", Write::update("c/keep", M({{"a", Value::arrayUnion({Value::serverTimestamp()})}}))},
      {"marker in a list inside an array union element",
       Write::update("c/keep", M({{"a", Value::arrayUnion({M({{"at", Value::List{Value::serverTimestamp()}}})})}}))},
      {"deletion inside an array union element",
       Write::update("c/keep", M({{"a", Value::arrayUnion({M({{"at", Value::deleteField()}})})}}))},
      {"increment inside a list", Write::set("c/x", M({{"a", Value::List{Value::increment(1)}}}))},
      {"increment inside an array union", Write::update("c/keep", M({{"a", Value::arrayUnion({Value::increment(1)})}}))},
      {"array union inside an array union element",
       Write::update("c/keep", M({{"a", Value::arrayUnion({M({{"at", Value::arrayUnion({1})}})})}}))},
      {"empty key", Write::set("c/x", M({{"", 1}}))},
      {"empty nested key", Write::set("c/x", M({{"a", M({{"", 1}})}}))},
      {"data not a map", Write::set("c/x", Value(5))},
      {"collection path", Write::set("c", M({}))},
      {"bad id", Write::set("c/..", M({}))},
      {"too large", Write::set("c/x", M({{"big", QString(kMaxDocumentBytes, 'x')}}))},
  };
  // Wrapping 1 in kMaxDepth + 1 maps makes a document one level deeper than the loop's bound. It
  // is built in a loop, so it is appended to a copy of the table.
  Value deep = Value(1);
  for (int i = 0; i <= kMaxDepth; ++i) deep = M({{"d", deep}});
  auto all = cases;
  all.push_back({"too deep", Write::set("c/x", deep.toMap())});
  for (const auto& [name, w] : all) {
    SCOPED_TRACE(name);
    // A good write in the same commit must not land either.
    EXPECT_EQ(codeOf([&] { store->commit({Write::set("c/other", M({{"v", 2}})), w}); }), "invalid-argument");
    EXPECT_FALSE(store->get("c/other").exists);
    EXPECT_FALSE(store->get("c/x").exists);
  }
  EXPECT_TRUE(data("c/keep").identical(M({{"v", 1}})));
}

TEST_F(WriteTest, PreconditionsGuardEachWrite) {
  // The first commit's time becomes stale after the update that follows.
  const CommitResult first = store->commit({Write::set("c/d", M({{"v", 1}}))});
  const Timestamp old = first.commitTime;
  store->commit({Write::update("c/d", M({{"v", 2}}))});
  const Timestamp current = store->get("c/d").updateTime;
  struct Case {
    const char* name;
    Write write;
    QString code;
  };
  // These cases run in order against one store: "exists holds" commits and moves c/d's update
  // time, and "must not exist holds" creates c/fresh. A failed ifExists(true) gives
  // "failed-precondition", not "not-found".
  const std::vector<Case> cases = {
      {"exists holds", Write::update("c/d", M({{"v", 3}})).ifExists(true), ""},
      {"exists fails on missing", Write::set("c/none", M({})).ifExists(true), "failed-precondition"},
      {"must not exist fails", Write::set("c/d", M({})).ifExists(false), "failed-precondition"},
      {"must not exist holds", Write::set("c/fresh", M({})).ifExists(false), ""},
      {"stale version", Write::set("c/d", M({})).ifUpdateTime(old), "failed-precondition"},
      {"version of a missing doc", Write::remove("c/none").ifUpdateTime(old), "failed-precondition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf([&] { store->commit({c.write}); }), c.code);
  }
  const Timestamp now = store->get("c/d").updateTime;
  // A version one nanosecond off the stored update time fails, so the match must be exact.
  EXPECT_EQ(codeOf([&] { store->commit({Write::update("c/d", M({{"v", 8}})).ifUpdateTime({now.seconds, now.nanos + 1})}); }),
            "failed-precondition");
  EXPECT_EQ(codeOf([&] { store->commit({Write::update("c/d", M({{"v", 9}})).ifUpdateTime(now)}); }), "");
  EXPECT_EQ(store->get("c/d")["v"], Value(9));
  // The update time moved because the "exists holds" case committed.
  EXPECT_NE(current, now);
}

TEST_F(WriteTest, ACommitIsAllOrNothing) {
  store->commit({Write::set("c/a", M({{"v", 1}}))});
  // The third write fails, so the first two, which would succeed alone, are rolled back as well.
  EXPECT_EQ(codeOf([&] {
              store->commit({Write::set("c/a", M({{"v", 2}})), Write::set("c/b", M({{"v", 2}})),
                             Write::update("c/missing", M({{"v", 2}}))});
            }),
            "not-found");
  EXPECT_EQ(data("c/a")["v"], Value(1));
  EXPECT_FALSE(store->get("c/b").exists);
  // The count by "v" also checks that no index entry from the rolled-back writes remains.
  EXPECT_EQ(store->count(Query::of("c").where("v", 2)), 0);  // no index entry leaked either
}

// A large commit of writes to distinct documents works out its new documents on all cores:
// the documents, the index entries and the failure reported must be those of the writes
// applied one after the other.
TEST_F(WriteTest, LargeCommitsGiveWhatOneWriteAfterAnotherGives) {
  // Seeds 60 documents, alternating status so both index values are present.
  auto seeded = [&](const std::shared_ptr<Store>& s) {
    WriteBatch b;
    for (int i = 0; i < 60; ++i)
      b.set(QStringLiteral("attempts/a%1").arg(i, 2, 10, QLatin1Char('0')),
            M({{"status", i % 2 ? "submitted" : "in_progress"}, {"tags", Value::List{"x"}}, {"keep", i}}));
    s->commit(b);
  };
  std::vector<Write> writes;
  for (int i = 0; i < 60; ++i) {
    const QString path = QStringLiteral("attempts/a%1").arg(i, 2, 10, QLatin1Char('0'));
    // The six write kinds repeat every six documents. Kind 5 writes into "fresh" instead and
    // leaves its attempt unchanged.
    switch (i % 6) {
      case 0: writes.push_back(Write::update(path, M({{"status", "submitted"}, {"score", i}}))); break;
      case 1: writes.push_back(Write::update(path, M({{"tags", Value::arrayUnion({"x", "y"})}, {"status", Value::deleteField()}}))); break;
      case 2: writes.push_back(Write::merge(path, M({{"extra", M({{"n", i}})}}))); break;
      case 3: writes.push_back(Write::set(path, M({{"status", "reset"}}))); break;
      case 4: writes.push_back(Write::remove(path)); break;
      case 5: writes.push_back(Write::set(QStringLiteral("fresh/f%1").arg(i), M({{"status", "submitted"}}))); break;
    }
  }
  // Deleting a missing document must not fail the large commit either.
  writes.push_back(Write::remove("attempts/missing"));
  seeded(store);
  store->commit(writes);
  // A second store on its own file, given the same writes one commit each, is the reference the
  // large commit must match.
  auto other = openStore({}, QStringLiteral("other.db"));
  seeded(other);
  for (const Write& w : writes) other->commit({w});
  for (const char* coll : {"attempts", "fresh"}) {
    const auto all = [&](const std::shared_ptr<Store>& s) {
      std::vector<std::pair<QString, Value>> out;
      for (const auto& d : s->query(Query::of(coll)).docs) out.emplace_back(d.id, d.data);
      return out;
    };
    const auto mine = all(store), theirs = all(other);
    ASSERT_EQ(mine.size(), theirs.size()) << coll;
    // Results are compared by position, so both queries must list documents in the same order.
    for (size_t i = 0; i < mine.size(); ++i) {
      EXPECT_EQ(mine[i].first, theirs[i].first);
      EXPECT_TRUE(mine[i].second.identical(theirs[i].second)) << mine[i].first.toStdString();
    }
  }
  // Compares what the status index finds in each store, so index entries match as well as data.
  for (const char* status : {"submitted", "in_progress", "reset"}) {
    std::vector<QString> mine, theirs;
    for (const auto& d : store->query(Query::of("attempts").where("status", status)).docs) mine.push_back(d.id);
    for (const auto& d : other->query(Query::of("attempts").where("status", status)).docs) theirs.push_back(d.id);
    EXPECT_EQ(mine, theirs) << status;
  }

  // Two faulty writes: the first one's fault is reported, and nothing is written.
  const Value tooBig = M({{"blob", QString(kMaxDocumentBytes, QLatin1Char('x'))}});
  std::vector<Write> sizeFirst, preconditionFirst;
  for (int i = 0; i < 40; ++i) {
    const QString path = QStringLiteral("big/b%1").arg(i);
    // In sizeFirst, b10 is too large and b30 is an update of a missing document. preconditionFirst
    // swaps them. The expected codes show that the fault of the earlier write in the commit is
    // reported.
    sizeFirst.push_back(i == 10 ? Write::set(path, tooBig) : i == 30 ? Write::update(path, M({{"v", 1}})) : Write::set(path, M({{"v", 1}})));
    preconditionFirst.push_back(i == 30 ? Write::set(path, tooBig) : i == 10 ? Write::update(path, M({{"v", 1}})) : Write::set(path, M({{"v", 1}})));
  }
  EXPECT_EQ(codeOf([&] { store->commit(sizeFirst); }), "invalid-argument");
  EXPECT_EQ(codeOf([&] { store->commit(preconditionFirst); }), "not-found");
  // Neither failing commit leaves any of its 38 valid sets behind.
  EXPECT_EQ(store->count(Query::of("big")), 0);
}

TEST_F(WriteTest, BatchesHoldAtMost400Writes) {
  WriteBatch ok, tooMany;
  // 400 writes pass, 401 are refused whole, with none of them written.
  for (int i = 0; i < 400; ++i) ok.set(QString("b/d%1").arg(i), M({{"i", i}}));
  for (int i = 0; i < 401; ++i) tooMany.set(QString("t/d%1").arg(i), M({{"i", i}}));
  EXPECT_EQ(codeOf([&] { store->commit(ok); }), "");
  EXPECT_EQ(store->count(Query::of("b")), 400);
  EXPECT_EQ(codeOf([&] { store->commit(tooMany); }), "invalid-argument");
  EXPECT_EQ(store->count(Query::of("t")), 0);
}

TEST_F(WriteTest, WritesToOneDocumentInOneCommitApplyInOrder) {
  // Applied in order: set {a:1}, update adds b, remove deletes it, and merge then builds on
  // nothing, so only {c:3} remains.
  store->commit({Write::set("c/d", M({{"a", 1}})), Write::update("c/d", M({{"b", 2}})), Write::remove("c/d"),
                 Write::merge("c/d", M({{"c", 3}}))});
  EXPECT_TRUE(data("c/d").identical(M({{"c", 3}})));
}

// Writes to documents a commit has not read decode only the fields they touch and the
// indexed ones; the untouched fields, the index entries and later writes of the same document
// in the same commit must come out as if the whole document had been read.
TEST_F(WriteTest, WritesOfUnreadDocumentsKeepOtherFieldsAndIndexes) {
  // Mixes an indexed field, nested maps and lists, so partial decoding would show as lost or
  // changed fields.
  const Value::Map base{{"examId", "e1"}, {"status", "in_progress"}, {"answers", M({{"q1", Value::List{"o1"}}})},
                        {"tags", Value::List{"a"}}, {"big", Value::List{1, 2, 3}}};
  struct Case {
    const char* name;
    std::vector<Write> writes;
    Value expected;  // null: the document is gone
    std::vector<QString> submitted;  // ids the status index finds as "submitted"
  };
  // In the second case the later update must see "score" from the earlier one and delete "big".
  // The last case must remove the document and its index entries even though an update came first.
  const std::vector<Case> cases = {
      {"update of an indexed field", {Write::update("attempts/a", M({{"status", "submitted"}}))},
       M({{"examId", "e1"}, {"status", "submitted"}, {"answers", base.at("answers")}, {"tags", base.at("tags")},
          {"big", base.at("big")}}),
       {"a"}},
      {"two updates in one commit", {Write::update("attempts/a", M({{"score", 1}})),
                                     Write::update("attempts/a", M({{"status", "submitted"}, {"big", Value::deleteField()}}))},
       M({{"examId", "e1"}, {"status", "submitted"}, {"answers", base.at("answers")}, {"tags", base.at("tags")},
          {"score", 1}}),
       {"a"}},
      {"array union and merge build on the stored values",
       {Write::update("attempts/a", M({{"tags", Value::arrayUnion({"a", "b"})}})),
        Write::merge("attempts/a", M({{"answers", M({{"q2", Value::List{"o2"}}})}}))},
       M({{"examId", "e1"}, {"status", "in_progress"}, {"answers", M({{"q1", Value::List{"o1"}}, {"q2", Value::List{"o2"}}})},
          {"tags", Value::List{"a", "b"}}, {"big", base.at("big")}}),
       {}},
      {"indexed field deleted", {Write::update("attempts/a", M({{"status", Value::deleteField()}}))},
       M({{"examId", "e1"}, {"answers", base.at("answers")}, {"tags", base.at("tags")}, {"big", base.at("big")}}), {}},
      {"set over the stored document", {Write::set("attempts/a", M({{"status", "submitted"}}))},
       M({{"status", "submitted"}}), {"a"}},
      {"deleted after an update", {Write::update("attempts/a", M({{"status", "submitted"}})), Write::remove("attempts/a")},
       Value(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing and setting again gives each case the same starting document.
    store->commit({Write::remove("attempts/a")});
    store->commit({Write::set("attempts/a", base)});
    store->commit(c.writes);
    const DocumentSnapshot snap = store->get("attempts/a");
    EXPECT_EQ(snap.exists, !c.expected.isNull());
    if (snap.exists) {
      EXPECT_TRUE(snap.data.identical(c.expected)) << snap.data.debugString().toStdString();
    }
    std::vector<QString> found;
    for (const auto& d : store->query(Query::of("attempts").where("status", "submitted")).docs) found.push_back(d.id);
    EXPECT_EQ(found, c.submitted);
    // An absent expected value has no "examId", so the examId index must then find nothing.
    EXPECT_EQ(store->count(Query::of("attempts").where("examId", "e1")), c.expected.contains("examId") ? 1 : 0);
  }
}

TEST_F(WriteTest, VersionsRiseStrictlyAndCreationTimeStays) {
  const CommitResult a = store->commit({Write::set("c/d", M({{"v", 0}}))});
  Timestamp last = a.commitTime;
  // Each commit's time must be strictly later than the one before, even when commits follow each
  // other within one clock tick.
  for (int i = 1; i < 50; ++i) {
    const CommitResult r = store->commit({Write::update("c/d", M({{"v", i}}))});
    ASSERT_GT(r.commitTime, last);
    last = r.commitTime;
  }
  // A second connection continues after the first, whatever its wall clock says.
  auto other = openStore();
  // The newly opened connection must still commit later than the last time seen.
  EXPECT_GT(other->commit({Write::set("c/e", M({}))}).commitTime, last);
  const auto snap = store->get("c/d");
  EXPECT_EQ(snap.createTime, a.commitTime);
  EXPECT_EQ(snap.updateTime, last);
  store->commit({Write::remove("c/d")});
  const auto gone = store->get("c/d");
  EXPECT_FALSE(gone.exists);
  // A missing document reads as an empty map with a zero update time.
  EXPECT_TRUE(gone.data.isMap());
  EXPECT_EQ(gone.updateTime, Timestamp{});
}

TEST_F(WriteTest, ImportLoadsManyDocumentsAtOnce) {
  std::vector<Write> sets;
  // i % 3 is nonzero for two in three of 1500 documents, so 1000 are "submitted".
  for (int i = 0; i < 1500; ++i) sets.push_back(Write::set(QString("attempts/a%1").arg(i), M({{"status", i % 3 ? "submitted" : "in_progress"}})));
  store->importDocuments(sets);
  EXPECT_EQ(store->count(Query::of("attempts").where("status", "submitted")), 1000);
  // An update is refused in an import with "invalid-argument".
  EXPECT_EQ(codeOf([&] { store->importDocuments({Write::update("attempts/a1", M({}))}); }), "invalid-argument");
}

}  // namespace
}  // namespace zel::docstore::test
