/*
 * These tests check native plug-in registration against a real engine built from the good test
 * project. Recorder wraps the registrar lookup, so each lookup records its name and which channels
 * already had handlers, and then forwards to the engine's own lookup. The tests check that the
 * seven plug-ins are looked up in a fixed order and that each is registered right after its
 * lookup. They also check that one throwing plug-in does not stop the rest. Finally, they check
 * that initialising core opens the store and the identity service, and that the access rules
 * follow the signed-in user.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QFile>
#include <QTemporaryDir>

#include "host_test_support.h"
#include "platform/base/errors.h"
#include "platform/engine/method_channel.h"
#include "platform/plugins/deployment_settings.h"
#include "support/test_support.h"
#include "platform/base/channel_names.h"
#include "platform/engine/engine.h"
#include "platform/engine/engine_access.h"
#include "platform/plugins/register_native_plugins.h"

namespace zel::plugins {
namespace {

// What each registered plug-in serves.
const std::vector<std::pair<std::string, const char*>> kExpected = {
    {"zelvano.database", channels::kDatabase},
    {"zelvano.file_dialog", channels::kFileDialog},
    {"zelvano.app_check", channels::kAppCheck},
    {"zelvano.auth", channels::kAuth},
    {"zelvano.core", channels::kCore},
    {"zelvano.share", channels::kShare},
    {"zelvano.url_launcher", channels::kUrlLauncher},
};

// The lookup is passed as a plain function pointer, so it reaches the recorder through the static
// current.
struct Recorder {
  static inline Recorder* current = nullptr;
  std::vector<std::string> lookups;
  // For each lookup: which of the channels were already served at that moment.
  std::vector<std::vector<bool>> servedAtLookup;
  engine::Messenger* messenger = nullptr;

  static ZelPluginRegistrarRef lookup(ZelEngineRef engine, const char* name) {
    Recorder& r = *current;
    r.lookups.push_back(name);
    std::vector<bool> served;
    for (const auto& [plugin, channel] : kExpected)
      served.push_back(channel && r.messenger->hasHandler(QString::fromLatin1(channel)));
    r.servedAtLookup.push_back(served);
    return ZelEngineGetPluginRegistrar(engine, name);
  }
};

struct EngineDeleter {
  void operator()(ZelEngineState* e) const { ZelEngineDestroy(e); }
};

TEST(RegisterNativePlugins, RegistersTheSevenInOrderEachAfterItsOwnRegistrar) {
  // Declared before the engine, so it is destroyed after it.
  const host::EngineProperties properties(host::test::testProject());
  std::unique_ptr<ZelEngineState, EngineDeleter> engine(ZelEngineCreate(properties.get()));
  ASSERT_TRUE(engine);
  Recorder recorder;
  Recorder::current = &recorder;
  recorder.messenger = engine::engineMessenger(engine.get());

  registerPlugins(engine.get(), nativePlugins(), kNativePluginCount, &Recorder::lookup);

  std::vector<std::string> names;
  for (const auto& [name, channel] : kExpected) names.push_back(name);
  EXPECT_EQ(recorder.lookups, names);
  for (std::size_t i = 0; i < kExpected.size(); ++i) {
    for (std::size_t j = 0; j < kExpected.size(); ++j) {
      if (!kExpected[j].second) continue;
      // Served exactly when the plug-in came earlier in the order.
      EXPECT_EQ(recorder.servedAtLookup[i][j], j < i) << "at lookup of " << names[i] << ", " << names[j];
    }
  }
  for (const auto& [name, channel] : kExpected) {
    if (channel) {
      EXPECT_TRUE(recorder.messenger->hasHandler(QString::fromLatin1(channel))) << name;
    }
  }
  // Analytics and crash reports have no native side.
  EXPECT_FALSE(recorder.messenger->hasHandler(QString::fromLatin1(channels::kAnalytics)));
  EXPECT_FALSE(recorder.messenger->hasHandler(QString::fromLatin1(channels::kCrashlytics)));
  Recorder::current = nullptr;
}

TEST(RegisterNativePlugins, AFailingPluginDoesNotStopTheOthers) {
  // Static because the table's lambdas capture nothing. It is cleared in case the test runs more
  // than once in a process.
  static std::vector<std::string> calls;
  calls.clear();
  const NativePlugin table[] = {
      {"one", [](ZelPluginRegistrarRef) { calls.push_back("one"); }},
      {"two", [](ZelPluginRegistrarRef) -> void { throw std::runtime_error("broken"); }},
      {"three", [](ZelPluginRegistrarRef) { calls.push_back("three"); }},
  };
  const host::EngineProperties properties(host::test::testProject());
  std::unique_ptr<ZelEngineState, EngineDeleter> engine(ZelEngineCreate(properties.get()));
  ASSERT_TRUE(engine);
  ::testing::internal::CaptureStderr();
  registerPlugins(engine.get(), table, 3);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, (std::vector<std::string>{"one", "three"}));
  // The report names the plug-in and carries the exception's what() text.
  EXPECT_NE(err.find("two failed to register: broken"), std::string::npos) << err;
}

TEST(RegisterNativePlugins, InitialisationOpensTheStoreAndIdentityServiceAndTellsTheRulesWhoIsSignedIn) {
  QTemporaryDir dir;
  const QString settings = dir.filePath(QStringLiteral("zelvano.json"));
  {
    QFile f(settings);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"storeDir": "store"})");
  }
  // Kept so the real value can be put back at the end of the test.
  const QByteArray oldDataHome = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("home")).toUtf8());
  // The deployment settings are read from the file named by this variable.
  qputenv(DeploymentSettings::kEnvironmentVariable, settings.toUtf8());

  const host::EngineProperties properties(host::test::testProject());
  std::unique_ptr<ZelEngineState, EngineDeleter> engine(ZelEngineCreate(properties.get()));
  ASSERT_TRUE(engine);
  registerNativePlugins(engine.get());
  engine::Messenger* messenger = engine::engineMessenger(engine.get());
  engine::MethodChannel auth(messenger, QString::fromLatin1(channels::kAuth));
  engine::MethodChannel core(messenger, QString::fromLatin1(channels::kCore));

  QString before;
  try {
    zel::test::await(auth.invoke(QStringLiteral("currentUser")));
  } catch (const CloudException& e) {
    before = e.code();
  }
  // Auth answers unavailable until core is initialised.
  EXPECT_EQ(before, QStringLiteral("unavailable"));  // nothing is open before initialisation
  engine::MethodChannel database(messenger, QString::fromLatin1(channels::kDatabase));
  auto codeOf = [](QCoro::Task<Value>&& call) {
    try {
      zel::test::await(std::move(call));
    } catch (const CloudException& e) {
      return e.code();
    }
    return QStringLiteral("ok");
  };
  const Value getProfile(Value::Map{{QStringLiteral("path"), Value(QStringLiteral("users/nobody"))}});
  // Nothing is open before initialisation.
  EXPECT_EQ(codeOf(database.invoke(QStringLiteral("get"), getProfile)), QStringLiteral("unavailable"));

  // Initialising core opens both the store and the identity service.
  zel::test::await(core.invoke(QStringLiteral("initializeCore")));
  EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("store"))).isDir());
  const Value state = zel::test::await(auth.invoke(QStringLiteral("currentUser")));
  // Nothing is signed in yet, so user is null, not an error.
  EXPECT_TRUE(state["user"].isNull()) << state.debugString().toStdString();

  // The store is open, and the access rules see who the auth plug-in says is signed in.
  EXPECT_EQ(codeOf(database.invoke(QStringLiteral("get"), getProfile)), QStringLiteral("permission-denied"));
  // Creating an account signs it in, which gives the rules a uid to check the path against.
  const Value created = zel::test::await(auth.invoke(
      QStringLiteral("createUserWithEmailAndPassword"),
      Value(Value::Map{{QStringLiteral("email"), Value(QStringLiteral("first@school.in"))},
                       {QStringLiteral("password"), Value(QStringLiteral("secret-42"))}})));
  const QString uid = created["user"]["uid"].toString();
  ASSERT_FALSE(uid.isEmpty()) << created.debugString().toStdString();
  const Value ownProfile(Value::Map{{QStringLiteral("path"), Value(QStringLiteral("users/") + uid)}});
  EXPECT_EQ(codeOf(database.invoke(QStringLiteral("get"), ownProfile)), QStringLiteral("ok"));
  EXPECT_EQ(codeOf(database.invoke(QStringLiteral("get"), getProfile)), QStringLiteral("permission-denied"));

  // OpenSSL only checks Google tokens: a start and a password account leave it unloaded, so
  // that no start of the program pays for mapping it.
  QFile maps(QStringLiteral("/proc/self/maps"));
  ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
  // /proc/self/maps lists the shared objects mapped into this process, so its text shows whether
  // libcrypto was loaded.
  EXPECT_FALSE(maps.readAll().contains("/libcrypto.so"));

  // The environment is restored so that later tests in the same process see the original values.
  qunsetenv(DeploymentSettings::kEnvironmentVariable);
  if (oldDataHome.isNull())
    qunsetenv("XDG_DATA_HOME");
  else
    qputenv("XDG_DATA_HOME", oldDataHome);
}

}  // namespace
}  // namespace zel::plugins
