// The behaviour every document-database backend owes the plug-in, run against the embedded store
// and against PostgreSQL alike.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "backend_kinds.h"
#include "platform/docstore/write.h"

namespace zel::test {
namespace {

using namespace zel::plugins;

// Builds one write. The defaults leave no fields and no precondition, which fits Delete and
// unconditional writes.
WriteSpec write(WriteOp op, QString path, Value::Map data = {}, Precondition pre = {}) {
  WriteSpec w;
  w.op = op;
  w.path = std::move(path);
  w.data = std::move(data);
  w.precondition = pre;
  return w;
}
WriteSpec set(QString path, Value::Map data) { return write(WriteOp::Set, std::move(path), std::move(data)); }
WriteSpec merge(QString path, Value::Map data) { return write(WriteOp::Merge, std::move(path), std::move(data)); }
WriteSpec update(QString path, Value::Map data) { return write(WriteOp::Update, std::move(path), std::move(data)); }
WriteSpec remove(QString path) { return write(WriteOp::Delete, std::move(path)); }

// MustNotExist carries no time; UpdateTimeEquals carries the version the document must still have
// when the commit runs.
Precondition mustNotExist() { return {Precondition::Kind::MustNotExist, {}}; }
Precondition versionIs(Timestamp t) { return {Precondition::Kind::UpdateTimeEquals, t}; }

// Returns the CloudException code, or "none" when fn returns normally; any other exception type
// escapes and fails the test.
template <typename Fn>
std::string codeOf(Fn&& fn) {
  try {
    fn();
  } catch (const CloudException& e) {
    return e.code().toStdString();
  }
  return "none";
}

std::vector<QString> idsOf(const std::vector<StoredDocument>& docs) {
  std::vector<QString> out;
  for (const auto& d : docs) out.push_back(d.id());
  return out;
}

// Fixture instantiated once per backend kind. GTEST_SKIP in SetUp skips the body, so db is only
// left unset in skipped cases.
template <typename Kind>
class BackendTest : public ::testing::Test {
 public:
  void SetUp() override {
    QString whyNot;
    if (!kind.setUp(&whyNot)) GTEST_SKIP() << whyNot.toStdString();
    db = kind.open();
  }
  // An empty guard means the commit runs with no guard.
  Timestamp commit(std::vector<WriteSpec> writes, const CommitGuard& guard = {}) { return db->commit(writes, guard); }
  Kind kind;
  std::shared_ptr<DatabaseBackend> db;
};

// Names each typed instance after its kind ("Embedded", "Postgres") rather than after its index.
struct KindNames {
  template <typename T>
  static std::string GetName(int) {
    return T::name;
  }
};

using Kinds = ::testing::Types<EmbeddedKind, PostgresKind>;
TYPED_TEST_SUITE(BackendTest, Kinds, KindNames);

TYPED_TEST(BackendTest, WritesFollowTheirKindAndKeepEveryValue) {
  // One field of each value kind. 1<<60 is too large for a double to hold exactly, and identical()
  // also compares kinds, so a backend that turned it into a double would fail here.
  const Value::Map all{{"s", "text ä"},
                       {"i", int64_t(1) << 60},
                       {"d", 2.5},
                       {"b", true},
                       {"n", nullptr},
                       {"t", Timestamp{1700000000, 123000}},
                       {"l", Value::List{1, "a", Value::Map{{"k", 1}}}},
                       {"m", Value::Map{{"x", Value::Map{{"y", 1}}}}}};
  this->commit({set("docs/a", all)});
  EXPECT_TRUE(Value(this->db->get("docs/a").data).identical(Value(all)));

  // Merge deep-merges nested maps: m.x gains z and keeps y, named fields such as i are replaced,
  // and unnamed ones such as s stay.
  this->commit({merge("docs/a", {{"m", Value::Map{{"x", Value::Map{{"z", 2}}}}}, {"i", 6}})});
  StoredDocument d = this->db->get("docs/a");
  EXPECT_TRUE(d.field("m").identical(Value(Value::Map{{"x", Value::Map{{"y", 1}, {"z", 2}}}})));
  EXPECT_EQ(d.field("i"), Value(6));
  EXPECT_EQ(d.field("s"), Value("text ä"));

  // Update replaces a named field whole, so m becomes {q:1} and loses x; deleteField removes s,
  // and fields not named (b) are kept.
  this->commit({update("docs/a", {{"m", Value::Map{{"q", 1}}}, {"s", Value::deleteField()}})});
  d = this->db->get("docs/a");
  EXPECT_TRUE(d.field("m").identical(Value(Value::Map{{"q", 1}})));
  EXPECT_FALSE(d.has("s"));
  EXPECT_TRUE(d.has("b"));

  // Set replaces the whole document, so only "only" is left.
  this->commit({set("docs/a", {{"only", 1}})});
  EXPECT_EQ(this->db->get("docs/a").data.size(), 1u);

  this->commit({remove("docs/a")});
  EXPECT_FALSE(this->db->get("docs/a").exists);
  this->commit({remove("docs/a")});  // removing a missing document is fine

  // Merge on a missing document creates it, while update on a missing one fails with not-found and
  // creates nothing.
  this->commit({merge("docs/b", {{"x", 1}})});
  EXPECT_TRUE(this->db->get("docs/b").exists);
  EXPECT_EQ(codeOf([&] { this->commit({update("docs/c", {{"x", 1}})}); }), "not-found");
  EXPECT_FALSE(this->db->get("docs/c").exists);
}

TYPED_TEST(BackendTest, ServerTimeIsTheCommitsOneTimeAndVersionsRise) {
  // Both server-time markers in one commit, one of them in a subcollection, must resolve to the
  // single time the commit returns.
  const Timestamp t1 = this->commit({set("docs/a", {{"at", Value::serverTimestamp()}}),
                                     set("users/u/sessions/s", {{"at", Value::serverTimestamp()}, {"x", 1}})});
  const StoredDocument a = this->db->get("docs/a");
  const StoredDocument s = this->db->get("users/u/sessions/s");
  EXPECT_EQ(a.field("at"), Value(t1));
  EXPECT_EQ(s.field("at"), Value(t1));
  EXPECT_EQ(a.updateTime, t1);
  // On a first write the create and update times both equal the commit time.
  EXPECT_EQ(a.createTime, t1);

  const Timestamp t2 = this->commit({update("docs/a", {{"y", 1}})});
  const StoredDocument a2 = this->db->get("docs/a");
  EXPECT_GT(t2, t1);
  EXPECT_EQ(a2.updateTime, t2);
  // A later commit gets a strictly greater time, moves updateTime and leaves createTime as it was.
  EXPECT_EQ(a2.createTime, t1);
}

TYPED_TEST(BackendTest, ArrayUnionAppendsOnlyMissingElements) {
  this->commit({set("docs/a", {{"tags", Value::List{"a", 1}}, {"text", "x"}})});
  // arrayUnion adds only elements not already present. Numbers compare by value, so 1.0 matches
  // the stored 1, and a non-list field ("text") is replaced by the union's elements.
  this->commit({update("docs/a", {{"tags", Value::arrayUnion({1.0, "b", "a", "c"})}, {"text", Value::arrayUnion({"y"})}})});
  const StoredDocument d = this->db->get("docs/a");
  EXPECT_EQ(d.field("tags"), Value(Value::List{"a", 1, "b", "c"}));
  EXPECT_EQ(d.field("text"), Value(Value::List{"y"}));
}

TYPED_TEST(BackendTest, PreconditionsGuardEachWriteAndAFailureWritesNothing) {
  const Timestamp v1 = this->commit({set("docs/a", {{"n", 1}})});
  this->commit({update("docs/a", {{"n", 2}})});
  struct Case {
    const char* name;
    std::vector<WriteSpec> writes;
    std::string code;
  };
  // docs/a after its second write; its updateTime is the current version that the "current
  // version" case checks against.
  const StoredDocument now = this->db->get("docs/a");
  // Most failing cases first write docs/other in the same commit, so finding docs/other absent
  // afterwards shows the commit wrote nothing. A version precondition on a missing document gives
  // failed-precondition, while a plain update of one gives not-found. Verify writes nothing and
  // only checks its precondition.
  const std::vector<Case> cases = {
      {"must not exist, but does", {write(WriteOp::Set, "docs/a", {{"n", 9}}, mustNotExist())}, "failed-precondition"},
      {"old version", {set("docs/other", {{"n", 9}}), write(WriteOp::Update, "docs/a", {{"n", 9}}, versionIs(v1))}, "failed-precondition"},
      {"read-only document changed", {set("docs/other", {{"n", 9}}), write(WriteOp::Verify, "docs/a", {}, versionIs(v1))}, "failed-precondition"},
      {"version of a missing document", {write(WriteOp::Update, "docs/none", {{"n", 9}}, versionIs(v1))}, "failed-precondition"},
      {"update of a missing document", {set("docs/other", {{"n", 9}}), update("docs/none", {{"n", 9}})}, "not-found"},
      {"current version", {write(WriteOp::Verify, "docs/a", {}, versionIs(now.updateTime)), set("docs/new", {{"n", 1}})}, "none"},
      {"missing as required", {write(WriteOp::Set, "docs/fresh", {{"n", 1}}, mustNotExist())}, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeOf([&] { this->commit(c.writes); }), c.code) << c.name;
    // Only failing cases are checked here; none of the succeeding ones writes docs/other.
    if (c.code != "none") {
      EXPECT_FALSE(this->db->get("docs/other").exists) << c.name;
    }
  }
  // No failing case touched docs/a, so it still holds the value of its second write.
  EXPECT_EQ(this->db->get("docs/a").field("n"), Value(2));
  EXPECT_TRUE(this->db->get("docs/new").exists);
}

TYPED_TEST(BackendTest, BatchesHoldAtMost400Writes) {
  std::vector<WriteSpec> writes;
  // The Count check below ties kMaxWritesPerCommit to 400 writes.
  for (int i = 0; i < docstore::kMaxWritesPerCommit; ++i) writes.push_back(set(QStringLiteral("bulk/d%1").arg(i), {{"i", i}}));
  this->commit(writes);
  QuerySpec all;
  all.collection = "bulk";
  EXPECT_EQ(this->db->aggregate(all, AggregateKind::Count, {}), Value(400));
  writes.push_back(set("bulk/extra", {{"i", 1}}));
  // 401 writes exceed the limit, and the commit is refused as a whole, so even the writes that fit
  // are not applied.
  EXPECT_EQ(codeOf([&] { this->commit(writes); }), "invalid-argument");
  EXPECT_FALSE(this->db->get("bulk/extra").exists);
}

TYPED_TEST(BackendTest, GuardSeesTheCommitFromInsideAndIsAskedFirst) {
  // Two questions exist before the guarded commit; q3 is added by it.
  this->commit({set("exams/e1", {{"title", "T"}, {"secret", "k"}}), set("exams/e1/questions/q1", {{"order", 1}, {"key", "A"}}),
                set("exams/e1/questions/q2", {{"order", 2}, {"key", "B"}})});
  Timestamp seen;
  const Timestamp before = this->db->get("exams/e1").updateTime;
  const Timestamp at = this->commit({update("exams/e1", {{"title", "U"}, {"at", Value::serverTimestamp()}}),
                                     set("exams/e1/questions/q3", {{"order", 3}})},
                                    [&](const CommitView& v) {
                                      seen = v.commitTime();
                                      // The guard runs before any write lands: it reads the old
                                      // title, and list returns only the two existing questions,
                                      // q2 second and without its key field.
                                      EXPECT_EQ(v.read("exams/e1").field("title"), Value("T"));
                                      EXPECT_FALSE(v.read("exams/e2").exists);
                                      const auto qs = v.list("exams/e1/questions", {"order"});
                                      ASSERT_EQ(qs.size(), 2u);
                                      EXPECT_EQ(qs[1].id(), "q2");
                                      EXPECT_FALSE(qs[1].has("key"));
                                      const auto& ch = v.changes();
                                      // changes lists the writes in commit order, each with its
                                      // before and after data and the fields set to server time;
                                      // the newly created q3 has no before.
                                      ASSERT_EQ(ch.size(), 2u);
                                      EXPECT_EQ(ch[0].path, "exams/e1");
                                      EXPECT_EQ(ch[0].before->at("title"), Value("T"));
                                      EXPECT_EQ(ch[0].after->at("title"), Value("U"));
                                      EXPECT_EQ(ch[0].serverTimeFields, std::set<QString>{"at"});
                                      EXPECT_FALSE(ch[1].before.has_value());
                                    });
  // The guard judges the commit at its own time: after every earlier version, never after
  // the time the commit reports.
  EXPECT_GT(seen, before);
  EXPECT_LE(seen, at);
  // The field written with serverTimestamp equals the time the commit reported.
  EXPECT_EQ(this->db->get("exams/e1").field("at"), Value(at));

  // A refused caller learns nothing about which documents exist.
  const auto refuse = [](const CommitView&) { throw CloudException("permission-denied", "no"); };
  // The guard is asked before existence checks, so a refused update of a missing document gives
  // permission-denied rather than not-found.
  EXPECT_EQ(codeOf([&] { this->commit({update("exams/none", {{"x", 1}})}, refuse); }), "permission-denied");
  // Likewise mustNotExist on an existing document gives permission-denied rather than
  // failed-precondition.
  EXPECT_EQ(codeOf([&] { this->commit({write(WriteOp::Set, "exams/e1", {}, mustNotExist())}, refuse); }), "permission-denied");
  // Neither refused commit changed the title written above.
  EXPECT_EQ(this->db->get("exams/e1").field("title"), Value("U"));
}

// attempts: a1..a5 with a tie on startedAt (a3, a5), one without it (a4), an int and a double score.
template <typename T>
void seedAttempts(T* test) {
  // other/a0 and the question documents lie outside "attempts", so attempts queries must not
  // return them; q1 and q2 have order values the reverse of their ids.
  test->commit({set("attempts/a1", {{"studentId", "s1"}, {"startedAt", 3}, {"score", 5}}),
                set("attempts/a2", {{"studentId", "s1"}, {"startedAt", 1}, {"score", 2.5}}),
                set("attempts/a3", {{"studentId", "s2"}, {"startedAt", 2}, {"score", 7}}),
                set("attempts/a4", {{"studentId", "s1"}, {"score", 1}}),
                set("attempts/a5", {{"studentId", "s2"}, {"startedAt", 2}, {"name", "x"}}),
                set("other/a0", {{"studentId", "s1"}, {"startedAt", 0}}),
                set("exams/e1/questions/q2", {{"order", 1}}), set("exams/e1/questions/q1", {{"order", 2}}),
                set("exams/e2/questions/q9", {{"order", 0}})});
}

// One query shape and the exact ids it must return, in order.
struct QueryCase {
  const char* name;
  std::function<void(QuerySpec&)> shape;
  std::vector<QString> ids;
};

const std::vector<QueryCase>& queryCases() {
  // Sample trace: startedAt is a2=1, a3=2, a5=2, a1=3, and a4 lacks it and is left out, giving a2,
  // a3, a5, a1 with the tie broken by id. Descending also reverses the tie. The cursor "a22" sorts
  // between a2 and a3, so results go on from a3. Ordering on studentId while a filter pins it
  // falls back to id order, here descending.
  static const std::vector<QueryCase> cases = {
      {"all in id order", [](QuerySpec&) {}, {"a1", "a2", "a3", "a4", "a5"}},
      {"equality", [](QuerySpec& q) { q.filters = {{"studentId", "s1"}}; }, {"a1", "a2", "a4"}},
      {"5 equals 5.0", [](QuerySpec& q) { q.filters = {{"score", 5.0}}; }, {"a1"}},
      {"two equalities", [](QuerySpec& q) { q.filters = {{"studentId", "s2"}, {"startedAt", 2}}; }, {"a3", "a5"}},
      {"contradiction", [](QuerySpec& q) { q.filters = {{"studentId", "s1"}, {"studentId", "s2"}}; }, {}},
      {"ordered, lacking the field left out", [](QuerySpec& q) { q.orderBy = "startedAt"; }, {"a2", "a3", "a5", "a1"}},
      {"descending, ties by id descending", [](QuerySpec& q) { q.orderBy = "startedAt"; q.descending = true; }, {"a1", "a5", "a3", "a2"}},
      {"equality and ordering", [](QuerySpec& q) { q.filters = {{"studentId", "s1"}}; q.orderBy = "startedAt"; q.descending = true; }, {"a1", "a2"}},
      {"start after in field order", [](QuerySpec& q) { q.orderBy = "startedAt"; q.startAfterId = "a3"; }, {"a5", "a1"}},
      {"start after descending", [](QuerySpec& q) { q.orderBy = "startedAt"; q.descending = true; q.startAfterId = "a5"; }, {"a3", "a2"}},
      {"start after in id order", [](QuerySpec& q) { q.startAfterId = "a2"; }, {"a3", "a4", "a5"}},
      {"start after a missing id", [](QuerySpec& q) { q.startAfterId = "a22"; }, {"a3", "a4", "a5"}},
      {"ids descending after", [](QuerySpec& q) { q.orderByDocumentId = true; q.descending = true; q.startAfterId = "a3"; }, {"a2", "a1"}},
      {"limit", [](QuerySpec& q) { q.orderBy = "startedAt"; q.limit = 2; }, {"a2", "a3"}},
      {"ordering on a pinned field is id order", [](QuerySpec& q) { q.filters = {{"studentId", "s1"}}; q.orderBy = "studentId"; q.descending = true; }, {"a4", "a2", "a1"}},
      {"subcollection", [](QuerySpec& q) { q.collection = "exams/e1/questions"; q.orderBy = "order"; }, {"q2", "q1"}},
      {"no such collection", [](QuerySpec& q) { q.collection = "nothing"; }, {}},
  };
  return cases;
}

TYPED_TEST(BackendTest, QueriesGiveTheExpectedDocumentsInOrderAndCountThem) {
  seedAttempts(this);
  for (const auto& c : queryCases()) {
    QuerySpec q;
    q.collection = "attempts";
    c.shape(q);
    EXPECT_EQ(idsOf(this->db->query(q)), c.ids) << c.name;
    // Count must agree with the query for every shape, including a limit (2) and empty results
    // (0).
    EXPECT_EQ(this->db->aggregate(q, AggregateKind::Count, {}), Value(int64_t(c.ids.size()))) << c.name;
  }
}

TYPED_TEST(BackendTest, SumsNumbersOnlyAndIsNullWithoutThem) {
  seedAttempts(this);
  QuerySpec q;
  q.collection = "attempts";
  // 5 + 2.5 + 7 + 1 = 15.5; a5 has no score and is skipped.
  EXPECT_EQ(this->db->aggregate(q, AggregateKind::Sum, "score"), Value(15.5));
  q.filters = {{"studentId", "s2"}};
  const Value ints = this->db->aggregate(q, AggregateKind::Sum, "score");
  // Only a3 has a score among s2's attempts (7), so the sum stays an integer and identical()
  // checks the kind.
  EXPECT_TRUE(ints.identical(Value(7))) << "a sum of integers stays an integer";
  // The name field holds a string in a5 only, so no numbers are found and the sum is null, not 0.
  EXPECT_TRUE(this->db->aggregate(q, AggregateKind::Sum, "name").isNull());
  q.filters = {};
  q.orderBy = "startedAt";
  q.limit = 2;
  // Sum respects ordering and limit: the two earliest by startedAt are a2 (2.5) and a3 (7), giving
  // 9.5.
  EXPECT_EQ(this->db->aggregate(q, AggregateKind::Sum, "score"), Value(9.5));
}

TYPED_TEST(BackendTest, SelectedFieldsOnlyInTheSameDocuments) {
  seedAttempts(this);
  QuerySpec q;
  q.collection = "attempts";
  // A field named twice is selected once; a document keeps only the selected fields it has, like
  // a5 with name only.
  q.select = QStringList{"score", "name", "score"};
  const auto docs = this->db->query(q);
  ASSERT_EQ(idsOf(docs), (std::vector<QString>{"a1", "a2", "a3", "a4", "a5"}));
  EXPECT_TRUE(Value(docs[0].data).identical(Value(Value::Map{{"score", 5}})));
  EXPECT_TRUE(Value(docs[4].data).identical(Value(Value::Map{{"name", "x"}})));
  // Projection leaves the version alone: the document's updateTime is the same as a full get
  // returns.
  EXPECT_EQ(docs[0].updateTime, this->db->get("attempts/a1").updateTime);
}

TYPED_TEST(BackendTest, BadPathsQueriesAndWritesAreRefused) {
  seedAttempts(this);
  // Captures shape by value so each case's callable stays valid after the lambda that made it
  // returns.
  auto query = [&](std::function<void(QuerySpec&)> shape) {
    return [this, shape] {
      QuerySpec q;
      q.collection = "attempts";
      shape(q);
      this->db->query(q);
    };
  };
  // Segment counts decide kinds: one segment ("attempts") is a collection, two a document. A
  // cursor on a4 lacks startedAt, and a missing cursor document is refused when a field orders the
  // query, unlike the id-order case with "a22" above.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"document path of odd length", [&] { this->db->get("attempts"); }},
      {"empty segment", [&] { this->db->get("attempts//a1"); }},
      {"dot-dot segment", [&] { this->db->get("attempts/.."); }},
      {"collection path of even length", query([](QuerySpec& q) { q.collection = "attempts/a1"; })},
      {"filter without a field", query([](QuerySpec& q) { q.filters = {{"", 1}}; })},
      {"filter on a write marker", query([](QuerySpec& q) { q.filters = {{"x", Value::serverTimestamp()}}; })},
      {"limit zero", query([](QuerySpec& q) { q.limit = 0; })},
      {"cursor that is no id", query([](QuerySpec& q) { q.startAfterId = "a/b"; })},
      {"cursor lacking the ordering field", query([](QuerySpec& q) { q.orderBy = "startedAt"; q.startAfterId = "a4"; })},
      {"cursor document missing", query([](QuerySpec& q) { q.orderBy = "startedAt"; q.startAfterId = "zz"; })},
      {"write to a collection path", [&] { this->commit({set("attempts", {{"x", 1}})}); }},
      {"empty key", [&] { this->commit({set("attempts/n", {{"", 1}})}); }},
      {"marker inside a list", [&] { this->commit({set("attempts/n", {{"l", Value::List{Value::serverTimestamp()}}})}); }},
      {"listen on a bad path", [&] { this->db->listenDocument("a", [](const StoredDocument&) {}, {}); }},
  };
  for (const auto& [name, fn] : cases) EXPECT_EQ(codeOf(fn), "invalid-argument") << name;
  // Neither refused write created attempts/n.
  EXPECT_FALSE(this->db->get("attempts/n").exists);
}

TYPED_TEST(BackendTest, DocumentListenerStartsWithTheStateAndReportsOnlyChanges) {
  Inbox<StoredDocument> inbox;
  auto cancel = this->db->listenDocument("docs/a", [&](const StoredDocument& d) { inbox.push(d); }, {});
  // The first callback reports the current state, even when the document does not exist.
  ASSERT_TRUE(inbox.waitFor([](const auto& v) { return v.size() == 1; }));
  EXPECT_FALSE(inbox.items()[0].exists);
  this->commit({set("docs/a", {{"n", 1}})});
  ASSERT_TRUE(inbox.waitFor([](const auto& v) { return v.size() == 2; }));
  // Rewriting the same data gives a new version but no callback, and a write to another document
  // gives none either.
  this->commit({set("docs/a", {{"n", 1}})});  // a new version alone is no change
  this->commit({set("docs/b", {{"n", 1}})});
  this->commit({set("docs/a", {{"n", 2}})});
  // Waits for the value expected last instead of for a count, so any extra callback shows up in
  // the size check.
  ASSERT_TRUE(inbox.waitFor([](const auto& v) { return !v.empty() && v.back().field("n") == Value(2); }));
  const auto got = inbox.items();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].field("n"), Value(1));
  cancel();
}

