/*
 * Checks the deployment settings parser and the core plug-in that opens a deployment. Parse takes
 * JSON text, the folder relative paths resolve against and the file name that starts every error
 * message; load follows an environment variable to an absolute file. The core plug-in is given a
 * loader and an opener and is driven over its method channel, counting calls to show when each
 * runs again.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <vector>

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/engine/messenger.h"
#include "platform/engine/method_channel.h"
#include "platform/plugins/core_plugin.h"
#include "platform/plugins/deployment_settings.h"
#include "support/test_support.h"

namespace zel::plugins {
namespace {

TEST(DeploymentSettings, ReadsFieldsAndResolvesPathsBesideTheFile) {
  // The second argument is the folder paths resolve against, the third the name used in messages.
  const auto s = DeploymentSettings::parse(R"({
      "storeDir": "store",
      "google": {"clientId": "id.apps", "keySetFile": "/etc/zelvano/keys.json"},
      "imageHost": {"cloudName": "demo", "uploadPreset": "unsigned"},
      "ipLookup": {"geoUrl": "https://geo.example/json", "echoUrl": "http://127.0.0.1:8080/ip"},
      "siteBaseUrl": "https://zelvano.example",
      "submissionGraceSeconds": 300,
      "server": {"url": "wss://exams.school.example:8443", "caFile": "school-ca.pem"}})",
                                           QStringLiteral("/srv/zelvano"), QStringLiteral("zelvano.json"));
  EXPECT_EQ(s.submissionGraceSeconds, 300);
  // With the key absent the grace period is 120 seconds.
  EXPECT_EQ(DeploymentSettings::parse(R"({"storeDir": "s"})", QStringLiteral("/srv"), QStringLiteral("z.json")).submissionGraceSeconds,
            120)
      << "two minutes unless the deployment says otherwise";
  // The relative storeDir joins the folder, and the two database files are derived inside it.
  EXPECT_EQ(s.storeDir, QStringLiteral("/srv/zelvano/store"));
  EXPECT_EQ(s.storeFile, QStringLiteral("/srv/zelvano/store/documents.sqlite"));
  EXPECT_EQ(s.identityFile, QStringLiteral("/srv/zelvano/store/identity.sqlite"));
  // The issuer is absent from the JSON and comes from a default.
  EXPECT_EQ(s.google.issuer, QStringLiteral("https://accounts.google.com"));
  // An absolute key-set path is kept as given.
  EXPECT_EQ(s.google.keySetFile, QStringLiteral("/etc/zelvano/keys.json"));
  EXPECT_EQ(s.imageHost.uploadPreset, QStringLiteral("unsigned"));
  EXPECT_EQ(s.ipLookup.echoUrl, QStringLiteral("http://127.0.0.1:8080/ip"));
  EXPECT_EQ(s.publicOptions()["siteBaseUrl"], Value("https://zelvano.example"));
  // publicOptions carries siteBaseUrl but leaves keySetFile out of its google section.
  EXPECT_FALSE(s.publicOptions()["google"].contains(QStringLiteral("keySetFile")));
  EXPECT_EQ(s.server.url, QStringLiteral("wss://exams.school.example:8443"));
  // A relative CA file resolves beside the settings file, not inside storeDir.
  EXPECT_EQ(s.server.caFile, QStringLiteral("/srv/zelvano/school-ca.pem"));
}

TEST(DeploymentSettings, RejectsBadFilesNamingTheField) {
  struct Case {
    const char* json;
    const char* mentions;
  };
  // Each bad input is paired with text its message must contain. Keys differing only in case, like
  // storedir, clientID and ca, are refused under their own spelling, and nested fields are named
  // by dotted path. A plain-http geoUrl is refused although the first test accepts a plain-http
  // echoUrl. The grace period refuses negative, fractional, string and 86401; server.url refuses
  // ws and https, and a caFile without a url is reported under server.url.
  const std::vector<Case> cases = {
      {"{", "not valid JSON"},
      {"[]", "JSON object"},
      {R"({"storeDir": 5})", "storeDir"},
      {R"({"storeDir": ""})", "storeDir"},
      {R"({"storedir": "x"})", "storedir"},
      {R"({"google": "x"})", "google"},
      {R"({"google": {"clientID": "x"}})", "google.clientID"},
      {R"({"imageHost": {"cloudName": true}})", "imageHost.cloudName"},
      {R"({"ipLookup": {"geoUrl": "http://geo.example/json"}})", "ipLookup.geoUrl"},
      {R"({"siteBaseUrl": "not a link"})", "siteBaseUrl"},
      {R"({"submissionGraceSeconds": -1})", "submissionGraceSeconds"},
      {R"({"submissionGraceSeconds": 1.5})", "submissionGraceSeconds"},
      {R"({"submissionGraceSeconds": "120"})", "submissionGraceSeconds"},
      {R"({"submissionGraceSeconds": 86401})", "submissionGraceSeconds"},
      {R"({"server": {"url": "ws://exams.school.example"}})", "server.url"},
      {R"({"server": {"url": "https://exams.school.example"}})", "server.url"},
      {R"({"server": {"caFile": "ca.pem"}})", "server.url"},
      {R"({"server": {"url": "wss://x", "ca": "ca.pem"}})", "server.ca"},
  };
  for (const auto& c : cases) {
    try {
      DeploymentSettings::parse(c.json, QStringLiteral("/srv"), QStringLiteral("/srv/zelvano.json"));
      // Reached only when parse returned without throwing.
      ADD_FAILURE() << c.json << " was accepted";
    } catch (const CloudException& e) {
      EXPECT_EQ(e.code(), QStringLiteral("invalid-argument")) << c.json;
      EXPECT_TRUE(e.message().contains(QLatin1String(c.mentions))) << c.json << ": " << e.message().toStdString();
      // Every message begins with the file name passed to parse.
      EXPECT_TRUE(e.message().startsWith(QStringLiteral("/srv/zelvano.json"))) << e.message().toStdString();
    }
  }
}

// Sets the variable for its scope and unsets it on leaving, whatever it held before.
struct EnvironmentGuard {
  explicit EnvironmentGuard(const QByteArray& value) { qputenv(DeploymentSettings::kEnvironmentVariable, value); }
  ~EnvironmentGuard() { qunsetenv(DeploymentSettings::kEnvironmentVariable); }
};

TEST(DeploymentSettings, FollowsTheEnvironmentVariableOnlyToAnAbsoluteFile) {
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("deploy.json"));
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"storeDir": "data"})");
  }
  {
    EnvironmentGuard env(file.toUtf8());
    // The relative storeDir resolves beside the file the variable names.
    EXPECT_EQ(DeploymentSettings::load().storeDir, dir.filePath(QStringLiteral("data")));
  }
  // A relative path and an absolute but missing file both make load throw.
  for (const QByteArray& bad : {QByteArray("deploy.json"), dir.filePath(QStringLiteral("none.json")).toUtf8()}) {
    EnvironmentGuard env(bad);
    EXPECT_THROW(DeploymentSettings::load(), CloudException) << bad.constData();
  }
  // Without a file the store lives in the application-data folder.
  EXPECT_TRUE(DeploymentSettings::defaults().storeDir.endsWith(QStringLiteral("/store")));
}

// Calls initializeCore on the core channel and waits for its reply, rethrowing the call's error.
Value initialize(engine::Messenger& m) {
  engine::MethodChannel ch(&m, QString::fromLatin1(channels::kCore));
  return zel::test::await(ch.invoke(QStringLiteral("initializeCore")));
}

TEST(CorePlugin, OpensTheDeploymentOnceAndRetriesAfterAFailure) {
  engine::Messenger messenger;
  int loads = 0;
  int opens = 0;
  bool failNext = true;
  DeploymentSettings settings = DeploymentSettings::parse(R"({"storeDir": "/tmp/zel", "siteBaseUrl": "https://s.example"})",
                                                          QStringLiteral("/"), QStringLiteral("test"));
  // The opener throws once, so the first initialize fails and later ones succeed.
  CorePlugin plugin(
      &messenger,
      [&] {
        ++loads;
        return settings;
      },
      [&](const DeploymentSettings& s) {
        ++opens;
        EXPECT_EQ(s.storeDir, QStringLiteral("/tmp/zel"));
        if (failNext) {
          failNext = false;
          throw CloudException(QStringLiteral("unavailable"), QStringLiteral("store locked"));
        }
      });
  try {
    initialize(messenger);
    ADD_FAILURE() << "a failed open was reported as success";
  } catch (const CloudException& e) {
    // The opener's code and message reach the caller unchanged.
    EXPECT_EQ(e.code(), QStringLiteral("unavailable"));
    EXPECT_EQ(e.message(), QStringLiteral("store locked"));
  }
  // A failed open leaves the plug-in uninitialized, so the next call tries again.
  EXPECT_FALSE(plugin.initialized());
  EXPECT_EQ(initialize(messenger)["siteBaseUrl"], Value("https://s.example"));
  EXPECT_EQ(initialize(messenger)["siteBaseUrl"], Value("https://s.example"));
  EXPECT_EQ(opens, 2);
  // Two loads and two opens over three calls: the retry repeats both, and the call after a success
  // repeats neither.
  EXPECT_EQ(loads, 2);
}

TEST(CorePlugin, ReportsABadSettingsFileAsTheCallsError) {
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("zelvano.json"));
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"storeDir": 1})");
  }
  EnvironmentGuard env(file.toUtf8());
  engine::Messenger messenger;
  bool opened = false;
  // The real loader reads the bad file the variable points to, so the loader throws and the opener
  // never runs.
  CorePlugin plugin(&messenger, &DeploymentSettings::load, [&](const DeploymentSettings&) { opened = true; });
  try {
    initialize(messenger);
    ADD_FAILURE() << "a bad settings file was accepted";
  } catch (const CloudException& e) {
    EXPECT_EQ(e.code(), QStringLiteral("invalid-argument"));
    // The error names the settings file's full path.
    EXPECT_TRUE(e.message().contains(file)) << e.message().toStdString();
  }
  EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace zel::plugins
