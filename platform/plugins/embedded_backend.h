#pragma once
// The document-database backend over the embedded SQLite document store.
#include <QString>
#include <memory>

#include "platform/docstore/store.h"
#include "platform/plugins/database_backend.h"

namespace zel::plugins {

// A store document as the plug-ins see it (no data, no times when it does not exist).
StoredDocument fromSnapshot(const docstore::DocumentSnapshot& s);
// This machine's wall clock as a commit time (the store's commits are stamped with it).
Timestamp wallClockNow();

class EmbeddedBackend : public DatabaseBackend {
 public:
  explicit EmbeddedBackend(std::shared_ptr<docstore::Store> store);
  // Opens (or creates) the store file; throws the store's CloudException when it cannot.
  static std::shared_ptr<EmbeddedBackend> open(const QString& file, docstore::OpenOptions options = {});

  const std::shared_ptr<docstore::Store>& store() const { return store_; }

  void validateDocumentPath(const QString& path) const override;
  void validateCollectionPath(const QString& path) const override;
  StoredDocument get(const QString& path) override;
  std::vector<StoredDocument> query(const QuerySpec& query) override;
  Value aggregate(const QuerySpec& query, AggregateKind kind, const QString& field) override;
  Timestamp commit(const std::vector<WriteSpec>& writes, const CommitGuard& guard) override;
  // Reads the named documents, and a small commit's written ones, whole in one read of the
  // store before the guard runs, instead of each when the guard or the check asks for it.
  Timestamp commitReading(const std::vector<WriteSpec>& writes, const CommitGuard& guard,
                          const QStringList& guardReads) override;
  Cancel listenDocument(const QString& path, std::function<void(const StoredDocument&)> onSnapshot,
                        ErrorCallback onError) override;
  Cancel listenQuery(const QuerySpec& query, std::function<void(const std::vector<StoredDocument>&)> onSnapshot,
                     ErrorCallback onError) override;
  QString newDocumentId() override;

 private:
  std::shared_ptr<docstore::Store> store_;
};

}  // namespace zel::plugins
