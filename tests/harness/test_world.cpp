/*
 * Builds and tears down the test world in dependency order: the store and its optional wrapping
 * under a HookedBackend, the identity service, then the messenger with the plug-ins on it, and the
 * container scopes last. Close runs the reverse, resetting owners before the messenger and pumping
 * the event loop after dropping the container and messenger so queued work finishes. Seeding and
 * reads use `store` directly; sign-in goes through the cloud Auth client and polls until the
 * database caller follows.
 */
#include "test_world.h"

#include <algorithm>
#include <stdexcept>

#include "app/providers/clock.h"
#include "platform/base/key_value_store.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/cloud_app.h"
#include "support/test_support.h"

namespace zel::test {

TestWorld::~TestWorld() { close(); }

void TestWorld::open(const WorldOptions& options) {
  if (!dir.isValid()) throw std::runtime_error("no temporary folder for the test world");
  // The scope is held until close, which resets it last, after everything that might still
  // schedule on the clock.
  if (options.manualClock) clockScope = std::make_unique<app::ScopedClock>(clock);
  if (options.keyValueStore) {
    KeyValueStore::setInstancePath(dir.filePath(QStringLiteral("local/records.sqlite")));
    ownsKeyValueStore_ = true;
  }
  store = plugins::EmbeddedBackend::open(dir.filePath(QStringLiteral("store.db")));
  std::shared_ptr<plugins::DatabaseBackend> below = store;
  // The test's layer wraps the raw store, and the hooks sit above whatever it returns, so the
  // trace sees requests before that layer does.
  if (options.underHooks) below = options.underHooks(store);
  backend = std::make_shared<HookedBackend>(std::move(below));
  if (options.identity) {
    identity::IdentityOptions o;
    o.folder = dir.filePath(QStringLiteral("identity"));
    // Cheap hashing keeps account creation fast; identityOptions runs after this and may override
    // it.
    o.passwordCost = identity::PasswordCost::minimal();
    if (options.identityOptions) options.identityOptions(o);
    identity = std::make_shared<identity::IdentityService>(o);
  }
  messenger = std::make_unique<engine::Messenger>();
  database = std::make_unique<plugins::DatabasePlugin>(messenger.get(), backend);
  if (options.identity) {
    auth = std::make_unique<plugins::AuthPlugin>(messenger.get());
    // As in the host: whoever is signed in is the one the database answers. The hook may run
    // from a queued event after a test has dropped the plug-in.
    auth->setCallerHook([this](const QString& uid, const QString& email) {
      if (database) database->setCaller(uid, email);
    });
    auth->attach(identity);
  }
  if (options.cloudApp) cloud::CloudApp::useMessenger(messenger.get());
  // appContainer implies a container even when `container` is false.
  if (options.container || options.appContainer) container = std::make_unique<state::ProviderContainer>();
  if (options.appContainer) containerScope = std::make_unique<state::ScopedAppContainer>(*container);
}

void TestWorld::close() {
  // Each step checks or resets a possibly null member, so close after close, or after a failed
  // open, does nothing further.
  containerScope.reset();
  if (container) {
    container.reset();
    // Lets queued events from the dropped container run before the plug-ins they may reach go
    // away.
    pump(10);
  }
  // The plug-ins go before the messenger they were built on; the messenger's pump then drains
  // replies still queued.
  auth.reset();
  database.reset();
  if (messenger) {
    messenger.reset();
    pump(20);
  }
  identity.reset();
  backend.reset();
  store.reset();
  clockScope.reset();
  if (ownsKeyValueStore_) {
    // Only the world that set the path puts it back.
    KeyValueStore::setInstancePath(QString());
    ownsKeyValueStore_ = false;
  }
}

// Needs an opened world; database is dereferenced without a check.
void TestWorld::actAs(const QString& uid) { database->setCaller(uid); }

void TestWorld::seed(const QString& path, const Value::Map& data) { seedAll({{path, data}}); }

void TestWorld::seedAll(const Docs& docs) {
  // Example: 1000 docs make three commits of 400, 400 and 200 writes.
  for (size_t i = 0; i < docs.size(); i += kSeedChunk) {
    std::vector<plugins::WriteSpec> writes;
    for (size_t j = i; j < std::min(docs.size(), i + kSeedChunk); ++j)
      writes.push_back({plugins::WriteOp::Set, docs[j].first, docs[j].second, {}});
    store->commit(writes, {});
  }
}

void TestWorld::remove(const QString& path) { store->commit({{plugins::WriteOp::Delete, path, {}, {}}}, {}); }

plugins::StoredDocument TestWorld::document(const QString& path) const { return store->get(path); }

Value TestWorld::stored(const QString& path) const {
  const plugins::StoredDocument d = store->get(path);
  return d.exists ? Value(d.data) : Value();
}

std::optional<Value::Map> TestWorld::storedMap(const QString& path) const {
  plugins::StoredDocument d = store->get(path);
  if (!d.exists) return std::nullopt;
  return std::move(d.data);
}

std::vector<QString> TestWorld::idsIn(const QString& collection) const {
  plugins::QuerySpec q;
  q.collection = collection;
  std::vector<QString> out;
  // The spec names only the collection; the ids are sorted so results do not depend on the store's
  // order.
  for (const auto& d : store->query(q)) out.push_back(d.id());
  std::sort(out.begin(), out.end());
  return out;
}

identity::Account TestWorld::makeAccount(const QString& email, const QString& password,
                                           const QString& displayName) {
  if (!identity) throw std::logic_error("this test world has no identity service");
  return identity->createAccount(email, password, displayName);
}

void TestWorld::signIn(const QString& email, const QString& password) {
  // The caller hook may update the database only later, so it polls with runUntil instead of
  // checking at once.
  await(cloud::Auth::instance().signInWithEmailAndPassword(email, password));
  // Assumes the world was opened with identity; identity is not checked here.
  const auto account = identity->accountByEmail(email);
  if (!account) throw std::runtime_error("signed in, but the identity service has no such account");
  if (!runUntil([&] { return database->caller() == account->uid; }))
    throw std::runtime_error("the database never answered the signed-in account");
}

void TestWorld::signOut() {
  await(cloud::Auth::instance().signOut());
  if (!runUntil([&] { return database->caller().isEmpty(); }))
    throw std::runtime_error("the database still answers someone after signing out");
}

}  // namespace zel::test
