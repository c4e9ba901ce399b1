// The three onboarding steps and what each writes into the profile.
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QAbstractItemView>
#include <QComboBox>
#include <QPushButton>
#include <QScrollBar>

#include "app/core/theme.h"
#include "app/screens/auth/auth_gate.h"
#include "app/screens/auth/auth_widgets.h"
#include "app/screens/onboarding/onboarding_pages.h"
#include "app/screens/onboarding/onboarding_screen.h"
#include "signin_fixture.h"
#include "support/test_support.h"

namespace zel::test::signin {
namespace {

using Route = app::AuthGate::Route;

// Each test that calls startAsNewStudent gets a student who is signed in and sitting on the
// onboarding flow. The helper keeps that student's uid so profile() reads back what the pages
// wrote. Tests that build pages directly still call it first, so that uid points at a real
// profile.
class OnboardingTest : public SigninFixture {
 protected:
  // A new student signed in and shown the onboarding flow by the gate.
  app::OnboardingScreen* startAsNewStudent(const Value::Map& extra = {}) {
    // The student starts with onboardingCompleted false, which sends the gate to onboarding after
    // sign-in. Entries in extra are copied over these fields, so {{"heardAbout", "friend"}} seeds
    // a stored choice.
    Value::Map fields{{"onboardingCompleted", false}};
    for (const auto& [k, v] : extra) fields[k] = v;
    uid = addStudent(QStringLiteral("new@school.in"), fields);
    showApp();
    // Each failed wait returns nullptr instead of asserting, because gtest ASSERT macros only work
    // in void functions. Callers therefore wrap the result in ASSERT_TRUE.
    if (!waitForRoute(Route::login)) return nullptr;
    signIn(QStringLiteral("new@school.in"));
    if (!waitForRoute(Route::onboarding)) return nullptr;
    auto* screen = qobject_cast<app::OnboardingScreen*>(gate->body());
    // The screen can be on the gate before its pages exist. Waiting for hasPages() keeps
    // profilePage(), classPage() and heardAboutPage() from being read too early.
    if (!screen || !runUntil([&] { return screen->hasPages(); })) return nullptr;
    return screen;
  }
  // A missing profile document gives an empty map rather than nullopt, so count() checks work
  // either way.
  Value::Map profile() const { return storedMap(QStringLiteral("users/") + uid).value_or(Value::Map{}); }
  QPushButton* button(QWidget* in, const char* name) const { return findIn<QPushButton>(in, QString::fromLatin1(name)); }
  QString title(app::OnboardingScreen* screen) const {
    return findIn<QLabel>(screen, QStringLiteral("pageTitle"))->text();
  }

  // Empty until startAsNewStudent runs. profile() and the re-seeding in the table test both rely
  // on it.
  QString uid;
};

// step() is zero-based: "Step 1 of 3" is step 0, and each accepted "next" moves it up by one.
TEST_F(OnboardingTest, CompletingEveryStepWritesTheAnswersAndRoutesHome) {
  app::OnboardingScreen* screen = startAsNewStudent();
  ASSERT_TRUE(screen);
  EXPECT_EQ(title(screen), QStringLiteral("Step 1 of 3"));
  EXPECT_EQ(findIn<QLabel>(screen, QStringLiteral("rollNo"))->text(), QStringLiteral("SID00042"));
  auto* page1 = screen->profilePage();
  type(page1->ageField()->edit(), QStringLiteral("17"));
  type(page1->mobileField()->edit(), QStringLiteral("9876543210"));
  click(button(page1, "next"));
  ASSERT_TRUE(runUntil([&] { return screen->step() == 1; }));
  EXPECT_EQ(title(screen), QStringLiteral("Step 2 of 3"));

  auto* page2 = screen->classPage();
  // The course is chosen by its item data, not its shown text, so relabelling the rows does not
  // break this line.
  page2->courseBox()->setCurrentIndex(page2->courseBox()->findData(QStringLiteral("NDA")));
  click(button(page2, "next"));
  ASSERT_TRUE(runUntil([&] { return screen->step() == 2; }));

  auto* page3 = screen->heardAboutPage();
  // Choosing the "other" card makes the typed text count. The stored heardAboutOther is trimmed,
  // so "  a teacher " is written as "a teacher".
  QTest::mouseClick(page3->card(QStringLiteral("other")), Qt::LeftButton);
  type(page3->otherField()->edit(), QStringLiteral("  a teacher "));
  click(button(page3, "done"));
  ASSERT_TRUE(waitForRoute(Route::student));

  const Value::Map p = profile();
  // Age is stored as a 64-bit integer, not as the typed string.
  EXPECT_EQ(p.at("age"), Value(int64_t(17)));
  EXPECT_EQ(p.at("mobile").toString(), QStringLiteral("9876543210"));
  EXPECT_EQ(p.at("currentClass").toString(), QStringLiteral("NDA"));
  EXPECT_EQ(p.at("heardAbout").toString(), QStringLiteral("other"));
  EXPECT_EQ(p.at("heardAboutOther").toString(), QStringLiteral("a teacher"));
  EXPECT_EQ(p.at("onboardingCompleted"), Value(true));
  EXPECT_TRUE(p.count(QStringLiteral("onboardingCompletedAt")));
  // The pump gives late analytics calls time to arrive. The count must then be exactly 1, so a
  // second logging of the completion would fail.
  pump(50);
  const auto events = analyticsEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), QStringLiteral("onboarding_complete")), 1);
}

