#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <sqlite3.h>

#include "docstore_fixture.h"

namespace zel::docstore::test {
namespace {

const QString kHelper = QStringLiteral(ZEL_DOCSTORE_HELPER);

#ifndef Q_OS_WIN
// The documents are the owner's alone, like the identity file: the store file and the -wal and
// -shm files SQLite makes beside it, also when an older version left the file readable to all.
TEST_F(StoreTest, TheStoreFilesAreReadableByTheirOwnerOnly) {
  const QFileDevice::Permissions others =
      QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther;
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "file left readable by an older version" : "new file");
    const QString name = existed ? QStringLiteral("old.db") : QStringLiteral("new.db");
    if (existed) {
      Store::open(path(name))->commit({Write::set("c/x", M({{"v", 1}}))});
      for (const char* suffix : {"", "-wal", "-shm"})
        QFile::setPermissions(path(name) + suffix, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    }
    auto store = Store::open(path(name));
    store->commit({Write::set("c/y", M({{"v", 2}}))});
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const QString file = path(name) + suffix;
      ASSERT_TRUE(QFile::exists(file)) << suffix;
      EXPECT_EQ(QFile::permissions(file) & others, QFileDevice::Permissions{}) << suffix;
      EXPECT_TRUE(QFile::permissions(file) & QFileDevice::ReadOwner) << suffix;
    }
  }
}
#endif

TEST_F(StoreTest, TwoProcessesRunning500TransactionsEachCountExactly1000) {
  openStore()->commit({Write::set("counters/c", M({{"n", 0}}))});
  QProcess a, b;
  for (QProcess* p : {&a, &b}) {
    p->start(kHelper, {"counter", path(), "500"});
    ASSERT_TRUE(p->waitForStarted());
  }
  for (QProcess* p : {&a, &b}) p->write("go\n");  // start together, for real contention
  for (QProcess* p : {&a, &b}) {
    ASSERT_TRUE(p->waitForFinished(90000));
    EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
  }
  EXPECT_EQ(openStore()->get("counters/c")["n"], Value(1000));
}

// A commit that returned survives a killed process: write-ahead log, synced at checkpoints
// (NORMAL). Read back from SQLite, so a change of either shows here.
TEST_F(StoreTest, RunsWithWriteAheadLogAndNormalSync) {
  auto store = openStore();
  const Store::Durability d = store->durability();
  EXPECT_EQ(d.journalMode, "wal");
  EXPECT_EQ(d.synchronous, 1);  // NORMAL
}

// Commits leave copying the write-ahead log into the file to the store's own thread: the file
// itself grows with the documents while nobody but the writer uses the store, and what was
// committed reads back the same after the store is opened again.
TEST_F(StoreTest, AFullLogIsCopiedIntoTheFileWithoutTheWriter) {
  OpenOptions options;
  options.checkpointPages = 16;
  auto store = openStore(options);
  const qint64 before = QFileInfo(path()).size();
  const QString filler(2000, QLatin1Char('x'));
  for (int i = 0; i < 200; ++i) store->commit({Write::set(QStringLiteral("c/d%1").arg(i), M({{"i", i}, {"text", filler}}))});
  // The checkpoint thread is woken once per checkpointPages new log pages, so up to that many
  // pages of the last commits may stay in the log until the next wake: they are not asked for.
  const qint64 leftInTheLog = options.checkpointPages * 4096;
  EXPECT_TRUE(waitFor([&] { return QFileInfo(path()).size() >= before + 200 * 2000 - leftInTheLog; }))
      << "the file stayed at " << QFileInfo(path()).size() << " bytes";
  store.reset();
  auto again = openStore();
  EXPECT_EQ(again->count(Query::of("c")), 200);
  EXPECT_EQ(again->get("c/d199")["i"], Value(199));
}

