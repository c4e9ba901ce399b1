// The plug-ins on a thread of their own, as a server runs each connection's plug-ins on one of
// its I/O threads: what they hand back from their workers and from the store's notifier (a
// listen's snapshots, the end of a listen the caller may no longer see, the caller hook) reaches
// that thread, and the thread that owns the application object is never needed. The test's main
// thread holds the application object and deliberately runs no events while it waits.
#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "database_harness.h"
#include "harness/hooked_backend.h"
#include "platform/base/serial_queue.h"
#include "platform/engine/envelope.h"
#include "platform/identity/identity_service.h"
#include "platform/plugins/auth_plugin.h"
#include "platform/plugins/database_plugin.h"

using namespace zel;
using namespace zel::test::db;

namespace {

QString s(const char* t) { return QString::fromUtf8(t); }

// Waits without running the main thread's events: whatever arrives must come by another road.
bool waitBlocked(const std::function<bool()>& pred, int timeoutMs = zel::test::kHangGuardMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A thread with an event loop of its own, standing for one of a server's I/O threads.
class OwnThread {
 public:
  OwnThread() {
    thread_.start();
    context_.moveToThread(&thread_);
  }
  ~OwnThread() {
    run([] {});
    thread_.quit();
    thread_.wait();
  }
  // Runs fn on the thread and returns once it has run.
  void run(const std::function<void()>& fn) {
    QMetaObject::invokeMethod(&context_, fn, Qt::BlockingQueuedConnection);
  }
  QThread* thread() { return &thread_; }

 private:
  QThread thread_;
  QObject context_;
};

// What reached a channel, and on which thread.
struct Inbox {
  std::mutex m;
  std::vector<QByteArray> messages;
  bool offThread = false;

  engine::Messenger::Handler handler(QThread* home) {
    return [this, home](const QByteArray& bytes, engine::Messenger::Reply reply) {
      reply(QByteArray());
      std::lock_guard lock(m);
      if (QThread::currentThread() != home) offThread = true;
      messages.push_back(bytes);
    };
  }
  size_t size() {
    std::lock_guard lock(m);
    return messages.size();
  }
  engine::envelope::Event event(size_t i) {
    std::lock_guard lock(m);
    return engine::envelope::openEvent(messages.at(i));
  }
};

// One connection's database plug-in, made, used and destroyed on `io` as a server does with
// each connection's plug-ins. Its listen events (stream 1) land in `events`.
struct ThreadedConnection {
  ThreadedConnection(OwnThread& io, std::shared_ptr<plugins::DatabaseBackend> backend, const QString& caller,
                     std::shared_ptr<WorkerPool> pool = nullptr)
      : io(io) {
    io.run([&] {
      messenger = std::make_unique<engine::Messenger>();
      plugin = std::make_unique<plugins::DatabasePlugin>(messenger.get(), std::move(backend), std::move(pool));
      plugin->setCaller(caller);
      messenger->setHandler(QString::fromLatin1(channels::kDatabaseEvents) + QStringLiteral("/1"), events.handler(io.thread()));
    });
  }
  ~ThreadedConnection() { close(); }
  ThreadedConnection(const ThreadedConnection&) = delete;
  ThreadedConnection& operator=(const ThreadedConnection&) = delete;

  // Sent from the calling thread, served on `io`: the messenger belongs to its thread.
  void listen(const Value& args) {
    const Value call(Value::Map{{"id", "1"}, {"args", args}});
    messenger->send(QString::fromLatin1(channels::kDatabaseEvents), engine::envelope::call(QStringLiteral("listen"), call));
  }
  void setCaller(const QString& caller) {
    io.run([&] { plugin->setCaller(caller); });
  }
  void close() {
    if (!messenger) return;
    io.run([&] {
      plugin.reset();
      messenger.reset();
    });
  }

  OwnThread& io;
  Inbox events;
  std::unique_ptr<engine::Messenger> messenger;
  std::unique_ptr<plugins::DatabasePlugin> plugin;
};

}  // namespace

TEST(PluginThreads, ADatabaseListenIsServedOnThePlugInsOwnThread) {
  DatabaseHarness h;
  OwnThread io;
  ThreadedConnection c(io, h.store, s("stu1"));
  Inbox& events = c.events;
  c.listen(Value(Value::Map{{"kind", "doc"}, {"path", "attempts/pub_stu1"}}));
  ASSERT_TRUE(waitBlocked([&] { return events.size() == 1; }));
  EXPECT_EQ(events.event(0).value["data"]["status"], Value("in_progress"));

  // A change committed on another thread reaches the listen through the store's notifier.
  h.store->commit({{plugins::WriteOp::Merge, s("attempts/pub_stu1"), {{"lastSeenAt", Value(DatabaseHarness::now())}}, {}}}, {});
  ASSERT_TRUE(waitBlocked([&] { return events.size() == 2; }));
  EXPECT_TRUE(events.event(1).value["data"]["lastSeenAt"].isTimestamp());

  // Signed out there, the listen ends there, and the plug-in goes on its own thread.
  c.setCaller(QString());
  ASSERT_TRUE(waitBlocked([&] { return events.size() == 3; }));
  EXPECT_EQ(events.event(2).kind, engine::envelope::Event::Kind::Error);
  EXPECT_EQ(events.event(2).code, s("permission-denied"));
  c.close();
  EXPECT_FALSE(events.offThread);
}

TEST(PluginThreads, TheCallerHookIsToldOnThePlugInsOwnThreadBeforeTheReply) {
  DatabaseHarness h;  // for its folder
  const QString folder = h.dir.filePath(s("accounts"));
  identity::IdentityOptions o;
  o.folder = folder;
  o.passwordCost = identity::PasswordCost::minimal();
  const QString uid = identity::IdentityService(o).createAccount(s("ada@school.test"), s("correct horse 1"), s("Ada")).uid;

  OwnThread io;
  std::unique_ptr<engine::Messenger> messenger;
  std::unique_ptr<plugins::AuthPlugin> plugin;
  std::mutex m;
  std::vector<QString> told;
  std::atomic<bool> offThread{false};
  std::optional<size_t> toldAtReply;
  io.run([&] {
    messenger = std::make_unique<engine::Messenger>();
    plugin = std::make_unique<plugins::AuthPlugin>(messenger.get());
    plugin->setCallerHook([&, home = io.thread()](const QString& who) {
      if (QThread::currentThread() != home) offThread = true;
      std::lock_guard lock(m);
      told.push_back(who);
    });
    plugin->attach(std::make_shared<identity::IdentityService>(o));
  });
  ASSERT_TRUE(waitBlocked([&] {
    std::lock_guard lock(m);
    return told.size() == 1;
  }));
  EXPECT_TRUE(told[0].isEmpty());

  const Value args(Value::Map{{"email", "ada@school.test"}, {"password", "correct horse 1"}});
  messenger->send(QString::fromLatin1(channels::kAuth), engine::envelope::call(s("signInWithEmailAndPassword"), args),
                  [&, home = io.thread()](std::optional<QByteArray>) {
                    if (QThread::currentThread() != home) offThread = true;
                    std::lock_guard lock(m);
                    toldAtReply = told.size();
                  });
  ASSERT_TRUE(waitBlocked([&] {
    std::lock_guard lock(m);
    return toldAtReply.has_value();
  }));
  {
    std::lock_guard lock(m);
    // The hook heard the new caller before the reply of the call that signed it in.
    EXPECT_EQ(*toldAtReply, 2u);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1], uid);
  }
  io.run([&] {
    plugin.reset();
    messenger.reset();
  });
  EXPECT_FALSE(offThread);
}

