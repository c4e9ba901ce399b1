/*
 * Tests for DateTime covering several paths: parsing ISO 8601 text in UTC, offset, local and basic
 * forms, rejecting invalid text, breaking a time down into UTC and local fields, converting to and
 * from Timestamp, and writing UTC text. Local forms are read in whatever zone is in force, so each
 * test that depends on one sets it first with TimeZoneGuard. Asia/Kolkata is the usual choice
 * because its fixed +05:30 offset makes the local cases reproducible. kBase anchors most expected
 * values, and other values are written as offsets from it.
 */
#include <gtest/gtest.h>

#include "qt_printers.h"

#include <limits>
#include <tuple>

#include "app/core/date_time.h"
#include "time_zone_guard.h"

using zel::Timestamp;
using zel::app::DateTime;
using zel::test::TimeZoneGuard;

namespace {
// 2025-03-05T10:00:00Z
constexpr int64_t kBase = 1741168800LL * 1'000'000;
}  // namespace

// In +05:30, local "15:30" is 10:00Z, which is kBase. Hour-only "T15" is 09:30Z, thirty minutes
// earlier. A bare date is local midnight, 18:30Z the day before, fifteen and a half hours earlier.
// Fractions past six digits are dropped rather than rounded.
TEST(DateTime, ParsesIsoTextInUtcOffsetAndLocalForms) {
  TimeZoneGuard tz("Asia/Kolkata");  // UTC+05:30, no daylight saving
  struct Case {
    const char* text;
    int64_t expectedMicros;
  };
  const Case cases[] = {
      {"2025-03-05T10:00:00Z", kBase},
      {"2025-03-05t10:00:00z", kBase},
      {"2025-03-05T10:00:00.000Z", kBase},
      {"2025-03-05T15:30:00", kBase},                 // local
      {"2025-03-05 15:30", kBase},                    // space, no seconds, local
      {"2025-03-05T15", kBase - 30 * 60'000'000LL},   // hour only
      {"2025-03-05T15:30:00+05:30", kBase},
      {"2025-03-05T02:00:00-0800", kBase},
      {"2025-03-05T12:00:00+02", kBase},
      {"20250305T153000", kBase},                     // basic format
      {"2025-03-05T10:00:00.5Z", kBase + 500'000},
      {"2025-03-05T10:00:00,25Z", kBase + 250'000},
      {"2025-03-05T10:00:00.123456Z", kBase + 123'456},
      {"2025-03-05T10:00:00.1234569Z", kBase + 123'456},  // beyond microseconds: dropped
      {"2025-03-05", kBase - 15 * 3600'000'000LL - 30 * 60'000'000LL},  // local midnight
      {"1969-12-31T23:59:59.999999Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800LL * 1'000'000},
  };
  for (const auto& c : cases) {
    const auto parsed = DateTime::parseIso8601(QString::fromLatin1(c.text));
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->micros(), c.expectedMicros) << c.text;
  }
}

// Refused inputs include a 29 February outside a leap year, hour 24, minute or second 60, any
// leading or trailing text, mixed basic and extended forms, and an offset that is out of range or
// too short.
TEST(DateTime, RejectsTextThatIsNotAValidDate) {
  TimeZoneGuard tz("Asia/Kolkata");
  const char* cases[] = {
      "", "yesterday", "2025", "2025-03", "2025-3-5", "2025-02-30", "2025-02-29", "2025-13-01", "2025-00-10",
      "2025-03-05T", "2025-03-05T24:00", "2025-03-05T10:60", "2025-03-05T10:00:60", "2025-03-05X10:00",
      "2025-03-05T10:00:00.", "2025-03-05T10:00:00Zjunk", "2025-03-05T10:00+25:00", " 2025-03-05",
      "2025-0305", "2025-03-05T10:00:00+05:3",
  };
  for (const char* text : cases) EXPECT_FALSE(DateTime::parseIso8601(QString::fromLatin1(text)).has_value()) << text;
}

// The same wall-clock text maps to a different UTC instant in summer and winter.
// TimeZoneGuard::set changes the zone mid-test, and the next parse uses it.
TEST(DateTime, LocalTextFollowsTheZoneInForceIncludingDaylightSaving) {
  const QString summer = QStringLiteral("2025-07-01T12:00:00");
  const QString winter = QStringLiteral("2025-01-15T12:00:00");
  TimeZoneGuard tz("America/New_York");
  EXPECT_EQ(DateTime::parseIso8601(summer), DateTime::fromUtc(2025, 7, 1, 16));  // EDT, UTC-4
  EXPECT_EQ(DateTime::parseIso8601(winter), DateTime::fromUtc(2025, 1, 15, 17)); // EST, UTC-5
  // A zone changed while running applies at once.
  TimeZoneGuard::set("Asia/Kolkata");
  EXPECT_EQ(DateTime::parseIso8601(summer), DateTime::fromUtc(2025, 7, 1, 6, 30));
  TimeZoneGuard::set("UTC");
  EXPECT_EQ(DateTime::parseIso8601(summer), DateTime::fromUtc(2025, 7, 1, 12));
}

TEST(DateTime, BreaksDownInLocalAndUtc) {
  TimeZoneGuard tz("America/New_York");
  // 03:07 UTC is 22:07 the previous evening at New York's March offset of UTC-5.
  const DateTime t = *DateTime::fromUtc(2025, 3, 5, 3, 7, 9, 123456);  // 22:07 the day before in New York
  const auto utc = t.utc();
  EXPECT_EQ(std::tuple(utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second, utc.micro, utc.weekday),
            std::tuple(int64_t(2025), 3, 5, 3, 7, 9, 123456, 3));
  const auto local = t.local();
  EXPECT_EQ(std::tuple(local.year, local.month, local.day, local.hour, local.minute, local.utcOffsetSeconds),
            std::tuple(int64_t(2025), 3, 4, 22, 7, -5 * 3600));
  // Before the epoch the fields still count forward from the start of the second.
  const auto early = DateTime::fromMicros(-1).utc();
  EXPECT_EQ(std::tuple(early.year, early.month, early.day, early.hour, early.second, early.micro),
            std::tuple(int64_t(1969), 12, 31, 23, 59, 999999));
}

// fromTimestamp keeps whole microseconds and drops the nanoseconds below them. With negative
// seconds the nanoseconds still count forward: -2 s plus 0.5 s is -1,500,000 µs. A seconds value
// whose microseconds would overflow int64 gives nullopt.
TEST(DateTime, TimestampsConvertAtMicrosecondPrecision) {
  struct Case {
    Timestamp stored;
    int64_t micros;
    Timestamp written;  // back from the microseconds
  };
  const Case cases[] = {
      {{1741168800, 123456789}, kBase + 123456, {1741168800, 123456000}},
      {{0, 999}, 0, {0, 0}},
      {{-1, 999999000}, -1, {-1, 999999000}},
      {{-2, 500000000}, -1'500'000, {-2, 500000000}},
  };
  for (const auto& c : cases) {
    const auto t = DateTime::fromTimestamp(c.stored);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->micros(), c.micros);
    EXPECT_EQ(t->toTimestamp(), c.written);
  }
  EXPECT_FALSE(DateTime::fromTimestamp({std::numeric_limits<int64_t>::max(), 0}).has_value());
}

// Milliseconds are written as three digits unless microseconds are present, which gives six. Years
// beyond four digits, or below zero, get a sign and six digits. Every written text must parse back
// to the same time.
TEST(DateTime, WritesUtcIsoTextWithMicrosecondsOnlyWhenPresent) {
  TimeZoneGuard tz("Asia/Kolkata");
  struct Case {
    DateTime t;
    const char* expected;
  };
  const Case cases[] = {
      {DateTime::fromMicros(kBase), "2025-03-05T10:00:00.000Z"},
      {DateTime::fromMicros(kBase + 123000), "2025-03-05T10:00:00.123Z"},
      {DateTime::fromMicros(kBase + 123456), "2025-03-05T10:00:00.123456Z"},
      {DateTime::fromMicros(kBase + 1), "2025-03-05T10:00:00.000001Z"},
      {*DateTime::fromUtc(12000, 1, 1), "+012000-01-01T00:00:00.000Z"},
      {*DateTime::fromUtc(-1, 1, 1), "-000001-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.toIso8601Utc(), QString::fromLatin1(c.expected));
    EXPECT_EQ(DateTime::parseIso8601(c.t.toIso8601Utc()), c.t) << c.expected;  // reads back
  }
}
