#include <gtest/gtest.h>

#include <QTimer>
#include <atomic>
#include <thread>

#include "database_harness.h"
#include "platform/engine/envelope.h"
#include "platform/engine/event_channel.h"

using namespace zel;
using namespace zel::test::db;

namespace {

QString s(const char* t) { return QString::fromUtf8(t); }

Value queryArg(const QString& collection, Value::List filters = {}) {
  return Value(Value::Map{{"query", Value(Value::Map{{"collection", collection}, {"filters", Value(std::move(filters))}})}});
}

Value filter(const char* field, Value v) { return Value(Value::Map{{"field", field}, {"value", std::move(v)}}); }

}  // namespace

TEST(DatabasePlugin, StudentWritesAreJudgedOnTheStoreAndRefusedOnesChangeNothing) {
  DatabaseHarness refused;  // every refused commit runs here; none may leave a trace
  for (const auto& c : writeCases()) {
    SCOPED_TRACE(c.name);
    if (c.allowed) {
      DatabaseHarness fresh;
      EXPECT_EQ(fresh.codeOf(c.uid, s("commit"), writesArg(c.writes)), s("ok"));
      continue;
    }
    std::map<QString, Value> before;
    for (const auto& w : c.writes) before[w.path] = refused.stored(w.path);
    EXPECT_EQ(refused.codeOf(c.uid, s("commit"), writesArg(c.writes)), s("permission-denied"));
    for (const auto& [path, doc] : before) {
      EXPECT_TRUE(refused.stored(path).identical(doc)) << path.toStdString() << " changed";
    }
  }
}

TEST(DatabasePlugin, StartAttemptStoresServerTimesAndCountsTheAttempt) {
  DatabaseHarness h;
  const auto start = std::vector<plugins::WriteSpec>{
      set("attempts/open_stu4", newAttempt("open", "stu4")),
      update("exams/open", {{"attemptCount", 1}, {"updatedAt", serverTime()}})};
  const Value result = h.call(s("stu4"), s("commit"), writesArg(start));
  const Value attempt = h.stored(s("attempts/open_stu4"));
  ASSERT_TRUE(attempt.isMap());
  EXPECT_EQ(attempt["startedAt"], result["commitTime"]);
  EXPECT_EQ(h.stored(s("exams/open"))["attemptCount"], Value(1));
  EXPECT_EQ(h.stored(s("exams/open"))["updatedAt"], result["commitTime"]);
  // The same start again is an update of a live attempt, not a second attempt.
  EXPECT_EQ(h.codeOf(s("stu4"), s("commit"), writesArg(start)), s("permission-denied"));
  EXPECT_EQ(h.stored(s("exams/open"))["attemptCount"], Value(1));
}

TEST(DatabasePlugin, AnswerKeysAreRefusedUntilTheAttemptIsSubmitted) {
  DatabaseHarness h;
  EXPECT_EQ(h.codeOf(s("stu1"), s("get"), pathArg(s("exams/pub/keys/q1"))), s("permission-denied"));
  EXPECT_EQ(h.codeOf(s("stu1"), s("query"), queryArg(s("exams/pub/keys"))), s("permission-denied"));
  const std::vector<plugins::WriteSpec> submit{
      update("attempts/pub_stu1", {{"status", "submitted"}, {"submittedAt", serverTime()}, {"autoSubmitted", false}})};
  ASSERT_EQ(h.codeOf(s("stu1"), s("commit"), writesArg(submit)), s("ok"));
  const Value key = h.call(s("stu1"), s("get"), pathArg(s("exams/pub/keys/q1")));
  EXPECT_EQ(key["data"]["correct"], Value(Value::List{"a"}));
  EXPECT_EQ(h.call(s("stu1"), s("query"), queryArg(s("exams/pub/keys")))["docs"].toList().size(), 1u);
}

TEST(DatabasePlugin, QueriesAnswerWholeOrNotAtAll) {
  DatabaseHarness h;
  const Value mine = h.call(s("stu1"), s("query"), queryArg(s("attempts"), {filter("studentId", "stu1")}));
  ASSERT_EQ(mine["docs"].toList().size(), 5u);
  for (const auto& d : mine["docs"].toList()) EXPECT_EQ(d["data"]["studentId"], Value("stu1"));
  EXPECT_EQ(h.codeOf(s("stu1"), s("query"), queryArg(s("attempts"))), s("permission-denied"));
  EXPECT_EQ(h.codeOf(s("stu1"), s("aggregate"),
                     Value(Value::Map{{"query", queryArg(s("attempts"))["query"]}, {"kind", "count"}})),
            s("permission-denied"));
  const Value published = h.call(s("stu1"), s("query"), queryArg(s("exams"), {filter("status", "published")}));
  EXPECT_EQ(published["docs"].toList().size(), 9u);
  EXPECT_EQ(h.codeOf(s("stu1"), s("query"), queryArg(s("exams"))), s("permission-denied"));
  EXPECT_EQ(h.call(s("admin1"), s("query"), queryArg(s("exams")))["docs"].toList().size(), 11u);
}