TYPED_TEST(BackendTest, QueryListenerSendsTheWholeNewResultAndStopsWhenCancelled) {
  seedAttempts(this);
  QuerySpec q;
  q.collection = "attempts";
  q.filters = {{"studentId", "s2"}};
  Inbox<std::vector<QString>> inbox;
  auto cancel = this->db->listenQuery(q, [&](const std::vector<StoredDocument>& d) { inbox.push(idsOf(d)); }, {});
  ASSERT_TRUE(inbox.waitFor([](const auto& v) { return v.size() == 1; }));
  EXPECT_EQ(inbox.items()[0], (std::vector<QString>{"a3", "a5"}));
  // Moving a1 into the filter sends the whole new result, a1, a3 and a5, not only the change.
  this->commit({update("attempts/a1", {{"studentId", "s2"}})});
  ASSERT_TRUE(inbox.waitFor([](const auto& v) { return v.size() == 2; }));
  EXPECT_EQ(inbox.items()[1], (std::vector<QString>{"a1", "a3", "a5"}));

  cancel();
  // A second listener on the same query acts as witness: once it has heard the removal, the
  // cancelled listener has had its chance to hear it as well.
  Inbox<std::vector<QString>> witness;
  auto cancelWitness = this->db->listenQuery(q, [&](const std::vector<StoredDocument>& d) { witness.push(idsOf(d)); }, {});
  ASSERT_TRUE(witness.waitFor([](const auto& v) { return v.size() == 1; }));
  this->commit({remove("attempts/a3")});
  ASSERT_TRUE(witness.waitFor([](const auto& v) { return v.size() == 2; }));
  EXPECT_EQ(inbox.size(), 2u) << "a cancelled listener hears nothing more";
  cancelWitness();
}

