/*
 * Drives AttemptService against a seeded store as a signed-in student, checking both what each
 * call returns or refuses and what it leaves in the stored documents and in the local key-value
 * records. Start tests cover the order of refusals, the fields of a new attempt, shuffling, the
 * attemptCount counter and competing starts. Later tests cover the local answer and violation
 * records tied to an attempt's startedAt, flushing violations, submission and the deadline, and
 * provisional grading. actAs picks the identity the store checks, so it must precede the calls it
 * governs, and each looped case seeds its own exam id so cases never share documents.
 */
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <algorithm>

#include "app/services/attempt_service.h"
#include "platform/base/key_value_store.h"
#include "service_fixture.h"

namespace zel::test {
namespace {

using app::AnswerKeys;
using app::AttemptModel;
using app::AttemptService;
using app::DateTime;
using app::ExamModel;
using app::LocalProgress;
using app::UserModel;
using app::ViolationCache;

// Converts UTF-8 literals so the em and en dashes in expected sentences compare exactly against
// QString output.
QString s(const char* utf8) { return QString::fromUtf8(utf8); }

// Expected refusal texts print these local times as day/month/year with an unpadded hour, e.g.
// 2099-03-05 09:05 appears as "5/3/2099 9:05".
Value localTime(int year, int month, int day, int hour, int minute) {
  return Value(DateTime::fromLocal(year, month, day, hour, minute)->toTimestamp());
}

// Flattens a stored list into strings so it can be compared with a model's QStringList.
QStringList textsOf(const Value& list) {
  QStringList out;
  for (const auto& v : list.toList()) out.append(v.toString());
  return out;
}

// Takes the list by value, so the caller's order is untouched; used to check that a shuffled order
// is a permutation of the expected ids.
QStringList sorted(QStringList l) {
  std::sort(l.begin(), l.end());
  return l;
}

class AttemptServiceTest : public ServiceFixture {
 protected:
  // Base setup runs first; stu4 gets an empty roll number, which the start test expects to be left
  // out of the attempt like a missing one.
  void SetUp() override {
    ServiceFixture::SetUp();
    seedStudent("stu1", "Asha", "SID00001");
    seedStudent("stu4", "Mina", "");
  }

  // Both build models from whatever is stored at call time, so a case sees the fields it just
  // seeded.
  ExamModel examOf(const QString& id) const { return ExamModel::fromDoc(id, stored("exams/" + id).toMap()); }
  UserModel userOf(const QString& uid) const { return UserModel::fromDoc(uid, stored("users/" + uid).toMap()); }

  // Starts stu1's attempt at a fresh exam with `questions` questions, as stu1.
  AttemptModel started(const QString& examId, int questions = 3, const Value::Map& fields = {}) {
    seedExam(examId, questions, fields);
    actAs("stu1");
    // The returned startedAt is what later progress and violation calls pass back to tie local
    // records to this attempt.
    return await(service.startAttempt(examOf(examId), userOf("stu1")));
  }

  // nullopt means no record under the key; tests use it to prove a record was deleted. Keys seen
  // here are "attempt_{exam}_{uid}" and "viol_{exam}_{uid}".
  static std::optional<QString> record(const QString& key) { return KeyValueStore::instance()->getString(key); }

