#include "platform/identity/identity_service.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>
#include <algorithm>
#include <condition_variable>
#include <sodium.h>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/private_file.h"
#include "platform/identity/secrets.h"
#include "platform/identity/sqlite_db.h"

namespace zel::identity {

namespace {

constexpr qint64 kMaxSessionFileBytes = 256;
// Reset tokens and throttle records are kept a day past their use, then dropped.
constexpr int64_t kHousekeepingMs = 24 * 60 * 60 * 1000;
// Failed sign-ins of one e-mail from one source, and of one e-mail from every source.
const char kSignInThrottle[] = "sign-in";
const char kSignInEmailThrottle[] = "sign-in-email";
// A source where an e-mail's account signed in (kept far longer than the failures).
const char kKnownSource[] = "known-source";
const char kResetThrottle[] = "reset";

[[noreturn]] void fail(const char* code, const QString& message) {
  throw CloudException(QString::fromLatin1(code), message);
}

bool isValidEmail(const QString& email) {
  static const QRegularExpression rule(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
  if (email.size() > 254) return false;
  for (const QChar c : email)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
  return rule.match(email).hasMatch();
}

// E-mails are unique regardless of case; the stored text keeps the case it was given in.
QString emailKey(const QString& email) { return email.toCaseFolded(); }

// Throttle records are keyed by a digest: the e-mail field may hold anything a user typed.
QByteArray throttleKey(const QString& key) { return sha256(key); }
// One e-mail from one source: the e-mail's digest first, so that every source's records of an
// e-mail can be found by that prefix (a password reset clears them all).
QByteArray sourceKey(const QString& emailKey, const QString& source) { return sha256(emailKey) + sha256(source); }

// A copy of the password's bytes that is wiped when it goes out of scope.
class SecretBytes {
 public:
  explicit SecretBytes(const QString& text) : bytes_(text.toUtf8()) {}
  ~SecretBytes() { sodium_memzero(bytes_.data(), size_t(bytes_.size())); }
  const char* data() const { return bytes_.constData(); }
  unsigned long long size() const { return static_cast<unsigned long long>(bytes_.size()); }

 private:
  QByteArray bytes_;
};

}  // namespace

PasswordCost PasswordCost::interactive() {
  return {crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE, crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE};
}

PasswordCost PasswordCost::minimal() {
  return {crypto_pwhash_argon2id_OPSLIMIT_MIN, crypto_pwhash_argon2id_MEMLIMIT_MIN};
}

// Holds the service's lock for one public call; a change of the signed-in account made during
// the call is reported to the listeners after the lock is released (also when the call fails).
class IdentityService::Scope {
 public:
  explicit Scope(IdentityService* s) : s_(s), lock_(s->m_) {}
  ~Scope() {
    std::optional<State> p = std::move(s_->pending_);
    s_->pending_.reset();
    lock_.unlock();
    if (p) s_->notify(*p);
  }

