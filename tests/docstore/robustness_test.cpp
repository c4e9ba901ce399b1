#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "docstore_fixture.h"
#include "support/quota_vfs.h"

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
  // The last commits, fewer than checkpointPages, reach the file on the thread's next tick.
  EXPECT_TRUE(waitFor([&] { return QFileInfo(path()).size() >= before + 200 * 2000; }))
      << "the file stayed at " << QFileInfo(path()).size() << " bytes";
  store.reset();
  auto again = openStore();
  EXPECT_EQ(again->count(Query::of("c")), 200);
  EXPECT_EQ(again->get("c/d199")["i"], Value(199));
}

// However fast the commits come, the log stays within a few checkpoint sizes: a disk with a
// little room beside the documents never fills up with log alone. Updates of the same
// documents keep the file itself from growing, so only the log could.
TEST_F(StoreTest, TheLogStaysWithinAFewCheckpointSizesUnderSteadyCommits) {
  OpenOptions options;
  options.checkpointPages = 32;
  auto store = openStore(options);
  const QString filler(3000, QLatin1Char('x'));
  qint64 largest = 0;
  for (int i = 0; i < 3000; ++i) {
    store->commit({Write::set(QStringLiteral("c/d%1").arg(i % 20), M({{"i", i}, {"text", filler}}))});
    largest = std::max(largest, QFileInfo(path() + "-wal").size());
  }
  // Four checkpoint sizes (the commit itself copies the log beyond that) and the pages of the
  // commits that land while the store's thread finishes its round: a few commits' worth on an
  // idle machine, more when that thread waits for a core in the middle of its round (164 pages
  // were seen with every core busy). Without the bound the log grows to some 6,000 pages here,
  // so twice the four sizes still tells the two apart on any machine.
  EXPECT_LE(largest, (8 * 32) * (4096 + 24)) << "the log grew to " << largest << " bytes";
  EXPECT_EQ(store->get("c/d19")["i"], Value(2999));
}

// A disk that fills under a writer: its writes fail with "resource-exhausted", nothing it was
// told was written is lost, and once there is room again its writes succeed without the store
// being opened anew. The small disk is a quota in SQLite's file layer of this process.
TEST_F(StoreTest, AFullDiskRefusesWritesUntilSpaceReturnsAndLosesNothingAcknowledged) {
  zel::test::quota_vfs::install();
  zel::test::quota_vfs::setQuota(-1);
  OpenOptions options;
  options.checkpointPages = 64;
  auto store = openStore(options);
  const QString filler(1500, QLatin1Char('y'));
  store->commit({Write::set("c/first", M({{"i", -1}}))});

  std::mutex mu;
  std::vector<int> acked;
  std::atomic<int> refused{0}, written{0};
  std::atomic<bool> stop{false};
  QString otherError;
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      // New documents and updates of old ones: both the file and the log want room.
      std::vector<Write> batch{Write::set(QStringLiteral("c/n%1").arg(i), M({{"i", i}, {"text", filler}})),
                               Write::set(QStringLiteral("c/u%1").arg(i % 50), M({{"i", i}, {"text", filler}}))};
      try {
        store->commit(batch);
        std::lock_guard g(mu);
        acked.push_back(i);
        ++written;
      } catch (const CloudException& e) {
        if (e.code() == QLatin1String("resource-exhausted")) {
          ++refused;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } else {
          std::lock_guard g(mu);
          otherError = e.code() + QStringLiteral(": ") + QString::fromUtf8(e.what());
        }
      }
    }
  });
  ASSERT_TRUE(waitFor([&] { return written >= 100; }, 60000));
  // The disk now has 600 KB left, fewer than the writes to come need.
  zel::test::quota_vfs::setQuota(zel::test::quota_vfs::used() + 600 * 1024);
  const bool filled = waitFor([&] { return refused >= 200; }, 120000);
  const int before = written;
  zel::test::quota_vfs::setQuota(-1);  // room again
  const bool cameBack = filled && waitFor([&] { return written >= before + 100; }, 120000);
  stop = true;
  writer.join();
  EXPECT_TRUE(filled) << "the writes never failed for want of disk";
  EXPECT_TRUE(cameBack) << "no write succeeded after the disk had room again";
  EXPECT_EQ(otherError, QString());

  store.reset();
  auto again = openStore(options);
  for (int i : acked) {
    const DocumentSnapshot d = again->get(QStringLiteral("c/n%1").arg(i));
    ASSERT_TRUE(d.exists) << "acknowledged write " << i << " was lost";
    ASSERT_EQ(d["i"], Value(i));
  }
  int lastUpdate[50];
  for (int i : acked) lastUpdate[i % 50] = i;
  for (int k = 0; k < 50 && k < int(acked.size()); ++k)
    EXPECT_EQ(again->get(QStringLiteral("c/u%1").arg(k))["i"], Value(lastUpdate[k]));
}

// A long read keeps the log from being copied, so the log alone fills the disk. Once the read
// is over, the failing writes themselves get the log copied and cut back: writes succeed again
// on the same disk, with no room added and nothing restarted (before, only a commit that
// succeeded led to a checkpoint, so none ever came). When the commits meanwhile also added
// documents, the copy must grow the file too, on a disk the log has filled to the last byte:
// the store's reserve is what lets it (it covers one checkpoint's worth of new pages).
TEST_F(StoreTest, ADiskFilledByTheLogAloneRecoversOnceTheReadHoldingItEnds) {
  struct Case {
    const char* name;
    int addEvery;  // every this many writes adds a document; the others update one of 20
  };
  for (const Case& c : {Case{"the same documents updated", 0}, Case{"some documents added", 16}}) {
    SCOPED_TRACE(c.name);
    zel::test::quota_vfs::install();
    zel::test::quota_vfs::setQuota(-1);
    ASSERT_TRUE(QDir().mkpath(path(c.name)));
    const QString file = path(c.name) + QStringLiteral("/store.db");
    OpenOptions options;
    options.checkpointPages = 16;
    auto store = Store::open(file, options);
    const QString filler(3000, QLatin1Char('z'));
    auto pathOf = [&](int i) {
      return c.addEvery && i % c.addEvery == 0 ? QStringLiteral("c/n%1").arg(i) : QStringLiteral("c/u%1").arg(i % 20);
    };
    std::map<QString, int> acked;  // path -> the last write acknowledged
    auto update = [&](int i) {
      const QString code = codeOf([&] { store->commit({Write::set(pathOf(i), M({{"i", i}, {"text", filler}}))}); });
      if (code.isEmpty()) acked[pathOf(i)] = i;
      return code;
    };
    for (int i = 0; i < 20; ++i) ASSERT_EQ(update(i), QString());

    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.toUtf8().constData(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM docs;", nullptr, nullptr, nullptr), SQLITE_OK);
    zel::test::quota_vfs::setQuota(zel::test::quota_vfs::used() + 1024 * 1024);
    int i = 20;
    QString code;
    for (; i < 100000 && code.isEmpty(); ++i) code = update(i);
    EXPECT_EQ(code, "resource-exhausted");
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);

    EXPECT_TRUE(waitFor([&] {
      if (update(i).isEmpty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return false;
    }, 60000)) << "writes stayed refused with the log holding the disk";
    for (int k = i + 1; k < i + 200; ++k) ASSERT_EQ(update(k), QString()) << "write " << k;
    zel::test::quota_vfs::setQuota(-1);
    store.reset();
    auto again = Store::open(file, options);
    for (const auto& [p, k] : acked) ASSERT_EQ(again->get(p)["i"], Value(k)) << "acknowledged write to " << p.toStdString();
  }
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
