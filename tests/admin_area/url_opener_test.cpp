// The URL opener through the real URL-opening plug-in, with a desktop that answers for the user.
#include <gtest/gtest.h>

#include <QUrl>
#include <vector>

#include "app/services/url_opener.h"
#include "platform/base/channel_names.h"
#include "platform/engine/messenger.h"
#include "platform/plugins/desktop_services.h"
#include "platform/plugins/url_launcher_plugin.h"
#include "support/test_support.h"

namespace zel::test {
namespace {

using app::UrlOpener;
using app::UrlOpenOutcome;

// A desktop whose openUrl records each URL the plug-in hands it and answers with `takes`, so a
// case can make the desktop decline a URL it was given.
struct AnsweringDesktop : plugins::DesktopServices {
  bool takes = true;
  std::vector<QUrl> opened;
  bool openUrl(const QUrl& url) override {
    opened.push_back(url);
    return takes;
  }
};

TEST(UrlOpener, ReadsEveryAnswerOfThePlugin) {
  engine::Messenger messenger;
  AnsweringDesktop desktop;
  // Held in a unique_ptr so the test can destroy the plug-in part-way through and leave the
  // channel with no handler.
  auto plugin = std::make_unique<plugins::UrlLauncherPlugin>(&messenger, &desktop);
  const UrlOpener opener(&messenger);

  struct Case {
    const char* url;
    bool desktopTakes;
    UrlOpenOutcome expected;
    size_t handedToDesktop;
  };
  // handedToDesktop counts the openUrl calls that one open makes. The file, javascript and blank
  // URLs are expected to be refused before the desktop is reached. The UPI URL reaches the desktop
  // once and comes back as noHandler because `takes` is false.
  const Case cases[] = {
      {"https://zelvano.example/faq", true, UrlOpenOutcome::opened, 1},
      {"upi://pay?pa=school@upi", false, UrlOpenOutcome::noHandler, 1},
      {"file:///etc/passwd", true, UrlOpenOutcome::refused, 0},
      {"javascript:alert(1)", true, UrlOpenOutcome::refused, 0},
      {"   ", true, UrlOpenOutcome::refused, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Cleared before each case so the size check counts only this case's open call, before tryOpen
    // adds its own.
    desktop.opened.clear();
    desktop.takes = c.desktopTakes;
    EXPECT_EQ(await(opener.open(QString::fromUtf8(c.url))), c.expected);
    EXPECT_EQ(desktop.opened.size(), c.handedToDesktop);
    // tryOpen folds the outcome into a bool that is true only for opened.
    EXPECT_EQ(await(opener.tryOpen(QString::fromUtf8(c.url))), c.expected == UrlOpenOutcome::opened);
  }

  // Without the plug-in the channel has no handler: the opener says so instead of throwing.
  plugin.reset();
  EXPECT_EQ(await(opener.open(QStringLiteral("https://zelvano.example/faq"))), UrlOpenOutcome::unavailable);
  // A null messenger gives unavailable too, with no plug-in involved at all.
  EXPECT_EQ(await(UrlOpener(nullptr).open(QStringLiteral("https://zelvano.example/faq"))), UrlOpenOutcome::unavailable);
}

}  // namespace
}  // namespace zel::test
