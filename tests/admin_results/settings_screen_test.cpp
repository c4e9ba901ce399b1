/*
 * Drives the admin settings screen through the admin fixture: the administrator's password change
 * against the real identity service, the app-update card that loads and publishes the
 * settings/appMeta document, and the payment form that writes settings/app. Each test opens a
 * fresh screen with open(), types into the screen's own edits, clicks buttons found by object
 * name, and waits for the toast or stored document that answers. The stored map is seeded as
 * appMeta before opening wherever a test needs earlier update info to load.
 */
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "app/screens/admin/app_update_card.h"
#include "app/screens/admin/settings_screen.h"
#include "platform/base/errors.h"

namespace zel::test::adminresults {
namespace {

using app::AppUpdateCard;
using app::SettingsScreen;

class SettingsScreenTest : public AdminFixture {
 protected:
  void open() {
    // A new screen on each call; card() and the edit accessors then reach the one on display.
    page = new SettingsScreen;
    showPage(page);
  }
  AppUpdateCard* card() const { return page->updateCard(); }
  // The update info the card should load back; its links must survive a publish that changes only
  // the version.
  const Value::Map stored{{"latestVersion", "1.0.14"},
                          {"apkUrl", "https://get.zelvano.example/zelvano.apk"},
                          {"exeUrl", "/downloads/ZelvanoSetup.exe"},
                          {"forceUpdate", false},
                          {"notes", "Faster results"}};
  SettingsScreen* page = nullptr;
};

// The administrator's own password, through the real identity: the checks before asking, a
// wrong current password (fields kept), and a change (fields emptied, the new one signs in).
TEST_F(SettingsScreenTest, PasswordChangeChecksAsksAndClears) {
  open();
  auto* current = page->currentPasswordEdit();
  auto* next = page->newPasswordEdit();
  auto* update = find<QPushButton>(QStringLiteral("updatePassword"));
  ASSERT_TRUE(current && next && update);
  // Each refused case must leave both fields as typed, so a retry needs no retyping. The cases run
  // from checks made before asking (empty current password, short new one) to the identity
  // service's own answer (wrong current password).
  struct Case {
    const char* current;
    const char* next;
    const char* toast;
  } refused[] = {
      {"", "brand-new-9", "Enter your current password."},
      {kPassword, "short", "New password must be at least 6 characters."},
      {"not-my-password", "brand-new-9", "Current password is incorrect."},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.toast);
    current->setText(QString::fromLatin1(c.current));
    next->setText(QString::fromLatin1(c.next));
    click(update);
    // Ten seconds because the last case waits on the identity service; toastText shows what
    // appeared instead.
    ASSERT_TRUE(waitForToast(QString::fromUtf8(c.toast), 10000)) << toastText().toStdString();
    EXPECT_EQ(current->text(), QString::fromLatin1(c.current));
    EXPECT_EQ(next->text(), QString::fromLatin1(c.next));
  }
  current->setText(QString::fromLatin1(kPassword));
  next->setText(QStringLiteral("brand-new-9"));
  click(update);
  ASSERT_TRUE(waitForToast(QStringLiteral("Password updated."), 10000)) << toastText().toStdString();
  // Only an accepted change empties both fields.
  EXPECT_EQ(current->text(), QString());
  EXPECT_EQ(next->text(), QString());
  // Signing in with the new password shows the change reached the identity service, not just the
  // screen.
  TestWorld::signOut();
  EXPECT_NO_THROW(signIn(QString::fromLatin1(kAdminEmail), QStringLiteral("brand-new-9")));

