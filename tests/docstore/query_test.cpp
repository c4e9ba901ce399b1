/*
 * Runs a fixed set of queries against a store seeded with attempt documents. The suite is
 * parameterized: one instance opens the store with composite indexes for the tested shapes, the
 * other with none. Each case checks the returned ids and their order, and that count agrees with
 * the result. When indexes exist, explain must not report a scan. Further tests cover sums, field
 * selection, refused queries, an index added after data exists, and the default indexes for the
 * app's query shapes.
 */
#include <gtest/gtest.h>

#include "docstore_fixture.h"

namespace zel::docstore::test {
namespace {

// The same cases run against a store with indexes for every shape and one without any, so
// the index paths and the scanning path must agree.
class QueryTest : public StoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The indexed variant adds one index for each filter-and-order shape the cases use. The scanned
  // variant clears the list.
  void SetUp() override {
    StoreTest::SetUp();
    OpenOptions o;
    if (GetParam()) {
      o.indexes.push_back({"attempts", {"studentId"}});
      o.indexes.push_back({"attempts", {"status", "studentId", "startedAt"}});
      o.indexes.push_back({"attempts", {"studentId", "score"}});
      o.indexes.push_back({"attempts", {"note"}});
      o.indexes.push_back({"attempts", {"studentId", "status"}});
    } else {
      // Assigning an empty list matters: a store opened with default options already has indexes
      // on "attempts", and the scanned variant must have none.
      o.indexes = {};
    }
    store = openStore(o);
    WriteBatch b;
    // The data covers the edge cases. a4 has no score, a5 has no startedAt, and a6 and a7 hold
    // studentId as the integer 5 and the decimal 5.0. a7's startedAt is a string, and a8 holds
    // only an explicit null note.
    b.set("attempts/a1", M({{"studentId", "s1"}, {"startedAt", 30}, {"status", "submitted"}, {"score", 5}}));
    b.set("attempts/a2", M({{"studentId", "s1"}, {"startedAt", 10}, {"status", "in_progress"}, {"score", 2.5}}));
    b.set("attempts/a3", M({{"studentId", "s2"}, {"startedAt", 20}, {"status", "submitted"}, {"score", 7}}));
    b.set("attempts/a4", M({{"studentId", "s1"}, {"startedAt", 20}, {"status", "submitted"}}));
    b.set("attempts/a5", M({{"studentId", "s1"}, {"status", "submitted"}, {"score", 1.0}}));
    b.set("attempts/a6", M({{"studentId", 5}, {"startedAt", 5.0}}));
    b.set("attempts/a7", M({{"studentId", 5.0}, {"startedAt", "text"}}));
    b.set("attempts/a8", M({{"note", Value()}}));
    // Same collection id elsewhere: never part of "attempts".
    b.set("exams/E1/attempts/x1", M({{"studentId", "s1"}, {"startedAt", 100}, {"status", "submitted"}}));
    // All nine documents go in as one batch, so every case sees the same starting state.
    store->commit(b);
  }
  std::shared_ptr<Store> store;
};

struct QueryCase {
  const char* name;
  Query query;
  std::vector<QString> ids;
};

std::vector<QueryCase> queryCases() {
  using D = Direction;
  // Builds a fresh query for each case, so the builder calls in one case never carry over into the
  // next.
  auto q = [] { return Query::of("attempts"); };
  // Worked orders. Ordering on startedAt gives a6 (5.0), a2 (10), a3 and a4 (both 20, tie broken
  // by id), a1 (30), then a7 (text). Numbers sort before strings, and a5 and a8, which lack the
  // field, are left out. "a35" sorts between a3 and a4, so paging after it starts at a4. Starting
  // after a3 in startedAt order continues at a4, its tie at 20.
  return {
      {"filter, order desc, missing field left out", q().where("studentId", "s1").order("startedAt", D::Descending), {"a1", "a4", "a2"}},
      {"filter, order asc, limit", q().where("studentId", "s1").order("startedAt").take(2), {"a2", "a4"}},
      {"integer filter matches decimal", q().where("studentId", 5), {"a6", "a7"}},
      {"decimal filter, order across kinds", q().where("studentId", 5.0).order("startedAt"), {"a6", "a7"}},
      {"order only, ties by id", q().order("startedAt"), {"a6", "a2", "a3", "a4", "a1", "a7"}},
      {"order only desc, ties by id desc", q().order("startedAt", D::Descending), {"a7", "a1", "a4", "a3", "a2", "a6"}},
      {"filter only: id order", q().where("status", "submitted"), {"a1", "a3", "a4", "a5"}},
      {"id paging", q().orderByDocumentId().after("a3").take(2), {"a4", "a5"}},
      {"id paging desc", q().orderByDocumentId(D::Descending).after("a3"), {"a2", "a1"}},
      {"id paging after a missing id", q().orderByDocumentId().after("a35").take(2), {"a4", "a5"}},
      {"filter and id paging", q().where("status", "submitted").orderByDocumentId().after("a3"), {"a4", "a5"}},
      {"two filters and order", q().where("studentId", "s1").where("status", "submitted").order("startedAt", D::Descending), {"a1", "a4"}},
      {"two filters, no order", q().where("status", "submitted").where("studentId", "s1"), {"a1", "a4", "a5"}},
      {"contradicting filters", q().where("studentId", "s1").where("studentId", "s2"), {}},
      {"field order, start after", q().order("startedAt").after("a3"), {"a4", "a1", "a7"}},
      {"filter, order desc, start after", q().where("studentId", "s1").order("startedAt", D::Descending).after("a4"), {"a2"}},
      {"no match", q().where("status", "missing"), {}},
      {"order on mixed numbers", q().where("studentId", "s1").order("score"), {"a5", "a2", "a1"}},
      {"order on a filtered field is id order", q().where("studentId", "s1").order("studentId", D::Descending), {"a5", "a4", "a2", "a1"}},
      {"explicit null matches, absence does not", q().where("note", Value()), {"a8"}},
      {"limit larger than result", q().where("studentId", "s2").take(50), {"a3"}},
  };
}

// The path check also proves that the nested exams/E1/attempts/x1 never joins results for
// "attempts".
TEST_P(QueryTest, CasesGiveTheExpectedDocumentsInOrder) {
  for (const auto& c : queryCases()) {
    SCOPED_TRACE(c.name);
    const QuerySnapshot r = store->query(c.query);
    std::vector<QString> ids;
    for (const auto& d : r.docs) {
      ids.push_back(d.id);
      EXPECT_EQ(d.path, "attempts/" + d.id);
      EXPECT_TRUE(d.exists);
    }
    EXPECT_EQ(ids, c.ids);
    // count must apply the same filters, cursor and limit as query, so it always equals the number
    // of ids returned.
    EXPECT_EQ(store->count(c.query), int64_t(c.ids.size()));
    const QString plan = store->explain(c.query);
    // Only the indexed variant constrains the plan, because the scanned variant has no index to
    // choose.
    if (GetParam()) {
      EXPECT_FALSE(plan.startsWith("scan")) << plan.toStdString();
    }
  }
}

// For s1 the scores are a1 5, a2 2.5 and a5 1.0 (a4 has none), which sum to 8.5. Taking two after
// ordering by score sums a5 and a2 to 3.5. a3 alone gives the integer 7.
TEST_P(QueryTest, SumsNumbersOnlyAndIsAbsentWithoutThem) {
  struct SumCase {
    const char* name;
    Query query;
    QString field;
    std::optional<Value> expected;
  };
  const std::vector<SumCase> cases = {
      {"integers stay integer", Query::of("attempts").where("status", "submitted").where("studentId", "s2"), "score", Value(7)},
      {"mixing gives a decimal", Query::of("attempts").where("studentId", "s1"), "score", Value(8.5)},
      {"no numbers: absent", Query::of("attempts").where("studentId", "s1"), "status", std::nullopt},
      {"no documents: absent", Query::of("attempts").where("studentId", "nobody"), "score", std::nullopt},
      {"limit applies", Query::of("attempts").where("studentId", "s1").order("score").take(2), "score", Value(3.5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = store->sum(c.query, c.field);
    // Presence is compared first, so an absent sum is never dereferenced when the expected value
    // is also absent.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_TRUE(got->identical(*c.expected)) << got->debugString().toStdString();
    }
  }
}

TEST_P(QueryTest, CountsRespectLimitAndCursor) {
  // The eight documents are a1 to a8, and the nested x1 is not counted.
  EXPECT_EQ(store->count(Query::of("attempts")), 8);
  EXPECT_EQ(store->count(Query::of("attempts").take(3)), 3);
  // Only a7 and a8 come after a6 in id order.
  EXPECT_EQ(store->count(Query::of("attempts").orderByDocumentId().after("a6")), 2);
  EXPECT_EQ(store->count(Query::of("exams/E1/attempts")), 1);
  // A collection that holds nothing counts 0 rather than being refused.
  EXPECT_EQ(store->count(Query::of("nothing")), 0);
}

TEST_P(QueryTest, ResultsFollowWritesThatMoveDocumentsInAndOut) {
  const Query q = Query::of("attempts").where("studentId", "s1").order("startedAt", Direction::Descending);
  // Trace for s1 ordered by startedAt descending. a5 gains 40 and leads, and a9 follows at 15. a1
  // has moved to s3, a2 has lost startedAt, and a4 is gone, so the result is a5, a9.
  store->commit({Write::update("attempts/a5", M({{"startedAt", 40}})),      // gains the field: joins first
                 Write::update("attempts/a1", M({{"studentId", "s3"}})),    // leaves the filter
                 Write::update("attempts/a2", M({{"startedAt", Value::deleteField()}})),  // loses the field
                 Write::remove("attempts/a4"),
                 Write::set("attempts/a9", M({{"studentId", "s1"}, {"startedAt", 15}}))});
  std::vector<QString> ids;
  for (const auto& d : store->query(q).docs) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<QString>{"a5", "a9"}));
}

