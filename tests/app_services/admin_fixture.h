#pragma once
// A real store behind the real database plug-in, reached by the services through the default
// cloud app, with the caller switchable between an administrator and students. The store sits
// behind a thin recording backend so that tests can see each commit the plug-in passes on (how
// many writes it carried) and make one of them fail.
#include <QCoro/QCoroTask>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/value.h"
#include "platform/engine/messenger.h"
#include "platform/plugins/database_backend.h"
#include "platform/plugins/database_plugin.h"
#include "platform/plugins/embedded_backend.h"

namespace zel::test::admin {

// Passes everything to the store; records the size of each commit; can fail one commit.
class RecordingBackend : public plugins::DatabaseBackend {
 public:
  explicit RecordingBackend(std::shared_ptr<plugins::DatabaseBackend> inner) : inner_(std::move(inner)) {}

  void validateDocumentPath(const QString& path) const override { inner_->validateDocumentPath(path); }
  void validateCollectionPath(const QString& path) const override { inner_->validateCollectionPath(path); }
  plugins::StoredDocument get(const QString& path) override { return inner_->get(path); }
  std::vector<plugins::StoredDocument> query(const plugins::QuerySpec& q) override {
    queries.push_back(q.collection);
    return inner_->query(q);
  }
  Value aggregate(const plugins::QuerySpec& q, plugins::AggregateKind kind, const QString& field) override {
    return inner_->aggregate(q, kind, field);
  }
  Timestamp commit(const std::vector<plugins::WriteSpec>& writes, const plugins::CommitGuard& guard) override;
  Cancel listenDocument(const QString& path, std::function<void(const plugins::StoredDocument&)> onSnapshot,
                        ErrorCallback onError) override {
    return inner_->listenDocument(path, std::move(onSnapshot), std::move(onError));
  }
  Cancel listenQuery(const plugins::QuerySpec& q, std::function<void(const std::vector<plugins::StoredDocument>&)> onSnapshot,
                     ErrorCallback onError) override {
    return inner_->listenQuery(q, std::move(onSnapshot), std::move(onError));
  }
  QString newDocumentId() override { return inner_->newDocumentId(); }

  // Collections of the queries that reached the store, in order.
  std::vector<QString> queries;
  // Write counts of the commits that reached the store (failed ones included).
  std::vector<size_t> commits;
  // 1-based number (counted in `commits`) of a commit to refuse with "unavailable".
  std::optional<size_t> failCommit;

 private:
  std::shared_ptr<plugins::DatabaseBackend> inner_;
};

class AdminFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The signed-in identity for the next requests ("" = signed out).
  void signIn(const QString& uid);
  // Writes documents straight into the store, past the rules and the recording.
  void seed(const QString& path, const Value::Map& data);
  void seedAll(const std::vector<std::pair<QString, Value::Map>>& docs);
  // A document as stored.
  plugins::StoredDocument stored(const QString& path) const;
  bool exists(const QString& path) const { return stored(path).exists; }

  static constexpr const char* kAdmin = "admin1";

  QTemporaryDir dir;
  std::shared_ptr<plugins::EmbeddedBackend> store;
  std::shared_ptr<RecordingBackend> backend;
  std::unique_ptr<engine::Messenger> messenger;
  std::unique_ptr<plugins::DatabasePlugin> plugin;
};

// The text of an AppException thrown by task, or "" when it completes.
std::string sentenceOf(QCoro::Task<> task);

}  // namespace zel::test::admin
