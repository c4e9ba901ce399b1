// Onboarding writes into the profile, analytics events with the remembered user, and the device
// label of the session records.
#include "accounts_fixture.h"
#include "app/core/device_label_io.h"
#include "app/services/app_analytics.h"
#include "app/services/onboarding_service.h"
#include "app/services/state_error.h"
#include "platform/cloud/auth.h"
#include "support/test_support.h"

namespace zel::test::accounts {
namespace {

using app::AppAnalytics;
using app::OnboardingService;

// Each test starts with a signed-in account whose profile holds a known name, role and isActive.
// Expected documents can therefore be built from that starting state.
class Onboarding : public AccountsFixture {
 protected:
  void SetUp() override {
    AccountsFixture::SetUp();
    uid = createAccount("asha@example.org").uid;
    // The sign-in must follow the account's creation. Onboarding writes need a signed-in user, as
    // the test at 91 shows.
    await(cloud::Auth::instance().signInWithEmailAndPassword("asha@example.org", kPassword));
    resetProfile();
  }
  // Re-seeds the profile to the same three keys. Table-driven tests call it before each case so
  // that one case's writes cannot leak into the next.
  void resetProfile() { seed(path(), {{"name", "Asha"}, {"role", "student"}, {"isActive", true}}); }
  QString path() const { return "users/" + uid; }
  QString uid;
};

// saveProfilePage keeps an age only in 5..120 and a mobile only when it is non-blank after
// trimming. A call where nothing qualifies makes no write at all.
TEST_F(Onboarding, ProfilePageWritesOnlyQualifyingAnswers) {
  struct Case {
    const char* name;
    std::optional<int64_t> age;
    std::optional<QString> mobile;
    Value::Map written;
  };
  // For example, the last case has age 121, which is refused, and mobile "  98 76 54  ", which is
  // trimmed at both ends. So only mobile "98 76 54" is written.
  const std::vector<Case> cases = {
      {"too young and a blank mobile", 4, QString("   "), {}},
      {"nothing given", std::nullopt, std::nullopt, {}},
      {"youngest age", 5, std::nullopt, {{"age", 5}}},
      {"oldest age with a mobile", 120, QString("98765"), {{"age", 120}, {"mobile", "98765"}}},
      {"too old; mobile trimmed, inner spaces kept", 121, QString("  98 76 54  "), {{"mobile", "98 76 54"}}},
  };
  OnboardingService onboarding;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetProfile();
    const auto before = document(path());
    await(onboarding.saveProfilePage(c.age, c.mobile));
    const auto after = document(path());
    // The expected data is the old profile with just the written keys laid over it. This proves
    // the page merges into the profile instead of replacing it.
    Value::Map expected = before.data;
    for (const auto& [k, v] : c.written) expected[k] = v;
    EXPECT_EQ(after.data, expected);
    // updateTime changes exactly when something was written. An unchanged time for the empty cases
    // shows that no write reached the store.
    EXPECT_EQ(after.updateTime != before.updateTime, !c.written.empty());
  }
}

// The class page and the heard-about page merge trimmed text into the profile. heardAboutOther is
// written only for source "other" with non-blank text.
TEST_F(Onboarding, ClassAndHeardAboutPagesMergeTrimmedAnswers) {
  OnboardingService onboarding;
  await(onboarding.saveClassPage("  Class 10  "));
  EXPECT_EQ(document(path()).field("currentClass"), Value("Class 10"));
  EXPECT_EQ(document(path()).field("name"), Value("Asha")) << "merge keeps the other keys";

  struct Case {
    const char* name;
    QString source;
    std::optional<QString> other;
    Value heardAboutOther;  // null: absent
  };
  // A listed source such as "youtube" ignores any free text. "other" with blank text writes no
  // heardAboutOther key.
  const std::vector<Case> cases = {
      {"other with a text", "other", QString("  my teacher "), Value("my teacher")},
      {"other with a blank text", "other", QString("   "), Value()},
      {"a listed source ignores the text", "youtube", QString("a video"), Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetProfile();
    await(onboarding.saveHeardAboutPage(c.source, c.other));
    EXPECT_EQ(document(path()).field("heardAbout"), Value(c.source));
    // has() is checked separately from field(), because a null Value stands for an absent key in
    // the expected column.
    EXPECT_EQ(document(path()).has("heardAboutOther"), !c.heardAboutOther.isNull());
    EXPECT_EQ(document(path()).field("heardAboutOther"), c.heardAboutOther);
  }
  // Choosing another source later leaves the earlier free text in place.
  await(onboarding.saveHeardAboutPage("other", QString("fair")));
  // The single-argument call writes only heardAbout. It does not delete the earlier
  // heardAboutOther, so "fair" survives.
  await(onboarding.saveHeardAboutPage("friend"));
  EXPECT_EQ(document(path()).field("heardAbout"), Value("friend"));
  EXPECT_EQ(document(path()).field("heardAboutOther"), Value("fair"));
}

// While signed out, calls whose answers all fail the filters complete quietly because there is
// nothing to write. Any real write throws StateError.
TEST_F(Onboarding, WritesNeedASignedInUserUnlessThereIsNothingToWrite) {
  await(cloud::Auth::instance().signOut());
  OnboardingService onboarding;
  await(onboarding.saveClassPage("   "));
  // Age 3 is below the minimum of 5 and the mobile is blank, so nothing qualifies.
  await(onboarding.saveProfilePage(3, QString(" ")));
  // try/catch is used instead of EXPECT_THROW so that the exception's message can be compared with
  // kNoSignedInUser.
  try {
    await(onboarding.saveClassPage("Class 9"));
    ADD_FAILURE() << "a write without a user must fail";
  } catch (const app::StateError& e) {
    EXPECT_EQ(e.message(), OnboardingService::kNoSignedInUser);
  }
  EXPECT_THROW(await(onboarding.markCompleted()), app::StateError);
  // The refused write left the profile untouched. path() still names the fixture's account after
  // sign-out.
  EXPECT_FALSE(document(path()).has("currentClass"));
}

TEST_F(Onboarding, CompletionIsMarkedAndLoggedWithTheUser) {
  captureAnalytics();
  // The user is set first so that the completion event carries its user_id and role.
  await(AppAnalytics::setUser(uid, "student"));
  OnboardingService onboarding;
  await(onboarding.markCompleted());
  const auto profile = document(path());
  EXPECT_EQ(profile.field("onboardingCompleted"), Value(true));
  EXPECT_TRUE(profile.field("onboardingCompletedAt").isTimestamp());
  const auto events = loggedEvents("onboarding_complete");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Value::Map{{"user_id", uid}, {"role", "student"}, {"final_step", 3}}));
  // The type is checked separately from the map equality above: final_step must be stored as an
  // integer.
  EXPECT_TRUE(events[0].at("final_step").isInt());
}

