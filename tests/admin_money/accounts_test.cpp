// Students, the user directory and the student sheet: who is listed, what the buttons do, and
// a blocked student whose profile was deleted staying blocked when they come back.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QLabel>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include "app/providers/providers.h"
#include "app/screens/admin/admin_list_body.h"
#include "app/screens/admin/student_detail_sheet.h"
#include "app/screens/admin/students_screen.h"
#include "app/screens/admin/users_directory_screen.h"
#include "app/services/auth_service.h"
#include "app/widgets/admin/account_widgets.h"
#include "money_fixture.h"

namespace zel::test::money {
namespace {

using app::StudentDetailSheet;
using app::StudentsScreen;
using app::UserModel;
using app::UsersDirectoryScreen;

// Builds a bare profile for the static text helpers; the roll number stays unset unless a third
// argument is given.
UserModel user(const char* name, const char* email, std::optional<QString> roll = std::nullopt) {
  UserModel u;
  u.name = name;
  u.email = email;
  u.rollNo = std::move(roll);
  return u;
}

TEST(AccountTexts, SearchLettersSessionsAndSources) {
  // Search finds the query inside the roll number ("0042" in "SID0042") or the email; a query
  // found in neither gives no match.
  EXPECT_TRUE(StudentsScreen::matches(user("Asha", "ASHA@Example.com", QString("SID0042")), "0042"));
  EXPECT_TRUE(StudentsScreen::matches(user("Asha", "ASHA@Example.com"), "ASHA@EX"));
  EXPECT_FALSE(StudentsScreen::matches(user("Asha", "a@b"), "ravi"));
  // The warning names only the first word of the name, so "Ravi Kumar" yields a message starting
  // "Ravi ".
  EXPECT_EQ(StudentsScreen::blockText(user("Cher", "c@d")), "Cher will be sent to the paused screen and cannot take exams until unblocked.");
  EXPECT_EQ(StudentsScreen::blockText(user("Ravi Kumar", "r@d")).left(5), "Ravi ");
  // An empty name gives "?", and a leading space is skipped before the first letter is
  // upper-cased, so " ravi" gives "R".
  EXPECT_EQ(app::avatarLetter(""), "?");
  EXPECT_EQ(app::avatarLetter(" ravi"), "R");

  // Three profiles: no source at all, an empty source, and an unusual one.
  UserModel none = user("A", "a@b");
  UserModel blank = none;
  blank.heardAbout = QString("");
  UserModel odd = none;
  odd.heardAbout = QString("newspaper");
  // The empty-QString filter selects profiles without a source, and unset and empty heardAbout
  // both count as that; a std::nullopt filter selects everyone, and a named filter selects only
  // that exact value.
  for (const UserModel& u : {none, blank}) EXPECT_TRUE(UsersDirectoryScreen::fromSource(u, QString()));
  EXPECT_FALSE(UsersDirectoryScreen::fromSource(odd, QString()));
  EXPECT_FALSE(UsersDirectoryScreen::fromSource(odd, QString("other")));
  EXPECT_TRUE(UsersDirectoryScreen::fromSource(odd, std::nullopt));

  // With no device and an empty version the title falls back to "Unknown device"; with both
  // present they are joined by " · " and the version gets a "v" prefix.
  EXPECT_EQ(StudentDetailSheet::sessionTitle({{"appVersion", ""}}), "Unknown device");
  EXPECT_EQ(StudentDetailSheet::sessionTitle({{"device", "Windows 11"}, {"appVersion", "1.0.21"}}), "Windows 11 · v1.0.21");
  // No fields collapse to a single dash. With fields, the empty region is dropped from the place,
  // the IP is labelled, and the last segment is a dash since nothing more is supplied.
  EXPECT_EQ(StudentDetailSheet::_sessionLine({}), "—");
  EXPECT_EQ(StudentDetailSheet::_sessionLine({{"city", "Pune"}, {"region", ""}, {"country", "India"}, {"ip", "1.2.3.4"}}),
            "Pune, India · IP 1.2.3.4 · —");
}

// Every test starts with the admin account Office, which tests switch to before opening admin
// screens.
class AccountsTest : public MoneyFixture {
 protected:
  void SetUp() override {
    MoneyFixture::SetUp();
    makeUser("office@school.edu", "Office", "admin");
  }
  // Turns profiles into ids so list contents can be compared by QStringList equality, which also
  // checks order.
  static QStringList uids(const QList<UserModel>& users) {
    QStringList out;
    for (const auto& u : users) out << u.id;
    return out;
  }
};

// Administrators are never offered for blocking, in either tab; a student is blocked and
// unblocked through the dialogs; and a blocked student whose profile is deleted comes back
// blocked.
TEST_F(AccountsTest, BlockingDeletingAndComingBack) {
  // Asha is the only student; Office and the inactive "Paused Admin" are admins, so neither tab
  // may count them.
  const QString asha = makeUser("asha@example.com", "Asha Rao");
  // off2 is inactive just as a blocked student is, so a Blocked count of zero shows admins are
  // kept out even when paused.
  seed("users/off2", {{"name", "Paused Admin"}, {"role", "admin"}, {"isActive", false},
                      {"createdAt", Value(Timestamp{1700000500, 0})}});
  switchTo("office@school.edu");
  auto* screen = new StudentsScreen();
  pages->push(screen);
  // Waiting on the Active count first ensures the list has loaded before the Blocked count is
  // read.
  ASSERT_TRUE(runUntil([&] { return screen->tabBar()->tabText(1) == "Active (1)"; }));
  EXPECT_EQ(screen->tabBar()->tabText(0), "Blocked (0)");
  // The screen opens on the Blocked tab (index 0), which is empty and so shows the empty state.
  EXPECT_EQ(screen->tabBar()->currentIndex(), 0);
  ASSERT_TRUE(runUntil([&] { return screen->body()->shown() == "empty"; }));

  screen->setTab(1);
  ASSERT_TRUE(runUntil([&] { return uids(screen->shownStudents()) == QStringList{asha}; }));
  // Finds a named button in the last visible student row, retrying until one appears; it yields
  // nullptr on timeout because the runUntil result is ignored, and each call searches afresh so a
  // pointer from before a rebuild is not reused.
  auto rowButton = [&](const char* name) -> QAbstractButton* {
    QAbstractButton* found = nullptr;
    runUntil([&] {
      for (auto* row : screen->findChildren<QWidget*>("studentRow")) {
        if (row->isVisibleTo(screen)) found = row->findChild<QAbstractButton*>(name);
      }
      return found != nullptr;
    });
    return found;
  };
  ASSERT_TRUE(rowButton("block"));
  rowButton("block")->click();
  ASSERT_TRUE(runUntil([&] { return modalText().contains("Block Asha Rao?"); }));
  EXPECT_TRUE(modalText().contains("Asha will be sent to the paused screen"));
  // Blocking writes two things: isActive false on the profile and a separate blocked/<uid>
  // document.
  ASSERT_TRUE(answer("Block Asha Rao?", "Block"));
  ASSERT_TRUE(waitForToast("Asha Rao blocked."));
  EXPECT_EQ(stored("users/" + asha)["isActive"], Value(false));
  EXPECT_TRUE(exists("blocked/" + asha));
  ASSERT_TRUE(runUntil([&] { return screen->tabBar()->tabText(0) == "Blocked (1)"; }));

  screen->setTab(0);
  ASSERT_TRUE(runUntil([&] { return uids(screen->shownStudents()) == QStringList{asha}; }));
  // The Blocked tab row offers profile deletion.
  ASSERT_TRUE(rowButton("deleteProfile"));
  rowButton("deleteProfile")->click();
  ASSERT_TRUE(runUntil([&] { return modalText().contains("Remove Asha Rao (asha@example.com) from the app?"); }));
  ASSERT_TRUE(answer("Delete profile?", "Delete profile"));
  ASSERT_TRUE(waitForToast("Asha Rao deleted."));
  // Deleting removes the profile but leaves blocked/<uid> in place, which is what the return check
  // depends on.
  EXPECT_FALSE(exists("users/" + asha));
  EXPECT_TRUE(exists("blocked/" + asha));

  // She signs in again: the profile made for her is a paused one.
  switchTo("asha@example.com");
  // Recreating her profile on this sign-in must honour the surviving blocked document and start
  // inactive.
  await(app::AuthService().ensureProfileDoc());
  EXPECT_EQ(stored("users/" + asha)["isActive"], Value(false));
}

TEST_F(AccountsTest, TheDirectoryFiltersBySourceAndSearch) {
  // u1 came from instagram, u2 has an empty source and u3 none; u2 is inactive, so the directory
  // lists blocked students too.
  seedAll({{"users/u1", {{"name", "Ria"}, {"email", "ria@x.com"}, {"role", "student"}, {"isActive", true},
                         {"heardAbout", "instagram"}, {"createdAt", Value(Timestamp{1700000001, 0})}}},
           {"users/u2", {{"name", "Ravi"}, {"email", "ravi@x.com"}, {"role", "student"}, {"isActive", false},
                         {"heardAbout", ""}, {"createdAt", Value(Timestamp{1700000002, 0})}}},
           {"users/u3", {{"name", "Kavya"}, {"email", "k@x.com"}, {"role", "student"}, {"isActive", true},
                         {"createdAt", Value(Timestamp{1700000003, 0})}}}});
  switchTo("office@school.edu");
  auto* screen = new UsersDirectoryScreen();
  pages->push(screen);
  // Three seeded students plus Office from SetUp; unlike the students screen, the directory lists
  // the admin.
  ASSERT_TRUE(runUntil([&] { return screen->shownUsers().size() == 4; }));  // the office too
  // On a wide window the search field, the source chips and the cards start at one edge.
  screen->window()->resize(1280, 720);
  // Lets the layout apply the new width before positions are measured.
  pump(50);
  const auto left = [&](QWidget* w) { return w->mapTo(screen, QPoint(0, 0)).x(); };
  auto* field = screen->findChild<QLineEdit*>();
  ASSERT_TRUE(field);
  // On a 1280 px window the content sits more than 150 px in from the screen's left, and the
  // all-sources chip and the card list share the search field's left edge.
  EXPECT_GT(left(field), 150);
  EXPECT_EQ(left(screen->sourceChip(std::nullopt)), left(field));
  auto* rows = screen->findChild<QWidget*>("adminRows");
  ASSERT_TRUE(rows);
  EXPECT_EQ(left(rows), left(field));
  // The no-source chip keeps u2 and u3 and drops u1; contains is used because Office has no source
  // either and may also be listed.
  screen->sourceChip(QString())->click();
  ASSERT_TRUE(runUntil([&] { return uids(screen->shownUsers()).contains("u2") && uids(screen->shownUsers()).contains("u3") &&
                                    !uids(screen->shownUsers()).contains("u1"); }));
  // Chips are exclusive: checking the no-source chip unchecks the all-sources one.
  EXPECT_TRUE(screen->sourceChip(QString())->isChecked());
  EXPECT_FALSE(screen->sourceChip(std::nullopt)->isChecked());
  // No seeded user came from youtube, so the list shows its empty state with this title.
  screen->sourceChip(QString("youtube"))->click();
  ASSERT_TRUE(runUntil([&] { return screen->body()->shown() == "empty"; }));
  EXPECT_EQ(screen->findChild<QWidget*>("listEmpty")->property("title").toString(), "No users matched.");
  // Back to all sources, then "RAV" must match only Ravi, whose name and email differ in case from
  // the query.
  screen->sourceChip(std::nullopt)->click();
  screen->setSearch("RAV");
  ASSERT_TRUE(runUntil([&] { return uids(screen->shownUsers()) == QStringList{"u2"}; }));
}

// The sheet: grant only what is not held, revoke gives the exam back to the grant list, and a
// reset of an attempt whose exam is gone reports success.
TEST_F(AccountsTest, TheSheetGrantsRevokesAndResets) {
  const QString ria = makeUser("ria@example.com", "Ria Sharma");
  // p1 and p2 are paid with questions; p3 has no questions and f1 is free, so neither of those is
  // offered for a grant.
  seedAll({{"exams/p1", {{"title", "Paid One"}, {"status", "published"}, {"priceInr", 199}, {"questionCount", 2},
                         {"createdAt", Value(Timestamp{1700000001, 0})}}},
           {"exams/p2", {{"title", "Paid Two"}, {"status", "published"}, {"priceInr", 299}, {"questionCount", 2},
                         {"createdAt", Value(Timestamp{1700000002, 0})}}},
           {"exams/p3", {{"title", "Paid Empty"}, {"status", "published"}, {"priceInr", 99}, {"questionCount", 0},
                         {"createdAt", Value(Timestamp{1700000003, 0})}}},
           {"exams/f1", {{"title", "Free"}, {"status", "published"}, {"priceInr", 0}, {"questionCount", 2},
                         {"createdAt", Value(Timestamp{1700000004, 0})}}}});
  // A verified order makes p1 held; a rejected order leaves p2 open to a grant.
  seedOrder("p1", ria, "Ria Sharma", "111111111111", "verified");
  seedOrder("p2", ria, "Ria Sharma", "222222222222", "rejected");
  // An attempt on exam "gone", which has no exam document.
  seed("attempts/gone_" + ria, {{"examId", "gone"}, {"studentId", ria}, {"status", "submitted"},
                                {"startedAt", Value(Timestamp{1700000000, 0})}});
  switchTo("office@school.edu");
  UserModel profile = UserModel::fromDoc(ria, stored("users/" + ria).toMap());
  spawn(StudentDetailSheet::show(pages->top(), profile), "test: sheet");
  ASSERT_TRUE(runUntil([&] { return topModal() && topModal()->findChild<StudentDetailSheet*>(); }));
  auto* sheet = topModal()->findChild<StudentDetailSheet*>();
  // Eligibility depends on her orders, so the count is read only after they load.
  ASSERT_TRUE(runUntil([&] { return container->read(app::studentOrdersProvider(ria)).hasValue(); }));
  ASSERT_TRUE(runUntil([&] { return sheet->eligibleExams().size() == 1; }));
  EXPECT_EQ(sheet->eligibleExams().front().id, "p2");  // the rejected order's exam; p1 is held

  // Revoking the verified access asks, names the student, and frees the exam for a grant.
  QWidget* verifiedRow = nullptr;
  ASSERT_TRUE(runUntil([&] {
    for (auto* row : sheet->findChildren<QWidget*>("sheetRow")) {
      if (row->property("orderId").toString() == "p1_" + ria && row->isVisibleTo(sheet)) verifiedRow = row;
    }
    return verifiedRow != nullptr;
  }));
  verifiedRow->findChild<QToolButton*>("revokeOrder")->click();
  // The dialog quotes the title stored on the order, which seedOrder always sets to "Physics Mock
  // 1", not Paid One's title.
  ASSERT_TRUE(runUntil([&] { return modalText().contains("Ria Sharma will lose access to \"Physics Mock 1\" immediately."); }));
  ASSERT_TRUE(answer("Revoke access?", "Revoke"));
  ASSERT_TRUE(waitForToast("Access revoked."));
  // Revoking deletes the order document, so p1 returns to the eligible list beside p2.
  EXPECT_FALSE(exists("orders/p1_" + ria));
  ASSERT_TRUE(runUntil([&] { return sheet->eligibleExams().size() == 2; }));

  // A grant over the rejected order reads as a grant, whatever reference the order kept.
  button(sheet, "grantAccess")->click();
  ASSERT_TRUE(runUntil([&] { return topModal() && topModal()->findChild<QComboBox*>("grantExam"); }));
  auto* pick = topModal()->findChild<QComboBox*>("grantExam");
  // Combo items hold exam ids as their data.
  pick->setCurrentIndex(pick->findData("p2"));
  ASSERT_TRUE(answer("Grant exam access", "Grant"));
  ASSERT_TRUE(waitForToast("Access granted for Paid Two."));
  ASSERT_TRUE(runUntil([&] {
    for (auto* l : sheet->findChildren<QLabel*>("orderLine")) {
      // The order line must read as an admin grant rather than the rejected payment that the same
      // order id held before.
      if (l->isVisibleTo(sheet) && l->text().startsWith("₹499 · Granted by admin")) return true;
    }
    return false;
  }));

  // The attempt of a deleted exam is reset, and that is a success.
  sheet->tabs()->setCurrentIndex(1);
  QToolButton* reset = nullptr;
  ASSERT_TRUE(runUntil([&] {
    for (auto* b : sheet->findChildren<QToolButton*>("resetAttempt")) {
      if (b->isVisibleTo(sheet)) reset = b;
    }
    return reset != nullptr;
  }));
  reset->click();
  ASSERT_TRUE(answer("Reset attempt?", "Reset"));
  ASSERT_TRUE(waitForToast("Attempt reset."));
  // The attempt document is deleted even though its exam no longer exists.
  EXPECT_FALSE(exists("attempts/gone_" + ria));
}


// A pending payment on the student sheet: Verify asks and unlocks the exam; Reject asks for a
// reason in a field that has the keyboard at once, and stores what was typed.
TEST_F(AccountsTest, TheSheetVerifiesAndRejectsPendingPayments) {
  const QString ria = makeUser("ria@example.com", "Ria Sharma");
  seedPricedExam();
  seed("exams/p2", {{"title", "Paid Two"}, {"status", "published"}, {"priceInr", 299}, {"questionCount", 2},
                    {"createdAt", Value(Timestamp{1700000002, 0})}});
  seedOrder("ex", ria, "Ria Sharma", "401234567890", "pending");
  // A second pending order, on p2, with its own amount and creation time.
  seedOrder("p2", ria, "Ria Sharma", "402222222222", "pending", 299, 1760000100);
  switchTo("office@school.edu");
  // Qt gives keyboard focus only inside the active window, so the window must be active before
  // focus on the reason field can be checked.
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  UserModel profile = UserModel::fromDoc(ria, stored("users/" + ria).toMap());
  spawn(StudentDetailSheet::show(pages->top(), profile), "test: sheet");
  ASSERT_TRUE(runUntil([&] { return topModal() && topModal()->findChild<StudentDetailSheet*>(); }));
  auto* sheet = topModal()->findChild<StudentDetailSheet*>();
  const auto rowOf = [&](const QString& orderId) -> QWidget* {
    for (auto* row : sheet->findChildren<QWidget*>("sheetRow")) {
      if (row->property("orderId").toString() == orderId && row->isVisibleTo(sheet)) return row;
    }
    return nullptr;
  };

  // The wait covers both the pending row and its Verify button.
  ASSERT_TRUE(runUntil([&] { return rowOf("ex_" + ria) && rowOf("ex_" + ria)->findChild<QToolButton*>("verifyOrder"); }));
  rowOf("ex_" + ria)->findChild<QToolButton*>("verifyOrder")->click();
  // The confirmation quotes the order's UTR.
  ASSERT_TRUE(runUntil([&] { return modalText().contains("(UTR 401234567890)"); }));
  ASSERT_TRUE(answer("Verify payment?", "Verify"));
  ASSERT_TRUE(waitForToast("Payment verified — access unlocked."));
  EXPECT_EQ(stored("orders/ex_" + ria)["status"], Value("verified"));
  // After verification the row stays but no longer offers Verify.
  ASSERT_TRUE(runUntil([&] { return rowOf("ex_" + ria) && !rowOf("ex_" + ria)->findChild<QToolButton*>("verifyOrder"); }));

  ASSERT_TRUE(runUntil([&] { return rowOf("p2_" + ria) != nullptr; }));
  rowOf("p2_" + ria)->findChild<QToolButton*>("rejectOrder")->click();
  ASSERT_TRUE(runUntil([&] { return topModal() && topModal()->findChild<QLineEdit*>("rejectReason"); }));
  auto* reason = topModal()->findChild<QLineEdit*>("rejectReason");
  // Typing goes straight into the reason.
  ASSERT_TRUE(runUntil([&] { return QApplication::focusWidget() == reason; })) << (QApplication::focusWidget() ? qPrintable(QApplication::focusWidget()->objectName()) : "no focus");
  // Typing into the focus widget, not into reason directly, proves the keys land there; the stored
  // note is expected without the surrounding spaces.
  QTest::keyClicks(QApplication::focusWidget(), "  Not in the statement ");
  ASSERT_TRUE(answer("Reject payment", "Reject"));
  ASSERT_TRUE(waitForToast("Payment rejected."));
  EXPECT_EQ(stored("orders/p2_" + ria)["status"], Value("rejected"));
  EXPECT_EQ(stored("orders/p2_" + ria)["note"], Value("Not in the statement"));
}

// A school with more exams than the loaded list: the oldest paid exam can still be granted.
TEST_F(AccountsTest, GrantReachesExamsOlderThanTheLoadedList) {
  const QString ria = makeUser("ria@example.com", "Ria Sharma");
  TestWorld::Docs docs;
  // The only paid exam, older than every free one.
  docs.push_back({"exams/old", {{"title", "Oldest Paid"}, {"status", "published"}, {"priceInr", 149}, {"questionCount", 3},
                                {"createdAt", Value(Timestamp{1600000000, 0})}}});
  // 205 free exams, more than the 200 that the loaded list holds, all newer than "old".
  for (int i = 0; i < 205; ++i) {
    docs.push_back({QStringLiteral("exams/free%1").arg(i),
                    {{"title", "Free"}, {"status", "published"}, {"priceInr", 0}, {"questionCount", 1},
                     {"createdAt", Value(Timestamp{1700000000 + i, 0})}}});
  }
  seedAll(docs);
  switchTo("office@school.edu");
  spawn(StudentDetailSheet::show(pages->top(), UserModel::fromDoc(ria, stored("users/" + ria).toMap())), "test: sheet");
  ASSERT_TRUE(runUntil([&] { return topModal() && topModal()->findChild<StudentDetailSheet*>(); }));
  auto* sheet = topModal()->findChild<StudentDetailSheet*>();
  // Both the exam list and her orders must be loaded before eligibility is judged, else an empty
  // result proves nothing.
  ASSERT_TRUE(runUntil([&] { return container->read(app::allExamsProvider).hasValue() &&
                                    container->read(app::studentOrdersProvider(ria)).hasValue(); }));
  // Only free exams are among the loaded ones, so the sheet's own list finds nothing to grant.
  EXPECT_TRUE(sheet->eligibleExams().isEmpty());  // the loaded 200 are all free
  button(sheet, "grantAccess")->click();
  ASSERT_TRUE(runUntil([&] { return modalText().contains("Grant exam access") && topModal()->findChild<QComboBox*>("grantExam"); }));
  auto* pick = topModal()->findChild<QComboBox*>("grantExam");
  // The grant dialog still finds the old paid exam, and only it, labelled with its price.
  ASSERT_EQ(pick->count(), 1);
  EXPECT_EQ(pick->itemText(0), "Oldest Paid (₹149)");
  // Cancel closes the dialog without granting.
  ASSERT_TRUE(answer("Grant exam access", "Cancel"));
}

}  // namespace
}  // namespace zel::test::money
