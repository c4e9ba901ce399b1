/*
 * Prepares each test by opening the test world with its key-value store, writing an administrator
 * user and acting as that user. The seeders then write user and exam documents through seed and
 * seedAll. seedExam gathers the exam document and, for each question, a question document and a
 * key document, and writes them all in one seedAll call. The questions are numbered from zero.
 */
#include "service_fixture.h"

namespace zel::test {

void ServiceFixture::SetUp() {
  open({.keyValueStore = true});
  seedAdmin();
  actAs(QString::fromLatin1(kAdmin));
}

void ServiceFixture::seedAdmin(const QString& uid) {
  seed(QStringLiteral("users/") + uid, {{"name", "Admin"}, {"role", "admin"}, {"isActive", true}});
}

void ServiceFixture::seedStudent(const QString& uid, const QString& name, const QString& rollNo) {
  Value::Map user{{"name", name}, {"role", "student"}, {"isActive", true}};
  // The roll number is written only when it is non-empty, so a student seeded without one has no
  // "rollNo" field at all rather than an empty one.
  if (!rollNo.isEmpty()) user["rollNo"] = Value(rollNo);
  seed(QStringLiteral("users/") + uid, user);
}

void ServiceFixture::seedExam(const QString& examId, int questions, const Value::Map& fields) {
  Value::Map exam{{"title", examId},       {"status", "published"},       {"priceInr", 0},
                  {"questionCount", questions}, {"durationMin", 30},     {"resultMode", "immediate"},
                  {"createdAt", Value(Timestamp{1700000000, 0})}};
  // Caller fields overwrite the defaults one key at a time. For example, {"status", "draft"}
  // replaces "published" and the other defaults stay.
  for (const auto& [k, v] : fields) exam[k] = v;
  Docs docs{{QStringLiteral("exams/") + examId, exam}};
  const QString base = QStringLiteral("exams/") + examId;
  // With questions = 2 this adds questions/q0, keys/q0, questions/q1 and keys/q1 after the exam,
  // five documents in all. With zero or a negative count, only the exam document is written.
  for (int i = 0; i < questions; ++i) {
    const QString id = QStringLiteral("q%1").arg(i);
    Value::List options;
    for (const char* o : {"a", "b", "c", "d"})
      options.push_back(Value(Value::Map{{"id", o}, {"text", QStringLiteral("option %1").arg(QLatin1String(o))}}));
    docs.push_back({base + QStringLiteral("/questions/") + id,
                    {{"order", i}, {"type", "mcq"}, {"text", QStringLiteral("Question %1").arg(i)}, {"marks", 1.0},
                     {"options", Value(std::move(options))}}});
    docs.push_back({base + QStringLiteral("/keys/") + id, {{"correct", Value::List{"a"}}}});
  }
  seedAll(docs);
}

}  // namespace zel::test
