// The update prompt's phases, downloading from a local HTTP server.
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/models/app_update_info.h"
#include "app/services/windows_installer_io.h"
#include "app/widgets/update_dialog.h"
#include "platform/base/task.h"
#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"
#include "signin_fixture.h"
#include "support/test_support.h"

namespace zel::test::signin {
namespace {

using namespace std::chrono_literals;
using app::UpdatePhase;

// The update sites point at the local server with loopback HTTP allowed, and the hand-over
// downloads for real but counts the exit instead of ending the process.
class UpdateDialogTest : public SigninFixture {
 protected:
  void SetUp() override {
    SigninFixture::SetUp();
    app::UpdateSites sites;
    sites.siteBase = server.url(QString());
    sites.hostedPagesHost = QStringLiteral("127.0.0.1");
    sites.allowLoopbackHttp = true;
    app::UpdateSites::setCurrent(sites);
    // The real download into this test's folder; starting the installer is the one step
    // left out, and the exit is counted instead of ending the test.
    app::UpdateHandOver::current() = {[this](app::UpdateProgress progress, QString url) {
                                         // Downloads go into the folder of the test world's dir,
                                         // so each test writes into its own place.
                                         return download(std::move(progress), std::move(url), dir.path());
                                       },
                                      [this] { ++exits; }};
    window = std::make_unique<QWidget>();
    window->resize(900, 700);
    window->show();
  }
  static QCoro::Task<> download(app::UpdateProgress progress, QString url, QString folder) {
    app::InstallerDownloadOptions o;
    o.tempRoot = folder;
    o.sites = app::UpdateSites::current();
    co_await app::downloadInstaller(std::move(url), std::move(progress), o);
  }
  app::UpdateDialog* open(const app::AppUpdateInfo& info) {
    auto* dialog = new app::UpdateDialog(info);
    route = ui::openDialog(window.get(), dialog, dialog->dismissPolicy());
    // Pumping a little lets the dialog finish showing before its widgets are inspected.
    pump(10);
    return dialog;
  }
  static app::AppUpdateInfo record(std::optional<QString> exe, bool forced) {
    app::AppUpdateInfo i;
    i.latestVersion = QStringLiteral("1.4.0");
    i.exeUrl = std::move(exe);
    i.forceUpdate = forced;
    i.notes = QStringLiteral("Faster exam loading.");
    return i;
  }
  bool shown(app::UpdateDialog* d, const char* name) const {
    auto* w = d->findChild<QWidget*>(QString::fromLatin1(name));
    // isVisibleTo measures visibility relative to the dialog, so a child counts as shown without
    // depending on the screen.
    return w && w->isVisibleTo(d);
  }

