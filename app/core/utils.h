#pragma once
// The short texts the screens show for money, percentages, durations, dates and login history.
// Dates print in the machine's local zone with English (United States) month names, whatever
// the machine's language.
#include <QList>
#include <QString>
#include <chrono>
#include <optional>

#include "app/core/date_time.h"
#include "platform/base/value.h"

namespace zel::app {

// "₹1500", "₹0", "₹-5".
QString rupees(int64_t amount);

// One decimal, halves away from zero from the exact stored value: 42 → "42.0%", 12.25 → "12.3%";
// absent → "—".
QString pct(const std::optional<double>& percent);

// "45 min", "2 hr", "1 hr 30 min", "-10 min".
QString fmtMinutes(int64_t minutes);

// "05 Mar 2025"; absent → "—".
QString fmtDate(const std::optional<DateTime>& date);

// "05 Mar 2025, 03:07 PM"; absent → "—".
QString fmtDateTime(const std::optional<DateTime>& date);

// Countdown: "09:05", "1:00:00", "27:00:00"; negative durations show as "00:00".
QString fmtClock(std::chrono::microseconds duration);

// A printed count and its noun, the noun singular when the count reads "1" (so also for a
// total of 0.6 marks shown as "1"): "1 question", "25 questions", "1 mark", "0 marks".
QString counted(const QString& number, const QString& one, const QString& many);
QString counted(int64_t n, const QString& one, const QString& many);

// The label of a stored "heardAbout" key; unknown text as typed; absent or empty → "Not set".
QString heardAboutLabel(const std::optional<QString>& key);

// The first session of each device label (trimmed "device", empty or absent = "unknown"), in
// the given order (newest first, as the session streams deliver them). Throws
// std::invalid_argument when a "device" is neither text nor absent.
QList<Value::Map> latestLoginPerDevice(const QList<Value::Map>& sessions);

}  // namespace zel::app
