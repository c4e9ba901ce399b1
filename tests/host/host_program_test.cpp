// The program itself, started as a user would start it: copied with its data folder into a
// fresh place, run, and closed.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "host_test_support.h"
#include "support/test_support.h"

namespace zel::host {
namespace {

// A throwaway install. The built program is copied into a fresh temporary folder, and its
// permission bits are copied too so that the copy can still be executed. With a variant, that test
// app library becomes data/app.so beside it. A null variant leaves out the data folder altogether.
// Everything is removed when the QTemporaryDir goes.
struct Installed {
  QTemporaryDir dir;
  QString program;

  // The program, and data/app.so when variant is given.
  explicit Installed(const char* variant) {
    program = dir.filePath(QStringLiteral("zelvano"));
    QFile::copy(QStringLiteral(ZEL_HOST_PROGRAM), program);
    QFile::setPermissions(program, QFile::permissions(QStringLiteral(ZEL_HOST_PROGRAM)));
    if (variant) {
      QDir(dir.path()).mkpath(QStringLiteral("data"));
      QFile::copy(test::testAppPath(variant), dir.filePath(QStringLiteral("data/app.so")));
    }
  }
};

struct ProgramRun {
  // Stays -1 unless the process exits normally, so a crash or a kill cannot pass for exit code 0
  // or 1.
  int exitCode = -1;
  bool finished = false;
  QString out;
  QString err;
};

// The program is run with a chosen Qt platform plugin and the test app's close delay of 200 ms.
// XDG_DATA_HOME points at a fresh folder so that the run never touches the real user's data. That
// folder lives until run returns, which is after the process has ended or been killed.
ProgramRun run(const QString& program, const QStringList& args, const QString& platform, const QString& workDir = {},
        const QString& xvfb = {}) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
  env.insert(QStringLiteral("ZEL_TEST_APP_CLOSE_MS"), QStringLiteral("200"));
  QTemporaryDir home;
  env.insert(QStringLiteral("XDG_DATA_HOME"), home.path());
  p.setProcessEnvironment(env);
  if (!workDir.isEmpty()) p.setWorkingDirectory(workDir);
  if (xvfb.isEmpty()) {
    p.start(program, args);
  } else {
    // xvfb-run -a picks a free display number and then starts the program with its arguments under
    // that display.
    p.start(xvfb, QStringList{QStringLiteral("-a"), program} + args);
  }
  ProgramRun r;
  r.finished = p.waitForFinished(zel::test::kHangGuardMs);
  // The comma runs both calls under the if: a hung program is killed and then reaped for up to two
  // more seconds.
  if (!r.finished) p.kill(), p.waitForFinished(2000);
  r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

TEST(HostProgram, ShowsItsWindowUnderX11AndExitsZeroWhenClosed) {
  const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
  if (xvfb.isEmpty()) GTEST_SKIP() << "xvfb-run is not installed";
  Installed installed("good");
  // The test app prints each argument in hex, so "a" becomes 61, the UTF-8 bytes of ü become c3bc,
  // and the empty argument becomes an empty line, which shows it is passed on rather than dropped.
  const ProgramRun r = run(installed.program, {QStringLiteral("a"), QStringLiteral("\u00fc"), QString()},
                    QStringLiteral("xcb"), {}, xvfb);
  ASSERT_TRUE(r.finished) << r.err.toStdString();
  EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
  // Window and root both at 1280x720 means the app's root view fills the whole client area.
  EXPECT_TRUE(r.out.contains(QStringLiteral("shown title=\"Zelvano\" size=1280x720 root=1280x720")))
      << r.out.toStdString() << r.err.toStdString();
  // The arguments reached the app as UTF-8, without the program path.
  EXPECT_TRUE(r.out.contains(QStringLiteral("arg0=61\narg1=c3bc\narg2=\n"))) << r.out.toStdString();
  // No fourth line proves exactly three arguments arrived.
  EXPECT_FALSE(r.out.contains(QStringLiteral("arg3=")));
}

TEST(HostProgram, ExitsOneWhenTheAppLibraryIsMissingOrRefused) {
  struct Case {
    const char* name;
    const char* variant;
    const char* diagnostic;
  };
  // A null variant installs no data folder at all; the other two cases install test app variants
  // that the host must refuse, each with its own diagnostic on stderr.
  for (const Case& c : {Case{"missing", nullptr, "is missing"}, Case{"wrong build id", "wrong_build_id", "was built for"},
                        Case{"no entry", "no_entry", "has no entry point"}}) {
    Installed installed(c.variant);
    // The offscreen platform needs no display, so these runs work without xvfb.
    const ProgramRun r = run(installed.program, {}, QStringLiteral("offscreen"));
    ASSERT_TRUE(r.finished) << c.name;
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_TRUE(r.err.contains(QLatin1String(c.diagnostic))) << c.name << ": " << r.err.toStdString();
  }
}

TEST(HostProgram, NeverLoadsAnAppLibraryFromTheWorkingDirectory) {
  Installed installed(nullptr);
  Installed planted("good");  // a data folder with a working app library, where the user stands
  // The working directory holds a good data/app.so, yet the exit code expected is 1, the same code
  // the missing-library case gives.
  const ProgramRun r = run(installed.program, {}, QStringLiteral("offscreen"), planted.dir.path());
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(r.out.contains(QStringLiteral("arg")));
}

}  // namespace
}  // namespace zel::host
