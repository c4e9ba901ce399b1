/*
 * Tests the display formatters: rupee amounts, percentages, minute durations, count words,
 * stopwatch clocks, local dates, "heard about" labels and per-device session filtering. The date
 * tests fix both the default QLocale and the TZ variable, so the results do not depend on the
 * machine. TimeZoneGuard puts TZ back when it leaves scope. The locale is restored by hand at the
 * end of its test.
 */
#include <gtest/gtest.h>

#include "qt_printers.h"

#include <QLocale>

#include "app/core/utils.h"
#include "time_zone_guard.h"

using namespace zel::app;
using namespace std::chrono_literals;
using zel::Value;
using zel::test::TimeZoneGuard;

TEST(Formatting, RupeesPctAndMinutes) {
  EXPECT_EQ(rupees(1500), QString::fromUtf8("₹1500"));
  EXPECT_EQ(rupees(0), QString::fromUtf8("₹0"));
  EXPECT_EQ(rupees(-5), QString::fromUtf8("₹-5"));
  EXPECT_EQ(rupees(1234567), QString::fromUtf8("₹1234567"));  // no grouping

  struct PctCase {
    std::optional<double> v;
    const char* expected;
  };
  // An absent value gives a dash. Otherwise there is one decimal with the same half-away rounding
  // as toFixed: 12.25 gives 12.3, while 0.15 is stored below the half and gives 0.1. Values over
  // 100 and below 0 are not clamped.
  const PctCase pcts[] = {
      {std::nullopt, "—"}, {0.0, "0.0%"},     {100.0, "100.0%"}, {42.0, "42.0%"},  {66.666, "66.7%"},
      {12.25, "12.3%"},    {0.05, "0.1%"},    {0.15, "0.1%"},    {-12.25, "-12.3%"}, {250.0, "250.0%"},
  };
  for (const auto& c : pcts) EXPECT_EQ(pct(c.v), QString::fromUtf8(c.expected)) << c.expected;

  struct MinCase {
    int64_t minutes;
    const char* expected;
  };
  // From 60 minutes up, the text shows hours and the minutes left over, and drops "0 min": 1505 =
  // 25 × 60 + 5 gives "25 hr 5 min". Negative counts stay in minutes, so -120 is not shown as
  // hours.
  const MinCase mins[] = {
      {45, "45 min"},  {0, "0 min"},   {59, "59 min"},          {60, "1 hr"},          {61, "1 hr 1 min"},
      {90, "1 hr 30 min"}, {120, "2 hr"}, {1505, "25 hr 5 min"}, {-10, "-10 min"}, {-120, "-120 min"},
  };
  for (const auto& c : mins) EXPECT_EQ(fmtMinutes(c.minutes), QString::fromLatin1(c.expected));
}

TEST(Formatting, CountsTakeTheSingularForOneOnly) {
  struct Case {
    QString number;
    const char* expected;
  };
  // The number arrives as text, so only the exact text "1" takes the singular. "-1", "11" and
  // "1.5" take the plural.
  const Case cases[] = {{"1", "1 mark"}, {"0", "0 marks"}, {"2", "2 marks"}, {"-1", "-1 marks"}, {"11", "11 marks"},
                        {"1.5", "1.5 marks"}};
  for (const auto& c : cases) EXPECT_EQ(counted(c.number, "mark", "marks"), QString::fromLatin1(c.expected));
  EXPECT_EQ(counted(int64_t(1), "question", "questions"), "1 question");
  EXPECT_EQ(counted(int64_t(21), "question", "questions"), "21 questions");
}