// Many dashboards follow the same query: each one hears every change, also one that starts
// following late, and a query that differs only in its limit keeps its own result.
TYPED_TEST(BackendTest, ListenersOnOneQueryEachHearEveryChange) {
  seedAttempts(this);
  QuerySpec q;
  q.collection = "attempts";
  q.filters = {{"studentId", "s2"}};
  // Differs from q only in its limit and must keep its own result; it is listener 3.
  QuerySpec firstOnly = q;
  firstOnly.limit = 1;
  // unique_ptr keeps each Inbox at a fixed address, because callbacks hold raw pointers while the
  // vector may reallocate.
  std::vector<std::unique_ptr<Inbox<std::vector<QString>>>> inboxes;
  std::vector<DatabaseBackend::Cancel> cancels;
  auto follow = [&](const QuerySpec& spec) {
    inboxes.push_back(std::make_unique<Inbox<std::vector<QString>>>());
    auto* inbox = inboxes.back().get();
    cancels.push_back(this->db->listenQuery(spec, [inbox](const std::vector<StoredDocument>& d) { inbox->push(idsOf(d)); }, {}));
  };
  for (int i = 0; i < 3; ++i) follow(q);
  follow(firstOnly);
  this->commit({update("attempts/a1", {{"studentId", "s2"}})});
  // Joins after the change and must still get the current result as its first state.
  follow(q);
  const std::vector<QString> all{"a1", "a3", "a5"};
  for (size_t i = 0; i < inboxes.size(); ++i) {
    // Listener 3 has limit 1 and id order, so it ends on a1 alone.
    const std::vector<QString> expected = i == 3 ? std::vector<QString>{"a1"} : all;
    EXPECT_TRUE(inboxes[i]->waitFor([&](const auto& v) { return !v.empty() && v.back() == expected; })) << "listener " << i;
  }
  for (auto& cancel : cancels) cancel();
}

