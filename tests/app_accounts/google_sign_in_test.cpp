// The browser bridge's loopback listener driven by a local HTTP client, and the Google flows of
// the account service over the real identity service (tokens signed with test keys).
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>

#include "accounts_fixture.h"
#include "app/services/auth_service.h"
#include "app/services/deployment_config.h"
#include "app/services/google_desktop_sign_in.h"
#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/cloud/auth.h"
#include "support/test_support.h"

namespace zel::test::accounts {
namespace {

using app::AuthService;
using app::GoogleDesktopFailure;
using app::GoogleDesktopResult;
using app::GoogleDesktopSignIn;
using cloud::Auth;

using Result = std::shared_ptr<std::optional<GoogleDesktopResult>>;

// Fills the shared slot when the browser flow finishes; until then the slot stays empty.
QCoro::Task<> runInto(Result out) {
  GoogleDesktopResult r = co_await GoogleDesktopSignIn::getTokensViaBrowser();
  out->emplace(r);
}

// Starts the flow without waiting for it; tests drive the listener and poll the returned slot,
// empty while the sign-in waits.
Result startBrowserSignIn() {
  auto out = std::make_shared<std::optional<GoogleDesktopResult>>();
  runInto(out);
  return out;
}

// Wraps the paste sign-in in a Task<> so sentenceOf can read the sentence it fails with.
QCoro::Task<> paste(AuthService& auth, QString text) { co_await auth.signInWithGoogleTokensFromPaste(text); }

QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// The OPTIONS request a browser sends before a cross-origin POST, including the private-network
// request header.
QByteArray preflight(quint16 port) {
  return "OPTIONS /tokens HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
         "\r\nOrigin: https://bridge.zelvano.test\r\nAccess-Control-Request-Method: POST\r\n"
         "Access-Control-Request-Private-Network: true\r\n\r\n";
}

// True only if a connection is accepted within the hang guard; a refused attempt falls back to
// unconnected and gives false.
bool listening(quint16 port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  runUntil([&] { return socket.state() == QAbstractSocket::ConnectedState ||
                        socket.state() == QAbstractSocket::UnconnectedState; },
           kHangGuardMs);
  return socket.state() == QAbstractSocket::ConnectedState;
}

class Bridge : public AccountsFixture {
 protected:
  // The tokens of a finished browser sign-in, or nullopt while it still waits.
  static std::optional<GoogleDesktopFailure> failureOf(const Result& r) {
    // Nullopt while the slot is empty, otherwise the finished result's failure kind, none when
    // tokens arrived.
    return *r ? std::optional((*r)->failure()) : std::nullopt;
  }
};

TEST_F(Bridge, PreflightThenTokensWithTheStateEndTheWait) {
  Result result = startBrowserSignIn();
  ASSERT_TRUE(waitForLaunch());
  const QString url = launched.back();
  // The bridge address carries the listener's port and the sign-in's state as query items, and
  // must equal what bridgeUrl builds from them.
  EXPECT_TRUE(url.startsWith(QString(kOrigin) + "/gsibridge.html?port=")) << url.toStdString();
  const quint16 port = launchedPort();
  const QString state = launchedState();
  EXPECT_EQ(url, GoogleDesktopSignIn::bridgeUrl(kOrigin, port, state));

  // A preflight must be answered 204 with the allowed origin, methods and headers, a 600-second
  // cache time and no body.
  const RawReply pre = rawExchange(port, preflight(port));
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.at("access-control-allow-origin"), kOrigin);
  EXPECT_EQ(pre.headers.at("access-control-allow-private-network"), "true");
  EXPECT_EQ(pre.headers.at("access-control-allow-methods"), "POST, OPTIONS, GET");
  EXPECT_EQ(pre.headers.at("access-control-allow-headers"), "Content-Type, Access-Control-Request-Private-Network");
  EXPECT_EQ(pre.headers.at("access-control-max-age"), "600");
  EXPECT_TRUE(pre.body.isEmpty());
  pump(50);
  // pump gives the listener time to react; the slot must still be empty.
  EXPECT_FALSE(*result) << "a preflight never ends the wait";

