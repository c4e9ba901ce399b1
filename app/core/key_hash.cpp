/*
 * Produces the hex HMAC-SHA256 digest of an exam's answer keys, and converts the key secret to and
 * from its stored text. computeKeyHash first sorts every option list, then canonicalKeyJson writes
 * the map as compact JSON through appendJsonString. The UTF-8 of that text is hashed with the
 * secret. The map's own ordering supplies the member order, so the text and the digest depend only
 * on the contents.
 */
#include "app/core/key_hash.h"

#include <QMessageAuthenticationCode>
#include <algorithm>
#include <stdexcept>

namespace zel::app {

namespace {

// QString's operator< compares UTF-16 code units, which is the order the stored hashes use
// (a character at U+E000 sorts after one from a supplementary plane).
void sortIds(QStringList& ids) { std::sort(ids.begin(), ids.end(), [](const QString& a, const QString& b) { return a < b; }); }

void appendHex4(QString& out, char16_t unit) {
  static const char digits[] = "0123456789abcdef";
  out += QStringLiteral("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out += QLatin1Char(digits[(unit >> shift) & 0xF]);
}

void appendJsonString(QString& out, const QString& s) {
  out += u'"';
  const qsizetype n = s.size();
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t u = s[i].unicode();
    switch (u) {
      case u'"': out += QStringLiteral("\\\""); continue;
      case u'\\': out += QStringLiteral("\\\\"); continue;
      case 8: out += QStringLiteral("\\b"); continue;
      case 9: out += QStringLiteral("\\t"); continue;
      case 10: out += QStringLiteral("\\n"); continue;
      case 12: out += QStringLiteral("\\f"); continue;
      case 13: out += QStringLiteral("\\r"); continue;
      default: break;
    }
    if (u < 0x20) {
      appendHex4(out, u);
    } else if (QChar::isHighSurrogate(u)) {
      if (i + 1 < n && QChar::isLowSurrogate(s[i + 1].unicode())) {
        out += s[i];
        out += s[i + 1];
        ++i;
      } else {
        appendHex4(out, u);
      }
    } else if (QChar::isLowSurrogate(u)) {
      appendHex4(out, u);  // a low half without its high half
    } else {
      out += QChar(u);
    }
  }
  out += u'"';
}

}  // namespace

QString canonicalKeyJson(const AnswerKeys& sortedKeys) {
  // std::map<QString, …> already iterates in UTF-16 order.
  QString out = QStringLiteral("{");
  bool firstMember = true;
  for (const auto& [id, options] : sortedKeys) {
    if (!firstMember) out += u',';
    firstMember = false;
    appendJsonString(out, id);
    out += QStringLiteral(":[");
    for (qsizetype i = 0; i < options.size(); ++i) {
      if (i > 0) out += u',';
      appendJsonString(out, options[i]);
    }
    out += u']';
  }
  out += u'}';
  return out;
}

QString computeKeyHash(AnswerKeys& keys, const QByteArray& secret) {
  // The length is checked before anything is sorted, so a call that throws leaves `keys`
  // untouched.
  if (secret.size() != kKeySecretBytes) throw std::invalid_argument("the answer-key secret must be 32 bytes");
  for (auto& [id, options] : keys) sortIds(options);
  const QByteArray digest = QMessageAuthenticationCode::hash(canonicalKeyJson(keys).toUtf8(), secret,
                                                             QCryptographicHash::Sha256);
  return QString::fromLatin1(digest.toHex());
}

QString computeKeyHash(const AnswerKeys& keys, const QByteArray& secret) {
  AnswerKeys copy = keys;
  return computeKeyHash(copy, secret);
}

QString keySecretText(const QByteArray& secret) { return QString::fromLatin1(secret.toHex()); }

std::optional<QByteArray> keySecretFromText(const QString& text) {
  // Only 64 lowercase digits are accepted, the form keySecretText writes. Uppercase hex reads as
  // no secret, and each pair of digits gives one of the 32 bytes.
  if (text.size() != 2 * kKeySecretBytes) return std::nullopt;
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f'))) return std::nullopt;
  }
  return QByteArray::fromHex(text.toLatin1());
}

}  // namespace zel::app
