#pragma once
// The account record of the identity service and the credentials that prove who is asking.
#include <QString>
#include <QStringList>
#include <cstdint>

namespace zel::identity {

// Provider ids, as the app sees them in an account's provider entries.
inline constexpr char kPasswordProvider[] = "password";
inline constexpr char kGoogleProvider[] = "google.com";

struct Account {
  QString uid;          // 28 characters, secure random
  QString email;        // as given at creation; empty when the account has none
  QString displayName;  // may be empty
  QString photoUrl;     // may be empty
  QStringList providers;  // "password" and/or "google.com"
  bool disabled = false;
  int64_t createdAtMs = 0;
  int64_t lastSignInAtMs = 0;  // 0 until the first sign-in

  bool hasProvider(const char* id) const { return providers.contains(QString::fromLatin1(id)); }
};

// What a sign-in or re-authentication presents. Either an e-mail and password, or Google's
// ID token and access token (only the ID token is checked: it is the signed statement).
struct Credential {
  QString providerId;
  QString email;
  QString password;
  QString idToken;
  QString accessToken;

  static Credential fromPassword(QString email, QString password) {
    return Credential{QString::fromLatin1(kPasswordProvider), std::move(email), std::move(password), {}, {}};
  }
  static Credential fromGoogle(QString idToken, QString accessToken) {
    return Credential{QString::fromLatin1(kGoogleProvider), {}, {}, std::move(idToken), std::move(accessToken)};
  }
};

}  // namespace zel::identity
