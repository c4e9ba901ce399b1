/*
 * Exercises AdminService against the real store and the real rules, mostly through recomputeExam.
 * The regrade tests cover the key-hash check, the exact stored grade format, grading against the
 * exam's own paper, batches of at most 400, failures part-way through, and skipping grades that
 * are already current. They also cover an attempt that changes between its read and its write.
 * Later groups check attempt counting, deletion and reset, granting and revoking access, and
 * blocking with its marker document. The rest cover orphan scans, the capped and ordered watch
 * lists, and the settings listener. Each case seeds what it needs straight into the store, then
 * reads the results back from the store.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <set>

#include "service_fixture.h"
#include "app/core/key_hash.h"
#include "app/models/document_format_error.h"
#include "app/services/admin_service.h"
#include "app/services/settings_service.h"
#include "platform/base/errors.h"
#include "platform/cloud/firestore.h"
#include "support/test_support.h"

namespace zel::test::admin {
namespace {

using app::AdminService;
using app::AnswerKeys;
using app::AttemptModel;
using app::ExamModel;
using app::UserModel;

// The exact refusal text expected whenever the stored key hash does not match. Tests compare
// sentenceOf output to it character for character.
const char* const kHashMismatch =
    "Answer keys do not match the hash frozen when this exam was saved — the keys were modified afterwards. "
    "Grading was blocked: restore the original keys, or delete the attempts and re-save the exam.";

// Builds a Value list of strings, the shape used for answers, keys and questionOrder alike.
Value list(std::initializer_list<const char*> items) {
  Value::List l;
  for (const char* i : items) l.push_back(i);
  return Value(l);
}

// A submitted attempt of uid at examId answering q1 with "a" (correct in the exams below).
Value::Map submitted(const QString& examId, const QString& uid, const char* status = "submitted") {
  // Any status other than "submitted", such as "in_progress", gives an attempt that recompute must
  // skip. startedAt is fixed, so seeded attempts differ only in ids, name and status.
  return {{"examId", examId},
          {"studentId", uid},
          {"studentName", "S " + uid},
          {"status", status},
          {"startedAt", Value(Timestamp{1700000000, 0})},
          {"questionOrder", list({"q1", "q2"})},
          {"answers", Value::Map{{"q1", list({"a"})}}},
          {"violationCount", 0}};
}

// Each test gets a fresh AdminService over the fixture's store. The seed helpers commit directly
// to the store, so backend->commits shows only what the service itself writes.
class AdminServiceTest : public ServiceFixture {
 protected:
  // An exam of two 1-mark questions, keys q1 = [a], q2 = [b], and its key secret; hash as
  // given (nullopt: none).
  void seedExam(const QString& examId, std::optional<QString> hash = std::nullopt) {
    // Two questions at the default mark of 1 and passMarks 1.0: answering only q1 correctly scores
    // 1 of 2, 50%, and passes.
    Value::Map exam{{"title", "Exam " + examId}, {"status", "published"}, {"passMarks", 1.0}};
    // Without a hash the exam has no keyHash field at all, which recompute treats as nothing to
    // check.
    if (hash) exam["keyHash"] = *hash;
    // The key secret is stored beside the exam in the form keySecretText gives. hashOf keys with
    // the same bytes, so hashOfSeededKeys matches the keys seeded here.
    seedAll({{"exams/" + examId, exam},
             {"examSecrets/" + examId, {{"keySecret", app::keySecretText(secret())}}},
             {"exams/" + examId + "/questions/q1", {{"order", 0}, {"text", "One"}}},
             {"exams/" + examId + "/questions/q2", {{"order", 1}, {"text", "Two"}}},
             {"exams/" + examId + "/keys/q1", {{"correct", list({"a"})}}},
             {"exams/" + examId + "/keys/q2", {{"correct", list({"b"})}}}});
  }
  // kKeySecretBytes copies of 's', so every hash built in these tests comes out the same on every
  // run.
  static QByteArray secret() { return QByteArray(app::kKeySecretBytes, 's'); }
  static QString hashOf(const AnswerKeys& keys) { return app::computeKeyHash(keys, secret()); }
  static QString hashOfSeededKeys() { return hashOf(AnswerKeys{{"q1", {"a"}}, {"q2", {"b"}}}); }
  void seedAttempts(const QString& examId, int submittedCount, int inProgressCount) {
    std::vector<std::pair<QString, Value::Map>> docs;
    for (int i = 0; i < submittedCount; ++i) {
      // Zero-padded ids s0000, s0001, … let later tests name a particular attempt such as
      // attempts/e1_s0001 in advance.
      const QString uid = QStringLiteral("s%1").arg(i, 4, 10, QLatin1Char('0'));
      docs.push_back({"attempts/" + examId + "_" + uid, submitted(examId, uid)});
    }
    for (int i = 0; i < inProgressCount; ++i) {
      // In-progress attempts get a p prefix so they never share a path with submitted ones.
      const QString uid = QStringLiteral("p%1").arg(i);
      docs.push_back({"attempts/" + examId + "_" + uid, submitted(examId, uid, "in_progress")});
    }
    seedAll(docs);
  }
  // Counts the exam's attempts whose gradedBy is "admin". It queries the store directly, so the
  // recording backend does not see this read.
  int gradedAttempts(const QString& examId) {
    plugins::QuerySpec q;
    q.collection = QStringLiteral("attempts");
    q.filters.push_back({QStringLiteral("examId"), examId});
    int n = 0;
    for (const auto& doc : store->query(q)) n += doc.field("gradedBy") == Value("admin") ? 1 : 0;
    return n;
  }

  AdminService service;
};

// ---- recompute -----------------------------------------------------------------------------

TEST_F(AdminServiceTest, RecomputeRefusesKeysChangedAfterSavingAndWritesNothing) {
  // The hash is frozen over the original keys; q2 is then changed to "c" by writing to the store,
  // bypassing the service.
  seedExam("e1", hashOfSeededKeys());
  seedAttempts("e1", 3, 0);
  seed("exams/e1/keys/q2", {{"correct", list({"c"})}});  // changed behind the editor's back

  // The refusal comes before any commit: nothing is recorded and no attempt gets gradedBy.
  EXPECT_EQ(sentenceOf(discard(service.recomputeExam("e1"))), kHashMismatch);
  EXPECT_TRUE(backend->commits.empty());
  EXPECT_EQ(gradedAttempts("e1"), 0);

  // Restoring q2 makes the stored hash match again, and all three attempts are then graded.
  seed("exams/e1/keys/q2", {{"correct", list({"b"})}});  // restored
  EXPECT_EQ(await(service.recomputeExam("e1")), 3);
  EXPECT_EQ(gradedAttempts("e1"), 3);
}

TEST_F(AdminServiceTest, RecomputeChecksTheHashOnlyWhenOneIsStored) {
  struct Case {
    const char* name;
    std::optional<QString> hash;
    bool keysUnsorted;  // the stored lists out of order: the hash does not depend on it
    bool refused;
    bool secretGone = false;
  };
  const AnswerKeys seeded{{"q1", {"a"}}, {"q2", {"b"}}};
  // A SHA-256 hex digest of the canonical key JSON without the secret: the right keys, but
  // unkeyed, so it must be refused.
  const QString plainDigest = QString::fromLatin1(
      QCryptographicHash::hash(app::canonicalKeyJson(seeded).toUtf8(), QCryptographicHash::Sha256).toHex());
  // Only an absent or empty hash skips the check. A present hash must equal the keyed hash
  // exactly, letter case included, and the stored secret must still exist.
  const Case cases[] = {
      {"no hash stored", std::nullopt, false, false},
      {"empty hash", QString(""), false, false},
      {"matching hash", hashOfSeededKeys(), false, false},
      {"matching hash, lists stored out of order", hashOf(AnswerKeys{{"q1", {"a", "z"}}, {"q2", {"b"}}}), true, false},
      {"hash of other keys", hashOf(AnswerKeys{{"q1", {"b"}}, {"q2", {"a"}}}), false, true},
      {"hash in upper case", hashOfSeededKeys().toUpper(), false, true},
      {"hash keyed with another secret", app::computeKeyHash(seeded, QByteArray(32, 'x')), false, true},
      {"unkeyed digest of the right keys", plainDigest, false, true},
      {"matching hash, secret gone", hashOfSeededKeys(), false, true, true},
  };
  // Each case uses its own exam id (h0, h1, …), so one case's secret, keys and attempts cannot
  // affect another.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString examId = QStringLiteral("h%1").arg(n++);
    seedExam(examId, c.hash);
    // Rewrites q1's key as ["z","a"] after seeding. It matches the hash of {"a","z"} only because
    // the canonical key form does not depend on list order.
    if (c.keysUnsorted) seed("exams/" + examId + "/keys/q1", {{"correct", list({"z", "a"})}});
    // Deletes the examSecrets document after seeding, leaving a stored hash with nothing to check
    // it against.
    if (c.secretGone) store->commit({{plugins::WriteOp::Delete, "examSecrets/" + examId, {}, {}}}, {});
    seedAttempts(examId, 2, 0);
    const std::string refusal = sentenceOf(discard(service.recomputeExam(examId)));
    EXPECT_EQ(refusal, c.refused ? kHashMismatch : "");
    // A refused case leaves both attempts ungraded; an accepted one grades both.
    EXPECT_EQ(gradedAttempts(examId), c.refused ? 0 : 2);
  }
}

// The grade lands in exactly the stored format: reals as decimals, counts as integers, the
// per-question entries as {"correct", "awarded", "state"}; nothing else of the attempt changes.
TEST_F(AdminServiceTest, RecomputeWritesTheStoredGradeFormatAndSkipsAttemptsInProgress) {
  // q1 and q2 carry marks 1 and 2.0, while q3 and q5 take the default mark. q4 has a key but no
  // question document, so it is not part of the paper.
  seedAll({
      {"exams/e1", {{"title", "Mixed"}, {"negativeMark", 0.25}, {"passMarks", 2}}},
      {"exams/e1/questions/q1", {{"order", 0}, {"marks", 1}}},
      {"exams/e1/questions/q2", {{"order", 1}, {"type", "multi"}, {"marks", 2.0}}},
      {"exams/e1/questions/q3", {{"order", 2}}},
      {"exams/e1/questions/q5", {{"order", 3}}},
      {"exams/e1/keys/q1", {{"correct", list({"a"})}}},
      {"exams/e1/keys/q2", {{"correct", list({"b", "c"})}}},
      {"exams/e1/keys/q3", {{"correct", list({"d"})}}},
      {"exams/e1/keys/q4", {{"correct", list({"a"})}}},  // its question was deleted
  });
  // questionOrder lists q4 and the answers include it, yet neither may show up in the grade. q5 is
  // on the paper but unanswered.
  Value::Map attempt{{"examId", "e1"},
                     {"studentId", "stu1"},
                     {"studentName", "Asha"},
                     {"status", "submitted"},
                     {"autoSubmitted", true},
                     {"submittedAt", Value(Timestamp{1700000500, 0})},
                     {"questionOrder", list({"q3", "q4", "q2", "q1", "q5"})},
                     {"answers", Value::Map{{"q1", list({"a"})}, {"q2", list({"c", "b"})}, {"q3", list({"x"})},
                                            {"q4", list({"a"})}}}};
  // Still in progress, so recompute must neither count it nor write it.
  const Value::Map inProgress = submitted("e1", "stu2", "in_progress");
  seedAll({{"attempts/e1_stu1", attempt}, {"attempts/e1_stu2", inProgress}});
  const auto untouched = document("attempts/e1_stu2");

  // Only stu1 is graded, hence the count of 1.
  EXPECT_EQ(await(service.recomputeExam("e1")), 1);

  Value::Map expected = attempt;
  expected["score"] = 2.75;  // 1 + 2 - 0.25
  // 5.0 is 1 + 2 + 1 + 1 over q1, q2, q3 and q5, with q4 left out. 2.75 / 5.0 gives 55.0 percent,
  // and 2.75 >= passMarks 2 gives passed.
  expected["totalMarks"] = 5.0;
  // q1 and q2 are correct, since q2's ["c","b"] matches the key ["b","c"] in any order. q3's "x"
  // is wrong and q5 is skipped.
  expected["correctCount"] = 2;
  expected["wrongCount"] = 1;
  expected["skippedCount"] = 1;
  expected["percentage"] = 55.0;
  expected["passed"] = true;
  // A wrong answer is awarded minus the negative mark, a skipped one 0.0. Every award is a
  // decimal, even where the marks were stored as integers.
  expected["perQuestion"] = Value::Map{
      {"q1", Value::Map{{"correct", true}, {"awarded", 1.0}, {"state", "correct"}}},
      {"q2", Value::Map{{"correct", true}, {"awarded", 2.0}, {"state", "correct"}}},
      {"q3", Value::Map{{"correct", false}, {"awarded", -0.25}, {"state", "wrong"}}},
      {"q5", Value::Map{{"correct", false}, {"awarded", 0.0}, {"state", "skipped"}}},
  };
  expected["gradedBy"] = "admin";
  const auto doc = document("attempts/e1_stu1");
  // identical is used rather than ==, so the value types are checked as well as the numbers, and
  // no extra or missing field passes.
  EXPECT_TRUE(Value(doc.data).identical(Value(expected))) << Value(doc.data).debugString().toStdString();

  const auto after = document("attempts/e1_stu2");
  // An unchanged updateTime shows the in-progress attempt was not written at all, not merely
  // rewritten with the same data.
  EXPECT_EQ(after.updateTime, untouched.updateTime);
  EXPECT_FALSE(after.has("gradedBy"));
  // The model reads the grade back as written.
  const AttemptModel model = AttemptModel::fromDoc(doc.id(), doc.data);
  EXPECT_EQ(model.score, 2.75);
  EXPECT_EQ(model.passed, true);
}

// A student who wrote their own "questionOrder" (one known question listed again and again, an
// invented id, or a paper of one) is graded on the exam's whole paper all the same.
TEST_F(AdminServiceTest, RecomputeGradesTheExamsPaperNotTheOrderTheAttemptLists) {
  // No hash is stored, so no key check runs.
  seedExam("e1");
  struct Case {
    const char* uid;
    Value order;
  };
  // A question repeated five times, an unknown id, and a paper of one question.
  const Case cases[] = {
      {"rep", list({"q1", "q1", "q1", "q1", "q1"})},
      {"unk", list({"q1", "q9", "q9"})},
      {"one", list({"q1"})},
  };
  std::vector<std::pair<QString, Value::Map>> docs;
  for (const Case& c : cases) {
    Value::Map a = submitted("e1", c.uid);
    a["questionOrder"] = c.order;
    docs.push_back({QStringLiteral("attempts/e1_") + c.uid, a});
  }
  seedAll(docs);
  // All three are graded and counted, whatever their questionOrder says.
  EXPECT_EQ(await(service.recomputeExam("e1")), 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    const auto doc = document(QStringLiteral("attempts/e1_") + c.uid);
    // Each answered q1 correctly and skipped q2: a score of 1 out of totalMarks 2, 50 percent, one
    // skip, and exactly the paper's two entries.
    EXPECT_EQ(doc.field("score"), Value(1.0));
    EXPECT_EQ(doc.field("totalMarks"), Value(2.0));
    EXPECT_EQ(doc.field("percentage"), Value(50.0));
    EXPECT_EQ(doc.field("skippedCount"), Value(1));
    EXPECT_EQ(doc.field("perQuestion").toMap().size(), 2u);
  }
}

// There is no exam document, questions or keys, yet both attempts are still graded and counted.
TEST_F(AdminServiceTest, RecomputeOfAMissingExamGradesWithDefaults) {
  seedAttempts("gone", 2, 0);
  EXPECT_EQ(await(service.recomputeExam("gone")), 2);
  const auto doc = document("attempts/gone_s0000");
  // No question documents: nothing to grade against, an empty grade.
  EXPECT_TRUE(doc.field("totalMarks").identical(Value(0.0)));
  EXPECT_EQ(doc.field("perQuestion"), Value(Value::Map{}));
  EXPECT_EQ(doc.field("passed"), Value(true));  // 0 >= passMarks 0
}

TEST_F(AdminServiceTest, RecomputeCommitsInBatchesOfAtMost400AndNeverAnEmptyOne) {
  struct Case {
    int submitted;
    std::vector<size_t> commits;
  };
  // Zero attempts commit nothing at all, and 401 split as 400 then 1. The three in-progress
  // attempts seeded each time must never be written.
  const Case cases[] = {{0, {}}, {1, {1}}, {400, {400}}, {401, {400, 1}}, {800, {400, 400}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.submitted);
    // Ids b0, b1, b400, … keep each case's attempts apart.
    const QString examId = QStringLiteral("b%1").arg(c.submitted);
    seedExam(examId);
    seedAttempts(examId, c.submitted, 3);
    // Drops the commits of earlier cases so only this regrade's batches are compared.
    backend->commits.clear();
    EXPECT_EQ(await(service.recomputeExam(examId)), c.submitted);
    EXPECT_EQ(backend->commitSizes(), c.commits);
    EXPECT_EQ(gradedAttempts(examId), c.submitted);
  }
}

TEST_F(AdminServiceTest, AFailedLaterBatchKeepsTheEarlierOneAndARerunConverges) {
  // 401 attempts need two batches.
  seedExam("e1");
  seedAttempts("e1", 401, 0);
  // Refusing the second commit leaves the first 400 grades in place, and the store's "unavailable"
  // code reaches the caller.
  backend->failCommit = 2;
  EXPECT_EQ(cloudCodeOf(discard(service.recomputeExam("e1"))), "unavailable");
  EXPECT_EQ(gradedAttempts("e1"), 400);
  backend->failCommit.reset();
  // The returned count covers every submitted attempt, including the 400 already graded.
  EXPECT_EQ(await(service.recomputeExam("e1")), 401);
  EXPECT_EQ(gradedAttempts("e1"), 401);
}

// The next batch goes out while one is being written: when the first fails, the one sent after
// it still lands, the regrade reports the failure and nothing later is sent.
TEST_F(AdminServiceTest, AFailedBatchEndsTheRegradeWithAtMostTheNextOneWritten) {
  seedExam("e1");
  // 1201 attempts make four batches: 400, 400, 400 and 1.
  seedAttempts("e1", 1201, 0);
  backend->commits.clear();
  // The first commit is refused. The second, already sent, lands with 400 grades, and the last two
  // batches are never sent.
  backend->failCommit = 1;
  EXPECT_EQ(cloudCodeOf(discard(service.recomputeExam("e1"))), "unavailable");
  EXPECT_EQ(backend->commitSizes(), (std::vector<size_t>{400, 400}));
  EXPECT_EQ(gradedAttempts("e1"), 400);
  backend->failCommit.reset();
  // The rerun grades all 1201, so a partial regrade converges.
  EXPECT_EQ(await(service.recomputeExam("e1")), 1201);
  EXPECT_EQ(gradedAttempts("e1"), 1201);
}

// The next page is read while a batch is being written: when that read fails, the batch in
// flight has landed by the time the caller hears of it, and nothing after it is written.
TEST_F(AdminServiceTest, AFailedPageReadEndsTheRegradeAfterTheBatchInFlight) {
  seedExam("e1");
  // 1000 attempts are read in several pages.
  seedAttempts("e1", 1000, 0);
  int attemptQueries = 0;
  // Throws on the third query of the attempts collection only. Queries of other collections do not
  // move the counter.
  backend->beforeQuery = [&](const QString& collection) {
    if (collection == QLatin1String("attempts") && ++attemptQueries == 3)
      throw CloudException(QStringLiteral("unavailable"), QStringLiteral("The store is unreachable (test)."));
  };
  EXPECT_EQ(cloudCodeOf(discard(service.recomputeExam("e1"))), "unavailable");
  // 800 are graded: the batches from the first two pages, the second one in flight when the third
  // read failed.
  EXPECT_EQ(gradedAttempts("e1"), 800);
  backend->beforeQuery = nullptr;
  EXPECT_EQ(await(service.recomputeExam("e1")), 1000);
  EXPECT_EQ(gradedAttempts("e1"), 1000);
}

// A regrade after the paper changed stores exactly what grading the changed paper from scratch
// stores, entry for entry and type for type, and an attempt already carrying its grade is not
// written again.
TEST_F(AdminServiceTest, ARegradeStoresExactlyTheGradesOfAFreshGrading) {
  // A paper as question ids with marks, the answer keys, and a negative mark of 0.5 unless
  // changed.
  struct Paper {
    std::vector<std::pair<QString, double>> questions;  // id, marks
    AnswerKeys keys;
    double negativeMark = 0.5;
  };
  // q1, q2 and q3 carry marks 1, 2 and 1. Under it s1 scores 1.5, s2 1.5, s3 4, s4 0 and s6 0.5.
  const Paper before{{{"q1", 1.0}, {"q2", 2.0}, {"q3", 1.0}}, {{"q1", {"a"}}, {"q2", {"b"}}, {"q3", {"c"}}}};
  // Copies the before paper and applies one edit, so each case differs from it in just that edit.
  auto changed = [&](auto&& edit) {
    Paper p = before;
    edit(p);
    return p;
  };
  // Answers of each student (s5 is still writing).
  const std::vector<std::pair<QString, Value::Map>> answers{
      {"s1", {{"q1", list({"a"})}, {"q2", list({"a"})}, {"q3", list({"c"})}}},
      {"s2", {{"q1", list({"b"})}, {"q2", list({"b"})}}},
      {"s3", {{"q1", list({"a"})}, {"q2", list({"b"})}, {"q3", list({"c"})}}},
      {"s4", {}},
      {"s5", {{"q1", list({"a"})}}},
      {"s6", {{"q1", list({"a"})}, {"q3", list({"a"})}}},
  };
  // Every field a grade writes. Each must be present in both runs or absent in both, and identical
  // where present.
  const QStringList gradeKeys{"score",        "totalMarks", "correctCount", "wrongCount", "skippedCount",
                              "percentage",   "passed",     "perQuestion",  "gradedBy"};
  struct Case {
    const char* name;
    Paper after;
    // Changes an attempt's stored grade behind the service's back before the regrade.
    std::function<void(Value::Map&)> tamper = nullptr;
    // Set only where the regrade finds every stored grade current and must commit nothing.
    bool writesNothing = false;
  };
  const Case cases[] = {
      {"unchanged paper", before, nullptr, true},
      {"a key changed", changed([](Paper& p) { p.keys["q2"] = {"a"}; })},
      // s6's score and counts stay as they were; only its entries change.
      {"keys of two equal questions swapped", changed([](Paper& p) {
         // s6 answers q1 with "a" and q3 with "a". It scores 1 - 0.5 = 0.5 under both key sets,
         // with only which entry is right flipped.
         p.keys["q1"] = {"c"};
         p.keys["q3"] = {"a"};
       })},
      {"marks changed", changed([](Paper& p) { p.questions[1].second = 3.0; })},
      {"a question removed", changed([](Paper& p) {
         p.questions.pop_back();
         p.keys.erase("q3");
       })},
      {"a question added", changed([](Paper& p) {
         p.questions.push_back({"q4", 1.0});
         p.keys["q4"] = {"d"};
       })},
      {"negative marking changed", changed([](Paper& p) { p.negativeMark = 0.25; })},
      // A wrong answer then awards 0.0 as a skipped one does, and still reads "wrong".
      {"negative marking dropped", changed([](Paper& p) { p.negativeMark = 0.0; })},
      // The same numbers stored as integers are not the grade this service stores.
      {"a stored score that is an integer", before,
       [](Value::Map& a) { a["score"] = int64_t(a["score"].toNumber()); }},
      {"a stored grade without its grader", before, [](Value::Map& a) { a.erase("gradedBy"); }},
  };

  // With previous set, the old paper's question and key documents are deleted first, so a removed
  // question does not linger. The exam document is then overwritten.
  auto seedPaper = [&](const QString& examId, const Paper& paper, const Paper* previous) {
    if (previous) {
      for (const auto& [id, marks] : previous->questions) {
        store->commit({{plugins::WriteOp::Delete, "exams/" + examId + "/questions/" + id, {}, {}}}, {});
        store->commit({{plugins::WriteOp::Delete, "exams/" + examId + "/keys/" + id, {}, {}}}, {});
      }
    }
    std::vector<std::pair<QString, Value::Map>> docs{
        {"exams/" + examId, {{"title", "Exam " + examId}, {"negativeMark", paper.negativeMark}, {"passMarks", 2.0}}}};
    // Question order follows the vector, starting from 0.
    int order = 0;
    for (const auto& [id, marks] : paper.questions)
      docs.push_back({"exams/" + examId + "/questions/" + id, {{"order", order++}, {"marks", marks}}});
    for (const auto& [id, correct] : paper.keys) {
      Value::List l;
      for (const auto& c : correct) l.push_back(c);
      docs.push_back({"exams/" + examId + "/keys/" + id, {{"correct", l}}});
    }
    seedAll(docs);
  };
  // Shadows the fixture's seedAttempts. These attempts carry the chosen answers and questionOrder
  // q3, q1, q2, and s5 stays in progress.
  auto seedAttempts = [&](const QString& examId) {
    std::vector<std::pair<QString, Value::Map>> docs;
    for (const auto& [uid, chosen] : answers) {
      Value::Map a = submitted(examId, uid, uid == "s5" ? "in_progress" : "submitted");
      a["questionOrder"] = list({"q3", "q1", "q2"});
      a["answers"] = chosen;
      docs.push_back({"attempts/" + examId + "_" + uid, a});
    }
    seedAll(docs);
  };

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own regraded exam rN and fresh exam fN.
    const QString regraded = QStringLiteral("r%1").arg(n), fresh = QStringLiteral("f%1").arg(n++);
    seedPaper(regraded, before, nullptr);
    seedAttempts(regraded);
    // The first grading, against the before paper, counts the five submitted attempts.
    EXPECT_EQ(await(service.recomputeExam(regraded)), 5);
    // Swaps the changed paper in under grades computed from the before paper.
    seedPaper(regraded, c.after, &before);
    if (c.tamper) {
      // Alters s3's stored grade so that it no longer matches. The regrade must notice this and
      // write s3 again.
      Value::Map a = *storedMap("attempts/" + regraded + "_s3");
      c.tamper(a);
      seed("attempts/" + regraded + "_s3", a);
    }
    const auto inProgress = document("attempts/" + regraded + "_s5");
    backend->commits.clear();
    // Still five: the count does not depend on how many attempts were actually written.
    EXPECT_EQ(await(service.recomputeExam(regraded)), 5);
    if (c.writesNothing) {
      EXPECT_TRUE(backend->commits.empty());
    }

    // The fresh exam is graded once against the changed paper, and its stored grades are the
    // reference.
    seedPaper(fresh, c.after, nullptr);
    seedAttempts(fresh);
    EXPECT_EQ(await(service.recomputeExam(fresh)), 5);

    for (const auto& [uid, chosen] : answers) {
      SCOPED_TRACE(uid.toStdString());
      const Value::Map got = *storedMap("attempts/" + regraded + "_" + uid);
      const Value::Map want = *storedMap("attempts/" + fresh + "_" + uid);
      for (const QString& k : gradeKeys) {
        const auto g = got.find(k), w = want.find(k);
        // If a field is present in one run but not the other, the comparison for this student
        // stops here.
        ASSERT_EQ(g != got.end(), w != want.end()) << k.toStdString();
        if (g != got.end()) {
          EXPECT_TRUE(g->second.identical(w->second))
              << k.toStdString() << ": " << g->second.debugString().toStdString() << " instead of "
              << w->second.debugString().toStdString();
        }
      }
    }
    // The attempt still being written is never touched.
    EXPECT_EQ(document("attempts/" + regraded + "_s5").updateTime, inProgress.updateTime);
    EXPECT_FALSE(document("attempts/" + regraded + "_s5").has("gradedBy"));
  }
}

// Once most attempts of a page have changed outside their entries, later pages are read
// without the entries: an attempt there whose grade changed only in its entries is written all
// the same, and a run after that finds every grade current and writes nothing.
TEST_F(AdminServiceTest, AttemptsReadWithoutTheirEntriesAreNeverTakenAsCurrent) {
  // Three questions at the default mark and no negative mark.
  seedAll({{"exams/e1", {{"title", "Three"}, {"passMarks", 1.0}}},
           {"exams/e1/questions/q1", {{"order", 0}}},
           {"exams/e1/questions/q2", {{"order", 1}}},
           {"exams/e1/questions/q3", {{"order", 2}}},
           {"exams/e1/keys/q1", {{"correct", list({"a"})}}},
           {"exams/e1/keys/q2", {{"correct", list({"b"})}}},
           {"exams/e1/keys/q3", {{"correct", list({"c"})}}}});
  // Two pages of attempts whose score the change below moves, then a page of attempts whose
  // score and counts it leaves as they are.
  std::vector<std::pair<QString, Value::Map>> docs;
  // a0000 to a0799 answer only q1. b0800 to b0899 answer q1 with "a" and q3 with "a", which is
  // wrong under the first keys.
  for (int i = 0; i < 900; ++i) {
    const bool late = i >= 800;
    const QString uid = QStringLiteral("%1%2").arg(late ? "b" : "a").arg(i, 4, 10, QLatin1Char('0'));
    Value::Map a = submitted("e1", uid);
    a["questionOrder"] = list({"q1", "q2", "q3"});
    a["answers"] = late ? Value::Map{{"q1", list({"a"})}, {"q3", list({"a"})}} : Value::Map{{"q1", list({"a"})}};
    docs.push_back({"attempts/e1_" + uid, a});
  }
  seedAll(docs);
  // First grading: each attempt scores 1.
  EXPECT_EQ(await(service.recomputeExam("e1")), 900);

  // q1's key becomes "c" and q3's becomes "a". The a attempts drop from 1 to 0. The b attempts
  // stay at 1, with one right, one wrong and one skipped, but their q1 and q3 entries swap.
  seedAll({{"exams/e1/keys/q1", {{"correct", list({"c"})}}}, {"exams/e1/keys/q3", {{"correct", list({"a"})}}}});
  EXPECT_EQ(await(service.recomputeExam("e1")), 900);
  for (const auto& [path, data] : docs) {
    const auto doc = document(path);
    const Value::Map& entries = doc.field("perQuestion").toMap();
    ASSERT_EQ(entries.size(), 3u) << path.toStdString();
    EXPECT_EQ(entries.at("q1")["state"], Value("wrong")) << path.toStdString();
    // The b attempts, the late page whose grades differ only in their entries, must still have
    // been written.
    EXPECT_EQ(entries.at("q3")["state"], Value(path.contains("_b") ? "correct" : "skipped")) << path.toStdString();
    EXPECT_EQ(doc.field("score"), Value(path.contains("_b") ? 1.0 : 0.0)) << path.toStdString();
  }

  // A third run must find all 900 grades current, entries included, and commit nothing.
  backend->commits.clear();
  EXPECT_EQ(await(service.recomputeExam("e1")), 900);
  EXPECT_TRUE(backend->commits.empty());
}

// The grade of an attempt is written only onto the attempt it was graded from: one that
// changed between the read and the write (reset, started or submitted again, deleted) is read
// again and graded as it now stands, and the rest of its batch is written all the same.
TEST_F(AdminServiceTest, AnAttemptChangedMeanwhileNeverTakesAStaleGrade) {
  struct Case {
    const char* name;
    std::optional<Value::Map> meanwhile;  // what attempts/{exam}_s0001 becomes; nullopt: deleted
    std::optional<double> score;          // its score afterwards; nullopt: no grade
    int64_t graded;
  };
  // examId is filled in per case inside the hook.
  Value::Map restarted = submitted("", "s0001", "in_progress");
  restarted["answers"] = Value::Map{{"q2", list({"b"})}};
  Value::Map resubmitted = submitted("", "s0001");
  resubmitted["answers"] = Value::Map{{"q1", list({"a"})}, {"q2", list({"b"})}};
  // Restarted: now in progress, so only the other two are counted. Resubmitted: read again and
  // graded with q1 and q2 right, scoring 2.0, with three counted. Deleted: two are counted.
  const Case cases[] = {
      {"reset and started again", restarted, std::nullopt, 2},
      {"reset and submitted again with other answers", resubmitted, 2.0, 3},
      {"deleted", std::nullopt, std::nullopt, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString examId = QStringLiteral("m%1").arg(n++);
    const QString path = "attempts/" + examId + "_s0001";
    seedExam(examId);
    seedAttempts(examId, 3, 0);
    // Clears what the recording backend collected while seeding and in earlier cases.
    backend->clear();
    // Once the grades are computed and on their way, the attempt changes under them.
    backend->beforeCommit = [&](size_t commit) {
      if (commit != 1) return;
      // Deleting first means the new document starts empty, with none of the old fields.
      store->commit({{plugins::WriteOp::Delete, path, {}, {}}}, {});
      if (c.meanwhile) {
        Value::Map a = *c.meanwhile;
        a["examId"] = examId;
        seed(path, a);
      }
    };
    EXPECT_EQ(await(service.recomputeExam(examId)), c.graded);
    backend->beforeCommit = nullptr;

    // A deleted attempt must not be brought back by its grade.
    EXPECT_EQ(exists(path), c.meanwhile.has_value());
    if (c.score) {
      EXPECT_EQ(document(path).field("score"), Value(*c.score));
    } else if (c.meanwhile) {
      EXPECT_FALSE(document(path).has("gradedBy"));
      EXPECT_FALSE(document(path).has("score"));
    }
    // The rest of the batch is still written: s0000 and s0002 each get their score of 1.0.
    for (const char* other : {"_s0000", "_s0002"})
      EXPECT_EQ(document("attempts/" + examId + other).field("score"), Value(1.0)) << other;
  }
}

TEST_F(AdminServiceTest, StudentsCannotRunAdministration) {
  // stu1 is an active student, so the refusals come from the role, not from a missing profile.
  seed("users/stu1", {{"name", "Asha"}, {"role", "student"}, {"isActive", true}});
  seedExam("e1");
  seedAttempts("e1", 1, 0);
  // An existing order, so the refused revoke can be seen to leave it alone.
  seed("orders/e1_stu1", {{"examId", "e1"}, {"studentId", "stu1"}, {"status", "verified"}, {"utr", "123456789012"}});
  actAs("stu1");
  EXPECT_EQ(cloudCodeOf(discard(service.recomputeExam("e1"))), "permission-denied");
  EXPECT_EQ(cloudCodeOf(discard(service.countOrphanSubmissions())), "permission-denied");
  EXPECT_EQ(cloudCodeOf(service.setActive("stu1", true)), "permission-denied");
  EXPECT_EQ(cloudCodeOf(service.revokeAccess("e1_stu1")), "permission-denied");
  // Nothing changed: the order remains and no attempt is graded.
  EXPECT_TRUE(exists("orders/e1_stu1"));
  EXPECT_EQ(gradedAttempts("e1"), 0);
}

// ---- counting, deleting and resetting attempts ---------------------------------------------

TEST_F(AdminServiceTest, DeleteAndResetRecountTheExamsAttempts) {
  // attemptCount 7 is stale. The service must recount rather than adjust it. e2's attempt must be
  // neither counted nor touched.
  seedAll({{"exams/e1", {{"title", "E1"}, {"attemptCount", 7}}},
           {"attempts/e1_s1", submitted("e1", "s1")},
           {"attempts/e1_s2", submitted("e1", "s2")},
           {"attempts/e1_s3", submitted("e1", "s3", "in_progress")},
           {"attempts/e2_s1", submitted("e2", "s1")}});
  // The in-progress attempt counts too: 3.
  EXPECT_EQ(await(service.countExamAttempts("e1")), 3);

  // Returns the recount after the delete and stores it as the integer attemptCount 2.
  EXPECT_EQ(await(service.deleteAttempt("e1", "e1_s1")), 2);
  EXPECT_FALSE(exists("attempts/e1_s1"));
  EXPECT_TRUE(document("exams/e1").field("attemptCount").identical(Value(2)));

  // A student without an attempt: nothing deleted, the count is still rewritten.
  seed("exams/e1", {{"title", "E1"}, {"attemptCount", 9}});
  // No attempt was deleted, yet the stale 9 is rewritten as 2.
  EXPECT_EQ(await(service.resetAttempt("e1", "nobody")), 2);
  EXPECT_TRUE(document("exams/e1").field("attemptCount").identical(Value(2)));

  // Resetting s3 removes attempts/e1_s3, leaving 1, and the exam's other fields stay.
  EXPECT_EQ(await(service.resetAttempt("e1", "s3")), 1);
  EXPECT_FALSE(exists("attempts/e1_s3"));
  EXPECT_TRUE(exists("attempts/e2_s1"));
  EXPECT_EQ(document("exams/e1").field("title"), Value("E1"));
  EXPECT_EQ(await(service.countExamAttempts("e2")), 1);
  // An exam with no attempts counts 0.
  EXPECT_EQ(await(service.countExamAttempts("none")), 0);
}

TEST_F(AdminServiceTest, DeletingAnAttemptOfAVanishedExamSucceedsOnceTheAttemptIsGone) {
  seed("attempts/gone_s1", submitted("gone", "s1"));
  seed("attempts/gone_s2", submitted("gone", "s2"));
  // The exam never existed. The delete still succeeds and returns the 1 attempt left.
  EXPECT_EQ(await(service.deleteAttempt("gone", "gone_s1")), 1);
  EXPECT_FALSE(exists("attempts/gone_s1"));
  // No exam document is brought back to life by the count.
  EXPECT_FALSE(exists("exams/gone"));
}

TEST_F(AdminServiceTest, DeletingAnAttemptStillFailsOnOtherErrors) {
  seedExam("e1");
  seed("attempts/e1_s1", submitted("e1", "s1"));
  // A caller with no administrator profile is refused, and the attempt stays.
  actAs("someStudent");
  EXPECT_EQ(cloudCodeOf(discard(service.deleteAttempt("e1", "e1_s1"))), "permission-denied");
  EXPECT_TRUE(exists("attempts/e1_s1"));
}

// ---- access ----------------------------------------------------------------------------

TEST_F(AdminServiceTest, GrantAccessNeverErasesAPayment) {
  ExamModel exam;
  exam.id = "paid";
  exam.title = "Paid Mock";
  // The current price and title differ from those in base, so kept and rewritten values can be
  // told apart.
  exam.priceInr = 199;
  UserModel student;
  student.id = "stu1";
  student.name = "Asha";
  const Value t0(Timestamp{1700000000, 0});
  const Value t1(Timestamp{1700000100, 0});
  const Value::Map base{{"examId", "paid"}, {"studentId", "stu1"}, {"studentName", "Asha"},
                        {"examTitle", "Paid Mock (old title)"}, {"amountInr", 149}, {"createdAt", t0}};
  auto with = [](Value::Map m, std::initializer_list<std::pair<const QString, Value>> extra) {
    for (const auto& [k, v] : extra) m[k] = v;
    return m;
  };
  struct Case {
    const char* name;
    std::optional<Value::Map> before;
    bool unchanged;
  };
  // Only a verified order, whether paid or granted earlier, is left alone. No order, a pending one
  // or a rejected one becomes a grant.
  const Case cases[] = {
      {"no order", std::nullopt, false},
      {"pending", with(base, {{"utr", "111111111111"}, {"status", "pending"}}), false},
      {"rejected", with(base, {{"utr", "111111111111"}, {"status", "rejected"}, {"note", "not found"}}), false},
      {"verified payment", with(base, {{"utr", "333333333333"}, {"status", "verified"}, {"verifiedAt", t1}}), true},
      {"earlier grant", with(base, {{"utr", "GRANTED"}, {"status", "verified"}, {"verifiedAt", t1}, {"grantedBy", true}}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no order at all.
    store->commit({{plugins::WriteOp::Delete, "orders/paid_stu1", {}, {}}}, {});
    if (c.before) seed("orders/paid_stu1", *c.before);
    const auto before = document("orders/paid_stu1");
    backend->commits.clear();
    await(service.grantAccess(exam, student));
    const auto after = document("orders/paid_stu1");
    ASSERT_TRUE(after.exists);
    if (c.unchanged) {
      // An already verified order gets no commit, so neither its data nor its updateTime changes.
      EXPECT_TRUE(backend->commits.empty());
      EXPECT_EQ(after.updateTime, before.updateTime);
      EXPECT_TRUE(Value(after.data).identical(Value(before.data)));
      continue;
    }
    EXPECT_TRUE(after.field("verifiedAt").isTimestamp());
    Value::Map expected;
    // A new order takes the exam's current title and price, utr "GRANTED" and the grant marker.
    if (!c.before) {
      ASSERT_TRUE(after.field("createdAt").isTimestamp());
      expected = {{"examId", "paid"},     {"studentId", "stu1"},         {"studentName", "Asha"},
                  {"examTitle", "Paid Mock"}, {"amountInr", 199},        {"utr", "GRANTED"},
                  {"status", "verified"}, {"createdAt", after.field("createdAt")}, {"grantedBy", true}};
    } else {
      // The student's reference, amount and creation time stay; the rejection note goes.
      expected = with(base, {{"utr", "111111111111"}, {"status", "verified"}, {"grantedBy", true}});
    }
    // verifiedAt is set by the service, so it is copied in and the rest is compared exactly.
    expected["verifiedAt"] = after.field("verifiedAt");
    EXPECT_TRUE(Value(after.data).identical(Value(expected))) << Value(after.data).debugString().toStdString();
  }
  // Revoking deletes the order. Revoking again where none exists does not throw.
  await(service.revokeAccess("paid_stu1"));
  EXPECT_FALSE(exists("orders/paid_stu1"));
  EXPECT_NO_THROW(await(service.revokeAccess("paid_stu1")));
}

// ---- blocking and profiles -------------------------------------------------------------

TEST_F(AdminServiceTest, BlockingKeepsProfileAndMarkerTogether) {
  const Value old(Timestamp{1600000000, 0});
  struct Case {
    const char* name;
    std::optional<bool> profileActive;  // nullopt: no profile
    bool markerBefore;
    bool setTo;
  };
  // The marker blocked/stu1 must exist exactly when the account ends up blocked, with or without a
  // profile. A profile's isActive must follow setTo.
  const Case cases[] = {
      {"block an active student", true, false, false},
      {"unblock a blocked student", false, true, true},
      {"unblock a student never blocked", true, false, true},
      {"block again", false, true, false},
      {"block an account whose profile is gone", std::nullopt, false, false},
      {"unblock an account whose profile is gone", std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes both documents in one commit before each case.
    store->commit({{plugins::WriteOp::Delete, "users/stu1", {}, {}}, {plugins::WriteOp::Delete, "blocked/stu1", {}, {}}},
                  {});
    if (c.profileActive) seed("users/stu1", {{"name", "Asha"}, {"role", "student"}, {"isActive", *c.profileActive}});
    if (c.markerBefore) seed("blocked/stu1", {{"blockedAt", old}});
    await(service.setActive("stu1", c.setTo));
    const auto profile = document("users/stu1");
    // setActive never creates a profile that was not there.
    EXPECT_EQ(profile.exists, c.profileActive.has_value());
    if (profile.exists) {
      EXPECT_EQ(profile.field("isActive"), Value(c.setTo));
      EXPECT_EQ(profile.field("name"), Value("Asha"));
    }
    const auto marker = document("blocked/stu1");
    EXPECT_EQ(marker.exists, !c.setTo);
    if (marker.exists) {
      EXPECT_TRUE(marker.field("blockedAt").isTimestamp());
      // A marker holds only blockedAt, as a timestamp.
      EXPECT_EQ(marker.data.size(), 1u);
    }
  }
}

TEST_F(AdminServiceTest, DeletingABlockedProfileLeavesTheBlockInPlace) {
  const Value old(Timestamp{1600000000, 0});
  struct Case {
    const char* name;
    Value isActive;  // null: no such key
    bool markerBefore;
    bool markerAfter;
  };
  // A profile with isActive false gets a marker after deletion even if it had none. An active
  // profile, or one without isActive, gets no marker.
  const Case cases[] = {
      {"blocked, with marker", false, true, true},
      {"blocked, marker missing", false, false, true},
      {"active", true, false, false},
      {"without isActive", Value(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->commit({{plugins::WriteOp::Delete, "blocked/stu1", {}, {}}}, {});
    Value::Map profile{{"name", "Asha"}, {"role", "student"}};
    if (!c.isActive.isNull()) profile["isActive"] = c.isActive;
    // The sessions document shows that deleting the profile leaves its subcollection in place.
    seedAll({{"users/stu1", profile}, {"users/stu1/sessions/s1", {{"device", "Windows 11"}}}});
    if (c.markerBefore) seed("blocked/stu1", {{"blockedAt", old}});
    const auto markerBefore = document("blocked/stu1");
    await(service.deleteUserDoc("stu1"));
    EXPECT_FALSE(exists("users/stu1"));
    EXPECT_TRUE(exists("users/stu1/sessions/s1"));
    const auto marker = document("blocked/stu1");
    EXPECT_EQ(marker.exists, c.markerAfter);
    // A marker that was already there keeps its original blockedAt.
    if (c.markerBefore) {
      EXPECT_EQ(marker.field("blockedAt"), old);
    }
  }
}

// Signing in again after the profile was deleted must not unblock: the re-created profile can
// only be an inactive one.
TEST_F(AdminServiceTest, ABlockedStudentsRecreatedProfileStaysBlocked) {
  seed("users/stu2", {{"name", "Ravi"}, {"role", "student"}, {"isActive", true}});
  await(service.setActive("stu2", false));
  // Blocked and then deleted: only the marker remains.
  await(service.deleteUserDoc("stu2"));

  actAs("stu2");
  const auto profile = cloud::Firestore().collection("users").doc("stu2");
  // As stu2, writing an active profile is refused. An inactive one is accepted, shown by the empty
  // code.
  EXPECT_EQ(cloudCodeOf(profile.set({{"name", "Ravi"}, {"role", "student"}, {"isActive", true}})), "permission-denied");
  EXPECT_EQ(cloudCodeOf(profile.set({{"name", "Ravi"}, {"role", "student"}, {"isActive", false}})), "");
}

// ---- orphans ---------------------------------------------------------------------------

TEST_F(AdminServiceTest, OrphanScanAndPurgePageThroughEverything) {
  std::vector<std::pair<QString, Value::Map>> docs;
  // 450 exams, ex000 to ex449.
  for (int i = 0; i < 450; ++i) docs.push_back({QStringLiteral("exams/ex%1").arg(i, 3, 10, QLatin1Char('0')), {{"title", "x"}}});
  std::set<QString> keep;
  int orphans = 0;
  for (int i = 0; i < 1000; ++i) {
    const QString id = QStringLiteral("at%1").arg(i, 4, 10, QLatin1Char('0'));
    Value::Map a{{"studentId", "s"}, {"status", "submitted"}};
    // Every fifth attempt names a missing exam. Of the rest, every seventh has no examId, which
    // makes 200 + 114 = 314 orphans and 686 kept.
    if (i % 5 == 0) {
      a["examId"] = QStringLiteral("gone%1").arg(i);  // its exam was deleted
      ++orphans;
    } else if (i % 7 == 0) {
      ++orphans;  // no examId at all
    } else {
      a["examId"] = QStringLiteral("ex%1").arg(i % 450, 3, 10, QLatin1Char('0'));
      keep.insert(id);
    }
    docs.push_back({"attempts/" + id, a});
  }
  seedAll(docs);

  EXPECT_EQ(await(service.countOrphanSubmissions()), orphans);
  backend->commits.clear();
  EXPECT_EQ(await(service.purgeOrphanSubmissions()), orphans);
  // One batch per page of attempts that held orphans, each at most 400.
  size_t total = 0;
  for (size_t n : backend->commitSizes()) {
    EXPECT_LE(n, 400u);
    total += n;
  }
  // 1000 attempts make three pages, each holding orphans, so there are three batches deleting 314
  // in all.
  EXPECT_EQ(backend->commits.size(), 3u);
  EXPECT_EQ(total, size_t(orphans));

  plugins::QuerySpec all;
  all.collection = "attempts";
  std::set<QString> left;
  for (const auto& d : store->query(all)) left.insert(d.id());
  EXPECT_EQ(left, keep);
  // After the purge, a fresh count finds none.
  EXPECT_EQ(await(service.countOrphanSubmissions()), 0);
}

TEST_F(AdminServiceTest, PurgeOfExactlyOneFullPageReadsOneMoreEmptyPage) {
  std::vector<std::pair<QString, Value::Map>> docs;
  for (int i = 0; i < 400; ++i)
    docs.push_back({QStringLiteral("attempts/o%1").arg(i, 3, 10, QLatin1Char('0')), {{"examId", "gone"}}});
  seedAll(docs);
  backend->queries.clear();
  backend->commits.clear();
  EXPECT_EQ(await(service.purgeOrphanSubmissions()), 400);
  EXPECT_EQ(backend->commitSizes(), std::vector<size_t>{400});
  // A full page cannot show it was the last, so a second, empty page is read: two attempts queries
  // and one batch of 400.
  EXPECT_EQ(std::count(backend->queries.begin(), backend->queries.end(), QString("attempts")), 2);
  EXPECT_EQ(await(service.countOrphanSubmissions()), 0);
}

TEST_F(AdminServiceTest, AnExamIdThatIsNotTextStopsTheScanBeforeAnyDeletion) {
  // a2's examId is the number 42. Both count and purge throw, and a1 is not deleted even though it
  // is an orphan.
  seedAll({{"attempts/a1", {{"examId", "gone"}}}, {"attempts/a2", {{"examId", 42}}}});
  EXPECT_THROW(await(service.countOrphanSubmissions()), app::DocumentFormatError);
  EXPECT_THROW(await(service.purgeOrphanSubmissions()), app::DocumentFormatError);
  EXPECT_TRUE(exists("attempts/a1"));
}

// ---- lists -----------------------------------------------------------------------------

TEST_F(AdminServiceTest, UserListsSplitByActivityNewestFirst) {
  // u3 has no isActive field.
  seedAll({
      {"users/u1", {{"name", "A"}, {"isActive", true}, {"createdAt", Value(Timestamp{100, 0})}}},
      {"users/u2", {{"name", "B"}, {"isActive", false}, {"createdAt", Value(Timestamp{200, 0})}}},
      {"users/u3", {{"name", "C"}, {"createdAt", Value(Timestamp{300, 0})}}},  // no isActive
      {"users/u4", {{"name", "D"}, {"isActive", true}, {"createdAt", Value(Timestamp{400, 0})}}},
  });
  auto ids = [](const QList<UserModel>& users) {
    QStringList out;
    for (const auto& u : users) out << u.id;
    return out;
  };
  // All users, newest createdAt first.
  EXPECT_EQ(ids(await(service.watchAllUsers().first())), QStringList({"u4", "u3", "u2", "u1"}));
  // watchUsers(true) yields only the user whose isActive is false, and watchUsers(false) those
  // with true. u3, without the field, is in neither list.
  EXPECT_EQ(ids(await(service.watchUsers(true).first())), QStringList({"u2"}));
  EXPECT_EQ(ids(await(service.watchUsers(false).first())), QStringList({"u4", "u1"}));
}

TEST_F(AdminServiceTest, AttemptAndOrderListsAreFilteredOrderedAndCapped) {
  std::vector<std::pair<QString, Value::Map>> docs;
  for (int i = 0; i < 305; ++i) {
    const QString uid = QStringLiteral("s%1").arg(i);
    Value::Map a = submitted("e1", uid);
    // startedAt runs from 1000 to 1304.
    a["startedAt"] = Value(Timestamp{1000 + i, 0});
    docs.push_back({"attempts/e1_" + uid, a});
  }
  Value::Map other = submitted("e2", "s7");
  other["startedAt"] = Value(Timestamp{5000, 0});
  docs.push_back({"attempts/e2_s7", other});
  docs.push_back({"orders/e1_s7", {{"examId", "e1"}, {"studentId", "s7"}, {"createdAt", Value(Timestamp{10, 0})}}});
  docs.push_back({"orders/e2_s7", {{"examId", "e2"}, {"studentId", "s7"}, {"createdAt", Value(Timestamp{20, 0})}}});
  docs.push_back({"orders/e2_s8", {{"examId", "e2"}, {"studentId", "s8"}, {"createdAt", Value(Timestamp{30, 0})}}});
  seedAll(docs);

  const auto exam = await(service.watchExamAttempts("e1").first());
  // Capped at 300, newest startedAt first: s304 down to s5, so s0 to s4 are dropped.
  ASSERT_EQ(exam.size(), 300);
  EXPECT_EQ(exam.front().id, "e1_s304");
  EXPECT_EQ(exam.back().id, "e1_s5");

  // s7's attempts across exams: e2_s7 at 5000 comes before e1_s7 at 1007.
  const auto student = await(service.watchStudentAttempts("s7").first());
  ASSERT_EQ(student.size(), 2);
  EXPECT_EQ(student[0].id, "e2_s7");
  EXPECT_EQ(student[1].id, "e1_s7");

  // Only s7's orders, createdAt 20 before 10. e2_s8 belongs to someone else.
  const auto orders = await(service.watchStudentOrders("s7").first());
  ASSERT_EQ(orders.size(), 2);
  EXPECT_EQ(orders[0].id, "e2_s7");
  EXPECT_EQ(orders[1].id, "e1_s7");
}

TEST_F(AdminServiceTest, SessionsCarryTheirIdAndInstantNewestFirst) {
  std::vector<std::pair<QString, Value::Map>> docs;
  // x0 to x54, i seconds apart, each with 123456789 nanoseconds.
  for (int i = 0; i < 55; ++i)
    docs.push_back({QStringLiteral("users/u1/sessions/x%1").arg(i),
                    {{"device", "Windows 11"}, {"at", Value(Timestamp{1700000000 + i, 123456789})}}});
  seedAll(docs);
  const auto sessions = await(service.watchUserSessions("u1").first());
  // Capped at 50 newest: x54 down to x5.
  ASSERT_EQ(sessions.size(), 50);
  const Value::Map& newest = sessions.front();
  EXPECT_EQ(newest.at("id"), Value("x54"));
  EXPECT_EQ(newest.at("device"), Value("Windows 11"));
  // Microsecond precision, as every instant the app holds.
  EXPECT_EQ(newest.at("at"), Value(Timestamp{1700000054, 123456000}));
  EXPECT_EQ(sessions.back().at("id"), Value("x5"));

  // An "at" holding text instead of a timestamp makes the whole list throw.
  seed("users/u1/sessions/bad", {{"device", "x"}, {"at", "2025-01-01"}});
  EXPECT_THROW(await(service.watchUserSessions("u1").first()), app::DocumentFormatError);
}

// ---- settings --------------------------------------------------------------------------

TEST_F(AdminServiceTest, SettingsDefaultThenFollowEverySave) {
  app::SettingsService settings;
  std::vector<app::AppSettings> seen;
  Subscription sub = settings.watchSettings().listen([&](const app::AppSettings& s) { seen.push_back(s); });
  ASSERT_TRUE(runUntil([&] { return seen.size() == 1; }));
  // With no settings document, the first value is the default: an empty UPI id and the default
  // name.
  EXPECT_EQ(seen[0], (app::AppSettings{"", "Zelvano"}));

  // An unrelated field is seeded first, to show that saving merges rather than replaces.
  seed("settings/app", {{"other", 1}});
  await(settings.saveUpi("school@upi", ""));
  // The listener sees the save. The empty name is stored as an empty string, not dropped.
  ASSERT_TRUE(runUntil([&] { return seen.back() == app::AppSettings{"school@upi", ""}; }));
  const auto doc = document("settings/app");
  EXPECT_EQ(doc.field("other"), Value(1));
  EXPECT_EQ(doc.field("upiName"), Value(""));
  sub.cancel();

  // Signed out, saving is refused.
  actAs("");
  EXPECT_EQ(cloudCodeOf(settings.saveUpi("me@upi", "Me")), "permission-denied");
}

}  // namespace
}  // namespace zel::test::admin
