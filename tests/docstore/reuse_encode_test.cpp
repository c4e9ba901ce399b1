/*
 * Tests the codec functions that work from already-encoded document bytes instead of a decoded
 * value. encodeReusing and encodePatched must produce exactly the bytes a fresh encode of the
 * resulting document gives. decodeFields must return just the requested fields. Truncated input,
 * or bytes trailing after the document, must raise a CloudException with code "data-loss".
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QStringList>
#include <functional>

#include "platform/base/errors.h"
#include "platform/docstore/doc_codec.h"

namespace zel::docstore::test {
namespace {

// Wraps a map as a Value so the nested literals below stay short.
Value M(Value::Map m) { return Value(std::move(m)); }

// Re-encoding over the stored bytes must give exactly what a fresh encoding gives, whichever
// fields were rewritten, added, dropped or kept.
TEST(ReuseEncodeTest, GivesTheSameBytesAsAFreshEncoding) {
  // The stored document mixes a nested map holding a timestamp, a list with a non-ASCII string and
  // a decimal, and a lone surrogate. Bytes copied from it therefore cover each of these kinds.
  const Value old = M({{"a", 1},
                       {"list", Value::List{"x", QStringLiteral("\u00e9t\u00e9"), 2.5}},
                       {"m", M({{"deep", M({{"k", Value(Timestamp{5, 6})}})}})},
                       {"odd", QString(QChar(0xD800))},
                       {"z", true}});
  struct Case {
    const char* name;
    Value next;
    // Fields whose value differs from the stored document; every other field of next may be taken
    // from the stored bytes.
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
  // Tries every prefix, from empty up to one byte short of the whole.
  for (qsizetype cut = 0; cut < stored.size(); ++cut) {
    const QByteArray part = stored.left(cut);
    try {
      // Either outcome is accepted: the right bytes, or a data-loss error.
      const QByteArray out = doc::encodeReusing(next, part.constData(), size_t(part.size()), {});
      // A prefix that still parses must not yield anything but the right document.
      EXPECT_EQ(out, doc::encode(next)) << cut;
    } catch (const CloudException& e) {
      EXPECT_EQ(e.code(), QStringLiteral("data-loss"));
    }
  }
}

// A write that names some top-level fields changes exactly those and keeps every other
// field's stored bytes; the result must equal a fresh encoding of the whole new document.
TEST(ReuseEncodeTest, PatchingTheWrittenFieldsGivesAFreshEncodingOfTheResult) {
  const Value old = M({{"b", 1},
                       {"list", Value::List{"x", QStringLiteral("\u00e9t\u00e9")}},
                       {"m", M({{"deep", M({{"k", Value(Timestamp{5, 6})}})}})},
                       {"odd", QString(QChar(0xD800))},
                       {QStringLiteral("\u00fc"), true}});
  struct Case {
    const char* name;
    // patched holds the new values. written names every field touched, and a name written but not
    // patched is deleted.
    Value::Map patched;
    QStringList written;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"nothing written", {}, {}, old},
      {"one replaced", {{"b", 2}}, {"b"}, M({{"b", 2}, {"list", old["list"]}, {"m", old["m"]}, {"odd", old["odd"]},
                                              {QStringLiteral("\u00fc"), true}})},
      {"added first, between and last", {{"a", 0}, {"c", "new"}, {"zz", 9}}, {"a", "c", "zz"},
       M({{"a", 0}, {"b", 1}, {"c", "new"}, {"list", old["list"]}, {"m", old["m"]}, {"odd", old["odd"]}, {"zz", 9},
          {QStringLiteral("\u00fc"), true}})},
      {"deleted (written, not patched)", {}, {"list", "m"}, M({{"b", 1}, {"odd", old["odd"]}, {QStringLiteral("\u00fc"), true}})},
      {"deleting what is not there", {}, {"nothing"}, old},
      {"the non-ASCII key replaced", {{QStringLiteral("\u00fc"), false}}, {QStringLiteral("\u00fc")},
       M({{"b", 1}, {"list", old["list"]}, {"m", old["m"]}, {"odd", old["odd"]}, {QStringLiteral("\u00fc"), false}})},
      {"everything deleted, one added", {{"q", 1}}, {"b", "list", "m", "odd", "q", QStringLiteral("\u00fc")}, M({{"q", 1}})},
  };
  const QByteArray stored = doc::encode(old);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(doc::encodePatched(stored.constData(), size_t(stored.size()), c.patched, c.written), doc::encode(c.expected));
  }
}

TEST(ReuseEncodeTest, DecodingSomeFieldsGivesThoseTheDocumentHas) {
  const Value old = M({{"a", 1}, {"list", Value::List{1, 2}}, {"m", M({{"x", "y"}})}, {"z", true}});
  const QByteArray stored = doc::encode(old);
  struct Case {
    const char* name;
    QStringList fields;
    Value expected;
  };
  // Fields absent from the document are left out, and nested values come back whole.
  const std::vector<Case> cases = {
      {"none", {}, M({})},
      {"first and last", {"a", "z"}, M({{"a", 1}, {"z", true}})},
      {"nested ones whole, absent ones left out", {"absent", "list", "m"}, M({{"list", old["list"]}, {"m", old["m"]}})},
      {"all", {"a", "list", "m", "z"}, old},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(doc::decodeFields(stored.constData(), size_t(stored.size()), c.fields).identical(c.expected));
  }
}

TEST(ReuseEncodeTest, PartialReadsOfDamagedBytesGiveDataLoss) {
  const QByteArray stored = doc::encode(M({{"a", 1}, {"b", Value::List{"x", 2.5}}, {"c", M({{"d", true}})}}));
  for (qsizetype cut = 0; cut < stored.size(); ++cut) {
    SCOPED_TRACE(cut);
    const QByteArray part = stored.left(cut);
    // Returns the exception's code, or an empty string when the call does not throw.
    auto codeOf = [](const std::function<void()>& fn) -> QString {
      try {
        fn();
      } catch (const CloudException& e) {
        return e.code();
      }
      return {};
    };
    // Even asking for the first field alone fails on every prefix, so the whole input must parse
    // before anything is returned.
    EXPECT_EQ(codeOf([&] { doc::decodeFields(part.constData(), size_t(part.size()), {"a"}); }), "data-loss");
    EXPECT_EQ(codeOf([&] { doc::encodePatched(part.constData(), size_t(part.size()), {{"b", 1}}, {"b"}); }), "data-loss");
  }
  // Bytes after the document are damage too.
  const QByteArray longer = stored + '\0';
  // Any CloudException passes here; the trailing zero byte must not be ignored.
  EXPECT_THROW(doc::decodeFields(longer.constData(), size_t(longer.size()), {"a"}), CloudException);
  EXPECT_THROW(doc::encodePatched(longer.constData(), size_t(longer.size()), {}, {}), CloudException);
}

}  // namespace
}  // namespace zel::docstore::test
