// Commits in one round trip: a server plans a commit from the documents its earlier commits
// read and wrote, and sends it whole with a check that they are unchanged. Every kind of commit
// is made through that path, with another server writing in between or the connection cut
// halfway, and must come out exactly as a commit made from fresh reads would.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <functional>
#include <optional>

#include "backend_kinds.h"
#include "tests/pgstore/require_pg_cluster.h"

namespace zel::test {
namespace {

using namespace zel::plugins;

class OneTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PgCluster* cluster = nullptr;
    ZEL_REQUIRE_PG_CLUSTER(cluster);
    conninfo = cluster->freshSchema();
    sql = PQconnectdb(conninfo.toUtf8().constData());
    ASSERT_EQ(PQstatus(sql), CONNECTION_OK) << PQerrorMessage(sql);
  }
  void TearDown() override {
    if (sql) PQfinish(sql);
  }
  // The database clock, in microseconds.
  int64_t databaseClock() {
    PGresult* r = PQexec(sql, "SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::bigint");
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
    const int64_t v = PQresultStatus(r) == PGRES_TUPLES_OK ? std::stoll(PQgetvalue(r, 0, 0)) : 0;
    PQclear(r);
    return v;
  }
  QString conninfo;
  PGconn* sql = nullptr;
};

QString codeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const CloudException& e) {
    return e.code();
  }
  return {};
}

WriteSpec update(const QString& path, Value::Map data, Precondition pre = {}) { return {WriteOp::Update, path, std::move(data), pre}; }
WriteSpec set(const QString& path, Value::Map data) { return {WriteOp::Set, path, std::move(data), {}}; }
WriteSpec removal(const QString& path) { return {WriteOp::Delete, path, {}, {}}; }

enum class Path { OneTrip, Stale, TwoTrips };
enum class Cut { None, BeforeCommit, AfterAll };

