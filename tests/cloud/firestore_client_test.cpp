/*
 * Drives the Firestore client against the database plug-in through DatabaseHarness, which supplies
 * the messenger and a seeded store. Each test gets a fresh harness and client, with admin1 as the
 * caller. Calls are awaited through the event loop, codeOf turns a failure into its CloudException
 * code or "ok", and ids reads the document ids of a query result in order. Seeded data the tests
 * rely on includes settings/app, the exams draft, taken and pub, and a roll-number counter whose
 * next value reads 7.
 */
#include <gtest/gtest.h>

#include "platform/cloud/cloud_app.h"
#include "platform/cloud/firestore.h"
#include "plugins/database_harness.h"
#include "support/test_support.h"

using namespace zel;
using zel::cloud::DocumentReference;
using zel::cloud::DocumentSnapshot;
using zel::cloud::Firestore;
using zel::cloud::QuerySnapshot;
using zel::cloud::Transaction;
using zel::test::await;
using zel::test::runUntil;
using zel::test::db::DatabaseHarness;

namespace {

QString s(const char* t) { return QString::fromUtf8(t); }

// Maps are built outside the coroutine bodies: gcc 12 mis-compiles string-literal braced
// initialisers inside coroutines.
Value::Map nextIs(int64_t n) { return {{"next", n}}; }
Value::Map statusIs(const char* status) { return {{"status", status}}; }

// Consumes the task and gives "ok" on success, so success and failure compare in one expression;
// other exception types pass through.
template <typename T>
QString codeOf(QCoro::Task<T>&& task) {
  try {
    await(std::move(task));
    return s("ok");
  } catch (const CloudException& e) {
    return e.code();
  }
}

// The client over the plug-in over a fresh seeded store, signed in as the admin unless a test
// says otherwise.
class FirestoreClient : public ::testing::Test {
 protected:
  // Runs after the harness is built; a test may switch to another caller afterwards.
  void SetUp() override { h.database->setCaller(s("admin1")); }

  DatabaseHarness h;
  // Declared after h so that the harness's messenger already exists when the client is built from
  // it.
  Firestore db{h.messenger.get()};
};

std::vector<QString> ids(const QuerySnapshot& q) {
  std::vector<QString> out;
  for (const auto& d : q.docs()) out.push_back(d.id());
  return out;
}

}  // namespace

TEST_F(FirestoreClient, DocumentsAreSetMergedUpdatedAndDeleted) {
  const DocumentReference ref = db.collection(s("exams")).doc(s("e9"));
  // The document starts missing. It is then set with a server timestamp, merged, updated with an
  // array union and a field delete, replaced, deleted, and finally probed with update and remove.
  EXPECT_FALSE(await(ref.get()).exists());

  await(ref.set({{"title", "Nine"}, {"tags", Value::List{"a"}}, {"createdAt", Value::serverTimestamp()}}));
  DocumentSnapshot snap = await(ref.get(cloud::Source::Server));
  ASSERT_TRUE(snap.exists());
  EXPECT_EQ(snap.id(), s("e9"));
  EXPECT_EQ(snap["title"], Value("Nine"));
  EXPECT_TRUE(snap["createdAt"].isTimestamp());
  EXPECT_EQ(snap.reference().path(), s("exams/e9"));

  await(ref.set({{"status", "draft"}}, /*merge=*/true));
  await(ref.update({{"tags", Value::arrayUnion({"a", "b"})}, {"title", Value::deleteField()}}));
  snap = await(ref.get());
  // createdAt is taken from the snapshot because the server filled it in; title is gone and tags
  // gained only b.
  EXPECT_EQ(snap.data(), (Value::Map{{"status", "draft"}, {"tags", Value::List{"a", "b"}}, {"createdAt", snap["createdAt"]}}));

  // A set without merge replaces the whole document.
  await(ref.set({{"title", "Only"}}));
  EXPECT_EQ(await(ref.get()).data(), (Value::Map{{"title", "Only"}}));

  await(ref.delete_());
  EXPECT_FALSE(await(ref.get()).exists());
  // Updating a missing document fails with not-found and does not create it.
  EXPECT_EQ(codeOf(ref.update({{"title", "x"}})), s("not-found"));
  EXPECT_FALSE(await(ref.get()).exists());
  EXPECT_EQ(codeOf(ref.remove()), s("ok"));  // deleting a missing document is fine
}

