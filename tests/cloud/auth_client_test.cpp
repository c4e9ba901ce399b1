/*
 * Runs the app-side Auth API end to end against an AuthPlugin that is attached to an identity
 * service storing data in a temporary folder. Both sides talk over one Messenger that CloudApp is
 * pointed at. The fixture controls the service clock through nowMs and records, through the
 * plugin's caller hook, each uid reported, with an empty string on sign-out. Calls are awaited
 * through the event loop, and failures are read back as CloudException codes. Calling stopHost and
 * then startHost mid-test tears the host down and rebuilds it over the same folder, which is how a
 * restart is reproduced.
 */
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/cloud_app.h"
#include "platform/engine/method_channel.h"
#include "platform/plugins/auth_plugin.h"
#include "support/test_support.h"

namespace zel::test {
namespace {

using cloud::Auth;
using cloud::User;

// Long enough to pass the check that refuses the five-character password below.
constexpr char kPw[] = "client-pass-1";

// The app side (Auth) and the host side (AuthPlugin over a real identity service) joined by
// one messenger, as in the running program.
class AuthClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    startHost();
  }
  void TearDown() override { stopHost(); }

  void startHost() {
    identity::IdentityOptions o;
    o.folder = dir.filePath("store");
    o.sessionFile = dir.filePath("home/session");
    // The clock reads nowMs on each call, so a test moves time forward just by changing the field.
    o.clock = [this] { return nowMs; };
    o.passwordCost = identity::PasswordCost::minimal();
    service = std::make_shared<identity::IdentityService>(o);
    messenger = std::make_unique<engine::Messenger>();
    plugin = std::make_unique<plugins::AuthPlugin>(messenger.get());
    // The sign-in test expects the new uid to be recorded before the app sees the reply, and an
    // empty string after sign-out.
    plugin->setCallerHook([this](const QString& uid) { callers.push_back(uid); });
    plugin->attach(service);
    // Called on every start, so after a restart the app talks to the new messenger.
    cloud::CloudApp::useMessenger(messenger.get());
  }
  // Everything the host holds goes away, as when the program ends.
  void stopHost() {
    // The plugin goes first, while the service and messenger it was built on still exist; the
    // messenger goes last, then the loop runs whatever the teardown queued.
    plugin.reset();
    service.reset();
    messenger.reset();
    pump(20);
  }

  // Collects what the auth-state stream delivers.
  struct Recorder {
    std::vector<std::optional<User>> seen;
    Subscription sub;
    // Cancelling here stops the listener before the recorder its lambda points at is freed.
    ~Recorder() { sub.cancel(); }
  };
  std::unique_ptr<Recorder> record() {
    auto r = std::make_unique<Recorder>();
    // The raw pointer stays valid while the unique_ptr lives, because the Recorder sits on the
    // heap and never moves.
    auto* raw = r.get();
    r->sub = Auth::instance().authStateChanges().listen([raw](const std::optional<User>& u) { raw->seen.push_back(u); });
    return r;
  }

  // An empty string means the task succeeded, so a test can expect success as "".
  QString codeOf(QCoro::Task<> task) {
    try {
      await(std::move(task));
    } catch (const CloudException& e) {
      return e.code();
    }
    return {};
  }

  QTemporaryDir dir;
  int64_t nowMs = 1'700'000'000'000;
  std::shared_ptr<identity::IdentityService> service;
  std::unique_ptr<engine::Messenger> messenger;
  std::unique_ptr<plugins::AuthPlugin> plugin;
  std::vector<QString> callers;
};

QCoro::Task<> signIn(QString email, QString password) {
  co_await Auth::instance().signInWithEmailAndPassword(std::move(email), std::move(password));
}
QCoro::Task<> create(QString email, QString password) {
  co_await Auth::instance().createUserWithEmailAndPassword(std::move(email), std::move(password));
}
QCoro::Task<> withCredential(cloud::AuthCredential c) { co_await Auth::instance().signInWithCredential(std::move(c)); }
QCoro::Task<> reauth(cloud::AuthCredential c) { co_await Auth::instance().reauthenticateWithCredential(std::move(c)); }