TYPED_TEST(BackendTest, CallbacksMayUseTheBackendAndTheBackendMayCloseUnderThem) {
  Inbox<int64_t> inbox;
  // A raw pointer, so the callback does not keep the backend alive once the fixture resets db.
  auto* db = this->db.get();
  auto cancel = this->db->listenDocument(
      "docs/ping",
      [&inbox, db](const StoredDocument& d) {
        const int64_t n = d.exists ? d.field("n").toInt() : -1;
        inbox.push(n);
        // The callback commits into the backend it is being called from: 0 leads to 1, 2 and 3,
        // and 3 writes nothing further.
        if (n >= 0 && n < 3) db->commit({update("docs/ping", {{"n", n + 1}})}, {});
      },
      {});
  this->commit({set("docs/ping", {{"n", 0}})});
  ASSERT_TRUE(inbox.waitFor([](const auto& v) { return !v.empty() && v.back() == 3; }));
  // The backend is destroyed while the listener is still registered; cancel() is called afterwards
  // on purpose.
  this->db.reset();  // the notifier stops; the cancel function outlives the backend harmlessly
  cancel();
}

TYPED_TEST(BackendTest, AListenerHearsItsDocumentInAFullBatchOfLongPaths) {
  // 400 paths of ~60 bytes: more than one change notice can name one by one.
  const QString pad(40, QLatin1Char('x'));
  // A second instance on the same store listens, so the notice has to travel between instances.
  auto other = this->kind.open();
  Inbox<int64_t> inbox;
  // The last document of the batch, index 399.
  const QString watched = QStringLiteral("batch/%1-%2").arg(pad).arg(399);
  auto cancel = other->listenDocument(
      watched, [&](const StoredDocument& d) { inbox.push(d.exists ? d.field("i").toInt() : -1); }, {});
  ASSERT_TRUE(inbox.waitFor([](const auto& v) { return v.size() == 1; }));
  std::vector<WriteSpec> writes;
  for (int i = 0; i < docstore::kMaxWritesPerCommit; ++i) writes.push_back(set(QStringLiteral("batch/%1-%2").arg(pad).arg(i), {{"i", i}}));
  this->commit(writes);
  // back() is safe because the initial state is already in the inbox.
  EXPECT_TRUE(inbox.waitFor([](const auto& v) { return v.back() == 399; }));
  cancel();
}

