// A few exams followed by id over the real plug-ins and rules, signed in as a student.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QStringList>

#include "app/providers/exam_watch.h"
#include "platform/cloud/firestore.h"
#include "providers_fixture.h"

namespace zel::test::providers {
namespace {

class ExamWatchTest : public ProvidersFixture {
 protected:
  void SetUp() override {
    ProvidersFixture::SetUp();
    ann = addStudent("ann@example.com", "Ann");
    seed("exams/e1", exam("Mock 1", "published"));
    seed("exams/e2", exam("Mock 2", "published"));
    // A draft Ann never took: the rules refuse it.
    seed("exams/d1", exam("Draft", "draft"));
    // Removed after Ann took it: her attempt lets her learn that it is gone.
    seed("attempts/r1_" + ann, {{"examId", "r1"}, {"studentId", ann}, {"status", "submitted"},
                                {"startedAt", Value(at(10))}});
    signIn("ann@example.com");
  }

  static Value::Map exam(const QString& title, const QString& status) {
    return {{"title", title}, {"status", status}, {"createdAt", Value(at(1))}};
  }
  QString titleOf(const app::ExamWatch& watch, const QString& id) {
    const app::ExamModel* e = watch.find(id);
    return e ? e->title : QString();
  }

  QString ann;
};

TEST_F(ExamWatchTest, EachFollowedIdSettlesAsTheStoreAndRulesSay) {
  app::ExamWatch watch(cloud::Firestore::instance());
  QSignalSpy changed(&watch, &app::ExamWatch::changed);
  watch.follow({"e1", "r1", "d1", "../users/x", "e1"});
  EXPECT_TRUE(watch.waiting());
  ASSERT_TRUE(runUntil([&] { return !watch.waiting(); }));
  // The first answers are told once, together.
  EXPECT_EQ(changed.count(), 1);

  struct Case {
    const char* id;
    QString title;  // empty: no exam
    bool gone;
  };
  const Case cases[] = {
      {"e1", "Mock 1", false},
      {"r1", "", true},          // no such exam
      {"d1", "", false},         // refused: drawn without its exam
      {"../users/x", "", true},  // names no exam; never read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_TRUE(watch.settled(c.id));
    EXPECT_EQ(titleOf(watch, c.id), c.title);
    EXPECT_EQ(watch.gone(c.id), c.gone);
  }
}

TEST_F(ExamWatchTest, FollowsChangesLiveAndLetsGoOfExamsNoLongerNamed) {
  app::ExamWatch watch(cloud::Firestore::instance());
  QSignalSpy changed(&watch, &app::ExamWatch::changed);
  watch.follow({"e1", "e2"});
  ASSERT_TRUE(runUntil([&] { return !watch.waiting(); }));

  // An administrator edits a followed exam: it shows without asking again.
  seed("exams/e1", exam("Mock 1, revised", "published"));
  ASSERT_TRUE(runUntil([&] { return titleOf(watch, "e1") == "Mock 1, revised"; }));
  EXPECT_EQ(changed.count(), 2);

  // e1's card went away: e1 is let go; e2 stays followed without being read again.
  watch.follow({"e2"});
  EXPECT_FALSE(watch.waiting());
  EXPECT_EQ(watch.followed(), QStringList{"e2"});
  EXPECT_EQ(watch.find("e1"), nullptr);
  seed("exams/e1", exam("Mock 1, third", "published"));
  seed("exams/e2", exam("Mock 2, revised", "published"));
  ASSERT_TRUE(runUntil([&] { return titleOf(watch, "e2") == "Mock 2, revised"; }));
  // e1 changed first and was not delivered.
  EXPECT_EQ(watch.find("e1"), nullptr);
  EXPECT_FALSE(watch.settled("e1"));

  // A refresh listens again.
  watch.restart();
  EXPECT_TRUE(watch.waiting());
  ASSERT_TRUE(runUntil([&] { return !watch.waiting(); }));
  EXPECT_EQ(titleOf(watch, "e2"), "Mock 2, revised");
}

}  // namespace
}  // namespace zel::test::providers