TEST(Formatting, ClockPadsMinutesAndSecondsAndShowsHoursFromOneHour) {
  struct Case {
    std::chrono::microseconds d;
    const char* expected;
  };
  // Negative durations show as 00:00. Parts of a second are dropped, so 59:59.9 shows 59:59 and
  // 999 ms shows 00:00. Hours appear only from one hour up, are not padded, and do not wrap at 24:
  // 27 h gives "27:00:00".
  const Case cases[] = {
      {-5s, "00:00"},
      {0s, "00:00"},
      {9min + 5s, "09:05"},
      {59min + 59s + 900ms, "59:59"},
      {1h, "1:00:00"},
      {2h + 5min + 9s, "2:05:09"},
      {27h, "27:00:00"},
      {999ms, "00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtClock(c.d), QString::fromLatin1(c.expected)) << c.expected;
}

TEST(Formatting, DatesUseLocalTimeAndEnglishMonthsWhateverTheLocale) {
  // A machine set to another language must still print English month names.
  const QLocale previous;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  TimeZoneGuard tz("Asia/Kolkata");
  struct Case {
    DateTime t;
    const char* date;
    const char* dateTime;
  };
  // Kolkata is five and a half hours ahead of UTC, so 09:37:59 UTC becomes 15:07 local and prints
  // as "03:07 PM" without seconds. The fromLocal values are read in the guarded zone, so they
  // print back unchanged: 00:30 shows as 12:30 AM.
  const Case cases[] = {
      {*DateTime::fromUtc(2025, 3, 5, 9, 37, 59), "05 Mar 2025", "05 Mar 2025, 03:07 PM"},
      // Just before midnight UTC is already the next day in India.
      {*DateTime::fromUtc(2025, 12, 31, 23, 59, 59), "01 Jan 2026", "01 Jan 2026, 05:29 AM"},
      {*DateTime::fromLocal(2025, 5, 1, 0, 30), "01 May 2025", "01 May 2025, 12:30 AM"},
      {*DateTime::fromLocal(2025, 5, 1, 12, 30), "01 May 2025", "01 May 2025, 12:30 PM"},
      {*DateTime::fromLocal(2025, 10, 9, 23, 5), "09 Oct 2025", "09 Oct 2025, 11:05 PM"},
      {*DateTime::fromLocal(2024, 2, 29, 11, 59, 59, 999999), "29 Feb 2024", "29 Feb 2024, 11:59 AM"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmtDate(c.t), QString::fromLatin1(c.date));
    EXPECT_EQ(fmtDateTime(c.t), QString::fromLatin1(c.dateTime));
  }
  EXPECT_EQ(fmtDate(std::nullopt), QString::fromUtf8("—"));
  EXPECT_EQ(fmtDateTime(std::nullopt), QString::fromUtf8("—"));
  QLocale::setDefault(previous);
}

TEST(Formatting, DatesFollowDaylightSavingOfTheLocalZone) {
  TimeZoneGuard tz("America/New_York");
  // 2025-03-09 02:00 EST the clocks went forward to 03:00 EDT.
  EXPECT_EQ(fmtDateTime(*DateTime::fromUtc(2025, 3, 9, 6, 59)), "09 Mar 2025, 01:59 AM");
  // At the change, 06:59 UTC is 01:59 at five hours behind, and one minute later 07:00 UTC is
  // 03:00 at four hours behind. The local hour 02 is never printed.
  EXPECT_EQ(fmtDateTime(*DateTime::fromUtc(2025, 3, 9, 7, 0)), "09 Mar 2025, 03:00 AM");
  // An instant just before midnight UTC is still the previous evening in New York.
  EXPECT_EQ(fmtDate(*DateTime::fromUtc(2025, 6, 1, 3, 30)), "31 May 2025");
}

TEST(Formatting, HeardAboutLabels) {
  struct Case {
    std::optional<QString> key;
    QString label;
  };
  // Only exact lowercase keys map to labels. Any other text, including a different case or a
  // leading space, comes back unchanged. Empty text and an absent key both give "Not set".
  const Case cases[] = {
      {"instagram", "Instagram"}, {"youtube", "YouTube"}, {"google", "Google"},      {"friend", "A friend"},
      {"other", "Other"},         {"Instagram", "Instagram"}, {" google", " google"}, {"newspaper", "newspaper"},
      {"", "Not set"},            {std::nullopt, "Not set"},
  };
  for (const auto& c : cases) EXPECT_EQ(heardAboutLabel(c.key), c.label);
}

TEST(Formatting, LatestLoginPerDeviceKeepsTheFirstSessionOfEachLabel) {
  // A null device leaves the "device" key out of the map altogether, which is how s5 is built.
  auto session = [](const char* id, Value device) {
    Value::Map m{{"id", Value(id)}};
    if (!device.isNull()) m["device"] = device;
    return m;
  };
  // Labels are compared after trimming and with case kept. s2 repeats s1 once trimmed and is
  // dropped, while s4 differs in case and is kept. Empty, absent, blank and "unknown" devices fall
  // under one label, so s3 is the only one of those kept.
  const QList<Value::Map> sessions{
      session("s1", Value(" Windows 10 ")), session("s2", Value("Windows 10")), session("s3", Value("")),
      session("s4", Value("windows 10")),   session("s5", Value()),            session("s6", Value("   ")),
      session("s7", Value("unknown")),      session("s8", Value("Linux")),
  };
  const QList<Value::Map> kept = latestLoginPerDevice(sessions);
  QStringList ids;
  for (const auto& m : kept) ids << m.at("id").toString();
  EXPECT_EQ(ids, QStringList({"s1", "s3", "s4", "s8"}));
  // The kept entry is the input map itself, with its untrimmed device. The next line checks that
  // the input list keeps all eight entries.
  EXPECT_EQ(kept.front(), sessions.front());  // the map itself, untrimmed
  EXPECT_EQ(sessions.size(), 8);
  EXPECT_TRUE(latestLoginPerDevice({}).isEmpty());
  // A device that is not text throws rather than being skipped.
  EXPECT_THROW(latestLoginPerDevice({session("s", Value(10))}), std::invalid_argument);
}
