/*
 * Tests the SQLite-backed store: strings persist across reopening, its files carry no group or
 * other permissions, and it runs in WAL mode with synchronous FULL. A file that is not a sound
 * store is refused with "data-loss" and left untouched. The shared instance follows
 * setInstancePath: on a damaged file it moves that file aside to a ".damaged-" copy and carries on
 * in a fresh one, and when it cannot make a fresh file it reports unavailable and returns null.
 * Tests that set the instance path reset it with an empty path when they end.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <functional>
#include <QProcess>
#include <QTemporaryDir>

#include "platform/base/errors.h"
#include "platform/base/key_value_store.h"

using zel::KeyValueStore;

TEST(KeyValueStore, WritesSurviveReopening) {
  QTemporaryDir dir;
  const QString path = dir.filePath("kv.sqlite");
  {
    KeyValueStore kv(path);
    EXPECT_FALSE(kv.getString("missing").has_value());
    ASSERT_TRUE(kv.setString("attempt_e_u", R"({"answers":{"q1":["a"]},"marked":[]})"));
    // The second write to the same key replaces the first, and only the later value survives
    // reopening.
    ASSERT_TRUE(kv.setString("attempt_e_u", R"({"answers":{"q1":["b"]},"marked":[]})"));
    // Non-ASCII text, including a character outside the BMP, must come back unchanged.
    ASSERT_TRUE(kv.setString("viol_e_u", "ü ✓ 𝄞"));
    // Removing an absent key still reports success.
    ASSERT_TRUE(kv.remove("nothing-here"));
  }
  KeyValueStore again(path);
  EXPECT_EQ(again.getString("attempt_e_u").value(), R"({"answers":{"q1":["b"]},"marked":[]})");
  EXPECT_EQ(again.getString("viol_e_u").value(), QString::fromUtf8("ü ✓ 𝄞"));
  ASSERT_TRUE(again.remove("viol_e_u"));
  EXPECT_FALSE(again.getString("viol_e_u").has_value());
}

// An answer recorded here must survive a power cut, not only a killed app: write-ahead log with
// a sync on every commit. Read back from SQLite, so switching either off fails here.
// The records hold a student's answers: no other user of the machine may read them, whether
// the file is new or was left readable by an older version.
TEST(KeyValueStore, ItsFilesAreForThisUserAlone) {
  QTemporaryDir dir;
  const QString fresh = dir.filePath("fresh.sqlite");
  const QString old = dir.filePath("old.sqlite");
  {
    KeyValueStore store(old);
    ASSERT_TRUE(store.setString("k", "v"));
  }
  // Makes the old file group- and world-readable, like a file left by an older version; opening it
  // must clear those bits.
  QFile::setPermissions(old, QFile::permissions(old) | QFileDevice::ReadGroup | QFileDevice::ReadOther);
  const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther;
  for (const QString& path : {fresh, old}) {
    KeyValueStore store(path);
    ASSERT_TRUE(store.setString("answers", "{}"));
    // The WAL and shared-memory side files are checked too when they exist, since they hold the
    // same records.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const QString file = path + QLatin1String(suffix);
      if (!QFile::exists(file)) continue;
      EXPECT_EQ(QFile::permissions(file) & others, QFileDevice::Permissions()) << file.toStdString();
    }
  }
}

TEST(KeyValueStore, RunsWithFullDurability) {
  QTemporaryDir dir;
  KeyValueStore kv(dir.filePath("kv.sqlite"));
  const KeyValueStore::Durability d = kv.durability();
  EXPECT_EQ(d.journalMode, "wal");
  EXPECT_EQ(d.synchronous, 2);  // FULL
}

TEST(KeyValueStore, AFileThatIsNotAStoreIsRefusedAndKept) {
  QTemporaryDir dir;
  const QString path = dir.filePath("kv.sqlite");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // 4096 bytes of 'x' are not an SQLite database; the constructor must throw "data-loss" and must
  // not write over them.
  f.write(QByteArray(4096, 'x'));
  f.close();
  try {
    KeyValueStore kv(path);
    FAIL() << "opened a corrupt file";
  } catch (const zel::CloudException& e) {
    EXPECT_EQ(e.code(), "data-loss");
  }
  // Never silently reset: the bytes are still there for someone to look at.
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray(4096, 'x'));
}

TEST(KeyValueStore, InstanceFollowsTheConfiguredPath) {
  QTemporaryDir dir;
  // Each path keeps its own data: b.sqlite lacks "k", and going back to a.sqlite finds it again.
  // The closing empty path resets the shared instance for later tests.
  KeyValueStore::setInstancePath(dir.filePath("a.sqlite"));
  ASSERT_NE(KeyValueStore::instance(), nullptr);
  KeyValueStore::instance()->setString("k", "v");
  KeyValueStore::setInstancePath(dir.filePath("b.sqlite"));
  EXPECT_FALSE(KeyValueStore::instance()->getString("k").has_value());
  KeyValueStore::setInstancePath(dir.filePath("a.sqlite"));
  EXPECT_EQ(KeyValueStore::instance()->getString("k").value(), "v");
  KeyValueStore::setInstancePath({});
}

namespace {

// A file that cannot be opened reads as empty bytes.
QByteArray contents(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// ASSERT macros inside a void helper return only from the helper, so a failed seek or write does
// not stop the calling test.
void overwrite(const QString& path, qint64 at, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  ASSERT_TRUE(f.seek(at));
  ASSERT_EQ(f.write(bytes), bytes.size());
}

}  // namespace

// The app's store finds its file damaged: the file is set aside beside it, untouched, and the
// records go on into a fresh file at the usual path, which the next start opens as sound.
TEST(KeyValueStore, TheAppsStoreSetsADamagedFileAsideAndCarriesOnInAFreshOne) {
  struct Case {
    const char* name;
    std::function<void(const QString& path)> damage;
  };
  // Two kinds of damage: a file of junk, and a real store of 300 records whose bytes after the
  // first 4096 are overwritten with 0xA5.
  const Case cases[] = {
      {"not a store at all",
       [](const QString& path) {
         QFile f(path);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         f.write(QByteArray(4096, 'x'));
       }},
      {"a store with damaged pages",
       [](const QString& path) {
         {
           KeyValueStore kv(path);
           for (int i = 0; i < 300; ++i) ASSERT_TRUE(kv.setString(QString::number(i), QString(200, QChar(u'a' + i % 26))));
         }
         // Covers bytes 4096 to 16383 and leaves the first 4096 untouched.
         overwrite(path, 4096, QByteArray(3 * 4096, char(0xA5)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString path = dir.filePath("local.sqlite");
    c.damage(path);
    // The damaged bytes are captured before the store opens, so the set-aside copy can be compared
    // with them byte for byte.
    const QByteArray damaged = contents(path);

    KeyValueStore::setInstancePath(path);
    KeyValueStore* kv = KeyValueStore::instance();
    ASSERT_NE(kv, nullptr);
    // The last setInstancePath is reported as recovered, with the copy named after path plus
    // ".damaged-" and a suffix.
    const KeyValueStore::Condition cond = KeyValueStore::instanceCondition();
    EXPECT_EQ(cond.health, KeyValueStore::Health::recovered);
    EXPECT_TRUE(cond.damagedCopy.startsWith(path + ".damaged-")) << cond.damagedCopy.toStdString();
    EXPECT_EQ(contents(cond.damagedCopy), damaged);
    ASSERT_TRUE(kv->setString("attempt_e_u", "kept"));

    // Setting the same path again reopens it as a new start would: the fresh file must be sound
    // and hold the record written after recovery, while the copy stays as it was.
    KeyValueStore::setInstancePath(path);  // the next start
    EXPECT_EQ(KeyValueStore::instanceCondition().health, KeyValueStore::Health::sound);
    EXPECT_EQ(KeyValueStore::instance()->getString("attempt_e_u"), QString("kept"));
    EXPECT_EQ(contents(cond.damagedCopy), damaged);
  }
  KeyValueStore::setInstancePath({});
}

TEST(KeyValueStore, NoFreshFileEitherMeansUnavailableAndNothingIsMoved) {
  QTemporaryDir dir;
  // A plain file named "not-a-folder" is where the store's directory would have to be, so no store
  // file can be made under it.
  QFile blocker(dir.filePath("not-a-folder"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.write("x");
  blocker.close();
  KeyValueStore::setInstancePath(dir.filePath("not-a-folder/local.sqlite"));
  EXPECT_EQ(KeyValueStore::instance(), nullptr);
  EXPECT_EQ(KeyValueStore::instanceCondition().health, KeyValueStore::Health::unavailable);
  // Only the blocker is left in the directory: no copy was made and no new file was created.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"not-a-folder"});
  KeyValueStore::setInstancePath({});
}
