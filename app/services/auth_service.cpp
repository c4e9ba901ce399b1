/*
 * Implements the account flows declared in the header over the authentication client, the database
 * and the roll-number service. Registration and both Google sign-ins create or settle the profile
 * document users/{uid}: a new student gets a roll number through rollNo_, and an existing profile
 * only has missing fields filled in. A login-session record is then started in the background, and
 * its failure never fails the sign-in. The flows that write the profile hold a ProfileWriteScope
 * for their whole run, so ensureProfileDoc returns at once instead of writing the same document
 * beside them. Account deletion removes the profile before the account and restores it when the
 * deletion is refused.
 */
#include "app/services/auth_service.h"

#include <QCoreApplication>
#include <QCoro/QCoroNetworkReply>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

#include "app/core/device_label_io.h"
#include "app/services/app_analytics.h"
#include "app/services/deployment_config.h"
#include "app/services/google_desktop_sign_in.h"
#include "app/services/state_error.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"

namespace zel::app {

// Each sentence is kept as UTF-8 bytes and converted with s() where it is thrown, which the dashes
// and arrows in these texts need.
const char AuthService::kNoSignedInUser[] = "No signed-in user.";
const char AuthService::kGooglePasswordManaged[] =
    "This account signs in with Google — its password is managed by your Google account, not here.";
const char AuthService::kPasswordRequired[] = "Your password is required to confirm this action.";
const char AuthService::kNoBrowser[] =
    "No default browser found. Open Settings → Apps → Default Apps → Web Browser and pick Chrome/Edge, then try "
    "again.";
// Only the opening of a message: the paste flow appends the parser's error text, or a fixed
// reason, and then the closing parenthesis.
const char AuthService::kPasteUnreadablePrefix[] =
    "Could not read the pasted tokens — make sure you copied the full block from the bridge page. (Parse error: ";
const char AuthService::kPasteNoTokens[] =
    "The pasted block has no Google tokens. Re-run the Google sign-in from the app and try pasting again.";
const char AuthService::kPasteForeignState[] =
    "The pasted block does not belong to a Google sign-in started here. Re-run the Google sign-in from the app and "
    "paste the block it shows.";

namespace {

// Every literal in this file goes through here, so non-ASCII text is decoded as UTF-8.
QString s(const char* utf8) { return QString::fromUtf8(utf8); }

// Caps applied with QString::left in sessionRecord: an IP is cut to 45 characters and each place
// name to 60.
constexpr int kMaxIpLength = 45;
constexpr int kMaxPlaceLength = 60;
// httpGet aborts a reply that has more than 64 KiB waiting, and it reads at most that much of any
// body.
constexpr qint64 kMaxLookupBytes = 64 * 1024;

// Set while a sign-in flow writes the profile itself, so that the profile stream's repair does
// not race it. A plain flag: flows do not overlap in one app.
bool _profileWriteInProgress = false;

// Sets the flag for the guard's lifetime. As a coroutine local, that lifetime spans every co_await
// of the flow and ends on return or on an exception, so a failed sign-in does not leave
// ensureProfileDoc switched off. Copying is deleted so that a second destructor cannot clear the
// flag early.
struct ProfileWriteScope {
  ProfileWriteScope() { _profileWriteInProgress = true; }
  ~ProfileWriteScope() { _profileWriteInProgress = false; }
  ProfileWriteScope(const ProfileWriteScope&) = delete;
  ProfileWriteScope& operator=(const ProfileWriteScope&) = delete;
};

// Only a string Value counts; a missing field (the static default from field()) or any other type
// gives nullopt.
std::optional<QString> optionalText(const Value& v) {
  if (v.isString()) return v.toString();
  return std::nullopt;
}

// Returns the stored value, or one static default Value when the key is absent, so callers can
// test it without checking for the key first; hasKey tells the two cases apart where absence
// matters.
const Value& field(const Value::Map& map, const char* key) {
  static const Value none;
  auto it = map.find(s(key));
  return it == map.end() ? none : it->second;
}

bool hasKey(const Value::Map& map, const char* key) { return map.count(s(key)) > 0; }

// Turns an absent optional into an empty string, so "missing" and "empty" are tested the same way.
QString nonEmpty(const std::optional<QString>& v) { return v ? *v : QString(); }

cloud::DocumentReference profileRef(const cloud::Firestore& db, const QString& uid) {
  return db.collection(s("users")).doc(uid);
}

// The profile of a new student. Maps are built outside the coroutines: gcc 12 mishandles
// braced temporaries there.
// Without its "rollNo": the roll-number transaction adds the number it issues and writes the
// profile with it.
Value::Map studentProfile(const QString& name, const QString& email, bool active,
                          const std::optional<QString>& photoUrl) {
  // createdAt is a server timestamp, so the stored time is the database's clock, not this
  // machine's.
  Value::Map profile{
      {s("name"), name},
      {s("email"), email},
      {s("role"), s("student")},
      {s("isActive"), active},
      {s("createdAt"), Value::serverTimestamp()},
  };
  // An empty photo URL is left out rather than stored as an empty string.
  if (photoUrl && !photoUrl->isEmpty()) profile[s("photoUrl")] = *photoUrl;
  return profile;
}

// Writes the profile of a new student with a newly issued roll number. An account an
// administrator has blocked (its marker blocked/{uid} exists) gets its profile as inactive: a
// lost profile must not unblock it.
QCoro::Task<> writeNewStudentProfile(cloud::Firestore db, RollNoService rollNo, cloud::User user, QString name) {
  // This read happens for every new profile. If it fails, the exception propagates and no profile
  // or roll number is written.
  const cloud::DocumentSnapshot blocked = co_await db.collection(s("blocked")).doc(user.uid).get();
  const Value::Map profile = studentProfile(name, nonEmpty(user.email), !blocked.exists(), user.photoUrl);
  co_await rollNo.issueToProfile(user.uid, profile);
}

// ---- login-session records ------------------------------------------------------------------

struct Lookup {
  // 0 stands for any failure; otherwise it is the HTTP status of a reply that finished without
  // error.
  int status = 0;
  QByteArray body;
};

// One GET within timeoutMs; a failure of any kind is status 0.
QCoro::Task<Lookup> httpGet(QUrl url, int timeoutMs) {
  Lookup out;
  // A URL the deployment does not allow is never requested, and the caller sees the same status 0
  // as for a network failure.
  if (!DeploymentConfig::isAllowedServiceUrl(url)) co_return out;
  QNetworkAccessManager network;
  QNetworkRequest request(url);
  // Redirects are followed only when they do not go from HTTPS to HTTP.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkReply* reply = network.get(request);
  // The check runs as data arrives. Once more than 64 KiB is buffered, the reply is aborted, which
  // finishes it with an error, so the status stays 0 and no body is kept.
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply] {
    if (reply->bytesAvailable() > kMaxLookupBytes) reply->abort();
  });
  // waitForFinished gives false when timeoutMs runs out first; the reply is then aborted so that
  // it stops using the network.
  const bool finished = co_await qCoro(reply).waitForFinished(std::chrono::milliseconds(timeoutMs));
  if (finished && reply->error() == QNetworkReply::NoError) {
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Reads at most kMaxLookupBytes, even when the last chunk arrived after the readyRead check.
    out.body = reply->read(kMaxLookupBytes);
  } else if (!finished) {
    reply->abort();
  }
  // deleteLater rather than delete, because the reply may still have queued signals.
  reply->deleteLater();
  co_return out;
}