// A selection leaves out the other fields on the index path and on the scanning path alike,
// and changes nothing about which documents come back.
TEST_P(QueryTest, SelectedFieldsOnlyInTheSameDocuments) {
  // Ordering on startedAt drops a5, leaving a2, a4 and a1. The selection names "score" twice and
  // names the absent "missing", and neither adds anything to the returned data.
  const QuerySnapshot r = store->query(Query::of("attempts").where("studentId", "s1").order("startedAt").select({"score", "status", "missing", "score"}));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r.docs[0].id, "a2");
  EXPECT_TRUE(r.docs[0].data.identical(M({{"score", 2.5}, {"status", "in_progress"}})));
  // a4 has no score, so only its status is returned.
  EXPECT_TRUE(r.docs[1].data.identical(M({{"status", "submitted"}})));
  // An empty selection still returns the matching document, with an empty map as its data.
  EXPECT_TRUE(store->query(Query::of("attempts").where("studentId", "s2").select({})).docs.at(0).data.identical(M({})));
}

TEST_P(QueryTest, BadQueriesAreRefused) {
  // The cursor "a/b" is not a valid id. The field-order cursor names a5, which has no startedAt to
  // resume from.
  const std::vector<std::pair<const char*, Query>> bad = {
      {"document path", Query::of("attempts/a1")},
      {"empty path", Query::of("")},
      {"zero limit", Query::of("attempts").take(0)},
      {"empty field", Query::of("attempts").where("", 1)},
      {"marker value", Query::of("attempts").where("x", Value::serverTimestamp())},
      {"bad cursor", Query::of("attempts").orderByDocumentId().after("a/b")},
      {"cursor without the order field", Query::of("attempts").order("startedAt").after("a5")},
      {"empty selected field", Query::of("attempts").select({"score", ""})},
  };
  for (const auto& [name, q] : bad) {
    SCOPED_TRACE(name);
    EXPECT_EQ(codeOf([&] { store->query(q); }), "invalid-argument");
  }
}

