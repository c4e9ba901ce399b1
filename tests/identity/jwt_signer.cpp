/*
 * Generates RSA keys with OpenSSL and builds RS256 JSON Web Tokens and key sets from them for
 * tests. Each RsaKey owns one EVP_PKEY through Impl, which frees it when the key is destroyed.
 * jwk() exports the modulus and exponent as base64url big-endian bytes. sign() fills in missing
 * header fields, signs "header.payload" with SHA-256 and appends the signature. keySet() gathers
 * the JWKs of several keys, and unsignedToken() builds the same three-part form around any
 * signature bytes, with no key.
 */
#include "jwt_signer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace zel::test {

namespace {
// Base64url with the '=' padding dropped, as the compact token form needs.
QByteArray b64(const QByteArray& bytes) {
  return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}
// Compact output has no whitespace, so these are exactly the bytes that get encoded and signed.
QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// Reads a named big-number parameter of the key as unsigned big-endian bytes of minimal length and
// throws if the key has none. For example, an exponent of 65537 comes out as three bytes.
QByteArray bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("key parameter");
  QByteArray out(BN_num_bytes(bn), Qt::Uninitialized);
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  // get_bn_param allocated the BIGNUM for this caller, so it is freed once copied.
  BN_free(bn);
  return out;
}
}  // namespace

// Keeps the OpenSSL key out of the header; EVP_PKEY_free also accepts a null key left by failed
// generation.
struct RsaKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

RsaKey::RsaKey(QString kid) : kid_(std::move(kid)), impl_(std::make_unique<Impl>()) {
  impl_->key = EVP_RSA_gen(2048);
  if (!impl_->key) throw std::runtime_error("RSA key generation failed");
}

RsaKey::~RsaKey() = default;

QJsonObject RsaKey::jwk() const {
  return QJsonObject{{"kty", "RSA"},
                     {"alg", "RS256"},
                     {"use", "sig"},
                     {"kid", kid_},
                     {"n", QString::fromLatin1(b64(bnParam(impl_->key, OSSL_PKEY_PARAM_RSA_N)))},
                     {"e", QString::fromLatin1(b64(bnParam(impl_->key, OSSL_PKEY_PARAM_RSA_E)))}};
}

QString RsaKey::sign(const QJsonObject& claims, QJsonObject header) const {
  // Only absent fields are filled in, so a test can pass a wrong alg or a foreign kid and have it
  // signed exactly as given.
  if (!header.contains("alg")) header["alg"] = "RS256";
  if (!header.contains("kid")) header["kid"] = kid_;
  if (!header.contains("typ")) header["typ"] = "JWT";
  const QByteArray signedPart = b64(json(header)) + '.' + b64(json(claims));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  QByteArray sig;
  // Two-call pattern: the first EVP_DigestSign with a null output only reports the largest
  // signature length, and the second writes the signature and sets len to its real size.
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, impl_->key) == 1 &&
      EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(signedPart.constData()), size_t(signedPart.size())) == 1) {
    sig.resize(qsizetype(len));
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(signedPart.constData()), size_t(signedPart.size()));
    sig.resize(qsizetype(len));
  }
  EVP_MD_CTX_free(md);
  // An empty signature means one of the calls failed; the context is already freed at this point,
  // so throwing leaks nothing.
  if (sig.isEmpty()) throw std::runtime_error("signing failed");
  return QString::fromLatin1(signedPart + '.' + b64(sig));
}

QByteArray keySet(std::initializer_list<const RsaKey*> keys) {
  QJsonArray list;
  // Keys appear in initializer-list order; every pointer is dereferenced, so none may be null.
  for (const auto* k : keys) list.append(k->jwk());
  return json(QJsonObject{{"keys", list}});
}

// An empty signature gives a token that ends in a bare '.', i.e. "header.payload.".
QString unsignedToken(const QJsonObject& header, const QJsonObject& claims, const QByteArray& signature) {
  return QString::fromLatin1(b64(json(header)) + '.' + b64(json(claims)) + '.' + b64(signature));
}

}  // namespace zel::test