QString textOf(const QJsonValue& v) {
  if (v.isString()) return v.toString().trimmed();
  if (v.isDouble()) return QString::number(v.toDouble()).trimmed();
  if (v.isBool()) return v.toBool() ? s("true") : s("false");
  return {};
}

// Each text is cut to its cap. "at" is a server timestamp, and appVersion is the application's
// version setting.
Value::Map sessionRecord(const QString& ip, const QString& city, const QString& region, const QString& country) {
  return Value::Map{
      {s("device"), loginDeviceLabel()},
      {s("ip"), ip.left(kMaxIpLength)},
      {s("city"), city.left(kMaxPlaceLength)},
      {s("region"), region.left(kMaxPlaceLength)},
      {s("country"), country.left(kMaxPlaceLength)},
      {s("appVersion"), QCoreApplication::applicationVersion()},
      {s("at"), Value::serverTimestamp()},
  };
}

// Makes at most two lookups: the geolocation service, and then the IP echo only when the first
// left ip empty. Any failure just leaves fields empty; the record is written regardless, and only
// the final add can throw.
QCoro::Task<> writeLoginSession(cloud::Firestore db, QString uid) {
  const DeploymentConfig config = DeploymentConfig::current();
  QString ip, city, region, country;
  const Lookup geo = co_await httpGet(config.geoLookupUrl, config.geoLookupTimeoutMs);
  if (geo.status == 200) {
    const QJsonDocument doc = QJsonDocument::fromJson(geo.body);
    const QJsonObject o = doc.object();
    // success must be the JSON boolean true; "true" as a string or the number 1 does not match,
    // because QJsonValue equality compares types.
    if (doc.isObject() && o.value(QLatin1String("success")) == QJsonValue(true)) {
      ip = textOf(o.value(QLatin1String("ip")));
      city = textOf(o.value(QLatin1String("city")));
      region = textOf(o.value(QLatin1String("region")));
      country = textOf(o.value(QLatin1String("country")));
    }
  }
  if (ip.isEmpty()) {
    const Lookup echo = co_await httpGet(config.ipEchoUrl, config.ipEchoTimeoutMs);
    // The whole echo body, trimmed, is taken as the IP; sessionRecord cuts it to 45 characters.
    if (echo.status == 200) ip = QString::fromUtf8(echo.body).trimmed();
  }
  const Value::Map record = sessionRecord(ip, city, region, country);
  // add() gives each login its own document with a generated id, so session records accumulate
  // instead of replacing each other.
  co_await profileRef(db, uid).collection(s("sessions")).add(record);
}

