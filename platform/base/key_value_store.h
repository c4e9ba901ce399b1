#pragma once
// The key-value store on the machine: small text records that must survive a crash or a killed
// process (the recovery records of an exam in progress). Every write is its own committed
// SQLite transaction, so a record that was written is on disk when the call returns.
//
// A damaged file never silently turns that safety off. The app's store (instance()) that finds
// its file damaged, when opening it or when a write reports corruption, sets the file aside
// beside itself under a ".damaged-" name (kept for inspection, never deleted) and carries on
// in a fresh file at the usual path; condition() says so, so that the exam player can tell the
// student at once. Only when no fresh file can be made either is the store unavailable.
//
// Threads: every call may come from any thread; one mutex guards each store.
#include <QString>
#include <memory>
#include <mutex>
#include <optional>

struct sqlite3;

namespace zel {

class KeyValueStore {
 public:
  // Opens (creating when needed) the store file; throws CloudException("unavailable") when the
  // file cannot be opened, is not a store or fails SQLite's quick integrity check. The file is
  // left as it is: setting it aside is instance()'s decision.
  explicit KeyValueStore(const QString& filePath);
  ~KeyValueStore();
  KeyValueStore(const KeyValueStore&) = delete;
  KeyValueStore& operator=(const KeyValueStore&) = delete;

  // The app's store, in the user's application-data folder. A damaged file is set aside and
  // replaced by a fresh one. Null when not even a fresh file can be opened (callers treat that
  // as an empty store that loses writes, and say so).
  static KeyValueStore* instance();

  enum class Health {
    sound,        // the records are kept as promised
    recovered,    // a damaged file was set aside; records go to a fresh file from then on
    unavailable,  // nothing can be kept on this machine
  };
  struct Condition {
    Health health = Health::sound;
    QString damagedCopy;  // where the damaged file now lies (recovered only)
  };
  // How the app's store is doing, opening it when it has not been yet.
  static Condition instanceCondition();
  // How this store is doing.
  Condition condition() const;
  // Points instance() at another file (tests); an empty path restores the default.
  static void setInstancePath(const QString& filePath);

  std::optional<QString> getString(const QString& key) const;
  // False when the write did not reach the disk. A write that finds the file damaged sets it
  // aside, opens a fresh one and writes there (see above).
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
  // Moves a damaged file (with its journal files) aside; returns where it went, empty when it
  // could not be moved.
  static QString setAside(const QString& filePath);
  // Opens and prepares filePath into db_, or throws; db_ is null after a failure.
  void openFile(const QString& filePath);
  // Under mutex_: sets the damaged file aside and continues in a fresh one.
  bool recoverLocked();

  mutable std::mutex mutex_;
  sqlite3* db_ = nullptr;
  QString path_;
  QString damagedCopy_;
};

}  // namespace zel
