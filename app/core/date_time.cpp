/*
 * Converts between civil dates and a signed count of microseconds since 1970-01-01 UTC. UTC
 * conversions use pure day arithmetic with floor division, so instants before the epoch break down
 * correctly. Local conversions go through the C library's mktime and localtime_r after tzset, and
 * the local breakdown reuses the UTC arithmetic shifted by the zone offset at that instant. The
 * ISO-8601 parser walks a small cursor over the text and checks the fields through the same
 * validator as the constructors. It resolves the result as UTC minus an offset when a zone is
 * written, else as local time.
 */
#include "app/core/date_time.h"

#include <cerrno>
#include <ctime>
#include <limits>

namespace zel::app {

namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Rounds toward negative infinity where C++ truncates: -7 / 2 is -3, but floorDiv(-7, 2) gives -4.
int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March so that February, with its leap day, is the last month; January
  // 1970 becomes month 11 of 1969.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool fieldsValid(int64_t year, int month, int day, int hour, int minute, int second, int micro) {
  // Keeps every result well inside 64 bits of microseconds.
  if (year < -200'000 || year > 200'000) return false;
  if (month < 1 || month > 12) return false;
  // Checks the real month length, so 29 February passes only in leap years and 31 April fails.
  if (day < 1 || day > daysInMonth(year, month)) return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return false;
  return micro >= 0 && micro < kMicrosPerSecond;
}

// For micros -1: shifted and secs are -1, days is -1 and secOfDay 86399, giving 1969-12-31
// 23:59:59 with micro 999999.
CivilTime breakDownUtc(int64_t micros, int offsetSeconds) {
  const int64_t shifted = micros + offsetSeconds * kMicrosPerSecond;
  const int64_t secs = floorDiv(shifted, kMicrosPerSecond);
  const int64_t days = floorDiv(secs, kSecondsPerDay);
  const int64_t secOfDay = secs - days * kSecondsPerDay;
  CivilTime c;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secOfDay / 3600);
  c.minute = static_cast<int>(secOfDay / 60 % 60);
  c.second = static_cast<int>(secOfDay % 60);
  c.micro = static_cast<int>(shifted - secs * kMicrosPerSecond);
  // This is (days + 4) mod 7 with a non-negative result: day 0 gives 4 and day -1 gives 3, a
  // Wednesday.
  c.weekday = static_cast<int>(floorDiv(days + 4, 7) * -7 + days + 4);  // 1970-01-01 was a Thursday
  c.utcOffsetSeconds = offsetSeconds;
  return c;
}

// A small cursor over ASCII text; any other character fails the parse.
struct Cursor {
  QStringView s;
  qsizetype i = 0;
  bool atEnd() const { return i >= s.size(); }
  char16_t peek() const { return atEnd() ? u'\0' : s[i].unicode(); }
  bool take(char16_t c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  // Needs exactly count digits: "7" where two are expected fails rather than reading one.
  bool digits(int count, int64_t& out) {
    out = 0;
    for (int k = 0; k < count; ++k) {
      const char16_t c = peek();
      if (c < u'0' || c > u'9') return false;
      out = out * 10 + (c - u'0');
      ++i;
    }
    return true;
  }
  bool isDigit() const { return peek() >= u'0' && peek() <= u'9'; }
};

}  // namespace

std::optional<DateTime> DateTime::fromTimestamp(Timestamp t) {
  // Leaves room for the nanosecond part and the sign so the multiplication below cannot overflow.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / kMicrosPerSecond - 1;
  if (t.seconds > limit || t.seconds < -limit) return std::nullopt;
  return DateTime(t.seconds * kMicrosPerSecond + t.nanos / 1000);
}

DateTime DateTime::fromQDateTime(const QDateTime& dt) { return DateTime(dt.toMSecsSinceEpoch() * 1000); }

DateTime DateTime::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return DateTime(std::chrono::duration_cast<Micros>(since).count());
}

std::optional<DateTime> DateTime::fromUtc(int64_t year, int month, int day, int hour, int minute, int second,
                                          int micro) {
  if (!fieldsValid(year, month, day, hour, minute, second, micro)) return std::nullopt;
  const int64_t secs = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return DateTime(secs * kMicrosPerSecond + micro);
}