TYPED_TEST(BackendTest, InstancesCreatingOneDocumentAtOnceLetExactlyOneThrough) {
  auto other = this->kind.open();
  // Twenty races of two instances creating one document with mustNotExist: exactly one must win,
  // the other must get failed-precondition, and any other code is counted as an error.
  for (int round = 0; round < 20; ++round) {
    const QString path = QStringLiteral("rolls/r%1").arg(round);
    std::atomic<int> created{0}, refused{0}, otherErrors{0};
    auto create = [&](std::shared_ptr<DatabaseBackend> db, int who) {
      try {
        db->commit({write(WriteOp::Set, path, {{"by", who}}, mustNotExist())}, {});
        ++created;
      } catch (const CloudException& e) {
        ++(e.code() == "failed-precondition" ? refused : otherErrors);
      }
    };
    std::thread a(create, this->db, 1), b(create, other, 2);
    a.join();
    b.join();
    EXPECT_EQ(created.load(), 1) << "round " << round;
    EXPECT_EQ(refused.load(), 1) << "round " << round;
    EXPECT_EQ(otherErrors.load(), 0) << "round " << round;
  }
}

TYPED_TEST(BackendTest, AWriteOnOneInstanceReachesAListenerOnAnotherWithin250ms) {
  auto other = this->kind.open();
  // Each state is stored with the time it arrived, so the delay is measured on receipt, not when
  // the wait returns.
  Inbox<std::pair<StoredDocument, std::chrono::steady_clock::time_point>> inbox;
  auto cancel = other->listenDocument(
      "docs/live", [&](const StoredDocument& d) { inbox.push({d, std::chrono::steady_clock::now()}); }, {});
  ASSERT_TRUE(inbox.waitFor([](const auto& v) { return v.size() == 1; }));
  for (int round = 1; round <= 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    this->commit({set("docs/live", {{"n", round}})});
    // This wait has the hang guard as its bound; the 250 ms limit is checked separately on the
    // recorded time.
    ASSERT_TRUE(inbox.waitFor([&](const auto& v) { return v.back().first.field("n") == Value(round); }));
    const auto delay = inbox.items().back().second - start;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count(), 250) << "round " << round;
  }
  cancel();
}

