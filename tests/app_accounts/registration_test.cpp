// Registration, roll numbers, profile repair, login-session records and the password and
// deletion operations, through the real authentication and database plug-ins.
#include <QCoreApplication>

#include "accounts_fixture.h"
#include "app/core/device_label_io.h"
#include "app/models/document_format_error.h"
#include "app/services/auth_service.h"
#include "app/services/deployment_config.h"
#include "app/services/roll_no_service.h"
#include "app/services/state_error.h"
#include "platform/base/errors.h"
#include "platform/cloud/auth.h"
#include "support/test_support.h"

namespace zel::test::accounts {
namespace {

using app::AuthService;
using cloud::Auth;

// Returns an empty string when nobody is signed in, so callers can test the sign-in state with
// isEmpty.
QString uidNow() { return Auth::instance().currentUser() ? Auth::instance().currentUser()->uid : QString(); }

// Signs in through the platform Auth directly instead of through AuthService.
QCoro::Task<> signInRaw(QString email) {
  co_await Auth::instance().signInWithEmailAndPassword(email, QString::fromLatin1(AccountsFixture::kPassword));
}

// The number is appended only after the awaited call returns. When the call throws, the vector
// stays as it was, and the failing cases rely on this.
QCoro::Task<> issueRoll(std::vector<QString>* out) {
  app::RollNoService rolls;
  const QString roll = co_await rolls.nextRollNo(uidNow());
  out->push_back(roll);
}

using Accounts = AccountsFixture;

// Registration creates the account and writes the full student profile with the first roll number.
// It also advances the counter, claims the number, and later records a login session.
TEST_F(Accounts, RegistrationWritesTheStudentProfileRollNumberAndSession) {
  AuthService auth;
  await(auth.registerWithEmail("neha@example.org", "Neha Rao", kPassword));
  const QString uid = uidNow();
  ASSERT_FALSE(uid.isEmpty());
  const auto profile = document("users/" + uid);
  ASSERT_TRUE(profile.exists);
  // createdAt is copied from the document itself so that the map comparison checks every other key
  // exactly. The timestamp type is checked on the next line.
  EXPECT_EQ(profile.data, (Value::Map{{"name", "Neha Rao"},
                                      {"email", "neha@example.org"},
                                      {"role", "student"},
                                      {"isActive", true},
                                      {"rollNo", "SID00001"},
                                      {"createdAt", profile.field("createdAt")}}));
  EXPECT_TRUE(profile.field("createdAt").isTimestamp());
  // The counter's next holds the number after the one just issued.
  EXPECT_EQ(document("counters/usersRollNo").field("next"), Value(2));
  EXPECT_EQ(document("rollNumbers/SID00001").data, (Value::Map{{"uid", uid}})) << "the number is claimed for the student";

  // The session record is waited for because it may arrive after registration returns.
  ASSERT_TRUE(waitForSessions(uid, 1));
  const auto session = sessionsOf(uid).front();
  EXPECT_EQ(session.field("device"), Value(app::loginDeviceLabel()));
  // ip, city, region and country come from the lookup replies. The test at 409 varies those
  // replies.
  EXPECT_EQ(session.field("ip"), Value("198.51.100.7"));
  EXPECT_EQ(session.field("city"), Value("Pune"));
  EXPECT_EQ(session.field("region"), Value("Maharashtra"));
  EXPECT_EQ(session.field("country"), Value("India"));
  EXPECT_EQ(session.field("appVersion"), Value(QCoreApplication::applicationVersion()));
  EXPECT_TRUE(session.field("at").isTimestamp());

  await(auth.signOut());
  await(auth.registerWithEmail("arjun@example.org", "Arjun", kPassword));
  // The second registration takes the next number, and the counter moves again.
  EXPECT_EQ(document("users/" + uidNow()).field("rollNo"), Value("SID00002"));
  EXPECT_EQ(document("counters/usersRollNo").field("next"), Value(3));
  ASSERT_TRUE(waitForSessions(uidNow(), 1));
}

// Roll numbers are "SID" plus next, zero-padded to five digits, and are never cut, so 100000 gives
// SID100000. A missing counter, or one without next, starts at 1. A next that is text, a decimal
// or zero makes issuing throw DocumentFormatError and leaves the counter unchanged.
TEST_F(Accounts, RollNumbersFollowTheCounter) {
  struct Case {
    const char* name;
    std::optional<Value::Map> counter;
    std::vector<QString> issued;  // empty: the transaction must fail
    Value nextAfter;
  };
  const std::vector<Case> cases = {
      {"no counter yet", std::nullopt, {"SID00001", "SID00002"}, Value(3)},
      {"counter without next", Value::Map{}, {"SID00001"}, Value(2)},
      {"padded to five digits", Value::Map{{"next", 42}}, {"SID00042"}, Value(43)},
      {"grows past five digits", Value::Map{{"next", 99999}}, {"SID99999", "SID100000"}, Value(100001)},
      {"text is refused", Value::Map{{"next", "7"}}, {}, Value("7")},
      {"decimal is refused", Value::Map{{"next", 7.0}}, {}, Value(7.0)},
      {"zero is refused", Value::Map{{"next", 0}}, {}, Value(0)},
  };
  int accounts = 0;
  // Each number goes to an account of its own: an account holds one.
  auto newStudent = [&] {
    // The pre-increment makes every e-mail unique across all cases, not just within one case.
    const QString email = QStringLiteral("student%1@example.org").arg(++accounts);
    createAccount(email);
    await(signInRaw(email));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is deleted through a raw store commit so that each case starts from no counter
    // at all.
    store->commit({{plugins::WriteOp::Delete, "counters/usersRollNo", {}, {}}}, {});
    for (const QString& id : idsIn("rollNumbers")) remove("rollNumbers/" + id);  // the counter starts over
    // A nullopt counter leaves the document absent, which is the "no counter yet" case.
    if (c.counter) seed("counters/usersRollNo", *c.counter);
    std::vector<QString> issued;
    if (c.issued.empty()) {
      newStudent();
      // A failing case makes a single attempt, and issued must stay empty.
      EXPECT_THROW(await(issueRoll(&issued)), app::DocumentFormatError);
    } else {
      for (size_t i = 0; i < c.issued.size(); ++i) {
        newStudent();
        await(issueRoll(&issued));
      }
    }
    EXPECT_EQ(issued, c.issued);
    // identical() is used instead of EXPECT_EQ so that "7", 7.0 and 7 are told apart. The debug
    // string shows the actual value on failure.
    EXPECT_TRUE(document("counters/usersRollNo").field("next").identical(c.nextAfter))
        << document("counters/usersRollNo").field("next").debugString().toStdString();
  }
}

// An account keeps one roll number. rollNumberHolders maps the uid to its number, so a repeated
// request or a recreated profile reuses SID00001 without moving the counter.
TEST_F(Accounts, AnAccountKeepsItsOneRollNumberWhenItsProfileIsMadeAgain) {
  AuthService auth;
  await(auth.registerWithEmail("neha@example.org", "Neha Rao", kPassword));
  const QString uid = uidNow();
  EXPECT_EQ(document("users/" + uid).field("rollNo"), Value("SID00001"));
  EXPECT_EQ(document("rollNumberHolders/" + uid).data, (Value::Map{{"rollNo", "SID00001"}}));
  // Asked again, and with the profile deleted and made anew, the account gets its own number;
  // the counter does not move.
  std::vector<QString> issued;
  await(issueRoll(&issued));
  remove("users/" + uid);
  await(auth.ensureProfileDoc());
  EXPECT_EQ(issued, std::vector<QString>{"SID00001"});
  EXPECT_EQ(document("users/" + uid).field("rollNo"), Value("SID00001"));
  EXPECT_EQ(document("counters/usersRollNo").field("next"), Value(2));
  EXPECT_EQ(idsIn("rollNumbers"), std::vector<QString>{"SID00001"});
}

// A bad counter fails registration after the account already exists. The user stays signed in with
// no profile and no session.
TEST_F(Accounts, RegistrationWithABrokenCounterLeavesTheAccountWithoutProfile) {
  seed("counters/usersRollNo", {{"next", "seven"}});
  AuthService auth;
  EXPECT_THROW(await(auth.registerWithEmail("ravi@example.org", "Ravi", kPassword)), app::DocumentFormatError);
  const QString uid = uidNow();
  ASSERT_FALSE(uid.isEmpty()) << "the account was created and stays signed in";
  EXPECT_FALSE(document("users/" + uid).exists);
  // Lets pending work run before checking that no session record was written.
  pump(100);
  EXPECT_TRUE(sessionsOf(uid).empty()) << "no session without a profile";
}

// A trimmed non-blank display name, or a stored text name or given_name, wins over the e-mail.
// Otherwise the local part of the account's e-mail, or of the stored e-mail, is used with each run
// of dots and underscores turned into one space. Failing all of these, the name is "Student".
TEST(BestName, PicksTheFirstUsableCandidate) {
  struct Case {
    const char* name;
    std::optional<QString> displayName;
    std::optional<QString> email;
    std::optional<Value::Map> stored;
    QString expected;
  };
  const std::vector<Case> cases = {
      {"display name trimmed", QString(" Asha "), QString("a@x.org"), std::nullopt, "Asha"},
      {"local part with dots and underscores", std::nullopt, QString("ravi_kumar.s@x.org"), std::nullopt,
       "ravi kumar s"},
      {"runs become one space", std::nullopt, QString("john.._doe_99@x.org"), std::nullopt, "john doe 99"},
      {"blank display name skipped", QString("   "), QString("meera@x.org"), std::nullopt, "meera"},
      {"stored name", std::nullopt, QString("a@x.org"), Value::Map{{"name", " Kiran "}}, "Kiran"},
      {"stored given_name after blank name", std::nullopt, QString("a@x.org"),
       Value::Map{{"name", " "}, {"given_name", "Dev"}}, "Dev"},
      {"non-text stored name ignored", std::nullopt, QString("sam@x.org"), Value::Map{{"name", 5}}, "sam"},
      {"stored email when the account has none", std::nullopt, std::nullopt, Value::Map{{"email", "lee.k@x.org"}},
       "lee k"},
      {"e-mail without @", std::nullopt, QString("nobody"), std::nullopt, "Student"},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, "Student"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The user is built in memory, so no fixture or account is needed.
    cloud::User user;
    user.uid = "u1";
    user.displayName = c.displayName;
    user.email = c.email;
    EXPECT_EQ(AuthService::_bestName(user, c.stored), c.expected);
  }
}

// ensureProfileDoc creates a missing profile, and sets isActive false when a blocked document
// exists. On an existing profile it adds only absent name or email keys. Keys that are present but
// empty are left as they are and cause no write.
TEST_F(Accounts, EnsureProfileDocCreatesOrRepairsOnlyWhatIsMissing) {
  struct Case {
    const char* name;
    QString email;
    QString displayName;
    std::optional<Value::Map> profile;
    bool blocked;
    Value::Map expected;  // keys checked after the call
    bool writes;
  };
  const std::vector<Case> cases = {
      {"missing profile is created", "ravi_kumar.s@example.org", {}, std::nullopt, false,
       {{"name", "ravi kumar s"}, {"email", "ravi_kumar.s@example.org"}, {"role", "student"}, {"isActive", true},
        {"rollNo", "SID00001"}},
       true},
      {"missing profile of a blocked account stays paused", "paused@example.org", {}, std::nullopt, true,
       {{"role", "student"}, {"isActive", false}, {"rollNo", "SID00001"}}, true},
      {"display name fills a missing name", "asha@example.org", " Asha ",
       Value::Map{{"email", "e@x"}, {"role", "student"}}, false, {{"name", "Asha"}, {"email", "e@x"}}, true},
      {"given_name fills a missing name", "g@example.org", {}, Value::Map{{"email", "e@x"}, {"given_name", "Meera"}},
       false, {{"name", "Meera"}}, true},
      {"missing email key gets the account's", "mail@example.org", {}, Value::Map{{"name", "N"}}, false,
       {{"name", "N"}, {"email", "mail@example.org"}}, true},
      {"empty values are left alone", "empty@example.org", {}, Value::Map{{"name", "  "}, {"email", ""}}, false,
       {{"name", "  "}, {"email", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto account = createAccount(c.email, c.displayName);
    await(signInRaw(c.email));
    // The counter is reset so that each created profile gets SID00001.
    store->commit({{plugins::WriteOp::Delete, "counters/usersRollNo", {}, {}}}, {});
    for (const QString& id : idsIn("rollNumbers")) remove("rollNumbers/" + id);  // the counter starts over
    if (c.profile) seed("users/" + account.uid, *c.profile);
    if (c.blocked) seed("blocked/" + account.uid, {{"blockedAt", Timestamp::fromMillis(nowMs)}});
    const auto before = document("users/" + account.uid);
    AuthService auth;
    await(auth.ensureProfileDoc());
    const auto after = document("users/" + account.uid);
    ASSERT_TRUE(after.exists);
    for (const auto& [key, value] : c.expected) EXPECT_EQ(after.field(key), value) << key.toStdString();
    // A write happened exactly when updateTime changed, so the "left alone" case must not touch
    // the document.
    EXPECT_EQ(after.updateTime != before.updateTime, c.writes);
    // Signing out keeps the next case's account apart from this one.
    await(Auth::instance().signOut());
  }
  AuthService auth;
  await(auth.ensureProfileDoc());  // nobody signed in: nothing to do
}

TEST_F(Accounts, SessionRecordsTakeWhatTheLookupsGive) {
  struct Case {
    const char* name;
    CannedHttpServer::Reply geo;
    CannedHttpServer::Reply echo;
    Value::Map expected;
  };
  // These values are longer than the limits. The record keeps 45 characters of ip and 60 of city
  // and region.
  const QByteArray ip50(50, '1');
  const QByteArray city61(61, 'c');
  const QByteArray region70(70, 'r');
  // Geolocation is used only when success is the boolean true. Otherwise its fields become blank
  // and the ip comes from the echo, trimmed. A successful reply without an ip asks the echo for
  // the ip only. Non-JSON replies and failing or silent lookups leave fields blank.
  const std::vector<Case> cases = {
      {"values are cut to their limits",
       {200, R"({"success":true,"ip":")" + ip50 + R"(","city":")" + city61 + R"(","region":")" + region70 +
                 R"(","country":"India"})"},
       {200, "unused"},
       {{"ip", QString(45, '1')}, {"city", QString(60, 'c')}, {"region", QString(60, 'r')}, {"country", "India"}}},
      {"geolocation says no; the echo's address is trimmed",
       {200, R"({"success":false,"ip":"1.1.1.1","city":"X","region":"Y","country":"Z"})"},
       {200, "  203.0.113.9 \n"},
       {{"ip", "203.0.113.9"}, {"city", ""}, {"region", ""}, {"country", ""}}},
      {"success spelt as text is not success", {200, R"({"success":"true","ip":"1.1.1.1"})"}, {200, "10.0.0.1"},
       {{"ip", "10.0.0.1"}, {"city", ""}}},
      {"geolocation without an address asks the echo for it only",
       {200, R"({"success":true,"city":"Goa","region":"Goa","country":"India"})"}, {200, "192.0.2.4"},
       {{"ip", "192.0.2.4"}, {"city", "Goa"}, {"country", "India"}}},
      {"both lookups fail", {500, "oops"}, {404, "gone"},
       {{"ip", ""}, {"city", ""}, {"region", ""}, {"country", ""}}},
      {"geolocation answers no JSON", {200, "<html>busy</html>"}, {200, "198.51.100.99"},
       {{"ip", "198.51.100.99"}, {"city", ""}}},
      {"lookups that never answer are given up", {200, {}, true}, {200, {}, true},
       {{"ip", ""}, {"city", ""}, {"region", ""}, {"country", ""}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A lookup that answers has all the time a loaded machine needs; one that never answers is
    // given up soon, which is what its case is about.
    const bool silent = c.geo.silent || c.echo.silent;
    // Both lookups get the same timeout, short only in the silent case.
    app::DeploymentConfig::setLookupTimeouts(silent ? 300 : 30000, silent ? 300 : 30000);
    lookups->set("/geo", c.geo);
    lookups->set("/echo", c.echo);
    const QString email = QString("s%1@example.org").arg(++n);
    const auto account = createAccount(email);
    AuthService auth;
    await(auth.signInWithEmail(email, kPassword));
    ASSERT_TRUE(waitForSessions(account.uid, 1));
    const auto record = sessionsOf(account.uid).front();
    for (const auto& [key, value] : c.expected) EXPECT_EQ(record.field(key), value) << key.toStdString();
    EXPECT_EQ(record.field("device"), Value(app::loginDeviceLabel()));
    await(auth.signOut());
  }
}

TEST_F(Accounts, EmailSignInLogsItsEventAndPassesFailuresOn) {
  captureAnalytics();
  createAccount("kiran@example.org");
  AuthService auth;
  // A wrong password surfaces as a non-empty cloud error code, and no login_success event is
  // logged.
  EXPECT_FALSE(cloudCodeOf(auth.signInWithEmail("kiran@example.org", "wrong-password")).isEmpty());
  EXPECT_TRUE(loggedEvents("login_success").empty());
  await(auth.signInWithEmail("kiran@example.org", kPassword));
  const auto events = loggedEvents("login_success");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Value::Map{{"method", "email"}}));
  ASSERT_TRUE(waitForSessions(uidNow(), 1));
}

// While signed out, changePassword, reauthenticate and deleteAccount throw StateError. Once signed
// in with a password, reauthenticate needs a non-empty password, and a wrong current password is
// refused with a cloud error.
TEST_F(Accounts, PasswordOperationsNeedTheRightAccount) {
  AuthService auth;
  // Nobody signed in.
  for (auto* op : {+[](AuthService& a) { return a.changePassword("x", "y"); },
                   +[](AuthService& a) { return a.reauthenticate(QString("x")); },
                   +[](AuthService& a) { return a.deleteAccount(); }}) {
    EXPECT_THROW(await(op(auth)), app::StateError);
  }
  EXPECT_FALSE(auth.isPasswordAccount());

  await(auth.registerWithEmail("tara@example.org", "Tara", kPassword));
  EXPECT_TRUE(auth.isPasswordAccount());
  // Calling with no argument and calling with an empty string both give the kPasswordRequired
  // sentence.
  EXPECT_EQ(sentenceOf(auth.reauthenticate()), AuthService::kPasswordRequired);
  EXPECT_EQ(sentenceOf(auth.reauthenticate(QString())), AuthService::kPasswordRequired);
  EXPECT_FALSE(cloudCodeOf(auth.reauthenticate(QString("not-it"))).isEmpty());
  await(auth.reauthenticate(QString(kPassword)));

  EXPECT_FALSE(cloudCodeOf(auth.changePassword("not-it", "new-pass-2")).isEmpty());
  // The change must use the current password. The sign-in below proves the new one took effect.
  await(auth.changePassword(kPassword, "new-pass-2"));
  await(auth.signOut());
  await(auth.signInWithEmail("tara@example.org", "new-pass-2"));
  EXPECT_EQ(uidNow().isEmpty(), false);
}

// Deletion removes the profile, the account and the sign-in, but session records stay.
TEST_F(Accounts, DeleteAccountRemovesProfileAndAccountButKeepsSessions) {
  AuthService auth;
  await(auth.registerWithEmail("gone@example.org", "Gone", kPassword));
  const QString uid = uidNow();
  ASSERT_TRUE(waitForSessions(uid, 1));
  await(auth.deleteAccount());
  EXPECT_FALSE(document("users/" + uid).exists);
  EXPECT_FALSE(identity->account(uid));
  EXPECT_FALSE(Auth::instance().currentUser());
  EXPECT_EQ(sessionsOf(uid).size(), 1u);
}

TEST_F(Accounts, RefusedAccountDeletionPutsTheProfileBack) {
  AuthService auth;
  await(auth.registerWithEmail("stay@example.org", "Stay", kPassword));
  const QString uid = uidNow();
  ASSERT_TRUE(waitForSessions(uid, 1));
  const auto before = document("users/" + uid);
  nowMs += 10 * 60 * 1000;  // the sign-in is no longer recent
  // The refused deletion restores the profile with identical data and keeps the account signed in.
  EXPECT_EQ(cloudCodeOf(auth.deleteAccount()), "requires-recent-login");
  const auto after = document("users/" + uid);
  ASSERT_TRUE(after.exists);
  EXPECT_EQ(after.data, before.data);
  EXPECT_TRUE(identity->account(uid));
  EXPECT_EQ(uidNow(), uid);

  // After reauthenticating, the same deletion succeeds.
  await(auth.reauthenticate(QString(kPassword)));
  await(auth.deleteAccount());
  EXPECT_FALSE(document("users/" + uid).exists);
  EXPECT_FALSE(identity->account(uid));
}

}  // namespace
}  // namespace zel::test::accounts