// Server A commits a student's attempt the way a sync does (the guard reading the student's
// profile, named up front) after an earlier commit of A read both; server B may write in between.
TEST_F(OneTripTest, EveryKindOfCommitComesOutAsFromFreshReadsAndIsHeardByAnotherServer) {
  struct Case {
    const char* name;
    bool seeded;  // the attempt exists before
    // Server B's writes between A's reading and A's commit; given A's paths.
    std::function<void(pgstore::PostgresBackend& b, const QString& attempt, const QString& profile)> meanwhile;
    // A's writes, given the attempt's version A read.
    std::function<std::vector<WriteSpec>(const QString& attempt, const QString& mark, Timestamp seen)> writes;
    QString code;  // empty: committed
    std::optional<Value::Map> want;  // the attempt afterwards (nullopt: none)
    Path path;
    Cut cut = Cut::None;
  };
  const Value::Map seededData{{"status", "in_progress"}, {"n", 1}};
  const Case cases[] = {
      {"an update in place", true, nullptr,
       [](const QString& a, const QString&, Timestamp) { return std::vector{update(a, {{"n", 2}})}; }, {},
       Value::Map{{"status", "in_progress"}, {"n", 2}}, Path::OneTrip},
      {"a creation", false, nullptr,
       [](const QString& a, const QString&, Timestamp) { return std::vector{set(a, {{"status", "in_progress"}, {"n", 5}})}; }, {},
       Value::Map{{"status", "in_progress"}, {"n", 5}}, Path::OneTrip},
      {"a removal", true, nullptr, [](const QString& a, const QString&, Timestamp) { return std::vector{removal(a)}; }, {},
       std::nullopt, Path::OneTrip},
      {"a precondition that fails", true, nullptr,
       [](const QString& a, const QString&, Timestamp) {
         Precondition absent;
         absent.kind = Precondition::Kind::MustNotExist;
         return std::vector{update(a, {{"n", 2}}, absent)};
       },
       "failed-precondition", Value::Map{{"status", "in_progress"}, {"n", 1}}, Path::TwoTrips},
      {"another server's write between the read and the commit",
       true, [](pgstore::PostgresBackend& b, const QString& a, const QString&) { b.commit({update(a, {{"x", 7}})}, {}); },
       [](const QString& a, const QString&, Timestamp) { return std::vector{update(a, {{"n", 2}})}; }, {},
       Value::Map{{"status", "in_progress"}, {"n", 2}, {"x", 7}}, Path::Stale},
      {"another server's write, then a precondition on the version read before it",
       true, [](pgstore::PostgresBackend& b, const QString& a, const QString&) { b.commit({update(a, {{"x", 7}})}, {}); },
       [](const QString& a, const QString&, Timestamp seen) {
         Precondition same;
         same.kind = Precondition::Kind::UpdateTimeEquals;
         same.updateTime = seen;
         return std::vector{update(a, {{"n", 2}}, same)};
       },
       "failed-precondition", Value::Map{{"status", "in_progress"}, {"n", 1}, {"x", 7}}, Path::Stale},
      {"another server changes what the guard reads",
       true, [](pgstore::PostgresBackend& b, const QString&, const QString& p) { b.commit({update(p, {{"role", "blocked"}})}, {}); },
       [](const QString& a, const QString&, Timestamp) { return std::vector{update(a, {{"n", 2}})}; }, "permission-denied",
       Value::Map{{"status", "in_progress"}, {"n", 1}}, Path::Stale},
      {"the connection cut before its COMMIT is sent", true, nullptr,
       [](const QString& a, const QString& m, Timestamp) { return std::vector{update(a, {{"n", Value::increment(1)}}), set(m, {{"n", 1}})}; },
       "unavailable", Value::Map{{"status", "in_progress"}, {"n", 1}}, Path::TwoTrips, Cut::BeforeCommit},
      {"the connection cut once its COMMIT is sent", true, nullptr,
       [](const QString& a, const QString& m, Timestamp) { return std::vector{update(a, {{"n", Value::increment(1)}}), set(m, {{"n", 1}})}; },
       "unavailable", std::nullopt, Path::TwoTrips, Cut::AfterAll},
  };
  auto a = pgstore::PostgresBackend::open(conninfo);
  auto b = pgstore::PostgresBackend::open(conninfo);
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString base = QStringLiteral("onetrip/k%1").arg(++k);
    const QString attempt = base + "/attempts/s1", profile = base + "/users/s1", mark = base + "/marks/s1";
    std::vector<WriteSpec> seed{set(profile, {{"role", "student"}})};
    if (c.seeded) seed.push_back(set(attempt, seededData));
    b->importDocuments(seed);
    const CommitGuard guard = [&](const CommitView& view) {
      if (!(view.read(profile).field("role") == Value("student"))) throw CloudException("permission-denied", "not a student");
    };
    // A reads the profile, the attempt and the mark in commits of its own.
    for (int i = 0; i < 3; ++i) a->commitReading({set(base + "/seen/s1", {{"n", i}})}, guard, {profile, attempt, mark});
    const Timestamp seen = b->get(attempt).updateTime;

    Inbox<StoredDocument> heard;
    auto cancel = b->listenDocument(attempt, [&](const StoredDocument& d) { heard.push(d); }, {});
    ASSERT_TRUE(heard.waitFor([](const auto& v) { return !v.empty(); }));
    if (c.meanwhile) c.meanwhile(*b, attempt, profile);
    const StoredDocument before = b->get(attempt);

    const auto pathsBefore = a->commitPaths();
    if (c.cut != Cut::None) a->cutNextCommitForTesting(c.cut == Cut::BeforeCommit);
    const int64_t clockBefore = databaseClock();
    Timestamp at;
    const QString code = codeOf([&] { at = a->commitReading(c.writes(attempt, mark, seen), guard, {profile}); });
    const int64_t clockAfter = databaseClock();
    const auto pathsAfter = a->commitPaths();
    EXPECT_EQ(code, c.code);
    // (A clock estimate far off, which the lead seen so far may leave on a busy machine, sends
    // a commit the way of two round trips too: counted apart.)
    const uint64_t clockMisses = pathsAfter.clockMisses - pathsBefore.clockMisses;
    EXPECT_EQ(pathsAfter.oneTrip - pathsBefore.oneTrip + (c.path == Path::OneTrip ? clockMisses : 0), c.path == Path::OneTrip ? 1u : 0u)
        << "commits in one round trip";
    EXPECT_EQ(pathsAfter.staleDocuments - pathsBefore.staleDocuments, c.path == Path::Stale ? 1u : 0u) << "checks that failed";

    StoredDocument after = b->get(attempt), m = b->get(mark);
    if (c.cut != Cut::None) {
      // The database may still be at the cut commit: a commit reading what it wrote waits for its
      // locks, and so sees it ended.
      b->commitReading({set(base + "/probe/p", {})}, [&](const CommitView& view) {
        after = view.read(attempt);
        m = view.read(mark);
      }, {attempt, mark});
    }
    if (c.cut == Cut::AfterAll) {
      // The COMMIT reached the database: applied whole (unless its check failed, when nothing
      // is), counted once at most (never again by a retry of a commit that may have landed), and
      // heard when applied.
      const bool applied = after.field("n") == Value(2);
      EXPECT_TRUE(applied || after.field("n") == Value(1)) << after.field("n").toInt();
      EXPECT_EQ(m.exists, applied);
      if (applied) {
        EXPECT_TRUE(heard.waitFor([](const auto& v) { return v.back().field("n") == Value(2); })) << "the other server did not hear it";
      }
    } else if (!c.code.isEmpty()) {
      EXPECT_EQ(after.exists, before.exists);
      EXPECT_EQ(after.data, before.data);
      EXPECT_EQ(after.updateTime, before.updateTime);
      EXPECT_FALSE(m.exists);
    } else {
      // The commit time: between the commit being sent and its end by the database clock, above
      // every version it replaced, and on what it wrote.
      EXPECT_GE(at.toMicros(), clockBefore);
      EXPECT_LE(at.toMicros(), clockAfter);
      EXPECT_GT(at, before.updateTime);
      ASSERT_EQ(after.exists, c.want.has_value());
      if (c.want) {
        EXPECT_EQ(after.data, *c.want);
        EXPECT_EQ(after.updateTime, at);
        EXPECT_EQ(after.createTime, c.seeded ? before.createTime : at);
      }
      EXPECT_TRUE(heard.waitFor([&](const auto& v) { return v.back().exists == after.exists && v.back().data == after.data; }))
          << "the other server did not hear it";
      // The indexed field's keys went with the document (or came with it).
      QuerySpec inProgress;
      inProgress.collection = base + "/attempts";
      inProgress.filters.push_back({"status", "in_progress"});
      EXPECT_EQ(a->aggregate(inProgress, AggregateKind::Count, {}), Value(int64_t(after.exists ? 1 : 0)));
    }

    // A's next commit of the attempt goes in one round trip from what A now knows, unless the
    // cut left A not knowing whether its commit landed.
    const auto pathsNext = a->commitPaths();
    const StoredDocument now = b->get(attempt);
    const Timestamp next = a->commit({set(attempt, {{"status", "in_progress"}, {"n", 100}})}, {});
    const auto pathsLast = a->commitPaths();
    EXPECT_EQ(pathsLast.oneTrip - pathsNext.oneTrip + (c.cut == Cut::None ? pathsLast.clockMisses - pathsNext.clockMisses : 0),
              c.cut == Cut::None ? 1u : 0u)
        << "the next commit";
    EXPECT_EQ(pathsLast.staleDocuments, pathsNext.staleDocuments);
    const StoredDocument last = b->get(attempt);
    EXPECT_EQ(last.field("n"), Value(100));
    EXPECT_EQ(last.updateTime, next);
    EXPECT_GT(next, now.updateTime);
    cancel();
  }
}

