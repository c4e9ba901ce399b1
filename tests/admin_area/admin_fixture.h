#pragma once
// The admin area's world: the real store behind the real database and authentication
// plug-ins with their rules, an administrator signed in through the app's client, the app's
// provider container, a window holding a page stack, and helpers to seed exams and to answer
// the dialogs the screens open.
#include <gtest/gtest.h>

#include <QString>
#include <memory>

#include "harness/test_world.h"
#include "platform/base/value.h"
#include "support/test_support.h"

namespace zel::ui {
class ModalRoute;
class PageStack;
}  // namespace zel::ui

namespace zel::test {

class AdminFixture : public ::testing::Test, public TestWorld {
 protected:
  void SetUp() override;
  void TearDown() override;

  // createdAt = base + n seconds, so a higher n is newer. `fields` add to or replace the rest.
  static Value::Map examDoc(const QString& title, int n, const Value::Map& fields = {});
  static Timestamp at(int64_t seconds) { return Timestamp{kBase + seconds, 0}; }
  // A student profile (no account); returns its uid.
  QString seedStudent(const QString& uid, const QString& name, bool active = true);

  // Shows the window with `page` as the first page of its stack.
  void showPage(QWidget* page);
  // The open dialog with this object name, once it is open (nullptr after the wait).
  ui::ModalRoute* dialog(const QString& name, int ms = kHangGuardMs);
  // Closes the dialog with the answer.
  void answer(const QString& name, bool yes);
  // The text of the toast or snack bar shown now, or empty.
  QString shownBarText() const;

  static constexpr const char* kPassword = "test-pass-1";
  static constexpr int64_t kBase = 1760000000;

  QString adminUid;
  std::unique_ptr<QWidget> window;
  ui::PageStack* stack = nullptr;
};

}  // namespace zel::test
