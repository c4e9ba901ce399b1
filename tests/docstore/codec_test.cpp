#include <gtest/gtest.h>

#include <QByteArray>
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "docstore_fixture.h"
#include "platform/docstore/doc_codec.h"
#include "platform/docstore/key_codec.h"

namespace zel::docstore::test {
namespace {

QByteArray keyOf(const Value& v) {
  QByteArray k;
  keys::append(k, v);
  return k;
}

int cmpBytes(const QByteArray& a, const QByteArray& b) { return a < b ? -1 : (b < a ? 1 : 0); }

// Values where orders across kinds, big integers, NaN, signed zero and UTF-16 quirks meet.
std::vector<Value> tricky() {
  const int64_t big = int64_t(1) << 53;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  return {
      Value(), Value(false), Value(true),
      Value(nan), Value(-inf), Value(std::numeric_limits<int64_t>::min()), Value(-9.3e18), Value(-big - 1),
      Value(double(-big)), Value(-1), Value(-0.5), Value(-0.0), Value(0), Value(0.0), Value(1e-300), Value(0.5),
      Value(1), Value(1.0), Value(5), Value(5.0), Value(5.000001), Value(big), Value(big + 1), Value(double(big) + 2),
      Value(big + 3), Value(std::numeric_limits<int64_t>::max() - 1), Value(std::numeric_limits<int64_t>::max()),
      Value(9223372036854775808.0), Value(inf),
      Value(Timestamp{-5, 10}), Value(Timestamp{0, 0}), Value(Timestamp{0, 999999999}), Value(Timestamp{1700000000, 1}),
      Value(""), Value(QString(QChar(0))), Value(QString(QChar(0)) + "a"), Value("\x01"), Value("a"),
      Value(QString("a") + QChar(0)), Value("ab"), Value("b"), Value("\xc3\xa9"), Value(QString(QChar(0xD800))),
      Value(QString::fromUtf8("\xf0\x9f\x98\x80")), Value(QString(QChar(0xE000))), Value(QString(QChar(0xFFFF))),
      Value(Value::List{}), Value(Value::List{1}), Value(Value::List{1.0, "a"}), Value(Value::List{1, "b"}),
      Value(Value::List{2}), Value(Value::Map{}), Value(Value::Map{{"", 1}}), Value(Value::Map{{"a", 1}}),
      Value(Value::Map{{"a", 1}, {"b", 2}}), Value(Value::Map{{"a", 2}}), Value(Value::Map{{"b", 0}}),
  };
}

TEST(DocstoreKeys, ByteOrderOfKeysIsTheOrderOfValues) {
  const auto values = tricky();
  for (const Value& a : values)
    for (const Value& b : values) {
      SCOPED_TRACE(a.debugString().toStdString() + " vs " + b.debugString().toStdString());
      ASSERT_EQ(cmpBytes(keyOf(a), keyOf(b)), Value::compare(a, b));
    }
}

TEST(DocstoreKeys, TuplesKeepTheirOrderWhenConcatenated) {
  // (x, y) keys: a shorter or smaller first value must decide before anything of the second.
  const auto values = tricky();
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    const Value& a1 = values[rng() % values.size()];
    const Value& a2 = values[rng() % values.size()];
    const Value& b1 = values[rng() % values.size()];
    const Value& b2 = values[rng() % values.size()];
    int expected = Value::compare(a1, b1);
    if (expected == 0) expected = Value::compare(a2, b2);
    ASSERT_EQ(cmpBytes(keyOf(a1) + keyOf(a2), keyOf(b1) + keyOf(b2)), expected)
        << a1.debugString().toStdString() << "," << a2.debugString().toStdString() << " vs "
        << b1.debugString().toStdString() << "," << b2.debugString().toStdString();
  }
}

TEST(DocstoreKeys, WriteMarkersHaveNoKey) {
  EXPECT_EQ(codeOf([] { keyOf(Value::serverTimestamp()); }), "invalid-argument");
  EXPECT_EQ(codeOf([] { keyOf(Value::Map{{"a", Value::deleteField()}}); }), "invalid-argument");
}

TEST(DocstoreDocCodec, EveryValueComesBackIdentical) {
  Value::Map doc;
  int i = 0;
  for (const Value& v : tricky()) doc[QString("k%1").arg(i++)] = v;
  doc[QString(QChar(0xDC00)) + "key"] = Value(Value::Map{{"nested", Value::List{Value::Map{{"deep", 1}}}}});
  const Value in(doc);
  const QByteArray bytes = doc::encode(in);
  const Value out = doc::decode(bytes.constData(), size_t(bytes.size()));
  EXPECT_TRUE(out.identical(in)) << out.debugString().toStdString();
}

// A damaged byte inside a text is no replacement character in someone's answer: the document
// reads as damaged, at any depth and in a selected field alike.
TEST(DocstoreDocCodec, TextThatIsNotUtf8GivesDataLoss) {
  const Value in(Value::Map{{"name", QString::fromUtf8("Zo\xC3\xAB")}, {"list", Value::List{QString::fromUtf8("\xC3\xA9t\xC3\xA9")}}});
  const QByteArray good = doc::encode(in);
  ASSERT_TRUE(doc::decode(good.constData(), size_t(good.size())).identical(in));
  struct Case {
    const char* name;
    QByteArray from, to;
  };
  const Case cases[] = {
      {"lead byte of a pair lost", "o\xC3\xAB", "o\xFF\xAB"},
      {"continuation byte lost", "o\xC3\xAB", "o\xC3\x41"},
      {"in a list, overlong form", "\xC3\xA9t", "\xC0\xA9t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QByteArray bad = good;
    const qsizetype at = bad.indexOf(c.from);
    ASSERT_GE(at, 0);
    bad.replace(at, c.from.size(), c.to);
    EXPECT_EQ(codeOf([&] { doc::decode(bad.constData(), size_t(bad.size())); }), "data-loss");
    EXPECT_EQ(codeOf([&] { doc::decodeFields(bad.constData(), size_t(bad.size()), {"list", "name"}); }), "data-loss");
  }
}

TEST(DocstoreDocCodec, DamagedBytesGiveDataLossNeverACrash) {
  const Value in(Value::Map{{"title", "Physics"}, {"marks", Value::List{1, 2.5, "x"}}, {"t", Timestamp{5, 6}}});
  const QByteArray bytes = doc::encode(in);
  for (int cut = 0; cut < bytes.size(); ++cut)
    EXPECT_EQ(codeOf([&] { doc::decode(bytes.constData(), size_t(cut)); }), "data-loss") << cut;
  std::mt19937 rng(11);
  for (int n = 0; n < 3000; ++n) {
    QByteArray b = bytes;
    b[rng() % b.size()] = char(rng());
    try {
      doc::decode(b.constData(), size_t(b.size()));
    } catch (const CloudException& e) {
      ASSERT_EQ(e.code(), "data-loss");
    }
  }
  const QByteArray huge("\x01\x09\xff\xff\xff\xff\x0f", 7);  // a map claiming 4 billion entries
  EXPECT_EQ(codeOf([&] { doc::decode(huge.constData(), size_t(huge.size())); }), "data-loss");
}


// Small lists and maps that come again in one document (a grade's per-question entries, an
// attempt's one-option answers) are built once and shared: each copy must come back exactly,
// beside near-twins whose bytes differ in one place.
TEST(DocstoreDocCodec, RepeatedSmallValuesComeBackExactly) {
  const double nan1 = std::bit_cast<double>(uint64_t(0x7FF8000000000001ULL));
  const double nan2 = std::bit_cast<double>(uint64_t(0x7FF8000000000002ULL));
  const Value twins[] = {
      Value(Value::Map{{"awarded", 1.0}, {"correct", true}, {"state", "correct"}}),
      Value(Value::Map{{"awarded", 1}, {"correct", true}, {"state", "correct"}}),
      Value(Value::Map{{"awarded", -0.0}, {"correct", false}, {"state", "skipped"}}),
      Value(Value::Map{{"awarded", 0.0}, {"correct", false}, {"state", "skipped"}}),
      Value(Value::Map{{"awarded", nan1}}),
      Value(Value::Map{{"awarded", nan2}}),
      Value(Value::Map{{"at", Timestamp{5, 1}}}),
      Value(Value::Map{{"at", Timestamp{5, 2}}}),
      Value(Value::List{"o1"}),
      Value(Value::List{QString(QChar(0xD800))}),  // kept as UTF-16 units
      Value(Value::List{"o1", "o2"}),
      Value(Value::List{}),
      Value(Value::Map{}),
  };
  Value::Map doc;
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < std::size(twins); ++i)
      doc[QString("q%1_%2").arg(round).arg(i)] = twins[(i * 5 + size_t(round)) % std::size(twins)];
  const Value in(doc);
  const QByteArray bytes = doc::encode(in);
  const Value out = doc::decode(bytes.constData(), size_t(bytes.size()));
  for (const auto& [key, value] : doc)
    EXPECT_TRUE(out[key].identical(value)) << key.toStdString() << ": " << out[key].debugString().toStdString();
  QStringList fields;
  for (const auto& [key, value] : doc) fields << key;
  EXPECT_TRUE(doc::decodeFields(bytes.constData(), size_t(bytes.size()), fields).identical(in));
}

// A small list met before is taken from the table only where the same bytes would decode: at a
// depth where its elements are too deep, the document reads as damaged, as it would the first
// time.
TEST(DocstoreDocCodec, RepeatedSmallValueStillMeetsTheDepthLimit) {
  const Value small(Value::List{"o1", 2});
  auto docWith = [&](int wrappers) {
    Value v = small;
    for (int i = 0; i < wrappers; ++i) v = Value(Value::List{v});
    return doc::encode(Value(Value::Map{{"a", small}, {"b", v}}));
  };
  // The document is at depth 0, its fields at 1: the second copy stands at 1 + wrappers.
  const QByteArray fits = docWith(kMaxDepth - 1), tooDeep = docWith(kMaxDepth);
  EXPECT_NO_THROW(doc::decode(fits.constData(), size_t(fits.size())));
  EXPECT_EQ(codeOf([&] { doc::decode(tooDeep.constData(), size_t(tooDeep.size())); }), "data-loss");
}

}  // namespace
}  // namespace zel::docstore::test
