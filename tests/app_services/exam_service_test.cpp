/*
 * Exercises ExamService against the test backend of ServiceFixture, which records every commit as
 * a list of writes and runs a beforeCommit callback that a test can make throw. The tests cover
 * saving a paper of questions and answer keys in batches, the per-exam key secret and the keyed
 * hash stored on the exam, and the access rules that keep the secret from students. They also
 * cover exam document edits, listing, deletion, and image upload to a local HTTP test server.
 * Helpers seed documents and read them back with stored, exists and idsIn. Other helpers turn a
 * failing task into its cloud code or refusal sentence.
 */
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include "app/core/key_hash.h"
#include "app/models/document_format_error.h"
#include "app/services/exam_service.h"
#include "http_test_server.h"
#include "service_fixture.h"

namespace zel::test {
namespace {

using app::AnswerKeys;
using app::ExamModel;
using app::ExamService;
using app::ImageHostSettings;
using app::QuestionModel;
using plugins::WriteOp;

// UTF-8 conversion so literals holding non-ASCII characters, such as the em dash, compare equal to
// the service's messages.
QString s(const char* utf8) { return QString::fromUtf8(utf8); }

// Three fixed options per question; the order given here is overwritten by saveQuestions with the
// position in the paper, as the tests below check.
QuestionModel question(const QString& id, int64_t order = 0) {
  QuestionModel q;
  q.id = id;
  q.order = order;
  q.text = "Text of " + id;
  q.options = {{"a", "first"}, {"b", "second"}, {"c", "third"}};
  return q;
}

// Zero-pads the number to three digits, so prefix o with n 3 gives o000, o001, o002 and lexical
// order matches creation order in the comparisons with idsIn.
QStringList idRange(const char* prefix, int n) {
  QStringList out;
  for (int i = 0; i < n; ++i) out.append(QStringLiteral("%1%2").arg(QLatin1String(prefix)).arg(i, 3, 10, QLatin1Char('0')));
  return out;
}

// Converts to the std::vector type that idsIn returns, so the two can be compared directly.
std::vector<QString> toVector(const QStringList& l) { return {l.begin(), l.end()}; }

class ExamServiceTest : public ServiceFixture {
 protected:
  // An exam whose paper holds `ids`, each with the key ["a"], and a stored hash "old-hash".
  void seedPaper(const QString& examId, const QStringList& ids) {
    // Everything goes in one seeding call: the exam document, a secret built from kKeySecretBytes
    // bytes of 'k', and one question and one key document per id, each question's order being its
    // index.
    std::vector<std::pair<QString, Value::Map>> docs{
        {"exams/" + examId, {{"title", examId}, {"status", "draft"}, {"keyHash", "old-hash"}, {"questionCount", ids.size()}}},
        {"examSecrets/" + examId, {{"keySecret", app::keySecretText(QByteArray(app::kKeySecretBytes, 'k'))}}}};
    for (int i = 0; i < ids.size(); ++i) {
      docs.push_back({"exams/" + examId + "/questions/" + ids[i], question(ids[i], i).toMap()});
      docs.push_back({"exams/" + examId + "/keys/" + ids[i], {{"correct", Value::List{"a"}}}});
    }
    seedAll(docs);
  }

  // The stored hash agrees with the keys read back, as the official grading checks it.
  void expectHashMatchesStoredKeys(const QString& examId) {
    // The keys are read back through the service and hashed again with the stored secret; the
    // pattern then requires exactly 64 lowercase hex digits.
    AnswerKeys keys = await(service.loadKeys(examId));
    const Value hash = stored("exams/" + examId)["keyHash"];
    EXPECT_EQ(hash, Value(ExamService::computeKeyHash(keys, secretOf(examId))));
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{64}$").match(hash.toString()).hasMatch());
  }

  // The exam's key secret as stored; fails the test when there is none.
  QByteArray secretOf(const QString& examId) {
    // keySecretFromText gives no value when the stored text is not a usable secret; the empty
    // fallback lets the test carry on after the recorded failure.
    const std::optional<QByteArray> secret = app::keySecretFromText(stored("examSecrets/" + examId)["keySecret"].toString());
    EXPECT_TRUE(secret) << examId.toStdString();
    return secret.value_or(QByteArray());
  }

