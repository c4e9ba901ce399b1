// A student's app signed in to a school's server while the administrator pauses the account
// and restores it, from another app on the same server: the student's gate follows the profile
// both ways without a restart, and the home's lists come back with the access.
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <gtest/gtest.h>

#include "app/providers/providers.h"
#include "app/screens/auth/auth_gate.h"
#include "app/services/admin_service.h"
#include "platform/base/key_value_store.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/cloud_app.h"
#include "platform/state/provider_container.h"
#include "platform/ui/motion.h"
#include "platform/ui/page_stack.h"
#include "server_world.h"
#include "support/test_support.h"

namespace zel::test::server {
namespace {


Value::Map profile(const QString& name, const QString& email, const char* role) {
  return {{"name", name}, {"email", email}, {"role", role}, {"isActive", true}, {"rollNo", "SID00042"},
          {"currentClass", "Class 10"}, {"onboardingCompleted", true}, {"createdAt", Value(Timestamp{1700000000, 0})}};
}

class RemotePauseTest : public ::testing::Test, protected ServerSandbox {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openSandbox());
    ui::Motion::setReduced(true);
  }
  void TearDown() override {
    window.reset();
    pump(20);
    containerScope.reset();
    container.reset();
    cloud::CloudApp::useMessenger(nullptr);
    student.reset();
    office.reset();
    closeSandbox();
    ui::Motion::resetReduced();
  }
  bool waitForRoute(app::AuthGate::Route route) {
    return runUntil([&] { return gate && gate->route() == route; }, 90000);
  }

  std::unique_ptr<AppClient> office;
  std::unique_ptr<AppClient> student;
  std::unique_ptr<state::ProviderContainer> container;
  std::unique_ptr<state::ScopedAppContainer> containerScope;
  std::unique_ptr<QWidget> window;
  QPointer<app::AuthGate> gate;
};

// The administrator pauses and restores the student twice, as the students list does (the
// profile and the block marker in one transaction); the gate must follow the profile each time
// and the home's exam list must be live again afterwards.
TEST_F(RemotePauseTest, APausedStudentIsLetInAgainWhenTheAdministratorRestoresAccess) {
  const QString admin = store->account("office@school.in", kPassword, "Office");
  const QString uid = store->account("mina@school.in", kPassword, "Mina");
  store->seed({{"users/" + admin, profile("Office", "office@school.in", "admin")},
               {"users/" + uid, profile("Mina", "mina@school.in", "student")},
               {"exams/ex1",
                {{"title", "Physics Mock"}, {"status", "published"}, {"priceInr", 0}, {"questionCount", 1},
                 {"durationMin", 30}, {"totalMarks", 1.0}, {"passMarks", 1.0}, {"negativeMark", 0.0},
                 {"resultMode", "immediate"}, {"folder", "Class 10"}, {"createdAt", Value(Timestamp{1700000000, 0})}}}});
  // Nothing of the test holds the store open while the server runs: another program's
  // connection is then the last one but the server's, as the console's is.
  store = std::make_unique<Store>(storeDir);
  server->start();

  office = std::make_unique<AppClient>(server->url(), QString(), tmp.filePath("office.token"));
  ASSERT_TRUE(office->waitConnected(true, 60000));
  ASSERT_EQ(office->signIn("office@school.in", kPassword), admin);
  app::AdminService adminService(office->db());

  student = std::make_unique<AppClient>(server->url(), QString(), tmp.filePath("student.token"));
  ASSERT_TRUE(student->waitConnected(true, 60000));
  cloud::CloudApp::useMessenger(&student->messenger);
  container = std::make_unique<state::ProviderContainer>();
  containerScope = std::make_unique<state::ScopedAppContainer>(*container);
  await(cloud::Auth::instance().signInWithEmailAndPassword("mina@school.in", kPassword), 60000);

  window = std::make_unique<QWidget>();
  window->resize(1280, 720);
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  auto* pages = new ui::PageStack;
  layout->addWidget(pages);
  gate = new app::AuthGate;
  pages->push(gate);
  window->show();
  ASSERT_TRUE(waitForRoute(app::AuthGate::Route::student));
  // The home's exam list is open on the server before the pause.
  ASSERT_TRUE(runUntil([&] { return container->read(app::publishedExamsProvider).hasValue(); }, 90000));

  // As the students list writes it: the profile and the block marker in one commit.
  const auto byConsole = [&](bool active) {
    std::vector<plugins::WriteSpec> writes{
        {plugins::WriteOp::Update, "users/" + uid, {{"isActive", active}}, {}}};
    if (active)
      writes.push_back({plugins::WriteOp::Delete, "blocked/" + uid, {}, {}});
    else
      writes.push_back({plugins::WriteOp::Set, "blocked/" + uid, {{"blockedAt", Value(Timestamp{1700000000, 0})}}, {}});
    store->commit(writes);
  };
  const auto byOffice = [&](bool active) { await(adminService.setActive(uid, active), 60000); };
  struct Round {
    const char* who;
    std::function<void(bool)> setActive;
  };
  const Round rounds[] = {{"the office's app", byOffice}, {"the office's app again", byOffice},
                          {"another program on the store file", byConsole},
                          {"another program again", byConsole}};
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.who);
    r.setActive(false);
    ASSERT_TRUE(waitForRoute(app::AuthGate::Route::paused));
    r.setActive(true);
    ASSERT_TRUE(waitForRoute(app::AuthGate::Route::student));
    // The list is listened to again and shows the exam.
    ASSERT_TRUE(runUntil(
        [&] {
          const auto exams = container->read(app::publishedExamsProvider);
          return !exams.hasError() && exams.hasValue() && exams.valueOrNull()->size() == 1;
        },
        90000));
  }
}

}  // namespace
}  // namespace zel::test::server
