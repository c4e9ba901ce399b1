/*
 * Tests Google sign-in: each test signs ID tokens whose claims match what Google issues, wraps
 * them in a credential, and checks the account the service returns or the error code it throws.
 * The GoogleSignIn fixture opens the service with the client id and a key set holding only the
 * trusted public key, so a token signed with any other key, or changed after signing, fails
 * verification. Claims are dated from the fixture's movable clock, so moving the clock also ages
 * the tokens made after it. The last test loads the Google configuration from a key-set file on
 * its own, with no service.
 */
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "identity_fixture.h"
#include "jwt_signer.h"

namespace zel::test {
namespace {

using identity::Credential;

// Every claim set carries this as both aud and azp, and withGoogle configures the service with it,
// so a default token matches; the audience cases replace it to make a mismatch.
constexpr char kClientId[] = "1234-desktop.apps.googleusercontent.com";

// Key generation is the slow part: one pair of keys for the whole binary.
const RsaKey& trustedKey() {
  // The function-local static is built on the first call and then shared by every test in the
  // binary.
  static RsaKey k("key-1");
  return k;
}
const RsaKey& strangerKey() {
  // This is a separate static from trustedKey's, so it holds a separately generated pair; the key
  // set lists only the trusted key, so a token signed here carries a known kid but fails the
  // signature check.
  static RsaKey k("key-1");  // same kid, different key: a forgery attempt
  return k;
}

class GoogleSignIn : public IdentityFixture {
 protected:
  // Overrides the base SetUp so that the first service the tests see already has Google enabled.
  void SetUp() override {
    prepareStore();
    // prepareStore's ASSERT only leaves prepareStore itself, so this check keeps a failed or
    // skipped store from going on to open a service.
    if (HasFatalFailure() || IsSkipped()) return;
    service = open(withGoogle());
  }
  // Starts from the fixture's options (folder, clock, password cost) and adds the client id and a
  // key set with the trusted key alone.
  identity::IdentityOptions withGoogle() {
    auto o = options();
    o.google.clientId = kClientId;
    o.google.jwks = keySet({&trustedKey()});
    return o;
  }
  // nowMs is in milliseconds and JWT times are in seconds: at nowMs 1,700,000,000,000, now is
  // 1,700,000,000, iat is 1,699,999,990 and exp is 1,700,003,600, so a token made now is valid for
  // an hour.
  QJsonObject claims(const QString& sub = "1170000001") const {
    const int64_t now = nowMs / 1000;
    return QJsonObject{{"iss", "https://accounts.google.com"},
                       {"aud", kClientId},
                       {"azp", kClientId},
                       {"sub", sub},
                       {"email", "priya@gmail.com"},
                       {"email_verified", true},
                       {"name", "Priya S"},
                       {"picture", "https://lh3.example.com/p.png"},
                       {"iat", double(now - 10)},
                       {"exp", double(now + 3600)}};
  }
  QString token(const QJsonObject& c) const { return trustedKey().sign(c); }
  static Credential google(const QString& idToken) { return Credential::fromGoogle(idToken, "ya29.access"); }
};

TEST_F(GoogleSignIn, GoodTokenCreatesAGoogleAccountOnceAndSignsItIn) {
  const auto a = service->signInWithCredential(google(token(claims())));
  EXPECT_EQ(a.email, "priya@gmail.com");
  EXPECT_EQ(a.displayName, "Priya S");
  EXPECT_EQ(a.photoUrl, "https://lh3.example.com/p.png");
  EXPECT_EQ(a.providers, QStringList{"google.com"});
  EXPECT_EQ(service->currentUser()->uid, a.uid);

  service->signOut();
  // Moving the clock also moves claims(), so the second token is freshly dated; it differs from
  // the first only in its timestamps.
  advanceMinutes(30);
  // The account is found by the token's sub, so the same default sub maps back to the uid created
  // above.
  EXPECT_EQ(service->signInWithCredential(google(token(claims()))).uid, a.uid) << "same Google account, same uid";
  // A Google account has no password to guess.
  EXPECT_EQ(codeOf([&] { service->signInWithPassword("priya@gmail.com", "anything"); }), "invalid-credential");
}

// Each case differs from a good token in one respect only, so each refusal can be traced to a
// single check.
TEST_F(GoogleSignIn, TokensFailingAnyCheckAreRefused) {
  const int64_t now = nowMs / 1000;
  QJsonObject wrongAudience = claims();
  wrongAudience["aud"] = "someone-else.apps.googleusercontent.com";
  QJsonObject listedAudienceForOther = claims();
  listedAudienceForOther["aud"] = QJsonArray{kClientId, "other-app"};
  listedAudienceForOther["azp"] = "other-app";
  QJsonObject expired = claims();
  // Two leeways in the past lies outside the leeway whatever kLeewaySeconds is.
  expired["exp"] = double(now - 2 * identity::GoogleTokenVerifier::kLeewaySeconds);
  QJsonObject noExpiry = claims();
  noExpiry.remove("exp");
  QJsonObject wrongIssuer = claims();
  wrongIssuer["iss"] = "https://evil.example.com";
  QJsonObject futureIat = claims();
  futureIat["iat"] = double(now + 3600);
  QJsonObject noSubject = claims();
  noSubject.remove("sub");

  const QString good = token(claims());
  // The tamper keeps the good token's header and signature and swaps in a re-encoded payload, so
  // the signature no longer covers the payload.
  QString tamperedPayload = good;
  {
    auto parts = good.split('.');
    QJsonObject c = claims();
    c["email"] = "attacker@gmail.com";
    // URL-safe base64 without padding is the JWT segment form, so this segment decodes cleanly and
    // only the signature check can reject it.
    parts[1] = QString::fromLatin1(QJsonDocument(c).toJson(QJsonDocument::Compact).toBase64(
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    tamperedPayload = parts.join('.');
  }

  struct Case {
    const char* name;
    QString idToken;
  } cases[] = {
      {"wrong signature", strangerKey().sign(claims())},
      {"payload changed after signing", tamperedPayload},
      {"wrong audience", token(wrongAudience)},
      {"audience list naming another party", token(listedAudienceForOther)},
      {"expired", token(expired)},
      {"no expiry", token(noExpiry)},
      {"wrong issuer", token(wrongIssuer)},
      {"issued in the future", token(futureIat)},
      {"no subject", token(noSubject)},
      {"unknown key id", trustedKey().sign(claims(), QJsonObject{{"kid", "key-9"}})},
      {"alg none", unsignedToken(QJsonObject{{"alg", "none"}, {"kid", "key-1"}}, claims())},
      {"alg HS256", unsignedToken(QJsonObject{{"alg", "HS256"}, {"kid", "key-1"}}, claims(), QByteArray(32, 'k'))},
      {"two parts", good.section('.', 0, 1)},
      {"not base64", good + "!"},
      {"empty", ""},
  };
  // SCOPED_TRACE adds the case name to any failure message, since every case expects the same
  // code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf([&] { service->signInWithCredential(google(c.idToken)); }), "invalid-credential");
  }
  EXPECT_FALSE(service->currentUser());
  // No refused token may leave an account behind, whether under the real e-mail or under the one
  // the tampered payload carries.
  EXPECT_FALSE(service->accountByEmail("priya@gmail.com"));
  EXPECT_FALSE(service->accountByEmail("attacker@gmail.com"));

  // Within the leeway an expiry just past still counts.
  QJsonObject justExpired = claims();
  // Five seconds past expiry is expected to pass, which holds only while kLeewaySeconds is more
  // than 5; this sign-in also creates the account.
  justExpired["exp"] = double(now - 5);
  EXPECT_EQ(codeOf([&] { service->signInWithCredential(google(token(justExpired))); }), "");
}

TEST_F(GoogleSignIn, WithoutAKeySetGoogleIsNotAllowed) {
  auto noKeys = options();
  noKeys.google.clientId = kClientId;
  auto noClient = withGoogle();
  noClient.google.clientId.clear();
  auto brokenKeys = withGoogle();
  // The key set parses as JSON and names key-1, but its one entry cannot serve as the trusted RSA
  // key.
  brokenKeys.google.jwks = "{\"keys\": [{\"kty\": \"RSA\", \"kid\": \"key-1\", \"n\": \"AQAB\", \"e\": \"AQAB\"}]}";
  struct Case {
    const char* name;
    identity::IdentityOptions options;
  } cases[] = {{"no key set", noKeys}, {"no client id", noClient}, {"key set without a usable key", brokenKeys}};
  // Closes the fixture's service so that only the service of the current case is open on the
  // store.
  service.reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open(c.options);
    EXPECT_FALSE(s->googleSignInEnabled());
    // The token is properly signed by the trusted key, so the refusal comes from the configuration
    // alone.
    EXPECT_EQ(codeOf([&] { s->signInWithCredential(google(token(claims()))); }), "operation-not-allowed");
  }
}

TEST_F(GoogleSignIn, VerifiedEmailJoinsTheExistingAccountUnverifiedDoesNot) {
  const auto pw = service->createAccount("Priya@gmail.com", "pw-123456");

  // A different sub, so the token cannot match an existing Google identity and can only reach the
  // account through its e-mail.
  QJsonObject unverified = claims("1170000002");
  unverified["email_verified"] = false;
  EXPECT_EQ(codeOf([&] { service->signInWithCredential(google(token(unverified))); }),
            "account-exists-with-different-credential");

  // The default claims have email_verified true; the e-mail matches the stored one regardless of
  // case, so google.com is added to the existing uid after password.
  const auto joined = service->signInWithCredential(google(token(claims())));
  EXPECT_EQ(joined.uid, pw.uid);
  EXPECT_EQ(joined.providers, (QStringList{"password", "google.com"}));
  EXPECT_EQ(joined.email, "Priya@gmail.com") << "the stored e-mail keeps its case";
  // Both ways in still work.
  service->signOut();
  EXPECT_EQ(service->signInWithPassword("priya@gmail.com", "pw-123456").uid, pw.uid);
}

TEST_F(GoogleSignIn, ReauthenticationWithGoogleProvesTheSameAccountOnly) {
  const auto me = service->signInWithCredential(google(token(claims())));
  // Ten minutes past the sign-in is beyond the recent-login window, so deletion needs a
  // re-authentication first.
  advanceMinutes(10);
  EXPECT_EQ(codeOf([&] { service->deleteCurrentUser(); }), "requires-recent-login");

  QJsonObject other = claims("1170000099");
  other["email"] = "someone@gmail.com";
  // A valid token for another Google subject is refused, and re-authentication neither creates
  // that account nor changes the signed-in user.
  EXPECT_EQ(codeOf([&] { service->reauthenticate(google(token(other))); }), "user-mismatch");
  EXPECT_FALSE(service->accountByEmail("someone@gmail.com")) << "re-authentication creates no account";
  EXPECT_EQ(service->currentUser()->uid, me.uid);

  // A fresh token for the same sub renews the recent sign-in, so the deletion that follows
  // succeeds.
  EXPECT_EQ(codeOf([&] { service->reauthenticate(google(token(claims()))); }), "");
  EXPECT_EQ(codeOf([&] { service->deleteCurrentUser(); }), "");
  EXPECT_FALSE(service->account(me.uid));
}

TEST_F(GoogleSignIn, DisabledGoogleAccountIsRefused) {
  const auto a = service->signInWithCredential(google(token(claims())));
  // The console is a second service on the same store, so the flag it sets is seen by the
  // fixture's service.
  console()->setDisabled(a.uid, true);
  EXPECT_EQ(codeOf([&] { service->signInWithCredential(google(token(claims()))); }), "user-disabled");
}

// A plain TEST with no fixture or store: it writes the trusted key set to a temporary file and
// loads it through GoogleConfig.
TEST(GoogleConfigTest, LoadsTheKeySetFileAndAcceptsBothIssuerForms) {
  QTemporaryDir dir;
  const QByteArray set = keySet({&trustedKey()});
  QFile f(dir.filePath("jwks.json"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(set);
  f.close();

  const auto config = identity::GoogleConfig::load(kClientId, "https://accounts.google.com", dir.filePath("jwks.json"));
  EXPECT_TRUE(config.isConfigured());
  // Only the https form was passed in, yet both issuer forms are expected.
  EXPECT_EQ(config.issuers, (QStringList{"https://accounts.google.com", "accounts.google.com"}));
  EXPECT_EQ(config.jwks, set);
  EXPECT_TRUE(identity::GoogleTokenVerifier(config).isEnabled());

  // A missing key-set file or an empty client id each leaves the configuration unconfigured.
  EXPECT_FALSE(identity::GoogleConfig::load(kClientId, {}, dir.filePath("absent.json")).isConfigured());
  EXPECT_FALSE(identity::GoogleConfig::load({}, {}, dir.filePath("jwks.json")).isConfigured());
}

}  // namespace
}  // namespace zel::test
