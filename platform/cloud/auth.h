#pragma once
// The authentication client of the default cloud app: the signed-in user, the auth-state
// stream and the account operations, served by the host's authentication plug-in.
//
// The client keeps the latest state the host reported; every report carries a version, so a
// late report never overwrites a newer one whichever way (event or reply) it came.
#include <QCoro/QCoroTask>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/stream.h"
#include "platform/base/value.h"

namespace zel::cloud {

struct UserInfo {
  QString providerId;  // "password" or "google.com"
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

struct User {
  QString uid;
  std::optional<QString> email;
  std::optional<QString> displayName;
  std::optional<QString> photoUrl;
  std::vector<UserInfo> providerData;
  int64_t creationTimeMs = 0;
  int64_t lastSignInTimeMs = 0;

  static User fromValue(const Value& v);
  friend bool operator==(const User&, const User&) = default;
};

// Proof of identity for a sign-in or re-authentication. Holds secrets: never log one.
struct AuthCredential {
  QString providerId;
  QString signInMethod;
  QString email;
  QString password;
  QString idToken;
  QString accessToken;

  Value toValue() const;
};

class GoogleAuthProvider {
 public:
  static constexpr char kProviderId[] = "google.com";
  // Either token may be empty.
  static AuthCredential credential(QString idToken, QString accessToken);
};

class EmailAuthProvider {
 public:
  static constexpr char kProviderId[] = "password";
  static AuthCredential credential(QString email, QString password);
};

struct UserCredential {
  std::optional<User> user;
  // The credential of a credential sign-in; none for e-mail sign-in and registration.
  std::optional<AuthCredential> credential;
};

class Auth {
 public:
  // The client of the default cloud app (CloudApp::messenger()). It follows the app's
  // messenger: pointed at another one (tests), it starts afresh.
  static Auth& instance();

  // Completes once the host has reported the first state, so that currentUser() is meaningful.
  // The entry point awaits it right after initialising the cloud app. Throws when the
  // authentication channel cannot be reached.
  QCoro::Task<> ready();
  bool isReady();

  // The signed-in user as last reported; none before ready() or when nobody is signed in.
  std::optional<User> currentUser();

  // The signed-in user (or none) first, then the new one at every sign-in and sign-out.
  Stream<std::optional<User>> authStateChanges();

  // Errors: CloudException with the identity service's codes ("invalid-credential",
  // "invalid-email", "user-disabled", "too-many-requests", "email-already-in-use",
  // "weak-password", "operation-not-allowed", "requires-recent-login", …).
  QCoro::Task<UserCredential> signInWithEmailAndPassword(QString email, QString password);
  // Creates the account and signs it in.
  QCoro::Task<UserCredential> createUserWithEmailAndPassword(QString email, QString password);
  QCoro::Task<UserCredential> signInWithCredential(AuthCredential credential);
  // For the signed-in user; never switches accounts ("user-mismatch").
  QCoro::Task<UserCredential> reauthenticateWithCredential(AuthCredential credential);
  QCoro::Task<> updatePassword(QString newPassword);
  QCoro::Task<> deleteUser();
  // True when the reset mail went to the address's mailbox; false when it waits in the store's
  // outbox for an administrator to hand on (a deployment without a mail relay).
  QCoro::Task<bool> sendPasswordResetEmail(QString email);
  QCoro::Task<> signOut();

  struct Binding;

 private:
  Auth() = default;
  std::shared_ptr<Binding> bind();
  QCoro::Task<std::optional<User>> call(QString method, Value args);

  std::shared_ptr<Binding> b_;
};

}  // namespace zel::cloud
