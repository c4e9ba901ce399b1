#pragma once
// The world the app's integration tests run in, as in the running program: a document store
// in a temporary folder behind the real database plug-in (with its access rules), optionally
// an identity service behind the real authentication plug-in whose signed-in account is the
// database's caller, both on one messenger that the default cloud app talks over.
//
// Between the plug-in and the store sits a HookedBackend, so tests can see what reached the
// store and make chosen calls fail. Seeding and reading back go straight to the store, past
// the rules and the trace.
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "harness/hooked_backend.h"
#include "harness/manual_clock.h"
#include "platform/base/value.h"
#include "platform/engine/messenger.h"
#include "platform/identity/identity_service.h"
#include "platform/plugins/auth_plugin.h"
#include "platform/plugins/database_plugin.h"
#include "platform/plugins/embedded_backend.h"
#include "platform/state/provider_container.h"

namespace zel::app {
class ScopedClock;
}

namespace zel::test {

struct WorldOptions {
  // An identity service (fast password hashing) behind the authentication plug-in.
  bool identity = false;
  // Further identity settings (a clock, Google keys), applied after the defaults.
  std::function<void(identity::IdentityOptions&)> identityOptions;
  // The default cloud app talks over this world's messenger.
  bool cloudApp = true;
  // The machine's key-value store lives in the temporary folder.
  bool keyValueStore = false;
  // A fresh provider container, and whether it is installed as the app's container.
  bool container = false;
  bool appContainer = false;
  // The app's timers follow `clock`, moved by hand.
  bool manualClock = false;
  // A layer of the test's own between the hooks and the store (to time the store, say).
  std::function<std::shared_ptr<plugins::DatabaseBackend>(std::shared_ptr<plugins::DatabaseBackend> store)> underHooks;
};

class TestWorld {
 public:
  using Docs = std::vector<std::pair<QString, Value::Map>>;

  TestWorld() = default;
  ~TestWorld();
  TestWorld(const TestWorld&) = delete;
  TestWorld& operator=(const TestWorld&) = delete;

  // Builds the world; throws std::runtime_error when it cannot.
  void open(const WorldOptions& options = {});
  // Takes it down in an order that lets in-flight replies drain; safe to call twice.
  void close();

  // The database's caller for the next requests ("" = signed out), without signing in.
  void actAs(const QString& uid);

  // Straight into the store, in commits of at most 400 writes.
  void seed(const QString& path, const Value::Map& data);
  void seedAll(const Docs& docs);
  void remove(const QString& path);

  // A document as stored.
  plugins::StoredDocument document(const QString& path) const;
  // Its data; null when it does not exist.
  Value stored(const QString& path) const;
  // Its data; nullopt when it does not exist.
  std::optional<Value::Map> storedMap(const QString& path) const;
  bool exists(const QString& path) const { return document(path).exists; }
  // Ids of a collection's documents, ascending.
  std::vector<QString> idsIn(const QString& collection) const;

  // An identity account (needs `identity`).
  identity::Account makeAccount(const QString& email, const QString& password, const QString& displayName = {});
  // Signs in through the app's authentication client and waits until the database answers
  // that account; throws when either fails.
  void signIn(const QString& email, const QString& password);
  // Signs out the same way and waits until the database answers no one.
  void signOut();

  static constexpr size_t kSeedChunk = 400;

  QTemporaryDir dir;
  ManualClock clock;
  std::unique_ptr<app::ScopedClock> clockScope;
  std::shared_ptr<plugins::EmbeddedBackend> store;
  std::shared_ptr<HookedBackend> backend;
  std::shared_ptr<identity::IdentityService> identity;
  std::unique_ptr<engine::Messenger> messenger;
  std::unique_ptr<plugins::DatabasePlugin> database;
  std::unique_ptr<plugins::AuthPlugin> auth;
  std::unique_ptr<state::ProviderContainer> container;
  std::unique_ptr<state::ScopedAppContainer> containerScope;

 private:
  bool ownsKeyValueStore_ = false;
};

}  // namespace zel::test