  // Error codes the screen translates; a code with no sentence of its own, such as internal, falls
  // back to the raw code after "Failed: ".
  const std::pair<const char*, const char*> codes[] = {
      {"weak-password", "New password is too weak (min 6 characters)."},
      {"requires-recent-login", "For security, sign out and sign in again, then retry the password change."},
      {"network-request-failed", "Network error — check your connection."},
      {"internal", "Failed: internal"},
  };
  for (const auto& [code, text] : codes)
    EXPECT_EQ(SettingsScreen::passwordErrorText(std::make_exception_ptr(CloudException(code))), QString::fromUtf8(text));
}

TEST_F(SettingsScreenTest, FailedLoadOffersNoFormSoNothingEmptyIsPublished) {
  seed("settings/appMeta", stored);
  // With reads failing, the card must end in the failed phase and hide publishing, so an empty
  // form can never overwrite the stored update info.
  backend->failReads = true;
  open();
  ASSERT_TRUE(runUntil([&] { return card()->phase() == AppUpdateCard::Phase::failed; }));
  EXPECT_TRUE(waitForToast("Could not load the current update info."));
  EXPECT_FALSE(find<QPushButton>("publishUpdate")->isVisible());

  backend->failReads = false;
  // Retry reloads once reads work again; the fields then match the seeded document.
  click(find<QPushButton>("updateRetry"));
  ASSERT_TRUE(runUntil([&] { return card()->phase() == AppUpdateCard::Phase::ready; }));
  EXPECT_EQ(card()->versionEdit()->text(), "1.0.14");
  EXPECT_EQ(card()->exeEdit()->text(), "/downloads/ZelvanoSetup.exe");

  // Publishing what was loaded keeps the links.
  card()->versionEdit()->setText("1.0.15");
  click(find<QPushButton>("publishUpdate"));
  EXPECT_TRUE(waitForToast("Published. Users on older versions will see the update dialog."));
  const auto doc = document("settings/appMeta");
  EXPECT_EQ(doc.field("latestVersion"), Value("1.0.15"));
  EXPECT_EQ(doc.field("exeUrl"), Value("/downloads/ZelvanoSetup.exe"));
  EXPECT_EQ(doc.field("apkUrl"), Value("https://get.zelvano.example/zelvano.apk"));
}

TEST_F(SettingsScreenTest, ForcingAsksFirstAndALowerVersionIsNeverForced) {
  seed("settings/appMeta", stored);
  // The forced-update check compares against this version; it is cleared at the end of the test.
  QCoreApplication::setApplicationVersion("1.0.14");
  open();
  ASSERT_TRUE(runUntil([&] { return card()->phase() == AppUpdateCard::Phase::ready; }));
  card()->forceSwitch()->setChecked(true);

  // Not newer than the running app: refused before any question.
  click(find<QPushButton>("publishUpdate"));
  EXPECT_TRUE(waitForToast("A forced update must name a version newer than the one running here (1.0.14)."));
  EXPECT_EQ(dialogButton("Force update"), nullptr);

  card()->versionEdit()->setText("1.0.20");
  click(find<QPushButton>("publishUpdate"));
  ASSERT_TRUE(runUntil([&] { return dialogButton("Cancel") != nullptr; }));
  click(dialogButton("Cancel"));
  // Gives any write time to land, so an unchanged forceUpdate shows that Cancel published nothing.
  pump(100);
  EXPECT_EQ(document("settings/appMeta").field("forceUpdate"), Value(false));

  click(find<QPushButton>("publishUpdate"));
  ASSERT_TRUE(runUntil([&] { return dialogButton("Force update") != nullptr; }));
  click(dialogButton("Force update"));
  EXPECT_TRUE(waitForToast("Published. Users on older versions will see the update dialog."));
  EXPECT_EQ(document("settings/appMeta").field("forceUpdate"), Value(true));
  EXPECT_EQ(document("settings/appMeta").field("latestVersion"), Value("1.0.20"));
  QCoreApplication::setApplicationVersion(QString());
}

TEST_F(SettingsScreenTest, UpiIdsAndPayeesAreCheckedBeforeSaving) {
  // A one-character name before the @ and an underscore after it are refused, while an underscore
  // and dot before the @ and a dash after it pass; a blank payee, or one with & or %, is refused.
  // Only the last case saves.
  struct Case {
    const char* upi;
    const char* payee;
    const char* toast;
  } cases[] = {
      {"a@okaxis", "School", "Enter a valid UPI ID (e.g. yourname@okaxis) — letters, numbers, dots and dashes only."},
      {"school@ok_axis", "School", "Enter a valid UPI ID (e.g. yourname@okaxis) — letters, numbers, dots and dashes only."},
      {"sch ool@okaxis", "School", "Enter a valid UPI ID (e.g. yourname@okaxis) — letters, numbers, dots and dashes only."},
      {"school@okaxis", "  ", "Enter the payee name shown in UPI apps."},
      {"school@okaxis", "A & B", "Payee name cannot contain & or %."},
      {"green_field.1@ok-axis", " Greenfield ", "Saved."},
  };
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upi);
    page->upiIdEdit()->setText(QString::fromUtf8(c.upi));
    page->payeeEdit()->setText(QString::fromUtf8(c.payee));
    click(find<QPushButton>("saveUpi"));
    EXPECT_TRUE(waitForToast(QString::fromUtf8(c.toast)));
  }
  // The payee is stored trimmed: " Greenfield " becomes Greenfield.
  EXPECT_EQ(document("settings/app").field("upiId"), Value("green_field.1@ok-axis"));
  EXPECT_EQ(document("settings/app").field("upiName"), Value("Greenfield"));
}

}  // namespace
}  // namespace zel::test::adminresults