std::optional<DateTime> DateTime::fromLocal(int64_t year, int month, int day, int hour, int minute, int second,
                                            int micro) {
  if (!fieldsValid(year, month, day, hour, minute, second, micro)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets the C library decide whether daylight saving applies to that wall time.
  tm.tm_isdst = -1;
  tzset();
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  // mktime returns -1 for one second before the epoch as well, so only a set errno is taken as
  // failure.
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  // The microseconds are added after mktime, which works in whole seconds.
  return DateTime(static_cast<int64_t>(t) * kMicrosPerSecond + micro);
}

std::optional<DateTime> DateTime::parseIso8601(const QString& text) {
  Cursor c{QStringView(text)};
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
  // A sign means the expanded form with six year digits, as toIso8601Utc writes for years outside
  // 0..9999.
  if (c.peek() == u'+' || c.peek() == u'-') {
    const bool negative = c.peek() == u'-';
    ++c.i;
    if (!c.digits(6, year)) return std::nullopt;
    if (negative) year = -year;
  } else if (!c.digits(4, year)) {
    return std::nullopt;
  }
  // The date's separators are all or nothing: "2025-0305" fails at the second dash check.
  const bool extendedDate = c.take(u'-');
  if (!c.digits(2, month)) return std::nullopt;
  if (extendedDate && !c.take(u'-')) return std::nullopt;
  if (!c.digits(2, day)) return std::nullopt;

  bool hasTime = false;
  std::optional<int64_t> offsetSeconds;
  if (!c.atEnd()) {
    if (!(c.take(u'T') || c.take(u't') || c.take(u' '))) return std::nullopt;
    hasTime = true;
    if (!c.digits(2, hour)) return std::nullopt;
    // The first separator decides the form: "14:07:09" needs colons throughout, "140709" none.
    const bool extendedTime = c.peek() == u':';
    auto field = [&](int64_t& out) {
      if (extendedTime) {
        if (!c.take(u':')) return false;
        return c.digits(2, out);
      }
      return c.isDigit() && c.digits(2, out);
    };
    // Minutes and seconds are optional, so "T14" alone is an hour.
    if (field(minute)) {
      if (field(second) && (c.peek() == u'.' || c.peek() == u',')) {
        ++c.i;
        if (!c.isDigit()) return std::nullopt;
        int kept = 0;
        // Keeps the first six fraction digits and pads: ".12" becomes 120000 microseconds,
        // ".1234567" becomes 123456.
        while (c.isDigit()) {
          if (kept < 6) {
            micro = micro * 10 + (c.peek() - u'0');
            ++kept;
          }
          ++c.i;
        }
        for (; kept < 6; ++kept) micro *= 10;
      }
    }
    if (c.take(u'Z') || c.take(u'z')) {
      offsetSeconds = 0;
    } else if (c.peek() == u'+' || c.peek() == u'-') {
      const bool negative = c.peek() == u'-';
      ++c.i;
      int64_t oh = 0, om = 0;
      if (!c.digits(2, oh)) return std::nullopt;
      if (c.take(u':')) {
        if (!c.digits(2, om)) return std::nullopt;
      } else if (c.isDigit() && !c.digits(2, om)) {
        return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      // For "+05:30" this is 19800 seconds; 14:07 at that offset becomes 08:37 UTC below.
      offsetSeconds = (negative ? -1 : 1) * (oh * 3600 + om * 60);
    }
    if (!c.atEnd()) return std::nullopt;
  }
  (void)hasTime;
  const int mo = static_cast<int>(month), d = static_cast<int>(day), h = static_cast<int>(hour),
            mi = static_cast<int>(minute), s = static_cast<int>(second), us = static_cast<int>(micro);
  // No zone letter or offset: the wall time is read in the local zone.
  if (!offsetSeconds) return fromLocal(year, mo, d, h, mi, s, us);
  const auto utc = fromUtc(year, mo, d, h, mi, s, us);
  if (!utc) return std::nullopt;
  return *utc - std::chrono::seconds(*offsetSeconds);
}

Timestamp DateTime::toTimestamp() const {
  // Floor keeps the nanoseconds non-negative: micros -1 gives seconds -1 and nanos 999999000.
  const int64_t secs = floorDiv(micros_, kMicrosPerSecond);
  return Timestamp{secs, static_cast<int32_t>((micros_ - secs * kMicrosPerSecond) * 1000)};
}

QDateTime DateTime::toQDateTime() const {
  // Floor division to milliseconds, so an instant just before the epoch does not round up to it.
  return QDateTime::fromMSecsSinceEpoch(floorDiv(micros_, 1000), Qt::LocalTime);
}

CivilTime DateTime::utc() const { return breakDownUtc(micros_, 0); }

CivilTime DateTime::local() const {
  const std::time_t secs = static_cast<std::time_t>(floorDiv(micros_, kMicrosPerSecond));
  std::tm tm{};
  tzset();
  // tm_gmtoff is the zone's offset at this instant, daylight saving included; if the conversion
  // fails the UTC breakdown is used.
  if (!localtime_r(&secs, &tm)) return utc();
  return breakDownUtc(micros_, static_cast<int>(tm.tm_gmtoff));
}

QString DateTime::toIso8601Utc() const {
  const CivilTime c = utc();
  QString year;
  if (c.year >= 0 && c.year <= 9999) {
    year = QStringLiteral("%1").arg(c.year, 4, 10, QLatin1Char('0'));
  } else {
    year = (c.year < 0 ? QStringLiteral("-") : QStringLiteral("+")) +
           QStringLiteral("%1").arg(c.year < 0 ? -c.year : c.year, 6, 10, QLatin1Char('0'));
  }
  auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
  auto three = [](int v) { return QStringLiteral("%1").arg(v, 3, 10, QLatin1Char('0')); };
  QString out = year + u'-' + two(c.month) + u'-' + two(c.day) + u'T' + two(c.hour) + u':' + two(c.minute) + u':' +
                two(c.second) + u'.' + three(c.micro / 1000);
  // 123456 microseconds print as ".123" then "456"; 123000 prints as ".123" alone.
  if (c.micro % 1000 != 0) out += three(c.micro % 1000);
  return out + u'Z';
}

Value dateValue(const std::optional<DateTime>& date) {
  // An absent date becomes a null value, not a timestamp of the epoch.
  if (!date) return Value();
  return Value(date->toTimestamp());
}

}  // namespace zel::app
