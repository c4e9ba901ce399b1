/*
 * Runs the demo exam seeding service against the real store with an administrator signed in. The
 * first run creates the published demo exam. A second run replaces it and keeps the
 * administrator's edits, the question ids and the key hash. Seeding is refused once an attempt
 * exists, and then nothing changes. Another exam with the same title is left alone, and two
 * services seeding at once leave one exam.
 */
#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "app/services/demo_exam_service.h"

namespace zel::test::adminresults {
namespace {

using app::DemoExamService;

class DemoSeedTest : public AdminFixture {
 protected:
  QString demoPath() const { return QStringLiteral("exams/") + QString::fromLatin1(DemoExamService::kExamId); }
  // The ids of the demo paper's questions, which the tests compare across runs.
  std::vector<QString> demoQuestionIds() const { return idsIn(demoPath() + QStringLiteral("/questions")); }
  void SetUp() override {
    AdminFixture::SetUp();
    service.emplace();
  }
  // Made once the world is open: the service binds the default cloud app's database.
  std::optional<DemoExamService> service;
};

TEST_F(DemoSeedTest, RunTwiceGivesOnePublishedExamWithTheSamePaper) {
  EXPECT_EQ(await(service->seed()), DemoExamService::Outcome::created);
  const auto firstIds = demoQuestionIds();
  const Value firstHash = document(demoPath()).field("keyHash");
  // An administrator edits the stored exam between the two runs; the second run keeps that.
  seed(demoPath(), [&] {
    // The stored exam is copied and only its description changes, so the second run can be checked
    // for keeping an edit it did not make.
    Value::Map m = *storedMap(demoPath());
    m["description"] = Value("Edited by the office");
    return m;
  }());

  EXPECT_EQ(await(service->seed()), DemoExamService::Outcome::replaced);
  // Only the demo exam exists under "exams", so the replacing run neither adds a second exam nor
  // moves it to a new id.
  EXPECT_EQ(idsIn(QStringLiteral("exams")), std::vector<QString>{QString::fromLatin1(DemoExamService::kExamId)});
  EXPECT_EQ(demoQuestionIds(), firstIds);
  EXPECT_EQ(firstIds.size(), 4u);
  const auto exam = document(demoPath());
  EXPECT_EQ(exam.field("status"), Value("published"));
  EXPECT_EQ(exam.field("questionCount"), Value(int64_t(4)));
  EXPECT_EQ(exam.field("title"), Value("General Knowledge Quiz (Demo)"));
  EXPECT_EQ(exam.field("description"), Value("Edited by the office"));
  EXPECT_EQ(exam.field("keyHash"), firstHash);
  // The correct option ids, taken in the order of firstIds: three questions whose answer is "b",
  // and one that takes a, b and d together.
  const QStringList expectedKeys[] = {{"b"}, {"b"}, {"b"}, {"a", "b", "d"}};
  for (size_t i = 0; i < firstIds.size(); ++i) {
    Value::List want;
    for (const QString& k : expectedKeys[i]) want.push_back(Value(k));
    EXPECT_EQ(document(demoPath() + "/keys/" + firstIds[i]).field("correct"), Value(want)) << i;
  }
}

TEST_F(DemoSeedTest, RefusedOnceStudentsHaveAttemptsAndNothingChanges) {
  await(service->seed());
  // With a count of 1 the single attempt is s00000, which is submitted, answering demo_q0 with
  // "a".
  addAttempts(QString::fromLatin1(DemoExamService::kExamId), 1, {{"demo_q0", Value(Value::List{Value("a")})}});
  // The question is overwritten so the test can see that a refused run leaves the stored paper as
  // it was.
  seed(demoPath() + "/questions/demo_q0", {{"order", 0}, {"type", "mcq"}, {"text", "Edited question"}});
  const auto before = document(demoPath());

  // The refusal carries the service's own kHasAttempts message, not an outcome.
  EXPECT_EQ(refusalOf(service->seed()), QString::fromUtf8(DemoExamService::kHasAttempts));
  EXPECT_EQ(document(demoPath() + "/questions/demo_q0").field("text"), Value("Edited question"));
  EXPECT_EQ(document(demoPath()).data, before.data);
}

TEST_F(DemoSeedTest, NeverTouchesAnotherExamOfTheSameTitle) {
  // Same title, different id: the service must find its exam by kExamId, so this exam keeps its
  // ten questions and its one hand-written question.
  seed("exams/handmade", {{"title", "General Knowledge Quiz (Demo)"},
                          {"status", "published"},
                          {"questionCount", 10},
                          {"createdAt", Value(Timestamp{1700000000, 0})}});
  seed("exams/handmade/questions/q1", {{"order", 0}, {"text", "Hand-written"}});
  EXPECT_EQ(await(service->seed()), DemoExamService::Outcome::created);
  EXPECT_EQ(document("exams/handmade").field("questionCount"), Value(int64_t(10)));
  EXPECT_EQ(idsIn("exams/handmade/questions"), std::vector<QString>{"q1"});
}

TEST_F(DemoSeedTest, TwoAdministratorsSeedingAtOnceMakeOneExam) {
  // A second service made on its own, and both seeds start before either is awaited, so the two
  // runs overlap in the store.
  DemoExamService other;
  auto first = service->seed();
  auto second = other.seed();
  const auto a = await(std::move(first));
  const auto b = await(std::move(second));
  EXPECT_NE(a, b);  // one created it, the other found it
  // One exam with four questions, published, whichever run came first.
  EXPECT_EQ(idsIn(QStringLiteral("exams")).size(), 1u);
  EXPECT_EQ(demoQuestionIds().size(), 4u);
  EXPECT_EQ(document(demoPath()).field("status"), Value("published"));
}

}  // namespace
}  // namespace zel::test::adminresults
