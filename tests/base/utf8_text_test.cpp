#include "platform/base/utf8_text.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

namespace zel::utf8 {
namespace {

// A unit at or above 0x80 is found wherever it sits: in a four-unit word or in the tail.
TEST(Utf8Text, AsciiCheckSeesEveryPosition) {
  for (int len = 0; len <= 11; ++len) {
    const QString plain(len, QLatin1Char('a'));
    EXPECT_TRUE(isAscii(plain)) << len;
    for (int at = 0; at < len; ++at) {
      for (char16_t unit : {char16_t(0x80), char16_t(0xE9), char16_t(0x100), char16_t(0xD800), char16_t(0xFFFF)}) {
        QString s = plain;
        s[at] = QChar(unit);
        EXPECT_FALSE(isAscii(s)) << len << " " << at << " " << int(unit);
      }
      QString edge = plain;
      edge[at] = QChar(char16_t(0x7F));
      EXPECT_TRUE(isAscii(edge)) << len << " " << at;
    }
  }
}

TEST(Utf8Text, NarrowWritesOneByteAUnit) {
  const QString s = QStringLiteral("status_submitted-42~");
  QByteArray out(s.size(), '\0');
  narrowAscii(s, out.data());
  EXPECT_EQ(out, s.toLatin1());
}

TEST(Utf8Text, StrictValidity) {
  struct Case {
    QByteArray bytes;
    bool valid;
  };
  const Case cases[] = {
      {QByteArray(), true},
      {QByteArray("plain ascii text, longer than eight"), true},
      {QByteArray("\xC3\xA9"), true},                  // é
      {QByteArray("\xE2\x82\xAC"), true},              // €
      {QByteArray("\xF0\x9F\x98\x80"), true},          // 😀
      {QByteArray("\xF4\x8F\xBF\xBF"), true},          // U+10FFFF
      {QByteArray("\xC0\xAF"), false},                 // overlong /
      {QByteArray("\xE0\x80\xAF"), false},             // overlong /
      {QByteArray("\xF0\x80\x80\xAF"), false},         // overlong /
      {QByteArray("\xED\xA0\x80"), false},             // surrogate U+D800
      {QByteArray("\xF4\x90\x80\x80"), false},         // above U+10FFFF
      {QByteArray("\xF5\x80\x80\x80"), false},
      {QByteArray("\x80"), false},                     // lone continuation
      {QByteArray("abcdefgh\xC3"), false},             // cut after an ASCII run
      {QByteArray("\xE2\x82"), false},                 // cut
      {QByteArray("\xE2\x28\xA1"), false},             // bad continuation
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValid(reinterpret_cast<const uint8_t*>(c.bytes.constData()), size_t(c.bytes.size())), c.valid)
        << c.bytes.toHex().constData();
  }
}

// Short texts come from the shared table; a slot taken by another text must never hand back
// the wrong one, whatever the length.
TEST(Utf8Text, TextIsExactAcrossTheSharedTable) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 5000; ++i) {
      const QByteArray bytes = QByteArray::number(i * 7919) + QByteArray(qsizetype(i % 30), 'x') + "\xC3\xA9";
      EXPECT_EQ(text(bytes.constData(), size_t(bytes.size())), QString::fromUtf8(bytes)) << i;
    }
  }
  EXPECT_EQ(text("", 0), QString());
}

}  // namespace
}  // namespace zel::utf8