  // A body with the issued state and only an access token is enough to finish the sign-in.
  const RawReply post = rawExchange(port, postRequest(port, json({{"state", state}, {"accessToken", "ya29.only"}})));
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.headers.at("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(post.headers.at("access-control-allow-origin"), kOrigin);
  // Only the preflight carries a cache time.
  EXPECT_FALSE(post.headers.count("access-control-max-age"));
  EXPECT_TRUE(post.body.contains("Signed in!"));
  EXPECT_TRUE(post.body.contains("&#10004;"));
  EXPECT_TRUE(post.body.contains("You can close this tab and return to Zelvano."));

  ASSERT_TRUE(runUntil([&] { return bool(*result); }));
  EXPECT_EQ(failureOf(result), GoogleDesktopFailure::none);
  ASSERT_TRUE((*result)->tokens());
  EXPECT_EQ((*result)->tokens()->accessToken, QString("ya29.only"));
  // The ID token was not sent, so it holds no value.
  EXPECT_FALSE((*result)->tokens()->idToken);
  pump(50);
  // The listener shuts once tokens arrive, and the state can no longer be claimed by a paste.
  EXPECT_FALSE(listening(port)) << "the listener never outlives the sign-in";
  EXPECT_FALSE(GoogleDesktopSignIn::claimPastedState(state)) << "a state that delivered tokens is spent";
}

TEST_F(Bridge, RequestsWithoutTheStateOrUnreadableAreRefusedAndTheWaitGoesOn) {
  Result result = startBrowserSignIn();
  ASSERT_TRUE(waitForLaunch());
  const quint16 port = launchedPort();
  const QByteArray state = launchedState().toUtf8();
  // The request that finally succeeds; it carries only an ID token.
  const QByteArray good = json({{"state", QString(state)}, {"idToken", "id.tok"}});
  struct Case {
    const char* name;
    QByteArray request;
    int status;
  };
  // Every case is answered with an error page and leaves the sign-in waiting. A foreign, missing,
  // non-string or prefixed state gets 403; a malformed request or body 400; a chunked body 501; a
  // body or header block over the listener's bounds 413 or 431; an unknown HTTP version 505.
  const std::vector<Case> cases = {
      {"another state", postRequest(port, json({{"state", QString(32, 'a')}, {"idToken", "x"}})), 403},
      {"no state", postRequest(port, json({{"idToken", "x"}, {"accessToken", "y"}})), 403},
      {"state of another kind", postRequest(port, R"({"state":12,"idToken":"x"})"), 403},
      {"state with a prefix", postRequest(port, json({{"state", "0" + QString(state)}, {"idToken", "x"}})), 403},
      {"body is no JSON", postRequest(port, "state=" + state), 400},
      {"body is a JSON array", postRequest(port, "[\"" + state + "\"]"), 400},
      {"GET without a body", "GET /?state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"body is not UTF-8", postRequest(port, "{\"state\":\"" + state + "\",\"idToken\":\"\xff\xfe\"}"), 400},
      {"lower-case method", "post / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400},
      {"bare line feeds", "POST / HTTP/1.1\nContent-Length: 2\n\n{}", 400},
      {"folded header", "POST / HTTP/1.1\r\nX-A: 1\r\n  2\r\nContent-Length: 0\r\n\r\n", 400},
      {"space before colon", "POST / HTTP/1.1\r\nContent-Length : 0\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 2x\r\n\r\n{}", 400},
      {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501},
      {"body beyond the bound", "POST / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n", 413},
      {"headers beyond the bound", "POST / HTTP/1.1\r\nX-Big: " + QByteArray(20000, 'b') + "\r\n\r\n", 431},
      {"unknown protocol version", "POST / HTTP/2.0\r\nContent-Length: 0\r\n\r\n", 505},
      {"target without a slash", "POST tokens HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply reply = rawExchange(port, c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.body.contains("Sign-in failed"));
    // A missing allow-origin header is compared as an empty string, so error pages too must carry
    // the bridge origin.
    EXPECT_EQ(reply.headers.count("access-control-allow-origin") ? reply.headers.at("access-control-allow-origin") : "", kOrigin);
    pump(10);
    EXPECT_FALSE(*result) << "the sign-in still waits";
  }

  // A connection that never finishes its request does not hold the listener up.
  QTcpSocket stalled;
  stalled.connectToHost(QHostAddress::LocalHost, port);
  ASSERT_TRUE(runUntil([&] { return stalled.state() == QAbstractSocket::ConnectedState; }));
  stalled.write("POST / HTTP/1.1\r\nContent-Le");

  const RawReply ok = rawExchange(port, postRequest(port, good));
  EXPECT_EQ(ok.status, 200);
  ASSERT_TRUE(runUntil([&] { return bool(*result); }));
  EXPECT_EQ(failureOf(result), GoogleDesktopFailure::none);
  EXPECT_EQ((*result)->tokens()->idToken, QString("id.tok"));
  EXPECT_FALSE((*result)->tokens()->accessToken);
  // Ending the sign-in also cuts connections still open, such as the stalled one.
  EXPECT_TRUE(runUntil([&] { return stalled.state() == QAbstractSocket::UnconnectedState; }))
      << "open connections are cut when the sign-in ends";
}

TEST_F(Bridge, TheSignInsOwnRequestWithoutUsableTokensEndsItAsInvalid) {
  Result result = startBrowserSignIn();
  ASSERT_TRUE(waitForLaunch());
  const quint16 port = launchedPort();
  const QString state = launchedState();
  // The issued state but no usable token: a number for the ID token and an empty access token.
  const RawReply reply =
      rawExchange(port, postRequest(port, json({{"state", state}, {"idToken", 42}, {"accessToken", ""}})));
  // This request belonged to the sign-in, so it gets 200 with a failure page and ends the wait as
  // invalidPayload instead of leaving it open.
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body.contains("Sign-in failed"));
  EXPECT_TRUE(reply.body.contains("&#10060;"));
  ASSERT_TRUE(runUntil([&] { return bool(*result); }));
  EXPECT_EQ(failureOf(result), GoogleDesktopFailure::invalidPayload);
  EXPECT_FALSE((*result)->tokens());
}

TEST_F(Bridge, NoAnswerInTimeEndsAsTimeoutAndLeavesTheStateForOnePaste) {
  // A short limit so the wait ends on its own.
  GoogleDesktopSignIn::setWaitLimit(std::chrono::milliseconds(200));
  Result result = startBrowserSignIn();
  ASSERT_TRUE(waitForLaunch());
  const quint16 port = launchedPort();
  const QString state = launchedState();
  ASSERT_TRUE(runUntil([&] { return bool(*result); }));
  EXPECT_EQ(failureOf(result), GoogleDesktopFailure::timeout);
  pump(20);
  EXPECT_FALSE(listening(port));
  // After a timeout the issued state can be claimed by one paste; a state never issued is refused.
  EXPECT_FALSE(GoogleDesktopSignIn::claimPastedState(QString(32, 'f')));
  EXPECT_TRUE(GoogleDesktopSignIn::claimPastedState(state));
  EXPECT_FALSE(GoogleDesktopSignIn::claimPastedState(state)) << "a state is claimed once";
}

TEST_F(Bridge, ABrowserThatCannotBeOpenedEndsAsNoBrowser) {
  // Arrangements carry over into later cases: after the second removes the launcher handler, the
  // third also runs without one. launches counts recorded addresses: 1 when the opener answers
  // false, 0 when no address is sent.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    size_t launches;
  };
  const std::vector<Case> cases = {
      {"the opener says no", [this] { openerAnswers = false; }, 1},
      {"no opener at all", [this] { messenger->setHandler(QString::fromLatin1(channels::kUrlLauncher), {}); }, 0},
      {"the hosted pages' origin is not https",
       [] { app::DeploymentConfig::setHostedPagesOrigin(QUrl("http://pages.example.com")); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launched.clear();
    c.arrange();
    Result result = startBrowserSignIn();
    ASSERT_TRUE(runUntil([&] { return bool(*result); }));
    EXPECT_EQ(failureOf(result), GoogleDesktopFailure::noBrowser);
    EXPECT_EQ(launched.size(), c.launches);
    // When an address was launched, its listener must already be closed and its state unclaimable.
    if (!launched.empty()) {
      pump(20);
      EXPECT_FALSE(listening(launchedPort())) << "the listener is closed";
      EXPECT_FALSE(GoogleDesktopSignIn::claimPastedState(launchedState()));
    }
  }
}

TEST(BridgeState, IsThirtyTwoRandomHexDigits) {
  static const QRegularExpression hex32(QStringLiteral("^[0-9a-f]{32}$"));
  std::set<QString> seen;
  // All 200 draws must match the pattern and all must differ.
  for (int i = 0; i < 200; ++i) {
    const QString state = GoogleDesktopSignIn::_randomState();
    EXPECT_TRUE(hex32.match(state).hasMatch()) << state.toStdString();
    seen.insert(state);
  }
  EXPECT_EQ(seen.size(), 200u);
  // The text form of a failure kind and the exception text of a cancelled sign-in.
  EXPECT_EQ(app::toString(GoogleDesktopFailure::invalidPayload), "GoogleDesktopFailure.invalidPayload");
  EXPECT_STREQ(app::GoogleSignInCancelled::instance().what(), "GoogleSignInCancelled");
}

// ---- the account service's Google flows ---------------------------------------------------------

class GoogleAccounts : public AccountsFixture {
 protected:
  // Runs signInWithGoogle (or another browser flow) and answers the bridge with these tokens.
  void answerBridge(const QString& idToken, size_t launch = 1) {
    // launch is the number of launches to wait for, so a test's nth call answers its nth sign-in;
    // a failed ASSERT ends only this helper, not the test.
    ASSERT_TRUE(waitForLaunch(launch));
    const RawReply r = rawExchange(launchedPort(),
                                   postRequest(launchedPort(), json({{"state", launchedState()},
                                                                     {"idToken", idToken},
                                                                     {"accessToken", "ya29.t"}})));
    ASSERT_EQ(r.status, 200);
  }
  QString priyaToken() const {
    // Includes a picture, so the profile gains a photo address.
    return googleToken("g-priya", "priya@gmail.com", "Priya S", "https://lh3.example.com/p.png");
  }
  // Empty while nobody is signed in.
  QString uidNow() const { return Auth::instance().currentUser() ? Auth::instance().currentUser()->uid : QString(); }
};

TEST_F(GoogleAccounts, BrowserSignInCreatesTheStudentProfileAndSession) {
  AuthService auth;
  QCoro::Task<> flow = auth.signInWithGoogle();
  answerBridge(priyaToken());
  await(std::move(flow));
  const QString uid = uidNow();
  ASSERT_FALSE(uid.isEmpty());
  const auto profile = document("users/" + uid);
  EXPECT_EQ(profile.field("name"), Value("Priya S"));
  EXPECT_EQ(profile.field("email"), Value("priya@gmail.com"));
  EXPECT_EQ(profile.field("role"), Value("student"));
  EXPECT_EQ(profile.field("isActive"), Value(true));
  EXPECT_EQ(profile.field("rollNo"), Value("SID00001"));
  EXPECT_EQ(profile.field("photoUrl"), Value("https://lh3.example.com/p.png"));
  ASSERT_TRUE(waitForSessions(uid, 1));

  // A second sign-in completes only what is missing: an empty name and e-mail, an absent photo.
  await(auth.signOut());
  // The profile is overwritten with empty name and e-mail and no photo, keeping role and roll
  // number.
  seed("users/" + uid, {{"name", ""}, {"email", ""}, {"role", "student"}, {"isActive", true}, {"rollNo", "SID00001"}});
  QCoro::Task<> again = auth.signInWithGoogle();
  answerBridge(priyaToken(), 2);
  await(std::move(again));
  const auto repaired = document("users/" + uid);
  EXPECT_EQ(repaired.field("name"), Value("Priya S"));
  EXPECT_EQ(repaired.field("email"), Value("priya@gmail.com"));
  EXPECT_EQ(repaired.field("photoUrl"), Value("https://lh3.example.com/p.png"));
  // The counter reads 2 after the one roll number SID00001, so the repair drew no second one.
  EXPECT_EQ(document("counters/usersRollNo").field("next"), Value(2)) << "no new roll number";

  // A blank (not empty) name is the student's choice and stays.
  await(auth.signOut());
  // A blank name, a different e-mail and an existing photo all count as filled, so nothing is
  // written and updateTime holds.
  seed("users/" + uid, {{"name", "  "}, {"email", "x@y.org"}, {"photoUrl", "https://old"}, {"role", "student"},
                        {"isActive", true}});
  const auto before = document("users/" + uid);
  QCoro::Task<> third = auth.signInWithGoogle();
  answerBridge(priyaToken(), 3);
  await(std::move(third));
  EXPECT_EQ(document("users/" + uid).updateTime, before.updateTime) << "nothing to complete, nothing written";
}

TEST_F(GoogleAccounts, BrowserOutcomesBecomeTheRightFailures) {
  AuthService auth;
  openerAnswers = false;
  // The opener refuses; the launch still counts, because the launcher handler records before
  // answering.
  EXPECT_EQ(sentenceOf(auth.signInWithGoogle()), AuthService::kNoBrowser);
  openerAnswers = true;

  GoogleDesktopSignIn::setWaitLimit(std::chrono::milliseconds(150));
  // A timeout surfaces as GoogleSignInCancelled.
  EXPECT_THROW(await(auth.signInWithGoogle()), app::GoogleSignInCancelled);
  GoogleDesktopSignIn::setWaitLimit(std::chrono::milliseconds(kHangGuardMs));

  QCoro::Task<> flow = auth.signInWithGoogle();
  // The third launch, since each of the two earlier attempts recorded one address.
  ASSERT_TRUE(waitForLaunch(3));
  // The issued state with no tokens ends the flow as an invalid payload, which also surfaces as a
  // cancelled sign-in with nobody signed in.
  rawExchange(launchedPort(), postRequest(launchedPort(), json({{"state", launchedState()}})));
  EXPECT_THROW(await(std::move(flow)), app::GoogleSignInCancelled);
  EXPECT_FALSE(Auth::instance().currentUser());
}

TEST_F(GoogleAccounts, ProfileRepairWaitsWhileAFlowWritesTheProfile) {
  const auto account = createAccount("waiting@example.org");
  await(Auth::instance().signInWithEmailAndPassword("waiting@example.org", kPassword));
  AuthService auth;
  // Short enough that the Google flow times out while the test checks the profile write.
  GoogleDesktopSignIn::setWaitLimit(std::chrono::milliseconds(300));
  QCoro::Task<> flow = auth.signInWithGoogle();
  ASSERT_TRUE(waitForLaunch());
  // While the Google flow is pending, ensureProfileDoc leaves the profile to it and writes
  // nothing.
  await(auth.ensureProfileDoc());
  EXPECT_FALSE(document("users/" + account.uid).exists) << "the flow in progress owns the profile write";
  EXPECT_THROW(await(std::move(flow)), app::GoogleSignInCancelled);
  // Once the failed flow has cleared its flag, the same call creates the profile.
  await(auth.ensureProfileDoc());
  EXPECT_TRUE(document("users/" + account.uid).exists) << "the flag is cleared when the flow fails";
}

TEST_F(GoogleAccounts, PastedBlocksNeedTokensAndTheStateOfASignInStartedHere) {
  AuthService auth;
  const QString token = priyaToken();
  const std::string unreadable = AuthService::kPasteUnreadablePrefix;
  struct Case {
    const char* name;
    QString pasted;
    std::string sentence;  // a prefix for the parse failures
  };
  // A case passes when the thrown sentence starts with the expected one, since rfind at position 0
  // finds only a prefix. Unreadable text gets the unreadable prefix plus the parse reason, missing
  // or non-string tokens kPasteNoTokens, and a good token without a state issued here
  // kPasteForeignState.
  const std::vector<Case> cases = {
      {"a JSON array", "[1, 2]", unreadable + "the text is not a JSON object)"},
      {"broken JSON", "{\"idToken\": ", unreadable},
      {"an empty object", "{}", AuthService::kPasteNoTokens},
      {"tokens of no use", R"({"idToken": "", "accessToken": 5})", AuthService::kPasteNoTokens},
      {"no state", QString(json({{"idToken", token}})), AuthService::kPasteForeignState},
      {"a state never issued", QString(json({{"idToken", token}, {"state", QString(32, 'e')}})),
       AuthService::kPasteForeignState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sentence = sentenceOf(paste(auth, c.pasted));
    EXPECT_EQ(sentence.rfind(c.sentence, 0), 0u) << sentence;
    EXPECT_FALSE(Auth::instance().currentUser());
  }

  // The browser could not hand the tokens back; the page's block carries the sign-in's state.
  GoogleDesktopSignIn::setWaitLimit(std::chrono::milliseconds(150));
  EXPECT_THROW(await(auth.signInWithGoogle()), app::GoogleSignInCancelled);
  // The state the timed-out flow left claimable; the surrounding whitespace must not stop the
  // block from being read.
  const QString block = "  " + QString(json({{"state", launchedState()}, {"idToken", token}})) + "\n";
  const cloud::UserCredential signedIn = await(auth.signInWithGoogleTokensFromPaste(block));
  ASSERT_TRUE(signedIn.user);
  EXPECT_EQ(signedIn.user->email, QString("priya@gmail.com"));
  EXPECT_EQ(document("users/" + signedIn.user->uid).field("rollNo"), Value("SID00001"));
  ASSERT_TRUE(waitForSessions(signedIn.user->uid, 1));

  await(auth.signOut());
  // The successful paste claimed the state, so the same block now counts as foreign.
  EXPECT_EQ(sentenceOf(paste(auth, block)), AuthService::kPasteForeignState)
      << "the same block cannot be used twice";
}

TEST_F(GoogleAccounts, GoogleReauthenticationNeverSwitchesAccounts) {
  AuthService auth;
  QCoro::Task<> flow = auth.signInWithGoogle();
  answerBridge(priyaToken());
  await(std::move(flow));
  const QString priya = uidNow();
  // An account signed in through Google has no password, so changePassword refuses with a fixed
  // sentence.
  EXPECT_FALSE(auth.isPasswordAccount());
  EXPECT_EQ(sentenceOf(auth.changePassword("a", "bbbbbb")), AuthService::kGooglePasswordManaged);

  QCoro::Task<> stranger = auth.reauthenticate();
  answerBridge(googleToken("g-other", "other@gmail.com", "Other"), 2);
  // Reauthenticating as a different Google user fails with user-mismatch, and the signed-in user
  // does not change.
  EXPECT_EQ(cloudCodeOf(std::move(stranger)), "user-mismatch");
  EXPECT_EQ(uidNow(), priya);

  // The password argument is not used; the Google flow runs again and must return the same user.
  QCoro::Task<> same = auth.reauthenticate(QString("ignored for Google accounts"));
  answerBridge(priyaToken(), 3);
  await(std::move(same));
  EXPECT_EQ(uidNow(), priya);
}

}  // namespace
}  // namespace zel::test::accounts