// A selection trims what comes back; the rules still judge the whole documents, so a
// student's selection that leaves out "studentId" is neither refused nor widened.
TEST(DatabasePlugin, SelectedFieldsTrimResultsAfterTheRulesJudgedWholeDocuments) {
  DatabaseHarness h;
  auto selecting = [](Value::List filters, Value::List fields) {
    return Value(Value::Map{{"query", Value(Value::Map{{"collection", "attempts"},
                                                       {"filters", Value(std::move(filters))},
                                                       {"select", Value(std::move(fields))}})}});
  };
  for (const char* uid : {"stu1", "admin1"}) {
    SCOPED_TRACE(uid);
    const Value r = h.call(s(uid), s("query"), selecting({filter("studentId", "stu1")}, {"status", "examId"}));
    ASSERT_EQ(r["docs"].toList().size(), 5u);
    for (const auto& d : r["docs"].toList()) {
      EXPECT_FALSE(d["data"].contains(s("studentId")));
      EXPECT_TRUE(d["data"].contains(s("examId")));
    }
  }
  EXPECT_EQ(h.codeOf(s("stu1"), s("query"), selecting({}, {"status"})), s("permission-denied"));
  EXPECT_EQ(h.codeOf(s("stu1"), s("query"), selecting({filter("studentId", "stu2")}, {"status"})), s("permission-denied"));
}

TEST(DatabasePlugin, MalformedCallsAreInvalidArguments) {
  DatabaseHarness h;
  const Value okWrite = Value(Value::Map{{"op", "set"}, {"path", "users/stu1/sessions/x"}, {"data", Value(Value::Map{})}});
  auto commitOf = [](Value::Map w) { return Value(Value::Map{{"writes", Value(Value::List{Value(std::move(w))})}}); };
  Value::List tooMany(plugins::DatabasePlugin::kMaxWritesPerCommit + 1, okWrite);
  struct Case {
    const char* name;
    const char* method;
    Value args;
  };
  const Case cases[] = {
      {"unknown method", "dropDatabase", Value()},
      {"arguments not a map", "get", Value(5)},
      {"no path", "get", Value(Value::Map{})},
      {"path not text", "get", Value(Value::Map{{"path", 12}})},
      {"parent segment", "get", pathArg(s("../x"))},
      {"dot segment", "get", pathArg(s("users/./stu1"))},
      {"empty segment", "get", pathArg(s("a//b"))},
      {"leading slash", "get", pathArg(s("/users/stu1"))},
      {"trailing slash", "get", pathArg(s("users/stu1/"))},
      {"collection path for a document", "get", pathArg(s("users"))},
      {"control character", "get", pathArg(s("users/st\x01u"))},
      {"reserved id", "get", pathArg(s("users/__stu__"))},
      {"empty path", "get", pathArg(s(""))},
      {"no query", "query", Value(Value::Map{})},
      {"document path as collection", "query", queryArg(s("users/stu1"))},
      {"filters not a list", "query", Value(Value::Map{{"query", Value(Value::Map{{"collection", "exams"}, {"filters", 3}})}})},
      {"filter without field", "query", queryArg(s("exams"), {Value(Value::Map{{"value", 1}})})},
      {"filter without value", "query", queryArg(s("exams"), {Value(Value::Map{{"field", "status"}})})},
      {"negative limit", "query", Value(Value::Map{{"query", Value(Value::Map{{"collection", "exams"}, {"limit", -1}})}})},
      {"limit as text", "query", Value(Value::Map{{"query", Value(Value::Map{{"collection", "exams"}, {"limit", "5"}})}})},
      {"ordering not text", "query", Value(Value::Map{{"query", Value(Value::Map{{"collection", "exams"}, {"orderBy", 3}})}})},
      {"cursor outside the collection", "query",
       Value(Value::Map{{"query", Value(Value::Map{{"collection", "exams"}, {"startAfter", "../x"}})}})},
      {"selection not a list", "query",
       Value(Value::Map{{"query", Value(Value::Map{{"collection", "exams"}, {"select", "title"}})}})},
      {"selected field not text", "query",
       Value(Value::Map{{"query", Value(Value::Map{{"collection", "exams"}, {"select", Value::List{"title", 3}}})}})},
      {"empty selected field", "query",
       Value(Value::Map{{"query", Value(Value::Map{{"collection", "exams"}, {"select", Value::List{""}}})}})},
      {"unknown aggregate", "aggregate", Value(Value::Map{{"query", queryArg(s("exams"))["query"]}, {"kind", "avg"}})},
      {"sum without a field", "aggregate", Value(Value::Map{{"query", queryArg(s("exams"))["query"]}, {"kind", "sum"}})},
      {"writes not a list", "commit", Value(Value::Map{{"writes", "x"}})},
      {"write not a map", "commit", Value(Value::Map{{"writes", Value(Value::List{Value(1)})}})},
      {"unknown write", "commit", commitOf({{"op", "truncate"}, {"path", "exams/pub"}})},
      {"write to a bad path", "commit", commitOf({{"op", "set"}, {"path", "a//b"}, {"data", Value(Value::Map{})}})},
      {"write to a collection", "commit", commitOf({{"op", "set"}, {"path", "exams"}, {"data", Value(Value::Map{})}})},
      {"set without data", "commit", commitOf({{"op", "set"}, {"path", "exams/pub"}})},
      {"data not a map", "commit", commitOf({{"op", "update"}, {"path", "exams/pub"}, {"data", Value::List{}}})},
      {"empty field name", "commit",
       commitOf({{"op", "merge"}, {"path", "users/stu1"}, {"data", Value(Value::Map{{"", 1}})}})},
      {"field deletion in a set", "commit",
       commitOf({{"op", "set"}, {"path", "users/stu1"}, {"data", Value(Value::Map{{"a", Value::deleteField()}})}})},
      {"server time inside a list", "commit",
       commitOf({{"op", "merge"}, {"path", "users/stu1"}, {"data", Value(Value::Map{{"a", Value::List{Value::serverTimestamp()}}})}})},
      {"exists precondition true", "commit",
       commitOf({{"op", "delete"}, {"path", "users/stu1"}, {"exists", true}})},
      {"update time as text", "commit",
       commitOf({{"op", "delete"}, {"path", "users/stu1"}, {"updateTime", "yesterday"}})},
      {"verify without a precondition", "commit", commitOf({{"op", "verify"}, {"path", "users/stu1"}})},
      {"too many writes", "commit", Value(Value::Map{{"writes", Value(tooMany)}})},
  };
  const Value before = h.stored(s("users/stu1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* uid : {"stu1", "admin1"}) {
      EXPECT_EQ(h.codeOf(s(uid), s(c.method), c.args), s("invalid-argument")) << uid;
    }
  }
  EXPECT_TRUE(h.stored(s("users/stu1")).identical(before));
  // The plug-in keeps serving after all that.
  EXPECT_EQ(h.call(s("stu1"), s("get"), pathArg(s("users/stu1")))["data"]["name"], Value("Asha"));
}