// Two instances (two servers) commit as fast as they can while a third listens: the listeners
// end on the store's last state, nothing any commit wrote is missing, and a listener's snapshots
// of a growing collection never shrink (no older snapshot comes after a newer one).
TYPED_TEST(BackendTest, ABurstOfCommitsFromTwoInstancesReachesListenersOnAThirdWithNothingLost) {
  // Each writer makes 150 commits, and each commit writes one burst document plus that writer's
  // tally.
  constexpr int kCommits = 150;
  std::shared_ptr<DatabaseBackend> writers[] = {this->kind.open(), this->kind.open()};
  QuerySpec all;
  all.collection = "burst";
  QuerySpec newest = all;
  newest.orderBy = "n";
  newest.descending = true;
  newest.limit = 3;
  Inbox<std::vector<StoredDocument>> allSeen, newestSeen;
  Inbox<int64_t> tallies[2];
  std::vector<DatabaseBackend::Cancel> cancels{
      this->db->listenQuery(all, [&](const std::vector<StoredDocument>& d) { allSeen.push(d); }, {}),
      this->db->listenQuery(newest, [&](const std::vector<StoredDocument>& d) { newestSeen.push(d); }, {})};
  for (int w = 0; w < 2; ++w)
    cancels.push_back(this->db->listenDocument(
        QStringLiteral("tally/w%1").arg(w), [&, w](const StoredDocument& d) { tallies[w].push(d.exists ? d.field("n").toInt() : -1); }, {}));
  auto started = [](const auto& v) { return !v.empty(); };
  // Every listener must have its initial snapshot before writing starts, so all commits come after
  // listening began.
  ASSERT_TRUE(allSeen.waitFor(started) && newestSeen.waitFor(started) && tallies[0].waitFor(started) && tallies[1].waitFor(started));

  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kCommits; ++i)
        writers[w]->commit({set(QStringLiteral("burst/w%1_%2").arg(w).arg(i, 3, 10, QLatin1Char('0')), {{"n", i * 2 + w}}),
                            set(QStringLiteral("tally/w%1").arg(w), {{"n", i}})},
                           {});
    });
  }
  for (auto& t : threads) t.join();

  // Matches the last snapshot against the expected documents by path and n, in order.
  auto sameAs = [](const std::vector<StoredDocument>& want) {
    return [want](const std::vector<std::vector<StoredDocument>>& v) {
      if (v.back().size() != want.size()) return false;
      for (size_t i = 0; i < want.size(); ++i)
        if (v.back()[i].path != want[i].path || !(v.back()[i].field("n") == want[i].field("n"))) return false;
      return true;
    };
  };
  const std::vector<StoredDocument> stored = this->db->query(all);
  // 2 × 150 = 300 documents, one from every commit.
  ASSERT_EQ(stored.size(), size_t(2 * kCommits));
  EXPECT_TRUE(allSeen.waitFor(sameAs(stored))) << "last snapshot holds " << allSeen.items().back().size();
  // The three newest by n are writer 1's last (299), then 298 and 297.
  EXPECT_TRUE(newestSeen.waitFor(sameAs(this->db->query(newest))));
  // Each tally must end on the index of its writer's last commit, 149.
  for (auto& tally : tallies) EXPECT_TRUE(tally.waitFor([](const auto& v) { return v.back() == kCommits - 1; }));
  const auto snapshots = allSeen.items();
  // The collection only grows, so a smaller snapshot after a larger one would be an older state
  // delivered late.
  for (size_t i = 1; i < snapshots.size(); ++i) EXPECT_LE(snapshots[i - 1].size(), snapshots[i].size()) << "snapshot " << i;
  for (auto& cancel : cancels) cancel();
}

