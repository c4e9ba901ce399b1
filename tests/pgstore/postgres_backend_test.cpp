// What only the PostgreSQL backend has: the database's own indexes, and a database that goes
// away and comes back under load.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "backend_kinds.h"
#include "tests/pgstore/require_pg_cluster.h"
#include "platform/docstore/doc_codec.h"
#include "platform/docstore/write.h"

namespace zel::test {
namespace {

using namespace zel::plugins;

class PostgresBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZEL_REQUIRE_PG_CLUSTER(cluster);
    conninfo = cluster->freshSchema();
    db = pgstore::PostgresBackend::open(conninfo);
  }
  PgCluster* cluster = nullptr;
  QString conninfo;
  std::shared_ptr<pgstore::PostgresBackend> db;
};

WriteSpec setDoc(QString path, Value::Map data) {
  WriteSpec w;
  w.path = std::move(path);
  w.data = std::move(data);
  return w;
}

// A call that finds every connection taken waits a bounded time, then says "unavailable";
// once a connection comes back, calls go on.
TEST_F(PostgresBackendTest, ACallWaitsForAConnectionABoundedTimeThenSaysUnavailable) {
  pgstore::PostgresOptions options;
  options.maxConnections = 1;
  options.connectionWaitMs = 300;
  auto one = pgstore::PostgresBackend::open(conninfo, options);
  std::atomic<bool> holding{false}, release{false};
  std::thread holder([&] {
    // A guard runs inside the commit, on the commit's connection: the only one.
    one->commit({setDoc(QStringLiteral("c/held"), {{"v", 1}})}, [&](const CommitView&) {
      holding = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  QString code;
  try {
    one->get(QStringLiteral("c/held"));
  } catch (const CloudException& e) {
    code = e.code();
  }
  release = true;
  holder.join();
  EXPECT_EQ(code, "unavailable");
  EXPECT_TRUE(one->get(QStringLiteral("c/held")).exists);
}

// A guard's list of a collection holds against documents added to it meanwhile (each listed
// document's version alone would not show a new one): writers on two instances adding guests
// only while the list shows fewer than three fill the room to exactly three.
TEST_F(PostgresBackendTest, AGuardsListHoldsAgainstDocumentsAddedMeanwhile) {
  auto other = pgstore::PostgresBackend::open(conninfo);
  std::atomic<int> added{0}, refused{0}, otherErrors{0};
  auto join = [&](std::shared_ptr<pgstore::PostgresBackend> db, int who) {
    for (int i = 0; i < 6; ++i) {
      try {
        db->commit({setDoc(QStringLiteral("rooms/r1/guests/g%1_%2").arg(who).arg(i), {{"by", who}})}, [](const CommitView& view) {
          if (view.list(QStringLiteral("rooms/r1/guests"), {}).size() >= 3)
            throw CloudException(QStringLiteral("permission-denied"), QStringLiteral("the room is full"));
        });
        ++added;
      } catch (const CloudException& e) {
        ++(e.code() == "permission-denied" ? refused : otherErrors);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int who = 0; who < 4; ++who) threads.emplace_back(join, who % 2 ? other : db, who);
  for (auto& t : threads) t.join();
  EXPECT_EQ(otherErrors.load(), 0);
  EXPECT_EQ(added.load(), 3);
  QuerySpec q;
  q.collection = "rooms/r1/guests";
  EXPECT_EQ(db->query(q).size(), 3u);
}

// An import is one transaction of any size: all of it lands with one commit time (beyond a
// commit's 400 writes), or none of it when one document cannot be written; a listener on
// another instance hears it.
// A commit that conflicts is tried again up to five times in all; the sixth conflict is not
// waited for. Nothing of a commit that gave up is stored.
TEST_F(PostgresBackendTest, AConflictingCommitIsTriedFiveTimesInAll) {
  struct Case {
    int conflicts;  // attempts that fail before one may succeed
    const char* code;
  };
  const Case cases[] = {{0, ""}, {1, ""}, {4, ""}, {5, "aborted"}, {9, "aborted"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conflicts);
    const QString path = QStringLiteral("retries/r%1").arg(c.conflicts);
    db->failCommitAttemptsForTesting(c.conflicts);
    QString code;
    try {
      db->commit({setDoc(path, {{"n", c.conflicts}})}, {});
    } catch (const CloudException& e) {
      code = e.code();
    }
    db->failCommitAttemptsForTesting(0);
    EXPECT_EQ(code, QString::fromLatin1(c.code));
    EXPECT_EQ(db->get(path).exists, code.isEmpty());
  }
}

TEST_F(PostgresBackendTest, AnImportLandsWholeOrNotAtAll) {
  auto other = pgstore::PostgresBackend::open(conninfo);
  Inbox<std::vector<StoredDocument>> inbox;
  QuerySpec q;
  q.collection = "imported";
  auto cancel = other->listenQuery(q, [&](const std::vector<StoredDocument>& docs) { inbox.push(docs); }, {});
  std::vector<WriteSpec> sets;
  for (int i = 0; i < 1500; ++i) sets.push_back(setDoc(QStringLiteral("imported/d%1").arg(i, 4, 10, QLatin1Char('0')), {{"n", i}}));
  sets.push_back(setDoc("exams/e1/questions/q1", {{"at", Value::serverTimestamp()}}));
  const Timestamp at = db->importDocuments(sets);
  EXPECT_TRUE(inbox.waitFor([](const auto& v) { return !v.empty() && v.back().size() == 1500; }));
  const auto docs = db->query(q);
  ASSERT_EQ(docs.size(), 1500u);
  for (const auto& d : docs) EXPECT_EQ(d.updateTime, at);
  EXPECT_EQ(db->get("exams/e1/questions/q1").field("at"), Value(at));

  // Too large a document at the end: nothing of the import is written.
  std::vector<WriteSpec> bad;
  for (int i = 0; i < 600; ++i) bad.push_back(setDoc(QStringLiteral("second/d%1").arg(i), {{"n", i}}));
  bad.push_back(setDoc("imported/d0000", {{"big", QString(docstore::kMaxDocumentBytes + 10, QLatin1Char('x'))}}));
  EXPECT_THROW(db->importDocuments(bad), CloudException);
  QuerySpec second;
  second.collection = "second";
  EXPECT_TRUE(db->query(second).empty());
  EXPECT_EQ(db->get("imported/d0000").field("n"), Value(0));
  // Only plain sets are imported.
  EXPECT_THROW(db->importDocuments({WriteSpec{WriteOp::Update, "imported/d0001", {{"n", 5}}, {}}}), CloudException);
  cancel();
}

// A database an older version wrote is taken over (and from then on refused by that version,
// whose commits would not honour the locks); one a newer version wrote is refused.
TEST_F(PostgresBackendTest, OpeningMovesAnOlderLayoutOnAndRefusesANewerOne) {
  auto layout = [&](const char* sql) {
    PGconn* c = PQconnectdb(conninfo.toUtf8().constData());
    PGresult* r = PQexec(c, sql);
    const QString v = PQresultStatus(r) == PGRES_TUPLES_OK ? QString::fromUtf8(PQgetvalue(r, 0, 0)) : QString();
    PQclear(r);
    PQfinish(c);
    return v;
  };
  layout("UPDATE zel_meta SET v = 1 WHERE k = 'layout'");
  pgstore::PostgresBackend::open(conninfo);
  EXPECT_EQ(layout("SELECT v FROM zel_meta WHERE k = 'layout'"), "5");
  layout("UPDATE zel_meta SET v = 6 WHERE k = 'layout'");
  try {
    pgstore::PostgresBackend::open(conninfo);
    ADD_FAILURE() << "a newer layout was opened";
  } catch (const CloudException& e) {
    EXPECT_EQ(e.code(), "failed-precondition");
  }
}

TEST_F(PostgresBackendTest, EveryQueryShapeOfTheAppIsServedByItsIndex) {
  for (const auto& spec : docstore::defaultIndexes()) {
    const QString coll = spec.collectionId == "questions" ? "exams/e1/questions"
                         : spec.collectionId == "sessions" ? "users/u1/sessions"
                                                           : spec.collectionId;
    // The same fields serve a count (all of them equalities) and a list (the last one ordering).
    QuerySpec count;
    count.collection = coll;
    for (const QString& f : spec.fields) count.filters.push_back({f, "v"});
    QuerySpec list;
    list.collection = coll;
    for (qsizetype i = 0; i + 1 < spec.fields.size(); ++i) list.filters.push_back({spec.fields[i], "v"});
    list.orderBy = spec.fields.last();
    list.descending = true;
    list.limit = 20;
    for (const QuerySpec& q : {count, list}) {
      const QString plan = db->explain(q);
      EXPECT_TRUE(plan.contains("zel_ix_")) << spec.collectionId.toStdString() << " " << spec.fields.join(',').toStdString()
                                            << "\n" << plan.toStdString();
      EXPECT_FALSE(plan.contains("Sort")) << plan.toStdString();
    }
  }
}

TEST_F(PostgresBackendTest, UnreachableDatabaseGivesUnavailableAtOnce) {
  auto codeOf = [](auto fn) -> std::string {
    try {
      fn();
    } catch (const CloudException& e) {
      return e.code().toStdString();
    }
    return "none";
  };
  EXPECT_EQ(codeOf([] { pgstore::PostgresBackend::open("host=/nonexistent-folder port=1 dbname=x"); }), "unavailable");
}

// Statements on a connection of the test's own, beside the backend's.
class Sql {
 public:
  explicit Sql(const QString& conninfo) : c_(PQconnectdb(conninfo.toUtf8().constData())) {}
  ~Sql() { PQfinish(c_); }
  // The first value of the first row ("" when none); a failure fails the test.
  std::string exec(const char* sql, const QByteArray& binaryParam = {}) {
    const char* values[] = {binaryParam.constData()};
    const int lengths[] = {int(binaryParam.size())}, formats[] = {1};
    PGresult* r = PQexecParams(c_, sql, binaryParam.isNull() ? 0 : 1, nullptr, values, lengths, formats, 0);
    const ExecStatusType st = PQresultStatus(r);
    EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << sql << ": " << PQresultErrorMessage(r);
    std::string out = st == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return out;
  }

 private:
  PGconn* c_;
};

// The documents' and answers' state a test compares before and after reopening a database.
struct Answers {
  std::vector<std::vector<std::pair<QString, Value>>> results;  // each query's documents in order
  std::vector<Value> counts;
  bool operator==(const Answers&) const = default;
};

// A database written by an older layout is moved on in place when a server opens it: layout 3
// (indexes over every field's keys, nothing kept apart for the indexed fields, pages filled up)
// and layout 4 (the indexed fields' keys in a column of the documents, which the indexes read).
// Every document and every query's answer are as before, the app's query shapes are served by
// the new indexes and the old ones are gone; an attempt's sync, which changes no indexed field,
// is then made in place (a HOT update) and leaves the indexed keys' table alone, while a write
// that changes an indexed field is found by the index at once.
class OlderLayoutTest : public PostgresBackendTest, public ::testing::WithParamInterface<int> {};

TEST_P(OlderLayoutTest, IsMovedOnInPlaceWithEveryDocumentAndAnswerIntact) {
  const int olderLayout = GetParam();
  std::vector<WriteSpec> docs;
  const QString status[] = {"in_progress", "submitted", "graded"};
  for (int i = 0; i < 60; ++i) {
    docs.push_back(setDoc(QStringLiteral("attempts/a%1").arg(i, 2, 10, QLatin1Char('0')),
                          {{"studentId", QStringLiteral("s%1").arg(i % 4)}, {"examId", QStringLiteral("e%1").arg(i % 3)},
                           {"status", status[i % 3]}, {"startedAt", Timestamp::fromMillis(1000 * ((i * 7) % 60))},
                           {"answers", Value::Map{{"q1", Value::List{"a"}}}}}));
    if (i % 3 == 0)
      docs.push_back(setDoc(QStringLiteral("orders/o%1").arg(i), {{"studentId", QStringLiteral("s%1").arg(i % 4)},
                                                                  {"status", i % 2 ? "verified" : "pending"},
                                                                  {"createdAt", Timestamp::fromMillis(5000 * i)}, {"amountInr", i}}));
    if (i % 10 == 0) {
      docs.push_back(setDoc(QStringLiteral("exams/e%1").arg(i), {{"status", "published"}, {"folder", "f"}, {"createdAt", Timestamp::fromMillis(i)}}));
      docs.push_back(setDoc(QStringLiteral("exams/e%1/questions/q1").arg(i), {{"order", i}, {"text", "?"}}));
      docs.push_back(setDoc(QStringLiteral("users/u%1/sessions/x").arg(i), {{"at", Timestamp::fromMillis(i)}}));
    }
  }
  db->commit(docs, {});

  auto query = [](QString coll, std::vector<QueryFilter> filters, QString orderBy = {}, std::optional<int64_t> limit = {}) {
    QuerySpec q;
    q.collection = std::move(coll);
    q.filters = std::move(filters);
    q.orderBy = std::move(orderBy);
    q.descending = !q.orderBy.isEmpty();
    q.limit = limit;
    return q;
  };
  const std::vector<QuerySpec> queries{
      query("attempts", {}),
      query("attempts", {{"studentId", "s1"}}, "startedAt"),
      query("attempts", {{"studentId", "s2"}, {"status", "submitted"}}, "startedAt"),
      query("attempts", {{"examId", "e0"}}, "startedAt", 5),
      query("attempts", {{"status", "graded"}}),
      query("attempts", {}, "startedAt", 12),
      // No index names this field: answered from every field's keys.
      query("orders", {{"amountInr", 30}}),
      query("orders", {{"status", "pending"}}, "createdAt"),
      query("orders", {}),
      query("exams", {{"status", "published"}, {"folder", "f"}}, "createdAt"),
      query("exams/e10/questions", {}, "order"),
      query("users/u20/sessions", {}, "at"),
  };
  auto answers = [&] {
    Answers a;
    for (const auto& q : queries) {
      std::vector<std::pair<QString, Value>> docs;
      for (const auto& d : db->query(q)) docs.emplace_back(d.path, Value(d.data));
      a.results.push_back(std::move(docs));
      a.counts.push_back(db->aggregate(q, AggregateKind::Count, {}));
    }
    return a;
  };
  const Answers before = answers();
  ASSERT_EQ(before.results[0].size(), 60u);
  db.reset();

  // The database as the older layout left it.
  {
    Sql old(conninfo);
    old.exec("DROP TABLE zel_ikeys");
    if (olderLayout == 3) {
      old.exec("ALTER TABLE zel_documents RESET (fillfactor)");
      old.exec("DROP TABLE zel_indexed");
    } else {
      // Layout 4: the indexed fields' keys of every document in a column of its own.
      old.exec("ALTER TABLE zel_documents ADD COLUMN ikeys jsonb NOT NULL DEFAULT '{}'");
      old.exec("UPDATE zel_documents d SET ikeys = coalesce((SELECT jsonb_object_agg(e.key, e.value) FROM jsonb_each(d.keys) e "
               "WHERE e.key IN (SELECT field FROM zel_indexed x WHERE x.collection_id = d.collection_id)), '{}')");
    }
    old.exec(QStringLiteral("UPDATE zel_meta SET v = %1 WHERE k = 'layout'").arg(olderLayout).toUtf8().constData());
    int n = 0;
    for (const auto& spec : docstore::defaultIndexes()) {
      QString cols = "collection";
      for (const QString& f : spec.fields)
        cols += QStringLiteral(", ((%1->>'%2') COLLATE \"C\")").arg(QLatin1String(olderLayout == 3 ? "keys" : "ikeys"), f);
      old.exec(QStringLiteral("CREATE INDEX zel_old_%1 ON zel_documents (%2, id) WHERE collection_id = '%3'")
                   .arg(++n).arg(cols, spec.collectionId).toUtf8().constData());
    }
  }

  db = pgstore::PostgresBackend::open(conninfo);
  EXPECT_TRUE(answers() == before) << "a document or an answer changed on the way";
  Sql check(conninfo);
  EXPECT_EQ(check.exec("SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() AND tablename = 'zel_documents' "
                       "AND indexname <> 'zel_documents_pkey'"),
            "0");
  EXPECT_EQ(check.exec("SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() "
                       "AND table_name = 'zel_documents' AND column_name = 'ikeys'"),
            "0");
  EXPECT_EQ(check.exec("SELECT v FROM zel_meta WHERE k = 'layout'"), "5");
  for (size_t i = 0; i < queries.size(); ++i) {
    // Whole collections come in id order from the primary key; no index names amountInr.
    if ((queries[i].filters.empty() && queries[i].orderBy.isEmpty()) || i == 6) continue;
    const QString plan = db->explain(queries[i]);
    EXPECT_TRUE(plan.contains("zel_ix_") && !plan.contains("Sort")) << i << "\n" << plan.toStdString();
  }

  // Syncs of attempts: answers and the time last seen change, no indexed field does.
  auto updatesOf = [&](const char* table) {
    const std::string v = check.exec(QStringLiteral("SELECT n_tup_upd || ' ' || n_tup_hot_upd FROM pg_stat_user_tables "
                                                    "WHERE schemaname = current_schema() AND relname = '%1'")
                                         .arg(QLatin1String(table))
                                         .toUtf8()
                                         .constData());
    const auto space = v.find(' ');
    return std::pair<long, long>{std::stol(v.substr(0, space)), std::stol(v.substr(space + 1))};
  };
  auto updates = [&] { return updatesOf("zel_documents"); };
  // The statistics arrive a moment after the statements: first those of the older layout's
  // making (layout 4: every document's row written once more), then the syncs'.
  const long moved = olderLayout == 4 ? long(docs.size()) : 0;
  auto waitForUpdates = [&](long n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(zel::test::kHangGuardMs);
    while (updates().first < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return updates();
  };
  auto sync = [&](int i) {
    db->commit({WriteSpec{WriteOp::Update, QStringLiteral("attempts/a%1").arg(i % 20, 2, 10, QLatin1Char('0')),
                          {{"answers", Value::Map{{"q1", Value::List{QString::number(i)}}}}, {"lastSeenAt", Value::serverTimestamp()}},
                          {}}},
               {});
  };
  // Layout 3 filled its pages: a document's first write after the move finds no room beside
  // it and moves it to a page that keeps some. Counted from the second write on.
  for (int i = 0; i < 20; ++i) sync(i);
  const auto afterMove = waitForUpdates(moved + 20);
  ASSERT_EQ(afterMove.first, moved + 20);
  constexpr int kSyncs = 40;
  for (int i = 0; i < kSyncs; ++i) sync(i);
  // An indexed field changes: its keys are written too, and the index finds the document.
  db->commit({WriteSpec{WriteOp::Update, "attempts/a00", {{"status", "abandoned"}}, {}}}, {});
  QuerySpec abandoned;
  abandoned.collection = "attempts";
  abandoned.filters.push_back({"status", "abandoned"});
  const auto found = db->query(abandoned);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, "attempts/a00");
  // Each server's statistics of a statement arrive together, for every table: once all the
  // documents' updates are counted, so are the indexed keys'.
  const auto afterSyncs = waitForUpdates(moved + 20 + kSyncs + 1);
  ASSERT_EQ(afterSyncs.first, moved + 20 + kSyncs + 1);
  EXPECT_GE(afterSyncs.second - afterMove.second, kSyncs * 3 / 4) << "syncs made in place";
  EXPECT_EQ(updatesOf("zel_ikeys").first, 1) << "only the change of status wrote indexed keys";
}

INSTANTIATE_TEST_SUITE_P(Layouts, OlderLayoutTest, ::testing::Values(3, 4), [](const auto& info) {
  return "Layout" + std::to_string(info.param);
});

// A commit told which documents its guard reads reads them with its own, up front: the guard
// sees each as stored before the commit (there or missing, also one the commit writes), a name
// that is no document path is left to the guard, and a document read so is held against other
// writers until the commit ends, as one the guard reads on its way is.
TEST_F(PostgresBackendTest, AGuardsKnownReadsComeUpFrontAndHoldAsItsOtherReadsDo) {
  auto other = pgstore::PostgresBackend::open(conninfo);
  other->commit({setDoc("users/u1", {{"role", "student"}}), setDoc("attempts/a1", {{"n", 1}})}, {});
  const QStringList known{"users/u1", "blocked/u1", "attempts/a1", "not a path//"};
  std::map<QString, std::pair<bool, Value>> seen;
  db->commitReading({setDoc("attempts/a1", {{"n", 2}})},
                    [&](const CommitView& view) {
                      for (const char* name : {"users/u1", "blocked/u1", "attempts/a1"}) {
                        const QString path = QString::fromLatin1(name);
                        const StoredDocument d = view.read(path);
                        seen[path] = {d.exists, d.exists ? Value(d.data) : Value()};
                      }
                    },
                    known);
  const std::map<QString, std::pair<bool, Value>> want{
      {"users/u1", {true, Value(Value::Map{{"role", "student"}})}},
      {"blocked/u1", {false, Value()}},
      {"attempts/a1", {true, Value(Value::Map{{"n", 1}})}},
  };
  for (const auto& [path, state] : want) {
    EXPECT_EQ(seen[path].first, state.first) << path.toStdString();
    EXPECT_TRUE(seen[path].second.identical(state.second)) << path.toStdString();
  }
  EXPECT_EQ(db->get("attempts/a1").field("n"), Value(2));

  // While the guard runs, a write of a document it was known to read waits for the commit.
  std::atomic<bool> inGuard{false}, release{false}, otherDone{false};
  std::thread guarded([&] {
    db->commitReading({setDoc("attempts/a2", {{"n", 1}})},
                      [&](const CommitView&) {
                        inGuard = true;
                        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        EXPECT_FALSE(otherDone) << "the profile changed under the guard";
                      },
                      {"users/u1"});
  });
  while (!inGuard) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread writer([&] {
    other->commit({setDoc("users/u1", {{"role", "admin"}})}, {});
    otherDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release = true;
  guarded.join();
  writer.join();
  EXPECT_EQ(db->get("users/u1").field("role"), Value("admin"));
}

// Whatever a commit does to its documents (updates them where they are, creates them, removes
// them, or several of these at once, in more rows than one statement carries), it is stored
// whole, every document it wrote carries its commit time, a listener of another server hears
// it, and a query and a count on an indexed field (the documents are attempts) agree with it.
TEST_F(PostgresBackendTest, EveryKindOfCommitIsStoredWholeAndHeardByAnotherServer) {
  struct Case {
    const char* name;
    int seeded;  // documents d0000, d0001, ... holding n = 0
    std::vector<std::pair<int, int>> sets;  // document, n (a document past the seeded ones is new)
    std::vector<int> removals;
    bool import = false;  // as one import (more writes than a commit may hold)
  };
  std::vector<std::pair<int, int>> many;
  for (int i = 0; i < 460; ++i) many.emplace_back(i, i + 1);
  const Case cases[] = {
      {"an update", 3, {{1, 5}}, {}},
      {"a creation", 1, {{7, 1}}, {}},
      {"a removal", 3, {}, {2}},
      {"a removal of a missing document beside an update", 2, {{0, 4}}, {9}},
      {"a creation, an update and a removal", 3, {{0, 2}, {5, 3}}, {1}},
      {"more updates and creations than one statement carries", 450, many, {}, true},
  };
  auto other = pgstore::PostgresBackend::open(conninfo);
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString coll = QStringLiteral("kinds/k%1/attempts").arg(++k);
    auto path = [&](int i) { return QStringLiteral("%1/d%2").arg(coll).arg(i, 4, 10, QLatin1Char('0')); };
    std::map<QString, int64_t> want;
    std::vector<WriteSpec> seed;
    for (int i = 0; i < c.seeded; ++i) {
      seed.push_back(setDoc(path(i), {{"n", 0}, {"status", "in_progress"}}));
      want[path(i)] = 0;
    }
    if (!seed.empty()) db->importDocuments(seed);
    using Snapshot = std::map<QString, int64_t>;
    Inbox<Snapshot> heard;
    QuerySpec all;
    all.collection = coll;
    auto cancel = other->listenQuery(
        all,
        [&](const std::vector<StoredDocument>& docs) {
          Snapshot s;
          for (const auto& d : docs) s[d.path] = d.field("n").toInt();
          heard.push(std::move(s));
        },
        {});
    ASSERT_TRUE(heard.waitFor([&](const auto& v) { return !v.empty() && v.back() == want; }));

    std::vector<WriteSpec> writes;
    for (const auto& [i, n] : c.sets) {
      WriteSpec w = setDoc(path(i), {{"n", n}, {"status", "in_progress"}});
      // An existing document is updated as a sync updates it (no indexed field changes); a new
      // one is set.
      if (i < c.seeded && !c.import) w = WriteSpec{WriteOp::Update, path(i), {{"n", n}}, {}};
      writes.push_back(std::move(w));
      want[path(i)] = n;
    }
    for (int i : c.removals) {
      WriteSpec w;
      w.op = WriteOp::Delete;
      w.path = path(i);
      writes.push_back(std::move(w));
      want.erase(path(i));
    }
    const Timestamp at = c.import ? db->importDocuments(writes) : db->commit(writes, {});

    EXPECT_TRUE(heard.waitFor([&](const auto& v) { return v.back() == want; })) << "the other server did not hear it";
    Snapshot stored;
    for (const auto& d : db->query(all)) {
      stored[d.path] = d.field("n").toInt();
      const bool written = std::any_of(c.sets.begin(), c.sets.end(), [&](const auto& s) { return path(s.first) == d.path; });
      if (written) {
        EXPECT_EQ(d.updateTime, at) << d.path.toStdString();
      }
    }
    EXPECT_EQ(stored, want);
    QuerySpec inProgress = all;
    inProgress.filters.push_back({"status", "in_progress"});
    Snapshot found;
    for (const auto& d : db->query(inProgress)) found[d.path] = d.field("n").toInt();
    EXPECT_EQ(found, want);
    EXPECT_EQ(db->aggregate(inProgress, AggregateKind::Count, {}), Value(int64_t(want.size())));
    cancel();
  }
}

// Commits become visible in an order of their own, not always the order they drew their place
// in the change sequence: a commit that drew its place first and ends after a later one has
// been heard is still heard.
TEST_F(PostgresBackendTest, ACommitEndingAfterALaterOneIsStillHeard) {
  db->commit({setDoc("late/d", {{"n", 0}}), setDoc("early/d", {{"n", 0}})}, {});
  auto listener = pgstore::PostgresBackend::open(conninfo);
  Inbox<int64_t> late, early;
  auto cancelLate = listener->listenDocument("late/d", [&](const StoredDocument& d) { late.push(d.field("n").toInt()); }, {});
  auto cancelEarly = listener->listenDocument("early/d", [&](const StoredDocument& d) { early.push(d.field("n").toInt()); }, {});
  ASSERT_TRUE(late.waitFor([](const auto& v) { return !v.empty(); }) && early.waitFor([](const auto& v) { return !v.empty(); }));

  // Another server's commit, written as the backend writes one, that is slow to end.
  Sql slow(conninfo);
  slow.exec("BEGIN");
  slow.exec("UPDATE zel_documents SET data = $1, update_time = update_time + 1 WHERE collection = 'late' AND id = 'd'",
            docstore::doc::encode(Value(Value::Map{{"n", 1}})));
  slow.exec("INSERT INTO zel_changes (paths) VALUES ('d:late/d')");
  // A commit after it ends first, and is heard first.
  db->commit({setDoc("early/d", {{"n", 1}})}, {});
  ASSERT_TRUE(early.waitFor([](const auto& v) { return v.back() == 1; }));
  slow.exec("COMMIT");
  EXPECT_TRUE(late.waitFor([](const auto& v) { return v.back() == 1; }));
  cancelLate();
  cancelEarly();
}

// A burst of commits from another server, on many documents at once, reaches each listener of
// this one: a poll brings rows of many commits together, and every document and collection they
// name marks its listeners, each hearing its document's values in the order they were written.
TEST_F(PostgresBackendTest, EveryCommitOfABurstFromAnotherServerReachesItsListenersInOrder) {
  constexpr int kDocs = 24, kRounds = 8;
  auto path = [](int i) { return QStringLiteral("burst/d%1").arg(i); };
  std::vector<WriteSpec> seed;
  for (int i = 0; i < kDocs; ++i) seed.push_back(setDoc(path(i), {{"n", 0}}));
  db->importDocuments(seed);
  auto listener = pgstore::PostgresBackend::open(conninfo);
  // (document, value) in the order heard.
  Inbox<std::pair<int, int64_t>> heard;
  std::vector<DatabaseBackend::Cancel> cancels;
  for (int i = 0; i < kDocs; ++i)
    cancels.push_back(listener->listenDocument(path(i), [&heard, i](const StoredDocument& d) { heard.push({i, d.field("n").toInt()}); }, {}));
  auto every = [&](int64_t n) {
    return [n](const std::vector<std::pair<int, int64_t>>& v) {
      std::map<int, int64_t> last;
      for (const auto& [doc, value] : v) last[doc] = value;
      return last.size() == size_t(kDocs) && std::all_of(last.begin(), last.end(), [n](const auto& e) { return e.second == n; });
    };
  };
  ASSERT_TRUE(heard.waitFor(every(0)));

  // Each thread writes its documents round after round: a poll brings several commits at once.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int round = 1; round <= kRounds; ++round)
        for (int i = t; i < kDocs; i += 4) db->commit({WriteSpec{WriteOp::Update, path(i), {{"n", round}}, {}}}, {});
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_TRUE(heard.waitFor(every(kRounds))) << "a document's last value was never heard";
  std::map<int, int64_t> last;
  for (const auto& [doc, value] : heard.items()) {
    EXPECT_GE(value, last[doc]) << "document " << doc << " heard out of order";
    last[doc] = value;
  }
  for (auto& cancel : cancels) cancel();
}

// The connection a server follows the changes on breaks (here it is ended by the database, as
// an administrator or a failover would): it is opened again and nothing committed meanwhile is
// missed, again and again.
TEST_F(PostgresBackendTest, AListenerHearsChangesCommittedWhileItsServerLostTheChangeFeed) {
  auto listener = pgstore::PostgresBackend::open(conninfo);
  Inbox<int64_t> heard;
  auto cancel = listener->listenDocument("feed/d", [&](const StoredDocument& d) { heard.push(d.exists ? d.field("n").toInt() : 0); }, {});
  ASSERT_TRUE(heard.waitFor([](const auto& v) { return !v.empty(); }));
  Sql admin(conninfo);
  std::set<std::string> cut;
  for (int round = 1; round <= 3; ++round) {
    // Both instances follow the changes on a connection of their own, opened again after the
    // last round's cut (a cut connection goes a moment later): both are cut.
    std::set<std::string> feeds;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(zel::test::kHangGuardMs);
    while (std::chrono::steady_clock::now() < end) {
      feeds.clear();
      const QString pids = QString::fromStdString(
          admin.exec("SELECT string_agg(pid::text, ',') FROM pg_stat_activity WHERE application_name = 'zelvano-changes'"));
      for (const QString& pid : pids.split(',', Qt::SkipEmptyParts))
        if (!cut.count(pid.toStdString())) feeds.insert(pid.toStdString());
      if (feeds.size() == 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(feeds.size(), 2u) << "round " << round;
    for (const std::string& pid : feeds) {
      EXPECT_EQ(admin.exec(("SELECT pg_terminate_backend(" + pid + ")").c_str()), "t") << "round " << round;
      cut.insert(pid);
    }
    db->commit({setDoc("feed/d", {{"n", round}})}, {});
    EXPECT_TRUE(heard.waitFor([&](const auto& v) { return v.back() == round; })) << "round " << round;
  }
  cancel();
}

TEST_F(PostgresBackendTest, RestartUnderLoadFailsWithUnavailableLosesNothingAcknowledgedAndRecovers) {
  auto listener = pgstore::PostgresBackend::open(conninfo);
  Inbox<int64_t> heard;
  auto cancel = listener->listenDocument(
      "load/last", [&](const StoredDocument& d) { heard.push(d.exists ? d.field("n").toInt() : -1); }, {});
  ASSERT_TRUE(heard.waitFor([](const auto& v) { return !v.empty(); }));

  std::mutex mu;
  std::set<int64_t> acknowledged;
  std::set<std::string> codes;
  std::atomic<int> afterRestart{0};
  std::atomic<bool> restarted{false}, done{false};
  std::thread writer([&] {
    for (int64_t n = 1; !done; ++n) {
      try {
        db->commit({setDoc(QStringLiteral("load/d%1").arg(n), {{"n", n}}), setDoc("load/last", {{"n", n}})}, {});
        std::lock_guard g(mu);
        acknowledged.insert(n);
        if (restarted) ++afterRestart;
      } catch (const CloudException& e) {
        std::lock_guard g(mu);
        codes.insert(e.code().toStdString());
      }
    }
  });
  auto waitUntil = [](const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(zel::test::kHangGuardMs);
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    return pred();
  };
  auto ackCount = [&] {
    std::lock_guard g(mu);
    return acknowledged.size();
  };
  ASSERT_TRUE(waitUntil([&] { return ackCount() >= 50; }));
  QString error;
  ASSERT_TRUE(cluster->kill(&error)) << error.toStdString();
  // While the database is away every call fails, and says why.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard g(mu);
    return !codes.empty();
  }));
  EXPECT_EQ(codes, std::set<std::string>{"unavailable"});
  try {
    db->get("load/d1");
    ADD_FAILURE() << "a read succeeded without a database";
  } catch (const CloudException& e) {
    EXPECT_EQ(e.code(), "unavailable");
  }
  ASSERT_TRUE(cluster->start(&error)) << error.toStdString();
  restarted = true;
  ASSERT_TRUE(waitUntil([&] { return afterRestart >= 50; })) << "the backend did not recover by itself";
  done = true;
  writer.join();

  // Every acknowledged commit is there.
  std::set<int64_t> stored;
  QuerySpec all;
  all.collection = "load";
  for (const auto& d : db->query(all))
    if (d.id() != "last") stored.insert(d.field("n").toInt());
  for (int64_t n : acknowledged) EXPECT_TRUE(stored.count(n)) << "acknowledged commit " << n << " was lost";
  EXPECT_EQ(codes, std::set<std::string>{"unavailable"});

  // The other instance's listener came back too and hears the last write.
  const int64_t last = *acknowledged.rbegin();
  EXPECT_TRUE(heard.waitFor([&](const auto& v) { return v.back() == last; }));
  cancel();
}

}  // namespace
}  // namespace zel::test