// A batch of many writes is checked on several threads; it still fails with the error its
// first malformed write gives, whichever later ones are malformed too, and writes nothing.
TEST(DatabasePlugin, AMalformedLargeBatchFailsWithItsFirstBadWrite) {
  DatabaseHarness h;
  auto write = [](int i, Value::Map data) {
    return Value(Value::Map{{"op", "merge"}, {"path", QStringLiteral("users/stu1/sessions/s%1").arg(i)}, {"data", Value(std::move(data))}});
  };
  auto sessions = [&] { return h.call(s("admin1"), s("query"), queryArg(s("users/stu1/sessions")))["docs"]; };
  const Value before = sessions();
  for (int first : {0, 7, 38}) {
    SCOPED_TRACE(first);
    Value::List writes;
    for (int i = 0; i < 40; ++i) {
      if (i == first)
        writes.push_back(write(i, {{"", 1}}));  // an empty field name
      else if (i > first && i % 3 == 0)
        writes.push_back(write(i, {{"a", Value::List{Value::serverTimestamp()}}}));  // server time inside a list
      else
        writes.push_back(write(i, {{"n", i}}));
    }
    try {
      h.call(s("admin1"), s("commit"), Value(Value::Map{{"writes", Value(std::move(writes))}}));
      ADD_FAILURE() << "the batch was taken";
    } catch (const CloudException& e) {
      EXPECT_EQ(e.code(), s("invalid-argument"));
      EXPECT_TRUE(e.message().contains(s("empty"))) << e.message().toStdString();
    }
  }
  EXPECT_TRUE(sessions().identical(before));
}

TEST(DatabasePlugin, ListensAreCheckedWhenTheyStartAndWhenTheCallerChanges) {
  DatabaseHarness h;
  engine::EventChannel events(h.messenger.get(), QString::fromLatin1(channels::kDatabaseEvents));
  struct Seen {
    std::vector<Value> events;
    QString error;
  };
  auto listen = [&](const Value& args, Seen& seen) {
    return events.receiveStream(args).listen([&seen](const Value& v) { seen.events.push_back(v); },
                                             [&seen](std::exception_ptr e) { seen.error = errorCode(e); });
  };
  h.database->setCaller(s("stu1"));

  Seen draft;
  auto a = listen(Value(Value::Map{{"kind", "doc"}, {"path", "exams/draft"}}), draft);
  ASSERT_TRUE(zel::test::runUntil([&] { return !draft.error.isEmpty(); }));
  EXPECT_EQ(draft.error, s("permission-denied"));
  EXPECT_TRUE(draft.events.empty());

  Seen bad;
  auto b = listen(Value(Value::Map{{"kind", "doc"}, {"path", "../x"}}), bad);
  ASSERT_TRUE(zel::test::runUntil([&] { return !bad.error.isEmpty(); }));
  EXPECT_EQ(bad.error, s("invalid-argument"));

  Seen attempt;
  auto c = listen(Value(Value::Map{{"kind", "doc"}, {"path", "attempts/pub_stu1"}}), attempt);
  ASSERT_TRUE(zel::test::runUntil([&] { return attempt.events.size() == 1; }));
  EXPECT_EQ(attempt.events[0]["data"]["status"], Value("in_progress"));
  h.call(s("stu1"), s("commit"),
         writesArg({update("attempts/pub_stu1", {{"lastSeenAt", serverTime()}})}));
  ASSERT_TRUE(zel::test::runUntil([&] { return attempt.events.size() == 2; }));
  EXPECT_TRUE(attempt.events[1]["data"]["lastSeenAt"].isTimestamp());

  h.database->setCaller(QString());  // signed out
  ASSERT_TRUE(zel::test::runUntil([&] { return !attempt.error.isEmpty(); }));
  EXPECT_EQ(attempt.error, s("permission-denied"));
  a.cancel();
  b.cancel();
  c.cancel();
}

