/*
 * Tests the readers that turn loosely typed stored Values into C++ types with a fallback or an
 * empty optional, and AttemptModel::_castNested. Each reader accepts only certain kinds of Value.
 * Text readers give a text form for numbers and booleans. Integer readers truncate and saturate.
 * The double reader also parses strictly formed numeric text. The date reader takes timestamps and
 * ISO text, and the list reader filters elements by kind. The inline helpers textOr, optionalText,
 * flagOr, optionalFlag and numberOr never convert one kind into another.
 */
#include <gtest/gtest.h>

#include "qt_printers.h"

#include <cmath>
#include <limits>

#include "app/models/attempt_model.h"
#include "app/models/value_readers.h"
#include "time_zone_guard.h"

using namespace zel::app;
using namespace zel::app::readers;
using zel::Timestamp;
using zel::Value;
using zel::test::TimeZoneGuard;

namespace {
// NaN and infinity probe how the numeric readers treat values with no integer form.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(ValueReaders, AsTextGivesTextTheFallbackOrTheTextForm) {
  struct Case {
    Value v;
    QString fallback;
    QString expected;
  };
  // The fallback is used only for a null Value. A double always keeps a decimal part in its text,
  // so 5.0 gives "5.0" while the integer 5 gives "5".
  const Case cases[] = {
      {Value("Algebra"), "x", "Algebra"},
      {Value(""), "x", ""},  // empty text is text, not absent
      {Value(), "", ""},
      {Value(), "Zelvano", "Zelvano"},
      {Value(5), "", "5"},
      {Value(-12), "", "-12"},
      {Value(5.0), "", "5.0"},
      {Value(2.5), "", "2.5"},
      {Value(true), "", "true"},
      {Value(false), "x", "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(_asText(c.v, c.fallback), c.expected) << c.v.debugString().toStdString();
  // Kinds never written where text is expected still give some text rather than failing.
  EXPECT_FALSE(_asText(Value(Value::List{Value("a")})).isEmpty());
}

TEST(ValueReaders, AsIntTruncatesDecimalsAndDefaultsTheRest) {
  struct Case {
    Value v;
    int64_t expected;
    std::optional<int64_t> orNull;
  };
  // Non-numbers give the fallback 60 and an empty optional: numeric text such as "45", true, a
  // list and NaN. Decimals truncate toward zero, so -0.5 gives 0. Infinity and -1e300 saturate to
  // the int64 limits.
  const Case cases[] = {
      {Value(45), 45, 45},
      {Value(45.9), 45, 45},
      {Value(-45.9), -45, -45},
      {Value(-0.5), 0, 0},
      {Value("45"), 60, std::nullopt},
      {Value(true), 60, std::nullopt},
      {Value(), 60, std::nullopt},
      {Value(Value::List{}), 60, std::nullopt},
      {Value(kNaN), 60, std::nullopt},
      {Value(kInf), std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
      {Value(-1e300), std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_asInt(c.v, 60), c.expected) << c.v.debugString().toStdString();
    EXPECT_EQ(_asIntOrNull(c.v), c.orNull) << c.v.debugString().toStdString();
  }
}

TEST(ValueReaders, AsDoubleOrNullAcceptsNumbersAndNumericText) {
  struct Case {
    Value v;
    std::optional<double> expected;
  };
  // Text is trimmed of surrounding whitespace and must then be a whole decimal number: an optional
  // sign, digits with a point allowed at either end, and an optional exponent. Trailing letters,
  // inner spaces, a lone point, a bare exponent, the words NaN and Infinity, hex, non-ASCII digits
  // and a value beyond double range are all refused.
  const Case cases[] = {
      {Value(7), 7.0},
      {Value(58.33), 58.33},
      {Value("58.33"), 58.33},
      {Value("  12.5\n"), 12.5},
      {Value("-3"), -3.0},
      {Value("+3"), 3.0},
      {Value(".5"), 0.5},
      {Value("5."), 5.0},
      {Value("1e3"), 1000.0},
      {Value("2.5E-1"), 0.25},
      {Value("abc"), std::nullopt},
      {Value("12abc"), std::nullopt},
      {Value("1 2"), std::nullopt},
      {Value(""), std::nullopt},
      {Value("   "), std::nullopt},
      {Value("."), std::nullopt},
      {Value("1e"), std::nullopt},
      {Value("NaN"), std::nullopt},
      {Value("Infinity"), std::nullopt},
      {Value("1e999"), std::nullopt},
      {Value("0x10"), std::nullopt},
      {Value("\u0661"), std::nullopt},  // an Arabic-Indic digit is not a decimal digit here
      {Value(true), std::nullopt},
      {Value(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_asDoubleOrNull(c.v), c.expected) << c.v.debugString().toStdString();
}

TEST(ValueReaders, AsDateReadsTimestampsAndIsoText) {
  TimeZoneGuard tz("Asia/Kolkata");
  // base is the expected instant in microseconds. In the guarded Kolkata zone, the zoneless local
  // text 15:30 is the same instant as 10:00 UTC.
  const int64_t base = 1741168800LL * 1'000'000;  // 2025-03-05T10:00:00Z
  struct Case {
    Value v;
    std::optional<int64_t> micros;
  };
  // A Timestamp's nanoseconds are truncated to microseconds: 123456789 ns adds 123456 µs, and 999
  // ns adds nothing. A plain integer is never read as seconds.
  const Case cases[] = {
      {Value(Timestamp{1741168800, 123456789}), base + 123456},  // nanoseconds cut to microseconds
      {Value(Timestamp{1741168800, 999}), base},
      {Value("2025-03-05T10:00:00.123456Z"), base + 123456},
      {Value("2025-03-05T15:30:00"), base},  // no zone: local time
      {Value("2025-03-05T10:00:00+00:00"), base},
      {Value("not a date"), std::nullopt},
      {Value(1741168800), std::nullopt},  // a number is not a date
      {Value(true), std::nullopt},
      {Value(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = _asDate(c.v);
    // Presence is compared first, and the micros only when both sides have a value, so an
    // unexpected empty result reports a failure instead of dereferencing.
    EXPECT_EQ(d.has_value(), c.micros.has_value()) << c.v.debugString().toStdString();
    if (d && c.micros) {
      EXPECT_EQ(d->micros(), *c.micros) << c.v.debugString().toStdString();
    }
  }
}

TEST(ValueReaders, AsListKeepsOnlyElementsOfTheWantedKind) {
  // The list holds three texts and one each of integer, double, bool, map and null. Each typed
  // read keeps only its own kind, so 2.5 is not truncated into the int64 list and true is not
  // counted as a number. Reading as Value keeps all eight, null included.
  const Value mixed(Value::List{Value("a"), Value(1), Value("b"), Value(2.5), Value(true),
                                Value(Value::Map{{"id", Value("x")}}), Value(), Value("c")});
  EXPECT_EQ(_asList<QString>(mixed), QStringList({"a", "b", "c"}));
  EXPECT_EQ(_asList<int64_t>(mixed), QList<int64_t>({1}));
  EXPECT_EQ(_asList<double>(mixed), QList<double>({2.5}));
  EXPECT_EQ(_asList<bool>(mixed), QList<bool>({true}));
  ASSERT_EQ(_asList<Value::Map>(mixed).size(), 1);
  EXPECT_EQ(_asList<Value::Map>(mixed).front().at("id"), Value("x"));
  EXPECT_EQ(_asList<Value>(mixed).size(), 8);
  // Anything that is not a list reads as empty: null, comma-separated text, a map with numeric
  // keys and a number.
  for (const Value& notList : {Value(), Value("a,b"), Value(Value::Map{{"0", Value("a")}}), Value(3)})
    EXPECT_TRUE(_asList<QString>(notList).isEmpty()) << notList.debugString().toStdString();
}

TEST(ValueReaders, InlineFormsNeverUseATextForm) {
  // textOr gives the fallback for a number, where _asText would print it. flagOr ignores the text
  // "true" and the integer 1. numberOr takes integers and doubles but not numeric text, where
  // _asDoubleOrNull would parse it.
  EXPECT_EQ(textOr(Value(5), "mcq"), "mcq");
  EXPECT_EQ(textOr(Value("multi"), "mcq"), "multi");
  EXPECT_EQ(textOr(Value(), "mcq"), "mcq");
  EXPECT_EQ(optionalText(Value("SID00001")), QString("SID00001"));
  EXPECT_EQ(optionalText(Value(10001)), std::nullopt);
  EXPECT_EQ(optionalText(Value()), std::nullopt);
  EXPECT_EQ(flagOr(Value("true"), false), false);
  EXPECT_EQ(flagOr(Value(1), true), true);
  EXPECT_EQ(flagOr(Value(false), true), false);
  EXPECT_EQ(optionalFlag(Value("false")), std::nullopt);
  EXPECT_EQ(optionalFlag(Value(false)), false);
  EXPECT_EQ(numberOr(Value(2), 0), 2.0);
  EXPECT_EQ(numberOr(Value(0.25), 0), 0.25);
  EXPECT_EQ(numberOr(Value("3"), 1), 1.0);
  EXPECT_EQ(numberOr(Value(), 1), 1.0);
}

TEST(ValueReaders, CastNestedKeepsTextElementsPerKey) {
  // For each key of the map, only the text elements of its list are kept. A value that is not a
  // list gives an empty list, but the key stays in the result.
  const Value answers(Value::Map{
      {"q1", Value(Value::List{Value("a"), Value(7), Value("b")})},
      {"q2", Value("a")},  // a single text is not a list
      {"q3", Value(Value::List{})},
      {"q4", Value()},
  });
  const std::map<QString, QStringList> expected{{"q1", {"a", "b"}}, {"q2", {}}, {"q3", {}}, {"q4", {}}};
  EXPECT_EQ(AttemptModel::_castNested(answers), expected);
  // Input that is not a map, even a list or text, gives an empty result.
  EXPECT_TRUE(AttemptModel::_castNested(Value(Value::List{Value("a")})).empty());
  EXPECT_TRUE(AttemptModel::_castNested(Value()).empty());
  EXPECT_TRUE(AttemptModel::_castNested(Value("q1")).empty());
}
