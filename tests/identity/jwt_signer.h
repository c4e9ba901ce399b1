#pragma once
// Test-only RSA keys and RS256 tokens, so that Google credentials can be checked without
// Google: each test signs its own tokens with keys it makes itself.
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <memory>

namespace zel::test {

class RsaKey {
 public:
  // A fresh 2048-bit key; kid names it in the key set.
  explicit RsaKey(QString kid);
  ~RsaKey();
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;

  const QString& kid() const { return kid_; }
  // The public half as one JSON Web Key.
  QJsonObject jwk() const;
  // header.payload.signature, RS256, with the given header (its "kid" defaults to ours).
  QString sign(const QJsonObject& claims, QJsonObject header = {}) const;

 private:
  struct Impl;
  QString kid_;
  std::unique_ptr<Impl> impl_;
};

// {"keys": [jwk...]} as JSON text.
QByteArray keySet(std::initializer_list<const RsaKey*> keys);
// A token with any header and claims and the given raw signature bytes (for forged tokens).
QString unsignedToken(const QJsonObject& header, const QJsonObject& claims, const QByteArray& signature = {});

}  // namespace zel::test