TEST_F(OnboardingTest, SkippingEveryStepWritesOnlyTheCompletion) {
  app::OnboardingScreen* screen = startAsNewStudent();
  ASSERT_TRUE(screen);
  // Snapshot taken before any skip. It holds onboardingCompleted false and whatever the student
  // was seeded with.
  const Value::Map before = profile();
  auto* skip = button(screen, "skip");
  click(skip);
  EXPECT_EQ(screen->step(), 1);
  click(skip);
  EXPECT_EQ(screen->step(), 2);
  // A chosen source is not written by "Skip".
  QTest::mouseClick(screen->heardAboutPage()->card(QStringLiteral("youtube")), Qt::LeftButton);
  // Skip on the last step finishes onboarding, the same as "Done" but without the answers.
  click(skip);
  ASSERT_TRUE(waitForRoute(Route::student));
  Value::Map after = profile();
  EXPECT_EQ(after.at("onboardingCompleted"), Value(true));
  // Both sides drop the completion keys: before has false, after has true plus a timestamp.
  // Everything left must match exactly, so the tapped youtube card must not have added heardAbout.
  after.erase(QStringLiteral("onboardingCompleted"));
  after.erase(QStringLiteral("onboardingCompletedAt"));
  Value::Map expected = before;
  expected.erase(QStringLiteral("onboardingCompleted"));
  EXPECT_EQ(after, expected);
}

TEST_F(OnboardingTest, ProfilePageChecksAgeAndMobileBeforeWriting) {
  app::OnboardingScreen* screen = startAsNewStudent();
  ASSERT_TRUE(screen);
  struct Case {
    const char* age;
    const char* mobile;
    const char* ageError;
    const char* mobileError;
    std::optional<int64_t> storedAge;
    std::optional<QString> storedMobile;
  };
  // The two complaint texts, which are compared word for word.
  const char* ageError = "Enter an age between 5 and 120.";
  const char* mobileError = "Enter a mobile number of 7 to 15 digits.";
  // Age is checked first, and a bad age stops the mobile check (121/123 shows no mobile error).
  // Bounds 5 and 120 are accepted, 7 digits are accepted and 6 are refused. Empty fields pass
  // without being written, and any refusal writes neither field.
  const Case cases[] = {
      {"4", "", ageError, nullptr, std::nullopt, std::nullopt},
      {"121", "123", ageError, nullptr, std::nullopt, std::nullopt},  // the mobile is not looked at
      {"", "123456", nullptr, mobileError, std::nullopt, std::nullopt},
      {"", "", nullptr, nullptr, std::nullopt, std::nullopt},
      {"5", "", nullptr, nullptr, 5, std::nullopt},
      {"120", "1234567", nullptr, nullptr, 120, QStringLiteral("1234567")},
      {"", "9876543210", nullptr, nullptr, std::nullopt, QStringLiteral("9876543210")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.age) + " / " + c.mobile);
    // The profile is re-seeded each round so that age or mobile written by an earlier case cannot
    // show up in this one's stored checks.
    seed(QStringLiteral("users/") + uid, {{"name", "N"}, {"email", "new@school.in"}, {"role", "student"},
                                          {"isActive", true}, {"onboardingCompleted", false}});
    int moved = 0;
    app::UserModel model;
    model.id = uid;
    // A page built on its own, whose advance callback only counts. It is deleted at the end of the
    // round.
    auto* page = new app::OnboardingProfilePage(model, [&moved] { ++moved; });
    page->show();
    type(page->ageField()->edit(), QString::fromLatin1(c.age));
    type(page->mobileField()->edit(), QString::fromLatin1(c.mobile));
    QTest::mouseClick(findIn<QPushButton>(page, QStringLiteral("next")), Qt::LeftButton);
    const bool refused = c.ageError || c.mobileError;
    // Only accepted cases wait for the callback. A refused page never calls it, so waiting would
    // just time out.
    if (!refused) {
      ASSERT_TRUE(runUntil([&] { return moved == 1; }));
    }
    // Gives a late callback or write the chance to appear before the counts and stored values are
    // checked.
    pump(30);
    EXPECT_EQ(moved, refused ? 0 : 1);
    EXPECT_EQ(page->ageField()->error(), c.ageError ? std::optional<QString>(QString::fromUtf8(c.ageError)) : std::nullopt);
    EXPECT_EQ(page->mobileField()->error(),
              c.mobileError ? std::optional<QString>(QString::fromUtf8(c.mobileError)) : std::nullopt);
    const Value::Map p = profile();
    EXPECT_EQ(p.count(QStringLiteral("age")) ? std::optional<int64_t>(p.at("age").toInt()) : std::nullopt, c.storedAge);
    EXPECT_EQ(p.count(QStringLiteral("mobile")) ? std::optional<QString>(p.at("mobile").toString()) : std::nullopt,
              c.storedMobile);
    // Typing clears that field's complaint.
    if (c.ageError) {
      // "0" is typed only to trigger the clearing. Whether it is a valid age is not checked until
      // "next".
      type(page->ageField()->edit(), QStringLiteral("0"));
      EXPECT_FALSE(page->ageField()->error());
    }
    delete page;
  }
  // Only digits can be typed, and at most 15 of them into the mobile field.
  auto* page = screen->profilePage();
  page->ageField()->edit()->clear();
  type(page->ageField()->edit(), QStringLiteral("1a2b"));
  EXPECT_EQ(page->ageField()->text(), QStringLiteral("12"));
  // Dropping the "x" leaves 16 digits. The 15-digit cap keeps the first 15: "98765" +
  // "4321012345".
  type(page->mobileField()->edit(), QStringLiteral("98765x43210123456"));
  EXPECT_EQ(page->mobileField()->text(), QStringLiteral("987654321012345"));
}

