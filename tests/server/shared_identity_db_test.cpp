// Many identity services over the server's one shared identity connection, used from many
// threads at once: each service's transactions stay whole (one e-mail, one account), and every
// account made is there for every service to sign in to.
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/identity/identity_service.h"
#include "platform/identity/sqlite_db.h"
#include "server/shared_identity_db.h"

namespace zel::server {
namespace {

TEST(SharedIdentityDatabase, ServicesOnManyThreadsKeepTheirTransactionsWhole) {
  constexpr int kServices = 8, kAccounts = 12;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString file = dir.filePath("identity.sqlite");
  auto shared = std::make_shared<SharedIdentityDatabase>(std::make_unique<identity::SqliteDatabase>(file));
  auto open = [&] {
    identity::IdentityOptions o;
    o.folder = dir.path();
    o.openDatabase = [shared] { return shared->handle(); };
    o.passwordCost = identity::PasswordCost::minimal();
    return std::make_unique<identity::IdentityService>(std::move(o));
  };
  std::vector<std::unique_ptr<identity::IdentityService>> services;
  for (int i = 0; i < kServices; ++i) services.push_back(open());

  // All at once: each its own accounts, and every one the same contested e-mail.
  std::atomic<int> contestedWon{0}, contestedRefused{0}, otherFailures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kServices; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kAccounts; ++k) {
        try {
          services[size_t(i)]->createAccount(QStringLiteral("s%1-%2@school.in").arg(i).arg(k), "pass-word");
        } catch (const CloudException&) {
          ++otherFailures;
        }
        if (k == kAccounts / 2) {
          try {
            services[size_t(i)]->createAccount("everyone@school.in", "pass-word");
            ++contestedWon;
          } catch (const CloudException& e) {
            (e.code() == "email-already-in-use" ? contestedRefused : otherFailures)++;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(otherFailures, 0);
  EXPECT_EQ(contestedWon, 1);
  EXPECT_EQ(contestedRefused, kServices - 1);

  // Each service signs in to another's account, again all at once; each keeps its own caller.
  threads.clear();
  std::atomic<int> signedIn{0};
  for (int i = 0; i < kServices; ++i) {
    threads.emplace_back([&, i] {
      const QString email = QStringLiteral("s%1-0@school.in").arg((i + 1) % kServices);
      try {
        if (services[size_t(i)]->signInWithPassword(email, "pass-word").email == email) ++signedIn;
      } catch (const CloudException&) {
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(signedIn, kServices);
  for (int i = 0; i < kServices; ++i)
    EXPECT_EQ(services[size_t(i)]->currentUser()->email, QStringLiteral("s%1-0@school.in").arg((i + 1) % kServices));
}

}  // namespace
}  // namespace zel::server
