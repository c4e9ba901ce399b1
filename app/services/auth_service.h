#pragma once
// Everything that creates, signs in, repairs and removes an account: e-mail sign-in and
// registration, Google sign-in through the browser bridge or a pasted token block, the profile
// document users/{uid}, the login-session records users/{uid}/sessions, password reset and
// change, re-authentication, account deletion and sign-out.
//
// Failures of the authentication service, the database and the roll-number transaction reach
// the caller unchanged (screens translate their codes); refusals of this service are
// AppException sentences; calls that need a signed-in user throw StateError without one.
#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

#include "app/services/roll_no_service.h"
#include "platform/base/stream.h"
#include "platform/base/value.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/firestore.h"

namespace zel::app {

class AuthService {
 public:
  // Over the default cloud app's authentication and database clients.
  AuthService();
  explicit AuthService(cloud::Firestore db);

  // The signed-in account (or none) first, then at every sign-in and sign-out.
  Stream<std::optional<cloud::User>> authChanges() const;
  // The signed-in account (or none) as the identity service last reported it; nothing while
  // it has not reported yet. What authChanges() will deliver first, known without waiting
  // for its delivery through the event loop.
  std::optional<std::optional<cloud::User>> knownUser() const;

  QCoro::Task<> signInWithEmail(QString email, QString password);
  // Creates the account (signing it in), issues a roll number and writes the student profile.
  QCoro::Task<> registerWithEmail(QString email, QString name, QString password);
  // Through the browser bridge; GoogleSignInCancelled when the browser gave no usable tokens.
  QCoro::Task<> signInWithGoogle();
  // The token block the bridge page shows, pasted; it must carry the state of a browser
  // sign-in this app started.
  QCoro::Task<cloud::UserCredential> signInWithGoogleTokensFromPaste(QString pasted);
  // Creates or completes the signed-in account's profile; does nothing while a sign-in flow
  // is writing the profile itself.
  QCoro::Task<> ensureProfileDoc();
  // True when the mail went to the address; false when it waits for an administrator.
  QCoro::Task<bool> sendPasswordReset(QString email);
  bool isPasswordAccount() const;
  QCoro::Task<> changePassword(QString currentPassword, QString newPassword);
  // Proves again who the signed-in user is: with the password for a password account, else
  // through the browser bridge. Never switches to another account.
  QCoro::Task<> reauthenticate(std::optional<QString> password = std::nullopt);
  // Removes the profile and the account; sessions, attempts and orders stay.
  QCoro::Task<> deleteAccount();
  QCoro::Task<> signOut();

  // The display name for a profile: the account's display name, the stored "name" or
  // "given_name", else a name made from the e-mail's local part, else "Student".
  static QString _bestName(const cloud::User& user, const std::optional<Value::Map>& stored = std::nullopt);

  // The sentences of this service.
  static const char kNoSignedInUser[];
  static const char kGooglePasswordManaged[];
  static const char kPasswordRequired[];
  static const char kNoBrowser[];
  static const char kPasteUnreadablePrefix[];
  static const char kPasteNoTokens[];
  static const char kPasteForeignState[];

 private:
  QCoro::Task<> _writeStudentProfile(cloud::User user);
  QCoro::Task<cloud::AuthCredential> _obtainGoogleCredential();

  cloud::Auth& auth_;
  cloud::Firestore db_;
  RollNoService rollNo_;
};

}  // namespace zel::app