TEST_F(OnboardingTest, CoursePageStartsFromTheStoredCourseAndWritesOnlyRealValues) {
  struct Initial {
    std::optional<QString> stored;
    QString selected;
    QString custom;
  };
  // No stored course and a blank one both select nothing. A known course selects its own row. An
  // unknown one is trimmed, selects the __custom__ row and fills the custom field: " B.Com Honours
  // " gives "B.Com Honours".
  const Initial initial[] = {
      {std::nullopt, QString(), QString()},
      {QStringLiteral("  "), QString(), QString()},
      {QStringLiteral("NDA"), QStringLiteral("NDA"), QString()},
      {QStringLiteral(" B.Com Honours "), QStringLiteral("__custom__"), QStringLiteral("B.Com Honours")},
  };
  for (const Initial& c : initial) {
    app::OnboardingClassPage page(c.stored, [] {});
    EXPECT_EQ(page.selected(), c.selected);
    EXPECT_EQ(page.customField()->text(), c.custom);
    // isVisibleTo is used because these pages are never shown, so isVisible() would be false for
    // every child.
    EXPECT_EQ(page.customField()->isVisibleTo(&page), c.selected == QLatin1String("__custom__"));
  }

  app::OnboardingScreen* screen = startAsNewStudent();
  ASSERT_TRUE(screen);
  // An empty custom text, a blank one and the sentinel text itself all still advance, but none of
  // them is written as currentClass.
  for (const char* typed : {"", "   ", "__custom__"}) {
    SCOPED_TRACE(typed);
    int moved = 0;
    app::OnboardingClassPage page(std::nullopt, [&moved] { ++moved; });
    page.show();
    page.courseBox()->setCurrentIndex(page.courseBox()->findData(QStringLiteral("__custom__")));
    type(page.customField()->edit(), QString::fromLatin1(typed));
    QTest::mouseClick(findIn<QPushButton>(&page, QStringLiteral("next")), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return moved == 1; }));
    EXPECT_EQ(profile().count(QStringLiteral("currentClass")), 0u);
  }
}

