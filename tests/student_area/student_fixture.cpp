#include "student_fixture.h"

#include <QLabel>

#include "platform/cloud/auth.h"
#include "platform/cloud/cloud_app.h"

namespace zel::test::student {

void StudentFixture::SetUp() {
  ASSERT_TRUE(dir.isValid());
  store = plugins::EmbeddedBackend::open(dir.filePath(QStringLiteral("store.db")));
  identity::IdentityOptions o;
  o.folder = dir.filePath(QStringLiteral("identity"));
  o.passwordCost = identity::PasswordCost::minimal();
  identity = std::make_shared<identity::IdentityService>(o);
  messenger = std::make_unique<engine::Messenger>();
  database = std::make_unique<plugins::DatabasePlugin>(messenger.get(), store);
  auth = std::make_unique<plugins::AuthPlugin>(messenger.get());
  auth->setCallerHook([this](const QString& uid) { database->setCaller(uid); });
  auth->attach(identity);
  cloud::CloudApp::useMessenger(messenger.get());
  container = std::make_unique<state::ProviderContainer>();
  scope = std::make_unique<state::ScopedAppContainer>(*container);
  previousFactory = app::setExamDetailFactory([this](const app::ExamModel& exam) -> QWidget* {
    opened << exam.id;
    return new QLabel(QStringLiteral("exam page ") + exam.title);
  });
}

void StudentFixture::TearDown() {
  app::setExamDetailFactory(previousFactory);
  pump(10);
  scope.reset();
  container.reset();
  pump(10);
  auth.reset();
  database.reset();
  messenger.reset();
  pump(20);
  identity.reset();
  store.reset();
}

void StudentFixture::seed(const QString& path, const Value::Map& data) {
  store->commit({{plugins::WriteOp::Set, path, data, {}}}, {});
}

std::optional<Value::Map> StudentFixture::stored(const QString& path) {
  const plugins::StoredDocument doc = store->get(path);
  if (!doc.exists) return std::nullopt;
  return doc.data;
}

QString StudentFixture::addStudent(const QString& email, const QString& name, std::optional<QString> currentClass) {
  const identity::Account a = identity->createAccount(email, kPassword, name);
  Value::Map profile{{"name", name},          {"email", email},
                     {"role", "student"},     {"rollNo", "ZEL-0001"},
                     {"isActive", true},      {"onboardingCompleted", true},
                     {"createdAt", Value(at(0))}};
  if (currentClass) profile["currentClass"] = *currentClass;
  seed("users/" + a.uid, profile);
  return a.uid;
}

void StudentFixture::signIn(const QString& email) {
  await(cloud::Auth::instance().signInWithEmailAndPassword(email, kPassword));
  const auto account = identity->accountByEmail(email);
  ASSERT_TRUE(account);
  ASSERT_TRUE(runUntil([&] { return database->caller() == account->uid; }));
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
  if (!inProgress) attempt["submittedAt"] = Value(at(2100 - startedAge));
  for (auto& [k, v] : extra) attempt[k] = v;
  seed("attempts/" + examId + "_" + uid, attempt);
}

}  // namespace zel::test::student
