#pragma once
// The services' world in a temporary folder: a real store behind the real database plug-in,
// reached through the default cloud app's messenger, the caller switchable between an
// administrator and students, and the machine's key-value store in the same folder.
//
// Between the plug-in and the store sits a tracing backend: tests see every read, query and
// commit that passed the access rules (with its writes) and can make chosen commits fail.
#include <QCoro/QCoroTask>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/value.h"
#include "platform/engine/messenger.h"
#include "platform/plugins/database_backend.h"
#include "platform/plugins/database_plugin.h"
#include "platform/plugins/embedded_backend.h"

namespace zel::test {

class TracingBackend : public plugins::DatabaseBackend {
 public:
  explicit TracingBackend(std::shared_ptr<plugins::DatabaseBackend> inner) : inner_(std::move(inner)) {}

  void validateDocumentPath(const QString& path) const override { inner_->validateDocumentPath(path); }
  void validateCollectionPath(const QString& path) const override { inner_->validateCollectionPath(path); }
  plugins::StoredDocument get(const QString& path) override;
  std::vector<plugins::StoredDocument> query(const plugins::QuerySpec& q) override;
  Value aggregate(const plugins::QuerySpec& q, plugins::AggregateKind kind, const QString& field) override {
    return inner_->aggregate(q, kind, field);
  }
  Timestamp commit(const std::vector<plugins::WriteSpec>& writes, const plugins::CommitGuard& guard) override;
  Cancel listenDocument(const QString& path, std::function<void(const plugins::StoredDocument&)> onSnapshot,
                        ErrorCallback onError) override {
    return inner_->listenDocument(path, std::move(onSnapshot), std::move(onError));
  }
  Cancel listenQuery(const plugins::QuerySpec& q,
                     std::function<void(const std::vector<plugins::StoredDocument>&)> onSnapshot,
                     ErrorCallback onError) override {
    return inner_->listenQuery(q, std::move(onSnapshot), std::move(onError));
  }
  QString newDocumentId() override { return inner_->newDocumentId(); }

  // What reached the store, in order: the requests the plug-in served and the reads its
  // access rules made for them.
  std::vector<QString> reads;    // document paths of single reads
  std::vector<QString> queries;  // collection paths
  std::vector<std::vector<plugins::WriteSpec>> commits;  // failed ones included

  // Called with the 1-based number of each commit before it is applied; throwing from it
  // fails that commit (nothing of it is written).
  std::function<void(size_t commitNumber)> beforeCommit;
  // Called with the collection of each query before it runs (to change the store meanwhile).
  std::function<void(const QString& collection)> beforeQuery;

  // Number of writes of each commit, leaving out a transaction's read checks.
  std::vector<size_t> commitSizes() const;
  void clear();

 private:
  std::shared_ptr<plugins::DatabaseBackend> inner_;
};

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The signed-in identity of the next requests ("" = signed out).
  void actAs(const QString& uid);

  // Straight into the store, past the rules and the trace.
  void seed(const QString& path, const Value::Map& data);
  void seedAll(const std::vector<std::pair<QString, Value::Map>>& docs);
  void seedAdmin(const QString& uid = QString::fromLatin1(kAdmin));
  void seedStudent(const QString& uid, const QString& name, const QString& rollNo = {});
  // An exam with `questions` questions "q0", "q1", ... (options "a".."d" in that order, key
  // ["a"], 1 mark each) and "questionCount" to match; `fields` add to or replace the exam's
  // defaults (published, free, no schedule, no shuffling).
  void seedExam(const QString& examId, int questions, const Value::Map& fields = {});

  // A document's data as stored; null when it does not exist.
  Value stored(const QString& path) const;
  bool exists(const QString& path) const { return !stored(path).isNull(); }
  // Ids of a collection's documents, ascending.
  std::vector<QString> idsIn(const QString& collection) const;

  static constexpr const char* kAdmin = "admin1";

  QTemporaryDir dir;
  std::shared_ptr<plugins::EmbeddedBackend> store;
  std::shared_ptr<TracingBackend> backend;
  std::unique_ptr<engine::Messenger> messenger;
  std::unique_ptr<plugins::DatabasePlugin> plugin;
};

// The sentence of the AppException a task throws, or "" when it completes. Other exceptions
// pass through.
template <typename T>
QString refusalOf(QCoro::Task<T> task);
QString refusalOf(QCoro::Task<> task);

// The code of the CloudException a task throws, or "" when it completes.
template <typename T>
QString cloudCodeOf(QCoro::Task<T> task);
QString cloudCodeOf(QCoro::Task<> task);

}  // namespace zel::test

#include "support/test_support.h"
#include "platform/base/errors.h"

namespace zel::test {

template <typename T>
QString refusalOf(QCoro::Task<T> task) {
  try {
    await(std::move(task));
  } catch (const AppException& e) {
    return e.sentence();
  }
  return {};
}

template <typename T>
QString cloudCodeOf(QCoro::Task<T> task) {
  try {
    await(std::move(task));
  } catch (const CloudException& e) {
    return e.code();
  }
  return {};
}

}  // namespace zel::test
