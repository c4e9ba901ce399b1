/*
 * Checks the update service end to end: version splitting and comparison, the rule that turns a
 * stored link into an absolute download address, and reading, publishing and opening the update
 * record kept at settings/appMeta. The fixture opens an embedded store in a temporary folder and
 * connects the database and URL-opener plug-ins to one messenger. It points the cloud app at that
 * messenger and seeds one admin and one student before each test. Process-wide state the tests
 * change, the current update sites and the application version, is put back by SitesGuard when the
 * fixture is destroyed. A typical fixture test writes a record with publishMeta, awaits one
 * service call and compares its result.
 */
#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/models/app_update_info.h"
#include "app/services/update_service.h"
#include "platform/base/errors.h"
#include "platform/cloud/cloud_app.h"
#include "platform/engine/messenger.h"
#include "platform/plugins/database_plugin.h"
#include "platform/plugins/desktop_services.h"
#include "platform/plugins/embedded_backend.h"
#include "platform/plugins/url_launcher_plugin.h"
#include "support/test_support.h"

namespace zel::test {
namespace {

using app::AppUpdateInfo;
using app::UpdateService;
using app::UpdateSites;

// Public site base from testSites; relative download links are expected to resolve under it.
const QString kSite = QStringLiteral("https://get.zelvano.example");
// Second host allowed for download links, kept lowercase because the link test compares it with a
// lowercased host.
const QString kPages = QStringLiteral("zelvano-app.pages.example");

// The sites every fixture test and the https link test use; allowLoopbackHttp keeps its default,
// which the loopback test shows refuses http.
UpdateSites testSites() {
  UpdateSites s;
  s.siteBase = kSite;
  s.hostedPagesHost = kPages;
  return s;
}

// Restores the process-wide settings a test changes.
struct SitesGuard {
  // Captured when the guard is built; as the fixture's first member it is built before SetUp
  // replaces the current sites.
  UpdateSites saved = UpdateSites::current();
  QString version = QCoreApplication::applicationVersion();
  // Runs after every other fixture member is destroyed, because members are torn down in reverse
  // order and guard is declared first.
  ~SitesGuard() {
    UpdateSites::setCurrent(saved);
    QCoreApplication::setApplicationVersion(version);
  }
};

// Answers for the desktop instead of opening a browser.
class RecordingDesktop : public plugins::DesktopServices {
 public:
  // Records each URL it is asked to open and returns the preset answer, so a test can check both
  // what was opened and how the desktop's refusal is reported.
  bool openUrl(const QUrl& url) override {
    opened.push_back(url.toString());
    return answer;
  }
  std::vector<QString> opened;
  // Set to false by a test to check that openDownload passes a failed open through as false.
  bool answer = true;
};

// The real store behind the real database and URL-opener plug-ins, reached through the default
// cloud app as the running app reaches them.
class UpdateServiceTest : public ::testing::Test {
 protected:
  // The store is opened before the plug-in that holds it, and the messenger exists before both
  // plug-ins and the cloud app are given it.
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // Set before any service call so links resolve against kSite and kPages.
    UpdateSites::setCurrent(testSites());
    store = plugins::EmbeddedBackend::open(dir.filePath(QStringLiteral("store.db")));
    messenger = std::make_unique<engine::Messenger>();
    database = std::make_unique<plugins::DatabasePlugin>(messenger.get(), store);
    opener = std::make_unique<plugins::UrlLauncherPlugin>(messenger.get(), &desktop);
    cloud::CloudApp::useMessenger(messenger.get());
    // Written straight into the store; the student's role is what makes the student publish test
    // expect a permission refusal.
    seed(QStringLiteral("users/admin1"), {{"name", "Admin"}, {"role", "admin"}, {"isActive", true}});
    seed(QStringLiteral("users/stu1"), {{"name", "Asha"}, {"role", "student"}, {"isActive", true}});
    // Every test starts as the student; the publishing tests switch to admin1 first.
    database->setCaller(QStringLiteral("stu1"));
  }
  // Releases in the reverse of SetUp's order, and pumps events before store.reset() so pending
  // work still finds the store.
  void TearDown() override {
    opener.reset();
    database.reset();
    messenger.reset();
    pump(10);
    store.reset();
  }