// Not essential to any sign-in: every failure ends here.
QCoro::Task<> _recordLoginSession(cloud::Firestore db, QString uid) {
  try {
    co_await writeLoginSession(std::move(db), std::move(uid));
  } catch (...) {
  }
}

// _recordLoginSession takes db and uid by value, so the spawned coroutine keeps its own copies
// after this function returns.
void startLoginSession(const cloud::Firestore& db, const QString& uid) { spawn(_recordLoginSession(db, uid)); }

// ---- the flows' pieces ------------------------------------------------------------------------

cloud::User requireUser(cloud::Auth& auth) {
  std::optional<cloud::User> user = auth.currentUser();
  if (!user) throw StateError(s(AuthService::kNoSignedInUser));
  return *user;
}

// True when any provider entry is the e-mail/password provider. A Google-only account has none,
// while an account linked to both counts as a password account.
bool hasPasswordProvider(const cloud::User& user) {
  for (const auto& info : user.providerData) {
    if (info.providerId == QLatin1String(cloud::EmailAuthProvider::kProviderId)) return true;
  }
  return false;
}

cloud::AuthCredential credentialOf(const GoogleDesktopResult& result) {
  const std::optional<GoogleDesktopTokens>& tokens = result.tokens();
  // A result without tokens, or with one token missing, gives empty strings; the credential is
  // built either way.
  if (!tokens) return cloud::GoogleAuthProvider::credential(QString(), QString());
  return cloud::GoogleAuthProvider::credential(tokens->idToken.value_or(QString()),
                                               tokens->accessToken.value_or(QString()));
}

