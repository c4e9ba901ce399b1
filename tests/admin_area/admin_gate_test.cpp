// An administrator's way in and out: the gate shows the admin home, whose Sign out leads back
// to the login.
#include <QToolButton>

#include "admin_fixture.h"
#include "app/screens/admin/admin_home.h"
#include "app/screens/admin/admin_routes.h"
#include "app/screens/auth/auth_gate.h"
#include "app/screens/auth/home_routes.h"
#include "platform/ui/modal.h"

namespace zel::test {
namespace {

using Route = app::AuthGate::Route;

class AdminGateTest : public AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    app::installAdminArea();
  }
  void TearDown() override {
    app::setAdminHomeFactory({});
    AdminFixture::TearDown();
  }
};

TEST_F(AdminGateTest, TheGateShowsTheAdminHomeWhoseSignOutLeadsToTheLogin) {
  auto* gate = new app::AuthGate;
  showPage(gate);
  ASSERT_TRUE(runUntil([&] { return gate->route() == Route::admin; }));
  ASSERT_TRUE(qobject_cast<app::AdminHome*>(gate->body()));

  QToolButton* signOut = nullptr;
  ASSERT_TRUE(runUntil([&] { return (signOut = gate->findChild<QToolButton*>(QStringLiteral("signOutButton"))); }));
  signOut->click();
  answer(QStringLiteral("signOutDialog"), true);
  ASSERT_TRUE(runUntil([&] { return gate->route() == Route::login; }));
}

}  // namespace
}  // namespace zel::test