  AttemptService service;
};

// ---- starting -----------------------------------------------------------------------------------

TEST_F(AttemptServiceTest, StartRefusalsComeInTheirOrderAndWriteNothing) {
  const QString inProgress =
      s("You already have an attempt in progress for this exam — resume it from the exam page.");
  const QString paid =
      s("This is a paid exam — your payment has not been verified yet. Submit the UTR from the exam page and wait "
        "for admin verification.");
  const QString window = s("This exam is outside its scheduled window. Scheduled: ");
  struct Case {
    const char* name;
    int questions;
    Value::Map exam;
    std::vector<std::pair<QString, Value::Map>> extra;  // "{id}" stands for the attempt/order id
    QString sentence;
    // True when the start must have read the student's order document before refusing; only the
    // priced, published, in-window cases do.
    bool readsOrder;
  };
  const Value past = localTime(2020, 1, 3, 8, 30);
  // The first case is both in progress and past its window yet expects the in-progress sentence,
  // and the unpublished priced exam expects the not-published sentence, which fixes which checks
  // win when several apply. An attempt with no status counts as in progress.
  const std::vector<Case> cases{
      {"attempt in progress, also outside the window", 2, {{"scheduleEnd", past}},
       {{"attempts/{id}", {{"examId", "{exam}"}, {"studentId", "stu1"}, {"status", "in_progress"}}}}, inProgress, false},
      {"attempt without a status", 2, {}, {{"attempts/{id}", {{"examId", "{exam}"}, {"studentId", "stu1"}}}},
       inProgress, false},
      {"attempt submitted", 2, {},
       {{"attempts/{id}", {{"examId", "{exam}"}, {"studentId", "stu1"}, {"status", "submitted"}}}},
       s("You have already taken this exam — each student gets one attempt."), false},
      {"unpublished priced exam", 2, {{"status", "draft"}, {"priceInr", 99}}, {},
       s("This exam is not open yet (not published)."), false},
      {"opens in the future", 2, {{"scheduleStart", localTime(2099, 3, 5, 9, 5)}}, {}, window + s("opens 5/3/2099 9:05"),
       false},
      {"window over", 2, {{"scheduleStart", localTime(2020, 1, 2, 10, 0)}, {"scheduleEnd", past}}, {},
       window + s("2/1/2020 10:00 – 3/1/2020 8:30"), false},
      {"closed at its end", 2, {{"scheduleEnd", localTime(2021, 12, 31, 23, 59)}}, {}, window + s("closes 31/12/2021 23:59"),
       false},
      {"priced without an order", 2, {{"priceInr", 99}}, {}, paid, true},
      {"priced with a pending order", 2, {{"priceInr", 99}},
       {{"orders/{id}", {{"examId", "{exam}"}, {"studentId", "stu1"}, {"status", "pending"}}}}, paid, true},
      {"priced with a rejected order", 2, {{"priceInr", 99}},
       {{"orders/{id}", {{"examId", "{exam}"}, {"studentId", "stu1"}, {"status", "rejected"}}}}, paid, true},
      {"no questions", 0, {}, {},
       s("This exam has no questions yet — ask the admin to add questions and publish again."), false},
      {"three questions where four are expected", 3, {{"questionCount", 4}}, {},
       s("Exam data mismatch: the paper has 3 questions but the exam says 4. Ask the admin to re-save the exam to fix "
         "the count."),
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own exam (x0, x1, …), and "{exam}_stu1" is the id of both its attempt and
    // its order.
    const QString examId = QStringLiteral("x%1").arg(n++);
    const QString id = examId + "_stu1";
    seedExam(examId, c.questions, c.exam);
    // Structured binding by value copies each entry, so placeholders can be replaced without
    // touching the const case table.
    for (auto [path, data] : c.extra) {
      for (auto& [k, v] : data)
        if (v.isString() && v.toString() == "{exam}") v = Value(examId);
      seed(path.replace("{id}", id), data);
    }
    // Snapshot taken even when no attempt was seeded, so identical() below also proves that no
    // attempt was created.
    const Value attemptBefore = stored("attempts/" + id);
    actAs("stu1");
    backend->clear();
    EXPECT_EQ(refusalOf(service.startAttempt(examOf(examId), userOf("stu1"))), c.sentence);
    EXPECT_TRUE(backend->commits.empty());
    EXPECT_TRUE(stored("attempts/" + id).identical(attemptBefore));
    // The exam was seeded without attemptCount, so a null value proves the counter was never
    // incremented.
    EXPECT_TRUE(stored("exams/" + examId)["attemptCount"].isNull());
    EXPECT_EQ(std::count(backend->reads.begin(), backend->reads.end(), "orders/" + id) > 0, c.readsOrder);
  }
}

TEST_F(AttemptServiceTest, AStartedAttemptCarriesTheServerStartAndThisStudentsOrders) {
  struct Case {
    const char* name;
    bool shuffleQ, shuffleO;
    const char* uid;
    Value countBefore;  // null: no "attemptCount" stored
    int64_t countAfter;
  };
  const std::vector<Case> cases{
      {"no shuffling", false, false, "stu1", Value(), 1},
      {"questions shuffled", true, false, "stu1", Value(4), 5},
      {"options shuffled, empty roll number", false, true, "stu4", Value(), 1},
      {"both shuffled", true, true, "stu1", Value(0), 1},
  };
  const QStringList ids{"q0", "q1", "q2", "q3", "q4", "q5", "q6", "q7", "q8", "q9"};
  const QStringList options{"a", "b", "c", "d"};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString examId = QStringLiteral("s%1").arg(n++);
    // The price is met by the verified order seeded below, so every case gets past the payment
    // check.
    Value::Map fields{{"shuffleQ", c.shuffleQ}, {"shuffleO", c.shuffleO}, {"priceInr", 50}};
    if (!c.countBefore.isNull()) fields["attemptCount"] = c.countBefore;
    seedExam(examId, 10, fields);
    seed("orders/" + examId + "_" + c.uid, {{"examId", examId}, {"studentId", c.uid}, {"status", "verified"}});
    actAs(c.uid);
    UserModel user = userOf(c.uid);
    if (!user.rollNo) user.rollNo = QString("");  // an empty roll number is left out like a missing one
    const AttemptModel a = await(service.startAttempt(examOf(examId), user));

    const Value doc = stored("attempts/" + examId + "_" + c.uid);
    ASSERT_TRUE(doc.isMap());
    ASSERT_TRUE(doc["startedAt"].isTimestamp());
    ASSERT_TRUE(a.startedAt);
    EXPECT_EQ(a.startedAt->toTimestamp(), doc["startedAt"].toTimestamp());
    EXPECT_EQ(a.id, examId + "_" + c.uid);
    EXPECT_EQ(a.examId, examId);
    EXPECT_EQ(a.studentId, c.uid);
    EXPECT_EQ(a.status, "in_progress");
    EXPECT_EQ(doc["studentName"], Value(userOf(c.uid).name));
    // Only stu1 has a non-empty roll number, so only its attempt may carry rollNo.
    EXPECT_EQ(doc.contains("rollNo"), QString(c.uid) == "stu1");
    EXPECT_EQ(doc["answers"], Value(Value::Map{}));
    EXPECT_EQ(doc["markedForReview"], Value(Value::List{}));
    EXPECT_TRUE(doc["violationCount"].identical(Value(0)));
    EXPECT_EQ(doc["violations"], Value(Value::List{}));
    EXPECT_EQ(doc["autoSubmitted"], Value(false));

    EXPECT_EQ(textsOf(doc["questionOrder"]), a.questionOrder);
    EXPECT_EQ(sorted(a.questionOrder), ids);
    if (c.shuffleQ) {
      EXPECT_NE(a.questionOrder, ids);  // all ten in place: 1 in 3,628,800
    } else {
      EXPECT_EQ(a.questionOrder, ids);
    }
    // Every question gets an option order even when options are not shuffled; unshuffled orders
    // must equal a–d exactly.
    ASSERT_EQ(a.optionOrders.size(), 10u);
    int moved = 0;
    for (const auto& id : ids) {
      ASSERT_TRUE(a.optionOrders.count(id));
      const QStringList& order = a.optionOrders.at(id);
      EXPECT_EQ(sorted(order), options);
      if (order != options) ++moved;
    }
    EXPECT_EQ(moved > 0, c.shuffleO);

    const Value exam = stored("exams/" + examId);
    // identical() also checks the stored type, so an integer count is required: null becomes 1, 4
    // becomes 5, 0 becomes 1.
    EXPECT_TRUE(exam["attemptCount"].identical(Value(c.countAfter)));
    EXPECT_EQ(exam["updatedAt"], doc["startedAt"]);  // one commit
  }
}

// Two independent services start the same student's attempt before either result is awaited;
// exactly one may win.
TEST_F(AttemptServiceTest, TwoStartsAtOnceMakeOneAttemptCountedOnce) {
  seedExam("race", 3);
  actAs("stu1");
  AttemptService other;
  auto first = service.startAttempt(examOf("race"), userOf("stu1"));
  auto second = other.startAttempt(examOf("race"), userOf("stu1"));
  QStringList outcomes;
  for (auto* task : {&first, &second}) {
    try {
      await(std::move(*task));
      outcomes.append("started");
    } catch (const AppException& e) {
      outcomes.append(e.sentence());
    }
  }
  // Sorting makes the check independent of which one won; "started" sorts after "You…" because
  // lowercase letters follow uppercase.
  outcomes.sort();
  EXPECT_EQ(outcomes, (QStringList{"You already have an attempt in progress for this exam — resume it from the exam page.",
                                   "started"}));
  EXPECT_TRUE(stored("exams/race")["attemptCount"].identical(Value(1)));
}

// A whole class presses Start in the same second: between this student's read of the exam and
// the commit, another student's start always lands first. The start still goes through on its
// first commit and the count holds every start exactly once.
TEST_F(AttemptServiceTest, StartsOfOtherStudentsMeanwhileNeitherRefuseNorMiscountThisOne) {
  seedExam("busy", 3, {{"attemptCount", 10}});
  int others = 0;
  // Before each commit of this start, another student's increment lands first; others counts the
  // commits this start attempted.
  backend->beforeCommit = [&](size_t) {
    ++others;
    store->commit({{plugins::WriteOp::Update, "exams/busy", Value::Map{{"attemptCount", Value::increment(1)}}, {}}}, {});
  };
  actAs("stu1");
  const AttemptModel a = await(service.startAttempt(examOf("busy"), userOf("stu1")));
  backend->beforeCommit = nullptr;
  EXPECT_EQ(a.status, "in_progress");
  EXPECT_EQ(others, 1) << "one commit: no retry";
  // 10 seeded, plus 1 from the other student, plus 1 from this start gives 12.
  EXPECT_TRUE(stored("exams/busy")["attemptCount"].identical(Value(10 + others + 1)));
}

TEST_F(AttemptServiceTest, TheStartTransactionMeetsAnAttemptCreatedAfterTheChecks) {
  seedExam("late", 3, {{"attemptCount", 7}});
  // Another window starts the same attempt while this one reads the paper.
  const Value::Map theirs{{"examId", "late"}, {"studentId", "stu1"}, {"status", "submitted"}};
  // The competing attempt appears only when the paper is queried, after the start has already
  // checked for an existing attempt, so only the commit step can see it.
  backend->beforeQuery = [&](const QString& collection) {
    if (collection == "exams/late/questions") seed("attempts/late_stu1", theirs);
  };
  actAs("stu1");
  EXPECT_EQ(refusalOf(service.startAttempt(examOf("late"), userOf("stu1"))),
            s("You have already taken this exam — each student gets one attempt."));
  // The other window's submitted attempt is left untouched and the count stays at 7.
  EXPECT_EQ(stored("attempts/late_stu1"), Value(theirs));
  EXPECT_TRUE(stored("exams/late")["attemptCount"].identical(Value(7)));
}

TEST_F(AttemptServiceTest, WatchAttemptFollowsTheDocument) {
  seedExam("w", 2);
  actAs("stu1");
  std::vector<std::optional<AttemptModel>> seen;
  Subscription sub = service.watchAttempt("w", "stu1").listen([&](const std::optional<AttemptModel>& a) { seen.push_back(a); });
  // The first emission, before any start, carries no attempt.
  ASSERT_TRUE(runUntil([&] { return seen.size() == 1; }));
  EXPECT_FALSE(seen[0]);
  await(service.startAttempt(examOf("w"), userOf("stu1")));
  // Only the latest emission is checked, so earlier ones without startedAt are ignored.
  ASSERT_TRUE(runUntil([&] { return !seen.empty() && seen.back() && seen.back()->startedAt; }));
  EXPECT_EQ(seen.back()->questionOrder, (QStringList{"q0", "q1"}));
  // Cancelled before the fixture tears down so the listener never outlives the captured vector.
  sub.cancel();
}

// ---- progress and the local records ------------------------------------------------------------

TEST_F(AttemptServiceTest, SyncWritesTheLocalRecordBeforeTheDocument) {
  const AttemptModel a = started("p");
  const AnswerKeys answers{{"q0", {"a"}}, {"q2", {"b", "c"}}};
  await(service.syncProgress(answers, "p", {"q2"}, "stu1", a.startedAt));

  // The record is compact JSON with answers, marked and startedAt in microseconds, which is what
  // ties it to this attempt.
  EXPECT_EQ(*record("attempt_p_stu1"), s("{\"answers\":{\"q0\":[\"a\"],\"q2\":[\"b\",\"c\"]},\"marked\":[\"q2\"],"
                                         "\"startedAt\":") +
                                           QString::number(a.startedAt->micros()) + "}");
  const auto local = await(service.readLocalCache("p", "stu1", a.startedAt));
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, (LocalProgress{answers, {"q2"}}));
  const Value doc = stored("attempts/p_stu1");
  EXPECT_EQ(doc["answers"], Value(Value::Map{{"q0", Value::List{"a"}}, {"q2", Value::List{"b", "c"}}}));
  EXPECT_EQ(doc["markedForReview"], Value(Value::List{"q2"}));
  EXPECT_TRUE(doc["lastSeenAt"].isTimestamp());
  // The record is on disk: a fresh connection (as after a killed app) reads it back.
  KeyValueStore::setInstancePath(dir.filePath("local/records.sqlite"));
  EXPECT_EQ(await(service.readLocalCache("p", "stu1", a.startedAt)), local);

