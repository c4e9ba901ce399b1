// The SQLite identity store on a full disk (the PostgreSQL build of these cases has no such disk).
#ifndef ZEL_IDENTITY_ON_POSTGRES
#include "identity_fixture.h"
#include "support/quota_vfs.h"

namespace zel::test {
namespace {

// A sign-in writes (the session, the time of the sign-in): on a full disk it fails with the
// same code the document store gives, which the app shows as a full disk rather than as a
// fault of the program, and it succeeds again once there is room, with nothing restarted.
TEST_F(IdentityFixture, ASignInOnAFullDiskSaysResourceExhaustedAndWorksOnceThereIsRoom) {
  quota_vfs::install();
  quota_vfs::setQuota(-1);
  service.reset();
  service = open();  // opened through the quota layer
  service->createAccount("full@example.org", "s3cret-pass");
  service->signOut();

  quota_vfs::setQuota(quota_vfs::used());  // not one more byte
  EXPECT_EQ(codeOf([&] { service->signInWithPassword("full@example.org", "s3cret-pass"); }), "resource-exhausted");
  EXPECT_GT(quota_vfs::refusals(), 0);

  quota_vfs::setQuota(-1);
  EXPECT_EQ(codeOf([&] { service->signInWithPassword("full@example.org", "s3cret-pass"); }), "");
  ASSERT_TRUE(service->currentUser());
}

}  // namespace
}  // namespace zel::test
#endif
