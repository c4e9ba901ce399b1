#pragma once
// The sign-in screens over the real host side: the identity service behind the authentication
// plug-in and the document store behind the database plug-in (with its access rules), one
// messenger between them as in the running program, a fresh provider container per test and
// a hand-driven clock for the app's timers. The window holds the page stack with the gate.
#include "support/test_support.h"
#include <QAbstractButton>
#include <QLineEdit>
#include <QPointer>
#include <QTcpServer>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/screens/auth/auth_gate.h"
#include "harness/test_world.h"
#include "platform/base/value.h"
#include "platform/ui/page_stack.h"

namespace zel::test::signin {

// A small HTTP server on 127.0.0.1 for installer downloads.
class DownloadServer {
 public:
  DownloadServer();
  QString url(const QString& path) const;
  quint16 port() const { return server_.serverPort(); }

  static constexpr int kInstallerBytes = 256 * 1024;

 private:
  QTcpServer server_;
};

class SigninFixture : public ::testing::Test, public TestWorld {
 public:
  static constexpr char kPassword[] = "secret-pass-1";

 protected:
  void SetUp() override;
  void TearDown() override;

  // Set before SetUp: reset mails leave through a mail relay, which counts them.
  bool mailRelay = false;
  std::atomic<int> relayedMails{0};

  // An account; its uid.
  QString addAccount(const QString& email, const QString& name = {});
  // An account with a complete student profile, changed by `extra`; its uid.
  QString addStudent(const QString& email, const Value::Map& extra = {});

  // Opens the window with the page stack and the gate on it.
  void showApp();
  // Signs in or out through the app's authentication client. Unlike the world's, these do not
  // wait for the database to follow: the screens must cope with the moment in between.
  void signIn(const QString& email, const QString& password = QString::fromLatin1(kPassword));
  void signOut();
  // Signs in through the login screen's form.
  void signInThroughForm(const QString& email, const QString& password);

  bool waitForRoute(app::AuthGate::Route route, int ms = zel::test::kHangGuardMs);
  template <typename T = QWidget>
  T* find(const QString& name) const {
    return window ? window->findChild<T*>(name) : nullptr;
  }
  template <typename T = QWidget>
  T* findIn(QWidget* root, const QString& name) const {
    return root ? root->findChild<T*>(name) : nullptr;
  }
  static void type(QLineEdit* edit, const QString& text);
  static void click(QAbstractButton* button);
  // The text of the toast or snack bar shown now, or empty.
  QString shownBarText() const;
  // The calls the analytics client made, by method name ("logEvent" with the event's name).
  std::vector<QString> analyticsEvents() const;

  // Listens on profile documents (users/<id>) stay silent while this holds.
  std::atomic<bool> holdProfiles{false};
  std::unique_ptr<QWidget> window;
  QPointer<ui::PageStack> pages;
  QPointer<app::AuthGate> gate;
  std::vector<std::pair<QString, QString>> analytics;  // method, event name
  int launched = 0;                                     // bridge pages the app asked to open
};

}  // namespace zel::test::signin
