#pragma once
// The sign-in screens over the real host side: the identity service behind the authentication
// plug-in and the document store behind the database plug-in (with its access rules), one
// messenger between them as in the running program, a fresh provider container per test and
// a hand-driven clock for the app's timers. The window holds the page stack with the gate.
#include <QAbstractButton>
#include <QLineEdit>
#include <QPointer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/providers/clock.h"
#include "app/screens/auth/auth_gate.h"
#include "platform/base/value.h"
#include "platform/engine/messenger.h"
#include "platform/identity/identity_service.h"
#include "platform/plugins/auth_plugin.h"
#include "platform/plugins/database_backend.h"
#include "platform/plugins/database_plugin.h"
#include "platform/plugins/embedded_backend.h"
#include "platform/state/provider_container.h"
#include "platform/ui/page_stack.h"

namespace zel::test::signin {

// A clock whose time moves only when the test says so.
class ManualClock : public app::Clock {
 public:
  Cancel schedule(std::chrono::milliseconds delay, std::function<void()> fire) override;
  void advance(std::chrono::milliseconds by);

 private:
  struct Entry {
    int64_t due = 0;
    std::function<void()> fire;
    bool done = false;
  };
  int64_t now_ = 0;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// The store as the plug-in sees it, with two faults a test can switch on: commits that touch
// a path under a prefix fail ("unavailable"), and listens on profile documents never answer.
class FaultyBackend : public plugins::DatabaseBackend {
 public:
  explicit FaultyBackend(std::shared_ptr<plugins::DatabaseBackend> inner) : inner_(std::move(inner)) {}
  void validateDocumentPath(const QString& p) const override { inner_->validateDocumentPath(p); }
  void validateCollectionPath(const QString& p) const override { inner_->validateCollectionPath(p); }
  plugins::StoredDocument get(const QString& path) override { return inner_->get(path); }
  std::vector<plugins::StoredDocument> query(const plugins::QuerySpec& q) override { return inner_->query(q); }
  Value aggregate(const plugins::QuerySpec& q, plugins::AggregateKind k, const QString& f) override {
    return inner_->aggregate(q, k, f);
  }
  Timestamp commit(const std::vector<plugins::WriteSpec>& writes, const plugins::CommitGuard& guard) override;
  Cancel listenDocument(const QString& path, std::function<void(const plugins::StoredDocument&)> onSnapshot,
                        ErrorCallback onError) override;
  Cancel listenQuery(const plugins::QuerySpec& q,
                     std::function<void(const std::vector<plugins::StoredDocument>&)> onSnapshot,
                     ErrorCallback onError) override {
    return inner_->listenQuery(q, std::move(onSnapshot), std::move(onError));
  }
  QString newDocumentId() override { return inner_->newDocumentId(); }

  // Commits writing under this prefix fail; `times` of them (-1: all).
  std::atomic<bool> failing{false};
  QString failPrefix;
  std::atomic<int> failTimes{-1};
  // Listens on users/<id> documents stay silent.
  std::atomic<bool> holdProfiles{false};

 private:
  std::shared_ptr<plugins::DatabaseBackend> inner_;
};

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

class SigninFixture : public ::testing::Test {
 public:
  static constexpr char kPassword[] = "secret-pass-1";

 protected:
  void SetUp() override;
  void TearDown() override;

  // An account; its uid.
  QString addAccount(const QString& email, const QString& name = {});
  // An account with a complete student profile, changed by `extra`; its uid.
  QString addStudent(const QString& email, const Value::Map& extra = {});
  void seed(const QString& path, const Value::Map& data);
  void remove(const QString& path);
  // The stored data of a document; nullopt when it does not exist.
  std::optional<Value::Map> stored(const QString& path) const;

  // Opens the window with the page stack and the gate on it.
  void showApp();
  // Signs in or out through the app's authentication client.
  void signIn(const QString& email, const QString& password = QString::fromLatin1(kPassword));
  void signOut();
  // Signs in through the login screen's form.
  void signInThroughForm(const QString& email, const QString& password);

  bool waitForRoute(app::AuthGate::Route route, int ms = 5000);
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

  QTemporaryDir dir;
  ManualClock clock;
  std::unique_ptr<app::ScopedClock> clockScope;
  std::shared_ptr<identity::IdentityService> identity;
  std::shared_ptr<plugins::EmbeddedBackend> store;
  std::shared_ptr<FaultyBackend> backend;
  std::unique_ptr<engine::Messenger> messenger;
  std::unique_ptr<plugins::DatabasePlugin> database;
  std::unique_ptr<plugins::AuthPlugin> auth;
  std::unique_ptr<state::ProviderContainer> container;
  std::unique_ptr<state::ScopedAppContainer> containerScope;
  std::unique_ptr<QWidget> window;
  QPointer<ui::PageStack> pages;
  QPointer<app::AuthGate> gate;
  std::vector<std::pair<QString, QString>> analytics;  // method, event name
  int launched = 0;                                     // bridge pages the app asked to open
};

}  // namespace zel::test::signin
