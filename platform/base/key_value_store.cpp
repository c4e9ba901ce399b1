/*
 * Keeps small text records in one SQLite table on disk, with one connection per store guarded by a
 * mutex. openFile opens the file, turns on WAL with full syncing and runs a quick integrity check,
 * reporting damage as "data-loss" and any other failure as "unavailable". When damage shows up,
 * the damaged file and its journal files are renamed aside, either by instance() on its first open
 * or by setString on a failed write, and the store carries on in a fresh file. condition() then
 * reports recovered. A shared instance lives in function-local statics, and setInstancePath can
 * reset it.
 */
#include "platform/base/key_value_store.h"

#include "platform/base/private_file.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <sqlite3.h>

#include "platform/base/errors.h"

namespace zel {

namespace {

// Prepares the statement and finalizes it on scope exit; if preparing fails, s stays null and the
// bool test is false.
struct Statement {
  sqlite3_stmt* s = nullptr;
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Statement() { sqlite3_finalize(s); }
  explicit operator bool() const { return s != nullptr; }
};

// SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because utf8 is destroyed when
// this function returns.
void bindText(sqlite3_stmt* s, int i, const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  sqlite3_bind_text(s, i, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

// Function-local statics shared by instance(), instanceCondition() and setInstancePath(), all
// reached under instanceMutex().
std::mutex& instanceMutex() {
  static std::mutex m;
  return m;
}
QString& instancePath() {
  static QString p;
  return p;
}
std::unique_ptr<KeyValueStore>& instanceStore() {
  static std::unique_ptr<KeyValueStore> s;
  return s;
}
// Set once an open has been tried, so a failed open is not retried on every instance() call; only
// setInstancePath clears it.
bool& instanceTried() {
  static bool t = false;
  return t;
}

// SQLite's words for a file that is not (or no longer) a sound store, as against one that is
// busy, missing or not ours to open.
bool isDamage(int code) {
  // Extended result codes keep the primary code in the low byte, so any corrupt variant masks down
  // to SQLITE_CORRUPT.
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace

KeyValueStore::KeyValueStore(const QString& filePath) : path_(filePath) { openFile(filePath); }

void KeyValueStore::openFile(const QString& filePath) {
  // The parent folder must exist before makePrivateFile can create the file in it.
  QDir().mkpath(QFileInfo(filePath).absolutePath());
  // The records hold a student's answers: for this OS user alone.
  makePrivateFile(filePath);
  const QByteArray path = filePath.toUtf8();
  // On failure SQLite may still hand back a handle, which must be closed; a null handle means it
  // could not even allocate one.
  if (sqlite3_open_v2(path.constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    const QString why = db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QStringLiteral("out of memory");
    sqlite3_close(db_);
    db_ = nullptr;
    throw CloudException(QStringLiteral("unavailable"), QStringLiteral("Cannot open the local store %1: %2").arg(filePath, why));
  }
  // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  // FULL: a recorded answer must survive not only a killed app but a power cut.
  const char* setup =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=FULL;"
      "CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID;";
  char* err = nullptr;
  int rc = sqlite3_exec(db_, setup, nullptr, nullptr, &err);
  QString why = QString::fromUtf8(err ? err : "unknown error");
  sqlite3_free(err);
  if (rc == SQLITE_OK) {
    // A file whose header is sound may still hold damaged pages; the store is a few records,
    // so the quick check costs nothing and finds them now rather than at an exam's first save.
    QString verdict;
    // quick_check returns a single "ok" row or one row per problem; only the first row is kept as
    // the verdict.
    auto first = [](void* out, int, char** values, char**) {
      auto* v = static_cast<QString*>(out);
      if (v->isEmpty() && values[0]) *v = QString::fromUtf8(values[0]);
      return 0;
    };
    err = nullptr;
    rc = sqlite3_exec(db_, "PRAGMA quick_check", first, &verdict, &err);
    why = QString::fromUtf8(err ? err : "");
    sqlite3_free(err);
    // A readable but unsound file is recast as SQLITE_CORRUPT, so the check below reports it as
    // data-loss.
    if (rc == SQLITE_OK && verdict != QLatin1String("ok")) {
      rc = SQLITE_CORRUPT;
      why = verdict;
    }
  }
  if (rc != SQLITE_OK) {
    // The extended code of the connection is checked as well as rc, because rc from sqlite3_exec
    // can carry only the primary code.
    const bool damaged = isDamage(rc) || isDamage(sqlite3_extended_errcode(db_));
    sqlite3_close(db_);
    db_ = nullptr;
    throw CloudException(damaged ? QStringLiteral("data-loss") : QStringLiteral("unavailable"),
                         QStringLiteral("The local store %1 is unusable: %2").arg(filePath, why));
  }
}

KeyValueStore::~KeyValueStore() { sqlite3_close(db_); }

QString KeyValueStore::setAside(const QString& filePath) {
  const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  // Times are to the second, so a second damage in the same second gets a numbered name, for
  // example the stamp followed by -2, then -3.
  QString target = filePath + QStringLiteral(".damaged-") + stamp;
  for (int n = 2; QFileInfo::exists(target); ++n)
    target = filePath + QStringLiteral(".damaged-") + stamp + QLatin1Char('-') + QString::number(n);
  if (!QFile::rename(filePath, target)) return {};
  // The journal files belong to the damaged file; left behind they would be read into the
  // fresh one.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const QString journal = filePath + QLatin1String(suffix);
    // If a journal file cannot be moved, it is deleted instead, so it can never be replayed into
    // the fresh file.
    if (QFileInfo::exists(journal) && !QFile::rename(journal, target + QLatin1String(suffix))) QFile::remove(journal);
  }
  return target;
}

// On any failure db_ stays null, so the store becomes unavailable: condition() says so, getString
// gives nullopt and writes return false.
bool KeyValueStore::recoverLocked() {
  sqlite3_close(db_);
  db_ = nullptr;
  const QString aside = setAside(path_);
  if (aside.isEmpty()) {
    qWarning().noquote() << "local store" << path_ << "is damaged and could not be set aside";
    return false;
  }
  try {
    openFile(path_);
  } catch (const CloudException& e) {
    qWarning().noquote() << e.text();
    return false;
  }
  damagedCopy_ = aside;
  qWarning().noquote() << "local store was damaged: set aside as" << aside << "and continued in a fresh file";
  return true;
}

KeyValueStore::Condition KeyValueStore::condition() const {
  std::lock_guard lock(mutex_);
  // Unavailable takes precedence over recovered, even when a damaged copy was set aside.
  if (!db_) return {Health::unavailable, damagedCopy_};
  if (!damagedCopy_.isEmpty()) return {Health::recovered, damagedCopy_};
  return {};
}

KeyValueStore* KeyValueStore::instance() {
  std::lock_guard lock(instanceMutex());
  if (!instanceStore() && !instanceTried()) {
    instanceTried() = true;
    QString path = instancePath();
    if (path.isEmpty())
      path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/local.sqlite");
    try {
      instanceStore() = std::make_unique<KeyValueStore>(path);
    } catch (const CloudException& e) {
      qWarning().noquote() << e.text();
      // Only a damaged file is set aside: one that is busy or not ours to open is left alone.
      if (e.code() == QLatin1String("data-loss")) {
        const QString aside = setAside(path);
        if (!aside.isEmpty()) {
          try {
            instanceStore() = std::make_unique<KeyValueStore>(path);
            instanceStore()->damagedCopy_ = aside;
            qWarning().noquote() << "local store was damaged: set aside as" << aside << "and started afresh";
          } catch (const CloudException& again) {
            qWarning().noquote() << again.text();
          }
        }
      }
    }
  }
  return instanceStore().get();
}

KeyValueStore::Condition KeyValueStore::instanceCondition() {
  KeyValueStore* kv = instance();
  if (!kv) return {Health::unavailable, {}};
  return kv->condition();
}

void KeyValueStore::setInstancePath(const QString& filePath) {
  std::lock_guard lock(instanceMutex());
  // Destroys the current store; the next instance() opens again at the new path.
  instanceStore().reset();
  instanceTried() = false;
  instancePath() = filePath;
}

std::optional<QString> KeyValueStore::getString(const QString& key) const {
  std::lock_guard lock(mutex_);
  if (!db_) return std::nullopt;  // a damaged file that could not be replaced
  Statement st(db_, "SELECT value FROM kv WHERE key = ?1");
  if (!st) return std::nullopt;
  bindText(st.s, 1, key);
  if (sqlite3_step(st.s) != SQLITE_ROW) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
  // The length is taken from sqlite3_column_bytes, so the whole stored text is decoded and not cut
  // at a null byte.
  return QString::fromUtf8(text ? text : "", sqlite3_column_bytes(st.s, 0));
}

bool KeyValueStore::setString(const QString& key, const QString& value) {
  std::lock_guard lock(mutex_);
  // At most two rounds. If round 0 fails on corruption, recoverLocked opens a fresh file and round
  // 1 writes there. A failure in round 1, or one that is not damage, returns false.
  for (int round = 0; round < 2 && db_; ++round) {
    {
      // The upsert keeps exactly one row per key, replacing any earlier value.
      Statement st(db_, "INSERT INTO kv(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
      if (st) {
        bindText(st.s, 1, key);
        bindText(st.s, 2, value);
        if (sqlite3_step(st.s) == SQLITE_DONE) return true;
      }
    }
    // A full disk or a busy file is no reason to start afresh; damage is, once.
    if (round > 0 || !isDamage(sqlite3_extended_errcode(db_)) || !recoverLocked()) return false;
  }
  return false;
}

bool KeyValueStore::remove(const QString& key) {
  std::lock_guard lock(mutex_);
  if (!db_) return false;
  Statement st(db_, "DELETE FROM kv WHERE key = ?1");
  if (!st) return false;
  bindText(st.s, 1, key);
  // Deleting a key that is not there still ends in SQLITE_DONE and returns true.
  return sqlite3_step(st.s) == SQLITE_DONE;
}

}  // namespace zel

namespace zel {

KeyValueStore::Durability KeyValueStore::durability() const {
  std::lock_guard g(mutex_);
  Durability d;
  if (!db_) return d;
  auto text = [](void* out, int, char** values, char**) {
    if (values[0]) *static_cast<QString*>(out) = QString::fromUtf8(values[0]);
    return 0;
  };
  QString mode;
  QString level;
  sqlite3_exec(db_, "PRAGMA journal_mode", text, &mode, nullptr);
  sqlite3_exec(db_, "PRAGMA synchronous", text, &level, nullptr);
  d.journalMode = mode.toLower();
  bool ok = false;
  const int n = level.toInt(&ok);
  // The level comes back as a number, so "2" gives 2 (FULL); an empty or non-numeric reply gives
  // -1.
  d.synchronous = ok ? n : -1;
  return d;
}

}  // namespace zel