TEST_F(StoreTest, ProcessKilledInTheMiddleOfABatchLeavesWholeBatchesOnly) {
  openStore();  // create the file first so the helper does not race its schema
  for (int round = 0; round < 3; ++round) {
    QProcess p;
    p.start(kHelper, {"batches", path()});
    ASSERT_TRUE(p.waitForStarted());
    // Let some batches land, then kill it at some point inside the next one.
    ASSERT_TRUE(waitFor([&] {
      p.waitForReadyRead(20);
      return p.peek(4096).count('\n') >= 2 + round;
    }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * round));
    p.kill();  // SIGKILL
    ASSERT_TRUE(p.waitForFinished(90000));

    auto store = openStore();
    const auto all = store->query(Query::of("items"));
    std::map<int64_t, int> perBatch;
    for (const auto& d : all.docs) ++perBatch[d["batch"].toInt()];
    ASSERT_FALSE(perBatch.empty());
    for (const auto& [batch, n] : perBatch) EXPECT_EQ(n, kMaxWritesPerCommit) << "batch " << batch << " round " << round;
    // The store keeps working after the crash.
    store->commit({Write::remove("items/b0_0"), Write::set("items/b0_0", M({{"batch", 0}}))});
    store->commit({Write::set("items/later", M({{"batch", -1}}))});
    EXPECT_TRUE(store->get("items/later").exists);
    store->commit({Write::remove("items/later")});
  }
}

TEST_F(StoreTest, FilesThatCannotServeGiveClearErrorsAndAreLeftAlone) {
  // Not a database at all.
  {
    QFile f(path("garbage.db"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(8192, 'Z'));
  }
  try {
    Store::open(path("garbage.db"));
    FAIL() << "opened a garbage file";
  } catch (const CloudException& e) {
    EXPECT_EQ(e.code(), "data-loss");
    EXPECT_TRUE(e.message().contains("garbage.db"));
  }
  QFile g(path("garbage.db"));
  ASSERT_TRUE(g.open(QIODevice::ReadOnly));
  EXPECT_EQ(g.readAll(), QByteArray(8192, 'Z'));  // never reset

  // Another program's SQLite database.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path("foreign.db").toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  EXPECT_EQ(codeOf([&] { Store::open(path("foreign.db")); }), "failed-precondition");

  // Missing folder, and a missing file when creation is not wanted.
  EXPECT_EQ(codeOf([&] { Store::open(dir.filePath("no/such/folder/store.db")); }), "unavailable");
  OpenOptions noCreate;
  noCreate.create = false;
  EXPECT_EQ(codeOf([&] { Store::open(path("absent.db"), noCreate); }), "unavailable");
  EXPECT_FALSE(QFile::exists(path("absent.db")));
}

TEST_F(StoreTest, DamagedPagesGiveDataLossOnUseNeverACrash) {
  {
    OpenOptions o;
    o.indexes = {};
    auto store = openStore(o);
    WriteBatch b;
    for (int i = 0; i < 300; ++i) b.set(QString("c/d%1").arg(i), M({{"text", QString(300, QChar('a' + i % 26))}, {"i", i}}));
    store->commit(b);
  }
  // Fold the log into the main file, then overwrite pages in its middle.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  QFile f(path());
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  const qint64 size = f.size();
  ASSERT_GT(size, 16 * 4096);
  for (qint64 at = 4 * 4096; at < size - 4096; at += 3 * 4096) {
    f.seek(at);
    f.write(QByteArray(4096, char(0xA5)));
  }
  f.close();
  bool sawDataLoss = false;
  try {
    OpenOptions o;
    o.indexes = {};
    auto store = openStore(o);
    for (int i = 0; i < 300; ++i) store->get(QString("c/d%1").arg(i));
    store->query(Query::of("c"));
  } catch (const CloudException& e) {
    sawDataLoss = e.code() == "data-loss";
  }
  EXPECT_TRUE(sawDataLoss);
}

TEST_F(StoreTest, ALockHeldBeyondTheBusyTimeoutGivesUnavailable) {
  OpenOptions o;
  o.busyTimeoutMs = 100;
  auto store = openStore(o);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(codeOf([&] { store->commit({Write::set("c/d", M({}))}); }), "unavailable");
  EXPECT_EQ(codeOf([&] { store->get("c/d"); }), "");  // readers are not blocked
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(codeOf([&] { store->commit({Write::set("c/d", M({}))}); }), "");
}

}  // namespace
}  // namespace zel::docstore::test
