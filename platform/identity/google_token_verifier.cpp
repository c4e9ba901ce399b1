/*
 * Verifies Google ID tokens offline against a configured key set. The constructor parses the JSON
 * Web Key Set and builds an OpenSSL public key for each usable RSA signing key through the
 * libcrypto function table, skipping bad entries and keeping the last reason in configError_.
 * verify splits the token, requires RS256, picks a key by "kid", checks the signature over the
 * encoded header and payload, then checks "iss", "aud"/"azp", "exp", "iat" and "nbf" against nowMs
 * before copying a few claims out. Every failed check throws through reject.
 */
#include "platform/identity/google_token_verifier.h"

#include <QDebug>
#include <QRegularExpression>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonDocument>
#include <QJsonValue>
#include <openssl/core_names.h>

#include <cmath>

#include "platform/base/errors.h"
#include "platform/identity/libcrypto.h"
#include "platform/identity/secrets.h"

namespace zel::identity {

namespace {
// Checked before any decoding, so an oversized token costs no parsing.
constexpr qsizetype kMaxTokenChars = 16 * 1024;
constexpr qint64 kMaxKeySetBytes = 1024 * 1024;
// Keys with fewer bits are dropped in the constructor.
constexpr int kMinKeyBits = 2048;

// Every refused token throws "invalid-credential"; the message carries only the reason, never the
// token.
[[noreturn]] void reject(const QString& why) {
  throw CloudException(QStringLiteral("invalid-credential"), QStringLiteral("The Google ID token was refused: %1.").arg(why));
}

std::optional<QJsonObject> jsonObject(const QByteArray& bytes) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
  // Parse errors, arrays and scalars all give nullopt.
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  return doc.object();
}

// A whole number of seconds, or nullopt for anything else.
std::optional<int64_t> seconds(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  // NaN, infinities, negatives and values above 1e13 are refused; a fraction is cut off by the
  // cast, so 12.7 becomes 12.
  if (!std::isfinite(d) || d < 0 || d > 1e13) return std::nullopt;
  return int64_t(d);
}

struct PkeyFree {
  // A key exists only once the library is open.
  void operator()(EVP_PKEY* p) const { libcrypto()->pkeyFree(p); }
};
}  // namespace

struct GoogleTokenVerifier::Key {
  QString kid;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
};

GoogleConfig GoogleConfig::load(const QString& clientId, const QString& issuer, const QString& keySetFile) {
  GoogleConfig c;
  c.clientId = clientId;
  const QString bare = QString(issuer).remove(QRegularExpression(QStringLiteral("^https://")));
  if (!issuer.isEmpty()) c.issuers = QStringList{QStringLiteral("https://") + bare, bare};
  if (!keySetFile.isEmpty()) {
    // When nothing is read, jwks stays empty and the config stays unconfigured.
    if (auto bytes = readSmallFile(keySetFile, kMaxKeySetBytes)) c.jwks = *bytes;
    else qWarning().noquote() << "[identity] the Google key set file cannot be read:" << keySetFile;
  }
  return c;
}

