#include <gtest/gtest.h>

#include <QFile>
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
    ASSERT_TRUE(kv.setString("attempt_e_u", R"({"answers":{"q1":["b"]},"marked":[]})"));
    ASSERT_TRUE(kv.setString("viol_e_u", "ü ✓ 𝄞"));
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
  f.write(QByteArray(4096, 'x'));
  f.close();
  try {
    KeyValueStore kv(path);
    FAIL() << "opened a corrupt file";
  } catch (const zel::CloudException& e) {
    EXPECT_EQ(e.code(), "unavailable");
  }
  // Never silently reset: the bytes are still there for someone to look at.
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray(4096, 'x'));
}

TEST(KeyValueStore, InstanceFollowsTheConfiguredPath) {
  QTemporaryDir dir;
  KeyValueStore::setInstancePath(dir.filePath("a.sqlite"));
  ASSERT_NE(KeyValueStore::instance(), nullptr);
  KeyValueStore::instance()->setString("k", "v");
  KeyValueStore::setInstancePath(dir.filePath("b.sqlite"));
  EXPECT_FALSE(KeyValueStore::instance()->getString("k").has_value());
  KeyValueStore::setInstancePath(dir.filePath("a.sqlite"));
  EXPECT_EQ(KeyValueStore::instance()->getString("k").value(), "v");
  KeyValueStore::setInstancePath({});
}