// Each instance is named Indexed or Scanned after its bool parameter.
INSTANTIATE_TEST_SUITE_P(IndexedAndScanned, QueryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Indexed" : "Scanned"; });

TEST_F(StoreTest, IndexAddedLaterCoversExistingDocumentsAndIsUsed) {
  OpenOptions o;
  o.indexes = {};
  auto store = openStore(o);
  for (int i = 0; i < 50; ++i)
    store->commit({Write::set(QString("orders/o%1").arg(i, 2, 10, QChar('0')), M({{"kind", i % 2 ? "odd" : "even"}, {"n", i}}))});
  const Query q = Query::of("orders").where("kind", "odd").order("n", Direction::Descending).take(3);
  EXPECT_TRUE(store->explain(q).startsWith("scan"));
  store->ensureIndex({"orders", {"kind", "n"}});
  EXPECT_EQ(store->explain(q), "index orders(kind,n)");
  std::vector<int64_t> ns;
  for (const auto& d : store->query(q).docs) ns.push_back(d["n"].toInt());
  EXPECT_EQ(ns, (std::vector<int64_t>{49, 47, 45}));
  // A second connection learns of the index from the file and keeps it up to date.
  auto other = openStore(o);
  other->commit({Write::set("orders/o99", M({{"kind", "odd"}, {"n", 99}}))});
  EXPECT_EQ(store->query(q).docs.front().id, "o99");
  EXPECT_EQ(other->explain(q), "index orders(kind,n)");
}

// Opens the store with default options, so every query shape listed here must be served by a
// default index rather than a scan.
TEST_F(StoreTest, DefaultIndexesServeTheAppsListAndCountShapes) {
  auto store = openStore();
  using D = Direction;
  const std::vector<Query> shapes = {
      Query::of("attempts").where("studentId", "u").order("startedAt", D::Descending).take(300),
      Query::of("attempts").where("examId", "e").order("startedAt", D::Descending).take(300),
      Query::of("attempts").order("startedAt", D::Descending).take(12),
      Query::of("attempts").where("status", "submitted"),
      Query::of("attempts").where("examId", "e"),
      Query::of("attempts").orderByDocumentId().after("x").take(400),
      Query::of("exams").where("status", "published").order("createdAt", D::Descending).take(200),
      Query::of("exams").order("createdAt", D::Descending).take(200),
      Query::of("exams").where("status", "draft"),
      Query::of("exams/E1/questions").order("order"),
      Query::of("orders").where("studentId", "u").order("createdAt", D::Descending).take(200),
      Query::of("orders").order("createdAt", D::Descending).take(200),
      Query::of("orders").where("status", "verified"),
      Query::of("users").where("isActive", false).order("createdAt", D::Descending).take(200),
      Query::of("users").order("createdAt", D::Descending).take(6),
      Query::of("users").where("role", "student"),
      Query::of("users").where("isActive", false),
      Query::of("users/U1/sessions").order("at", D::Descending).take(50),
  };
  for (const Query& q : shapes) EXPECT_FALSE(store->explain(q).startsWith("scan")) << store->explain(q).toStdString();
}

}  // namespace
}  // namespace zel::docstore::test
