/*
 * Checks Value ordering, equality and identity, plus Timestamp conversion. Each compare case is
 * run in both directions, and the reverse call must flip the sign while == must agree with a zero
 * result, so each table row only needs to be written one way.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/base/value.h"

using zel::Timestamp;
using zel::Value;

TEST(Value, NumbersCompareAcrossIntegerAndDecimal) {
  struct Case {
    Value a, b;
    int expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Numbers compare by exact value: NaN equals NaN and sorts below even the smallest int64, int64
  // max is below 2^63 as a double, and -2^63 equals its exact double.
  const Case cases[] = {
      {Value(5), Value(5.0), 0},
      {Value(5), Value(5.5), -1},
      {Value(-5), Value(-5.5), 1},
      {Value(0.0), Value(-0.0), 0},
      {Value(nan), Value(nan), 0},
      {Value(nan), Value(int64_t(std::numeric_limits<int64_t>::min())), -1},
      {Value(int64_t(std::numeric_limits<int64_t>::max())), Value(9223372036854775808.0), -1},
      // 2^53 + 1 is not a double; the comparison must not round it to 2^53.
      {Value(int64_t(9007199254740993LL)), Value(9007199254740992.0), 1},
      {Value(int64_t(std::numeric_limits<int64_t>::min())), Value(-9223372036854775808.0), 0},
      {Value(1), Value(std::numeric_limits<double>::infinity()), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value::compare(c.a, c.b), c.expected) << c.a.debugString().toStdString() << " vs " << c.b.debugString().toStdString();
    EXPECT_EQ(Value::compare(c.b, c.a), -c.expected);
    EXPECT_EQ(c.a == c.b, c.expected == 0);
  }
}

TEST(Value, TypesOrderAsADocumentDatabase) {
  const Value ordered[] = {
      Value(),
      Value(false),
      Value(true),
      Value(std::numeric_limits<double>::quiet_NaN()),
      Value(-1.5),
      Value(3),
      Value(Timestamp{1, 0}),
      Value(""),
      Value("a"),
      Value(Value::List{}),
      Value(Value::List{Value(1)}),
      Value(Value::Map{}),
      Value(Value::Map{{"a", Value(1)}}),
  };
  // Every pair is compared, so the array must be strictly ascending: null, booleans, NaN and other
  // numbers, timestamps, strings, lists, then maps, with the empty one first within each type.
  for (size_t i = 0; i < std::size(ordered); ++i)
    for (size_t j = 0; j < std::size(ordered); ++j)
      EXPECT_EQ(Value::compare(ordered[i], ordered[j]), i < j ? -1 : (i > j ? 1 : 0)) << i << "," << j;
}

TEST(Value, IdenticalTellsApartWhatEqualityJoins) {
  // identical separates what == joins: integer 5 versus double 5.0, 0.0 versus -0.0, and an
  // arrayUnion marker versus a plain list with the same element.
  EXPECT_TRUE(Value(5) == Value(5.0));
  EXPECT_FALSE(Value(5).identical(Value(5.0)));
  EXPECT_FALSE(Value(0.0).identical(Value(-0.0)));
  EXPECT_TRUE(Value(Value::List{Value(1), Value("x")}).identical(Value(Value::List{Value(1), Value("x")})));
  EXPECT_FALSE(Value::arrayUnion({Value(1)}).identical(Value(Value::List{Value(1)})));
}

TEST(Value, MapLookupIsTolerant) {
  // A lookup or conversion on the wrong type or a missing key gives a null or empty default
  // instead of failing.
  const Value m(Value::Map{{"a", Value(1)}});
  EXPECT_EQ(m["a"].toInt(), 1);
  EXPECT_TRUE(m["missing"].isNull());
  EXPECT_TRUE(Value(3)["a"].isNull());
  EXPECT_EQ(Value("x").toInt(), 0);
  EXPECT_TRUE(Value(1).toList().empty());
}

TEST(Timestamp, MillisAndMicrosRoundTripBeforeTheEpoch) {
  // Negative times keep nanos non-negative, so -1 microsecond becomes second -1 plus 999999000
  // nanos.
  for (int64_t ms : {int64_t(0), int64_t(1), int64_t(-1), int64_t(-1001), int64_t(1700000000123)}) {
    EXPECT_EQ(Timestamp::fromMillis(ms).toMillis(), ms);
    EXPECT_GE(Timestamp::fromMillis(ms).nanos, 0);
  }
  EXPECT_EQ(Timestamp::fromMicros(-1), (Timestamp{-1, 999999000}));
}