// The open drop-down shows every course, the last row included, without scrolling: with the
// app's theme the list is padded, which the popup's own height left out.
TEST_F(OnboardingTest, CourseDropDownShowsEveryRowAtOnce) {
  // The list padding that the popup height must cover comes from the theme's style sheet. This
  // test has no TearDown, so the sheet is cleared by hand at the end.
  app::AppTheme::light().apply(*qApp);
  app::OnboardingClassPage page(std::nullopt, [] {});
  page.resize(480, 560);
  page.show();
  QComboBox* box = page.courseBox();
  box->showPopup();
  QAbstractItemView* list = box->view();
  ASSERT_TRUE(runUntil([&] { return list->isVisible(); }));
  pump(50);
  // The last row is the custom entry. It is the one the unpadded height used to push out of view.
  const QModelIndex last = box->model()->index(box->count() - 1, 0);
  EXPECT_EQ(last.data().toString(), QStringLiteral("Other (type your own)"));
  const QRect lastRow = list->visualRect(last);
  // First row at or below the top, last row inside the viewport, and no scroll range: together
  // these mean every row is visible at once.
  EXPECT_GE(list->visualRect(box->model()->index(0, 0)).top(), 0);
  EXPECT_LE(lastRow.bottom(), list->viewport()->height() - 1);
  EXPECT_EQ(list->verticalScrollBar()->maximum(), 0);
  // The app's own sheet: a list below the field (no menu with scroll arrows over it), its
  // window cut to rounded corners, the field's white and a border.
  QStyleOptionComboBox option;
  // initFrom copies the box's state into the option, so the style answers for this box.
  option.initFrom(box);
  // False means a plain list popup, not the menu-style popup that sits over the field with scroll
  // arrows.
  EXPECT_FALSE(box->style()->styleHint(QStyle::SH_ComboBox_Popup, &option, box));
  QWidget* popup = list->window();
  // A mask that leaves out the top-left corner but keeps the centre is what rounded corners look
  // like.
  EXPECT_FALSE(popup->mask().isEmpty());
  EXPECT_FALSE(popup->mask().contains(QPoint(0, 0)));
  EXPECT_TRUE(popup->mask().contains(popup->rect().center()));
  // The popup starts at or below the field's bottom edge; one pixel of slack is allowed.
  EXPECT_GE(popup->geometry().top(), box->mapToGlobal(QPoint(0, box->height())).y() - 1);
  box->hidePopup();
  qApp->setStyleSheet(QString());
}

TEST_F(OnboardingTest, BackDuringASaveIsNotUndoneByItsCompletion) {
  app::OnboardingScreen* screen = startAsNewStudent();
  ASSERT_TRUE(screen);
  // After the skip the flow is on step index 1, the course page.
  click(button(screen, "skip"));
  ASSERT_EQ(screen->step(), 1);
  auto* page2 = screen->classPage();
  page2->courseBox()->setCurrentIndex(page2->courseBox()->findData(QStringLiteral("JEE Main")));
  click(button(page2, "next"));
  // Checked right after the click, so the save is still running while back is pressed.
  ASSERT_TRUE(page2->isSaving());
  // A back request on step 2 steps back rather than closing anything.
  EXPECT_TRUE(pages->handleBack());
  EXPECT_EQ(screen->step(), 0);
  // Once the save ends, the flow must stay on step 0 and must not jump forward. The chosen course
  // is still stored, and the gate stays on onboarding.
  ASSERT_TRUE(runUntil([&] { return !page2->isSaving(); }));
  pump(30);
  EXPECT_EQ(screen->step(), 0);
  EXPECT_EQ(profile().at("currentClass").toString(), QStringLiteral("JEE Main"));
  EXPECT_EQ(gate->route(), Route::onboarding);
}

TEST_F(OnboardingTest, HeardAboutStartsFromTheStoredChoiceAndTogglesOnTap) {
  app::OnboardingScreen* screen = startAsNewStudent({{"heardAbout", "friend"}});
  ASSERT_TRUE(screen);
  auto* page = screen->heardAboutPage();
  EXPECT_TRUE(page->card(QStringLiteral("friend"))->isSelected());
  // Selecting the already chosen card toggles it off, leaving no selection and no card marked.
  page->_select(QStringLiteral("friend"));
  EXPECT_FALSE(page->selected());
  for (const auto& o : app::OnboardingHeardAboutPage::options()) EXPECT_FALSE(page->card(o.key)->isSelected());
  // Stored value that matches no card: none shows selected, "Done" stores it again.
  app::OnboardingHeardAboutPage odd(QStringLiteral("newspaper"), std::nullopt);
  EXPECT_EQ(odd.selected(), QStringLiteral("newspaper"));
  for (const auto& o : app::OnboardingHeardAboutPage::options()) EXPECT_FALSE(odd.card(o.key)->isSelected());
}

}  // namespace
}  // namespace zel::test::signin
