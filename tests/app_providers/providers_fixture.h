#pragma once
// The app's providers over the real plug-ins (see harness/test_world.h): the signed-in
// account is the database's caller, the services reach both through the default cloud app,
// refreshes follow a hand-driven clock, and each test has a fresh provider container.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "harness/test_world.h"
#include "support/test_support.h"

namespace zel::test::providers {

class ProvidersFixture : public ::testing::Test, public TestWorld {
 protected:
  void SetUp() override;
  void TearDown() override { close(); }

  // An account with a matching student profile; returns the uid.
  QString addStudent(const QString& email, const QString& name, std::optional<bool> isActive = true);
  // Signs in through the app's authentication client and waits until the app sees it.
  void signIn(const QString& email) { TestWorld::signIn(email, QString::fromLatin1(kPassword)); }
  // The uid the app's auth state shows, or empty.
  QString shownUid();

  // Waits until the provider's state satisfies pred.
  template <typename P>
  bool waitFor(const P& provider, std::function<bool(const typename P::State&)> pred, int ms = kHangGuardMs) {
    return runUntil([&] { return pred(container->read(provider)); }, ms);
  }

  static constexpr char kPassword[] = "test-pass-1";
  static Timestamp at(int64_t seconds) { return Timestamp{1700000000 + seconds, 0}; }

  QString adminUid;
  int studentsAdded = 0;  // each profile is a second newer than the one before
};

}  // namespace zel::test::providers
