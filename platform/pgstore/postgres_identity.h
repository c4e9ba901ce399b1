#pragma once
// The identity service's tables in PostgreSQL, so that every server over one database can sign
// anyone in: accounts, providers, sessions (token hashes only), reset tokens (hashes only) and
// the failed-sign-in records, in the same layout as the SQLite file (see identity_db.h).
//
// One PostgresIdentityStore per process holds a small pool of connections; each identity
// service gets a Database from connect() that borrows a connection per statement, and holds one
// for the length of a transaction. Transactions take one advisory lock, so identity writers on
// every server are serialised as SQLite's BEGIN IMMEDIATE serialises processes: the service's
// read-then-write steps (an e-mail's uniqueness, a reset token's single use) cannot race.
//
// Errors: CloudException "unavailable" when the database cannot be reached (the next call opens
// a fresh connection), "resource-exhausted" when its disk (or memory) is full, "internal-error"
// for anything else the database refuses.
// Threads: open() and connect() from any thread; each Database as identity_db.h says.
#include <QString>
#include <memory>

#include "platform/identity/identity_db.h"

namespace zel::pgstore {

class Pool;

class PostgresIdentityStore {
 public:
  // `conninfo` as for PostgresBackend::open. Connects once, so that a database the server
  // cannot reach stops it at once; the tables are made by the first service that prepares them.
  static std::shared_ptr<PostgresIdentityStore> open(const QString& conninfo, int maxConnections = 8);
  ~PostgresIdentityStore();
  PostgresIdentityStore(const PostgresIdentityStore&) = delete;
  PostgresIdentityStore& operator=(const PostgresIdentityStore&) = delete;

  std::unique_ptr<identity::Database> connect();

 private:
  explicit PostgresIdentityStore(std::shared_ptr<Pool> pool);
  std::shared_ptr<Pool> pool_;
};

}  // namespace zel::pgstore