  // The database refuses (here: the attempt is not this caller's); the answers are kept anyway.
  actAs("stu4");
  const AnswerKeys later{{"q0", {"d"}}};
  // The store refuses because stu4 is writing stu1's attempt.
  EXPECT_EQ(cloudCodeOf(service.syncProgress(later, "p", {}, "stu1", a.startedAt)), "permission-denied");
  // The local record already holds the new answers, so it is written before the database write
  // that failed.
  EXPECT_EQ(await(service.readLocalCache("p", "stu1", a.startedAt))->answers, later);
  EXPECT_EQ(stored("attempts/p_stu1")["answers"], doc["answers"]);
}

TEST_F(AttemptServiceTest, UnreadableRecordsReadAsEmpty) {
  struct Case {
    // The same text is stored as both the answers record and the violations record.
    const char* text;
    bool answersReadable;
    ViolationCache violations;
  };
  // An answers record needs an answers object of string lists plus a marked list; a violations
  // record needs a types list of strings and, if present, an integer count, which defaults to 0.
  const std::vector<Case> cases{
      {"not json", false, {}},
      {"[]", false, {}},
      {"{\"answers\":{},\"marked\":[]}", true, {}},
      {"{\"answers\":[],\"marked\":[]}", false, {}},
      {"{\"answers\":{\"q1\":\"a\"},\"marked\":[]}", false, {}},
      {"{\"answers\":{\"q1\":[\"a\",2]},\"marked\":[]}", false, {}},
      {"{\"answers\":{\"q1\":[\"a\"]}}", false, {}},
      {"{\"count\":2}", false, {}},
      {"{\"count\":2,\"types\":[\"LEFT_APP\"]}", false, {2, {"LEFT_APP"}}},
      {"{\"types\":[\"LEFT_APP\"]}", false, {0, {"LEFT_APP"}}},
      {"{\"count\":2.5,\"types\":[]}", false, {}},
      {"{\"count\":\"2\",\"types\":[]}", false, {}},
      {"{\"count\":1,\"types\":[\"LEFT_APP\",null]}", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    KeyValueStore::instance()->setString("attempt_e_u", s(c.text));
    KeyValueStore::instance()->setString("viol_e_u", s(c.text));
    // Any malformed answers record reads as absent, never as partial progress.
    EXPECT_EQ(await(service.readLocalCache("e", "u")).has_value(), c.answersReadable);
    EXPECT_EQ(await(service.readViolationCache("e", "u")), c.violations);
  }
  // Missing keys read as no progress and as an empty ViolationCache.
  EXPECT_FALSE(await(service.readLocalCache("none", "u")));
  EXPECT_EQ(await(service.readViolationCache("none", "u")), ViolationCache{});
}

TEST_F(AttemptServiceTest, RecordsOfAnEarlierAttemptAreNeverTakenOver) {
  const DateTime earlier = DateTime::fromMicros(1'700'000'000'123'456);
  const DateTime now = DateTime::fromMicros(1'800'000'000'000'001);
  // Cached under the earlier attempt's startedAt.
  await(service.cacheViolations("r", "stu1", 2, {"LEFT_APP"}, earlier));
  KeyValueStore::instance()->setString("attempt_r_stu1", s("{\"answers\":{\"q0\":[\"a\"]},\"marked\":[],\"startedAt\":") +
                                                             QString::number(earlier.micros()) + "}");
  // Its own attempt, or a reader that does not know the start, still finds them.
  EXPECT_TRUE(await(service.readLocalCache("r", "stu1", earlier)));
  EXPECT_TRUE(await(service.readLocalCache("r", "stu1")));
  EXPECT_EQ(await(service.readViolationCache("r", "stu1", earlier)), (ViolationCache{2, {"LEFT_APP"}}));
  // The attempt started later does not, and the stale records go.
  EXPECT_FALSE(await(service.readLocalCache("r", "stu1", now)));
  EXPECT_EQ(await(service.readViolationCache("r", "stu1", now)), ViolationCache{});
  EXPECT_FALSE(record("attempt_r_stu1"));
  EXPECT_FALSE(record("viol_r_stu1"));

  // A new start clears whatever this machine still holds for the exam.
  KeyValueStore::instance()->setString("attempt_n_stu1", s("{\"answers\":{\"q0\":[\"b\"]},\"marked\":[]}"));
  KeyValueStore::instance()->setString("viol_n_stu1", s("{\"count\":2,\"types\":[\"LEFT_APP\"]}"));
  started("n");
  EXPECT_FALSE(record("attempt_n_stu1"));
  EXPECT_FALSE(record("viol_n_stu1"));
}

// ---- violations ------------------------------------------------------------------------------

TEST_F(AttemptServiceTest, ViolationsAreCachedFlushedByUnionAndCleared) {
  const AttemptModel a = started("v");
  // Duplicate kinds are kept as given, along with the caller's total.
  await(service.cacheViolations("v", "stu1", 2, {"LEFT_APP", "LEFT_APP"}, a.startedAt));
  EXPECT_EQ(*record("viol_v_stu1"),
            s("{\"count\":2,\"types\":[\"LEFT_APP\",\"LEFT_APP\"],\"startedAt\":") + QString::number(a.startedAt->micros()) + "}");
  EXPECT_EQ(await(service.readViolationCache("v", "stu1", a.startedAt)), (ViolationCache{2, {"LEFT_APP", "LEFT_APP"}}));

  backend->clear();
  // A flush with no new violation types makes no commit.
  await(service.flushViolations("v", {}, 2, "stu1"));
  EXPECT_TRUE(backend->commits.empty());

  await(service.flushViolations("v", {"LEFT_APP", "LEFT_APP"}, 2, "stu1"));
  Value doc = stored("attempts/v_stu1");
  EXPECT_TRUE(doc["violationCount"].identical(Value(2)));
  EXPECT_TRUE(doc["lastViolationAt"].isTimestamp());
  const Value::List entries = doc["violations"].toList();
  ASSERT_EQ(entries.size(), 2u);  // same kind, same moment: both kept
  for (const auto& e : entries) {
    EXPECT_EQ(e.toMap().size(), 2u);
    EXPECT_EQ(e["type"], Value("LEFT_APP"));
    // Stamped by the store with the commit's time, as "lastViolationAt" is.
    EXPECT_EQ(e["at"], doc["lastViolationAt"]);
  }
  const AttemptModel read = AttemptModel::fromDoc("v_stu1", doc.toMap());
  ASSERT_EQ(read.violations.size(), 2u);

  await(service.clearViolationCache("v", "stu1"));
  EXPECT_EQ(await(service.readViolationCache("v", "stu1", a.startedAt)), ViolationCache{});

  // A flush the store refuses (a total below the stored one) changes nothing and keeps the cache.
  await(service.cacheViolations("v", "stu1", 1, {"LEFT_APP"}, a.startedAt));
  // A total of 1 below the stored 2 is refused by the store; the document and the local cache both
  // stay as they were.
  EXPECT_EQ(cloudCodeOf(service.flushViolations("v", {"LEFT_APP"}, 1, "stu1")), "permission-denied");
  EXPECT_EQ(stored("attempts/v_stu1"), doc);
  EXPECT_EQ(await(service.readViolationCache("v", "stu1", a.startedAt)), (ViolationCache{1, {"LEFT_APP"}}));
  // The total is written as given, not added to the stored one.
  await(service.flushViolations("v", {"LEFT_APP"}, 3, "stu1"));
  // Entries are appended: 2 earlier plus 1 new gives 3, while the count is the given 3.
  EXPECT_TRUE(stored("attempts/v_stu1")["violationCount"].identical(Value(3)));
  EXPECT_EQ(stored("attempts/v_stu1")["violations"].toList().size(), 3u);
}

// ---- submission and grading ------------------------------------------------------------------

TEST_F(AttemptServiceTest, SubmissionLandsWholeAndLaterWritesAreRefused) {
  const AttemptModel a = started("sub");
  const AnswerKeys answers{{"q1", {"b"}}};
  // The answers synced here are replaced wholesale at submission: after it q0 is gone and
  // markedForReview is empty.
  await(service.syncProgress({{"q0", {"a"}}}, "sub", {"q0"}, "stu1", a.startedAt));
  await(service.submitAttempt(answers, true, "sub", {}, "stu1"));
  const Value doc = stored("attempts/sub_stu1");
  EXPECT_EQ(doc["status"], Value("submitted"));
  EXPECT_TRUE(doc["submittedAt"].isTimestamp());
  // The autoSubmitted flag comes from the second submitAttempt argument.
  EXPECT_EQ(doc["autoSubmitted"], Value(true));
  EXPECT_EQ(doc["answers"], Value(Value::Map{{"q1", Value::List{"b"}}}));
  EXPECT_EQ(doc["markedForReview"], Value(Value::List{}));

  // Once submitted, syncs, resubmissions and violation flushes are all refused and the document is
  // unchanged.
  EXPECT_EQ(cloudCodeOf(service.syncProgress({{"q0", {"c"}}}, "sub", {}, "stu1", a.startedAt)), "permission-denied");
  EXPECT_EQ(cloudCodeOf(service.submitAttempt({{"q0", {"c"}}}, false, "sub", {}, "stu1")), "permission-denied");
  EXPECT_EQ(cloudCodeOf(service.flushViolations("sub", {"LEFT_APP"}, 1, "stu1")), "permission-denied");
  EXPECT_EQ(stored("attempts/sub_stu1"), doc);
}

// Past the deadline and its grace the store takes no more answers: the player's late sync is
// refused, and only a submission of what the store holds lands, stamped by the store.
TEST_F(AttemptServiceTest, PastTheDeadlineOnlyTheStoredAnswersAreHandedIn) {
  const AttemptModel a = started("late", 3, {{"durationMin", 1}});
  await(service.syncProgress({{"q0", {"a"}}}, "late", {"q1"}, "stu1", a.startedAt));
  // Ten minutes pass: nine past the one-minute deadline, seven past the grace.
  Value::Map moved = stored("attempts/late_stu1").toMap();
  // Moving startedAt back 600 seconds makes the attempt ten minutes old against a one-minute
  // duration.
  moved["startedAt"] = Value(Timestamp{moved["startedAt"].toTimestamp().seconds - 600, 0});
  seed("attempts/late_stu1", moved);
  const Value before = stored("attempts/late_stu1");

  EXPECT_EQ(cloudCodeOf(service.syncProgress({{"q0", {"b"}}}, "late", {"q1"}, "stu1", a.startedAt)), "permission-denied");
  // Even resending the answers already stored is refused as a sync.
  EXPECT_EQ(cloudCodeOf(service.syncProgress({{"q0", {"a"}}}, "late", {"q1"}, "stu1", a.startedAt)), "permission-denied");
  // A submission whose answers differ from the stored ones is refused.
  EXPECT_EQ(cloudCodeOf(service.submitAttempt({{"q0", {"b"}}}, true, "late", {"q1"}, "stu1")), "permission-denied");
  EXPECT_EQ(stored("attempts/late_stu1"), before);

  // Answers and marked match what is stored; one LEFT_APP violation with total 1 rides along in
  // the same write.
  await(service.submitAttempt({{"q0", {"a"}}}, true, "late", {"q1"}, "stu1", {"LEFT_APP"}, 1));
  const Value doc = stored("attempts/late_stu1");
  EXPECT_EQ(doc["status"], Value("submitted"));
  EXPECT_EQ(doc["answers"], before["answers"]);
  EXPECT_TRUE(doc["submittedAt"].isTimestamp());
  ASSERT_EQ(doc["violations"].toList().size(), 1u);
  EXPECT_EQ(doc["violations"].toList()[0]["at"], doc["submittedAt"]) << "the violation is stamped by the same commit";
}

TEST_F(AttemptServiceTest, GradeForDisplayGradesAndThenDropsTheAnswersRecord) {
  // With the seeded key, q0 answered "a" is right, q1 answered "b" is wrong and q2 is skipped: 1 −
  // 0.25 = 0.75 out of 3, which is 25% and below the pass mark of 2.
  const AttemptModel a = started("g", 3, {{"negativeMark", 0.25}, {"passMarks", 2}});
  const AnswerKeys answers{{"q0", {"a"}}, {"q1", {"b"}}};
  await(service.syncProgress(answers, "g", {}, "stu1", a.startedAt));
  await(service.submitAttempt(answers, false, "g", {}, "stu1"));

  const app::GradeResult r = await(service.gradeForDisplay("g_stu1", "g"));
  EXPECT_DOUBLE_EQ(r.score, 0.75);
  EXPECT_DOUBLE_EQ(r.totalMarks, 3);
  EXPECT_EQ(r.correctCount, 1);
  EXPECT_EQ(r.wrongCount, 1);
  EXPECT_EQ(r.skippedCount, 1);
  EXPECT_DOUBLE_EQ(r.percentage, 25);
  EXPECT_FALSE(r.passed);
  // The local answers record is deleted once grading succeeds, while the attempt document gets no
  // score.
  EXPECT_FALSE(record("attempt_g_stu1"));
  EXPECT_EQ(stored("attempts/g_stu1")["score"], Value());  // nothing written

  // Without the exam document: no negative marking, pass mark 0.
  actAs(kAdmin);
  store->commit({{plugins::WriteOp::Delete, "exams/g", {}, {}}}, {});
  actAs("stu1");
  // Without the exam: 1 right and no penalty gives a score of 1, 1/3 shown as 33.33%, and a pass
  // against a pass mark of 0.
  const app::GradeResult orphan = await(service.gradeForDisplay("g_stu1", "g"));
  EXPECT_DOUBLE_EQ(orphan.score, 1);
  EXPECT_DOUBLE_EQ(orphan.percentage, 33.33);
  EXPECT_TRUE(orphan.passed);
}

// The student's provisional grade reads the same paper as the official one, whatever order the
// attempt names.
TEST_F(AttemptServiceTest, GradeForDisplayGradesTheExamsPaperNotTheListedOrder) {
  started("rep", 4);
  Value::Map attempt = stored("attempts/rep_stu1").toMap();
  attempt["status"] = "submitted";
  // Repeats and an unknown id in the listed order must not change what is graded.
  attempt["questionOrder"] = Value::List{"q0", "q0", "q0", "nope", "q0"};
  attempt["answers"] = Value::Map{{"q0", Value::List{"a"}}};
  seed("attempts/rep_stu1", attempt);
  const app::GradeResult r = await(service.gradeForDisplay("rep_stu1", "rep"));
  // Graded over the exam's four questions: one right, three skipped, four per-question entries,
  // not five.
  EXPECT_EQ(std::tuple(r.score, r.totalMarks, r.correctCount, r.skippedCount),
            std::tuple(1.0, 4.0, int64_t(1), int64_t(3)));
  EXPECT_EQ(r.perQuestion.size(), 4);
}

TEST_F(AttemptServiceTest, GradingARemovedAttemptIsRefusedAndKeepsTheRecord) {
  const AttemptModel a = started("gone");
  await(service.syncProgress({{"q0", {"a"}}}, "gone", {}, "stu1", a.startedAt));
  store->commit({{plugins::WriteOp::Delete, "attempts/gone_stu1", {}, {}}}, {});
  EXPECT_EQ(refusalOf(service.gradeForDisplay("gone_stu1", "gone")),
            s("Submission not found — it may have been removed by the admin."));
  // A refused grading keeps the local answers record, so deletion happens only after a successful
  // grade.
  EXPECT_TRUE(record("attempt_gone_stu1"));
}

}  // namespace
}  // namespace zel::test
