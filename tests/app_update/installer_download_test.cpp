/*
 * Tests how installers are downloaded, named, checked and handed over. downloadInstaller runs
 * against DownloadServer routes into a temporary root. The tests check the file's bytes, name,
 * folder and permissions, the progress reports, error codes and sentences, the redirect and
 * first-address rules, and the size limit. They also check that every failure leaves the root
 * empty. Separate tests cover installerFileName uniqueness, admitInstaller with a stubbed
 * signature reader, installWindowsUpdate refusing off Windows, and exitApp's exit code.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "app/services/windows_installer_io.h"
#include "download_server.h"
#include "platform/base/errors.h"
#include "support/test_support.h"

namespace zel::test {
namespace {

using app::InstallerDownloadOptions;
using app::UpdateSites;

// The bytes cycle through 23 letters, so index 23 is 'A' again. A shifted, truncated or reordered
// copy therefore fails the comparison. Uninitialized is enough because every byte is overwritten.
QByteArray payload(int size) {
  QByteArray b(size, Qt::Uninitialized);
  for (int i = 0; i < size; ++i) b[i] = char('A' + i % 23);
  return b;
}

// Downloads from a loopback server into a temporary root that the test inspects afterwards.
class InstallerDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root.isValid()); }

  // siteBase is the server's origin and loopback HTTP is allowed, so requests to this server pass
  // the site rules. tempRoot points at the directory that leftovers inspects.
  InstallerDownloadOptions options(int idleTimeoutMs = kHangGuardMs) const {
    InstallerDownloadOptions o;
    o.tempRoot = root.path();
    o.idleTimeoutMs = idleTimeoutMs;
    o.sites.siteBase = server.origin().toString();
    o.sites.hostedPagesHost = QStringLiteral("zelvano-app.pages.example");
    o.sites.allowLoopbackHttp = true;
    return o;
  }

  struct Outcome {
    std::optional<QString> path;
    QString errorCode;  // CloudException code, or "app" for an AppException
    QString errorText;
    std::vector<double> progress;
  };
  // Either exception kind fills errorCode and errorText instead of path. Progress is collected in
  // both outcomes, and any other exception escapes and fails the test.
  Outcome download(const QUrl& url, InstallerDownloadOptions o) {
    Outcome out;
    try {
      out.path = await(app::downloadInstaller(url.toString(), [&out](double f) { out.progress.push_back(f); }, o));
    } catch (const AppException& e) {
      out.errorCode = QStringLiteral("app");
      out.errorText = e.sentence();
    } catch (const CloudException& e) {
      out.errorCode = e.code();
      out.errorText = e.message();
    }
    return out;
  }
  Outcome download(const QString& path) { return download(server.url(path), options()); }

  // Everything left under the temporary root.
  QStringList leftovers() const {
    QStringList all;
    QDir d(root.path());
    for (const QFileInfo& i : d.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
      all << i.fileName();
      if (i.isDir()) {
        for (const QString& f : QDir(i.filePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
          all << i.fileName() + "/" + f;
      }
    }
    return all;
  }

  DownloadServer server;
  QTemporaryDir root;
};

TEST_F(InstallerDownloadTest, AnnouncedSizeGivesRisingProgressAndTheExactFile) {
  const QByteArray body = payload(64 * 1024);
  // 64 KiB sent as four pieces 30 ms apart gives the client several chances to report progress
  // before the end.
  server.routes["/setup.exe"] = {.body = body, .pieces = 4, .pieceDelayMs = 30};
  const Outcome out = download(QStringLiteral("/setup.exe"));
  ASSERT_TRUE(out.path) << out.errorText.toStdString();

  QFile file(*out.path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), body);
  EXPECT_TRUE(QRegularExpression("^ZelvanoSetup-[0-9a-f]{32}\\.exe$").match(QFileInfo(*out.path).fileName()).hasMatch());
  // Inside a folder of its own under the temporary root.
  const QDir folder = QFileInfo(*out.path).dir();
  // The file's folder must sit directly under the root. Canonical paths are compared so that a
  // symlinked temporary directory still matches.
  EXPECT_EQ(QFileInfo(folder.absolutePath()).dir().canonicalPath(), QDir(root.path()).canonicalPath());
#ifdef Q_OS_UNIX
  // Neither group nor others may read or write the download folder.
  EXPECT_EQ(QFileInfo(folder.absolutePath()).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                                              QFileDevice::WriteGroup | QFileDevice::WriteOther),
            QFileDevice::Permissions());
#endif

  // Needs at least three reports that never decrease. The first must lie strictly between 0 and 1
  // and the last must be exactly 1.
  ASSERT_GE(out.progress.size(), 3u);
  for (size_t i = 1; i < out.progress.size(); ++i) EXPECT_GE(out.progress[i], out.progress[i - 1]);
  EXPECT_GT(out.progress.front(), 0.0);
  EXPECT_LT(out.progress.front(), 1.0);
  EXPECT_DOUBLE_EQ(out.progress.back(), 1.0);
  // The size must be that of the file, not of a compressed transfer.
  EXPECT_EQ(server.acceptEncodings, QList<QByteArray>{"identity"});
}

TEST_F(InstallerDownloadTest, WithoutASizeTheOnlyProgressIsTheFinalOne) {
  // With no Content-Length there is no total to measure partial progress against.
  server.routes["/setup.exe"] = {.body = payload(20000), .contentLength = false, .pieces = 3, .pieceDelayMs = 20};
  const Outcome out = download(QStringLiteral("/setup.exe"));
  ASSERT_TRUE(out.path) << out.errorText.toStdString();
  EXPECT_EQ(QFileInfo(*out.path).size(), 20000);
  EXPECT_EQ(out.progress, std::vector<double>{1.0});
}

TEST_F(InstallerDownloadTest, FailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    DownloadServer::Route route;
    int idleTimeoutMs;
    const char* code;
    const char* text;  // exact sentence, or "" to skip
  };
  // A 206 is refused although it is a 2xx status. The stall case uses a 300 ms idle timeout so
  // that deadline-exceeded arrives quickly. The drop case closes after two of four pieces while
  // Content-Length still announces 40000 bytes, which yields "unavailable".
  const Case cases[] = {
      {"not found", {.status = 404, .body = "missing"}, kHangGuardMs, "app", "Download failed (HTTP 404)"},
      {"server error", {.status = 500, .body = "oops"}, kHangGuardMs, "app", "Download failed (HTTP 500)"},
      {"partial content", {.status = 206, .body = "part"}, kHangGuardMs, "app", "Download failed (HTTP 206)"},
      {"stalls half-way", {.body = payload(40000), .pieces = 4, .stallAfterPieces = 2}, 300, "deadline-exceeded", ""},
      {"connection drops before the announced end",
       {.body = payload(40000), .pieces = 4, .dropAfterPieces = 2}, kHangGuardMs, "unavailable", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.routes["/setup.exe"] = c.route;
    const Outcome out = download(server.url("/setup.exe"), options(c.idleTimeoutMs));
    EXPECT_FALSE(out.path);
    EXPECT_EQ(out.errorCode, QString::fromLatin1(c.code));
    // An empty text skips the sentence check and leaves only the code compared.
    if (*c.text) {
      EXPECT_EQ(out.errorText, QString::fromUtf8(c.text));
    }
    // The root is checked after each case, so each failure must clean up on its own.
    EXPECT_EQ(leftovers(), QStringList());
  }
}

TEST_F(InstallerDownloadTest, RedirectsAreFollowedOnlyWithinTheAllowedSites) {
  const QByteArray body = payload(3000);
  server.routes["/latest"] = {.status = 302, .location = "/files/v2/setup.exe"};
  server.routes["/files/v2/setup.exe"] = {.body = body};
  Outcome ok = download(QStringLiteral("/latest"));
  ASSERT_TRUE(ok.path) << ok.errorText.toStdString();
  QFile file(*ok.path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), body);
  // Both hops were requested, in order.
  EXPECT_EQ(server.targets, (QList<QByteArray>{"/latest", "/files/v2/setup.exe"}));
  // Removing the download folder lets the later leftovers checks expect an empty root.
  QDir(QFileInfo(*ok.path).absolutePath()).removeRecursively();

  struct Case {
    const char* name;
    QByteArray location;
  };
  // The same port is reused so that "another host" differs only by name: localhost is refused even
  // though it reaches the same machine as 127.0.0.1.
  const QByteArray port = QByteArray::number(server.origin().port());
  const Case refused[] = {
      {"another host", "http://localhost:" + port + "/files/v2/setup.exe"},
      {"another scheme", "ftp://127.0.0.1:" + port + "/files/v2/setup.exe"},
      {"a foreign https site", "https://evil.example/setup.exe"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    server.targets.clear();
    server.routes["/latest"] = {.status = 301, .location = c.location};
    const Outcome out = download(QStringLiteral("/latest"));
    EXPECT_FALSE(out.path);
    EXPECT_EQ(out.errorCode, QStringLiteral("app"));
    EXPECT_EQ(out.errorText, QStringLiteral("The download was redirected to a site the app does not trust."));
    EXPECT_EQ(server.targets, QList<QByteArray>{"/latest"});  // the foreign address was never asked
    EXPECT_EQ(leftovers(), QStringList());
  }

  // The route redirects to itself, so only a redirect limit can end the chain.
  server.routes["/loop"] = {.status = 307, .location = "/loop"};
  const Outcome loop = download(QStringLiteral("/loop"));
  EXPECT_EQ(loop.errorText, QStringLiteral("The download was redirected too many times."));
  EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(InstallerDownloadTest, AFirstAddressOutsideTheAllowedSitesIsNeverRequested) {
  const QString port = QString::number(server.origin().port());
  // A different host, a foreign site, a path with no scheme or host, and an empty string. Each
  // must be refused before any request is made.
  const QString urls[] = {
      "http://localhost:" + port + "/setup.exe",
      "https://evil.example/setup.exe",
      "/setup.exe",
      "",
  };
  for (const QString& url : urls) {
    SCOPED_TRACE(url.toStdString());
    const Outcome out = download(QUrl(url), options());
    EXPECT_EQ(out.errorCode, QStringLiteral("app"));
    EXPECT_EQ(out.errorText, QStringLiteral("The download link does not point to a site the app trusts."));
  }
  // Checked once after the loop, since targets is never cleared inside it.
  EXPECT_TRUE(server.targets.isEmpty());
  EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(InstallerDownloadTest, AnInstallerLargerThanTheLimitIsRefused) {
  struct Case {
    const char* name;
    bool announced;
  };
  // 5000 bytes exceed the 4096 limit in both ways. Announced, the size is in Content-Length;
  // streamed, it can only show as the five pieces arrive.
  for (const Case c : {Case{"announced", true}, Case{"streamed", false}}) {
    SCOPED_TRACE(c.name);
    server.routes["/big.exe"] = {.body = payload(5000), .contentLength = c.announced, .pieces = 5, .pieceDelayMs = 10};
    InstallerDownloadOptions o = options();
    o.maxBytes = 4096;
    const Outcome out = download(server.url("/big.exe"), o);
    EXPECT_EQ(out.errorText, QStringLiteral("The installer is larger than the app accepts."));
    EXPECT_EQ(leftovers(), QStringList());
  }
}

TEST(InstallerFileName, IsUnguessableLowercaseHex) {
  std::set<QString> names;
  const QRegularExpression shape("^ZelvanoSetup-[0-9a-f]{32}\\.exe$");
  // Fifty calls must give fifty distinct names of the expected shape.
  for (int i = 0; i < 50; ++i) {
    const QString n = app::installerFileName();
    EXPECT_TRUE(shape.match(n).hasMatch()) << n.toStdString();
    names.insert(n);
  }
  EXPECT_EQ(names.size(), 50u);
}

// Only a valid signature of our own publisher lets the installer run; anything else removes it.
TEST(AdmitInstaller, RunsOnlyWhatOurPublisherSigned) {
  using State = app::InstallerSignature::State;
  struct Case {
    const char* name;
    app::InstallerSignature signature;
    bool admitted;
  };
  // Only a valid signature with the exact publisher name passes. A longer name that merely starts
  // with it is refused, and so is an invalid signature even with the right name.
  const std::vector<Case> cases{
      {"signed by us", {State::valid, "Zelvano"}, true},
      {"unsigned", {State::unsigned_, ""}, false},
      {"signed by someone else", {State::valid, "Contoso Ltd"}, false},
      {"a name that only contains ours", {State::valid, "Zelvano Fake Updates"}, false},
      {"tampered after signing", {State::invalid, "Zelvano"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir root;
    const QString folder = root.filePath("download");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + "/" + app::installerFileName();
    {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write("MZ installer");
    }
    QString readPath;
    // The stub records which path it was asked to read and returns the case's signature.
    auto reader = [&](const QString& p) {
      readPath = p;
      return c.signature;
    };
    bool admitted = true;
    try {
      app::admitInstaller(path, reader);
    } catch (const AppException& e) {
      admitted = false;
      EXPECT_EQ(e.text(), "Exception: The downloaded installer is not signed by a trusted publisher, so it was not started.");
    }
    EXPECT_EQ(readPath, path);
    EXPECT_EQ(admitted, c.admitted);
    // A refused installer loses both the file and its folder; an admitted one keeps both.
    EXPECT_EQ(QFile::exists(path), c.admitted) << "a refused installer is removed, an admitted one kept";
    EXPECT_EQ(QDir(folder).exists(), c.admitted);
  }
}

#ifndef Q_OS_WIN
// On other systems the refusal must come before any request or progress report.
TEST(InstallWindowsUpdate, IsRefusedHereBeforeAnythingIsDownloaded) {
  DownloadServer server;
  server.routes["/setup.exe"] = {.body = payload(100)};
  std::vector<double> progress;
  try {
    await(app::installWindowsUpdate([&](double f) { progress.push_back(f); }, server.url("/setup.exe").toString()));
    FAIL() << "the hand-over ran on a system without the Windows installer";
  } catch (const AppException& e) {
    EXPECT_EQ(e.text(),
              QStringLiteral("Exception: Updates can be installed from inside the app only on Windows. Please download "
                             "the new version for this system from the website."));
  }
  EXPECT_TRUE(server.targets.isEmpty());
  EXPECT_TRUE(progress.empty());
}
#endif

TEST(ExitAppDeathTest, EndsTheProcessWithCodeZero) {
  // The "threadsafe" style re-runs the test binary for the death test instead of forking the
  // running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts any output on stderr; only the exit code is checked.
  EXPECT_EXIT(app::exitApp(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zel::test
