#pragma once
// The store as the database plug-in sees it, with a trace of what reached it and switches for
// the faults tests need: chosen commits, reads or aggregates that fail, listens that never
// answer. Everything else passes straight to the inner backend.
#include <QString>

#include <atomic>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/value.h"
#include "platform/plugins/database_backend.h"

namespace zel::test {

// Passes every call to the inner backend; a base for wrappers that change only a few calls.
class ForwardingBackend : public plugins::DatabaseBackend {
 public:
  explicit ForwardingBackend(std::shared_ptr<plugins::DatabaseBackend> inner) : inner_(std::move(inner)) {}

  void validateDocumentPath(const QString& path) const override { inner_->validateDocumentPath(path); }
  void validateCollectionPath(const QString& path) const override { inner_->validateCollectionPath(path); }
  plugins::StoredDocument get(const QString& path) override { return inner_->get(path); }
  std::vector<plugins::StoredDocument> query(const plugins::QuerySpec& q) override { return inner_->query(q); }
  Value aggregate(const plugins::QuerySpec& q, plugins::AggregateKind kind, const QString& field) override {
    return inner_->aggregate(q, kind, field);
  }
  Timestamp commit(const std::vector<plugins::WriteSpec>& writes, const plugins::CommitGuard& guard) override {
    return inner_->commit(writes, guard);
  }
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

 protected:
  std::shared_ptr<plugins::DatabaseBackend> inner_;
};

class HookedBackend : public ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;

  plugins::StoredDocument get(const QString& path) override;
  std::vector<plugins::StoredDocument> query(const plugins::QuerySpec& q) override;
  Value aggregate(const plugins::QuerySpec& q, plugins::AggregateKind kind, const QString& field) override;
  Timestamp commit(const std::vector<plugins::WriteSpec>& writes, const plugins::CommitGuard& guard) override;
  Cancel listenDocument(const QString& path, std::function<void(const plugins::StoredDocument&)> onSnapshot,
                        ErrorCallback onError) override;

  // ---- trace: what reached the store, in order (while `tracing`) ----
  // Calls come from the database plug-in's worker threads (its calls' and its listens'); read
  // the trace once the calls it should show have been answered.
  std::atomic<bool> tracing{true};
  std::vector<QString> reads;    // document paths of single reads (the access rules' included)
  std::vector<QString> queries;  // collection paths
  std::vector<std::vector<plugins::WriteSpec>> commits;  // every commit tried, failed ones included
  std::vector<std::vector<plugins::WriteSpec>> applied;  // the commits that were written
  std::atomic<int> aggregates{0};                        // refused ones included

  // Number of writes of each tried commit, leaving out a transaction's read checks.
  std::vector<size_t> commitSizes() const;
  // A copy of `applied`, safe to take while calls the test did not wait for are running.
  std::vector<std::vector<plugins::WriteSpec>> appliedSoFar() const;
  // Forgets the trace; commit numbers start again at 1.
  void clear();

  // ---- faults: a refused call fails with "unavailable" and writes nothing ----
  // Commits are numbered from 1 in the order tried (counting those in `commits`).
  // Called with the number of each commit before it is applied; throwing fails it.
  std::function<void(size_t commitNumber)> beforeCommit;
  // The commit with this number fails.
  std::optional<size_t> failCommit;
  // Commits for which this answers true fail.
  std::function<bool(const std::vector<plugins::WriteSpec>&)> refuseCommit;
  // The code those refusals carry ("permission-denied" plays a store whose rules say no).
  QString refuseCommitCode = QStringLiteral("unavailable");
  // While `failing`, commits writing under `failPrefix` fail; `failTimes` of them (-1: all).
  std::atomic<bool> failing{false};
  QString failPrefix;
  std::atomic<int> failTimes{-1};
  // Called with the collection of each query before it runs (to change the store meanwhile).
  std::function<void(const QString& collection)> beforeQuery;
  std::atomic<bool> failReads{false};
  std::atomic<bool> failAggregates{false};
  // Listens on documents for which this answers true stay silent for ever.
  std::function<bool(const QString& path)> muteListen;
  // Listens on documents for which this answers true fail at once, as an unreachable store's do.
  std::function<bool(const QString& path)> failListen;

 private:
  [[noreturn]] static void refuse();

  mutable std::mutex traceMu_;
  size_t untracedCommits_ = 0;
};

}  // namespace zel::test
