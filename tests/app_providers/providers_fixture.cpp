#include "providers_fixture.h"

#include <algorithm>

#include "app/providers/providers.h"
#include "platform/base/errors.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/cloud_app.h"

namespace zel::test::providers {

Value SwitchableBackend::aggregate(const plugins::QuerySpec& q, plugins::AggregateKind kind, const QString& field) {
  ++aggregates;
  if (failAggregates)
    throw CloudException(QStringLiteral("unavailable"), QStringLiteral("The store is unavailable (test)."));
  return inner_->aggregate(q, kind, field);
}

app::Clock::Cancel ManualClock::schedule(std::chrono::milliseconds delay, std::function<void()> fire) {
  auto e = std::make_shared<Entry>();
  e->delay = delay.count();
  e->due = now_ + e->delay;
  e->fire = std::move(fire);
  entries_.push_back(e);
  return [e] { e->done = true; };
}

void ManualClock::advance(std::chrono::milliseconds by) {
  const int64_t until = now_ + by.count();
  for (;;) {
    std::shared_ptr<Entry> next;
    for (const auto& e : entries_) {
      if (!e->done && e->due <= until && (!next || e->due < next->due)) next = e;
    }
    if (!next) break;
    now_ = next->due;
    next->done = true;
    next->fire();
  }
  now_ = until;
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->done; }), entries_.end());
}

std::vector<int64_t> ManualClock::pendingDelays() const {
  std::vector<int64_t> out;
  for (const auto& e : entries_) {
    if (!e->done) out.push_back(e->delay);
  }
  return out;
}

void ProvidersFixture::SetUp() {
  ASSERT_TRUE(dir.isValid());
  clockScope = std::make_unique<app::ScopedClock>(clock);
  store = plugins::EmbeddedBackend::open(dir.filePath(QStringLiteral("store.db")));
  backend = std::make_shared<SwitchableBackend>(store);

  identity::IdentityOptions o;
  o.folder = dir.filePath(QStringLiteral("identity"));
  o.passwordCost = identity::PasswordCost::minimal();
  identity = std::make_shared<identity::IdentityService>(o);

  messenger = std::make_unique<engine::Messenger>();
  database = std::make_unique<plugins::DatabasePlugin>(messenger.get(), backend);
  auth = std::make_unique<plugins::AuthPlugin>(messenger.get());
  // As in the host: whoever is signed in is the one the database answers.
  auth->setCallerHook([this](const QString& uid) { database->setCaller(uid); });
  auth->attach(identity);
  cloud::CloudApp::useMessenger(messenger.get());

  const identity::Account admin = identity->createAccount(QStringLiteral("admin@example.com"), kPassword, "Admin");
  adminUid = admin.uid;
  seed("users/" + adminUid, {{"name", "Admin"}, {"email", "admin@example.com"}, {"role", "admin"},
                             {"isActive", true}, {"createdAt", Value(at(0))}});
  container = std::make_unique<state::ProviderContainer>();
}

void ProvidersFixture::TearDown() {
  container.reset();
  pump(10);
  auth.reset();
  database.reset();
  messenger.reset();
  pump(20);
  identity.reset();
  backend.reset();
  store.reset();
  clockScope.reset();
}

void ProvidersFixture::seed(const QString& path, const Value::Map& data) {
  store->commit({{plugins::WriteOp::Set, path, data, {}}}, {});
}

void ProvidersFixture::remove(const QString& path) { store->commit({{plugins::WriteOp::Delete, path, {}, {}}}, {}); }

QString ProvidersFixture::addStudent(const QString& email, const QString& name, std::optional<bool> isActive) {
  const identity::Account a = identity->createAccount(email, kPassword, name);
  Value::Map profile{{"name", name}, {"email", email}, {"role", "student"}, {"rollNo", "ZEL-" + a.uid.left(4)},
                     {"createdAt", Value(at(100 + studentsAdded++))}};
  if (isActive) profile["isActive"] = *isActive;
  seed("users/" + a.uid, profile);
  return a.uid;
}

void ProvidersFixture::signIn(const QString& email) {
  await(cloud::Auth::instance().signInWithEmailAndPassword(email, kPassword));
  const auto account = identity->accountByEmail(email);
  ASSERT_TRUE(account);
  ASSERT_TRUE(runUntil([&] { return database->caller() == account->uid; }));
}

void ProvidersFixture::signOut() {
  await(cloud::Auth::instance().signOut());
  ASSERT_TRUE(runUntil([&] { return database->caller().isEmpty(); }));
}

QString ProvidersFixture::shownUid() {
  const auto user = container->read(app::authStateProvider).valueOrNull();
  return user && *user ? (*user)->uid : QString();
}

}  // namespace zel::test::providers