namespace {

// The store with a gate on the reads of one document: while it is shut, such a read waits
// (a rule read as slow as the test wants). It counts the reads made on the plug-ins' own
// thread, and the listens open on the store.
class GatedBackend : public zel::test::ForwardingBackend {
 public:
  GatedBackend(std::shared_ptr<plugins::DatabaseBackend> inner, QThread* home)
      : ForwardingBackend(std::move(inner)), home_(home) {}

  QString gated;
  std::atomic<bool> shut{false};
  std::atomic<int> waiting{0};    // reads at the gate now
  std::atomic<int> homeReads{0};  // reads made on the plug-ins' thread
  std::atomic<int> passed{0};     // gated reads that went through
  // Reads other than the gated one take a moment now and then, so that the judgements of
  // snapshots overlap the store's next ones.
  std::atomic<bool> jitter{false};
  std::shared_ptr<std::atomic<int>> open = std::make_shared<std::atomic<int>>(0);

  plugins::StoredDocument get(const QString& path) override {
    if (QThread::currentThread() == home_) ++homeReads;
    if (path == gated) {
      ++waiting;
      // The gate's own hang guard: a plug-in that waits here on its own thread must not hang the
      // test for good.
      waitBlocked([&] { return !shut; });
      --waiting;
      ++passed;
    } else if (jitter && (++reads_ % 7) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return inner_->get(path);
  }
  Cancel listenDocument(const QString& path, std::function<void(const plugins::StoredDocument&)> onSnapshot,
                        ErrorCallback onError) override {
    return counted(inner_->listenDocument(path, std::move(onSnapshot), std::move(onError)));
  }
  Cancel listenQuery(const plugins::QuerySpec& q, std::function<void(const std::vector<plugins::StoredDocument>&)> onSnapshot,
                     ErrorCallback onError) override {
    return counted(inner_->listenQuery(q, std::move(onSnapshot), std::move(onError)));
  }

 private:
  Cancel counted(Cancel cancel) {
    ++*open;
    auto once = std::make_shared<std::atomic<bool>>(false);
    return [open = open, cancel, once] {
      if (once->exchange(true)) return;
      cancel();
      --*open;
    };
  }
  QThread* home_;
  std::atomic<int> reads_{0};
};

// The listens these tests open: one document and one query, both of stu1's attempt.
struct ListenCase {
  const char* name;
  Value args;
};

std::vector<ListenCase> attemptListens() {
  return {
      {"document", Value(Value::Map{{"kind", "doc"}, {"path", "attempts/pub_stu1"}})},
      {"query", Value(Value::Map{{"kind", "query"},
                                 {"query", Value(Value::Map{{"collection", "attempts"},
                                                            {"filters", Value::List{Value(Value::Map{
                                                                            {"field", "studentId"}, {"value", "stu1"}})}}})}})},
  };
}

// The attempt pub_stu1 as an event shows it (the document, or its place in the query's list).
Value attemptIn(const engine::envelope::Event& e) {
  if (e.value.isMap() && e.value.contains(s("docs"))) {
    for (const Value& d : e.value["docs"].toList())
      if (d["path"] == Value("attempts/pub_stu1")) return d;
    return Value();
  }
  return e.value;
}

// Lets every job queued on the pool so far finish: one more on each of its threads, waited for.
void drain(const std::shared_ptr<WorkerPool>& pool, int threads) {
  std::atomic<int> done{0};
  for (int i = 0; i < threads; ++i) pool->post([&] { ++done; });
  ASSERT_TRUE(waitBlocked([&] { return done == threads; }));
}

}  // namespace

// A server's I/O thread serves many connections. While the rules of one connection's listen read
// a slow store, another connection on the same thread still gets its answers.
TEST(PluginThreads, AnIoThreadAnswersOtherConnectionsWhileAListensRulesRead) {
  for (const ListenCase& c : attemptListens()) {
    SCOPED_TRACE(c.name);
    DatabaseHarness h;
    OwnThread io;
    auto backend = std::make_shared<GatedBackend>(h.store, io.thread());
    backend->gated = s("users/stu1");  // the caller's profile, which every judgement of stu1 reads
    auto pool = std::make_shared<WorkerPool>(s("database"), 2);
    ThreadedConnection slow(io, backend, s("stu1"), pool);
    ThreadedConnection other(io, backend, s("stu2"), pool);
    Inbox& events = slow.events;
    backend->shut = true;
    slow.listen(c.args);
    ASSERT_TRUE(waitBlocked([&] { return backend->waiting == 1; }));

    std::atomic<bool> answered{false};
    other.messenger->send(QString::fromLatin1(channels::kDatabase),
                    engine::envelope::call(s("get"), Value(Value::Map{{"path", "users/stu2"}})),
                    [&](std::optional<QByteArray> reply) {
                      answered = reply && engine::envelope::openReply(*reply)["data"]["name"].isString();
                    });
    // Not ASSERT: the gate opens whatever came of it, or the thread stays stuck.
    EXPECT_TRUE(waitBlocked([&] { return answered.load(); })) << "the other connection waited for the slow listen";
    EXPECT_EQ(backend->waiting, 1) << "the answer came once the listen's read was through";
    EXPECT_EQ(backend->homeReads, 0);
    backend->shut = false;

    ASSERT_TRUE(waitBlocked([&] { return events.size() == 1; }));
    EXPECT_EQ(events.event(0).kind, engine::envelope::Event::Kind::Data);
    EXPECT_EQ(attemptIn(events.event(0))["data"]["status"], Value("in_progress"));
    slow.close();
    other.close();
    EXPECT_FALSE(events.offThread);
  }
}

// The rules judge each snapshot on a worker while the store goes on committing: the snapshots of
// one listen still reach the app in the store's order, the last one is the last state, and
// nothing of it was read on the plug-in's thread. A change of caller midway is judged in line.
TEST(PluginThreads, ListenSnapshotsKeepTheStoresOrderWhileTheirRulesReadElsewhere) {
  for (const ListenCase& c : attemptListens()) {
    SCOPED_TRACE(c.name);
    DatabaseHarness h;
    OwnThread io;
    auto backend = std::make_shared<GatedBackend>(h.store, io.thread());
    backend->jitter = true;
    auto pool = std::make_shared<WorkerPool>(s("database"), 4);
    ThreadedConnection conn(io, backend, s("stu1"), pool);
    Inbox& events = conn.events;
    conn.listen(c.args);
    ASSERT_TRUE(waitBlocked([&] { return events.size() == 1; }));

    constexpr int kCommits = 120;
    std::thread writer([&] {
      for (int n = 1; n <= kCommits; ++n)
        h.store->commit({{plugins::WriteOp::Merge, s("attempts/pub_stu1"), {{"n", Value(int64_t(n))}}, {}}}, {});
    });
    // Callers change midway (an administrator signs in on the connection and out again), both
    // of whom may read the attempt: every listen is judged again, in line with the snapshots.
    for (int i = 0; i < 5; ++i) {
      conn.setCaller(s("admin1"));
      conn.setCaller(s("stu1"));
    }
    writer.join();
    const auto lastN = [&]() -> int64_t {
      const size_t n = events.size();
      if (n == 0) return -1;
      const auto e = events.event(n - 1);
      return e.kind == engine::envelope::Event::Kind::Data ? attemptIn(e)["data"]["n"].toInt() : -2;
    };
    ASSERT_TRUE(waitBlocked([&] { return lastN() == kCommits || lastN() == -2; }));
    int64_t previous = 0;
    for (size_t i = 1; i < events.size(); ++i) {
      const auto e = events.event(i);
      ASSERT_EQ(e.kind, engine::envelope::Event::Kind::Data) << e.code.toStdString();
      const int64_t n = attemptIn(e)["data"]["n"].toInt();
      EXPECT_GT(n, previous) << "snapshot " << i << " came out of order";
      previous = n;
    }
    EXPECT_EQ(previous, kCommits);
    EXPECT_EQ(backend->homeReads, 0) << "the rules read on the plug-in's thread";
    conn.close();
  }
}

// A connection that goes while its listen's rules are reading neither crashes nor leaves the
// store listening: the judgement finishes on its own and its verdict goes nowhere.
TEST(PluginThreads, AConnectionDroppedDuringAListensRuleReadLeavesNothingBehind) {
  for (const ListenCase& c : attemptListens()) {
    SCOPED_TRACE(c.name);
    DatabaseHarness h;
    OwnThread io;
    auto backend = std::make_shared<GatedBackend>(h.store, io.thread());
    backend->gated = s("users/stu1");
    auto pool = std::make_shared<WorkerPool>(s("database"), 2);
    ThreadedConnection conn(io, backend, s("stu1"), pool);
    Inbox& events = conn.events;
    backend->shut = true;
    conn.listen(c.args);
    ASSERT_TRUE(waitBlocked([&] { return backend->waiting == 1; }));
    EXPECT_EQ(backend->homeReads, 0);
    // The connection goes, its thread is not held up by the read in flight.
    std::atomic<bool> gone{false};
    std::thread closer([&] {
      conn.close();
      gone = true;
    });
    EXPECT_TRUE(waitBlocked([&] { return gone.load(); })) << "closing waited for the rules' read";
    backend->shut = false;
    closer.join();
    ASSERT_TRUE(waitBlocked([&] { return backend->passed == 1 && backend->waiting == 0; }));
    drain(pool, 2);
    io.run([] {});  // verdicts handed back by now find nobody
    EXPECT_EQ(*backend->open, 0) << "a listen stayed open on the store";
    for (size_t i = 0; i < events.size(); ++i) EXPECT_NE(events.event(i).kind, engine::envelope::Event::Kind::Data);
  }
}
