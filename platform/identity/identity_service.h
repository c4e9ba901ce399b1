#pragma once
// The identity service: accounts with Argon2id password hashes, the sign-in of this app
// (kept across restarts), re-authentication with its recent-login window, password reset
// through a local outbox, and Google sign-in by verified ID token.
//
// Synchronous and thread-safe: the authentication plug-in runs calls off the UI thread and the
// console calls it directly. Several processes may open the same store (a SQLite file, or the
// PostgreSQL database several servers share: see identity_db.h); the store's transactions keep
// them consistent. Failures are CloudExceptions carrying the authentication client's codes.
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/identity/account.h"
#include "platform/identity/google_token_verifier.h"

namespace zel::identity {

class Database;

// Argon2id work factors. Production uses libsodium's interactive limits; tests may lower them.
struct PasswordCost {
  unsigned long long opsLimit;
  size_t memLimit;
  static PasswordCost interactive();
  // The cheapest Argon2id settings libsodium accepts: for tests only.
  static PasswordCost minimal();
};

struct IdentityOptions {
  // The store folder: the outbox folder lives in it, and the database file unless
  // databaseFile names another one.
  QString folder;
  QString databaseFile;
  // When set, the identity tables live in what this opens (one per service; a server's
  // PostgreSQL pool), and folder may be empty; otherwise in the SQLite file above. Without a
  // folder and without deliverMail, reset mails are refused "operation-not-allowed".
  std::function<std::unique_ptr<Database>()> openDatabase;
  // Where this app keeps its sign-in token for the next start. Empty: a sign-in lasts only
  // while the service is open.
  QString sessionFile;
  // Instead of a file, a sign-in handed over by whoever keeps the token (a server keeps none:
  // the app holds it and presents it when it connects). Restored at opening like the file's;
  // onSessionToken hears every new token, and an empty one when the sign-in ends.
  QString sessionToken;
  std::function<void(const QString& token)> onSessionToken;
  // Milliseconds since the epoch; the system clock when empty.
  std::function<int64_t()> clock;
  PasswordCost passwordCost = PasswordCost::interactive();
  GoogleConfig google;
  // Sends a finished mail (headers and body, CRLF lines) to `to`; throws CloudException when it
  // cannot. When set, reset mails go through it instead of into the outbox folder.
  std::function<void(const QString& to, const QByteArray& mail)> deliverMail;
  // When false, opening neither creates nor tidies the store's tables: a server opens one
  // service per connection over a store it prepared once, and each of those writes would take
  // the store's write lock.
  bool prepareStore = true;
  // When false, e-mail sign-in and registration answer "operation-not-allowed".
  bool passwordSignInEnabled = true;
};

class IdentityService {
 public:
  static constexpr char kDatabaseFile[] = "identity.sqlite";
  static constexpr char kOutboxFolder[] = "outbox";
  static constexpr int kMinPasswordLength = 6;
  static constexpr int kMaxPasswordBytes = 1024;
  // Password change and deletion need a sign-in (or re-authentication) this recent.
  static constexpr int64_t kRecentLoginMs = 5 * 60 * 1000;
  // Failed sign-ins are counted per e-mail and source (where the attempt comes from: this
  // machine in the embedded store, a network address on a server). This many from one source
  // within the window lock that source out of the e-mail until they age out; other sources,
  // the owner's machine among them, are not touched by them.
  static constexpr int kMaxFailures = 5;
  static constexpr int64_t kFailureWindowMs = 15 * 60 * 1000;
  // This many for one e-mail from all sources together within the window lock it for every
  // source it has not been signed in from (guessing spread over many machines stops there),
  // while a source the account signed in from in the last kKnownSourceMs keeps its own limit.
  static constexpr int kMaxEmailFailures = 50;
  static constexpr int64_t kKnownSourceMs = int64_t(90) * 24 * 60 * 60 * 1000;
  // At most this many reset mails per e-mail within the same window.
  static constexpr int kMaxResetMails = 5;
  static constexpr int64_t kResetTokenLifetimeMs = 60 * 60 * 1000;

  // The signed-in account (if any) and a number that grows with every change of it, so that
  // a reader can tell a stale report from a newer one.
  struct State {
    std::optional<Account> user;
    uint64_t version = 0;
  };
  using Listener = std::function<void(const State&)>;

