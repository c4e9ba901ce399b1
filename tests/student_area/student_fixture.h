#pragma once
// The student tabs over the real plug-ins: a store behind the database plug-in and an identity
// service behind the authentication plug-in, reached through the default cloud app, with a
// fresh provider container per test. Opening an exam's page is recorded, not performed.
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "app/models/exam_model.h"
#include "app/screens/student/student_routes.h"
#include "platform/base/value.h"
#include "platform/engine/messenger.h"
#include "platform/identity/identity_service.h"
#include "platform/plugins/auth_plugin.h"
#include "platform/plugins/database_plugin.h"
#include "platform/plugins/embedded_backend.h"
#include "platform/state/provider_container.h"
#include "support/test_support.h"

namespace zel::test::student {

class StudentFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes straight into the store, past the access rules.
  void seed(const QString& path, const Value::Map& data);
  std::optional<Value::Map> stored(const QString& path);
  // A student account with a profile (class optional); returns the uid.
  QString addStudent(const QString& email, const QString& name, std::optional<QString> currentClass = std::nullopt);
  void signIn(const QString& email);

  // A published exam; `age` seconds older than the newest.
  void addExam(const QString& id, const QString& title, const QString& folder, const QString& examType = {},
               int64_t questions = 10, int age = 0, Value::Map extra = {});
  void addAttempt(const QString& examId, const QString& uid, bool inProgress, int startedAge, Value::Map extra = {});

  static Timestamp at(int64_t seconds) { return Timestamp{1700000000 + seconds, 0}; }
  static constexpr char kPassword[] = "test-pass-1";

  QTemporaryDir dir;
  std::shared_ptr<plugins::EmbeddedBackend> store;
  std::shared_ptr<identity::IdentityService> identity;
  std::unique_ptr<engine::Messenger> messenger;
  std::unique_ptr<plugins::DatabasePlugin> database;
  std::unique_ptr<plugins::AuthPlugin> auth;
  std::unique_ptr<state::ProviderContainer> container;
  std::unique_ptr<state::ScopedAppContainer> scope;
  app::ExamDetailFactory previousFactory;
  QStringList opened;  // ids of the exams whose page a card opened
};

}  // namespace zel::test::student