TEST_F(AuthClient, StreamStartsWithTheCurrentUserAndFollowsSignInAndOut) {
  await(Auth::instance().ready());
  EXPECT_FALSE(Auth::instance().currentUser());
  auto rec = record();
  // The first event is the current state, no user, delivered even though nothing has changed yet.
  ASSERT_TRUE(runUntil([&] { return rec->seen.size() == 1; }));
  EXPECT_FALSE(rec->seen[0]);

  // The database plug-in must know the new caller before the app acts on the reply.
  QString callerAtReply = "unset";
  auto registerAndLook = [&]() -> QCoro::Task<cloud::UserCredential> {
    auto result = co_await Auth::instance().createUserWithEmailAndPassword("Neha@Example.org", kPw);
    // Read right after the reply resumes the coroutine, so it shows what the hook had recorded by
    // then.
    callerAtReply = callers.empty() ? QString() : callers.back();
    co_return result;
  };
  const cloud::UserCredential created = await(registerAndLook());
  ASSERT_TRUE(created.user);
  EXPECT_EQ(created.user->email, "Neha@Example.org");
  EXPECT_FALSE(created.user->displayName);
  ASSERT_EQ(created.user->providerData.size(), 1u);
  EXPECT_EQ(created.user->providerData[0].providerId, "password");
  EXPECT_FALSE(created.credential);
  EXPECT_EQ(callerAtReply, created.user->uid);
  ASSERT_TRUE(Auth::instance().currentUser());
  EXPECT_EQ(Auth::instance().currentUser()->uid, created.user->uid);

  await(Auth::instance().signOut());
  EXPECT_FALSE(Auth::instance().currentUser());
  // Three events: the initial null, the new user from the create, then null from the sign-out; the
  // extra pump checks that no duplicate follows.
  ASSERT_TRUE(runUntil([&] { return rec->seen.size() == 3; }));
  pump(30);
  ASSERT_EQ(rec->seen.size(), 3u) << "one event per sign-in and sign-out";
  ASSERT_TRUE(rec->seen[1]);
  EXPECT_EQ(rec->seen[1]->uid, created.user->uid);
  EXPECT_FALSE(rec->seen[2]);
  EXPECT_EQ(callers.back(), "");

  // A listener that comes later gets the current state first.
  await(signIn("neha@example.org", kPw));
  auto late = record();
  ASSERT_TRUE(runUntil([&] { return !late->seen.empty(); }));
  ASSERT_TRUE(late->seen[0]);
  EXPECT_EQ(late->seen[0]->uid, created.user->uid);
}