  // Opens (creating when missing) the store in options.folder and restores this app's
  // sign-in from options.sessionFile when it is still valid.
  explicit IdentityService(IdentityOptions options);
  ~IdentityService();
  IdentityService(const IdentityService&) = delete;
  IdentityService& operator=(const IdentityService&) = delete;

  // The per-user file that keeps the sign-in for the store in folder: in the user's
  // application-data folder, never in the store folder.
  static QString defaultSessionFile(const QString& folder);
  QString outboxPath() const;
  bool googleSignInEnabled() const;
  // Whether reset mails leave through a mail relay (deliverMail) rather than wait in the outbox.
  bool sendsResetMails() const { return bool(options_.deliverMail); }

  // --- Accounts (the console's operations; they never change who is signed in) ---
  Account createAccount(const QString& email, const QString& password, const QString& displayName = {});
  std::optional<Account> account(const QString& uid);
  std::optional<Account> accountByEmail(const QString& email);
  // Throws "user-not-found" for an unknown uid. Disabling ends the account's sign-ins.
  void setDisabled(const QString& uid, bool disabled);
  // Applies a reset token from the outbox: sets the new password and ends every sign-in of
  // the account. "invalid-action-code" for an unknown or used token, "expired-action-code"
  // past its hour, "weak-password" (the token stays usable).
  Account applyPasswordReset(const QString& token, const QString& newPassword);

  // --- This app's sign-in ---
  State state();
  std::optional<Account> currentUser();
  // `source` names where a password attempt comes from, for the failure counts above; empty
  // means this machine (localSource()).
  Account signInWithPassword(const QString& email, const QString& password, const QString& source = {});
  Account createUserAndSignIn(const QString& email, const QString& password);
  Account signInWithCredential(const Credential& credential, const QString& source = {});
  // Proves again who the signed-in user is; never switches accounts ("user-mismatch").
  Account reauthenticate(const Credential& credential, const QString& source = {});
  // The source of attempts made on this machine: "machine:" and the system's machine id in hex.
  static QString localSource();
  void updatePassword(const QString& newPassword);
  void deleteCurrentUser();
  // Writes a reset mail into the outbox when an enabled account has this e-mail. Unknown
  // e-mails succeed silently, so nobody learns which e-mails have accounts.
  void sendPasswordResetEmail(const QString& email);
  void signOut();
  // Asks the store whether this app's sign-in still stands (it ends when the account is
  // disabled, deleted or given a new password elsewhere: see SessionEndWatch) and ends it here when it does not,
  // telling the listeners. Cheap when nobody is signed in.
  void recheckSession();

  // Called after every change of the signed-in account, from the thread that made it.
  int addListener(Listener listener);
  void removeListener(int id);

 private:
  class Scope;
  struct Current {
    QString uid;
    QByteArray tokenHash;
  };

  int64_t now() const;
  void restoreSession();
  void prune();
  std::optional<Account> loadAccount(const QString& uid);
  std::optional<QString> uidForEmail(const QString& email);
  QByteArray hashPassword(const QString& password) const;
  bool verifyPassword(const QByteArray& hash, const QString& password) const;
  const QByteArray& dummyHash();
  void checkNewPassword(const QString& password) const;
  void checkThrottle(const char* kind, const QByteArray& key, int limit);
  void recordThrottle(const char* kind, const QByteArray& key);
  bool isKnownSource(const QByteArray& key);
  Account checkPassword(const QString& email, const QString& password, const QString& source);
  Account googleAccount(const GoogleClaims& claims, bool mayCreate);
  Account resolveCredential(const Credential& credential, bool mayCreate, const QString& source = {});
  Account insertAccount(const QString& email, const QByteArray& passwordHash, const QString& displayName,
                        const QString& photoUrl, const QString& googleSubject);
  Account startSession(const QString& uid);
  void endSession(bool notify);
  void noteSessionsEnded(const QString& uid);
  void forgetSessionFile();
  Account requireCurrent();
  void requireRecentLogin();
  void markChanged();
  void notify(const State& state);

  IdentityOptions options_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<GoogleTokenVerifier> google_;
  std::mutex m_;
  std::optional<Current> current_;
  uint64_t version_ = 1;
  std::optional<State> pending_;
  QByteArray dummyHash_;

  std::mutex listenersM_;
  int nextListener_ = 1;
  std::map<int, Listener> listeners_;
};

}  // namespace zel::identity
