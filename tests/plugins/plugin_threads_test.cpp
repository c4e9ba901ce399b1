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

}  // namespace

TEST(PluginThreads, ADatabaseListenIsServedOnThePlugInsOwnThread) {
  DatabaseHarness h;
  OwnThread io;
  std::unique_ptr<engine::Messenger> messenger;
  std::unique_ptr<plugins::DatabasePlugin> plugin;
  Inbox events;
  const QString events1 = QString::fromLatin1(channels::kDatabaseEvents) + s("/1");
  io.run([&] {
    messenger = std::make_unique<engine::Messenger>();
    plugin = std::make_unique<plugins::DatabasePlugin>(messenger.get(), h.store);
    plugin->setCaller(s("stu1"));
    messenger->setHandler(events1, events.handler(io.thread()));
  });
  // Sent from here, served there: the messenger belongs to its thread.
  const Value listen(Value::Map{{"id", "1"}, {"args", Value(Value::Map{{"kind", "doc"}, {"path", "attempts/pub_stu1"}})}});
  messenger->send(QString::fromLatin1(channels::kDatabaseEvents), engine::envelope::call(s("listen"), listen));
  ASSERT_TRUE(waitBlocked([&] { return events.size() == 1; }));
  EXPECT_EQ(events.event(0).value["data"]["status"], Value("in_progress"));

  // A change committed on another thread reaches the listen through the store's notifier.
  h.store->commit({{plugins::WriteOp::Merge, s("attempts/pub_stu1"), {{"lastSeenAt", Value(DatabaseHarness::now())}}, {}}}, {});
  ASSERT_TRUE(waitBlocked([&] { return events.size() == 2; }));
  EXPECT_TRUE(events.event(1).value["data"]["lastSeenAt"].isTimestamp());

  // Signed out there, the listen ends there, and the plug-in goes on its own thread.
  io.run([&] { plugin->setCaller(QString()); });
  ASSERT_TRUE(waitBlocked([&] { return events.size() == 3; }));
  EXPECT_EQ(events.event(2).kind, engine::envelope::Event::Kind::Error);
  EXPECT_EQ(events.event(2).code, s("permission-denied"));
  io.run([&] {
    plugin.reset();
    messenger.reset();
  });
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