// Every snapshot of a document listen is judged, not only the first: an exam set back to draft
// ends its students' listens before they see the draft.
TEST(DatabasePlugin, ADocumentListenEndsOnceItsDocumentIsNoLongerReadable) {
  DatabaseHarness h;
  engine::EventChannel events(h.messenger.get(), QString::fromLatin1(channels::kDatabaseEvents));
  h.database->setCaller(s("stu4"));  // never sat "open": only its being published lets stu4 read it
  std::vector<Value> seen;
  QString error;
  auto sub = events.receiveStream(Value(Value::Map{{"kind", "doc"}, {"path", "exams/open"}}))
                 .listen([&](const Value& v) { seen.push_back(v); }, [&](std::exception_ptr e) { error = errorCode(e); });
  ASSERT_TRUE(zel::test::runUntil([&] { return seen.size() == 1; }));

  Value::Map exam = h.stored(s("exams/open")).toMap();
  exam[s("title")] = Value("Open, renamed");
  h.seed(s("exams/open"), exam);
  ASSERT_TRUE(zel::test::runUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[1]["data"]["title"], Value("Open, renamed"));

  exam[s("status")] = Value("draft");
  exam[s("title")] = Value("Open, withdrawn");
  h.seed(s("exams/open"), exam);
  ASSERT_TRUE(zel::test::runUntil([&] { return !error.isEmpty() || seen.size() > 2; }));
  EXPECT_EQ(error, s("permission-denied"));
  ASSERT_EQ(seen.size(), 2u) << "the draft reached the student";
  sub.cancel();
}

// A query's listen is judged on every snapshot too: once its documents stop being readable
// (their exam set back to draft, then edited) it ends "permission-denied", once, and nothing of
// the draft nor anything after reaches the stream.
TEST(DatabasePlugin, AQueryListenEndsOnceItsDocumentsAreNoLongerReadable) {
  DatabaseHarness h;
  h.database->setCaller(s("stu4"));  // never sat "open": only its being published lets stu4 read it
  const QString events = QString::fromLatin1(channels::kDatabaseEvents);
  std::vector<engine::envelope::Event> seen, after;
  h.messenger->setHandler(events + s("/q"), [&](const QByteArray& bytes, engine::Messenger::Reply reply) {
    reply(QByteArray());
    seen.push_back(engine::envelope::openEvent(bytes));
  });
  h.messenger->setHandler(events + s("/later"), [&](const QByteArray& bytes, engine::Messenger::Reply reply) {
    reply(QByteArray());
    after.push_back(engine::envelope::openEvent(bytes));
  });
  engine::MethodChannel channel(h.messenger.get(), events);
  const auto listen = [&](const char* id, Value args) {
    zel::test::await(channel.invoke(s("listen"), Value(Value::Map{{"id", id}, {"args", std::move(args)}})));
  };
  listen("q", Value(Value::Map{{"kind", "query"}, {"query", Value(Value::Map{{"collection", "exams/open/questions"}})}}));
  ASSERT_TRUE(zel::test::runUntil([&] { return seen.size() == 1; }));
  ASSERT_EQ(seen[0].kind, engine::envelope::Event::Kind::Data);
  EXPECT_EQ(seen[0].value["docs"].toList().size(), 2u);

  Value::Map exam = h.stored(s("exams/open")).toMap();
  exam[s("status")] = Value("draft");
  h.seed(s("exams/open"), exam);
  Value::Map question = h.stored(s("exams/open/questions/q1")).toMap();
  question[s("text")] = Value("A draft's question");
  h.seed(s("exams/open/questions/q1"), question);
  ASSERT_TRUE(zel::test::runUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[1].kind, engine::envelope::Event::Kind::Error);
  EXPECT_EQ(seen[1].code, s("permission-denied"));

  // More changes, then a listen opened after them has its first snapshot: everything the first
  // listen could still have sent would have come before it.
  question[s("text")] = Value("Edited again");
  h.seed(s("exams/open/questions/q1"), question);
  exam[s("status")] = Value("published");
  h.seed(s("exams/open"), exam);
  h.seed(s("exams/open/questions/q2"), Value::Map{{"order", 1}, {"text", "3+3?"}});
  listen("later", Value(Value::Map{{"kind", "doc"}, {"path", "exams/open"}}));
  ASSERT_TRUE(zel::test::runUntil([&] { return after.size() == 1; }));
  EXPECT_EQ(seen.size(), 2u) << "the stream went on after it ended";
}