QCoro::Task<cloud::AuthCredential> googleCredentialFromBrowser() {
  const GoogleDesktopResult result = co_await GoogleDesktopSignIn::getTokensViaBrowser();
  // Only noBrowser becomes a sentence. An unreadable payload and a timeout both surface as
  // GoogleSignInCancelled.
  switch (result.failure()) {
    case GoogleDesktopFailure::none:
      break;
    case GoogleDesktopFailure::noBrowser:
      throw AppException(s(AuthService::kNoBrowser));
    case GoogleDesktopFailure::invalidPayload:
    case GoogleDesktopFailure::timeout:
      throw GoogleSignInCancelled::instance();
  }
  co_return credentialOf(result);
}

}  // namespace

AuthService::AuthService() : AuthService(cloud::Firestore()) {}
// rollNo_ runs over the same database as the profiles; auth_ is the shared client instance.
AuthService::AuthService(cloud::Firestore db) : auth_(cloud::Auth::instance()), db_(db), rollNo_(db) {}

Stream<std::optional<cloud::User>> AuthService::authChanges() const { return auth_.authStateChanges(); }

// An outer nullopt means the identity client is not ready yet; an inner nullopt means it is ready
// with nobody signed in.
std::optional<std::optional<cloud::User>> AuthService::knownUser() const {
  if (!auth_.isReady()) return std::nullopt;
  return auth_.currentUser();
}

// Candidates are tried in order, and the first with non-blank trimmed text wins. Without one, the
// e-mail (the account's, else the stored one) is cut at '@' and runs of '.' or '_' become single
// spaces: "first.last_x@host" gives "first last x". An e-mail without '@', or no e-mail at all,
// gives "Student".
QString AuthService::_bestName(const cloud::User& user, const std::optional<Value::Map>& stored) {
  std::vector<std::optional<QString>> candidates{user.displayName};
  if (stored) {
    candidates.push_back(optionalText(field(*stored, "name")));
    candidates.push_back(optionalText(field(*stored, "given_name")));
  }
  for (const auto& c : candidates) {
    if (c && !c->trimmed().isEmpty()) return c->trimmed();
  }
  QString email = nonEmpty(user.email);
  if (email.isEmpty() && stored) email = optionalText(field(*stored, "email")).value_or(QString());
  const qsizetype at = email.indexOf(QLatin1Char('@'));
  if (at < 0) return s("Student");
  static const QRegularExpression separators(QStringLiteral("[._]+"));
  return email.left(at).replace(separators, s(" ")).trimmed();
}

// Touches no profile. The session record starts only if a user is still signed in after the
// analytics call; otherwise it is skipped without error.
QCoro::Task<> AuthService::signInWithEmail(QString email, QString password) {
  co_await auth_.signInWithEmailAndPassword(email, password);
  co_await AppAnalytics::loginSuccess(s("email"));
  if (std::optional<cloud::User> user = auth_.currentUser()) startLoginSession(db_, user->uid);
}

QCoro::Task<> AuthService::registerWithEmail(QString email, QString name, QString password) {
  // Held from account creation until the profile write, so ensureProfileDoc returns at once in
  // between and cannot write a second profile or issue a second roll number.
  ProfileWriteScope writing;
  const cloud::UserCredential created = co_await auth_.createUserWithEmailAndPassword(email, password);
  // Falls back to currentUser when the credential carries no user, since creating the account also
  // signs it in.
  std::optional<cloud::User> user = created.user ? created.user : auth_.currentUser();
  if (!user) throw StateError(s(kNoSignedInUser));
  const Value::Map profile = studentProfile(name, email, true, std::nullopt);
  co_await rollNo_.issueToProfile(user->uid, profile);
  startLoginSession(db_, user->uid);
}

QCoro::Task<cloud::AuthCredential> AuthService::_obtainGoogleCredential() {
  cloud::AuthCredential credential = co_await googleCredentialFromBrowser();
  co_return credential;
}

QCoro::Task<> AuthService::signInWithGoogle() {
  ProfileWriteScope writing;
  const cloud::AuthCredential credential = co_await _obtainGoogleCredential();
  const cloud::UserCredential result = co_await auth_.signInWithCredential(credential);
  std::optional<cloud::User> user = result.user ? result.user : auth_.currentUser();
  if (!user) throw StateError(s(kNoSignedInUser));
  // A first Google sign-in creates a full profile with a roll number; a later one only fills in
  // empty fields.
  co_await _writeStudentProfile(*user);
  startLoginSession(db_, user->uid);
}