TEST_F(FirestoreClient, AddCreatesADocumentUnderAGeneratedId) {
  const DocumentReference a = await(db.collection(s("users/stu1/sessions")).add({{"device", "Windows 11"}}));
  const DocumentReference b = await(db.collection(s("users/stu1/sessions")).add({{"device", "Windows 11"}}));
  // Generated ids are 20 characters long and differ between two adds with the same data.
  EXPECT_EQ(a.id().size(), 20);
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.parent().path(), s("users/stu1/sessions"));
  EXPECT_EQ(await(a.get())["device"], Value("Windows 11"));
}

TEST_F(FirestoreClient, QueriesFilterOrderLimitAndPage) {
  auto items = db.collection(s("items"));
  const struct {
    const char* id;
    Value kind;
    Value n;
  } rows[] = {{"a", "x", 3}, {"b", "x", 1}, {"c", "y", 2}, {"d", "x", Value()}, {"e", "x", 2.5}};
  for (const auto& r : rows) {
    Value::Map m{{"kind", r.kind}};
    if (!r.n.isNull()) m["n"] = r.n;
    await(items.doc(s(r.id)).set(m));
  }
  // d has no n and e holds a double; filtering on kind alone still keeps a, b, d, e in id order.
  EXPECT_EQ(ids(await(items.where(s("kind"), "x").get())), (std::vector<QString>{"a", "b", "d", "e"}));
  // Ordering leaves out the document without the field.
  EXPECT_EQ(ids(await(items.where(s("kind"), "x").orderBy(s("n"), true).get())), (std::vector<QString>{"a", "e", "b"}));
  // Ascending n across integers and doubles runs b (1), c (2), a (3) and e (2.5) sort order 1, 2,
  // 2.5, 3, so the limit of two keeps b and c.
  EXPECT_EQ(ids(await(items.orderBy(s("n")).limit(2).get())), (std::vector<QString>{"b", "c"}));

  // Paging by document id, two at a time.
  std::vector<QString> seen;
  // Each page starts after the last document of the previous one, giving pages ab, cd and e.
  cloud::Query page = items.orderByDocumentId().limit(2);
  for (int i = 0; i < 5; ++i) {
    QuerySnapshot q = await(page.get());
    for (const auto& d : q.docs()) seen.push_back(d.id());
    // A page shorter than the limit means nothing is left; with five documents that is the third
    // page, and the cap of five rounds only bounds the loop.
    if (q.size() < 2) break;
    page = items.orderByDocumentId().limit(2).startAfterDocument(q.docs().back());
  }
  EXPECT_EQ(seen, (std::vector<QString>{"a", "b", "c", "d", "e"}));

  EXPECT_EQ(await(items.count()), 5);
  EXPECT_EQ(await(items.where(s("kind"), "x").count()), 4);
  // Only documents holding the field add up: 3 + 1 + 2.5 = 6.5; with no match the result is
  // nullopt rather than 0.
  EXPECT_EQ(await(items.where(s("kind"), "x").sum(s("n"))), std::optional<double>(6.5));
  EXPECT_EQ(await(items.where(s("kind"), "z").sum(s("n"))), std::nullopt);
}

