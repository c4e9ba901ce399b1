/*
 * Turns numbers, optional dates, durations and login-session maps into display text. The date
 * helpers share the fixed month table and zero padding, and every absent value prints as the same
 * em dash.
 */
#include "app/core/utils.h"

#include <QSet>
#include <stdexcept>

#include "app/core/rounding.h"

namespace zel::app {

namespace {

// The text that pct, fmtDate and fmtDateTime return for an absent value.
const QString kAbsent = QStringLiteral("\u2014");

// Pads with zeros to at least two digits: 5 → "05", 123 → "123".
QString twoDigits(int64_t v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

// Fixed en-US abbreviations: the machine's locale must not change what the screens show.
QString monthAbbrev(int month) {
  static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The month must be 1 to 12, since it indexes the table directly.
  return QString::fromLatin1(names[month - 1]);
}

QString datePart(const CivilTime& c) {
  // The year is padded to four digits, with the minus sign put before the padding: 2025 → "2025",
  // -44 → "-0044".
  const QString year = c.year < 0 ? QStringLiteral("-%1").arg(-c.year, 4, 10, QLatin1Char('0'))
                                  : QStringLiteral("%1").arg(c.year, 4, 10, QLatin1Char('0'));
  return twoDigits(c.day) + u' ' + monthAbbrev(c.month) + u' ' + year;
}

}  // namespace

QString rupees(int64_t amount) { return QStringLiteral("\u20B9") + QString::number(amount); }

QString pct(const std::optional<double>& percent) {
  if (!percent) return kAbsent;
  return toFixed(*percent, 1) + u'%';
}

QString fmtMinutes(int64_t minutes) {
  if (minutes < 60) return QString::number(minutes) + QStringLiteral(" min");
  // For example, 90 gives hours 1 and rest 30, so "1 hr 30 min". Any negative count is below 60
  // and stays in minutes.
  const int64_t hours = minutes / 60, rest = minutes % 60;
  if (rest == 0) return QString::number(hours) + QStringLiteral(" hr");
  return QString::number(hours) + QStringLiteral(" hr ") + QString::number(rest) + QStringLiteral(" min");
}

QString fmtDate(const std::optional<DateTime>& date) {
  if (!date) return kAbsent;
  return datePart(date->local());
}

QString fmtDateTime(const std::optional<DateTime>& date) {
  if (!date) return kAbsent;
  const CivilTime c = date->local();
  // Hour 0 → "12 AM", 12 → "12 PM", 13 → "01 PM".
  const int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
  return datePart(c) + QStringLiteral(", ") + twoDigits(hour12) + u':' + twoDigits(c.minute) +
         (c.hour < 12 ? QStringLiteral(" AM") : QStringLiteral(" PM"));
}

QString fmtClock(std::chrono::microseconds duration) {
  // Negative durations become 0. The cast truncates, so 59.9 s shows "00:59", and hours do not
  // wrap at 24.
  const int64_t total = duration.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  const int64_t hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
  const QString ms = twoDigits(minutes) + u':' + twoDigits(seconds);
  return hours == 0 ? ms : QString::number(hours) + u':' + ms;
}

QString heardAboutLabel(const std::optional<QString>& key) {
  if (!key || key->isEmpty()) return QStringLiteral("Not set");
  if (*key == u"instagram") return QStringLiteral("Instagram");
  if (*key == u"youtube") return QStringLiteral("YouTube");
  if (*key == u"google") return QStringLiteral("Google");
  if (*key == u"friend") return QStringLiteral("A friend");
  if (*key == u"other") return QStringLiteral("Other");
  return *key;
}

QList<Value::Map> latestLoginPerDevice(const QList<Value::Map>& sessions) {
  QList<Value::Map> kept;
  QSet<QString> seen;
  // The first session of a label wins, so the input order alone decides which one is kept.
  for (const Value::Map& session : sessions) {
    QString label;
    const auto it = session.find(QStringLiteral("device"));
    if (it != session.end() && !it->second.isNull()) {
      if (!it->second.isString()) throw std::invalid_argument("a login session's \"device\" is not text");
      label = it->second.toString().trimmed();
    }
    // Labels are compared after trimming, so an empty, blank or null device and the literal
    // "unknown" all share one entry.
    if (label.isEmpty()) label = QStringLiteral("unknown");
    if (seen.contains(label)) continue;
    seen.insert(label);
    kept.append(session);
  }
  return kept;
}

QString counted(const QString& number, const QString& one, const QString& many) {
  // The printed text is compared, not the value, so "1.0" takes the plural noun.
  return number + QLatin1Char(' ') + (number == QLatin1String("1") ? one : many);
}

QString counted(int64_t n, const QString& one, const QString& many) { return counted(QString::number(n), one, many); }

}  // namespace zel::app
