#pragma once
// The key-value store on the machine: small text records that must survive a crash or a killed
// process (the recovery records of an exam in progress). Every write is its own committed
// SQLite transaction, so a record that was written is on disk when the call returns.
#include <QString>
#include <memory>
#include <mutex>
#include <optional>

struct sqlite3;

namespace zel {

class KeyValueStore {
 public:
  // Opens (creating when needed) the store file; throws CloudException("unavailable") when the
  // file cannot be opened or is not a store.
  explicit KeyValueStore(const QString& filePath);
  ~KeyValueStore();
  KeyValueStore(const KeyValueStore&) = delete;
  KeyValueStore& operator=(const KeyValueStore&) = delete;

  // The app's store, in the user's application-data folder. Null when it cannot be opened
  // (callers treat that as an empty store that loses writes, and say so in the log).
  static KeyValueStore* instance();
  // Points instance() at another file (tests); an empty path restores the default.
  static void setInstancePath(const QString& filePath);

  std::optional<QString> getString(const QString& key) const;
  // False when the write did not reach the disk.
  bool setString(const QString& key, const QString& value);
  bool remove(const QString& key);

  // What the connection runs with, read back from SQLite ("wal" and the synchronous level,
  // 2 = FULL): the crash-and-power-cut promise above rests on them, so tests pin them.
  struct Durability {
    QString journalMode;
    int synchronous = -1;
  };
  Durability durability() const;

 private:
  mutable std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace zel
