#pragma once
// The student tabs over the real plug-ins (see harness/test_world.h) with a fresh app provider
// container per test. Opening an exam's page is recorded, not performed.
#include <QStringList>
#include <gtest/gtest.h>

#include <optional>

#include "app/models/exam_model.h"
#include "app/screens/student/student_routes.h"
#include "harness/test_world.h"
#include "support/test_support.h"

namespace zel::test::student {

class StudentFixture : public ::testing::Test, public TestWorld {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A student account with a profile (class optional); returns the uid.
  QString addStudent(const QString& email, const QString& name, std::optional<QString> currentClass = std::nullopt);
  void signIn(const QString& email) { TestWorld::signIn(email, QString::fromLatin1(kPassword)); }

  // A published exam; `age` seconds older than the newest.
  void addExam(const QString& id, const QString& title, const QString& folder, const QString& examType = {},
               int64_t questions = 10, int age = 0, Value::Map extra = {});
  void addAttempt(const QString& examId, const QString& uid, bool inProgress, int startedAge, Value::Map extra = {});

  static Timestamp at(int64_t seconds) { return Timestamp{1700000000 + seconds, 0}; }
  static constexpr char kPassword[] = "test-pass-1";

  app::ExamDetailFactory previousFactory;
  QStringList opened;  // ids of the exams whose page a card opened
};

}  // namespace zel::test::student
