#pragma once
// The connections a PostgreSQL store's calls share, for the document backend and the identity
// tables alike: at most `max` open at once (callers beyond wait for one to come back, at most
// `waitMs`: then Lost, which callers report as "unavailable", not a call that hangs), each
// opened with the deployment's connection string over defaults it may override. A connection
// that comes back broken means the database went away, so the idle ones are dropped with it and
// the next call opens afresh: the store recovers by itself once the database is back.
//
// Internal to platform/pgstore. Threads: every member may be called from any thread.
#include <libpq-fe.h>

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace zel::pgstore {

// The connection broke (or could not be made).
struct Lost {
  QString message;
};

// Whether an error's SQLSTATE means the connection, not the statement, failed.
inline bool connectionClass(const char* state) {
  if (!state) return true;  // no SQLSTATE: the connection itself failed
  return std::strncmp(state, "08", 2) == 0 || std::strcmp(state, "57P01") == 0 || std::strcmp(state, "57P02") == 0 ||
         std::strcmp(state, "57P03") == 0;
}

class Pool {
 public:
  Pool(QByteArray conninfo, int max, int waitMs = kDefaultWaitMs)
      : conninfo_(std::move(conninfo)), max_(std::max(1, max)), waitMs_(std::max(1, waitMs)) {}
  static constexpr int kDefaultWaitMs = 10000;
  ~Pool() {
    for (PGconn* c : idle_) PQfinish(c);
  }

  // `name` tells the connection apart in the database's list of sessions (pg_stat_activity).
  PGconn* connect(const char* name = "zelvano") {
    // Defaults first, so that the deployment's connection string may set them otherwise; then
    // the string itself; then what the code relies on (ids and text travel as UTF-8). Keepalives
    // let a call on a database that vanished from the network fail within about half a minute.
    const char* keys[] = {"application_name", "connect_timeout", "keepalives", "keepalives_idle",
                          "keepalives_interval", "keepalives_count", "dbname", "client_encoding", nullptr};
    const char* values[] = {name, "5", "1", "10", "5", "3", conninfo_.constData(), "UTF8", nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 1);
    if (!c || PQstatus(c) != CONNECTION_OK) {
      const QString why = c ? QString::fromUtf8(PQerrorMessage(c)).trimmed() : QStringLiteral("out of memory");
      if (c) PQfinish(c);
      throw Lost{why};
    }
    // The server's notices ("already exists, skipping", shutdown warnings) are no business of
    // the program's output; errors reach the caller as exceptions.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    return c;
  }

  // A connection and whether it was reused (it may have died while idle).
  std::pair<PGconn*, bool> acquire() {
    {
      std::unique_lock g(mu_);
      if (!cv_.wait_for(g, std::chrono::milliseconds(waitMs_), [&] { return !idle_.empty() || open_ < max_; }))
        throw Lost{QStringLiteral("All %1 database connections stayed busy for %2 ms.").arg(max_).arg(waitMs_)};
      if (!idle_.empty()) {
        PGconn* c = idle_.back();
        idle_.pop_back();
        return {c, true};
      }
      ++open_;
    }
    try {
      return {connect(), false};
    } catch (...) {
      std::lock_guard g(mu_);
      --open_;
      cv_.notify_one();
      throw;
    }
  }

  void release(PGconn* c) {
    if (PQstatus(c) == CONNECTION_OK && PQpipelineStatus(c) == PQ_PIPELINE_OFF && PQtransactionStatus(c) != PQTRANS_IDLE) {
      PGresult* r = PQexec(c, "ROLLBACK");
      if (r) PQclear(r);
    }
    // A connection left in pipeline mode (a round trip cut short) is not reused either.
    const bool healthy = PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE &&
                         PQpipelineStatus(c) == PQ_PIPELINE_OFF;
    std::vector<PGconn*> stale;
    {
      std::lock_guard g(mu_);
      if (healthy) {
        idle_.push_back(c);
      } else {
        // One dead connection means the database went away: the idle ones are dead too.
        stale.swap(idle_);
        stale.push_back(c);
        open_ -= int(stale.size());
      }
    }
    cv_.notify_all();
    for (PGconn* s : stale) PQfinish(s);
  }

 private:
  QByteArray conninfo_;
  int max_;
  int waitMs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PGconn*> idle_;
  int open_ = 0;
};

}  // namespace zel::pgstore
