#pragma once
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/base/errors.h"
#include "platform/identity/identity_service.h"

#ifdef ZEL_IDENTITY_ON_POSTGRES
#include <libpq-fe.h>

#include "platform/pgstore/postgres_identity.h"
#include "tests/pgstore/require_pg_cluster.h"
#endif

namespace zel::test {

// A store in a temporary folder, a clock the test moves, and cheap Argon2id settings. Built
// with ZEL_IDENTITY_ON_POSTGRES (the test_identity_postgres binary), the same cases keep the
// tables in a fresh schema of the binary's throwaway PostgreSQL cluster instead, the folder
// holding the outbox alone.
class IdentityFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareStore();
    if (HasFatalFailure() || IsSkipped()) return;
    service = open();
  }

  void prepareStore() {
    ASSERT_TRUE(dir.isValid());
#ifdef ZEL_IDENTITY_ON_POSTGRES
    PgCluster* cluster = nullptr;
    ZEL_REQUIRE_PG_CLUSTER(cluster);
    conninfo = cluster->freshSchema();
    pgStore = pgstore::PostgresIdentityStore::open(conninfo);
#endif
  }

  identity::IdentityOptions options() {
    identity::IdentityOptions o;
    o.folder = storeFolder();
    o.sessionFile = sessionFile();
    o.clock = [this] { return nowMs; };
    o.passwordCost = identity::PasswordCost::minimal();
#ifdef ZEL_IDENTITY_ON_POSTGRES
    o.openDatabase = [store = pgStore] { return store->connect(); };
#endif
    return o;
  }
  std::unique_ptr<identity::IdentityService> open() { return open(options()); }
  std::unique_ptr<identity::IdentityService> open(identity::IdentityOptions o) {
    return std::make_unique<identity::IdentityService>(std::move(o));
  }
  // Another process on the same store that keeps no sign-in of its own, as the console.
  std::unique_ptr<identity::IdentityService> console() {
    auto o = options();
    o.sessionFile.clear();
    return open(o);
  }
  // Closes the service and opens it again on the same files, as a restarted app would.
  void restart() {
    service.reset();
    service = open();
  }

  QString storeFolder() const { return dir.filePath(QStringLiteral("store")); }
  QString sessionFile() const { return dir.filePath(QStringLiteral("home/session")); }
  QString outbox() const { return QDir(storeFolder()).filePath(QStringLiteral("outbox")); }
  void advanceMinutes(double minutes) { nowMs += int64_t(minutes * 60'000); }

  // Every byte the identity tables hold outside the store folder (nothing for the SQLite file,
  // which lies inside it), as one blob per table: what a copy of the database would give away.
  std::vector<std::pair<QString, QByteArray>> databaseContents() const {
    std::vector<std::pair<QString, QByteArray>> out;
#ifdef ZEL_IDENTITY_ON_POSTGRES
    PGconn* c = PQconnectdb(conninfo.toUtf8().constData());
    for (const char* table : {"accounts", "providers", "sessions", "reset_tokens", "throttle"}) {
      // Binary results: bytea as its raw bytes, so a secret kept in clear would show as itself.
      PGresult* r = PQexecParams(c, (QByteArray("SELECT * FROM ") + table).constData(), 0, nullptr, nullptr, nullptr,
                                 nullptr, 1);
      QByteArray bytes;
      for (int row = 0; row < PQntuples(r); ++row)
        for (int col = 0; col < PQnfields(r); ++col) bytes += QByteArray(PQgetvalue(r, row, col), PQgetlength(r, row, col));
      EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << table;
      PQclear(r);
      out.emplace_back(QString::fromLatin1(table), bytes);
    }
    PQfinish(c);
#endif
    return out;
  }

  QTemporaryDir dir;
#ifdef ZEL_IDENTITY_ON_POSTGRES
  QString conninfo;
  std::shared_ptr<pgstore::PostgresIdentityStore> pgStore;
#endif
  int64_t nowMs = 1'700'000'000'000;
  std::unique_ptr<identity::IdentityService> service;
};

// The CloudException code f throws, "" when it returns, or "not a cloud error".
inline QString codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CloudException& e) {
    return e.code();
  } catch (...) {
    return QStringLiteral("not a cloud error");
  }
  return {};
}

}  // namespace zel::test
