/*
 * Sets up each admin-service test over a temporary on-disk embedded store, wrapped by a
 * RecordingBackend that the database plug-in writes through, with the cloud app routed to the
 * test's messenger. SetUp seeds one active administrator profile and signs in as it. Seeding
 * commits straight to the store, so seeded data never shows up in the recorded commits.
 */
#include "admin_fixture.h"

#include "platform/base/errors.h"
#include "platform/cloud/cloud_app.h"
#include "support/test_support.h"

namespace zel::test::admin {

Timestamp RecordingBackend::commit(const std::vector<plugins::WriteSpec>& writes, const plugins::CommitGuard& guard) {
  // The size is recorded before the failure check, so a refused commit is still counted, and
  // failCommit numbers it from 1.
  commits.push_back(writes.size());
  if (failCommit && commits.size() == *failCommit)
    throw CloudException(QStringLiteral("unavailable"), QStringLiteral("The store is unavailable (test)."));
  return inner_->commit(writes, guard);
}

void AdminFixture::SetUp() {
  ASSERT_TRUE(dir.isValid());
  store = plugins::EmbeddedBackend::open(dir.filePath(QStringLiteral("store.db")));
  backend = std::make_shared<RecordingBackend>(store);
  messenger = std::make_unique<engine::Messenger>();
  plugin = std::make_unique<plugins::DatabasePlugin>(messenger.get(), backend);
  cloud::CloudApp::useMessenger(messenger.get());
  seed(QStringLiteral("users/admin1"), {{"name", "Admin"}, {"role", "admin"}, {"isActive", true}});
  signIn(QString::fromLatin1(kAdmin));
}

void AdminFixture::TearDown() {
  // The plug-in and messenger are released before the pump, and the backend and store only after
  // it.
  plugin.reset();
  messenger.reset();
  pump(10);
  backend.reset();
  store.reset();
}

void AdminFixture::signIn(const QString& uid) { plugin->setCaller(uid); }

void AdminFixture::seed(const QString& path, const Value::Map& data) { seedAll({{path, data}}); }

void AdminFixture::seedAll(const std::vector<std::pair<QString, Value::Map>>& docs) {
  // Each commit holds at most 400 writes: 900 documents go out as 400, 400 and 100.
  constexpr size_t kChunk = 400;
  for (size_t i = 0; i < docs.size(); i += kChunk) {
    std::vector<plugins::WriteSpec> writes;
    for (size_t j = i; j < std::min(docs.size(), i + kChunk); ++j)
      writes.push_back({plugins::WriteOp::Set, docs[j].first, docs[j].second, {}});
    store->commit(writes, {});
  }
}

plugins::StoredDocument AdminFixture::stored(const QString& path) const { return store->get(path); }

std::string sentenceOf(QCoro::Task<> task) {
  // Only AppException is caught, so any other exception still reaches the test.
  try {
    await(std::move(task));
  } catch (const AppException& e) {
    return e.sentence().toStdString();
  }
  return {};
}

}  // namespace zel::test::admin