TEST_F(AuthClient, ErrorCodesReachTheAppUnchanged) {
  await(Auth::instance().ready());
  await(create("taken@example.org", kPw));
  await(Auth::instance().signOut());

  // Wrong password and unknown e-mail share one code, and the taken-e-mail check ignores case
  // (TAKEN against taken).
  struct Case {
    const char* name;
    std::function<QCoro::Task<>()> call;
    const char* code;
  } cases[] = {
      {"wrong password", [] { return signIn("taken@example.org", "wrong-pass"); }, "invalid-credential"},
      {"unknown e-mail", [] { return signIn("ghost@example.org", kPw); }, "invalid-credential"},
      {"malformed e-mail", [] { return signIn("taken-at-example.org", kPw); }, "invalid-email"},
      {"taken e-mail", [] { return create("TAKEN@example.org", kPw); }, "email-already-in-use"},
      {"short password", [] { return create("new@example.org", "12345"); }, "weak-password"},
      {"Google without a key set",
       [] { return withCredential(cloud::GoogleAuthProvider::credential("a.b.c", "")); }, "operation-not-allowed"},
      {"password change while signed out", [] { return Auth::instance().updatePassword("another-pass"); },
       "no-current-user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf(c.call()), c.code);
  }
  EXPECT_FALSE(Auth::instance().currentUser());
}

TEST_F(AuthClient, RecentLoginWindowAndReauthenticationThroughTheChannel) {
  await(Auth::instance().ready());
  await(create("window@example.org", kPw));
  // Six minutes on, the sign-in no longer counts as recent. The sensitive calls are refused until
  // a reauthentication with the right password; after it, both succeed, deleting the user signs
  // out, and the deleted account cannot sign in with its new password.
  nowMs += 6 * 60'000;
  EXPECT_EQ(codeOf(Auth::instance().updatePassword("later-pass")), "requires-recent-login");
  EXPECT_EQ(codeOf(Auth::instance().deleteUser()), "requires-recent-login");
  EXPECT_EQ(codeOf(reauth(cloud::EmailAuthProvider::credential("window@example.org", "bad-pass"))), "invalid-credential");

  const auto proven =
      await(Auth::instance().reauthenticateWithCredential(cloud::EmailAuthProvider::credential("window@example.org", kPw)));
  ASSERT_TRUE(proven.credential);
  EXPECT_EQ(proven.credential->providerId, "password");
  EXPECT_EQ(codeOf(Auth::instance().updatePassword("later-pass")), "");
  EXPECT_EQ(codeOf(Auth::instance().deleteUser()), "");
  EXPECT_FALSE(Auth::instance().currentUser());
  EXPECT_EQ(codeOf(signIn("window@example.org", "later-pass")), "invalid-credential");
}

TEST_F(AuthClient, SignInIsThereAgainAfterTheProgramRestarts) {
  await(Auth::instance().ready());
  await(create("again@example.org", kPw));
  const QString uid = Auth::instance().currentUser()->uid;

  // The temporary folder survives stopHost and startHost, so the rebuilt host brings the user back
  // and reports the restored uid through the hook.
  stopHost();
  callers.clear();
  startHost();
  await(Auth::instance().ready());
  ASSERT_TRUE(Auth::instance().currentUser());
  EXPECT_EQ(Auth::instance().currentUser()->uid, uid);
  ASSERT_TRUE(runUntil([&] { return !callers.empty(); }));
  EXPECT_EQ(callers.front(), uid) << "the database plug-in learns the restored caller";
}

TEST_F(AuthClient, PluginWithoutServiceAnswersUnavailableAndListensWait) {
  // The plugin runs here without a service: calls answer unavailable, and ready() stays pending
  // until attach, after which it completes with no signed-in user.
  stopHost();
  messenger = std::make_unique<engine::Messenger>();
  plugin = std::make_unique<plugins::AuthPlugin>(messenger.get());
  cloud::CloudApp::useMessenger(messenger.get());

  EXPECT_EQ(codeOf(signIn("someone@example.org", kPw)), "unavailable");
  bool ready = false;
  auto waitReady = [&]() -> QCoro::Task<> {
    co_await Auth::instance().ready();
    ready = true;
  };
  auto task = waitReady();
  pump(50);
  EXPECT_FALSE(ready);

  identity::IdentityOptions o;
  o.folder = dir.filePath("store");
  o.passwordCost = identity::PasswordCost::minimal();
  service = std::make_shared<identity::IdentityService>(o);
  plugin->attach(service);
  ASSERT_TRUE(runUntil([&] { return ready; }));
  EXPECT_FALSE(Auth::instance().currentUser());
}

TEST_F(AuthClient, MalformedCallsAreRefusedAsInvalidArguments) {
  // Calls the channel directly with raw values, bypassing the Auth wrappers, to see how the plugin
  // treats wrong argument shapes and unknown methods.
  engine::MethodChannel channel(messenger.get(), QString::fromLatin1(channels::kAuth));
  struct Case {
    const char* method;
    Value args;
    const char* code;
  } cases[] = {
      {"signInWithEmailAndPassword", Value(Value::Map{{"email", 5}, {"password", kPw}}), "invalid-argument"},
      {"signInWithEmailAndPassword", Value(Value::List{}), "invalid-argument"},
      {"signInWithCredential", Value(Value::Map{{"credential", "text"}}), "invalid-argument"},
      {"signInWithCredential", Value(Value::Map{{"credential", Value(Value::Map{{"providerId", "phone"}})}}),
       "operation-not-allowed"},
      {"updatePassword", Value(Value::Map{}), "invalid-argument"},
      {"noSuchMethod", Value(), "unimplemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto run = [&]() -> QCoro::Task<> { co_await channel.invoke(QString::fromLatin1(c.method), c.args); };
    EXPECT_EQ(codeOf(run()), c.code);
  }
}

}  // namespace
}  // namespace zel::test
