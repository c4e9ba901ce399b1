#pragma once
// The app's providers over the real plug-ins: a store behind the database plug-in, an identity
// service behind the authentication plug-in, joined as in the host (the signed-in account is
// the database's caller), reached by the services through the default cloud app.
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/providers/clock.h"
#include "platform/base/value.h"
#include "platform/engine/messenger.h"
#include "platform/identity/identity_service.h"
#include "platform/plugins/auth_plugin.h"
#include "platform/plugins/database_backend.h"
#include "platform/plugins/database_plugin.h"
#include "platform/plugins/embedded_backend.h"
#include "platform/state/provider_container.h"
#include "support/test_support.h"

namespace zel::test::providers {

// Passes everything to the store; can refuse aggregates (the dashboard's queries) on demand and
// counts them.
class SwitchableBackend : public plugins::DatabaseBackend {
 public:
  explicit SwitchableBackend(std::shared_ptr<plugins::DatabaseBackend> inner) : inner_(std::move(inner)) {}

  void validateDocumentPath(const QString& path) const override { inner_->validateDocumentPath(path); }
  void validateCollectionPath(const QString& path) const override { inner_->validateCollectionPath(path); }
  plugins::StoredDocument get(const QString& path) override { return inner_->get(path); }
  std::vector<plugins::StoredDocument> query(const plugins::QuerySpec& q) override { return inner_->query(q); }
  Value aggregate(const plugins::QuerySpec& q, plugins::AggregateKind kind, const QString& field) override;
  Timestamp commit(const std::vector<plugins::WriteSpec>& writes, const plugins::CommitGuard& guard) override {
    return inner_->commit(writes, guard);
  }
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

  bool failAggregates = false;
  int aggregates = 0;  // aggregates that reached this backend, refused ones included

 private:
  std::shared_ptr<plugins::DatabaseBackend> inner_;
};

// A clock whose time moves only when the test says so.
class ManualClock : public app::Clock {
 public:
  Cancel schedule(std::chrono::milliseconds delay, std::function<void()> fire) override;
  // Moves time on, firing whatever falls due (in order).
  void advance(std::chrono::milliseconds by);
  // Delays of the timers still waiting, in the order they were set.
  std::vector<int64_t> pendingDelays() const;

 private:
  struct Entry {
    int64_t due = 0;
    int64_t delay = 0;
    std::function<void()> fire;
    bool done = false;
  };
  int64_t now_ = 0;
  std::vector<std::shared_ptr<Entry>> entries_;
};

class ProvidersFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes documents straight into the store, past the rules.
  void seed(const QString& path, const Value::Map& data);
  void remove(const QString& path);
  // An account with a matching student profile; returns the uid.
  QString addStudent(const QString& email, const QString& name, std::optional<bool> isActive = true);
  // Signs in through the app's authentication client and waits until the app sees it.
  void signIn(const QString& email);
  void signOut();
  // The uid the app's auth state shows, or empty.
  QString shownUid();

  // Waits until the provider's state satisfies pred.
  template <typename P>
  bool waitFor(const P& provider, std::function<bool(const typename P::State&)> pred, int ms = 5000) {
    return runUntil([&] { return pred(container->read(provider)); }, ms);
  }

  static constexpr char kPassword[] = "test-pass-1";
  static Timestamp at(int64_t seconds) { return Timestamp{1700000000 + seconds, 0}; }

  QTemporaryDir dir;
  ManualClock clock;
  std::unique_ptr<app::ScopedClock> clockScope;
  std::shared_ptr<plugins::EmbeddedBackend> store;
  std::shared_ptr<SwitchableBackend> backend;
  std::shared_ptr<identity::IdentityService> identity;
  std::unique_ptr<engine::Messenger> messenger;
  std::unique_ptr<plugins::DatabasePlugin> database;
  std::unique_ptr<plugins::AuthPlugin> auth;
  std::unique_ptr<state::ProviderContainer> container;
  QString adminUid;
  int studentsAdded = 0;  // each profile is a second newer than the one before
};

}  // namespace zel::test::providers