TEST_F(FirestoreClient, SnapshotsStartWithTheCurrentStateAndFollowChanges) {
  const DocumentReference ref = db.doc(s("settings/app"));
  std::vector<DocumentSnapshot> docEvents;
  Subscription docSub = ref.snapshots().listen([&](const DocumentSnapshot& d) { docEvents.push_back(d); });
  std::vector<QuerySnapshot> queryEvents;
  Subscription querySub = db.collection(s("exams")).where(s("status"), "draft").snapshots().listen(
      [&](const QuerySnapshot& q) { queryEvents.push_back(q); });

  // Both listeners first receive the current state before any write happens.
  ASSERT_TRUE(runUntil([&] { return docEvents.size() == 1 && queryEvents.size() == 1; }));
  EXPECT_EQ(docEvents[0]["upiId"], Value("school@upi"));
  EXPECT_EQ(ids(queryEvents[0]), (std::vector<QString>{"draft", "taken"}));

  await(ref.set({{"upiId", "new@upi"}}, true));
  // Moving exams/pub to draft brings it into the query, so the second query event lists three ids.
  await(db.doc(s("exams/pub")).update({{"status", "draft"}}));
  ASSERT_TRUE(runUntil([&] { return docEvents.size() == 2 && queryEvents.size() == 2; }));
  EXPECT_EQ(docEvents[1]["upiId"], Value("new@upi"));
  EXPECT_EQ(ids(queryEvents[1]), (std::vector<QString>{"draft", "pub", "taken"}));

  await(ref.delete_());
  ASSERT_TRUE(runUntil([&] { return docEvents.size() == 3; }));
  EXPECT_FALSE(docEvents[2].exists());

  // A witness that stays subscribed: once it has the late write, a cancelled subscription
  // would have been handed it too.
  std::vector<DocumentSnapshot> witness;
  Subscription witnessSub = ref.snapshots().listen([&](const DocumentSnapshot& d) { witness.push_back(d); });
  ASSERT_TRUE(runUntil([&] { return witness.size() == 1; }));
  docSub.cancel();
  querySub.cancel();
  await(ref.set({{"upiId", "late@upi"}}));
  await(db.doc(s("exams/pub")).update({{"status", "published"}}));
  ASSERT_TRUE(runUntil([&] { return witness.size() == 2; }));
  EXPECT_EQ(witness[1]["upiId"], Value("late@upi"));
  EXPECT_EQ(docEvents.size(), 3u);
  EXPECT_EQ(queryEvents.size(), 2u);
}

TEST_F(FirestoreClient, ATransactionRunsAgainAfterAConcurrentWrite) {
  const DocumentReference counter = db.doc(s("counters/usersRollNo"));
  int runs = 0;
  // The first run reads 7 and then bumps the stored counter to 8 outside the transaction, so its
  // commit conflicts. The second run reads 8, commits 9 and returns 8.
  const int64_t issued = await(db.runTransaction<int64_t>([&](Transaction& tx) -> QCoro::Task<int64_t> {
    ++runs;
    DocumentSnapshot snap = co_await tx.get(counter);
    const int64_t next = snap[QStringLiteral("next")].toInt();
    // Another client issues a number between this read and the commit, once.
    if (runs == 1) co_await counter.update(nextIs(next + 1));
    tx.update(counter, nextIs(next + 1));
    co_return next;
  }));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(issued, 8);
  EXPECT_EQ(await(counter.get())["next"], Value(9));
}

TEST_F(FirestoreClient, ATransactionGivesUpAfterFiveConflicts) {
  const DocumentReference counter = db.doc(s("counters/usersRollNo"));
  int runs = 0;
  // Every run bumps the counter outside the transaction, so every commit conflicts. After five
  // runs it fails with either code, and the counter holds 7 + 5 = 12 while the transaction's 0
  // never lands.
  const QString code = codeOf(db.runTransaction<void>([&](Transaction& tx) -> QCoro::Task<> {
    ++runs;
    DocumentSnapshot snap = co_await tx.get(counter);
    co_await counter.update(nextIs(snap[QStringLiteral("next")].toInt() + 1));
    tx.update(counter, nextIs(0));
  }));
  EXPECT_TRUE(code == s("failed-precondition") || code == s("aborted")) << code.toStdString();
  EXPECT_EQ(runs, 5);
  EXPECT_EQ(await(counter.get())["next"], Value(12));  // only the competing writes landed
}