 private:
  IdentityService* s_;
  std::unique_lock<std::mutex> lock_;
};

IdentityService::IdentityService(IdentityOptions options) : options_(std::move(options)) {
  // Versions continue across reopenings (wall clock, not the injectable one), so a reader that
  // saw the states of an earlier instance never mistakes the new ones for stale.
  version_ = uint64_t(QDateTime::currentMSecsSinceEpoch()) * 1000;
  if (sodium_init() < 0) fail("internal-error", QStringLiteral("The secure random source is unavailable."));
  if (options_.openDatabase) {
    // The tables live elsewhere; a folder, when given, holds the outbox alone.
    db_ = options_.openDatabase();
  } else {
    if (options_.folder.isEmpty()) fail("invalid-argument", QStringLiteral("The identity store needs a folder."));
    if (!QDir().mkpath(options_.folder))
      fail("unavailable", QStringLiteral("Cannot create the store folder %1.").arg(options_.folder));
    const QString file = options_.databaseFile.isEmpty()
                             ? QDir(options_.folder).filePath(QString::fromLatin1(kDatabaseFile))
                             : options_.databaseFile;
    // SQLite would create the file with the process's umask; the hashes in it are nobody
    // else's business.
    makePrivateFile(file);
    db_ = std::make_unique<SqliteDatabase>(file);
  }
  if (options_.prepareStore) db_->prepareSchema();
  google_ = std::make_unique<GoogleTokenVerifier>(options_.google);
  if (!google_->configError().isEmpty())
    qWarning().noquote() << "[identity] Google sign-in is off:" << google_->configError();
  if (options_.prepareStore) prune();
  restoreSession();
}

IdentityService::~IdentityService() = default;

QString IdentityService::defaultSessionFile(const QString& folder) {
  const QString canonical = QDir(folder).absolutePath();
  const QString name = QString::fromLatin1(sha256(canonical).toHex().left(32));
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/sessions/") + name;
}

QString IdentityService::outboxPath() const { return QDir(options_.folder).filePath(QString::fromLatin1(kOutboxFolder)); }

bool IdentityService::googleSignInEnabled() const { return google_->isEnabled(); }

int64_t IdentityService::now() const {
  return options_.clock ? options_.clock() : QDateTime::currentMSecsSinceEpoch();
}

void IdentityService::prune() {
  const int64_t t = now();
  Statement(*db_, "DELETE FROM reset_tokens WHERE expires_at < ?").bind(1, t - kHousekeepingMs).run();
  Statement(*db_, "DELETE FROM throttle WHERE kind <> ? AND at < ?")
      .bind(1, QString::fromLatin1(kKnownSource))
      .bind(2, t - kHousekeepingMs)
      .run();
  Statement(*db_, "DELETE FROM throttle WHERE kind = ? AND at < ?")
      .bind(1, QString::fromLatin1(kKnownSource))
      .bind(2, t - kKnownSourceMs)
      .run();
  Statement(*db_, "DELETE FROM session_ends WHERE at < ?").bind(1, t - kHousekeepingMs).run();
}

// Sign-ins of uid were ended from here (a disabling, a new password): every process that holds
// one open (a server's connections, the app on this machine) notices the row and asks again.
void IdentityService::noteSessionsEnded(const QString& uid) {
  Statement(*db_, "INSERT INTO session_ends(uid, at) VALUES(?, ?) ON CONFLICT(uid) DO UPDATE SET at = excluded.at")
      .bind(1, uid)
      .bind(2, now())
      .run();
}

QString IdentityService::localSource() {
  // Stable across restarts and the same for every account on the machine; the host name
  // stands in where the system keeps no machine id.
  QByteArray id = QSysInfo::machineUniqueId();
  if (id.isEmpty()) id = QSysInfo::machineHostName().toUtf8();
  return QStringLiteral("machine:") + QString::fromLatin1(id.toHex());
}

// The token itself is kept in a file only this OS user can read, outside the store folder; the
// store holds its SHA-256 alone. A copy of the store (a backup, an export, another user's
// process) therefore carries no usable sign-in, and deleting the row ends the sign-in however
// the file was copied.
void IdentityService::restoreSession() {
  QString token;
  if (!options_.sessionToken.isEmpty()) {
    token = options_.sessionToken;
    options_.sessionToken.clear();  // held no longer than needed
  } else {
    if (options_.sessionFile.isEmpty()) return;
    const auto bytes = readSmallFile(options_.sessionFile, kMaxSessionFileBytes);
    if (!bytes) return;
    token = QString::fromLatin1(bytes->trimmed());
  }
  const QByteArray hash = sha256(token);
  Statement q(*db_,
              "SELECT s.uid FROM sessions s JOIN accounts a ON a.uid = s.uid WHERE s.token_hash = ? AND a.disabled = 0");
  q.bind(1, hash);
  if (!token.isEmpty() && q.step()) {
    current_ = Current{q.text(0), hash};
    return;
  }
  Statement(*db_, "DELETE FROM sessions WHERE token_hash = ?").bind(1, hash).run();
  forgetSessionFile();
}

void IdentityService::forgetSessionFile() {
  if (options_.onSessionToken) options_.onSessionToken(QString());
  if (!options_.sessionFile.isEmpty()) QFile::remove(options_.sessionFile);
}

std::optional<Account> IdentityService::loadAccount(const QString& uid) {
  Statement q(*db_,
              "SELECT uid, email, display_name, photo_url, disabled, created_at, last_sign_in_at FROM accounts WHERE uid = ?");
  q.bind(1, uid);
  if (!q.step()) return std::nullopt;
  Account a;
  a.uid = q.text(0);
  a.email = q.text(1);
  a.displayName = q.text(2);
  a.photoUrl = q.text(3);
  a.disabled = q.integer(4) != 0;
  a.createdAtMs = q.integer(5);
  a.lastSignInAtMs = q.integer(6);
  Statement p(*db_, "SELECT provider_id FROM providers WHERE uid = ? ORDER BY rowid");
  p.bind(1, uid);
  while (p.step()) a.providers << p.text(0);
  return a;
}

std::optional<QString> IdentityService::uidForEmail(const QString& email) {
  Statement q(*db_, "SELECT uid FROM accounts WHERE email_key = ?");
  q.bind(1, emailKey(email));
  if (!q.step()) return std::nullopt;
  return q.text(0);
}

namespace {

// Each Argon2 run takes its memory cost (64 MiB interactive) for its whole run. A server opens a
// service per connection, so a crowd signing in at once would want that many times over; runs
// beyond one per core only wait for a core anyway.
class HashSlots {
 public:
  HashSlots() : free_(int(std::max(2u, std::thread::hardware_concurrency()))) {}
  void acquire() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard lock(m_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int free_;
};

HashSlots& hashSlots() {
  static HashSlots instance;
  return instance;
}

struct HashSlot {
  HashSlot() { hashSlots().acquire(); }
  ~HashSlot() { hashSlots().release(); }
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;
};

}  // namespace

QByteArray IdentityService::hashPassword(const QString& password) const {
  const HashSlot slot;
  const SecretBytes pw(password);
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, pw.data(), pw.size(), options_.passwordCost.opsLimit, options_.passwordCost.memLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    fail("internal-error", QStringLiteral("The password could not be hashed (out of memory)."));
  return QByteArray(out);
}

bool IdentityService::verifyPassword(const QByteArray& hash, const QString& password) const {
  if (hash.isEmpty()) return false;
  const HashSlot slot;
  const SecretBytes pw(password);
  return crypto_pwhash_str_verify(hash.constData(), pw.data(), pw.size()) == 0;
}

// Unknown e-mails are checked against this hash, so that they take as long to refuse as a
// wrong password does and the answer time tells nothing.
const QByteArray& IdentityService::dummyHash() {
  if (dummyHash_.isEmpty()) dummyHash_ = hashPassword(randomToken());
  return dummyHash_;
}

void IdentityService::checkNewPassword(const QString& password) const {
  if (password.toUcs4().size() < kMinPasswordLength)
    fail("weak-password", QStringLiteral("The password must have at least %1 characters.").arg(kMinPasswordLength));
  if (password.toUtf8().size() > kMaxPasswordBytes)
    fail("invalid-argument", QStringLiteral("The password is longer than %1 bytes.").arg(kMaxPasswordBytes));
}

void IdentityService::checkThrottle(const char* kind, const QByteArray& key, int limit) {
  Statement q(*db_, "SELECT count(*) FROM throttle WHERE kind = ? AND key = ? AND at > ?");
  q.bind(1, QString::fromLatin1(kind)).bind(2, key).bind(3, now() - kFailureWindowMs);
  if (q.step() && q.integer(0) >= limit)
    fail("too-many-requests", QStringLiteral("Too many attempts for this e-mail; try again later."));
}

void IdentityService::recordThrottle(const char* kind, const QByteArray& key) {
  Statement(*db_, "INSERT INTO throttle(kind, key, at) VALUES(?, ?, ?)")
      .bind(1, QString::fromLatin1(kind))
      .bind(2, key)
      .bind(3, now())
      .run();
}

bool IdentityService::isKnownSource(const QByteArray& key) {
  Statement q(*db_, "SELECT 1 FROM throttle WHERE kind = ? AND key = ? AND at > ?");
  q.bind(1, QString::fromLatin1(kKnownSource)).bind(2, key).bind(3, now() - kKnownSourceMs);
  return q.step();
}

Account IdentityService::checkPassword(const QString& email, const QString& password, const QString& source) {
  if (!options_.passwordSignInEnabled)
    fail("operation-not-allowed", QStringLiteral("E-mail and password sign-in is turned off."));
  if (!isValidEmail(email)) fail("invalid-email", QStringLiteral("The e-mail address is malformed."));
  const QString key = emailKey(email);
  // Counted per source, so that failures typed on a classmate's machine lock that machine out
  // of the account, not the owner on theirs. The e-mail-wide ceiling stops guessing spread over
  // many sources; a source the owner has signed in from stays outside it.
  const QByteArray fromSource = sourceKey(key, source.isEmpty() ? localSource() : source);
  const QByteArray fromAnywhere = throttleKey(key);
  checkThrottle(kSignInThrottle, fromSource, kMaxFailures);
  if (!isKnownSource(fromSource)) checkThrottle(kSignInEmailThrottle, fromAnywhere, kMaxEmailFailures);

  QString uid;
  QByteArray hash;
  bool disabled = false;
  {
    Statement q(*db_, "SELECT uid, password_hash, disabled FROM accounts WHERE email_key = ?");
    q.bind(1, key);
    if (q.step()) {
      uid = q.text(0);
      hash = q.blob(1);
      disabled = q.integer(2) != 0;
    }
  }
  const bool known = !hash.isEmpty();
  const bool matches = verifyPassword(known ? hash : dummyHash(), password) && known;
  if (!matches) {
    recordThrottle(kSignInThrottle, fromSource);
    recordThrottle(kSignInEmailThrottle, fromAnywhere);
    fail("invalid-credential", QStringLiteral("The e-mail or password is incorrect."));
  }
  if (disabled) fail("user-disabled", QStringLiteral("This account has been disabled."));
  // This source's failures go; those from elsewhere still count towards the ceiling.
  Statement(*db_, "DELETE FROM throttle WHERE (kind = ? OR kind = ?) AND key = ?")
      .bind(1, QString::fromLatin1(kSignInThrottle))
      .bind(2, QString::fromLatin1(kKnownSource))
      .bind(3, fromSource)
      .run();
  recordThrottle(kKnownSource, fromSource);
  if (crypto_pwhash_str_needs_rehash(hash.constData(), options_.passwordCost.opsLimit, options_.passwordCost.memLimit) != 0) {
    // Hashed before the statement exists: a shared connection is held only while it does.
    const QByteArray rehashed = hashPassword(password);
    Statement(*db_, "UPDATE accounts SET password_hash = ? WHERE uid = ?").bind(1, rehashed).bind(2, uid).run();
  }
  return *loadAccount(uid);
}

Account IdentityService::insertAccount(const QString& email, const QByteArray& passwordHash, const QString& displayName,
                                       const QString& photoUrl, const QString& googleSubject) {
  QString uid;
  for (int attempt = 0; attempt < 4; ++attempt) {
    uid = randomUid();
    if (!loadAccount(uid)) break;
  }
  Statement ins(*db_,
                "INSERT INTO accounts(uid, email, email_key, display_name, photo_url, password_hash, created_at)"
                " VALUES(?, ?, ?, ?, ?, ?, ?)");
  ins.bind(1, uid);
  if (email.isEmpty()) ins.bindNull(2).bindNull(3);
  else ins.bind(2, email).bind(3, emailKey(email));
  ins.bind(4, displayName).bind(5, photoUrl);
  if (passwordHash.isEmpty()) ins.bindNull(6);
  else ins.bind(6, passwordHash);
  ins.bind(7, now());
  ins.run();
  Statement prov(*db_, "INSERT INTO providers(uid, provider_id, subject) VALUES(?, ?, ?)");
  if (!passwordHash.isEmpty()) prov.bind(1, uid).bind(2, QString::fromLatin1(kPasswordProvider)).bind(3, uid).run();
  if (!googleSubject.isEmpty()) {
    Statement g(*db_, "INSERT INTO providers(uid, provider_id, subject) VALUES(?, ?, ?)");
    g.bind(1, uid).bind(2, QString::fromLatin1(kGoogleProvider)).bind(3, googleSubject).run();
  }
  return *loadAccount(uid);
}

Account IdentityService::googleAccount(const GoogleClaims& claims, bool mayCreate) {
  Transaction tx(*db_);
  std::optional<QString> uid;
  {
    Statement q(*db_, "SELECT uid FROM providers WHERE provider_id = ? AND subject = ?");
    q.bind(1, QString::fromLatin1(kGoogleProvider)).bind(2, claims.subject);
    if (q.step()) uid = q.text(0);
  }
  if (!uid && !claims.email.isEmpty() && isValidEmail(claims.email)) {
    if (auto existing = uidForEmail(claims.email)) {
      // Only Google's own word that the mailbox belongs to this person lets a Google sign-in
      // join an account somebody opened with that e-mail.
      if (!claims.emailVerified)
        fail("account-exists-with-different-credential",
             QStringLiteral("An account with this e-mail already exists; sign in with its password."));
      if (mayCreate) {
        Statement(*db_, "INSERT INTO providers(uid, provider_id, subject) VALUES(?, ?, ?)")
            .bind(1, *existing)
            .bind(2, QString::fromLatin1(kGoogleProvider))
            .bind(3, claims.subject)
            .run();
      }
      uid = existing;
    }
  }
  if (!uid) {
    if (!mayCreate) fail("user-mismatch", QStringLiteral("The credential belongs to another account."));
    const QString email = isValidEmail(claims.email) ? claims.email : QString();
    const Account created = insertAccount(email, {}, claims.name, claims.picture, claims.subject);
    tx.commit();
    return created;
  }
  Account a = *loadAccount(*uid);
  if (a.disabled) fail("user-disabled", QStringLiteral("This account has been disabled."));
  if (mayCreate) {
    // Fill what the account lacks from the Google profile; never overwrite.
    Statement(*db_,
              "UPDATE accounts SET display_name = CASE WHEN display_name = '' THEN ? ELSE display_name END,"
              " photo_url = CASE WHEN photo_url = '' THEN ? ELSE photo_url END WHERE uid = ?")
        .bind(1, claims.name)
        .bind(2, claims.picture)
        .bind(3, a.uid)
        .run();
  }
  tx.commit();
  return *loadAccount(a.uid);
}

Account IdentityService::resolveCredential(const Credential& credential, bool mayCreate, const QString& source) {
  if (credential.providerId == QLatin1String(kPasswordProvider))
    return checkPassword(credential.email, credential.password, source);
  if (credential.providerId == QLatin1String(kGoogleProvider)) {
    const GoogleClaims claims = google_->verify(credential.idToken, now());
    return googleAccount(claims, mayCreate);
  }
  fail("operation-not-allowed", QStringLiteral("This sign-in provider is not enabled."));
}

Account IdentityService::startSession(const QString& uid) {
  const QString token = randomToken();
  const QByteArray hash = sha256(token);
  const int64_t t = now();
  {
    Transaction tx(*db_);
    if (current_) Statement(*db_, "DELETE FROM sessions WHERE token_hash = ?").bind(1, current_->tokenHash).run();
    Statement(*db_, "INSERT INTO sessions(token_hash, uid, created_at, auth_at) VALUES(?, ?, ?, ?)")
        .bind(1, hash)
        .bind(2, uid)
        .bind(3, t)
        .bind(4, t)
        .run();
    Statement(*db_, "UPDATE accounts SET last_sign_in_at = ? WHERE uid = ?").bind(1, t).bind(2, uid).run();
    tx.commit();
  }
  current_ = Current{uid, hash};
  if (options_.onSessionToken) options_.onSessionToken(token);
  if (!options_.sessionFile.isEmpty()) {
    try {
      ensurePrivateFolder(QFileInfo(options_.sessionFile).absolutePath());
      writePrivateFile(options_.sessionFile, token.toLatin1());
    } catch (const CloudException&) {
      // The sign-in itself stands; only the next start will ask again.
      qWarning() << "[identity] the sign-in could not be kept for the next start";
    }
  }
  markChanged();
  return *loadAccount(uid);
}

void IdentityService::endSession(bool notifyChange) {
  if (!current_) return;
  Statement(*db_, "DELETE FROM sessions WHERE token_hash = ?").bind(1, current_->tokenHash).run();
  current_.reset();
  forgetSessionFile();
  if (notifyChange) markChanged();
}

void IdentityService::markChanged() {
  ++version_;
  State s;
  s.version = version_;
  if (current_) s.user = loadAccount(current_->uid);
  pending_ = s;
}

Account IdentityService::requireCurrent() {
  if (!current_) fail("no-current-user", QStringLiteral("Nobody is signed in."));
  Statement q(*db_, "SELECT 1 FROM sessions WHERE token_hash = ?");
  q.bind(1, current_->tokenHash);
  const bool live = q.step();
  const auto a = loadAccount(current_->uid);
  if (!live || !a) {
    // Ended elsewhere (a password reset, a deletion from the console): this app follows.
    endSession(true);
    fail("user-token-expired", QStringLiteral("The sign-in has ended; please sign in again."));
  }
  if (a->disabled) {
    endSession(true);
    fail("user-disabled", QStringLiteral("This account has been disabled."));
  }
  return *a;
}

void IdentityService::requireRecentLogin() {
  Statement q(*db_, "SELECT auth_at FROM sessions WHERE token_hash = ?");
  q.bind(1, current_->tokenHash);
  if (!q.step() || now() - q.integer(0) > kRecentLoginMs)
    fail("requires-recent-login", QStringLiteral("This operation needs a recent sign-in."));
}

void IdentityService::notify(const State& state) {
  std::vector<Listener> copy;
  {
    std::lock_guard lock(listenersM_);
    for (auto& [id, l] : listeners_) copy.push_back(l);
  }
  for (auto& l : copy) {
    try {
      l(state);
    } catch (...) {
      qWarning() << "[identity] an auth-state listener failed";
    }
  }
}

int IdentityService::addListener(Listener listener) {
  std::lock_guard lock(listenersM_);
  const int id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void IdentityService::removeListener(int id) {
  std::lock_guard lock(listenersM_);
  listeners_.erase(id);
}

// --- Accounts ---

Account IdentityService::createAccount(const QString& email, const QString& password, const QString& displayName) {
  Scope scope(this);
  if (!options_.passwordSignInEnabled)
    fail("operation-not-allowed", QStringLiteral("E-mail and password sign-in is turned off."));
  if (!isValidEmail(email)) fail("invalid-email", QStringLiteral("The e-mail address is malformed."));
  checkNewPassword(password);
  const QByteArray hash = hashPassword(password);
  Transaction tx(*db_);
  if (uidForEmail(email)) fail("email-already-in-use", QStringLiteral("An account with this e-mail already exists."));
  const Account a = insertAccount(email, hash, displayName.trimmed().left(256), {}, {});
  tx.commit();
  return a;
}

std::optional<Account> IdentityService::account(const QString& uid) {
  Scope scope(this);
  return loadAccount(uid);
}

std::optional<Account> IdentityService::accountByEmail(const QString& email) {
  Scope scope(this);
  const auto uid = uidForEmail(email);
  return uid ? loadAccount(*uid) : std::nullopt;
}

void IdentityService::setDisabled(const QString& uid, bool disabled) {
  Scope scope(this);
  Transaction tx(*db_);
  Statement(*db_, "UPDATE accounts SET disabled = ? WHERE uid = ?").bind(1, int64_t(disabled ? 1 : 0)).bind(2, uid).run();
  if (db_->changes() == 0) fail("user-not-found", QStringLiteral("There is no account with this uid."));
  if (disabled) {
    Statement(*db_, "DELETE FROM sessions WHERE uid = ?").bind(1, uid).run();
    noteSessionsEnded(uid);
  }
  tx.commit();
  if (disabled && current_ && current_->uid == uid) {
    current_.reset();
    forgetSessionFile();
    markChanged();
  }
}

Account IdentityService::applyPasswordReset(const QString& token, const QString& newPassword) {
  Scope scope(this);
  const QByteArray hash = sha256(token.trimmed());
  QString uid;
  {
    Statement q(*db_, "SELECT uid, expires_at, used FROM reset_tokens WHERE token_hash = ?");
    q.bind(1, hash);
    if (token.trimmed().isEmpty() || !q.step() || q.integer(2) != 0)
      fail("invalid-action-code", QStringLiteral("The reset token is not valid (wrong, or already used)."));
    if (q.integer(1) <= now()) fail("expired-action-code", QStringLiteral("The reset token has expired."));
    uid = q.text(0);
  }
  checkNewPassword(newPassword);
  const QByteArray pwHash = hashPassword(newPassword);
  Transaction tx(*db_);
  Statement(*db_, "UPDATE accounts SET password_hash = ? WHERE uid = ?").bind(1, pwHash).bind(2, uid).run();
  Statement(*db_, "INSERT INTO providers(uid, provider_id, subject) VALUES(?, ?, ?) ON CONFLICT DO NOTHING")
      .bind(1, uid)
      .bind(2, QString::fromLatin1(kPasswordProvider))
      .bind(3, uid)
      .run();
  // One reset ends every other reset mail and every sign-in of the account.
  Statement(*db_, "UPDATE reset_tokens SET used = 1 WHERE uid = ?").bind(1, uid).run();
  Statement(*db_, "DELETE FROM sessions WHERE uid = ?").bind(1, uid).run();
  noteSessionsEnded(uid);
  const Account a = *loadAccount(uid);
  // The owner proved themselves through the mailbox: every lock on the e-mail goes.
  if (!a.email.isEmpty()) {
    const QString key = emailKey(a.email);
    Statement(*db_, "DELETE FROM throttle WHERE kind = ? AND key = ?")
        .bind(1, QString::fromLatin1(kSignInEmailThrottle))
        .bind(2, throttleKey(key))
        .run();
    Statement(*db_, "DELETE FROM throttle WHERE kind = ? AND substr(key, 1, 32) = ?")
        .bind(1, QString::fromLatin1(kSignInThrottle))
        .bind(2, throttleKey(key))
        .run();
  }
  tx.commit();
  if (current_ && current_->uid == uid) {
    current_.reset();
    forgetSessionFile();
    markChanged();
  }
  return a;
}

// --- This app's sign-in ---

IdentityService::State IdentityService::state() {
  Scope scope(this);
  State s;
  s.version = version_;
  if (current_) s.user = loadAccount(current_->uid);
  return s;
}

std::optional<Account> IdentityService::currentUser() { return state().user; }

Account IdentityService::signInWithPassword(const QString& email, const QString& password, const QString& source) {
  Scope scope(this);
  const Account a = checkPassword(email, password, source);
  return startSession(a.uid);
}

Account IdentityService::createUserAndSignIn(const QString& email, const QString& password) {
  const Account a = createAccount(email, password);
  Scope scope(this);
  return startSession(a.uid);
}

Account IdentityService::signInWithCredential(const Credential& credential, const QString& source) {
  Scope scope(this);
  const Account a = resolveCredential(credential, true, source);
  return startSession(a.uid);
}

Account IdentityService::reauthenticate(const Credential& credential, const QString& source) {
  Scope scope(this);
  const Account current = requireCurrent();
  const Account proven = resolveCredential(credential, false, source);
  if (proven.uid != current.uid) fail("user-mismatch", QStringLiteral("The credential belongs to another account."));
  const int64_t t = now();
  Statement(*db_, "UPDATE sessions SET auth_at = ? WHERE token_hash = ?").bind(1, t).bind(2, current_->tokenHash).run();
  Statement(*db_, "UPDATE accounts SET last_sign_in_at = ? WHERE uid = ?").bind(1, t).bind(2, current.uid).run();
  return *loadAccount(current.uid);
}

void IdentityService::updatePassword(const QString& newPassword) {
  Scope scope(this);
  const Account a = requireCurrent();
  checkNewPassword(newPassword);
  requireRecentLogin();
  const QByteArray hash = hashPassword(newPassword);
  Transaction tx(*db_);
  Statement(*db_, "UPDATE accounts SET password_hash = ? WHERE uid = ?").bind(1, hash).bind(2, a.uid).run();
  Statement(*db_, "INSERT INTO providers(uid, provider_id, subject) VALUES(?, ?, ?) ON CONFLICT DO NOTHING")
      .bind(1, a.uid)
      .bind(2, QString::fromLatin1(kPasswordProvider))
      .bind(3, a.uid)
      .run();
  // Other machines signed in with the old password are signed out; this one stays.
  Statement(*db_, "DELETE FROM sessions WHERE uid = ? AND token_hash <> ?").bind(1, a.uid).bind(2, current_->tokenHash).run();
  Statement(*db_, "UPDATE reset_tokens SET used = 1 WHERE uid = ?").bind(1, a.uid).run();
  noteSessionsEnded(a.uid);
  tx.commit();
}

void IdentityService::deleteCurrentUser() {
  Scope scope(this);
  const Account a = requireCurrent();
  requireRecentLogin();
  {
    Transaction tx(*db_);
    Statement(*db_, "DELETE FROM accounts WHERE uid = ?").bind(1, a.uid).run();
    noteSessionsEnded(a.uid);
    tx.commit();
  }
  current_.reset();
  forgetSessionFile();
  markChanged();
}

void IdentityService::sendPasswordResetEmail(const QString& email) {
  Scope scope(this);
  // Checked before anything else, so that the answer is the same for every e-mail.
  if (!options_.deliverMail && options_.folder.isEmpty())
    fail("operation-not-allowed", QStringLiteral("Password reset mails are not set up on this server."));
  if (!isValidEmail(email)) fail("invalid-email", QStringLiteral("The e-mail address is malformed."));
  const QString key = emailKey(email);
  checkThrottle(kResetThrottle, throttleKey(key), kMaxResetMails);
  recordThrottle(kResetThrottle, throttleKey(key));
  const auto uid = uidForEmail(email);
  if (!uid) return;
  const auto a = loadAccount(*uid);
  if (!a || a->disabled) return;

  const QString token = randomToken();
  const int64_t expires = now() + kResetTokenLifetimeMs;
  Statement(*db_, "INSERT INTO reset_tokens(token_hash, uid, expires_at) VALUES(?, ?, ?)")
      .bind(1, sha256(token))
      .bind(2, *uid)
      .bind(3, expires)
      .run();

  const QDateTime sentAt = QDateTime::fromMSecsSinceEpoch(now(), Qt::UTC);
  const QDateTime until = QDateTime::fromMSecsSinceEpoch(expires, Qt::UTC);
  const QString mail =
      QStringLiteral("To: %1\r\nSubject: Reset your Zelvano password\r\nDate: %2\r\n\r\n"
                     "Hello,\r\n\r\n"
                     "somebody asked to reset the password of the Zelvano account %1.\r\n"
                     "To choose a new password, give this mail to your administrator, who runs:\r\n\r\n"
                     "  zelvano-console apply-reset --store STORE --mail THIS_FILE --password-stdin\r\n\r\n"
                     "Reset token: %3\r\n\r\n"
                     "The token works once and expires at %4 (UTC). If you did not ask for this, ignore this mail.\r\n")
          .arg(a->email, sentAt.toString(Qt::RFC2822Date), token, until.toString(Qt::ISODate));
  if (options_.deliverMail) {
    try {
      options_.deliverMail(a->email, mail.toUtf8());
    } catch (const CloudException&) {
      // A token nobody received must not stay usable.
      Statement(*db_, "DELETE FROM reset_tokens WHERE token_hash = ?").bind(1, sha256(token)).run();
      throw;
    }
    return;
  }
  ensurePrivateFolder(outboxPath());
  const QString name = sentAt.toString(QStringLiteral("yyyyMMdd-HHmmss")) + QLatin1Char('-') +
                       QString::fromLatin1(randomBytes(4).toHex()) + QStringLiteral(".eml");
  writePrivateFile(QDir(outboxPath()).filePath(name), mail.toUtf8());
}

void IdentityService::recheckSession() {
  Scope scope(this);
  if (!current_) return;
  try {
    requireCurrent();
  } catch (const CloudException&) {
    // requireCurrent ended this sign-in; the listeners hear it when the scope closes.
  }
}

void IdentityService::signOut() {
  Scope scope(this);
  endSession(true);
}

}  // namespace zel::identity
