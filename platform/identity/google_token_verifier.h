#pragma once
// Checks Google ID tokens (RS256 JWTs) against a key set the deployment configures. Nothing is
// fetched from the network: a deployment that wants Google sign-in ships the key set in its
// settings, and without one Google credentials are refused.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <vector>

namespace zel::identity {

struct GoogleConfig {
  // The OAuth client id the tokens must be issued for (their "aud").
  QString clientId;
  // Accepted "iss" values.
  QStringList issuers{QStringLiteral("https://accounts.google.com"), QStringLiteral("accounts.google.com")};
  // The JSON Web Key Set (RSA keys with "kid", "n", "e").
  QByteArray jwks;

  bool isConfigured() const { return !clientId.isEmpty() && !jwks.isEmpty(); }

  // From the deployment settings: the client id, the issuer, and the key set's file. Google
  // writes its issuer with and without the scheme, so either form admits both. A missing or
  // unreadable file gives an unconfigured result (and a warning when a file was named).
  static GoogleConfig load(const QString& clientId, const QString& issuer, const QString& keySetFile);
};

// What a verified token says about its holder.
struct GoogleClaims {
  QString subject;  // Google's stable account id ("sub")
  QString email;
  bool emailVerified = false;
  QString name;
  QString picture;
};

class GoogleTokenVerifier {
 public:
  explicit GoogleTokenVerifier(GoogleConfig config);
  ~GoogleTokenVerifier();
  GoogleTokenVerifier(const GoogleTokenVerifier&) = delete;
  GoogleTokenVerifier& operator=(const GoogleTokenVerifier&) = delete;

  // False without a client id or without a usable key.
  bool isEnabled() const;
  // Why the configured key set could not be used (empty when it could or none was given).
  const QString& configError() const { return configError_; }

  // Verifies signature, algorithm, key id, issuer, audience and expiry at nowMs.
  // Throws CloudException "operation-not-allowed" when not enabled, "invalid-credential" for
  // any token that fails a check. Messages never quote the token.
  GoogleClaims verify(const QString& idToken, int64_t nowMs) const;

  // Tolerated clock difference for "exp", "iat" and "nbf".
  static constexpr int64_t kLeewaySeconds = 60;

 private:
  struct Key;
  GoogleConfig config_;
  std::vector<std::unique_ptr<Key>> keys_;
  QString configError_;
};

}  // namespace zel::identity
