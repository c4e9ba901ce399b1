#pragma once
// The two document-database backends, each opened the way a test needs them: a fresh store, and
// further instances on that same store (a second server, a second app window). The shared
// behaviour suite runs every case against both, so the backends cannot drift apart.
#include "support/test_support.h"
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "pg_cluster.h"
#include "platform/pgstore/postgres_backend.h"
#include "platform/plugins/embedded_backend.h"

namespace zel::test {

struct EmbeddedKind {
  static constexpr const char* name = "Embedded";
  QTemporaryDir dir;
  bool setUp(QString*) { return dir.isValid(); }
  std::shared_ptr<plugins::DatabaseBackend> open() {
    return plugins::EmbeddedBackend::open(dir.filePath(QStringLiteral("documents.sqlite")));
  }
};

struct PostgresKind {
  static constexpr const char* name = "Postgres";
  QString conninfo;
  // Without PostgreSQL the case is skipped; with it, a cluster that cannot start is a failure
  // (CI installs it, and must not pass by skipping).
  bool setUp(QString* whyNot) {
    bool installed = false;
    PgCluster* cluster = PgCluster::shared(whyNot, &installed);
    if (!cluster && installed) ADD_FAILURE() << whyNot->toStdString();
    if (!cluster) return false;
    conninfo = cluster->freshSchema();
    return true;
  }
  std::shared_ptr<plugins::DatabaseBackend> open() { return pgstore::PostgresBackend::open(conninfo); }
};

// Collects what listener callbacks deliver (from any thread) and waits on it with a bound.
template <typename T>
class Inbox {
 public:
  void push(T v) {
    std::lock_guard g(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  // Waits until pred holds for the items received so far.
  bool waitFor(const std::function<bool(const std::vector<T>&)>& pred, int timeoutMs = zel::test::kHangGuardMs) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return pred(items_); });
  }
  std::vector<T> items() {
    std::lock_guard g(mu_);
    return items_;
  }
  size_t size() {
    std::lock_guard g(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace zel::test
