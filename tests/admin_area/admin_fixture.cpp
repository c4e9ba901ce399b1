/*
 * Builds the admin tests' shared setup: an open test world with an administrator account, a seeded
 * profile and a signed-in client, plus helpers for seeding data, showing a page and answering
 * dialogs.
 */
#include "admin_fixture.h"

#include <QVBoxLayout>

#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"
#include "tests/harness/snack_bar_probe.h"

namespace zel::test {

void AdminFixture::SetUp() {
  open({.identity = true, .keyValueStore = true, .container = true, .appContainer = true, .manualClock = true});
  const identity::Account admin = makeAccount(QStringLiteral("admin@example.com"), QString::fromLatin1(kPassword), "Admin");
  adminUid = admin.uid;
  // The profile's role "admin" is what marks this account as the administrator, and it is seeded
  // before sign-in.
  seed(QStringLiteral("users/") + adminUid,
       {{"name", "Admin"}, {"email", "admin@example.com"}, {"role", "admin"}, {"isActive", true}});
  signIn(QStringLiteral("admin@example.com"), QString::fromLatin1(kPassword));
}

void AdminFixture::TearDown() {
  // The window and its pages are destroyed first, while the world they use is still open.
  window.reset();
  close();
}

Value::Map AdminFixture::examDoc(const QString& title, int n, const Value::Map& fields) {
  Value::Map exam{{"title", title},           {"status", "draft"},     {"priceInr", 0},
                  {"questionCount", 0},        {"durationMin", 30},     {"totalMarks", 100},
                  {"resultMode", "immediate"}, {"createdAt", Value(at(n))}};
  // Caller fields overwrite the defaults key by key: examDoc("A", 5, {{"status", "published"}})
  // gives a published exam created at kBase + 5.
  for (const auto& [k, v] : fields) exam[k] = v;
  return exam;
}

QString AdminFixture::seedStudent(const QString& uid, const QString& name, bool active) {
  seed(QStringLiteral("users/") + uid, {{"name", name}, {"role", "student"}, {"isActive", active}});
  return uid;
}

void AdminFixture::showPage(QWidget* page) {
  window = std::make_unique<QWidget>();
  window->resize(1100, 800);
  // The layout and the page stack are children of the window, so resetting `window` also deletes
  // them and the pushed page.
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  stack = new ui::PageStack(window.get());
  layout->addWidget(stack);
  stack->push(page);
  window->show();
}

ui::ModalRoute* AdminFixture::dialog(const QString& name, int ms) {
  ui::ModalRoute* found = nullptr;
  // Polls until a matching dialog that is still open appears; if the wait ends first, `found`
  // stays nullptr.
  runUntil(
      [&] {
        for (ui::ModalRoute* r : ui::ModalRoute::openRoutes(window.get()))
          if (r->objectName() == name && !r->isFinished()) found = r;
        return found != nullptr;
      },
      ms);
  return found;
}

void AdminFixture::answer(const QString& name, bool yes) {
  ui::ModalRoute* route = dialog(name);
  // A missing dialog fails the test and returns here, naming the dialog that was expected.
  ASSERT_TRUE(route) << name.toStdString();
  route->finish(yes);
}

QString AdminFixture::shownBarText() const {
  return shownSnackBarText(window.get());
}

}  // namespace zel::test
