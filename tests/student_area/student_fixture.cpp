/*
 * Sets up the student-area fixture and seeds the test store with user profiles, exams and
 * attempts, each built from fixed defaults that an extra map can override.
 */
#include "student_fixture.h"

#include <QLabel>

namespace zel::test::student {

void StudentFixture::SetUp() {
  open({.identity = true, .appContainer = true});
  // Swaps in a factory that records the exam id in opened and returns a label instead of the real
  // page; the old factory is kept for TearDown.
  previousFactory = app::setExamDetailFactory([this](const app::ExamModel& exam) -> QWidget* {
    opened << exam.id;
    return new QLabel(QStringLiteral("exam page ") + exam.title);
  });
}

void StudentFixture::TearDown() {
  app::setExamDetailFactory(previousFactory);
  // The old factory goes back first, then queued events get a pump before the world closes.
  pump(10);
  close();
}

QString StudentFixture::addStudent(const QString& email, const QString& name, std::optional<QString> currentClass) {
  const identity::Account a = makeAccount(email, QString::fromLatin1(kPassword), name);
  Value::Map profile{{"name", name},          {"email", email},
                     {"role", "student"},     {"rollNo", "ZEL-0001"},
                     {"isActive", true},      {"onboardingCompleted", true},
                     {"createdAt", Value(at(0))}};
  if (currentClass) profile["currentClass"] = *currentClass;
  seed("users/" + a.uid, profile);
  return a.uid;
}

void StudentFixture::addExam(const QString& id, const QString& title, const QString& folder, const QString& examType,
                             int64_t questions, int age, Value::Map extra) {
  Value::Map exam{{"title", title},
                  {"description", QStringLiteral("About ") + title},
                  {"durationMin", int64_t(90)},
                  {"totalMarks", 100.0},
                  {"passMarks", 40.0},
                  {"priceInr", int64_t(0)},
                  {"resultMode", "immediate"},
                  {"status", "published"},
                  {"resultsPublished", false},
                  {"questionCount", questions},
                  {"folder", folder},
                  {"examType", examType},
                  {"createdAt", Value(at(1000 - age))}};
  // extra is applied after the defaults, so its keys replace them.
  for (auto& [k, v] : extra) exam[k] = v;
  seed("exams/" + id, exam);
}

void StudentFixture::addAttempt(const QString& examId, const QString& uid, bool inProgress, int startedAge,
                                Value::Map extra) {
  Value::Map attempt{{"examId", examId},
                     {"studentId", uid},
                     {"studentName", "Asha"},
                     {"status", inProgress ? "in_progress" : "submitted"},
                     {"startedAt", Value(at(2000 - startedAge))}};
  // Only finished attempts get submittedAt, 100 seconds after their startedAt.
  if (!inProgress) attempt["submittedAt"] = Value(at(2100 - startedAge));
  for (auto& [k, v] : extra) attempt[k] = v;
  // The document id is examId_uid, so seeding the same exam and student twice writes the same
  // path.
  seed("attempts/" + examId + "_" + uid, attempt);
}

}  // namespace zel::test::student