GoogleTokenVerifier::GoogleTokenVerifier(GoogleConfig config) : config_(std::move(config)) {
  // With no key set there are no keys and no configError_, so isEnabled is false while configError
  // stays empty.
  if (config_.jwks.isEmpty()) return;
  const auto set = jsonObject(config_.jwks);
  if (!set || !set->value(QStringLiteral("keys")).isArray()) {
    configError_ = QStringLiteral("the key set is not a JSON object with \"keys\"");
    return;
  }
  const Crypto* c = libcrypto();
  if (!c) {
    configError_ = QStringLiteral("the system's OpenSSL library cannot be loaded");
    return;
  }
  for (const auto& entry : set->value(QStringLiteral("keys")).toArray()) {
    const QJsonObject k = entry.toObject();
    // Non-RSA entries are skipped without setting configError_.
    if (k.value(QStringLiteral("kty")).toString() != QLatin1String("RSA")) continue;
    // A missing "use" or "alg" counts as "sig" or "RS256"; any other explicit value skips the
    // entry.
    const QString use = k.value(QStringLiteral("use")).toString(QStringLiteral("sig"));
    const QString alg = k.value(QStringLiteral("alg")).toString(QStringLiteral("RS256"));
    if (use != QLatin1String("sig") || alg != QLatin1String("RS256")) continue;
    const auto n = base64UrlDecode(k.value(QStringLiteral("n")).toString().toLatin1());
    const auto e = base64UrlDecode(k.value(QStringLiteral("e")).toString().toLatin1());
    // The loop goes on, so a later good key still loads, and configError_ ends up holding the last
    // problem even when some keys loaded.
    if (!n || !e || n->isEmpty() || e->isEmpty()) {
      configError_ = QStringLiteral("a key has no usable \"n\" or \"e\"");
      continue;
    }
    BIGNUM* bn = c->bnBin2bn(reinterpret_cast<const unsigned char*>(n->constData()), int(n->size()), nullptr);
    BIGNUM* be = c->bnBin2bn(reinterpret_cast<const unsigned char*>(e->constData()), int(e->size()), nullptr);
    OSSL_PARAM_BLD* bld = c->paramBldNew();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = c->pkeyCtxNewFromName(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    // The chain stops at the first failure, leaving pkey null; params is assigned inside the
    // condition so it can be released below.
    if (bn && be && bld && ctx && c->paramBldPushBn(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
        c->paramBldPushBn(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 && (params = c->paramBldToParam(bld)) &&
        c->pkeyFromdataInit(ctx) == 1) {
      c->pkeyFromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    }
    // Released on every path, whether or not a key was built.
    c->paramFree(params);
    c->paramBldFree(bld);
    c->pkeyCtxFree(ctx);
    c->bnFree(bn);
    c->bnFree(be);
    if (!pkey) {
      configError_ = QStringLiteral("a key could not be loaded");
      continue;
    }
    if (c->pkeyGetBits(pkey) < kMinKeyBits) {
      // Freed by hand because pkey is not yet owned by a Key.
      c->pkeyFree(pkey);
      configError_ = QStringLiteral("a key is shorter than %1 bits").arg(kMinKeyBits);
      continue;
    }
    auto key = std::make_unique<Key>();
    key->kid = k.value(QStringLiteral("kid")).toString();
    // From here the Key owns the key and PkeyFree releases it.
    key->pkey.reset(pkey);
    keys_.push_back(std::move(key));
  }
  // E.g. a set holding only EC keys ends here with no earlier error.
  if (keys_.empty() && configError_.isEmpty()) configError_ = QStringLiteral("the key set holds no RS256 signing key");
}

GoogleTokenVerifier::~GoogleTokenVerifier() = default;

// A key set that loaded no usable key also leaves this false.
bool GoogleTokenVerifier::isEnabled() const { return !config_.clientId.isEmpty() && !keys_.empty(); }

GoogleClaims GoogleTokenVerifier::verify(const QString& idToken, int64_t nowMs) const {
  if (!isEnabled())
    throw CloudException(QStringLiteral("operation-not-allowed"),
                         QStringLiteral("Google sign-in is not configured for this deployment."));
  if (idToken.isEmpty()) reject(QStringLiteral("no ID token was given"));
  if (idToken.size() > kMaxTokenChars) reject(QStringLiteral("it is too long"));
  const QByteArray token = idToken.toLatin1();
  const QList<QByteArray> parts = token.split('.');
  // E.g. "a.b" or "a.b.c.d" are refused here.
  if (parts.size() != 3) reject(QStringLiteral("it is not a signed JWT"));

  const auto headerBytes = base64UrlDecode(parts[0]);
  const auto payloadBytes = base64UrlDecode(parts[1]);
  const auto signature = base64UrlDecode(parts[2]);
  if (!headerBytes || !payloadBytes || !signature) reject(QStringLiteral("it is not valid base64url"));
  const auto header = jsonObject(*headerBytes);
  if (!header) reject(QStringLiteral("its header is not a JSON object"));
  // Only RS256: "none" and the HMAC kinds would let anybody who knows the public key mint tokens.
  if (header->value(QStringLiteral("alg")).toString() != QLatin1String("RS256"))
    reject(QStringLiteral("its algorithm is not RS256"));

  const QJsonValue kidValue = header->value(QStringLiteral("kid"));
  const Key* key = nullptr;
  if (kidValue.isString()) {
    // There is no break, so with duplicate kids the last match is used.
    for (const auto& k : keys_)
      if (k->kid == kidValue.toString()) key = k.get();
  } else if (kidValue.isUndefined() && keys_.size() == 1) {
    key = keys_.front().get();
  }
  if (!key) reject(QStringLiteral("its key id is not in the configured key set"));

  // The signature covers the base64url text of header and payload, not the decoded bytes.
  const QByteArray signedPart = parts[0] + '.' + parts[1];
  const Crypto* c = libcrypto();  // open: the key came from it
  EVP_MD_CTX* md = c->mdCtxNew();
  const bool good = md && c->digestVerifyInit(md, nullptr, c->sha256(), nullptr, key->pkey.get()) == 1 &&
                    c->digestVerify(md, reinterpret_cast<const unsigned char*>(signature->constData()),
                                     size_t(signature->size()), reinterpret_cast<const unsigned char*>(signedPart.constData()),
                                     size_t(signedPart.size())) == 1;
  // Freed before reject can throw.
  c->mdCtxFree(md);
  if (!good) reject(QStringLiteral("its signature does not verify"));

  const auto claims = jsonObject(*payloadBytes);
  if (!claims) reject(QStringLiteral("its claims are not a JSON object"));
  // Integer division drops milliseconds: 1700000000999 becomes 1700000000.
  const int64_t now = nowMs / 1000;

  if (!config_.issuers.contains(claims->value(QStringLiteral("iss")).toString()))
    reject(QStringLiteral("it was issued by somebody else"));
  const QJsonValue aud = claims->value(QStringLiteral("aud"));
  // A single string audience must equal the client id exactly.
  bool audienceOk = aud.isString() && aud.toString() == config_.clientId;
  if (aud.isArray()) {
    const QJsonArray list = aud.toArray();
    // E.g. ["app"] passes without "azp", while ["app","other"] also needs "azp" equal to "app".
    audienceOk = list.contains(QJsonValue(config_.clientId));
    // With several audiences the party it was issued to must be this app.
    if (list.size() > 1 && claims->value(QStringLiteral("azp")).toString() != config_.clientId) audienceOk = false;
  }
  if (!audienceOk) reject(QStringLiteral("it was issued for another app"));
  const auto exp = seconds(claims->value(QStringLiteral("exp")));
  if (!exp) reject(QStringLiteral("it has no expiry"));
  // With exp 1000 and leeway 60, now 1060 is refused and now 1059 passes.
  if (*exp + kLeewaySeconds <= now) reject(QStringLiteral("it has expired"));
  // "iat" and "nbf" are optional, but when present they must be valid seconds.
  if (claims->contains(QStringLiteral("iat"))) {
    const auto iat = seconds(claims->value(QStringLiteral("iat")));
    // With now 1000, an iat of 1061 is refused and 1060 passes.
    if (!iat || *iat > now + kLeewaySeconds) reject(QStringLiteral("it was issued in the future"));
  }
  if (claims->contains(QStringLiteral("nbf"))) {
    const auto nbf = seconds(claims->value(QStringLiteral("nbf")));
    if (!nbf || *nbf > now + kLeewaySeconds) reject(QStringLiteral("it is not valid yet"));
  }

  GoogleClaims out;
  out.subject = claims->value(QStringLiteral("sub")).toString();
  if (out.subject.isEmpty() || out.subject.size() > 255) reject(QStringLiteral("it names no account"));
  out.email = claims->value(QStringLiteral("email")).toString();
  const QJsonValue verified = claims->value(QStringLiteral("email_verified"));
  // Accepts a JSON true or the string "true"; anything else counts as unverified.
  out.emailVerified = verified.isBool() ? verified.toBool() : verified.toString() == QLatin1String("true");
  // Long names and pictures are cut to 256 and 2048 characters rather than refused.
  out.name = claims->value(QStringLiteral("name")).toString().left(256);
  out.picture = claims->value(QStringLiteral("picture")).toString().left(2048);
  return out;
}

}  // namespace zel::identity