// Each snapshot is judged with the caller's role as of that snapshot or later, however many
// judgements came before it: an administrator set back to student sees nothing committed after
// that, whether the listen is a query or a document.
TEST(DatabasePlugin, ListensJudgeEachSnapshotWithTheRoleItsCommitFound) {
  struct Case {
    const char* name;
    Value args;
  };
  const Case cases[] = {
      {"every attempt", Value(Value::Map{{"kind", "query"}, {"query", Value(Value::Map{{"collection", "attempts"}})}})},
      {"another's attempt", Value(Value::Map{{"kind", "doc"}, {"path", "attempts/pub_stu2"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseHarness h;
    h.database->setCaller(s("admin1"));
    const QString events = QString::fromLatin1(channels::kDatabaseEvents);
    std::vector<engine::envelope::Event> seen;
    h.messenger->setHandler(events + s("/a"), [&](const QByteArray& bytes, engine::Messenger::Reply reply) {
      reply(QByteArray());
      seen.push_back(engine::envelope::openEvent(bytes));
    });
    engine::MethodChannel channel(h.messenger.get(), events);
    zel::test::await(channel.invoke(s("listen"), Value(Value::Map{{"id", "a"}, {"args", c.args}})));
    ASSERT_TRUE(zel::test::runUntil([&] { return seen.size() == 1; }));
    // A run of snapshots judged as administrator, each reading the profile or taking it as read.
    Value::Map attempt = h.stored(s("attempts/pub_stu2")).toMap();
    for (int n = 1; n <= 5; ++n) {
      attempt[s("lastSeenAt")] = Value(int64_t(n));
      h.seed(s("attempts/pub_stu2"), attempt);
    }
    // The attempt's lastSeenAt as an event shows it (the document, or its place in the list).
    const auto lastSeen = [](const engine::envelope::Event& e) {
      if (!e.value.contains(s("docs"))) return e.value["data"]["lastSeenAt"];
      for (const Value& d : e.value["docs"].toList())
        if (d["path"] == Value("attempts/pub_stu2")) return d["data"]["lastSeenAt"];
      return Value();
    };
    ASSERT_TRUE(zel::test::runUntil([&] {
      return seen.back().kind != engine::envelope::Event::Kind::Data || lastSeen(seen.back()) == Value(int64_t(5));
    }));
    ASSERT_EQ(seen.back().kind, engine::envelope::Event::Kind::Data);
    const size_t before = seen.size();

    Value::Map profile = h.stored(s("users/admin1")).toMap();
    profile[s("role")] = Value("student");
    h.seed(s("users/admin1"), profile);
    attempt[s("lastSeenAt")] = Value(int64_t(6));
    h.seed(s("attempts/pub_stu2"), attempt);
    ASSERT_TRUE(zel::test::runUntil([&] { return seen.size() > before; }));
    ASSERT_EQ(seen.size(), before + 1) << "a snapshot after the change of role was sent";
    EXPECT_EQ(seen.back().kind, engine::envelope::Event::Kind::Error);
    EXPECT_EQ(seen.back().code, s("permission-denied"));
  }
}

TEST(DatabasePlugin, AStaleReadFailsItsPreconditionAndWritesNothing) {
  DatabaseHarness h;
  const Value doc = h.call(s("stu1"), s("get"), pathArg(s("users/stu1")));
  h.call(s("stu1"), s("commit"), writesArg({merge("users/stu1", {{"name", "Asha R"}})}));
  const Value stale = Value(Value::Map{
      {"writes", Value(Value::List{
                     Value(Value::Map{{"op", "verify"}, {"path", "users/stu1"}, {"updateTime", doc["updateTime"]}}),
                     Value(Value::Map{{"op", "merge"}, {"path", "users/stu1"}, {"data", Value(Value::Map{{"mobile", "1"}})}}),
                 })}});
  EXPECT_EQ(h.codeOf(s("stu1"), s("commit"), stale), s("failed-precondition"));
  EXPECT_FALSE(h.stored(s("users/stu1")).contains(s("mobile")));
}

TEST(DatabasePlugin, ClosingThePlugInEndsOpenListens) {
  DatabaseHarness h;
  h.database->setCaller(s("stu1"));
  engine::EventChannel events(h.messenger.get(), QString::fromLatin1(channels::kDatabaseEvents));
  int seen = 0;
  QString error;
  auto sub = events.receiveStream(Value(Value::Map{{"kind", "doc"}, {"path", "users/stu1"}}))
                 .listen([&](const Value&) { ++seen; }, [&](std::exception_ptr e) { error = errorCode(e); });
  ASSERT_TRUE(zel::test::runUntil([&] { return seen == 1; }));
  h.database.reset();
  ASSERT_TRUE(zel::test::runUntil([&] { return !error.isEmpty(); }));
  EXPECT_EQ(error, s("unavailable"));
  // Later calls find no database rather than a dangling one.
  engine::MethodChannel channel(h.messenger.get(), QString::fromLatin1(channels::kDatabase));
  EXPECT_THROW(zel::test::await(channel.invoke(s("get"), pathArg(s("users/stu1")))), CloudException);
}

// Calls run away from the UI thread, one after another in the order they came, each for the
// caller signed in when it came; the window keeps running while the store works.
TEST(DatabasePlugin, CallsRunInTheirOrderForTheCallerOfTheirTimeWhileTheWindowRuns) {
  DatabaseHarness h;
  std::atomic<bool> release{false};
  h.backend->beforeCommit = [&](size_t) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  engine::MethodChannel channel(h.messenger.get(), s(channels::kDatabase));
  const QString session = s("users/stu1/sessions/s9");
  const Value write = writesArg({set(session, {{"device", "Windows 11"}, {"ip", ""}, {"at", serverTime()}})});
  // Each call reaches the plug-in (pump) before the caller changes.
  h.actAs(s("stu1"));
  QCoro::Task<Value> written = channel.invoke(s("commit"), write);
  test::pump(10);
  h.actAs(s("stu3"));
  QCoro::Task<Value> foreign = channel.invoke(s("get"), pathArg(session));
  test::pump(10);
  h.actAs(s("stu1"));
  QCoro::Task<Value> own = channel.invoke(s("get"), pathArg(session));
  test::pump(10);

  bool ticked = false;
  QTimer::singleShot(0, [&] { ticked = true; });
  EXPECT_TRUE(test::runUntil([&] { return ticked; }));  // the commit is still held
  release = true;

  EXPECT_TRUE(test::await(std::move(written))["commitTime"].isTimestamp());
  try {
    test::await(std::move(foreign));
    ADD_FAILURE() << "another student's session was read";
  } catch (const CloudException& e) {
    EXPECT_EQ(e.code(), s("permission-denied"));
  }
  EXPECT_EQ(test::await(std::move(own))["exists"], Value(true));  // it ran after the commit
}

// Closing the plug-in never drops a write it has taken: it lands before the plug-in is gone.
TEST(DatabasePlugin, WritesTakenBeforeClosingStillLand) {
  DatabaseHarness h;
  std::atomic<bool> release{false};
  h.backend->beforeCommit = [&](size_t) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  engine::MethodChannel channel(h.messenger.get(), s(channels::kDatabase));
  h.actAs(s("stu1"));
  for (int i = 0; i < 3; ++i) {
    const Value write = writesArg({set(QStringLiteral("users/stu1/sessions/n%1").arg(i),
                                       {{"device", "Windows 11"}, {"ip", ""}, {"at", serverTime()}})});
    channel.invoke(s("commit"), write, [](const Value&) {}, [](const CloudException&) {});
  }
  test::pump(20);  // the calls reach the plug-in
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  });
  h.database.reset();
  opener.join();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(h.store->get(QStringLiteral("users/stu1/sessions/n%1").arg(i)).exists) << i;
}

// A student pages through their own attempts with another student's attempt as the cursor: the
// store would place the cursor by that document's fields and so answer, bit by bit, what it
// holds. Every such probe is refused, whether the cursor document exists or not.
TEST(DatabasePlugin, CursorsMustBeDocumentsTheCallerMayRead) {
  DatabaseHarness h;
  auto paged = [](const char* collection, const char* filterField, Value filterValue, const char* orderBy, const char* after) {
    Value::Map q{{"collection", collection},
                 {"filters", Value::List{filter(filterField, std::move(filterValue))}},
                 {"orderBy", orderBy},
                 {"startAfter", after}};
    return Value(Value::Map{{"query", Value(std::move(q))}});
  };
  struct Case {
    const char* name;
    Value args;
    const char* code;
  };
  const Case cases[] = {
      {"another student's attempt as cursor", paged("attempts", "studentId", "stu1", "answers", "pub_stu2"), "permission-denied"},
      {"another student's missing attempt as cursor", paged("attempts", "studentId", "stu1", "answers", "open_stu9"),
       "permission-denied"},
      {"an unpublished exam as cursor", paged("exams", "status", "published", "title", "draft"), "permission-denied"},
      {"a missing exam as cursor", paged("exams", "status", "published", "title", "ghost"), "permission-denied"},
      {"own attempt as cursor", paged("attempts", "studentId", "stu1", "startedAt", "pub_stu1"), "ok"},
      {"a published exam as cursor", paged("exams", "status", "published", "title", "pub"), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.codeOf(s("stu1"), s("query"), c.args), s(c.code));
    Value::Map count{{"query", c.args["query"]}, {"kind", "count"}};
    EXPECT_EQ(h.codeOf(s("stu1"), s("aggregate"), Value(count)), s(c.code));
  }
  // A listen with such a cursor ends at once.
  engine::EventChannel events(h.messenger.get(), QString::fromLatin1(channels::kDatabaseEvents));
  h.database->setCaller(s("stu1"));
  QString error;
  Value::Map listen = cases[0].args["query"].toMap();
  auto sub = events.receiveStream(Value(Value::Map{{"kind", "query"}, {"query", Value(listen)}}))
                 .listen([](const Value&) { ADD_FAILURE() << "a snapshot arrived"; },
                         [&](std::exception_ptr e) { error = errorCode(e); });
  ASSERT_TRUE(zel::test::runUntil([&] { return !error.isEmpty(); }));
  EXPECT_EQ(error, s("permission-denied"));
  sub.cancel();
}

// Whether a document exists, and when it last changed, is itself something to hide: a write
// the rules refuse is "permission-denied" whatever the store would have said, and a read-only
// check needs the right to read. The same attacks on a present and on a missing document
// answer alike, and nothing is written.
TEST(DatabasePlugin, RefusedWritesSayNothingAboutWhatExists) {
  DatabaseHarness h;
  const Timestamp someTime{1700000000, 0};
  auto verifyAbsent = [](const QString& path) {
    plugins::WriteSpec w{WriteOp::Verify, path, {}, {}};
    w.precondition.kind = plugins::Precondition::Kind::MustNotExist;
    return w;
  };
  auto verifyAt = [&](const QString& path) {
    plugins::WriteSpec w{WriteOp::Verify, path, {}, {}};
    w.precondition.kind = plugins::Precondition::Kind::UpdateTimeEquals;
    w.precondition.updateTime = someTime;
    return w;
  };
  auto createOnly = [](const QString& path) {
    plugins::WriteSpec w = set(path, {{"name", "x"}});
    w.precondition.kind = plugins::Precondition::Kind::MustNotExist;
    return w;
  };
  struct Probe {
    const char* name;
    std::function<plugins::WriteSpec(const QString&)> write;
    const char* present;
    const char* missing;
  };
  const Probe probes[] = {
      {"verify it does not exist", verifyAbsent, "users/stu4", "users/nobody"},
      {"verify its update time", verifyAt, "attempts/pub_stu2", "attempts/open_stu9"},
      {"verify an exam", verifyAbsent, "exams/draft", "exams/ghost"},
      {"update it", [](const QString& p) { return update(p, {{"title", "x"}}); }, "exams/draft", "exams/ghost"},
      {"create it only if missing", createOnly, "users/stu4", "users/nobody"},
      {"verify a setting students may not read", verifyAbsent, "settings/secret", "settings/ghost"},
  };
  for (const auto& p : probes) {
    for (const char* path : {p.present, p.missing}) {
      SCOPED_TRACE(std::string(p.name) + " on " + path);
      const Value before = h.stored(s(path));
      std::vector<plugins::WriteSpec> writes{p.write(s(path))};
      // Riding along with a write of the caller's own does not help.
      writes.push_back(set("users/stu1/sessions/probe", {{"device", "x"}, {"at", serverTime()}}));
      EXPECT_EQ(h.codeOf(s("stu1"), s("commit"), writesArg(writes)), s("permission-denied"));
      EXPECT_TRUE(h.stored(s(path)).identical(before));
      EXPECT_FALSE(h.exists(s("users/stu1/sessions/probe")));
    }
  }
  // On documents the caller may read the store's own answers stay, so that a transaction can
  // tell a lost race from a refusal.
  EXPECT_EQ(h.codeOf(s("stu1"), s("commit"), writesArg({update("attempts/open_stu1", {{"answers", Value::Map{}}})})),
            s("not-found"));
  EXPECT_EQ(h.codeOf(s("stu1"), s("commit"), writesArg({verifyAt(s("users/stu1"))})), s("failed-precondition"));
}

// How long a late sync is still taken is the deployment's choice.
TEST(DatabasePlugin, AnswersCloseAtTheDeadlinePlusTheConfiguredGrace) {
  // quick_stu1 started ten minutes ago on a one-minute exam: nine minutes past its deadline.
  const std::vector<plugins::WriteSpec> sync{update(
      "attempts/quick_stu1", {{"answers", Value::Map{{"q1", Value::List{"b"}}}}, {"lastSeenAt", serverTime()}})};
  struct Case {
    int graceSeconds;
    const char* code;
  };
  for (const Case c : {Case{120, "permission-denied"}, Case{8 * 60, "permission-denied"}, Case{10 * 60, "ok"}}) {
    SCOPED_TRACE(c.graceSeconds);
    DatabaseHarness h;
    plugins::RuleSettings settings;
    settings.submissionGrace = std::chrono::seconds(c.graceSeconds);
    h.database->setRuleSettings(settings);
    const Value before = h.stored(s("attempts/quick_stu1"));
    EXPECT_EQ(h.codeOf(s("stu1"), s("commit"), writesArg(sync)), s(c.code));
    if (QString::fromLatin1(c.code) != s("ok")) {
      EXPECT_TRUE(h.stored(s("attempts/quick_stu1")).identical(before));
    }
  }
}

// Listeners that see the same result share its one encoding; each still gets its own selection
// of it, first snapshot and later ones alike. (The listener of "status" alone hears nothing of
// a new title: its result did not change.)
TEST(DatabasePlugin, ListenersOfOneResultEachKeepTheirOwnSelection) {
  DatabaseHarness h;
  h.database->setCaller(s("admin1"));
  engine::EventChannel events(h.messenger.get(), QString::fromLatin1(channels::kDatabaseEvents));
  auto drafts = [](std::optional<Value::List> select) {
    Value::Map q{{"collection", "exams"}, {"filters", Value::List{filter("status", "draft")}}};
    if (select) q["select"] = Value(*select);
    return Value(Value::Map{{"kind", "query"}, {"query", Value(std::move(q))}});
  };
  std::vector<Value> whole, titles, statuses;
  auto a = events.receiveStream(drafts(std::nullopt)).listen([&](const Value& v) { whole.push_back(v); });
  auto b = events.receiveStream(drafts(Value::List{"title"})).listen([&](const Value& v) { titles.push_back(v); });
  auto c = events.receiveStream(drafts(Value::List{"status"})).listen([&](const Value& v) { statuses.push_back(v); });
  ASSERT_TRUE(zel::test::runUntil([&] { return whole.size() == 1 && titles.size() == 1 && statuses.size() == 1; }));
  h.call(s("admin1"), s("commit"), writesArg({merge("exams/draft", {{"title", "Draft two"}})}));
  ASSERT_TRUE(zel::test::runUntil([&] { return whole.size() == 2 && titles.size() == 2; }));

  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Value::List all = whole[i]["docs"].toList();
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(titles[i]["docs"].toList().size(), all.size());
    if (i == 0) {
      ASSERT_EQ(statuses[i]["docs"].toList().size(), all.size());
    }
    for (size_t d = 0; d < all.size(); ++d) {
      const Value::Map full = all[d]["data"].toMap();
      EXPECT_TRUE(full.count(s("title")) && full.count(s("status")));
      EXPECT_EQ(titles[i]["docs"].toList()[d]["data"].toMap(), (Value::Map{{s("title"), full.at(s("title"))}}));
      if (i == 0) {
        EXPECT_EQ(statuses[i]["docs"].toList()[d]["data"].toMap(), (Value::Map{{s("status"), full.at(s("status"))}}));
      }
    }
  }
  const auto titled = [](const Value& event) {
    for (const Value& d : event["docs"].toList())
      if (d["path"] == Value("exams/draft")) return d["data"]["title"];
    return Value();
  };
  EXPECT_EQ(titled(whole[1]), Value("Draft two"));
  EXPECT_EQ(titled(titles[1]), Value("Draft two"));
  a.cancel();
  b.cancel();
  c.cancel();
}

// Results an exam holds back until the administrator publishes them are graded (and regraded)
// on the attempts meanwhile; the student reads their attempt all along, without them, by every
// way of reading.
TEST(DatabasePlugin, ResultsHeldForPublishingStayOutOfTheStudentsReadsUntilPublished) {
  DatabaseHarness h;
  const Value::Map grades{{"score", 3.0},
                          {"totalMarks", 4.0},
                          {"correctCount", 1},
                          {"wrongCount", 0},
                          {"skippedCount", 0},
                          {"percentage", 75.0},
                          {"passed", true},
                          {"perQuestion", Value::Map{{"q1", Value::Map{{"correct", true}}}}},
                          {"gradedBy", "admin"}};
  h.call(s("admin1"), s("commit"), writesArg({update("attempts/held_stu1", grades)}));
  auto withoutResults = [](const Value& data) {
    for (const auto& field : plugins::AccessRules::resultFields())
      if (data.contains(field)) return false;
    return data["status"] == Value("submitted") && data["examId"] == Value("held");
  };
  const Value mine = queryArg(s("attempts"), {filter("studentId", Value("stu1"))});

  EXPECT_TRUE(withoutResults(h.call(s("stu1"), s("get"), pathArg(s("attempts/held_stu1")))["data"]));
  bool sawHeld = false;
  // The answer is kept: a range over a part of a temporary would outlive it.
  const Value answer = h.call(s("stu1"), s("query"), mine);
  for (const auto& d : answer["docs"].toList()) {
    if (d["path"] != Value("attempts/held_stu1")) continue;
    sawHeld = true;
    EXPECT_TRUE(withoutResults(d["data"]));
  }
  EXPECT_TRUE(sawHeld);
  // Which documents a filter or an order lets through, or a sum, would tell the result too.
  EXPECT_EQ(h.codeOf(s("stu1"), s("query"),
                     queryArg(s("attempts"), {filter("studentId", Value("stu1")), filter("passed", Value(true))})),
            s("permission-denied"));
  Value::Map ordered = mine.toMap();
  Value::Map q = ordered["query"].toMap();
  q["orderBy"] = Value("score");
  ordered["query"] = Value(q);
  EXPECT_EQ(h.codeOf(s("stu1"), s("query"), Value(ordered)), s("permission-denied"));
  Value::Map sum = mine.toMap();
  sum["kind"] = Value("sum");
  sum["field"] = Value("score");
  EXPECT_EQ(h.codeOf(s("stu1"), s("aggregate"), Value(sum)), s("permission-denied"));
  Value::Map count = mine.toMap();
  count["kind"] = Value("count");
  EXPECT_EQ(h.codeOf(s("stu1"), s("aggregate"), Value(count)), s("ok"));
  // The administrator sees what was graded.
  EXPECT_EQ(h.call(s("admin1"), s("get"), pathArg(s("attempts/held_stu1")))["data"]["score"], Value(3.0));

  // Listens: the document and the student's list, before and after publishing.
  h.database->setCaller(s("stu1"));
  engine::EventChannel events(h.messenger.get(), QString::fromLatin1(channels::kDatabaseEvents));
  std::vector<Value> doc, list;
  auto a = events.receiveStream(Value(Value::Map{{"kind", "doc"}, {"path", "attempts/held_stu1"}}))
               .listen([&](const Value& v) { doc.push_back(v); }, [](std::exception_ptr) {});
  Value::Map listArgs = mine.toMap();
  listArgs["kind"] = Value("query");
  auto b = events.receiveStream(Value(listArgs)).listen([&](const Value& v) { list.push_back(v); }, [](std::exception_ptr) {});
  ASSERT_TRUE(zel::test::runUntil([&] { return doc.size() == 1 && list.size() == 1; }));
  EXPECT_TRUE(withoutResults(doc[0]["data"]));
  for (const auto& d : list[0]["docs"].toList())
    if (d["path"] == Value("attempts/held_stu1")) {
      EXPECT_TRUE(withoutResults(d["data"]));
    }

  // Another change of the exam (an attempt counted) sends nothing new.
  h.call(s("admin1"), s("commit"), writesArg({update("exams/held", {{"attemptCount", 5}})}));
  // Publishing changes the exam, not the attempt: both listens send the attempt again, whole.
  h.call(s("admin1"), s("commit"), writesArg({update("exams/held", {{"resultsPublished", true}})}));
  EXPECT_EQ(h.call(s("stu1"), s("get"), pathArg(s("attempts/held_stu1")))["data"]["passed"], Value(true));
  ASSERT_TRUE(zel::test::runUntil([&] { return doc.size() >= 2 && list.size() >= 2; }));
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.back()["data"]["score"], Value(3.0));
  bool released = false;
  for (const auto& d : list.back()["docs"].toList())
    if (d["path"] == Value("attempts/held_stu1")) released = d["data"]["score"] == Value(3.0);
  EXPECT_TRUE(released);
  a.cancel();
  b.cancel();
}
