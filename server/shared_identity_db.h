#pragma once
// One identity database connection for all of a server's connections.
//
// Each connection has an identity service of its own (its caller's sign-in), and each service
// used to open the identity file for itself: thousands of SQLite connections, three file
// descriptors and a page cache each, for a few statements per sign-in. The handles given out
// here all lead to one connection instead.
//
// Protocol: handle() gives a Database for one service. A handle holds the connection from
// prepare() until that statement is destroyed and from begin() until commit() or rollback(),
// so one service's statements and transactions never interleave with another's; the same
// thread may nest them (a statement inside its own transaction). A commit() that throws keeps
// the hold until the rollback() that follows it, as identity::Transaction does. Errors are the
// connection's own.
//
// Threads: handles may be used from any threads at once; a service's statements and
// transactions begin and end on the thread that started them (a service call runs on one).
#include <memory>

#include "platform/identity/identity_db.h"

namespace zel::server {

class SharedIdentityDatabase {
 public:
  explicit SharedIdentityDatabase(std::unique_ptr<identity::Database> db);
  std::unique_ptr<identity::Database> handle() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace zel::server
