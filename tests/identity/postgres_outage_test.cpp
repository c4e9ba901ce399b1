// What only a database over the network can do: go away for a while. Built into the PostgreSQL
// run of the identity cases alone.
#include "identity_fixture.h"

#ifdef ZEL_IDENTITY_ON_POSTGRES

namespace zel::test {
namespace {

TEST_F(IdentityFixture, ADatabaseOutageAnswersUnavailableAndTheStoreRecoversByItself) {
  const identity::Account a = service->createAccount("kiran@example.org", "s3cret-pass");
  QString error;
  PgCluster* cluster = PgCluster::shared(&error);
  ASSERT_TRUE(cluster);
  ASSERT_TRUE(cluster->kill(&error)) << error.toStdString();
  EXPECT_EQ(codeOf([&] { service->signInWithPassword("kiran@example.org", "s3cret-pass"); }), "unavailable");
  EXPECT_EQ(codeOf([&] { service->createAccount("late@example.org", "s3cret-pass"); }), "unavailable");
  EXPECT_FALSE(service->currentUser());

  ASSERT_TRUE(cluster->start(&error)) << error.toStdString();
  // The same service, no reopening: the next call connects afresh.
  EXPECT_EQ(service->signInWithPassword("kiran@example.org", "s3cret-pass").uid, a.uid);
  EXPECT_EQ(codeOf([&] { service->createAccount("late@example.org", "s3cret-pass"); }), "");
}

}  // namespace
}  // namespace zel::test

#endif