// The counter transaction the plug-in's clients run: read, then write on that version, again
// when the version moved.
void increment(DatabaseBackend& db, const QString& path) {
  // Set on the version just read, or mustNotExist for the first write. Retries after
  // failed-precondition or aborted, rethrows any other code, and gives up after 1000 tries.
  for (int tries = 0; tries < 1000; ++tries) {
    const StoredDocument d = db.get(path);
    const int64_t n = d.exists ? d.field("n").toInt() : 0;
    // A stale version makes the commit fail rather than overwrite a newer count.
    WriteSpec w = write(WriteOp::Set, path, {{"n", n + 1}}, d.exists ? versionIs(d.updateTime) : mustNotExist());
    try {
      db.commit({w}, {});
      return;
    } catch (const CloudException& e) {
      if (e.code() != "failed-precondition" && e.code() != "aborted") throw;
    }
  }
  throw std::runtime_error("the counter never got through");
}

TYPED_TEST(BackendTest, TwoInstancesRunning500TransactionsEachCountExactly1000) {
  auto a = this->db;
  auto b = this->kind.open();
  std::atomic<int> failures{0};
  auto run = [&](std::shared_ptr<DatabaseBackend> db) {
    try {
      // Both threads work on one counter, so their increments keep colliding and forcing retries.
      for (int i = 0; i < 500; ++i) increment(*db, "counters/c");
    } catch (...) {
      ++failures;
    }
  };
  std::thread ta(run, a), tb(run, b);
  ta.join();
  tb.join();
  EXPECT_EQ(failures.load(), 0);
  // 2 × 500 = 1000; any lost update would leave less.
  EXPECT_EQ(this->db->get("counters/c").field("n"), Value(1000));
}

