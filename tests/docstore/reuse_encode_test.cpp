#include <gtest/gtest.h>

#include <QByteArray>

#include "platform/base/errors.h"
#include "platform/docstore/doc_codec.h"

namespace zel::docstore::test {
namespace {

Value M(Value::Map m) { return Value(std::move(m)); }

// Re-encoding over the stored bytes must give exactly what a fresh encoding gives, whichever
// fields were rewritten, added, dropped or kept.
TEST(ReuseEncodeTest, GivesTheSameBytesAsAFreshEncoding) {
  const Value old = M({{"a", 1},
                       {"list", Value::List{"x", QStringLiteral("\u00e9t\u00e9"), 2.5}},
                       {"m", M({{"deep", M({{"k", Value(Timestamp{5, 6})}})}})},
                       {"odd", QString(QChar(0xD800))},
                       {"z", true}});
  struct Case {
    const char* name;
    Value next;
    Value::Map rewritten;
  };
  const std::vector<Case> cases = {
      {"nothing rewritten", old, {}},
      {"one field rewritten", M({{"a", 2}, {"list", old["list"]}, {"m", old["m"]}, {"odd", old["odd"]}, {"z", true}}),
       {{"a", 2}}},
      {"a field added between", M({{"a", 1}, {"b", "new"}, {"list", old["list"]}, {"m", old["m"]}, {"odd", old["odd"]},
                                   {"z", true}}),
       {{"b", "new"}}},
      {"fields dropped", M({{"m", old["m"]}, {"z", true}}), {{"a", Value::deleteField()}}},
      {"last field rewritten, one added after", M({{"a", 1}, {"list", old["list"]}, {"m", old["m"]},
                                                   {"odd", old["odd"]}, {"z", false}, {"zz", 0}}),
       {{"z", false}, {"zz", 0}}},
      {"everything new", M({{"q", 1}}), {{"q", 1}}},
  };
  const QByteArray stored = doc::encode(old);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(doc::encodeReusing(c.next, stored.constData(), size_t(stored.size()), c.rewritten), doc::encode(c.next));
  }
}

TEST(ReuseEncodeTest, DamagedStoredBytesAreReportedNotCopied) {
  const Value next = M({{"a", 1}, {"b", 2}});
  QByteArray stored = doc::encode(next);
  for (qsizetype cut = 0; cut < stored.size(); ++cut) {
    const QByteArray part = stored.left(cut);
    try {
      const QByteArray out = doc::encodeReusing(next, part.constData(), size_t(part.size()), {});
      // A prefix that still parses must not yield anything but the right document.
      EXPECT_EQ(out, doc::encode(next)) << cut;
    } catch (const CloudException& e) {
      EXPECT_EQ(e.code(), QStringLiteral("data-loss"));
    }
  }
}

}  // namespace
}  // namespace zel::docstore::test