// Two servers committing the same attempts over and over, each from what it last knew, keep
// every increment of both: a commit planned from a version the other server has since replaced
// is made again from fresh reads, never applied over it.
TEST_F(OneTripTest, TwoServersIncrementingTheSameDocumentsLoseNoIncrement) {
  auto a = pgstore::PostgresBackend::open(conninfo);
  auto b = pgstore::PostgresBackend::open(conninfo);
  const int docs = 3, rounds = 60;
  std::vector<WriteSpec> seed;
  for (int d = 0; d < docs; ++d) seed.push_back(set(QStringLiteral("race/r/attempts/d%1").arg(d), {{"n", 0}}));
  a->importDocuments(seed);
  auto run = [&](pgstore::PostgresBackend& db) {
    for (int i = 0; i < rounds; ++i)
      db.commit({update(QStringLiteral("race/r/attempts/d%1").arg(i % docs), {{"n", Value::increment(1)}})}, {});
  };
  std::thread other([&] { run(*b); });
  run(*a);
  other.join();
  int64_t total = 0;
  for (int d = 0; d < docs; ++d) total += a->get(QStringLiteral("race/r/attempts/d%1").arg(d)).field("n").toInt();
  EXPECT_EQ(total, 2 * rounds);
  // Most went in one round trip; those that met the other server's write were made again.
  EXPECT_GT(a->commitPaths().oneTrip + b->commitPaths().oneTrip, 0u);
}

}  // namespace
}  // namespace zel::test