QCoro::Task<cloud::UserCredential> AuthService::signInWithGoogleTokensFromPaste(QString pasted) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(pasted.trimmed().toUtf8(), &error);
  // A parse failure keeps the parser's own wording inside the prefix sentence's parentheses.
  if (error.error != QJsonParseError::NoError)
    throw AppException(s(kPasteUnreadablePrefix) + error.errorString() + s(")"));
  if (!doc.isObject()) throw AppException(s(kPasteUnreadablePrefix) + s("the text is not a JSON object") + s(")"));
  const QJsonObject block = doc.object();
  const QJsonValue idValue = block.value(QLatin1String("idToken"));
  const QJsonValue accessValue = block.value(QLatin1String("accessToken"));
  const QString idToken = idValue.isString() ? idValue.toString() : QString();
  const QString accessToken = accessValue.isString() ? accessValue.toString() : QString();
  // One token is enough. A block with both tokens absent, or with neither one a string, is refused
  // before the state is looked at.
  if (idToken.isEmpty() && accessToken.isEmpty()) throw AppException(s(kPasteNoTokens));
  // A block from another sign-in (or another person) would sign this user into that account.
  const QJsonValue state = block.value(QLatin1String("state"));
  // The state check runs before any call to the authentication service, so a block that fails it
  // never reaches sign-in.
  if (!state.isString() || !GoogleDesktopSignIn::claimPastedState(state.toString()))
    throw AppException(s(kPasteForeignState));

  // The guard starts only here, so a refused paste never switches off ensureProfileDoc.
  ProfileWriteScope writing;
  const cloud::UserCredential result =
      co_await auth_.signInWithCredential(cloud::GoogleAuthProvider::credential(idToken, accessToken));
  std::optional<cloud::User> user = result.user ? result.user : auth_.currentUser();
  if (!user) throw StateError(s(kNoSignedInUser));
  co_await _writeStudentProfile(*user);
  startLoginSession(db_, user->uid);
  co_return result;
}

// Fills a field only when it is missing, null or (for name and e-mail) an empty string, and never
// overwrites a value that is set; a stored empty photoUrl stays. For example, a stored name ""
// with the display name "X" gives the update {name: "X"}. _bestName gets no stored map here, so it
// uses the account's name or e-mail.
QCoro::Task<> AuthService::_writeStudentProfile(cloud::User user) {
  const cloud::DocumentReference ref = profileRef(db_, user.uid);
  const cloud::DocumentSnapshot snap = co_await ref.get();
  if (!snap.exists()) {
    co_await writeNewStudentProfile(db_, rollNo_, user, _bestName(user));
    co_return;
  }
  const Value::Map& stored = snap.data();
  Value::Map update;
  const Value& name = field(stored, "name");
  if (!hasKey(stored, "name") || name.isNull() || (name.isString() && name.toString().isEmpty()))
    update[s("name")] = _bestName(user);
  const Value& email = field(stored, "email");
  if ((!hasKey(stored, "email") || email.isNull() || (email.isString() && email.toString().isEmpty())) &&
      !nonEmpty(user.email).isEmpty())
    update[s("email")] = *user.email;
  if ((!hasKey(stored, "photoUrl") || field(stored, "photoUrl").isNull()) && !nonEmpty(user.photoUrl).isEmpty())
    update[s("photoUrl")] = *user.photoUrl;
  if (!update.empty()) co_await ref.update(update);
}

