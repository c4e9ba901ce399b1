/*
 * Tests the identity service's accounts, passwords, lockouts, sessions and reset mails against a
 * store opened by IdentityFixture, moving the fixture's clock by hand to cross lockout,
 * recent-login and token-expiry windows. Each test calls the public service methods and checks
 * either the account returned or the CloudException code that codeOf extracts. Other service
 * instances on the same store stand for other processes or machines: console() for one that keeps
 * no sign-in, and options with a separate session file for another machine's app. The session-end
 * test adds a watch that polls the store on its own connection and reports through a callback from
 * another thread.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <atomic>
#include <mutex>
#include <thread>

#include "identity_fixture.h"
#include "platform/identity/secrets.h"
#include "platform/identity/session_end_watch.h"
#include "platform/identity/sqlite_db.h"

namespace zel::test {
namespace {

using identity::Account;
using identity::Credential;
using identity::IdentityService;

// Long enough to pass the password-strength rule, so tests that use it fail only where they mean
// to.
constexpr char kPw[] = "s3cret-pass";

TEST_F(IdentityFixture, CreatedAccountIsSignedInWithItsEmailAsGiven) {
  std::vector<IdentityService::State> seen;
  // Records every state change the service reports, so the test can count notifications.
  service->addListener([&](const IdentityService::State& s) { seen.push_back(s); });

  const Account a = service->createUserAndSignIn("Asha.Rao@Example.org", kPw);

  EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9]{28}$").match(a.uid).hasMatch()) << a.uid.toStdString();
  EXPECT_EQ(a.email, "Asha.Rao@Example.org");
  EXPECT_EQ(a.providers, QStringList{"password"});
  // Both times equal the fixture clock because nothing has moved it since the service opened.
  EXPECT_EQ(a.createdAtMs, nowMs);
  EXPECT_EQ(a.lastSignInAtMs, nowMs);
  ASSERT_TRUE(service->currentUser());
  EXPECT_EQ(service->currentUser()->uid, a.uid);
  // Creating and signing in together is reported as one state change, not two.
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].user);
  EXPECT_EQ(seen[0].user->uid, a.uid);

  // The e-mail is found whatever its case, and two accounts never share a uid.
  EXPECT_EQ(service->accountByEmail("asha.rao@example.ORG")->uid, a.uid);
  EXPECT_NE(service->createAccount("other@example.org", kPw).uid, a.uid);
}

TEST_F(IdentityFixture, AccountCreationRefusesBadInputWithItsCode) {
  service->createAccount("taken@example.org", kPw);
  struct Case {
    const char* email;
    QString password;
    const char* code;
  } cases[] = {
      {"", kPw, "invalid-email"},
      {"plain", kPw, "invalid-email"},
      {"no-dot@host", kPw, "invalid-email"},
      {"two words@example.org", kPw, "invalid-email"},
      {" padded@example.org", kPw, "invalid-email"},
      {"line@example.org\nBcc: x@y.z", kPw, "invalid-email"},
      {"new@example.org", "12345", "weak-password"},
      {"new@example.org", "", "weak-password"},
      // Five characters, eight UTF-16 units: the rule counts characters.
      {"new@example.org", QString::fromUtf8("\xF0\x9F\x94\x92\xF0\x9F\x94\x92\xF0\x9F\x94\x92\xF0\x9F\x94\x92x"),
       "weak-password"},
      {"new@example.org", QString(2000, 'x'), "invalid-argument"},
      {"taken@example.org", kPw, "email-already-in-use"},
      {"TAKEN@Example.Org", kPw, "email-already-in-use"},
  };
  // Every case is refused, so afterwards nobody is signed in and no new@ account exists; the case
  // with only a long password shows the length limit is checked before the account is written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(codeOf([&] { service->createUserAndSignIn(c.email, c.password); }), c.code);
  }
  EXPECT_FALSE(service->currentUser());
  EXPECT_FALSE(service->accountByEmail("new@example.org"));
  // Six characters is enough.
  EXPECT_EQ(codeOf([&] { service->createAccount("new@example.org", "123456"); }), "");

  // Opens a second service with password sign-in turned off; the fixture's service is closed
  // first.
  auto o = options();
  o.passwordSignInEnabled = false;
  service.reset();
  auto closed = open(o);
  EXPECT_EQ(codeOf([&] { closed->createUserAndSignIn("third@example.org", kPw); }), "operation-not-allowed");
  // The flag refuses sign-in even for an account that exists with the right password.
  EXPECT_EQ(codeOf([&] { closed->signInWithPassword("taken@example.org", kPw); }), "operation-not-allowed");
}

// Several processes (servers) registering one e-mail at the same moment: the check for an
// existing account and the insert happen as one step, so exactly one account comes of it.
TEST_F(IdentityFixture, SimultaneousRegistrationsOfOneEmailMakeOneAccount) {
  // Six console services, each with its own connection to the store, stand for six processes.
  constexpr int kProcesses = 6;
  std::vector<std::unique_ptr<IdentityService>> services;
  for (int i = 0; i < kProcesses; ++i) services.push_back(console());
  // A few rounds: the window between the check and the insert is short.
  for (const QString email : {"race1@example.org", "race2@example.org", "race3@example.org", "race4@example.org"}) {
    SCOPED_TRACE(email.toStdString());
    std::vector<QString> codes(kProcesses);
    // Each thread counts itself in and spins until all six have arrived, so the createAccount
    // calls start as close together as the scheduler allows.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kProcesses; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < kProcesses) std::this_thread::yield();
        // Each thread writes only its own slot of codes, so no lock is needed; join makes the
        // results visible.
        codes[size_t(i)] = codeOf([&] { services[size_t(i)]->createAccount(email, kPw); });
      });
    }
    for (auto& t : threads) t.join();
    // Exactly one empty code (a success) and five email-already-in-use codes show that the check
    // and the insert are not split by another process.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), QString()), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), QStringLiteral("email-already-in-use")), kProcesses - 1);
    // The fixture's own service sees the account, so it was written to the shared store.
    EXPECT_TRUE(service->accountByEmail(email));
  }
}

TEST_F(IdentityFixture, WrongPasswordAndUnknownEmailLookTheSame) {
  const Account a = service->createAccount("ravi@example.org", kPw);
  QString wrongMessage, unknownMessage;
  try {
    service->signInWithPassword("ravi@example.org", "not-the-password");
  } catch (const CloudException& e) {
    EXPECT_EQ(e.code(), "invalid-credential");
    // Comparing the two messages shows that the text, like the code, does not tell an unknown
    // e-mail from a wrong password.
    wrongMessage = e.message();
  }
  try {
    service->signInWithPassword("nobody@example.org", kPw);
  } catch (const CloudException& e) {
    EXPECT_EQ(e.code(), "invalid-credential");
    unknownMessage = e.message();
  }
  EXPECT_FALSE(wrongMessage.isEmpty());
  EXPECT_EQ(wrongMessage, unknownMessage);
  EXPECT_FALSE(service->currentUser());

  // Any case of the e-mail signs in.
  EXPECT_EQ(service->signInWithPassword("RAVI@example.org", kPw).uid, a.uid);
}

TEST_F(IdentityFixture, DisabledAccountIsRefusedOnlyAfterItsPasswordMatched) {
  const Account a = service->createUserAndSignIn("meena@example.org", kPw);
  service->setDisabled(a.uid, true);
  EXPECT_FALSE(service->currentUser()) << "disabling ends the account's sign-in";

  EXPECT_EQ(codeOf([&] { service->signInWithPassword("meena@example.org", kPw); }), "user-disabled");
  // A wrong password on a disabled account still gives invalid-credential, so the disabled state
  // is told only to someone who already knows the password.
  EXPECT_EQ(codeOf([&] { service->signInWithPassword("meena@example.org", "wrong-one"); }), "invalid-credential");
  EXPECT_EQ(codeOf([&] { service->setDisabled("no-such-uid", true); }), "user-not-found");

  service->setDisabled(a.uid, false);
  EXPECT_EQ(service->signInWithPassword("meena@example.org", kPw).uid, a.uid);
}

// Runs once for an existing e-mail and once for one with no account, so a lockout does not reveal
// whether an account exists.
TEST_F(IdentityFixture, RepeatedFailuresLockOneEmailForAWindow) {
  service->createAccount("target@example.org", kPw);
  service->createAccount("bystander@example.org", kPw);
  struct Case {
    const char* email;
  } cases[] = {{"target@example.org"}, {"ghost@example.org"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    for (int i = 0; i < IdentityService::kMaxFailures; ++i)
      EXPECT_EQ(codeOf([&] { service->signInWithPassword(c.email, "guess-" + QString::number(i)); }), "invalid-credential");
    // Locked: even the right password is turned away, and unknown e-mails behave the same.
    EXPECT_EQ(codeOf([&] { service->signInWithPassword(c.email, kPw); }), "too-many-requests");
    // The upper-case form is locked too, so failures are counted per e-mail regardless of case.
    EXPECT_EQ(codeOf([&] { service->signInWithPassword(QString::fromLatin1(c.email).toUpper(), kPw); }), "too-many-requests");
  }
  // Other e-mails are not affected.
  EXPECT_EQ(codeOf([&] { service->signInWithPassword("bystander@example.org", kPw); }), "");

  // Just past the window: the next test shows a lock lifts at exactly 15 minutes.
  advanceMinutes(15.1);
  EXPECT_EQ(codeOf([&] { service->signInWithPassword("target@example.org", kPw); }), "");
}

// A classmate typing wrong passwords for someone else's e-mail on their own machine locks
// only that machine out of the account, for exactly the window; the owner signs in on theirs.
TEST_F(IdentityFixture, AnotherSourcesFailuresNeverLockTheOwnersSource) {
  // The third argument of signInWithPassword names where an attempt comes from; calls without it
  // count as the local source.
  const QString classmate = QStringLiteral("machine:classmate");
  service->createAccount("target@example.org", kPw);
  // Three rounds show the lock lifts and then forms again in the same way each window.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < IdentityService::kMaxFailures; ++i)
      EXPECT_EQ(codeOf([&] { service->signInWithPassword("target@example.org", "guess", classmate); }),
                "invalid-credential");
    EXPECT_EQ(codeOf([&] { service->signInWithPassword("target@example.org", kPw, classmate); }), "too-many-requests");
    // The owner, on this machine (the default source) and named explicitly.
    EXPECT_EQ(codeOf([&] { service->signInWithPassword("target@example.org", kPw); }), "");
    EXPECT_EQ(codeOf([&] { service->signInWithPassword("target@example.org", kPw, IdentityService::localSource()); }), "");
    // Signs out so that the classmate's later sign-in starts from a signed-out service.
    service->signOut();

    nowMs += 894'000;  // 14.9 minutes
    EXPECT_EQ(codeOf([&] { service->signInWithPassword("target@example.org", kPw, classmate); }), "too-many-requests");
    nowMs += 6'000;  // 15 minutes
    // The clock did not move during the failures, so the 15 minutes count from the failure that
    // set the lock; at 14.9 it holds and at 15.0 it is gone.
    EXPECT_EQ(codeOf([&] { service->signInWithPassword("target@example.org", kPw, classmate); }), "");
    service->signOut();
  }
}

// Guessing spread over many sources meets the e-mail-wide ceiling: every source the account
// was never signed in from is then locked for the window, while the owner's still works.
TEST_F(IdentityFixture, TheEmailWideCeilingHoldsForUnknownSources) {
  const QString owner = QStringLiteral("machine:owner");
  service->createAccount("target@example.org", kPw);
  // A successful sign-in from this source makes it one the account is known to have signed in
  // from, which exempts it from the e-mail-wide lock below.
  service->signInWithPassword("target@example.org", kPw, owner);
  service->signOut();
  // Each source gives kMaxFailures guesses, exactly enough to lock that source, and together they
  // reach kMaxEmailFailures when it is a multiple of kMaxFailures.
  const int sources = IdentityService::kMaxEmailFailures / IdentityService::kMaxFailures;
  for (int s = 0; s < sources; ++s) {
    // ASSERT stops the test at once if the e-mail-wide lock comes too early.
    for (int i = 0; i < IdentityService::kMaxFailures; ++i)
      ASSERT_EQ(codeOf([&] { service->signInWithPassword("target@example.org", "guess", "net:" + QString::number(s)); }),
                "invalid-credential");
  }
  EXPECT_EQ(codeOf([&] { service->signInWithPassword("target@example.org", kPw, "net:fresh"); }), "too-many-requests");
  // The local default source has never signed in to this account, so it is locked like any other
  // unknown source.
  EXPECT_EQ(codeOf([&] { service->signInWithPassword("target@example.org", kPw); }), "too-many-requests");
  EXPECT_EQ(codeOf([&] { service->signInWithPassword("target@example.org", kPw, owner); }), "");
  service->signOut();

  nowMs += 894'000;
  EXPECT_EQ(codeOf([&] { service->signInWithPassword("target@example.org", kPw, "net:fresh"); }), "too-many-requests");
  nowMs += 6'000;
  EXPECT_EQ(codeOf([&] { service->signInWithPassword("target@example.org", kPw, "net:fresh"); }), "");
}

// Stops one short of a lock and then signs in; if the success did not clear the count, the second
// round's failures would reach kMaxFailures and the final sign-in would be refused.
TEST_F(IdentityFixture, SuccessfulSignInClearsEarlierFailures) {
  service->createAccount("forgetful@example.org", kPw);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < IdentityService::kMaxFailures - 1; ++i)
      EXPECT_EQ(codeOf([&] { service->signInWithPassword("forgetful@example.org", "nope-nope"); }), "invalid-credential");
    EXPECT_EQ(codeOf([&] { service->signInWithPassword("forgetful@example.org", kPw); }), "");
  }
}

TEST_F(IdentityFixture, SignInSurvivesARestartAndSignOutDoesToo) {
  const Account a = service->createUserAndSignIn("keep@example.org", kPw);
  // The new service reads the token from the session file and restores the same user.
  restart();
  ASSERT_TRUE(service->currentUser());
  EXPECT_EQ(service->currentUser()->uid, a.uid);
  // Only the owner may read the token file.
  EXPECT_EQ(QFileInfo(sessionFile()).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther), 0);

  // The restored sign-in is a real one: its recent-login window still counts from the sign-in.
  EXPECT_EQ(codeOf([&] { service->updatePassword("n3w-password"); }), "");

  // Signing out deletes the session file, so the restart after it restores nobody.
  service->signOut();
  EXPECT_FALSE(QFile::exists(sessionFile()));
  restart();
  EXPECT_FALSE(service->currentUser());
}

TEST_F(IdentityFixture, RestartDoesNotRestoreAnEndedOrForgedSignIn) {
  const Account a = service->createUserAndSignIn("ended@example.org", kPw);
  // Keeps the first token, read as at most 256 bytes, to try again after later sign-ins have
  // replaced it.
  const QByteArray token = *identity::readSmallFile(sessionFile(), 256);
  service.reset();

  struct Case {
    const char* name;
    // What happens between closing the signed-in service and opening a new one.
    std::function<void()> between;
  } cases[] = {
      {"account disabled from the console", [&] { console()->setDisabled(a.uid, true); }},
      {"token file replaced by a guess",
       [&] { identity::writePrivateFile(sessionFile(), identity::randomToken().toLatin1()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Each case re-enables the account and signs in again, writing a fresh session file; the
      // block closes the service before the case acts on the store.
      auto s = open();
      s->setDisabled(a.uid, false);
      s->signInWithPassword("ended@example.org", kPw);
    }
    c.between();
    service = open();
    EXPECT_FALSE(service->currentUser());
    // A restore that fails also removes the session file, so a later start does not try it again.
    EXPECT_FALSE(QFile::exists(sessionFile()));
    service.reset();
  }
  // An old token stays dead after later sign-ins.
  identity::writePrivateFile(sessionFile(), token);
  EXPECT_FALSE(open()->currentUser());

  // Without a session file nothing is kept.
  auto o = options();
  o.sessionFile.clear();
  // The sign-in succeeds, but with no session file the next service opened with these options
  // restores nobody.
  open(o)->signInWithPassword("ended@example.org", kPw);
  EXPECT_FALSE(open(o)->currentUser());
}

TEST_F(IdentityFixture, PasswordChangeAndDeletionNeedARecentSignIn) {
  const Account a = service->createUserAndSignIn("recent@example.org", kPw);
  service->createAccount("someone.else@example.org", kPw);
  advanceMinutes(4.9);
  // At 4.9 minutes the change works, and it does not restart the recent-login window, so 0.2
  // minutes later the next change is refused.
  EXPECT_EQ(codeOf([&] { service->updatePassword("second-pass"); }), "");
  advanceMinutes(0.2);  // 5.1 minutes after the sign-in
  EXPECT_EQ(codeOf([&] { service->updatePassword("third-pass"); }), "requires-recent-login");
  EXPECT_EQ(codeOf([&] { service->deleteCurrentUser(); }), "requires-recent-login");

  struct Case {
    const char* name;
    Credential credential;
    const char* code;
  } refused[] = {
      {"wrong password", Credential::fromPassword("recent@example.org", kPw), "invalid-credential"},
      {"another account", Credential::fromPassword("someone.else@example.org", kPw), "user-mismatch"},
      {"unknown provider", Credential{"phone", {}, {}, {}, {}}, "operation-not-allowed"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf([&] { service->reauthenticate(c.credential); }), c.code);
    ASSERT_TRUE(service->currentUser());
    EXPECT_EQ(service->currentUser()->uid, a.uid) << "re-authentication never switches accounts";
  }
  // None of the refused attempts renewed the recent-login window.
  EXPECT_EQ(codeOf([&] { service->updatePassword("third-pass"); }), "requires-recent-login");

  // The e-mail matches regardless of case; a successful re-authentication opens a fresh
  // recent-login window.
  service->reauthenticate(Credential::fromPassword("RECENT@example.org", "second-pass"));
  // A weak password is refused even inside the window.
  EXPECT_EQ(codeOf([&] { service->updatePassword("12345"); }), "weak-password");
  EXPECT_EQ(codeOf([&] { service->updatePassword("third-pass"); }), "");
  // Four minutes after the re-authentication is still inside the window.
  advanceMinutes(4);
  EXPECT_EQ(codeOf([&] { service->deleteCurrentUser(); }), "");
  EXPECT_FALSE(service->currentUser());
  EXPECT_FALSE(service->account(a.uid));
  // With nobody signed in, account changes are refused with no-current-user.
  EXPECT_EQ(codeOf([&] { service->updatePassword("fourth-pass"); }), "no-current-user");
  // The e-mail is free again.
  EXPECT_EQ(codeOf([&] { service->createAccount("recent@example.org", kPw); }), "");
}

TEST_F(IdentityFixture, NewPasswordReplacesTheOldOneAndEndsOtherSignIns) {
  service->createUserAndSignIn("mover@example.org", kPw);
  auto o = options();
  // A separate session file makes this a second machine signed in to the same account.
  o.sessionFile = dir.filePath("other-machine/session");
  auto elsewhere = open(o);
  elsewhere->signInWithPassword("mover@example.org", kPw);

  service->updatePassword("brand-new-pass");

  // A fresh service for the other machine finds the old password no longer works.
  EXPECT_EQ(codeOf([&] { open(o)->signInWithPassword("mover@example.org", kPw); }), "invalid-credential");
  // The service that changed the password keeps its own sign-in, so it can re-authenticate with
  // the new one.
  EXPECT_EQ(codeOf([&] { service->reauthenticate(Credential::fromPassword("mover@example.org", "brand-new-pass")); }), "");
  // The other machine's sign-in was ended by the password change; its next call reports this and
  // drops its user.
  EXPECT_EQ(codeOf([&] { elsewhere->updatePassword("whatever-pass"); }), "user-token-expired");
  EXPECT_FALSE(elsewhere->currentUser());
}

// What a server (or the app on one machine) does with the sign-ins it holds open: a watch on the
// store names the accounts whose sign-ins were ended elsewhere, and those ask the store again.
TEST_F(IdentityFixture, SignInsEndedElsewhereAreNamedByTheWatchAndEndWhereTheyAreOpen) {
  const QString uid = service->createUserAndSignIn("kept@example.org", kPw).uid;
  auto o = options();
  o.sessionFile = dir.filePath("other-machine/session");
  auto bystander = open(o);
  const QString bystanderUid = bystander->createUserAndSignIn("bystander@example.org", kPw).uid;
  std::vector<bool> heard;  // whether a user was signed in, at each change
  service->addListener([&](const identity::IdentityService::State& st) { heard.push_back(bool(st.user)); });

  std::mutex m;
  std::vector<QString> named;
  // The watch gets its own connection: the options' openDatabase when one is set, which the
  // fixture does for the PostgreSQL build, otherwise the SQLite database file in the store folder.
  auto watchDb = options().openDatabase ? options().openDatabase()
                                        : std::make_unique<identity::SqliteDatabase>(
                                              QDir(storeFolder()).filePath(identity::IdentityService::kDatabaseFile));
  // The callback runs on the watch's own thread, so named is guarded by a mutex against the test
  // thread's reads.
  identity::SessionEndWatch watch(std::move(watchDb), 20, [&](const std::vector<QString>& uids) {
    std::lock_guard lock(m);
    named.insert(named.end(), uids.begin(), uids.end());
  });
  auto wasNamed = [&](const QString& who) {
    std::lock_guard lock(m);
    return std::count(named.begin(), named.end(), who) > 0;
  };

  console()->setDisabled(uid, true);
  // Waits up to 6000 polls of 10 ms, about a minute, for the watch to name the account.
  for (int i = 0; i < 6000 && !wasNamed(uid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(wasNamed(uid));
  EXPECT_FALSE(wasNamed(bystanderUid));
  EXPECT_TRUE(service->currentUser()) << "until it asks, the open sign-in knows nothing";
  // recheckSession asks the store; the disabled account's sign-in ends and the listener hears
  // exactly one change, to no user.
  service->recheckSession();
  EXPECT_FALSE(service->currentUser());
  EXPECT_EQ(heard, std::vector<bool>{false});
  // Naming one uid leaves other accounts' sign-ins alone.
  bystander->recheckSession();
  EXPECT_TRUE(bystander->currentUser());

  // A new password set elsewhere is named too; the sign-in that set it stands.
  {
    std::lock_guard lock(m);
    // Clears earlier names so the next wait sees only the password change.
    named.clear();
  }
  auto o3 = options();
  o3.sessionFile = dir.filePath("third-machine/session");
  auto third = open(o3);
  third->signInWithPassword("bystander@example.org", kPw);
  third->updatePassword("brand-new-pass");
  for (int i = 0; i < 6000 && !wasNamed(bystanderUid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(wasNamed(bystanderUid));
  // The sign-in that set the new password is named with its account, yet survives a recheck.
  third->recheckSession();
  EXPECT_TRUE(third->currentUser());
}

TEST_F(IdentityFixture, ResetMailCarriesAOneTimeTokenForAnHour) {
  const Account a = service->createUserAndSignIn("lost@example.org", kPw);
  auto sendAndReadToken = [&]() -> QString {
    // The outbox listing before and after the request identifies the one mail this request wrote.
    const auto before = QDir(outbox()).entryList(QDir::Files);
    service->sendPasswordResetEmail("LOST@example.org");
    const auto after = QDir(outbox()).entryList(QDir::Files);
    EXPECT_EQ(after.size(), before.size() + 1);
    QString newest;
    for (const auto& f : after)
      if (!before.contains(f)) newest = f;
    const QString path = QDir(outbox()).filePath(newest);
    EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    const QString mail = QString::fromUtf8(*identity::readSmallFile(path, 65536));
    // The request used LOST@, but the mail is addressed to the e-mail as stored.
    EXPECT_TRUE(mail.startsWith("To: lost@example.org\r\n")) << mail.toStdString();
    // The token is taken from the mail body.
    const auto m = QRegularExpression("Reset token: ([A-Za-z0-9_-]+)").match(mail);
    EXPECT_TRUE(m.hasMatch());
    return m.captured(1);
  };

  const QString first = sendAndReadToken();
  // A token with one character added, and an empty token, are refused as unknown.
  EXPECT_EQ(codeOf([&] { service->applyPasswordReset(first + "x", "after-reset"); }), "invalid-action-code");
  EXPECT_EQ(codeOf([&] { service->applyPasswordReset("", "after-reset"); }), "invalid-action-code");
  // A weak password is refused before the token is used, so the token stays valid.
  EXPECT_EQ(codeOf([&] { service->applyPasswordReset(first, "short"); }), "weak-password");
  // A refused new password leaves the token usable.
  EXPECT_EQ(service->applyPasswordReset(first, "after-reset").uid, a.uid);
  EXPECT_FALSE(service->currentUser()) << "a reset ends the account's sign-ins";
  // A token works once.
  EXPECT_EQ(codeOf([&] { service->applyPasswordReset(first, "again-reset"); }), "invalid-action-code");
  EXPECT_EQ(codeOf([&] { service->signInWithPassword("lost@example.org", kPw); }), "invalid-credential");
  EXPECT_EQ(codeOf([&] { service->signInWithPassword("lost@example.org", "after-reset"); }), "");

  const QString second = sendAndReadToken();
  // Two tokens are outstanding at once.
  const QString third = sendAndReadToken();
  advanceMinutes(59.9);
  // 59.9 minutes is within the hour.
  EXPECT_EQ(codeOf([&] { service->applyPasswordReset(third, "third-reset"); }), "");
  // Using one mail voids the others.
  EXPECT_EQ(codeOf([&] { service->applyPasswordReset(second, "second-reset"); }), "invalid-action-code");

  const QString late = sendAndReadToken();
  advanceMinutes(60.1);
  // Past the hour the code is expired-action-code, not invalid-action-code, so expiry is told
  // apart from an unknown token.
  EXPECT_EQ(codeOf([&] { service->applyPasswordReset(late, "late-reset"); }), "expired-action-code");
}

TEST_F(IdentityFixture, ResetRequestsRevealNothingAndAreThrottled) {
  service->createAccount("real@example.org", kPw);
  // An unknown e-mail gets the same empty code as a known one, and no mail is written.
  EXPECT_EQ(codeOf([&] { service->sendPasswordResetEmail("nobody@example.org"); }), "");
  EXPECT_TRUE(QDir(outbox()).entryList(QDir::Files).isEmpty());
  // Malformed input is still refused with its code.
  EXPECT_EQ(codeOf([&] { service->sendPasswordResetEmail("not an e-mail"); }), "invalid-email");

  for (int i = 0; i < IdentityService::kMaxResetMails; ++i)
    EXPECT_EQ(codeOf([&] { service->sendPasswordResetEmail("real@example.org"); }), "");
  EXPECT_EQ(codeOf([&] { service->sendPasswordResetEmail("real@example.org"); }), "too-many-requests");
  // The refused request wrote no mail: the outbox holds exactly the allowed number.
  EXPECT_EQ(QDir(outbox()).entryList(QDir::Files).size(), IdentityService::kMaxResetMails);
}

TEST_F(IdentityFixture, StateVersionGrowsWithEveryChangeOfTheSignedInAccount) {
  const uint64_t start = service->state().version;
  service->createUserAndSignIn("v@example.org", kPw);
  const uint64_t signedIn = service->state().version;
  // Re-authenticating the same account leaves the version as it was.
  service->reauthenticate(Credential::fromPassword("v@example.org", kPw));
  EXPECT_EQ(service->state().version, signedIn) << "re-authentication changes nobody";
  service->signOut();
  service->signOut();  // nobody signed in: no change
  EXPECT_GT(signedIn, start);
  // The two sign-outs together added exactly one, since only the first changed the signed-in
  // account.
  EXPECT_EQ(service->state().version, signedIn + 1);
}

}  // namespace
}  // namespace zel::test