TEST_F(FirestoreClient, AnExceptionInsideATransactionReachesTheCallerUnchangedAndWritesNothing) {
  const DocumentReference order = db.doc(s("orders/paid_stu4"));
  const Value before = h.stored(order.path());
  int runs = 0;
  try {
    await(db.runTransaction<void>([&](Transaction& tx) -> QCoro::Task<> {
      ++runs;
      DocumentSnapshot snap = co_await tx.get(order);
      tx.update(order, statusIs("verified"));
      // The throw follows a queued tx.update; the caller must get its own exception type and text
      // after one run, with nothing stored.
      if (snap.exists()) throw AppException(QStringLiteral("Order already exists for this exam."));
    }));
    FAIL() << "the transaction did not fail";
  } catch (const AppException& e) {
    EXPECT_EQ(e.sentence(), s("Order already exists for this exam."));
  }
  EXPECT_EQ(runs, 1);
  // identical rather than == so that even a change == would treat as equal, such as 5 against 5.0,
  // counts.
  EXPECT_TRUE(h.stored(order.path()).identical(before));
}

TEST_F(FirestoreClient, ABatchIsAtomicAndHoldsAtMost400Writes) {
  cloud::WriteBatch big = db.batch();
  // 401 writes are refused as invalid-argument with nothing written; exactly 400 commit.
  for (int i = 0; i < 401; ++i) big.set(db.collection(s("items")).doc(QString::number(i)), {{"i", i}});
  EXPECT_EQ(codeOf(big.commit()), s("invalid-argument"));
  EXPECT_EQ(await(db.collection(s("items")).count()), 0);

  cloud::WriteBatch full = db.batch();
  for (int i = 0; i < 400; ++i) full.set(db.collection(s("items")).doc(QString::number(i)), {{"i", i}});
  await(full.commit());
  EXPECT_EQ(await(db.collection(s("items")).count()), 400);

  // One failing write (an update of a missing document) sinks the whole batch.
  cloud::WriteBatch mixed = db.batch();
  // The delete of items/0 comes first but is dropped along with the failing update, so that
  // document remains.
  mixed.delete_(db.doc(s("items/0"))).update(db.doc(s("items/missing")), {{"i", 1}});
  EXPECT_EQ(codeOf(mixed.commit()), s("not-found"));
  EXPECT_TRUE(await(db.doc(s("items/0")).get()).exists());
}

TEST_F(FirestoreClient, RefusalsArriveAsCloudExceptionsWithTheirCode) {
  // As stu1, writing settings, reading an exam's keys and reading all attempts are refused, while
  // a query filtered on studentId stu1 passes; an empty path segment is invalid-argument.
  h.database->setCaller(s("stu1"));
  EXPECT_EQ(codeOf(db.doc(s("settings/app")).set({{"upiId", "me@upi"}}, true)), s("permission-denied"));
  EXPECT_EQ(codeOf(db.collection(s("exams")).doc(s("pub")).collection(s("keys")).doc(s("q1")).get()), s("permission-denied"));
  EXPECT_EQ(codeOf(db.collection(s("attempts")).get()), s("permission-denied"));
  EXPECT_EQ(codeOf(db.collection(s("attempts")).where(s("studentId"), "stu1").get()), s("ok"));
  EXPECT_EQ(codeOf(db.doc(s("a//b")).get()), s("invalid-argument"));

  // A refused listen ends its stream with the code.
  QString streamCode;
  // The refusal reaches the error callback rather than being thrown from listen.
  Subscription sub = db.doc(s("exams/draft")).snapshots().listen([](const DocumentSnapshot&) {},
                                                                   [&](std::exception_ptr e) { streamCode = errorCode(e); });
  ASSERT_TRUE(runUntil([&] { return !streamCode.isEmpty(); }));
  EXPECT_EQ(streamCode, s("permission-denied"));
}

TEST_F(FirestoreClient, TheDefaultInstanceUsesTheCloudAppsMessenger) {
  // The default instance takes its messenger from CloudApp, so CloudApp must be pointed at the
  // harness first.
  cloud::CloudApp::useMessenger(h.messenger.get());
  EXPECT_EQ(await(Firestore::instance().collection(s("settings")).doc(s("app")).get())["upiId"], Value("school@upi"));
}
