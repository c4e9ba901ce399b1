#pragma once
// The part of a commit every backend shares: checking each write's shape and precondition in
// order, running the guard over the commit as it will be, and handing back the writes to apply.
//
// A backend runs planCommit inside its own atomic unit (a store transaction, a database
// transaction) over a CommitSource that reads through that unit, so that whatever the guard
// and the preconditions looked at is part of what the unit checks when it commits.
//
// Errors: "invalid-argument" for a malformed write; whatever the guard throws; then
// "failed-precondition" or "not-found" for the first write that cannot apply (after the guard,
// so that a refused caller learns nothing about which documents exist).
#include <QString>
#include <QStringList>
#include <vector>

#include "platform/docstore/write.h"
#include "platform/plugins/database_backend.h"

namespace zel::plugins {

// Reads from inside the commit's atomic unit.
class CommitSource {
 public:
  virtual ~CommitSource() = default;
  // Whether the document exists, with its versions; its data may be left out.
  virtual StoredDocument head(const QString& path) = 0;
  // The heads of several documents, in the order given: one head after the other, unless the
  // backend reads them together.
  virtual std::vector<StoredDocument> heads(const std::vector<QString>& paths);
  virtual StoredDocument get(const QString& path) = 0;
  // The collection's documents in id order, holding only `fields` (all when empty).
  virtual std::vector<StoredDocument> list(const QString& collectionPath, const QStringList& fields) = 0;
};

// The store write a WriteSpec stands for (Verify and Delete both map to a removal; Verify
// writes never reach the result of planCommit).
docstore::Write toStoreWrite(const WriteSpec& w);

// Checks the writes, runs the guard and returns the writes to apply, in order, each already
// through docstore::mutate::check. `at` is the commit time the guard sees.
std::vector<docstore::Write> planCommit(CommitSource& source, const std::vector<WriteSpec>& writes,
                                        const CommitGuard& guard, Timestamp at);

}  // namespace zel::plugins