// Repairs less than the sign-in flows: a name or e-mail is added only when its key is absent, so a
// stored null or empty value stays as it is.
QCoro::Task<> AuthService::ensureProfileDoc() {
  if (_profileWriteInProgress) co_return;
  std::optional<cloud::User> user = auth_.currentUser();
  if (!user) co_return;
  const cloud::DocumentReference ref = profileRef(db_, user->uid);
  const cloud::DocumentSnapshot snap = co_await ref.get();
  if (!snap.exists()) {
    co_await writeNewStudentProfile(db_, rollNo_, *user, _bestName(*user));
    co_return;
  }
  const Value::Map& stored = snap.data();
  Value::Map repair;
  // Here the stored map is passed, so a stored given_name or e-mail can supply the name.
  if (!hasKey(stored, "name")) repair[s("name")] = _bestName(*user, stored);
  // An account without an e-mail gets an empty string, so the key then exists and this repair is
  // not repeated.
  if (!hasKey(stored, "email")) repair[s("email")] = nonEmpty(user->email);
  if (!nonEmpty(user->photoUrl).isEmpty() && field(stored, "photoUrl").isNull())
    repair[s("photoUrl")] = *user->photoUrl;
  if (!repair.empty()) co_await ref.set(repair, true);
}

QCoro::Task<bool> AuthService::sendPasswordReset(QString email) { co_return co_await auth_.sendPasswordResetEmail(email); }

bool AuthService::isPasswordAccount() const {
  std::optional<cloud::User> user = auth_.currentUser();
  return user && hasPasswordProvider(*user);
}

QCoro::Task<> AuthService::changePassword(QString currentPassword, QString newPassword) {
  const cloud::User user = requireUser(auth_);
  // An account without an e-mail, or without the password provider, is refused before any network
  // call.
  if (nonEmpty(user.email).isEmpty() || !hasPasswordProvider(user)) throw AppException(s(kGooglePasswordManaged));
  // Re-authentication with the current password comes first, so a wrong password fails there and
  // the password is left unchanged.
  co_await auth_.reauthenticateWithCredential(cloud::EmailAuthProvider::credential(*user.email, currentPassword));
  co_await auth_.updatePassword(newPassword);
}

QCoro::Task<> AuthService::reauthenticate(std::optional<QString> password) {
  const cloud::User user = requireUser(auth_);
  // A password account must give its password. Any other account goes through the browser, and a
  // password passed for it is ignored.
  if (!nonEmpty(user.email).isEmpty() && hasPasswordProvider(user)) {
    if (!password || password->isEmpty()) throw AppException(s(kPasswordRequired));
    co_await auth_.reauthenticateWithCredential(cloud::EmailAuthProvider::credential(*user.email, *password));
    co_return;
  }
  // The browser's tokens prove the signed-in account again; they never sign in another one
  // (the authentication service refuses a different account with "user-mismatch").
  const cloud::AuthCredential credential = co_await _obtainGoogleCredential();
  co_await auth_.reauthenticateWithCredential(credential);
}

QCoro::Task<> AuthService::deleteAccount() {
  const cloud::User user = requireUser(auth_);
  const cloud::DocumentReference ref = profileRef(db_, user.uid);
  // The profile goes first: once the account is gone the client is signed out and may no
  // longer delete it. Should the account's deletion then be refused (a recent sign-in is
  // needed), the profile is put back as it was.
  const cloud::DocumentSnapshot before = co_await ref.get();
  co_await ref.delete_();
  // The refusal is kept rather than handled inside the catch, because co_await may not appear in a
  // handler and the restore below needs it.
  std::exception_ptr refused;
  try {
    co_await auth_.deleteUser();
  } catch (...) {
    refused = std::current_exception();
  }
  if (!refused) co_return;
  // A profile that did not exist before is not recreated. A failed restore is only logged, and the
  // caller still gets the original refusal, not the restore's error.
  if (before.exists()) {
    try {
      co_await ref.set(before.data());
    } catch (...) {
      qWarning().noquote() << "[auth] the profile of a refused account deletion could not be restored:"
                           << errorText(std::current_exception());
    }
  }
  std::rethrow_exception(refused);
}

QCoro::Task<> AuthService::signOut() { co_await auth_.signOut(); }

}  // namespace zel::app