// What a guard read stays as it was until the commit is written, whichever instance writes it:
// two commits that each switch one seat on only while the guard sees the other seat off can
// never both get through (on PostgreSQL the read document is the other commit's write).
TYPED_TEST(BackendTest, GuardsOnTwoInstancesNeverBothPassOnWhatTheOtherWrites) {
  auto other = this->kind.open();
  for (int round = 0; round < 30; ++round) {
    const QString seatA = QStringLiteral("seats%1/a").arg(round), seatB = QStringLiteral("seats%1/b").arg(round);
    // Odd rounds start with both seats present and off, even rounds with neither there.
    if (round % 2) this->commit({set(seatA, {{"on", false}}), set(seatB, {{"on", false}})});
    std::atomic<int> passed{0}, refused{0}, otherErrors{0};
    // From round 10 on, one side's commit also touches a hundred collections besides (a wide
    // commit, which PostgreSQL runs with the table to itself), from round 20 on both sides'.
    auto take = [&](std::shared_ptr<DatabaseBackend> db, QString mine, QString theirs) {
      std::vector<WriteSpec> writes{set(mine, {{"on", true}})};
      // The a side turns wide from round 10 and the b side from round 20, so rounds 0–9 have no
      // wide commit, 10–19 one, and 20–29 two.
      if (round >= (mine.endsWith("/a") ? 10 : 20))
        for (int i = 0; i < 100; ++i) writes.push_back(set(QStringLiteral("wide%1/%2").arg(i).arg(mine.right(1)), {{"round", round}}));
      try {
        // Each guard refuses when it reads the other seat as on; if both guards read before either
        // write landed, both would pass.
        db->commit(writes, [theirs](const CommitView& view) {
          if (view.read(theirs).field("on") == Value(true))
            throw CloudException(QStringLiteral("permission-denied"), QStringLiteral("the other seat is taken"));
        });
        ++passed;
      } catch (const CloudException& e) {
        ++(e.code() == "permission-denied" ? refused : otherErrors);
      }
    };
    std::thread a(take, this->db, seatA, seatB), b(take, other, seatB, seatA);
    a.join();
    b.join();
    EXPECT_EQ(passed.load(), 1) << "round " << round;
    EXPECT_EQ(refused.load(), 1) << "round " << round;
    EXPECT_EQ(otherErrors.load(), 0) << "round " << round;
    // Exactly one seat ends up on.
    EXPECT_NE(this->db->get(seatA).field("on") == Value(true), this->db->get(seatB).field("on") == Value(true)) << "round " << round;
  }
}

}  // namespace
}  // namespace zel::test
