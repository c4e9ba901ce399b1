#include <gtest/gtest.h>

#include "qt_printers.h"

#include <QCryptographicHash>

#include "app/core/key_hash.h"

using namespace zel::app;

namespace {

QString sha256Hex(const QString& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

}  // namespace

TEST(KeyHash, KnownVectors) {
  // Digests computed independently of this code over the canonical texts in the comments.
  struct Case {
    AnswerKeys keys;
    const char* expected;
  };
  const QString smiley = QString::fromUtf8("\xF0\x9F\x98\x80");  // U+1F600
  const QString privateUse = QString(QChar(0xE000));
  const Case cases[] = {
      // {}
      {{}, "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"},
      // {"q1":["a","b"],"q2":[]}, from keys and lists given out of order
      {{{"q2", {}}, {"q1", {"b", "a"}}}, "607cc173e9a82e0737ff9f15baba2b64882c26a8e5d5ad64987b3c7ded9799e1"},
      {{{"q1", {"a", "b"}}, {"q2", {}}}, "607cc173e9a82e0737ff9f15baba2b64882c26a8e5d5ad64987b3c7ded9799e1"},
      // {"😀":[],"\ue000":["😀","\ue000"]}: UTF-16 order, not code-point order
      {{{privateUse, {privateUse, smiley}}, {smiley, {}}},
       "75d6001f4d7196c9fe561db59ee2616fcb30035bb8edc80586f39fcb4c193eb5"},
      // {"q\"1\\":["a/b","é"]}
      {{{"q\"1\\", {QString::fromUtf8("é"), "a/b"}}}, "cf208931448a4ca99abc35617e27459a3ad21bae39ebaeb44431e87de1133220"},
  };
  for (const auto& c : cases) {
    AnswerKeys keys = c.keys;
    EXPECT_EQ(computeKeyHash(keys), QString::fromLatin1(c.expected));
  }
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
    computeKeyHash(keys);  // sorts the lists
    EXPECT_EQ(canonicalKeyJson(keys), c.json);
    EXPECT_EQ(computeKeyHash(keys), sha256Hex(c.json));
  }
}

TEST(KeyHash, DependsOnlyOnWhichIdsMapToWhichSets) {
  AnswerKeys a{{"q1", {"b", "a"}}, {"q2", {"c"}}, {"q10", {"d", "e"}}};
  AnswerKeys b{{"q10", {"e", "d"}}, {"q2", {"c"}}, {"q1", {"a", "b"}}};
  const QString hash = computeKeyHash(a);
  EXPECT_EQ(hash, computeKeyHash(b));
  EXPECT_EQ(hash.size(), 64);
  EXPECT_EQ(hash, hash.toLower());
  const AnswerKeys changed[] = {
      {{"q1", {"a"}}, {"q2", {"b", "c"}}, {"q10", {"d", "e"}}},            // one id moved between questions
      {{"q1", {"a", "b"}}, {"q2", {"c"}}},                                // a question's entry missing
      {{"q1", {"a", "b"}}, {"q2", {"c"}}, {"q10", {"d", "e"}}, {"q3", {}}},  // an extra entry, even empty
      {{"q1", {"a", "B"}}, {"q2", {"c"}}, {"q10", {"d", "e"}}},            // case matters
  };
  for (const auto& c : changed) EXPECT_NE(computeKeyHash(c), hash);
}

TEST(KeyHash, SortsTheCallersListsInPlaceButTheConstFormDoesNot) {
  AnswerKeys keys{{"q1", {"c", "a", "b"}}, {"q2", {QString(QChar(0xE000)), QString::fromUtf8("\xF0\x9F\x98\x80")}}};
  const AnswerKeys untouched = keys;
  const QString viaConst = computeKeyHash(static_cast<const AnswerKeys&>(keys));
  EXPECT_EQ(keys, untouched);
  EXPECT_EQ(computeKeyHash(keys), viaConst);
  EXPECT_EQ(keys.at("q1"), QStringList({"a", "b", "c"}));
  EXPECT_EQ(keys.at("q2"), QStringList({QString::fromUtf8("\xF0\x9F\x98\x80"), QString(QChar(0xE000))}));
}