  // One Set operation in a single commit.
  void seed(const QString& path, const Value::Map& data) {
    store->commit({{plugins::WriteOp::Set, path, data, {}}}, {});
  }
  // The whole update record lives in this one document.
  void publishMeta(const Value::Map& data) { seed(QStringLiteral("settings/appMeta"), data); }

  SitesGuard guard;
  QTemporaryDir dir;
  RecordingDesktop desktop;
  std::shared_ptr<plugins::EmbeddedBackend> store;
  std::unique_ptr<engine::Messenger> messenger;
  std::unique_ptr<plugins::DatabasePlugin> database;
  std::unique_ptr<plugins::UrlLauncherPlugin> opener;
  UpdateService service;
};

TEST(UpdateVersions, SegmentsAndComparison) {
  struct SegmentCase {
    const char* version;
    QList<int64_t> segments;
  };
  // Each expected list follows the same rules: surrounding spaces and one leading v or V are
  // dropped, everything from + or - on is ignored, and a piece that is not a whole number counts
  // as 0. For example vv1 loses one v, leaving v1, which is not a number and becomes 0; a piece
  // too large for an int64 also becomes 0.
  const SegmentCase segments[] = {
      {"1.0.14", {1, 0, 14}},
      {"  v2.3 ", {2, 3}},
      {"V1.10", {1, 10}},
      {"1.2.0+15", {1, 2, 0}},
      {"1.0.0-beta.2", {1, 0, 0}},
      {"1.0-rc+7", {1, 0}},
      {"1.0.x", {1, 0, 0}},
      {"1. 4 .2", {1, 4, 2}},
      {"", {}},
      {"v", {}},
      {"+15", {}},
      {"vv1", {0}},
      {"99999999999999999999.1", {0, 1}},  // too large for an integer: not a number
  };
  for (const auto& c : segments) EXPECT_EQ(UpdateService::_segments(QString::fromUtf8(c.version)), c.segments) << c.version;

  struct CompareCase {
    const char* a;
    const char* b;
    int sign;
  };
  // Shorter lists are padded with zeros, so 1.2 equals 1.2.0 and an empty version equals 0.0;
  // pieces compare as numbers, so 1.10 is above 1.9, and suffixes after + or - never count.
  const CompareCase comparisons[] = {
      {"1.2", "1.2.0", 0},       {"1.10", "1.9", 1},        {"v1.10", "1.9", 1},   {"1.9", "V1.10", -1},
      {"1.0.0-beta", "1.0.0", 0}, {"1.0.x", "1.0.0", 0},     {"1.0.14", "1.0.14+3", 0},
      {"1.0.14", "1.0.15", -1},   {"1.0.14", "V1.1", -1},    {"1.0.14", "1.0", 1},  {"2", "1.99.99", 1},
      {"", "0.0", 0},             {"", "0.0.1", -1},
  };
  for (const auto& c : comparisons) {
    const int64_t r = UpdateService::_compareVersions(QString::fromUtf8(c.a), QString::fromUtf8(c.b));
    // Only the sign is checked, because the result is a segment difference rather than -1, 0 or 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
  // The first difference decides, as a's segment minus b's, also at the integer limits.
  EXPECT_EQ(UpdateService::_compareVersions("1.5.0", "1.2.9"), 3);
  // The leading - ends the version, so a has no segments and is padded to 0; the result is 0 minus
  // the largest int64, which still fits.
  EXPECT_LT(UpdateService::_compareVersions("-9223372036854775807", "9223372036854775807"), 0);
  EXPECT_LT(UpdateService::_compareVersions("0.0", "0.9223372036854775807"), 0);
  EXPECT_GT(UpdateService::_compareVersions("9223372036854775807", "0"), 0);
}

TEST(UpdateLinks, AbsoluteAcceptsOnlyTheDeploymentsOwnSitesOverHttps) {
  const UpdateSites sites = testSites();
  struct Case {
    std::optional<QString> link;
    std::optional<QString> expected;
  };
  const auto none = std::optional<QString>();
  // Absent or blank links give nothing. A relative path, with or without a leading slash and after
  // trimming, is joined to kSite. An absolute link is kept exactly as written only over https and
  // only when its host equals kSite's host or kPages, ignoring case, so a longer host that merely
  // starts with kSite's host is refused.
  const Case cases[] = {
      {std::nullopt, none},
      {QStringLiteral("   "), none},
      {QStringLiteral("downloads/installer.exe"), kSite + "/downloads/installer.exe"},
      {QStringLiteral("/downloads/installer.exe"), kSite + "/downloads/installer.exe"},
      {QStringLiteral("  /files/installer.exe \n"), kSite + "/files/installer.exe"},
      {QStringLiteral("https://get.zelvano.example/a/setup.exe"), QStringLiteral("https://get.zelvano.example/a/setup.exe")},
      {QStringLiteral(" https://ZELVANO-APP.pages.example/setup.exe "), QStringLiteral("https://ZELVANO-APP.pages.example/setup.exe")},
      {QStringLiteral("http://get.zelvano.example/setup.exe"), none},  // plain http
      {QStringLiteral("https://evil.example/setup.exe"), none},
      {QStringLiteral("https://get.zelvano.example.evil.example/setup.exe"), none},
      {QStringLiteral("ftp://get.zelvano.example/setup.exe"), none},
      {QStringLiteral("file://get.zelvano.example/setup.exe"), none},
      // A host without a scheme stays on the public site, whatever the link says.
      {QStringLiteral("//evil.example/setup.exe"), kSite + "//evil.example/setup.exe"},
      {QStringLiteral("https://[::1"), none},  // does not parse
      {QStringLiteral("http://127.0.0.1/setup.exe"), none},  // loopback only for test servers
  };
  for (const auto& c : cases) {
    const auto got = AppUpdateInfo::_absolute(c.link, sites);
    EXPECT_EQ(got, c.expected) << (c.link ? c.link->toStdString() : "<absent>");
    // Every accepted result is checked once more to lie on one of the two hosts, so a new case
    // cannot pass with any other host.
    if (got) {
      const QString host = QUrl(*got).host().toLower();
      EXPECT_TRUE(host == kPages || host == QUrl(kSite).host());
    }
  }
}

// With siteBase on loopback over http, the relative link is refused until allowLoopbackHttp is
// set. Even then only the site's own host gets http: localhost and http on kPages stay refused,
// while https on kPages passes.
TEST(UpdateLinks, LoopbackHttpIsAcceptedOnlyWhenTheSitesAllowIt) {
  UpdateSites sites;
  sites.siteBase = QStringLiteral("http://127.0.0.1:8123");
  sites.hostedPagesHost = kPages;
  const std::optional<QString> link = QStringLiteral("/setup.exe");
  EXPECT_EQ(AppUpdateInfo::_absolute(link, sites), std::nullopt);
  sites.allowLoopbackHttp = true;
  EXPECT_EQ(AppUpdateInfo::_absolute(link, sites), QStringLiteral("http://127.0.0.1:8123/setup.exe"));
  EXPECT_FALSE(AppUpdateInfo::isAllowedDownloadUrl(QUrl("http://localhost:8123/setup.exe"), sites));
  EXPECT_FALSE(AppUpdateInfo::isAllowedDownloadUrl(QUrl("http://zelvano-app.pages.example/setup.exe"), sites));
  EXPECT_TRUE(AppUpdateInfo::isAllowedDownloadUrl(QUrl("https://zelvano-app.pages.example/setup.exe"), sites));
}

TEST_F(UpdateServiceTest, FetchLatestReadsTheRecordTolerantly) {
  struct Case {
    const char* name;
    Value::Map data;
    std::optional<AppUpdateInfo> expected;
  };
  AppUpdateInfo full;
  full.latestVersion = "1.2.0";
  full.apkUrl = "https://x/app.apk";
  full.exeUrl = "/files/setup.exe";
  full.forceUpdate = true;
  full.notes = "Faster exams.";
  AppUpdateInfo numeric;
  numeric.latestVersion = "2";
  AppUpdateInfo textFlags;
  textFlags.latestVersion = "1.3";
  // Text fields are trimmed, a number as latestVersion is read as its text, and a field of the
  // wrong kind or blank after trimming reads as absent, or false for forceUpdate. A blank or
  // missing version means no record at all. Links come back as stored, so exeUrl stays relative.
  const Case cases[] = {
      {"full, trimmed",
       {{"latestVersion", " 1.2.0 "}, {"apkUrl", "https://x/app.apk"}, {"exeUrl", " /files/setup.exe "},
        {"forceUpdate", true}, {"notes", "Faster exams.\n"}},
       full},
      {"a number as the version", {{"latestVersion", 2}}, numeric},
      {"wrong kinds read as absent and false",
       {{"latestVersion", "1.3"}, {"forceUpdate", "true"}, {"exeUrl", 5}, {"notes", "   "}, {"apkUrl", Value()}},
       textFlags},
      {"blank version: no record", {{"latestVersion", "  "}, {"exeUrl", "/setup.exe"}}, std::nullopt},
      {"no version: no record", {{"exeUrl", "/setup.exe"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publishMeta(c.data);
    EXPECT_EQ(await(service.fetchLatest()), c.expected);
  }
  // Removing the document altogether also reads as no record.
  store->commit({{plugins::WriteOp::Delete, QStringLiteral("settings/appMeta"), {}, {}}}, {});
  EXPECT_EQ(await(service.fetchLatest()), std::nullopt);
}

TEST_F(UpdateServiceTest, CheckForUpdateOffersOnlyANewerVersion) {
  QCoreApplication::setApplicationVersion(QStringLiteral("1.0.14"));
  ASSERT_EQ(UpdateService::currentInstalledVersion(), QStringLiteral("1.0.14"));
  struct Case {
    Value published;
    bool offered;
  };
  // Offered only when the published version compares above 1.0.14: 1.0.14+3 is equal once +3 is
  // dropped, 1.0 pads to 1.0.0 and is lower, the number 2 reads as version 2, and an empty version
  // is no record.
  const Case cases[] = {
      {Value("1.0.14+3"), false}, {Value("1.0.15"), true}, {Value("V1.1"), true},
      {Value("1.0"), false},      {Value(2), true},        {Value(""), false},
  };
  for (const auto& c : cases) {
    // Prints both the text and the integer reading, so a text case and a number case can each be
    // told apart.
    SCOPED_TRACE(c.published.toString().toStdString() + std::to_string(c.published.toInt()));
    publishMeta({{"latestVersion", c.published}, {"exeUrl", "/setup.exe"}});
    const auto offered = await(service.checkForUpdate());
    EXPECT_EQ(offered.has_value(), c.offered);
  }
}

TEST_F(UpdateServiceTest, PublishReplacesTheWholeRecordAndReadsBack) {
  // legacyKey shows that publishing overwrites the whole document instead of merging into it.
  publishMeta({{"latestVersion", "0.9"}, {"legacyKey", "gone after publish"}});
  // Publishing needs the admin role; the fixture starts as the student.
  database->setCaller(QStringLiteral("admin1"));
  AppUpdateInfo info;
  info.latestVersion = "1.4.0";
  info.exeUrl = "/files/ZelvanoSetup.exe";
  info.forceUpdate = true;
  await(service.publish(info));

  const auto doc = store->get(QStringLiteral("settings/appMeta"));
  ASSERT_TRUE(doc.exists);
  // updatedAt is set to a timestamp at publish time, so the expected map copies it from the stored
  // document instead of guessing it.
  ASSERT_TRUE(doc.field("updatedAt").isTimestamp());
  // Fields the info leaves unset are written as empty values rather than left out.
  const Value::Map expected{{"latestVersion", "1.4.0"}, {"apkUrl", Value()},    {"exeUrl", "/files/ZelvanoSetup.exe"},
                            {"forceUpdate", true},      {"notes", Value()},     {"updatedAt", doc.field("updatedAt")}};
  EXPECT_EQ(Value(doc.data), Value(expected));
  // The round trip through fetchLatest gives back an AppUpdateInfo equal to the one published.
  EXPECT_EQ(await(service.fetchLatest()), info);
}

TEST_F(UpdateServiceTest, PublishRefusesRecordsThatCouldHoldEveryoneAndKeepsTheStoredOne) {
  // The running version is the bar a forced update must clear.
  QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
  const Value::Map before{{"latestVersion", "1.0.0"}, {"exeUrl", "/files/old.exe"}};
  publishMeta(before);
  database->setCaller(QStringLiteral("admin1"));
  struct Case {
    const char* version;
    bool force;
    const char* refusal;  // nullptr: published
  } cases[] = {
      {"0.9.5", true, "A forced update must name a version newer than the one running here (1.0.0)."},
      {"1.0.0", true, "A forced update must name a version newer than the one running here (1.0.0)."},
      {"v1.0.0+7", true, "A forced update must name a version newer than the one running here (1.0.0)."},
      {"1.0.x", false, "Enter the version as whole numbers separated by dots, such as 1.0.2."},
      {"one", true, "Enter the version as whole numbers separated by dots, such as 1.0.2."},
      {"1..2", false, "Enter the version as whole numbers separated by dots, such as 1.0.2."},
      {"99999999999999999999", false, "Enter the version as whole numbers separated by dots, such as 1.0.2."},
      {"0.9.5", false, nullptr},
      {"v1.0.1-rc1", true, nullptr},
  };
  // The format is checked before the force rule: one is forced but gets the format message.
  // Whole-number pieces are required, so 1.0.x, the empty piece in 1..2 and a number too large for
  // an integer are refused. A forced version must compare above 1.0.0, so 1.0.0 and v1.0.0+7 are
  // refused, while v1.0.1-rc1 passes because it compares as 1.0.1. An unforced older 0.9.5 is
  // accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Every case starts from the same record, so a refused publish can be seen to leave exeUrl
    // /files/old.exe in place.
    publishMeta(before);
    AppUpdateInfo info;
    info.latestVersion = QString::fromLatin1(c.version);
    info.forceUpdate = c.force;
    QString refusal;
    try {
      await(service.publish(info));
    } catch (const AppException& e) {
      refusal = e.sentence();
    }
    if (c.refusal) {
      EXPECT_EQ(refusal, QString::fromUtf8(c.refusal));
      EXPECT_EQ(store->get(QStringLiteral("settings/appMeta")).field("exeUrl"), Value("/files/old.exe"));
    } else {
      EXPECT_EQ(refusal, QString());
      // An accepted version is stored exactly as given, prefix and suffix included.
      EXPECT_EQ(store->get(QStringLiteral("settings/appMeta")).field("latestVersion"), Value(info.latestVersion));
    }
  }
}

// The caller is still the student from SetUp. The refusal arrives as a CloudException with code
// permission-denied, and the settings document is never created.
TEST_F(UpdateServiceTest, PublishByAStudentIsRefusedAndWritesNothing) {
  AppUpdateInfo info;
  info.latestVersion = "9.9";
  try {
    await(service.publish(info));
    FAIL() << "a student published an update";
  } catch (const CloudException& e) {
    EXPECT_EQ(e.code(), QStringLiteral("permission-denied"));
  }
  EXPECT_FALSE(store->get(QStringLiteral("settings/appMeta")).exists);
}

TEST_F(UpdateServiceTest, OpenDownloadOpensOnlyAnAllowedLink) {
  struct Case {
    std::optional<QString> exeUrl;
    bool desktopAnswer;
    bool expected;
    QString opened;  // empty: the browser is never asked
  };
  // Only links that _absolute accepts are opened, and only after resolving, so the relative path
  // goes to kSite. The result is the desktop's answer, so the kPages link is tried but returns
  // false. Plain http, another host or no exeUrl return false without asking the desktop.
  const Case cases[] = {
      {QStringLiteral("/files/setup.exe"), true, true, kSite + "/files/setup.exe"},
      {QStringLiteral("https://zelvano-app.pages.example/s.exe"), false, false,
       QStringLiteral("https://zelvano-app.pages.example/s.exe")},
      {QStringLiteral("http://get.zelvano.example/setup.exe"), true, false, {}},
      {QStringLiteral("https://evil.example/setup.exe"), true, false, {}},
      {std::nullopt, true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exeUrl.value_or("<absent>").toStdString());
    // Cleared for each case so the check sees only that case's open.
    desktop.opened.clear();
    desktop.answer = c.desktopAnswer;
    AppUpdateInfo info;
    info.latestVersion = "2.0";
    info.exeUrl = c.exeUrl;
    EXPECT_EQ(await(service.openDownload(info)), c.expected);
    if (c.opened.isEmpty()) {
      EXPECT_TRUE(desktop.opened.empty());
    } else {
      EXPECT_EQ(desktop.opened, std::vector<QString>{c.opened});
    }
  }
}

}  // namespace
}  // namespace zel::test