  // One service per test; the concurrency test creates a second instance to act as another editor.
  ExamService service;
};

// ---- questions and keys --------------------------------------------------------------------------

TEST_F(ExamServiceTest, ThousandAndOneOperationsGoOutInBatchesOf400WritesFirst) {
  // 250 old questions to delete and 250 new ones to set, each with a question and a key document:
  // 500 sets, 500 deletes and one hash update make 1001 writes, split into commits of 400, 400 and
  // 201.
  seedPaper("big", idRange("o", 250));
  const QStringList fresh = idRange("n", 250);
  QList<QuestionModel> paper;
  AnswerKeys keys;
  for (const auto& id : fresh) {
    paper.append(question(id, 99));
    // Keys are given out of order; the stored list is expected sorted as a then b.
    keys[id] = {"b", "a"};
  }
  // Drops the seeding commits so commitSizes counts only the writes of this save.
  backend->clear();
  await(service.saveQuestions("big", paper, keys));

  EXPECT_EQ(backend->commitSizes(), (std::vector<size_t>{400, 400, 201}));
  // Every set comes before the first delete, and the hash is the very last write.
  std::vector<WriteOp> ops;
  for (const auto& c : backend->commits)
    for (const auto& w : c) ops.push_back(w.op);
  const auto firstDelete = std::find(ops.begin(), ops.end(), WriteOp::Delete);
  EXPECT_EQ(std::count(ops.begin(), firstDelete, WriteOp::Set), 500);
  EXPECT_EQ(std::count(firstDelete, ops.end(), WriteOp::Delete), 500);
  EXPECT_EQ(backend->commits.back().back().op, WriteOp::Update);
  EXPECT_EQ(backend->commits.back().back().path, "exams/big");

  EXPECT_EQ(idsIn("exams/big/questions"), toVector(fresh));
  EXPECT_EQ(idsIn("exams/big/keys"), toVector(fresh));
  // Samples indexes 0, 83, 166 and 249, so both ends of the paper are checked; each order must be
  // the index, not the 99 passed in.
  for (int i = 0; i < fresh.size(); i += 83) {
    EXPECT_TRUE(stored("exams/big/questions/" + fresh[i])["order"].identical(Value(int64_t(i))));
    EXPECT_EQ(stored("exams/big/keys/" + fresh[i])["correct"], Value(Value::List{"a", "b"}));
  }
  expectHashMatchesStoredKeys("big");
}

TEST_F(ExamServiceTest, ASaveThatFailsHalfWayLosesNoQuestionAndKeepsTheOldHash) {
  const QStringList old = idRange("o", 250);
  seedPaper("half", old);
  QList<QuestionModel> paper;
  for (const auto& id : idRange("n", 250)) paper.append(question(id));
  // With 1001 writes in batches of 400, the second batch holds the last 100 sets and the first 300
  // deletes. Failing there must leave every old document and the old hash in place, since the hash
  // is the last write.
  backend->beforeCommit = [](size_t n) {
    if (n == 2) throw CloudException("unavailable", "The store is unavailable (test).");
  };
  // An empty key map gives every new question an empty key list.
  EXPECT_EQ(cloudCodeOf(service.saveQuestions("half", paper, {})), "unavailable");
  EXPECT_EQ(backend->commitSizes().size(), 2u);  // nothing after the failed batch

  for (const auto& id : old) {
    ASSERT_TRUE(exists("exams/half/questions/" + id)) << id.toStdString();
    ASSERT_TRUE(exists("exams/half/keys/" + id)) << id.toStdString();
  }
  EXPECT_EQ(stored("exams/half")["keyHash"], Value("old-hash"));

  // Saving again repairs it.
  backend->beforeCommit = nullptr;
  await(service.saveQuestions("half", paper, {}));
  EXPECT_EQ(idsIn("exams/half/questions"), toVector(idRange("n", 250)));
  EXPECT_EQ(idsIn("exams/half/keys"), toVector(idRange("n", 250)));
  expectHashMatchesStoredKeys("half");
}

TEST_F(ExamServiceTest, TheHashCoversExactlyTheKeysWrittenAndAShorterPaperDropsTheRest) {
  // No secret is seeded for this exam, so the first save must create one.
  seed("exams/h", {{"title", "H"}, {"status", "draft"}});
  // qc has no key entry; zz is no question of the paper.
  const AnswerKeys keys{{"qa", {"c", "a"}}, {"qb", {"b"}}, {"zz", {"a"}}};
  // All three questions are passed with order 7; they are saved with orders 0, 1 and 2, and key
  // lists are stored sorted, so c, a becomes a, c.
  await(service.saveQuestions("h", {question("qa", 7), question("qb", 7), question("qc", 7)}, keys));
  EXPECT_EQ(stored("exams/h/keys/qa")["correct"], Value(Value::List{"a", "c"}));
  EXPECT_EQ(stored("exams/h/keys/qc")["correct"], Value(Value::List{}));
  EXPECT_FALSE(exists("exams/h/keys/zz"));
  const auto loaded = await(service.loadQuestions("h"));
  ASSERT_EQ(loaded.size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(loaded[i].order, i);
  AnswerKeys expected{{"qa", {"a", "c"}}, {"qb", {"b"}}, {"qc", {}}};
  // The hash covers what was written: qc with an empty list and no zz, so a hash over the caller's
  // map would not match.
  EXPECT_EQ(stored("exams/h")["keyHash"], Value(ExamService::computeKeyHash(expected, secretOf("h"))));
  expectHashMatchesStoredKeys("h");

  // The shorter, reordered paper deletes qc and its key, and renumbers qb to 0 and qa to 1.
  await(service.saveQuestions("h", {question("qb"), question("qa")}, keys));
  EXPECT_EQ(idsIn("exams/h/questions"), (std::vector<QString>{"qa", "qb"}));
  EXPECT_EQ(idsIn("exams/h/keys"), (std::vector<QString>{"qa", "qb"}));
  EXPECT_TRUE(stored("exams/h/questions/qb")["order"].identical(Value(0)));
  EXPECT_TRUE(stored("exams/h/questions/qa")["order"].identical(Value(1)));
  expectHashMatchesStoredKeys("h");

  // Saved again unchanged: only the hash is written.
  backend->clear();
  await(service.saveQuestions("h", {question("qb"), question("qa")}, keys));
  EXPECT_EQ(backend->commitSizes(), std::vector<size_t>{1});

  // Ids that would reach other documents are refused before anything is written.
  backend->clear();
  for (const char* bad : {"", "a/b", "..", "."}) {
    EXPECT_EQ(cloudCodeOf(service.saveQuestions("h", {question(s(bad))}, {})), "invalid-argument") << bad;
  }
  // A duplicate id within one paper is refused the same way, since both questions would land on
  // one document.
  EXPECT_EQ(cloudCodeOf(service.saveQuestions("h", {question("qa"), question("qa")}, {})), "invalid-argument");
  EXPECT_TRUE(backend->commits.empty());
}

// Two editors saving a new exam's keys at once end with one secret, and both hashes are keyed
// with it; later saves keep it; another exam has its own.
TEST_F(ExamServiceTest, TheFirstKeySaveCreatesTheExamsOneSecretAndLaterSavesKeepIt) {
  seed("exams/n", {{"title", "N"}, {"status", "draft"}});
  seed("exams/m", {{"title", "M"}, {"status", "draft"}});
  const AnswerKeys keys{{"q1", {"b"}}};
  ExamService other;
  // Both saves are started before either is awaited, so two services meet the missing secret at
  // once.
  QCoro::Task<> first = service.saveQuestions("n", {question("q1")}, keys);
  QCoro::Task<> second = other.saveQuestions("n", {question("q1")}, keys);
  await(std::move(first));
  await(std::move(second));
  const QByteArray secret = secretOf("n");
  // The single secret that results must have the full kKeySecretBytes length.
  EXPECT_EQ(secret.size(), app::kKeySecretBytes);
  expectHashMatchesStoredKeys("n");

  await(service.saveQuestions("n", {question("q1"), question("q2")}, keys));
  EXPECT_EQ(secretOf("n"), secret);
  expectHashMatchesStoredKeys("n");

  await(service.saveQuestions("m", {question("q1")}, keys));
  // Exam m gets a fresh secret on its first save, so the same keys hash differently.
  EXPECT_NE(secretOf("m"), secret);
  EXPECT_NE(stored("exams/m")["keyHash"], stored("exams/n")["keyHash"]);  // same keys, other secret

  // A damaged secret is never silently replaced: the hashes it keyed would stop checking.
  seed("examSecrets/m", {{"keySecret", "short"}});
  // The malformed secret raises DocumentFormatError instead of being regenerated.
  EXPECT_THROW(await(service.saveQuestions("m", {question("q1")}, keys)), app::DocumentFormatError);
  EXPECT_EQ(stored("examSecrets/m")["keySecret"], Value("short"));
}

// A student reads the exam and its "keyHash"; the secret that would let them test guesses
// against it stays out of reach through every road of the database channel, and cannot be
// planted before the administrator's first save either.
TEST_F(ExamServiceTest, AStudentCannotReadQueryListenToOrWriteAnExamsSecret) {
  // The exam already has a secret, so reads meet a real document, and any write that got through
  // would show as a change at the end.
  seedPaper("p", {"q1"});
  seedStudent("stu1", "Asha", "SID00001");
  const Value before = stored("examSecrets/p");
  // From here on, every database call runs as the student.
  actAs("stu1");
  cloud::Firestore db;
  const cloud::CollectionReference secrets = db.collection("examSecrets");
  EXPECT_EQ(cloudCodeOf(secrets.doc("p").get()), "permission-denied");
  EXPECT_EQ(cloudCodeOf(secrets.get()), "permission-denied");
  // A 64-character value is tried on the existing secret and on an exam id with none yet, which
  // covers planting a secret before the first save.
  EXPECT_EQ(cloudCodeOf(secrets.doc("p").set({{"keySecret", QString(64, u'0')}})), "permission-denied");
  EXPECT_EQ(cloudCodeOf(secrets.doc("fresh").set({{"keySecret", QString(64, u'0')}})), "permission-denied");
  EXPECT_EQ(cloudCodeOf(secrets.doc("p").delete_()), "permission-denied");

  std::optional<QString> listenError;
  bool delivered = false;
  // The listener must get the error callback and never a snapshot; a non-cloud exception is mapped
  // to a marker string, so the check below reports it instead of failing on a missing value.
  Subscription sub = secrets.doc("p").snapshots().listen([&](const cloud::DocumentSnapshot&) { delivered = true; },
                                                         [&](std::exception_ptr e) {
                                                           try {
                                                             std::rethrow_exception(e);
                                                           } catch (const CloudException& c) {
                                                             listenError = c.code();
                                                           } catch (...) {
                                                             listenError = QStringLiteral("<other>");
                                                           }
                                                         });
  ASSERT_TRUE(runUntil([&] { return listenError.has_value(); }));
  EXPECT_EQ(*listenError, "permission-denied");
  EXPECT_FALSE(delivered);

  // The secret must be unchanged, and no secret document may appear for fresh.
  EXPECT_EQ(stored("examSecrets/p"), before);
  EXPECT_FALSE(exists("examSecrets/fresh"));
}

TEST_F(ExamServiceTest, LoadKeysRefusesAKeyThatIsNoList) {
  // A string in correct is refused outright.
  seed("exams/k", {{"title", "K"}});
  seed("exams/k/keys/q1", {{"correct", "a"}});
  EXPECT_THROW(await(service.loadKeys("k")), app::DocumentFormatError);
  // In a list, non-string entries are dropped and the stored order is kept; a key document without
  // correct loads as an empty list.
  seed("exams/k/keys/q1", {{"correct", Value::List{"b", 3, "a"}}});
  seed("exams/k/keys/q2", {});
  EXPECT_EQ(await(service.loadKeys("k")), (AnswerKeys{{"q1", {"b", "a"}}, {"q2", {}}}));
}

// ---- exam documents ---------------------------------------------------------------------------------

TEST_F(ExamServiceTest, SaveExamCreatesOrUpdatesAndKeepsWhatOthersWrote) {
  ExamModel exam;
  exam.title = "Algebra";
  exam.questionCount = 5;
  // An exam without an id is created; the service returns the new id and stamps createdAt with a
  // timestamp.
  const QString id = await(service.saveExam(exam));
  ASSERT_FALSE(id.isEmpty());
  EXPECT_EQ(stored("exams/" + id)["title"], Value("Algebra"));
  EXPECT_TRUE(stored("exams/" + id)["createdAt"].isTimestamp());

  // attemptCount is written separately, so the update below must keep fields it does not carry and
  // must not stamp createdAt again.
  await(service.setAttemptCount(id, 3));
  const Value createdAt = stored("exams/" + id)["createdAt"];
  exam.id = id;
  exam.title = "Algebra II";
  EXPECT_EQ(await(service.saveExam(exam)), id);
  const Value doc = stored("exams/" + id);
  EXPECT_EQ(doc["title"], Value("Algebra II"));
  EXPECT_EQ(doc["attemptCount"], Value(3));
  EXPECT_EQ(doc["createdAt"], createdAt);

  exam.id = "missing";
  // An id with no document is treated as an update, not a create, so the save fails with
  // not-found.
  EXPECT_EQ(cloudCodeOf(service.saveExam(exam)), "not-found");
}

TEST_F(ExamServiceTest, SingleKeyChangesAndMetadataPatches) {
  // scheduleEnd is seeded so the patch below can remove it.
  seed("exams/m", {{"title", "M"}, {"status", "draft"}, {"scheduleEnd", Value(Timestamp{1800000000, 0})}});
  await(service.setStatus("m", "published"));
  await(service.setResultsPublished("m", true));
  // A null Value in the patch removes that field; the other entries are set.
  await(service.patchExamMetadata("m", {{"scheduleEnd", Value()}, {"description", "New"}}));
  const Value doc = stored("exams/m");
  EXPECT_EQ(doc["status"], Value("published"));
  EXPECT_EQ(doc["resultsPublished"], Value(true));
  EXPECT_EQ(doc["description"], Value("New"));
  EXPECT_FALSE(doc.contains("scheduleEnd"));
  EXPECT_EQ(await(service.getExamRaw("m")).data(), doc.toMap());

  backend->clear();
  // An empty patch must not commit anything.
  await(service.patchExamMetadata("m", {}));
  EXPECT_TRUE(backend->commits.empty());
}

TEST_F(ExamServiceTest, TheListsAreNewestFirst) {
  // Three dated exams and one without createdAt; the full list must run newest first and leave the
  // undated exam out.
  seed("exams/old", {{"title", "Old"}, {"status", "published"}, {"createdAt", Value(Timestamp{100, 0})}});
  seed("exams/new", {{"title", "New"}, {"status", "draft"}, {"createdAt", Value(Timestamp{300, 0})}});
  seed("exams/mid", {{"title", "Mid"}, {"status", "published"}, {"createdAt", Value(Timestamp{200, 0})}});
  seed("exams/undated", {{"title", "Undated"}, {"status", "published"}});
  auto idsOf = [](const QList<ExamModel>& exams) {
    QStringList ids;
    for (const auto& e : exams) ids.append(e.id);
    return ids;
  };
  // first() takes the first emission of the watch stream.
  EXPECT_EQ(idsOf(await(service.watchAllExams().first())), (QStringList{"new", "mid", "old"}));
  seedStudent("stu1", "Asha");
  actAs("stu1");
  // The student's list also drops the draft.
  EXPECT_EQ(idsOf(await(service.watchPublishedExams().first())), (QStringList{"mid", "old"}));
}

TEST_F(ExamServiceTest, DeleteExamRefusesWithAttemptsUnlessForcedThenDeletesInOrder) {
  seedExam("d", 3);
  seedExam("keep", 1);
  seedAll({{"attempts/d_s1", {{"examId", "d"}, {"studentId", "s1"}, {"status", "submitted"}}},
           {"attempts/d_s2", {{"examId", "d"}, {"studentId", "s2"}, {"status", "in_progress"}}},
           {"attempts/keep_s1", {{"examId", "keep"}, {"studentId", "s1"}}},
           {"orders/d_s1", {{"examId", "d"}, {"studentId", "s1"}, {"status", "verified"}}}});
  backend->clear();
  // Both attempts of d count as submissions whatever their status, in_progress included; the
  // attempt of keep and the order do not count.
  EXPECT_EQ(refusalOf(service.deleteExam("d")),
            s("Cannot delete: this exam has 2 submission(s). Mark it as closed instead, or confirm permanent deletion."));
  EXPECT_TRUE(backend->commits.empty());

  // Forced deletion runs three commits: the exam's attempts, then an attemptCount reset to 0, then
  // the questions, keys, exam and secret, in that order.
  await(service.deleteExam("d", true));
  ASSERT_EQ(backend->commits.size(), 3u);
  auto paths = [](const std::vector<plugins::WriteSpec>& c) {
    std::vector<QString> out;
    for (const auto& w : c) out.push_back(w.path);
    return out;
  };
  EXPECT_EQ(paths(backend->commits[0]), (std::vector<QString>{"attempts/d_s1", "attempts/d_s2"}));
  EXPECT_EQ(backend->commits[1][0].op, WriteOp::Update);
  EXPECT_EQ(backend->commits[1][0].data, (Value::Map{{"attemptCount", 0}}));
  EXPECT_EQ(paths(backend->commits[2]),
            (std::vector<QString>{"exams/d/questions/q0", "exams/d/questions/q1", "exams/d/questions/q2", "exams/d/keys/q0",
                                  "exams/d/keys/q1", "exams/d/keys/q2", "exams/d", "examSecrets/d"}));
  EXPECT_FALSE(exists("exams/d"));
  EXPECT_TRUE(idsIn("exams/d/questions").empty());
  EXPECT_TRUE(idsIn("exams/d/keys").empty());
  // Orders and the attempts of other exams survive the deletion.
  EXPECT_TRUE(exists("orders/d_s1"));
  EXPECT_TRUE(exists("attempts/keep_s1"));

  // Without attempts there is nothing to refuse and no count to reset.
  backend->clear();
  seedExam("empty", 1);
  // With no attempts, no force is needed, and both the attempt commit and the count reset are
  // skipped, leaving one commit.
  await(service.deleteExam("empty"));
  EXPECT_EQ(backend->commitSizes(), std::vector<size_t>{4});  // a question, its key, the exam, its secret
  EXPECT_FALSE(exists("exams/empty"));
}

// ---- question images --------------------------------------------------------------------------------

class ImageUploadTest : public ExamServiceTest {
 protected:
  // Points uploads at the local test server with a 4096-byte reply cap, so oversized replies can
  // be tested. The settings are process-wide, which is why TearDown puts back a
  // default-constructed value.
  void SetUp() override {
    ExamServiceTest::SetUp();
    ImageHostSettings settings;
    settings.cloudName = "demo-school";
    settings.uploadPreset = "zelvano_unsigned_preset";
    settings.apiOrigin = server.origin();
    settings.timeoutMs = kHangGuardMs;
    settings.maxReplyBytes = 4096;
    ImageHostSettings::setCurrent(settings);
  }
  void TearDown() override {
    ImageHostSettings::setCurrent(ImageHostSettings{});
    ExamServiceTest::TearDown();
  }
  QString upload(QByteArray bytes) { return await(service.uploadQuestionImage(std::move(bytes))); }
  QString refusalOfUpload(QByteArray bytes) { return refusalOf(service.uploadQuestionImage(std::move(bytes))); }

  HttpTestServer server;
};

TEST_F(ImageUploadTest, AnImageOfExactlyTheLimitGoesOutAsOneMultipartPost) {
  server.reply.body = R"({"secure_url":"https://res.example.com/demo/image/upload/v1/question.jpg","width":10})";
  // The varying byte pattern makes the comparison of the file part catch truncation or reordering,
  // not just a wrong length.
  QByteArray image(int(ExamService::kMaxImageBytes), '\0');
  for (int i = 0; i < image.size(); ++i) image[i] = char(i * 7 + 3);
  EXPECT_EQ(upload(image), "https://res.example.com/demo/image/upload/v1/question.jpg");

  ASSERT_EQ(server.requests.size(), 1);
  const auto& r = server.requests[0];
  EXPECT_EQ(r.method, "POST");
  // The request path is the API version, then the cloud name, then image/upload.
  EXPECT_EQ(r.target, "/v1_1/demo-school/image/upload");
  EXPECT_TRUE(r.headers.value("content-type").startsWith("multipart/form-data"));
  const auto parts = parseMultipart(r);
  ASSERT_TRUE(parts.contains("upload_preset"));
  ASSERT_TRUE(parts.contains("file"));
  EXPECT_EQ(parts["upload_preset"].body, "zelvano_unsigned_preset");
  // The preset field must come before the file field in the body.
  EXPECT_LT(r.body.indexOf("name=\"upload_preset\""), r.body.indexOf("name=\"file\""));
  const FormPart& file = parts["file"];
  EXPECT_EQ(file.headers.value("content-type"), "application/octet-stream");
  EXPECT_TRUE(file.body == image);
  const QString disposition = QString::fromLatin1(file.headers.value("content-disposition"));
  // The file name must match question_, then digits, then 12 hex digits, then .jpg.
  EXPECT_TRUE(QRegularExpression(R"(filename="question_\d+_[0-9a-f]{12}\.jpg")").match(disposition).hasMatch())
      << disposition.toStdString();
}

TEST_F(ImageUploadTest, RepliesOtherThanAnHttpsAddressAreRefused) {
  const QString unexpected = s("Image upload failed — unexpected response.");
  struct Case {
    int status;
    QByteArray body;
    QString sentence;
  };
  // Statuses other than success report the code even with a valid body. Any 200 reply without a
  // non-empty https secure_url string in a JSON object is unexpected, including a valid reply
  // padded past the 4096-byte cap.
  const std::vector<Case> cases{
      {413, "Payload too large", s("Image upload failed (HTTP 413).")},
      {500, R"({"secure_url":"https://x.example/a.jpg"})", s("Image upload failed (HTTP 500).")},
      {200, R"({"secure_url":"http://res.example.com/a.jpg"})", unexpected},
      {200, R"j({"secure_url":"javascript:alert(1)"})j", unexpected},
      {200, R"({"secure_url":""})", unexpected},
      {200, R"({"secure_url":5})", unexpected},
      {200, R"({"url":"https://res.example.com/a.jpg"})", unexpected},
      {200, R"(["https://res.example.com/a.jpg"])", unexpected},
      {200, "<html>gateway</html>", unexpected},
      {200, R"({"secure_url":"https://res.example.com/a.jpg","pad":")" + QByteArray(8000, 'x') + "\"}", unexpected},
  };
  for (const auto& c : cases) {
    // Labels each failure with the start of the reply body.
    SCOPED_TRACE(c.body.left(60).toStdString());
    server.reply.status = c.status;
    server.reply.body = c.body;
    EXPECT_EQ(refusalOfUpload("jpeg bytes"), c.sentence);
  }
}

TEST_F(ImageUploadTest, RefusalsBeforeAnyRequest) {
  // One byte over kMaxImageBytes is refused before any request is made.
  EXPECT_EQ(refusalOfUpload(QByteArray(int(ExamService::kMaxImageBytes) + 1, 'x')),
            s("Image is larger than 5 MB — pick a smaller one."));
  // A file is judged by its size before it is read.
  const QString path = dir.filePath("big.jpg");
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file only needs the size; its content is never read.
    ASSERT_TRUE(f.resize(ExamService::kMaxImageBytes + 1));
  }
  EXPECT_EQ(refusalOf(service.uploadQuestionImageFile(path)), s("Image is larger than 5 MB — pick a smaller one."));
  // A missing file gets its own sentence rather than the size refusal.
  EXPECT_EQ(refusalOf(service.uploadQuestionImageFile(dir.filePath("absent.jpg"))), s("The image file could not be read."));

  struct Setting {
    const char* name;
    QString cloudName, preset;
    QUrl origin;
  };
  // Each setting must be judged unusable without connecting: a missing name or preset, a cloud
  // name that would change the URL path, plain http to another host, or an origin that carries a
  // path.
  const std::vector<Setting> unusable{
      {"no cloud name", "", "preset", server.origin()},
      {"no preset", "demo", "", server.origin()},
      {"cloud name with a path", "demo/../x", "preset", server.origin()},
      {"plain http to another machine", "demo", "preset", QUrl("http://api.example.com")},
      {"origin with a path", "demo", "preset", QUrl("https://api.example.com/v2")},
  };
  for (const auto& u : unusable) {
    SCOPED_TRACE(u.name);
    ImageHostSettings settings;
    settings.cloudName = u.cloudName;
    settings.uploadPreset = u.preset;
    settings.apiOrigin = u.origin;
    ImageHostSettings::setCurrent(settings);
    EXPECT_EQ(refusalOfUpload("jpeg bytes"), s("Image upload is not set up on this installation."));
  }
  // Zero connections shows that none of the refusals in this test reached the server.
  EXPECT_EQ(server.connections, 0);
}

TEST_F(ImageUploadTest, AHostThatNeverAnswersTimesOut) {
  ImageHostSettings settings = ImageHostSettings::current();
  settings.timeoutMs = 300;
  ImageHostSettings::setCurrent(settings);
  // silent makes the server take the request and never reply; with timeoutMs at 300 the upload
  // must fail with deadline-exceeded after exactly one request.
  server.reply.silent = true;
  EXPECT_EQ(cloudCodeOf(service.uploadQuestionImage("jpeg bytes")), "deadline-exceeded");
  EXPECT_EQ(server.requests.size(), 1);
}

}  // namespace
}  // namespace zel::test
