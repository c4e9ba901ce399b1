#include <gtest/gtest.h>

#include "qt_printers.h"

#include <QCryptographicHash>

#include "app/core/key_hash.h"

using namespace zel::app;

namespace {

QString sha256Hex(const QString& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Bytes 0, 1, …, 31.
QByteArray countingSecret() {
  QByteArray out;
  for (char i = 0; i < 32; ++i) out.append(i);
  return out;
}

const QByteArray kSecret = countingSecret();

}  // namespace

TEST(KeyHash, KnownVectors) {
  // HMAC-SHA256 digests computed independently of this code over the canonical texts in the
  // comments, keyed with the bytes 0 to 31.
  struct Case {
    AnswerKeys keys;
    const char* expected;
  };
  const QString smiley = QString::fromUtf8("\xF0\x9F\x98\x80");  // U+1F600
  const QString privateUse = QString(QChar(0xE000));
  const Case cases[] = {
      // {}
      {{}, "86227fe96722a2247dcfee12c07d89c1b0567bbc9aa6a8d804838f66a3da843f"},
      // {"q1":["a","b"],"q2":[]}, from keys and lists given out of order
      {{{"q2", {}}, {"q1", {"b", "a"}}}, "2fca932760c7821b4cac272bbcad73cfbc5e1d79c2fb3f0e9564355cb8575130"},
      {{{"q1", {"a", "b"}}, {"q2", {}}}, "2fca932760c7821b4cac272bbcad73cfbc5e1d79c2fb3f0e9564355cb8575130"},
      // {"😀":[],"\ue000":["😀","\ue000"]}: UTF-16 order, not code-point order
      {{{privateUse, {privateUse, smiley}}, {smiley, {}}},
       "b0bd4c1472920c1bea1968e38a1cc48a9bbf1a18cf7802aa6b760d1e8469ce46"},
      // {"q\"1\\":["a/b","é"]}
      {{{"q\"1\\", {QString::fromUtf8("é"), "a/b"}}}, "860161c44ae8e508fc99e548c59ced68e21310372bfdbb700877ecb9d242c62e"},
  };
  for (const auto& c : cases) {
    AnswerKeys keys = c.keys;
    EXPECT_EQ(computeKeyHash(keys, kSecret), QString::fromLatin1(c.expected));
  }
  // Another secret, another digest of the same keys.
  EXPECT_EQ(computeKeyHash(AnswerKeys{{"q1", {"a", "b"}}, {"q2", {}}}, QByteArray(32, 7)),
            "bd6b322d7029fd9a321a8682904a963b1bbd1bfb6437647c85bb86d43f6877c1");
}

// What a student reads of an exam ("keyHash") is worth nothing without the secret: the plain
// digest of the right keys does not match it, and a secret of the wrong length is refused
// rather than used.
TEST(KeyHash, WithoutTheSecretTheRightKeysCannotBeRecognised) {
  const AnswerKeys keys{{"q1", {"a"}}, {"q2", {"c"}}};
  const QString stored = computeKeyHash(keys, kSecret);
  EXPECT_NE(stored, sha256Hex(canonicalKeyJson(keys)));
  EXPECT_NE(stored, computeKeyHash(keys, QByteArray(32, 0)));
  for (const QByteArray& bad : {QByteArray(), QByteArray(16, 1), QByteArray(33, 1)})
    EXPECT_THROW(computeKeyHash(keys, bad), std::invalid_argument) << bad.size();
}

TEST(KeyHash, StoredSecretTextRoundTripsAndRefusesAnythingElse) {
  EXPECT_EQ(keySecretText(kSecret), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(keySecretFromText(keySecretText(kSecret)), kSecret);
  const QString good = keySecretText(kSecret);
  for (const QString& bad : {QString(), good.left(62), good + "00", good.toUpper(), QString(good).replace(0, 1, "g")})
    EXPECT_EQ(keySecretFromText(bad), std::nullopt) << bad.toStdString();
}

TEST(KeyHash, CanonicalTextSortsByUtf16AndEscapes) {
  struct Case {
    AnswerKeys keys;
    QString json;
  };
  const QString supplementary = QString::fromUtf8("\xF0\x9F\x98\x80");  // U+1F600, a surrogate pair
  const QString privateUse = QString(QChar(0xE000));
  const Case cases[] = {
      {{}, "{}"},
      {{{"q", {}}}, R"({"q":[]})"},
      // Digits before upper case before lower case; "q10" before "q9".
      {{{"q9", {"b", "a"}}, {"q10", {"z", "Z", "1"}}, {"Q", {}}},
       R"({"Q":[],"q10":["1","Z","z"],"q9":["a","b"]})"},
      // UTF-16 order puts a supplementary character (D83D …) before U+E000; code points would not.
      {{{privateUse, {privateUse, supplementary}}, {supplementary, {}}},
       "{\"" + supplementary + "\":[],\"" + privateUse + "\":[\"" + supplementary + "\",\"" + privateUse + "\"]}"},
      {{{"q\"1\\", {"a/b", QString::fromUtf8("é")}}}, QString::fromUtf8(R"({"q\"1\\":["a/b","é"]})")},
      {{{"c", {QString(QChar(8)) + QChar(9) + QChar(10) + QChar(12) + QChar(13), QString(QChar(0)) + QChar(0x1F) + QChar(0x7F)}}},
       QString::fromLatin1(R"({"c":["\u0000\u001f)") + QChar(0x7F) + QString::fromLatin1(R"(","\b\t\n\f\r"]})")},
      // Surrogate halves outside a pair are escaped, lowercase.
      {{{"s", {QString(QChar(0xD83D)), QString(QChar(0xDE00)) + "x", QString(QChar(0xDE00)) + QChar(0xD83D)}}},
       R"({"s":["\ud83d","\ude00x","\ude00\ud83d"]})"},
  };
  for (const auto& c : cases) {
    AnswerKeys keys = c.keys;
    computeKeyHash(keys, kSecret);  // sorts the lists
    EXPECT_EQ(canonicalKeyJson(keys), c.json);
  }
}

TEST(KeyHash, DependsOnlyOnWhichIdsMapToWhichSets) {
  AnswerKeys a{{"q1", {"b", "a"}}, {"q2", {"c"}}, {"q10", {"d", "e"}}};
  AnswerKeys b{{"q10", {"e", "d"}}, {"q2", {"c"}}, {"q1", {"a", "b"}}};
  const QString hash = computeKeyHash(a, kSecret);
  EXPECT_EQ(hash, computeKeyHash(b, kSecret));
  EXPECT_EQ(hash.size(), 64);
  EXPECT_EQ(hash, hash.toLower());
  const AnswerKeys changed[] = {
      {{"q1", {"a"}}, {"q2", {"b", "c"}}, {"q10", {"d", "e"}}},            // one id moved between questions
      {{"q1", {"a", "b"}}, {"q2", {"c"}}},                                // a question's entry missing
      {{"q1", {"a", "b"}}, {"q2", {"c"}}, {"q10", {"d", "e"}}, {"q3", {}}},  // an extra entry, even empty
      {{"q1", {"a", "B"}}, {"q2", {"c"}}, {"q10", {"d", "e"}}},            // case matters
  };
  for (const auto& c : changed) EXPECT_NE(computeKeyHash(c, kSecret), hash);
}

TEST(KeyHash, SortsTheCallersListsInPlaceButTheConstFormDoesNot) {
  AnswerKeys keys{{"q1", {"c", "a", "b"}}, {"q2", {QString(QChar(0xE000)), QString::fromUtf8("\xF0\x9F\x98\x80")}}};
  const AnswerKeys untouched = keys;
  const QString viaConst = computeKeyHash(static_cast<const AnswerKeys&>(keys), kSecret);
  EXPECT_EQ(keys, untouched);
  EXPECT_EQ(computeKeyHash(keys, kSecret), viaConst);
  EXPECT_EQ(keys.at("q1"), QStringList({"a", "b", "c"}));
  EXPECT_EQ(keys.at("q2"), QStringList({QString::fromUtf8("\xF0\x9F\x98\x80"), QString(QChar(0xE000))}));
}
