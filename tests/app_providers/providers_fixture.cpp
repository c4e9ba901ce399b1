/*
 * Builds the world each provider test starts from: identity, a provider container and a
 * hand-driven clock, plus an admin account with an active admin profile. Helpers add student
 * accounts with profiles and read the uid the app's auth state shows.
 */
#include "providers_fixture.h"

#include "app/providers/providers.h"

namespace zel::test::providers {

void ProvidersFixture::SetUp() {
  open({.identity = true, .container = true, .manualClock = true});
  const identity::Account admin = makeAccount(QStringLiteral("admin@example.com"), QString::fromLatin1(kPassword), "Admin");
  adminUid = admin.uid;
  seed("users/" + adminUid, {{"name", "Admin"}, {"email", "admin@example.com"}, {"role", "admin"},
                             {"isActive", true}, {"createdAt", Value(at(0))}});
}

QString ProvidersFixture::addStudent(const QString& email, const QString& name, std::optional<bool> isActive) {
  const identity::Account a = makeAccount(email, QString::fromLatin1(kPassword), name);
  // Each student's createdAt is one second later than the one before: the first added is at(100),
  // the second at(101).
  Value::Map profile{{"name", name}, {"email", email}, {"role", "student"}, {"rollNo", "ZEL-" + a.uid.left(4)},
                     {"createdAt", Value(at(100 + studentsAdded++))}};
  // With nullopt, "isActive" is left out of the profile entirely rather than stored as false.
  if (isActive) profile["isActive"] = *isActive;
  seed("users/" + a.uid, profile);
  return a.uid;
}

QString ProvidersFixture::shownUid() {
  const auto user = container->read(app::authStateProvider).valueOrNull();
  // This is empty both while auth state has no value yet and when its value holds no user.
  return user && *user ? (*user)->uid : QString();
}

}  // namespace zel::test::providers
