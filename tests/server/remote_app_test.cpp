// The real program in a school's deployment, started as an office would start it while its
// server is down or set up wrong: its window opens at once on the page that says why (the
// start-up probe reports that page's first paint), the reason is in its log, and once the cause
// goes away it carries on by itself to the remembered student's home. Before, it opened no
// window at all until the server answered (38–90 s, or never).
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <cstdio>
#include <gtest/gtest.h>

#include "server_world.h"
#include "support/test_support.h"

namespace zel::test::server {
namespace {


// One run of the program with its own home folder and settings file.
class Program {
 public:
  Program(const QString& home, const QString& settings) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_DATA_HOME", home + "/.local/share");
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.insert("XDG_CACHE_HOME", home + "/.cache");
    env.insert("ZELVANO_SETTINGS", settings);
    env.insert("ZEL_STARTUP_PROBE", "1");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process_.setProcessEnvironment(env);
    QObject::connect(&process_, &QProcess::readyReadStandardError, [this] { err_ += process_.readAllStandardError(); });
    started_.start();
    process_.start(QStringLiteral(ZEL_PROGRAM), {});
  }
  ~Program() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(10000);
    }
  }
  // Waits (a hang guard) until the program has written text on stderr.
  bool waitFor(const QString& text, int timeoutMs = 120000) {
    return runUntil([&] { return log().contains(text) || process_.state() == QProcess::NotRunning; }, timeoutMs) &&
           log().contains(text);
  }
  QString log() const { return QString::fromUtf8(err_); }
  qint64 sinceStart() const { return started_.elapsed(); }

 private:
  QProcess process_;
  QByteArray err_;
  QElapsedTimer started_;
};

class RemoteAppTest : public ::testing::Test, protected ServerSandbox {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openSandbox());
    home = tmp.filePath("home");
    QDir().mkpath(home);
    certs = makeCertificates(tmp.path());
    uid = store->account("mina@school.in", kPassword, "Mina");
    store->seed({{"users/" + uid,
                  {{"name", "Mina"}, {"email", "mina@school.in"}, {"role", "student"}, {"isActive", true},
                   {"rollNo", "SID00042"}, {"currentClass", "Class 10"}, {"onboardingCompleted", true},
                   {"createdAt", Value(Timestamp{1700000000, 0})}}}});
    // The port the server keeps across its restarts.
    server->start(certs.certFile, certs.keyFile);
  }
  void TearDown() override { closeSandbox(); }

  // The settings file an office writes beside the program; caFile relative to it.
  QString settings(const QString& url, const QString& caFileName) {
    const QString file = tmp.filePath("zelvano.json");
    QFile f(file);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(QStringLiteral("{\"server\": {\"url\": \"%1\", \"caFile\": \"%2\"}}").arg(url, caFileName).toUtf8());
    return file;
  }

  // Signs Mina in once, keeping the token where the program looks for it: the remembered
  // sign-in of the next start.
  void remember(const QString& url) {
    const QString appName = QCoreApplication::applicationName();
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    QCoreApplication::setApplicationName("zelvano");
    qputenv("XDG_DATA_HOME", (home + "/.local/share").toUtf8());
    const QString sessionFile = plugins::RemoteRelay::defaultSessionFile(QUrl(url));
    QCoreApplication::setApplicationName(appName);
    if (dataHome.isEmpty())
      qunsetenv("XDG_DATA_HOME");
    else
      qputenv("XDG_DATA_HOME", dataHome);
    AppClient office(QUrl(url), certs.caFile, sessionFile);
    ASSERT_TRUE(office.waitConnected(true, 60000));
    ASSERT_EQ(office.signIn("mina@school.in", kPassword), uid);
    ASSERT_TRUE(runUntil([&] { return QFile::exists(sessionFile); }, 60000));
  }

  QString home;
  Certificates certs;
  QString uid;
};

TEST_F(RemoteAppTest, WithTheServerDownTheWindowSaysSoAndTheStudentGetsInOnceItIsUp) {
  const QString url = QStringLiteral("wss://127.0.0.1:%1").arg(server->port());
  remember(url);
  QFile::copy(certs.caFile, tmp.filePath("office-ca.pem"));
  const QString file = settings(url, "office-ca.pem");
  server->kill();

  Program app(home, file);
  ASSERT_TRUE(app.waitFor("zel-startup unreachable")) << app.log().toStdString();
  std::printf("[measure] server down: the page was painted %lld ms after the program started\n",
              static_cast<long long>(app.sinceStart()));
  EXPECT_TRUE(app.log().contains(QStringLiteral("Cannot connect to the server at 127.0.0.1:%1").arg(server->port())))
      << app.log().toStdString();

  server->start(certs.certFile, certs.keyFile);
  QElapsedTimer back;
  back.start();
  ASSERT_TRUE(app.waitFor("zel-startup home")) << app.log().toStdString();
  std::printf("[measure] the remembered student's home was painted %lld ms after the server listened again\n",
              static_cast<long long>(back.elapsed()));
}

TEST_F(RemoteAppTest, WithTheWrongAuthorityTheWindowNamesTheFileAndGoesOnOnceItIsRight) {
  const QString url = QStringLiteral("wss://127.0.0.1:%1").arg(server->port());
  remember(url);
  const QString caFile = tmp.filePath("office-ca.pem");
  QFile::copy(certs.otherCaFile, caFile);
  const QString file = settings(url, "office-ca.pem");

  Program app(home, file);
  ASSERT_TRUE(app.waitFor("zel-startup unreachable")) << app.log().toStdString();
  std::printf("[measure] wrong authority: the page was painted %lld ms after the program started\n",
              static_cast<long long>(app.sinceStart()));
  // The relative caFile was read beside the settings file, and the sentence names it.
  EXPECT_TRUE(app.log().contains(QStringLiteral("not signed by the authority in %1").arg(caFile))) << app.log().toStdString();

  QFile::remove(caFile);
  QFile::copy(certs.caFile, caFile);
  ASSERT_TRUE(app.waitFor("zel-startup home")) << app.log().toStdString();
}

TEST_F(RemoteAppTest, WithANameThatDoesNotResolveTheWindowSaysSo) {
  const QString file = settings(QStringLiteral("wss://zelvano-no-such-host.invalid:%1").arg(server->port()), certs.caFile);
  Program app(home, file);
  ASSERT_TRUE(app.waitFor("zel-startup unreachable")) << app.log().toStdString();
  EXPECT_TRUE(app.log().contains("The server name zelvano-no-such-host.invalid does not resolve on this computer"))
      << app.log().toStdString();
}

}  // namespace
}  // namespace zel::test::server
