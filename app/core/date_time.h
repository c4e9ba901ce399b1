#pragma once
// The instants the models carry: microseconds since the Unix epoch.
//
// Stored timestamps have nanoseconds and QDateTime only milliseconds; the app keeps dates at
// microsecond precision (the violation log writes microseconds), so models use this type and
// convert to QDateTime only for display. A DateTime is an instant: "local" and "UTC" are ways to
// print or break it down, never part of its value.
//
// Local time is the C library's zone (the TZ variable, else the system setting). Every
// conversion re-reads it, so a zone changed while the program runs takes effect at once.
#include <QDateTime>
#include <QString>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

#include "platform/base/value.h"

namespace zel::app {

// A calendar date and wall-clock time (proleptic Gregorian), broken down in some zone.
struct CivilTime {
  int64_t year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
  int micro = 0;   // 0..999999
  int weekday = 4; // 0 = Sunday .. 6 = Saturday
  int utcOffsetSeconds = 0;  // of the zone at that instant
};

class DateTime {
 public:
  using Micros = std::chrono::microseconds;

  constexpr DateTime() = default;  // the epoch
  static constexpr DateTime fromMicros(int64_t micros) { return DateTime(micros); }
  // The instant of a stored timestamp: seconds × 1,000,000 + nanoseconds ÷ 1,000.
  // Absent when it lies outside what 64 bits of microseconds hold (some 292,000 years).
  static std::optional<DateTime> fromTimestamp(Timestamp t);
  static DateTime fromQDateTime(const QDateTime& dt);
  static DateTime now();

  // The instant of a wall-clock time in the local zone. In a daylight-saving gap or overlap the
  // C library's choice applies. Absent for fields out of range.
  static std::optional<DateTime> fromLocal(int64_t year, int month, int day, int hour = 0, int minute = 0,
                                           int second = 0, int micro = 0);
  static std::optional<DateTime> fromUtc(int64_t year, int month, int day, int hour = 0, int minute = 0,
                                         int second = 0, int micro = 0);

  // ISO-8601 date or date-time: "2025-03-05", "2025-03-05T14:07", "2025-03-05 14:07:09.123456",
  // "20250305T140709Z", "2025-03-05T14:07:09+05:30". Fields are range-checked; fraction digits
  // beyond microseconds are dropped (not rounded); without a zone the time is local.
  static std::optional<DateTime> parseIso8601(const QString& text);

  constexpr int64_t micros() const { return micros_; }
  // Seconds rounded down, the remainder as nanoseconds (so negative instants stay exact).
  Timestamp toTimestamp() const;
  // Millisecond precision: for display and Qt widgets only.
  QDateTime toQDateTime() const;

  CivilTime local() const;
  CivilTime utc() const;

  // UTC text "2025-03-05T09:37:09.123Z", with three more digits when the microseconds are not
  // zero ("…09.123456Z"). Years outside 0..9999 print as a sign and six digits.
  QString toIso8601Utc() const;

  friend constexpr bool operator==(DateTime, DateTime) = default;
  friend constexpr auto operator<=>(DateTime, DateTime) = default;
  friend constexpr DateTime operator+(DateTime t, Micros d) { return DateTime(t.micros_ + d.count()); }
  friend constexpr DateTime operator-(DateTime t, Micros d) { return DateTime(t.micros_ - d.count()); }
  friend constexpr Micros operator-(DateTime a, DateTime b) { return Micros(a.micros_ - b.micros_); }

 private:
  constexpr explicit DateTime(int64_t micros) : micros_(micros) {}
  int64_t micros_ = 0;
};

// A date as a document value: its timestamp, or null when absent.
Value dateValue(const std::optional<DateTime>& date);

}  // namespace zel::app
