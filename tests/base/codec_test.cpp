/*
 * Tests the channel codec's contract: a value encodes to a version byte followed by a tagged,
 * little-endian body with varint lengths, decodes back identical, and encodes again to the same
 * bytes. Any malformed, truncated, oversized or too-deep input must be refused with the
 * "invalid-argument" code and never with another exception. Small helpers build raw bytes, varints
 * and nested values, and verdict turns one decode attempt into a single string so that
 * table-driven cases can compare outcomes. Later tests check that long lists and repeated small
 * values give the same bytes, values and first fault as a plain reading from the start.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/base/codec.h"
#include "platform/base/errors.h"

using zel::CloudException;
using zel::Timestamp;
using zel::Value;
namespace codec = zel::codec;

namespace {

// Each int is cast to char, so 128 to 255 become the matching byte and tables can write 0xFF
// directly.
QByteArray bytes(std::initializer_list<int> list) {
  QByteArray out;
  for (int b : list) out.append(static_cast<char>(b));
  return out;
}

// Writes v seven bits per byte, lowest bits first, with the high bit set on every byte but the
// last. For 200 the loop appends 0xC8 (200 with its high bit already set) and leaves 1, which is
// appended as 0x01; this is the "long text" layout case. Zero gives the single byte 0x00.
QByteArray varint(uint64_t v) {
  QByteArray out;
  while (v >= 0x80) {
    out.append(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.append(static_cast<char>(v));
  return out;
}

// Copies the bit pattern into a double with memcpy, so NaN payloads are built bit for bit; it
// assumes an 8-byte double.
double doubleFromBits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

// Wraps the integer 7 in `depth` one-element lists: depth 0 gives the bare integer and depth 2
// gives [[7]].
Value nestedLists(int depth) {
  Value v(int64_t(7));
  for (int i = 0; i < depth; ++i) v = Value(Value::List{v});
  return v;
}

// The decoder's verdict on bad bytes: "invalid-argument", or what went wrong instead.
std::string verdict(QByteArrayView input) {
  // A non-CloudException std::exception is reported by its text, so a stray exception type shows
  // up as a distinct verdict; anything not derived from std::exception escapes and fails the test.
  try {
    codec::decode(input);
    return "decoded";
  } catch (const CloudException& e) {
    return e.code().toStdString();
  } catch (const std::exception& e) {
    return std::string("other exception: ") + e.what();
  }
}

// A message that uses every kind of value, for truncation and mutation sweeps.
Value everyKind() {
  // The keys run in ascending order, one per kind, including the three sentinels, an empty map and
  // a list, so every decoder branch lies inside this one encoding.
  return Value(Value::Map{
      {"a", Value()},
      {"b", Value(true)},
      {"c", Value(int64_t(-2))},
      {"d", Value(0.25)},
      {"e", Value(QString::fromUtf8("x\xC3\xA9\xF0\x9F\x98\x80"))},
      {"f", Value(Timestamp{1700000000, 123456789})},
      {"g", Value(Value::List{Value(false), Value("")})},
      {"h", Value::serverTimestamp()},
      {"i", Value::arrayUnion({Value(1)})},
      {"j", Value::deleteField()},
      {"k", Value(Value::Map{})},
  });
}

}  // namespace

// Each case must start with kVersion, decode without throwing, compare identical (so -0.0 and NaN
// payloads count), and encode again to the same bytes.
TEST(Codec, EveryValueRoundTripsExactly) {
  const struct {
    const char* name;
    Value value;
  } cases[] = {
      {"null", Value()},
      {"true", Value(true)},
      {"false", Value(false)},
      {"zero", Value(int64_t(0))},
      {"minus one", Value(int64_t(-1))},
      {"int64 min", Value(std::numeric_limits<int64_t>::min())},
      {"int64 max", Value(std::numeric_limits<int64_t>::max())},
      {"2^53 + 1", Value(int64_t(9007199254740993LL))},
      {"integral double", Value(5.0)},
      {"negative zero", Value(-0.0)},
      {"quiet NaN", Value(std::numeric_limits<double>::quiet_NaN())},
      {"NaN with payload", Value(doubleFromBits(0xFFF4000000000123ULL))},
      {"infinity", Value(std::numeric_limits<double>::infinity())},
      {"minus infinity", Value(-std::numeric_limits<double>::infinity())},
      {"smallest subnormal", Value(std::numeric_limits<double>::denorm_min())},
      {"largest double", Value(std::numeric_limits<double>::max())},
      {"empty text", Value("")},
      {"text with NUL", Value(QString::fromUtf8("a\0b", 3))},
      {"non-BMP text", Value(QString::fromUtf8("\xF0\x9F\x93\x9D \xF0\x90\x8D\x88 \xE0\xA4\xB9"))},
      {"leading byte-order mark", Value(QString::fromUtf8("\xEF\xBB\xBFx"))},
      {"epoch", Value(Timestamp{0, 0})},
      {"before the epoch", Value(Timestamp{-1, 999999999})},
      {"earliest timestamp", Value(Timestamp{std::numeric_limits<int64_t>::min(), 0})},
      {"latest timestamp", Value(Timestamp{std::numeric_limits<int64_t>::max(), 999999999})},
      {"empty list", Value(Value::List{})},
      {"empty map", Value(Value::Map{})},
      {"server timestamp", Value::serverTimestamp()},
      {"field deletion", Value::deleteField()},
      {"empty array union", Value::arrayUnion({})},
      {"array union", Value::arrayUnion({Value("a"), Value(2), Value(Value::Map{{"x", Value(1.5)}})})},
      {"increment", Value::increment(1)},
      {"negative increment", Value::increment(std::numeric_limits<int64_t>::min())},
      // UTF-16 order puts the surrogate pair of U+1F600 before U+FFFF; UTF-8 order would not.
      {"keys in UTF-16 order",
       Value(Value::Map{{QString::fromUtf8("\xEF\xBF\xBF"), Value(1)}, {QString::fromUtf8("\xF0\x9F\x98\x80"), Value(2)}, {"", Value(3)}})},
      {"write with sentinels",
       Value(Value::Map{{"at", Value::serverTimestamp()}, {"old", Value::deleteField()}, {"tags", Value::arrayUnion({Value("t")})}})},
      {"every kind", everyKind()},
      {"deepest nesting", nestedLists(codec::kMaxDepth)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray encoded = codec::encode(c.value);
    ASSERT_EQ(static_cast<uint8_t>(encoded.at(0)), codec::kVersion);
    Value decoded;
    ASSERT_NO_THROW(decoded = codec::decode(encoded));
    EXPECT_TRUE(decoded.identical(c.value)) << decoded.debugString().toStdString();
    // Encoding the decoded value again must give the first bytes, so decoding adds no state that
    // changes the encoding.
    EXPECT_EQ(codec::encode(decoded), encoded);
  }
}

// Pins the wire bytes exactly: byte 0 is version 1, byte 1 is the tag (3 integer, 4 decimal, 5
// text, 6 timestamp, 8 map), fixed-width fields are little-endian, and lengths are varints. A
// timestamp is eight bytes of seconds, then four of nanos; -2 is 0xFE followed by seven 0xFF.
TEST(Codec, LayoutIsLittleEndianWithVarintLengths) {
  const struct {
    const char* name;
    Value value;
    QByteArray expected;
  } cases[] = {
      {"integer", Value(int64_t(0x0102030405060708LL)), bytes({1, 3, 8, 7, 6, 5, 4, 3, 2, 1})},
      {"negative integer", Value(int64_t(-2)), bytes({1, 3, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"decimal", Value(1.0), bytes({1, 4, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"text", Value(QString::fromUtf8("\xC3\xA9")), bytes({1, 5, 2, 0xC3, 0xA9})},
      {"timestamp", Value(Timestamp{1, 2}), bytes({1, 6, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0})},
      {"map", Value(Value::Map{{"k", Value()}}), bytes({1, 8, 1, 1, 'k', 0})},
      {"long text", Value(QString(200, QLatin1Char('z'))), bytes({1, 5, 0xC8, 0x01}) + QByteArray(200, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing hex strings makes a failure print both layouts in readable form.
    EXPECT_EQ(codec::encode(c.value).toHex().toStdString(), c.expected.toHex().toStdString());
  }
}

TEST(Codec, MalformedInputIsRefused) {
  // valid is a complete one-entry map; appending a byte to it gives the "trailing byte" case.
  const QByteArray valid = codec::encode(Value(Value::Map{{"k", Value("v")}}));
  // kMaxDepth + 1 nested one-element lists (tag 7, count 1) ending in a null: one level past what
  // nestedLists(kMaxDepth) reaches in the round-trip test.
  QByteArray depthBomb = bytes({1});
  for (int i = 0; i <= codec::kMaxDepth; ++i) depthBomb += bytes({7, 1});
  depthBomb += bytes({0});
  // The same nesting built from maps that each have the one key "k", so the limit binds maps as
  // well as lists.
  QByteArray mapDepthBomb = bytes({1});
  for (int i = 0; i <= codec::kMaxDepth; ++i) mapDepthBomb += bytes({8, 1, 1, 'k'});
  mapDepthBomb += bytes({0});
  // Far deeper than any stack would take if the recursion were unbounded.
  QByteArray hugeBomb = bytes({1});
  // A million tag-10 headers with count 1 and nothing after them; the refusal has to come from the
  // depth limit long before the input ends.
  for (int i = 0; i < 1000000; ++i) hugeBomb += bytes({10, 1});

  const struct {
    const char* name;
    QByteArray input;
  } cases[] = {
      {"empty", QByteArray()},
      {"version only", bytes({1})},
      {"version zero", bytes({0, 0})},
      {"future version", bytes({2, 0})},
      {"unknown tag", bytes({1, 12})},
      {"tag 255", bytes({1, 255})},
      {"truncated integer", bytes({1, 3, 1, 2, 3})},
      {"truncated decimal", bytes({1, 4, 0})},
      {"truncated timestamp", bytes({1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"text longer than the message", bytes({1, 5, 5, 'a', 'b'})},
      {"text length of 2^62", bytes({1, 5}) + varint(uint64_t(1) << 62)},
      {"list count of 2^63", bytes({1, 7}) + varint(uint64_t(1) << 63)},
      {"map count beyond the message", bytes({1, 8, 3, 1, 'a', 0})},
      {"array union count of 2^40", bytes({1, 10}) + varint(uint64_t(1) << 40)},
      {"varint of eleven bytes", bytes({1, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"varint overflowing 64 bits", bytes({1, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})},
      {"varint cut off", bytes({1, 7, 0x80})},
      {"varint not in shortest form", bytes({1, 5, 0x80, 0x00})},
      {"lone continuation byte", bytes({1, 5, 1, 0x80})},
      {"overlong slash", bytes({1, 5, 2, 0xC0, 0xAF})},
      {"overlong three-byte form", bytes({1, 5, 3, 0xE0, 0x80, 0xAF})},
      {"UTF-8 surrogate", bytes({1, 5, 3, 0xED, 0xA0, 0x80})},
      {"beyond U+10FFFF", bytes({1, 5, 4, 0xF4, 0x90, 0x80, 0x80})},
      {"sequence cut by its length", bytes({1, 5, 2, 0xE2, 0x82, 0xAC})},
      {"invalid byte 0xFF", bytes({1, 5, 1, 0xFF})},
      {"bad UTF-8 in a key", bytes({1, 8, 1, 1, 0xC3, 0})},
      {"nanos of one second", bytes({1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xCA, 0x9A, 0x3B})},
      {"negative nanos", bytes({1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"repeated key", bytes({1, 8, 2, 1, 'k', 0, 1, 'k', 1})},
      {"keys out of order", bytes({1, 8, 2, 1, 'b', 0, 1, 'a', 0})},
      {"trailing byte", valid + bytes({0})},
      {"two values", codec::encode(Value(1)) + codec::encode(Value(1)).mid(1)},
      {"lists beyond the depth limit", depthBomb},
      {"maps beyond the depth limit", mapDepthBomb},
      {"a million nested unions", hugeBomb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every input must be refused with this code; "decoded" or an "other exception" verdict fails
    // the case.
    EXPECT_EQ(verdict(c.input), "invalid-argument");
  }
}

TEST(Codec, EveryTruncationOfAValidMessageIsRefused) {
  const QByteArray valid = codec::encode(everyKind());
  // Tries every proper prefix, from empty up to one byte short; the full message is left out
  // because it is valid.
  for (qsizetype n = 0; n < valid.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(verdict(QByteArrayView(valid.constData(), n)), "invalid-argument");
  }
}

// Any single changed byte is either refused or decodes to a value whose encoding is exactly
// the changed message: there is no third outcome (crash, foreign exception, lost bytes).
TEST(Codec, EverySingleByteChangeIsRefusedOrCanonical) {
  const QByteArray valid = codec::encode(everyKind());
  for (qsizetype i = 0; i < valid.size(); ++i) {
    // All 256 values are tried at each position, including the original byte, which must decode
    // and encode back unchanged. An exception that is not a CloudException escapes and fails the
    // test.
    for (int b = 0; b < 256; ++b) {
      QByteArray changed = valid;
      changed[i] = static_cast<char>(b);
      try {
        const Value v = codec::decode(changed);
        // A decoded mutation must encode to exactly the changed bytes, so no two distinct byte
        // strings decode to the same value.
        ASSERT_EQ(codec::encode(v), changed) << "byte " << i << " = " << b;
      } catch (const CloudException& e) {
        ASSERT_EQ(e.code(), "invalid-argument") << "byte " << i << " = " << b;
      }
    }
  }
}

TEST(Codec, OversizedMessageIsRefusedBeforeReading) {
  // Uninitialised: the pages are never touched, so the test stays cheap.
  QByteArray huge(codec::kMaxMessageBytes + 1, Qt::Uninitialized);
  // Bytes 0 and 1 form a complete null message, so only the size and the uninitialised tail stand
  // between this input and a decode.
  huge[0] = static_cast<char>(codec::kVersion);
  huge[1] = 0;
  EXPECT_EQ(verdict(huge), "invalid-argument");
}

// Encode must throw "invalid-argument" for values that decode would refuse: nesting one past the
// limit, and nanos outside 0 to 999999999, also when nested inside a map.
TEST(Codec, EncodeRefusesWhatItCouldNotDecode) {
  const struct {
    const char* name;
    Value value;
  } cases[] = {
      {"lists beyond the depth limit", nestedLists(codec::kMaxDepth + 1)},
      {"nanos of one second", Value(Timestamp{0, 1000000000})},
      {"negative nanos", Value(Timestamp{0, -1})},
      {"bad timestamp inside a map", Value(Value::Map{{"t", Value(Timestamp{0, -5})}})},
      {"a list written again where its inner list is too deep", [] {
         // On the second path the lists nest 1 (outer) + (kMaxDepth - 2) wrappers + 2 (shared and
         // its inner list) = kMaxDepth + 1 deep. The first copy of shared is shallow, so depth
         // must be checked at each place a value is written.
         const Value shared(Value::List{Value(Value::List{Value(int64_t(1))})});
         Value deep = shared;
         for (int i = 0; i < codec::kMaxDepth - 2; ++i) deep = Value(Value::List{deep});
         return Value(Value::List{shared, deep});
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      codec::encode(c.value);
      ADD_FAILURE() << "encoded";
    } catch (const CloudException& e) {
      EXPECT_EQ(e.code(), "invalid-argument");
    }
  }
}

// An unpaired high surrogate in a QString still encodes as valid UTF-8: the decoded text keeps the
// letters on both sides but no longer holds U+D800. What takes its place is left open.
TEST(Codec, LoneSurrogateEncodesAsValidText) {
  QString broken = QStringLiteral("a");
  broken.append(QChar(0xD800));
  broken.append(QLatin1Char('b'));
  const Value decoded = codec::decode(codec::encode(Value(broken)));
  ASSERT_TRUE(decoded.isString());
  EXPECT_EQ(decoded.toString().front(), QLatin1Char('a'));
  EXPECT_EQ(decoded.toString().back(), QLatin1Char('b'));
  EXPECT_FALSE(decoded.toString().contains(QChar(0xD800)));
}

// Long lists of maps (a page of documents, a batch of writes) are encoded and decoded an
// element per task; the bytes, the values and the faults reported must be those of one element
// after the other.
TEST(Codec, LongListsGiveTheSameBytesValuesAndFaultsAsShortOnes) {
  Value::List docs;
  for (int i = 0; i < 200; ++i)
    docs.push_back(i % 3 == 0 ? everyKind() : Value(Value::Map{{"id", Value(QString::number(i))}, {"n", Value(int64_t(i))}}));
  const Value list(docs);
  // The expected bytes are tag 7, the varint count, then each element's own encoding without its
  // version byte, in order.
  QByteArray expected = bytes({1, 7}) + varint(docs.size());
  for (const auto& d : docs) expected += codec::encode(d).mid(1);
  const QByteArray encoded = codec::encode(list);
  EXPECT_EQ(encoded, expected);
  EXPECT_TRUE(codec::decode(encoded).identical(list));

  // Two faulty elements: the message names the first one's fault, as a reading from the start
  // would.
  const QByteArray badText = bytes({8, 1, 1, 'k', 5, 1, 0xFF});
  const QByteArray badOrder = bytes({8, 2, 1, 'b', 0, 1, 'a', 0});
  const QByteArray cutShort = bytes({8, 2, 1, 'a', 0});
  // Builds a 100-element list with fault1 at index at1 and fault2 at at2; -1 for at2 leaves a
  // single fault.
  auto listOf = [&](int at1, const QByteArray& fault1, int at2, const QByteArray& fault2) {
    QByteArray out = bytes({1, 7}) + varint(100);
    for (int i = 0; i < 100; ++i) out += i == at1 ? fault1 : i == at2 ? fault2 : codec::encode(docs[size_t(i)]).mid(1);
    return out;
  };
  auto message = [](const QByteArray& input) -> QString {
    try {
      codec::decode(input);
    } catch (const CloudException& e) {
      return e.message();
    }
    return QStringLiteral("decoded");
  };
  const QString textFault = QStringLiteral("Malformed channel message: a text is not valid UTF-8");
  const QString orderFault = QStringLiteral("Malformed channel message: map keys are repeated or out of order");
  // The fault that comes first in the bytes decides the message, so swapping the two positions
  // swaps the messages.
  EXPECT_EQ(message(listOf(40, badText, 70, badOrder)), textFault);
  EXPECT_EQ(message(listOf(40, badOrder, 70, badText)), orderFault);
  // A fault that breaks the structure after a faulty text: still the text's.
  EXPECT_EQ(message(listOf(40, badText, 99, cutShort)), textFault);
  // A structural fault in the last element alone still yields "invalid-argument".
  EXPECT_EQ(verdict(listOf(99, cutShort, -1, {})), "invalid-argument");
}

// Small lists and maps that come again in one message (a grade's per-question entries) are
// built once and shared: every copy must still come back exactly as it was sent, also beside
// near-twins whose bytes differ in one place.
TEST(Codec, RepeatedSmallValuesComeBackExactly) {
  // Twins differ in one place only: 1.0 against integer 1, -0.0 against 0.0, two NaN payloads,
  // nanos 1 against 2, a timestamp against the server-timestamp sentinel, and lists sharing items.
  // identical must tell each of them apart.
  const Value twins[] = {
      Value(Value::Map{{"awarded", Value(1.0)}, {"correct", Value(true)}, {"state", Value("correct")}}),
      Value(Value::Map{{"awarded", Value(int64_t(1))}, {"correct", Value(true)}, {"state", Value("correct")}}),
      Value(Value::Map{{"awarded", Value(-0.0)}, {"correct", Value(false)}, {"state", Value("skipped")}}),
      Value(Value::Map{{"awarded", Value(0.0)}, {"correct", Value(false)}, {"state", Value("skipped")}}),
      Value(Value::Map{{"awarded", Value(doubleFromBits(0x7FF8000000000001ULL))}}),
      Value(Value::Map{{"awarded", Value(doubleFromBits(0x7FF8000000000002ULL))}}),
      Value(Value::Map{{"at", Value(Timestamp{5, 1})}}),
      Value(Value::Map{{"at", Value(Timestamp{5, 2})}}),
      Value(Value::Map{{"at", Value::serverTimestamp()}}),
      Value(Value::List{Value("o1")}),
      Value(Value::List{Value("o2")}),
      Value(Value::List{Value("o1"), Value("o2")}),
      Value(Value::List{}),
      Value(Value::Map{}),
  };
  Value::List sent;
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < std::size(twins); ++i) sent.push_back(twins[(i * 5 + size_t(round)) % std::size(twins)]);
  // Once as a short list (one reader) and once as a long one (an element per task).
  for (const Value::List& list : {sent, Value::List(sent.begin(), sent.begin() + 8)}) {
    Value::List wrapped;
    // n is the wrapper's position, read before the push, so it runs 0, 1, 2 and so on.
    for (const Value& v : list) wrapped.push_back(Value(Value::Map{{"entry", v}, {"n", Value(int64_t(wrapped.size()))}}));
    for (const Value& message : {Value(list), Value(wrapped)}) {
      const Value back = codec::decode(codec::encode(message));
      ASSERT_EQ(back.toList().size(), message.toList().size());
      for (size_t i = 0; i < message.toList().size(); ++i)
        EXPECT_TRUE(back.toList()[i].identical(message.toList()[i]))
            << i << ": " << back.toList()[i].debugString().toStdString();
    }
  }
}

// A small list met before is taken from the table only where the same bytes would decode: one
// level too deep it is refused, as it would be the first time.
TEST(Codec, RepeatedSmallValueStillMeetsTheDepthLimit) {
  // small is the encoding of ["o1", 2] without its version byte; each message holds it twice in a
  // two-element outer list.
  const QByteArray small = codec::encode(Value(Value::List{Value("o1"), Value(int64_t(2))})).mid(1);
  auto message = [&](int wrappers) {
    // [small, [[...[small]...]]] with `wrappers` lists around the second copy.
    QByteArray out = bytes({1, 7, 2}) + small;
    for (int i = 0; i < wrappers; ++i) out += bytes({7, 1});
    return out + small;
  };
  // The outer list is at depth 0, so the second copy stands at depth 1 + wrappers.
  EXPECT_EQ(verdict(message(codec::kMaxDepth - 2)), "decoded");
  // One more wrapper puts the second copy past the limit, and it is refused even though the same
  // bytes were already decoded at depth 1.
  EXPECT_EQ(verdict(message(codec::kMaxDepth - 1)), "invalid-argument");
}
