/*
 * Wraps an inner store backend for tests. It records reads, queries and commits under a mutex
 * while `tracing` is set, and makes chosen calls fail through its switches before forwarding the
 * rest. Commits are numbered so tests can fail a given one.
 */
#include "hooked_backend.h"

#include <algorithm>

#include "platform/base/errors.h"

namespace zel::test {

void HookedBackend::refuse() {
  throw CloudException(QStringLiteral("unavailable"), QStringLiteral("The store is unreachable (test)."));
}

plugins::StoredDocument HookedBackend::get(const QString& path) {
  // The read is recorded before the failReads check, so refused reads appear in the trace.
  if (tracing) {
    std::lock_guard g(traceMu_);
    reads.push_back(path);
  }
  if (failReads) refuse();
  return inner_->get(path);
}

std::vector<plugins::StoredDocument> HookedBackend::query(const plugins::QuerySpec& q) {
  if (tracing) {
    std::lock_guard g(traceMu_);
    queries.push_back(q.collection);
  }
  // Runs before the inner query, so the hook can change the store between the query being asked
  // for and being run.
  if (beforeQuery) beforeQuery(q.collection);
  return inner_->query(q);
}

Value HookedBackend::aggregate(const plugins::QuerySpec& q, plugins::AggregateKind kind, const QString& field) {
  // Counted before the refusal check, so refused aggregates are included.
  ++aggregates;
  if (failAggregates) refuse();
  return inner_->aggregate(q, kind, field);
}

Timestamp HookedBackend::commit(const std::vector<plugins::WriteSpec>& writes, const plugins::CommitGuard& guard) {
  // The number counts the commits in the trace, so clearing the trace starts it again.
  size_t number;
  {
    std::lock_guard g(traceMu_);
    if (tracing) commits.push_back(writes);
    // When tracing, the number is the trace size, so after clear() the first commit is 1.
    // Otherwise a separate counter numbers the commit.
    number = tracing ? commits.size() : ++untracedCommits_;
  }
  // Checks run in order: beforeCommit, failCommit, refuseCommit, then failPrefix. The first one
  // that throws stops the commit before it reaches the inner store.
  if (beforeCommit) beforeCommit(number);
  if (failCommit && *failCommit == number) refuse();
  if (refuseCommit && refuseCommit(writes))
    throw CloudException(refuseCommitCode, QStringLiteral("The store refuses this commit (test)."));
  if (failing) {
    const bool touches = std::any_of(writes.begin(), writes.end(), [this](const plugins::WriteSpec& w) {
      // Verify writes are ignored, so a transaction's read checks alone never trip the prefix.
      return w.op != plugins::WriteOp::Verify && w.path.startsWith(failPrefix);
    });
    // A failTimes of -1 fails every matching commit, and 0 fails none. With 2, the first two
    // matching commits fail and the third passes.
    if (touches && failTimes != 0) {
      if (failTimes > 0) --failTimes;
      refuse();
    }
  }
  const Timestamp t = inner_->commit(writes, guard);
  // Recorded only after the inner commit returns, so failed commits appear in `commits` but not in
  // `applied`.
  if (tracing) {
    std::lock_guard g(traceMu_);
    applied.push_back(writes);
  }
  return t;
}

plugins::DatabaseBackend::Cancel HookedBackend::listenDocument(
    const QString& path, std::function<void(const plugins::StoredDocument&)> onSnapshot, ErrorCallback onError) {
  // Returns a no-op cancel without calling the inner store, so no snapshot or error ever arrives.
  if (muteListen && muteListen(path)) return [] {};
  if (failListen && failListen(path)) refuse();
  return inner_->listenDocument(path, std::move(onSnapshot), std::move(onError));
}

std::vector<std::vector<plugins::WriteSpec>> HookedBackend::appliedSoFar() const {
  std::lock_guard g(traceMu_);
  return applied;
}

std::vector<size_t> HookedBackend::commitSizes() const {
  std::lock_guard g(traceMu_);
  std::vector<size_t> out;
  for (const auto& c : commits) {
    // Verify entries are left out of each count.
    out.push_back(size_t(std::count_if(c.begin(), c.end(), [](const plugins::WriteSpec& w) {
      return w.op != plugins::WriteOp::Verify;
    })));
  }
  return out;
}

void HookedBackend::clear() {
  std::lock_guard g(traceMu_);
  reads.clear();
  queries.clear();
  commits.clear();
  applied.clear();
  aggregates = 0;
  // Resetting this too makes untraced numbering also restart at 1.
  untracedCommits_ = 0;
}

}  // namespace zel::test