  DownloadServer server;
  QPointer<ui::ModalRoute> route;
  int exits = 0;
};

TEST_F(UpdateDialogTest, ButtonsAndClosingFollowForcedAndLink) {
  struct Case {
    std::optional<QString> exe;
    bool forced;
    bool later;
    QString primary;
    bool primaryEnabled;
    bool missingLine;
  };
  // Not forced with a link: Later shown, "Update now" enabled. Forced: no Later, "Update". No
  // link: primary disabled and the missing-link line shown, with Later even when forced. A link on
  // another host is treated like a missing one.
  const Case cases[] = {
      {QStringLiteral("/setup.exe"), false, true, QStringLiteral("Update now"), true, false},
      {QStringLiteral("/setup.exe"), true, false, QStringLiteral("Update"), true, false},
      {std::nullopt, true, true, QStringLiteral("Update"), false, true},
      {QStringLiteral("http://elsewhere.example/setup.exe"), false, true, QStringLiteral("Update now"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe.value_or(QStringLiteral("<none>")).toStdString() + (c.forced ? " forced" : ""));
    app::UpdateDialog* d = open(record(c.exe, c.forced));
    EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("New update available"));
    EXPECT_TRUE(d->findChild<QLabel*>(QStringLiteral("intro"))->text().contains(QStringLiteral("v1.4.0")));
    EXPECT_EQ(shown(d, "later"), c.later);
    auto* primary = d->findChild<QPushButton*>(QStringLiteral("updateNow"));
    EXPECT_EQ(primary->text(), c.primary);
    EXPECT_EQ(primary->isEnabled(), c.primaryEnabled);
    EXPECT_EQ(shown(d, "missingLink"), c.missingLine);
    // Back and a tap outside close it exactly when it may be put off.
    EXPECT_EQ(route->dismissByBack(), c.later);
    // A dialog that cannot be put off refuses both back and the barrier, so finish() closes it
    // before the next case opens another.
    if (!c.later) {
      EXPECT_FALSE(route->dismissByBarrier());
      route->finish();
    }
    pump(10);
  }
}

TEST_F(UpdateDialogTest, DownloadHandsOverAndEndsTheAppAfterTheDelay) {
  app::UpdateDialog* d = open(record(QStringLiteral("/setup.exe"), true));
  QPointer<app::UpdateDialog> dialog(d);
  std::vector<QString> percents;
  click(d->findChild<QPushButton*>(QStringLiteral("updateNow")));
  // The phase switches to downloading on the click itself, before any bytes have arrived.
  EXPECT_EQ(d->phase(), UpdatePhase::downloading);
  EXPECT_FALSE(shown(d, "later"));
  EXPECT_FALSE(shown(d, "updateNow"));
  EXPECT_FALSE(route->dismissByBack());
  EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("percent"))->text(), QStringLiteral("0%"));
  EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("downloading"))->text(), QStringLiteral("Downloading v1.4.0…"));
  // The hand-over phase follows a finished download, so the progress is already exactly 1.0.
  ASSERT_TRUE(runUntil([&] { return d->phase() == UpdatePhase::handingOver; }));
  EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("Finishing update…"));
  EXPECT_DOUBLE_EQ(d->progress(), 1.0);
  EXPECT_EQ(exits, 0);
  // The exit fires 600 ms after the hand-over: at 599 ms nothing has happened, and one more
  // millisecond plus an event pump triggers it once.
  clock.advance(599ms);
  EXPECT_EQ(exits, 0);
  clock.advance(1ms);
  pump(10);
  EXPECT_EQ(exits, 1);
}

TEST_F(UpdateDialogTest, MissingInstallerFailsWithTheMessageAndOffersTryAgain) {
  // The server answers any path other than "/setup.exe" with 404, which becomes the download
  // failure shown below.
  app::UpdateDialog* d = open(record(QStringLiteral("/gone.exe"), true));
  click(d->findChild<QPushButton*>(QStringLiteral("updateNow")));
  ASSERT_TRUE(runUntil([&] { return d->phase() == UpdatePhase::failed; }));
  EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("Update failed"));
  EXPECT_EQ(d->findChild<QLabel*>(QStringLiteral("error"))->text(),
            QStringLiteral("Update failed: Exception: Download failed (HTTP 404)"));
  EXPECT_TRUE(shown(d, "later"));  // also for a forced update once it failed
  EXPECT_EQ(d->findChild<QPushButton*>(QStringLiteral("updateNow"))->text(), QStringLiteral("Try again"));
  EXPECT_EQ(exits, 0);
  EXPECT_TRUE(route->dismissByBack());
}

TEST_F(UpdateDialogTest, StartedInstallerEndsTheAppEvenWhenTheDialogIsGone) {
  Completer<void> installed;
  // The installer step becomes a future that the test completes itself, so the dialog stays in the
  // downloading phase until installed.complete().
  app::UpdateHandOver::current().install = [installed](app::UpdateProgress, QString) { return installed.future(); };
  app::UpdateDialog* d = open(record(QStringLiteral("/setup.exe"), false));
  click(d->findChild<QPushButton*>(QStringLiteral("updateNow")));
  ASSERT_EQ(d->phase(), UpdatePhase::downloading);
  QPointer<app::UpdateDialog> dialog(d);
  // Closing the route while the installer is still pending checks that the delayed exit does not
  // depend on the dialog still existing.
  route->finish();  // the window's routes go away while the installer starts
  ASSERT_TRUE(runUntil([&] { return !ui::stillShown(dialog); }));
  installed.complete();
  pump(10);
  clock.advance(600ms);
  pump(10);
  EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace zel::test::signin