using Analytics = AccountsFixture;

// Events take whatever user is remembered when they are logged. Before any setUser an event has
// only its own parameters. After setUser("u7", "") it gains user_id but no role. After the admin
// call it has both. After clearUser it has neither.
TEST_F(Analytics, EventsCarryTheRememberedUserAndTypedParameters) {
  captureAnalytics();
  await(AppAnalytics::examView("e1", true));
  await(AppAnalytics::setUser("u7", ""));
  await(AppAnalytics::examSubmit(true, "e2"));
  await(AppAnalytics::setUser("u7", "admin"));
  await(AppAnalytics::paymentVerify("e3", "verified"));
  await(AppAnalytics::clearUser());
  await(AppAnalytics::signUp("google"));

  EXPECT_EQ(loggedEvents("exam_view").at(0), (Value::Map{{"exam_id", "e1"}, {"is_free", true}}));
  const Value::Map submit = loggedEvents("exam_submit").at(0);
  // No role key appears here because the remembered role was empty at that point.
  EXPECT_EQ(submit, (Value::Map{{"user_id", "u7"}, {"exam_id", "e2"}, {"auto_submitted", true}}));
  EXPECT_TRUE(submit.at("auto_submitted").isBool());
  EXPECT_EQ(loggedEvents("payment_verify").at(0),
            (Value::Map{{"user_id", "u7"}, {"role", "admin"}, {"exam_id", "e3"}, {"outcome", "verified"}}));
  EXPECT_EQ(loggedEvents("sign_up").at(0), (Value::Map{{"method", "google"}}));

  // The user calls reach the back end in order; clearing sets no role.
  std::vector<std::pair<QString, Value>> userCalls;
  // The analytics capture records every back-end call. Dropping logEvent leaves only the
  // user-identity calls, in order.
  for (const auto& c : analytics) {
    if (c.method != QLatin1String("logEvent")) userCalls.push_back({c.method, c.args});
  }
  // Five calls: each of the two setUser calls sends setUserId then setUserProperty, which makes
  // four, and clearUser sends only setUserId.
  ASSERT_EQ(userCalls.size(), 5u);
  EXPECT_EQ(userCalls[0], std::make_pair(QString("setUserId"), Value(Value::Map{{"id", "u7"}})));
  // An empty role is still sent as a property whose value is "". It is left out only of the event
  // parameters.
  EXPECT_EQ(userCalls[1], std::make_pair(QString("setUserProperty"), Value(Value::Map{{"name", "role"}, {"value", ""}})));
  // Index 4 belongs to clearUser, which clears the id with a null value.
  EXPECT_EQ(userCalls[4], std::make_pair(QString("setUserId"), Value(Value::Map{{"id", Value()}})));
}

TEST_F(Analytics, WithoutABackEndEveryCallStillCompletes) {
  // No handler on the analytics channel, as in the host: calls fail inside and are dropped.
  await(AppAnalytics::log("custom_event", {{"k", 1}}));
  await(AppAnalytics::setUser("u9", "student"));
  // The remembered id and role update locally even though the back-end call fails.
  EXPECT_EQ(AppAnalytics::rememberedUserId(), "u9");
  EXPECT_EQ(AppAnalytics::rememberedRole(), "student");
  await(AppAnalytics::loginSuccess("email"));
  await(AppAnalytics::clearUser());
  EXPECT_EQ(AppAnalytics::rememberedUserId(), "");
  EXPECT_EQ(AppAnalytics::rememberedRole(), "");
}

// deviceLabelFrom joins the system name to the version text. The version is trimmed, cut at its
// first comma and limited to sixty characters. An empty version yields the bare name.
TEST(DeviceLabel, NamesTheSystemWithinItsBounds) {
  struct Case {
    const char* name;
    QString version;
    QString expected;
  };
  const std::vector<Case> cases = {
      {"plain version", "\"Windows 10 Pro\" 10.0 (Build 19045)", "Windows \"Windows 10 Pro\" 10.0 (Build 19045)"},
      {"cut at the first comma", "  11 Home , build 22631, x64", "Windows 11 Home"},
      {"cut to sixty characters", QString(70, 'v'), "Windows " + QString(60, 'v')},
      {"nothing known", "", "Windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::deviceLabelFrom("Windows", c.version), c.expected);
  }
  const QString label = app::loginDeviceLabel();
  EXPECT_FALSE(label.isEmpty());
  // 68 is the table's longest label: "Windows " (eight characters) plus sixty characters of
  // version.
  EXPECT_LE(label.size(), 68);
}

}  // namespace
}  // namespace zel::test::accounts
