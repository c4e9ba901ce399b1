/*
 * These tests call each plug-in through a real in-process Messenger, the way the engine would. A
 * plug-in registers a handler for its channel when it is constructed and removes it when
 * destroyed. call opens a MethodChannel, invokes a method and waits for the result, and failures
 * arrive as CloudException with a code. FakeDesktop stands in for the desktop services: it returns
 * the scripted dialog result and records each dialog and URL request, so the tests can check what
 * reached the desktop and what was refused before it got there.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/errors.h"
#include "platform/engine/messenger.h"
#include "platform/engine/method_channel.h"
#include "platform/base/channel_names.h"
#include "platform/plugins/app_check_plugin.h"
#include "platform/plugins/core_plugin.h"
#include "platform/plugins/file_dialog_plugin.h"
#include "platform/plugins/share_plugin.h"
#include "platform/plugins/url_launcher_plugin.h"
#include "support/test_support.h"

namespace zel::plugins {
namespace {

// Answers for the user: the next dialog result, and what the desktop was asked.
struct FakeDesktop : DesktopServices {
  // Both dialogs return this: a path for a chosen file, an empty optional for a cancelled dialog.
  std::optional<QString> nextFile;
  // Each dialog is recorded as kind:title|detail. The save dialog keeps only the suggested file
  // name, so entries do not depend on the temporary folder.
  std::vector<QString> dialogs;
  std::vector<QWidget*> parents;
  std::vector<QUrl> opened;
  // The result openUrl reports, for testing a desktop that cannot open links.
  bool openerWorks = true;

  std::optional<QString> openFile(QWidget* parent, const QString& title, const QString& filter) override {
    dialogs.push_back(QStringLiteral("open:") + title + QLatin1Char('|') + filter);
    parents.push_back(parent);
    return nextFile;
  }
  std::optional<QString> saveFile(QWidget* parent, const QString& title, const QString& suggested) override {
    dialogs.push_back(QStringLiteral("save:") + title + QLatin1Char('|') + QFileInfo(suggested).fileName());
    parents.push_back(parent);
    return nextFile;
  }
  bool openUrl(const QUrl& url) override {
    opened.push_back(url);
    return openerWorks;
  }
};

// A fresh channel is opened for each call. Waiting on the task returns its value or rethrows its
// error.
Value call(engine::Messenger& m, const char* channel, const char* method, const Value& args = {}) {
  engine::MethodChannel ch(&m, QString::fromLatin1(channel));
  return zel::test::await(ch.invoke(QString::fromLatin1(method), args));
}

// Returns "no error" when the call succeeds, so an expected code compares against a readable
// string. Exceptions other than CloudException pass through.
QString errorCodeOf(engine::Messenger& m, const char* channel, const char* method, const Value& args = {}) {
  try {
    call(m, channel, method, args);
  } catch (const CloudException& e) {
    return e.code();
  }
  return QStringLiteral("no error");
}

TEST(UrlLauncherPlugin, OpensOnlyHttpsMailtoAndUpiLinks) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // Allowed: https with a host, scheme in any case; mailto with an address; upi. Refused: other
  // schemes, https without a host, a link with an embedded newline, a relative path, a bare
  // mailto:, and the empty string.
  const std::vector<Case> cases = {
      {"https://example.com/terms", true},
      {"HTTPS://Example.com/", true},
      {"mailto:support@example.com?subject=Help", true},
      {"upi://pay?pa=school@bank&pn=Zelvano&am=199.00&cu=INR", true},
      {"http://example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ms-settings:privacy", false},
      {"https:///no-host", false},
      {"https://example.com/\nsecond", false},
      {"/relative/path", false},
      {"mailto:", false},
      {"", false},
  };
  engine::Messenger messenger;
  FakeDesktop desktop;
  UrlLauncherPlugin plugin(&messenger, &desktop);
  for (const auto& c : cases) {
    desktop.opened.clear();
    // canLaunch answers with the same rule that launch applies, without opening anything.
    EXPECT_EQ(call(messenger, channels::kUrlLauncher, "canLaunch", Value::Map{{"url", c.url}}), Value(c.allowed)) << c.url;
    if (c.allowed) {
      EXPECT_EQ(call(messenger, channels::kUrlLauncher, "launch", Value::Map{{"url", c.url}}), Value(true)) << c.url;
      ASSERT_EQ(desktop.opened.size(), 1u) << c.url;
      EXPECT_EQ(desktop.opened[0].toString().toLower(), QString::fromUtf8(c.url).toLower());
    } else {
      EXPECT_EQ(errorCodeOf(messenger, channels::kUrlLauncher, "launch", Value::Map{{"url", c.url}}),
                QStringLiteral("invalid-argument"))
          << c.url;
      EXPECT_TRUE(desktop.opened.empty()) << c.url;  // refused links never reach the desktop
    }
  }
  // A url that is not a string is refused the same way as a bad link.
  EXPECT_EQ(errorCodeOf(messenger, channels::kUrlLauncher, "launch", Value::Map{{"url", 5}}), QStringLiteral("invalid-argument"));
  desktop.openerWorks = false;
  // A desktop that fails to open an allowed link gives false, not an error.
  EXPECT_EQ(call(messenger, channels::kUrlLauncher, "launch", Value::Map{{"url", "https://example.com"}}), Value(false));
}

TEST(FileDialogPlugin, ReturnsTheChosenImageOrNullWhenCancelled) {
  engine::Messenger messenger;
  FakeDesktop desktop;
  QWidget window;
  auto* view = new QWidget(&window);
  FileDialogPlugin plugin(&messenger, &desktop, [view] { return view; });

  desktop.nextFile = QStringLiteral("/home/a/q1.png");
  EXPECT_EQ(call(messenger, channels::kFileDialog, "pickImage"), Value("/home/a/q1.png"));
  desktop.nextFile.reset();
  // A cancelled dialog answers with a null Value, not an error.
  EXPECT_EQ(call(messenger, channels::kFileDialog, "pickImage"), Value());
  ASSERT_EQ(desktop.dialogs.size(), 2u);
  EXPECT_TRUE(desktop.dialogs[0].contains(QStringLiteral("*.png"))) << desktop.dialogs[0].toStdString();
  EXPECT_EQ(desktop.parents[0], &window);  // dialogs belong to the program's window
  // A title of the wrong type is refused.
  EXPECT_EQ(errorCodeOf(messenger, channels::kFileDialog, "pickImage", Value::Map{{"title", 3}}),
            QStringLiteral("invalid-argument"));
  // Methods the plug-in does not serve answer with unimplemented.
  EXPECT_EQ(errorCodeOf(messenger, channels::kFileDialog, "pickVideo"), QStringLiteral("unimplemented"));
}

TEST(SharePlugin, SavesAWholeCopyWhereTheUserChooses) {
  QTemporaryDir dir;
  const QString source = dir.filePath(QStringLiteral("results.csv"));
  {
    QFile f(source);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // CRLF line ends show that the copy is byte for byte, with no text conversion.
    f.write("a,b\r\n1,2\r\n");
  }
  const QString existing = dir.filePath(QStringLiteral("kept.csv"));
  {
    QFile f(existing);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("keep me");
  }
  engine::Messenger messenger;
  FakeDesktop desktop;
  // The share plug-in works with no window at all.
  SharePlugin plugin(&messenger, &desktop, [] { return nullptr; });
  auto readAll = [](const QString& p) {
    QFile f(p);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  };
  const Value args = Value::Map{{"path", source}, {"mimeType", "text/csv"}, {"subject", "Results"}};

  auto savedAt = [](const QString& p) {
    // A successful share reports the absolute destination path, in the platform's separators.
    return Value(Value::Map{{"status", "success"}, {"path", QDir::toNativeSeparators(QFileInfo(p).absoluteFilePath())}});
  };
  desktop.nextFile = dir.filePath(QStringLiteral("copy.csv"));
  EXPECT_EQ(call(messenger, channels::kShare, "shareFile", args), savedAt(*desktop.nextFile));
  EXPECT_EQ(readAll(dir.filePath(QStringLiteral("copy.csv"))), QByteArray("a,b\r\n1,2\r\n"));
  // The dialog title comes from subject, and the suggested name is the source file's name.
  EXPECT_EQ(desktop.dialogs.back(), QStringLiteral("save:Results|results.csv"));

  desktop.nextFile = existing;  // the dialog has asked before overwriting
  EXPECT_EQ(call(messenger, channels::kShare, "shareFile", args), savedAt(existing));
  // The earlier "keep me" content is wholly replaced by the source bytes.
  EXPECT_EQ(readAll(existing), QByteArray("a,b\r\n1,2\r\n"));

  desktop.nextFile.reset();
  EXPECT_EQ(call(messenger, channels::kShare, "shareFile", args), Value(Value::Map{{"status", "dismissed"}}));

  desktop.nextFile = dir.filePath(QStringLiteral("no-such-folder/copy.csv"));
  // A destination whose folder does not exist gives unavailable and leaves no file behind.
  EXPECT_EQ(errorCodeOf(messenger, channels::kShare, "shareFile", args), QStringLiteral("unavailable"));
  EXPECT_FALSE(QFileInfo::exists(desktop.nextFile.value()));

  const auto dialogsBefore = desktop.dialogs.size();
  // Refused before any dialog opens: a file that does not exist, a relative path, a non-string
  // path, and a folder.
  for (const Value& bad : {Value(Value::Map{{"path", dir.filePath(QStringLiteral("none.csv"))}}),
                           Value(Value::Map{{"path", "relative.csv"}}), Value(Value::Map{{"path", 1}}),
                           Value(Value::Map{{"path", dir.path()}})}) {
    EXPECT_EQ(errorCodeOf(messenger, channels::kShare, "shareFile", bad), QStringLiteral("invalid-argument"))
        << bad.debugString().toStdString();
  }
  EXPECT_EQ(desktop.dialogs.size(), dialogsBefore);  // bad requests never open a dialog
}

TEST(AppCheckPlugin, HasNoProviderOnTheDesktop) {
  engine::Messenger messenger;
  AppCheckPlugin plugin(&messenger);
  try {
    call(messenger, channels::kAppCheck, "activate");
    // Reached only if activate returns instead of throwing.
    FAIL() << "activation succeeded";
  } catch (const CloudException& e) {
    EXPECT_EQ(e.code(), QStringLiteral("unavailable"));
    EXPECT_TRUE(e.message().contains(QStringLiteral("attestation provider")));
  }
}

TEST(Plugins, RemoveTheirHandlersWhenTheyGo) {
  engine::Messenger messenger;
  FakeDesktop desktop;
  {
    UrlLauncherPlugin url(&messenger, &desktop);
    AppCheckPlugin check(&messenger);
    // The handler exists while the plug-in does.
    EXPECT_TRUE(messenger.hasHandler(QString::fromLatin1(channels::kUrlLauncher)));
  }
  EXPECT_FALSE(messenger.hasHandler(QString::fromLatin1(channels::kUrlLauncher)));
  EXPECT_FALSE(messenger.hasHandler(QString::fromLatin1(channels::kAppCheck)));
}

}  // namespace
}  // namespace zel::plugins
