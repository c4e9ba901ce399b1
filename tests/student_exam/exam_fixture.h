#pragma once
// The exam screens' world: a store behind the real database plug-in (with a hook that can
// fail chosen commits), an identity service behind the real authentication plug-in, the
// machine's key-value store, a fresh provider container, and a clock that moves only when the
// test says so (the player's tick and sync timers and the local time both follow it; the
// store's server time stays the real one, as a server's would).
#include <QMainWindow>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "app/models/exam_model.h"
#include "app/providers/clock.h"
#include "platform/base/value.h"
#include "platform/engine/messenger.h"
#include "platform/identity/identity_service.h"
#include "platform/plugins/auth_plugin.h"
#include "platform/plugins/database_backend.h"
#include "platform/plugins/database_plugin.h"
#include "platform/plugins/embedded_backend.h"
#include "platform/state/provider_container.h"
#include "platform/ui/page_stack.h"
#include "support/test_support.h"

namespace zel::test::exam {

// Passes everything to the store; `failCommit` may refuse a commit before it is applied.
class HookedBackend : public plugins::DatabaseBackend {
 public:
  explicit HookedBackend(std::shared_ptr<plugins::DatabaseBackend> inner) : inner_(std::move(inner)) {}
  void validateDocumentPath(const QString& path) const override { inner_->validateDocumentPath(path); }
  void validateCollectionPath(const QString& path) const override { inner_->validateCollectionPath(path); }
  plugins::StoredDocument get(const QString& path) override;
  std::vector<plugins::StoredDocument> query(const plugins::QuerySpec& q) override { return inner_->query(q); }
  Value aggregate(const plugins::QuerySpec& q, plugins::AggregateKind kind, const QString& field) override {
    return inner_->aggregate(q, kind, field);
  }
  Timestamp commit(const std::vector<plugins::WriteSpec>& writes, const plugins::CommitGuard& guard) override;
  Cancel listenDocument(const QString& path, std::function<void(const plugins::StoredDocument&)> onSnapshot,
                        ErrorCallback onError) override {
    return inner_->listenDocument(path, std::move(onSnapshot), std::move(onError));
  }
  Cancel listenQuery(const plugins::QuerySpec& q,
                     std::function<void(const std::vector<plugins::StoredDocument>&)> onSnapshot,
                     ErrorCallback onError) override {
    return inner_->listenQuery(q, std::move(onSnapshot), std::move(onError));
  }
  QString newDocumentId() override { return inner_->newDocumentId(); }

  // Return true to refuse the commit ("unavailable").
  std::function<bool(const std::vector<plugins::WriteSpec>&)> failCommit;
  // Keys written to each document path, one entry per applied commit write (for counting syncs).
  std::vector<std::pair<QString, std::vector<QString>>> writes;
  // Refuses every read (an offline machine).
  bool failReads = false;

 private:
  std::shared_ptr<plugins::DatabaseBackend> inner_;
};

// A clock whose time moves only when the test says so.
class ManualClock : public app::Clock {
 public:
  Cancel schedule(std::chrono::milliseconds delay, std::function<void()> fire) override;
  void advance(std::chrono::milliseconds by);
  int pending() const;

 private:
  struct Entry {
    int64_t due = 0;
    std::function<void()> fire;
    bool done = false;
  };
  int64_t now_ = 0;
  std::vector<std::shared_ptr<Entry>> entries_;
};

class ExamFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void seed(const QString& path, const Value::Map& data);
  Value stored(const QString& path) const;
  // A signed-in student with a profile; returns the uid.
  QString signInStudent(const QString& email = QStringLiteral("ria@example.com"), const QString& name = QStringLiteral("Ria"));
  // Exam "ex": three questions of 1 mark each, in this order: "q1" single choice (key b),
  // "q2" multiple choice (key a, c), "q3" true/false (key t); negative mark 0.25, pass 2,
  // 30 minutes, immediate results, both shuffles on. `fields` replace the exam's defaults.
  app::ExamModel seedExam(const Value::Map& fields = {});
  // An attempt at "ex" in progress, started `startedSecondsAgo` before the real now.
  void seedAttempt(const QString& uid, int64_t startedSecondsAgo, const Value::Map& fields = {});

  // Moves the hand-driven clock (timers fire in order) and the local time, then lets events run.
  void advance(std::chrono::milliseconds by);
  // Sets the local time this far from the real one (a wrong machine clock).
  void skewLocalClock(std::chrono::seconds by);

  // A window with a page stack; its first page is a blank home.
  ui::PageStack* stack();

  // Keys written to the attempt document, per commit.
  std::vector<std::vector<QString>> attemptWrites(const QString& attemptPath) const;

  static constexpr char kPassword[] = "test-pass-1";

  QTemporaryDir dir;
  ManualClock clock;
  std::unique_ptr<app::ScopedClock> clockScope;
  QDateTime localNow;
  std::shared_ptr<plugins::EmbeddedBackend> store;
  std::shared_ptr<HookedBackend> backend;
  std::shared_ptr<identity::IdentityService> identity;
  std::unique_ptr<engine::Messenger> messenger;
  std::unique_ptr<plugins::DatabasePlugin> database;
  std::unique_ptr<plugins::AuthPlugin> auth;
  std::unique_ptr<state::ProviderContainer> container;
  std::unique_ptr<state::ScopedAppContainer> containerScope;
  std::unique_ptr<QMainWindow> window;
  ui::PageStack* pages = nullptr;
};

// The first widget of type T named `name` under `root`, or nullptr.
template <typename T = QWidget>
T* find(QWidget* root, const QString& name) {
  return root ? root->findChild<T*>(name) : nullptr;
}

}  // namespace zel::test::exam
