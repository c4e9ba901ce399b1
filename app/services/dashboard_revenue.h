#pragma once
// The admin dashboard's revenue by day: the amounts of the orders verified in the last
// fourteen local calendar days, by the day of their verification, free grants left out.
//
// The figures come from a query by verification time (verified orders, newest "verifiedAt"
// first, read page by page until the first one older than the window), so they agree with the
// revenue total however many orders the store holds. A verified order without "verifiedAt"
// (older orders, from before it was written) counts on the day it was created: a second walk
// by "createdAt" finds those made in the window.
//
// watchRevenueDays follows the store: every change among the newest verified orders (a
// verification, a grant, a deletion) reads the days again, one reading at a time, the last
// change always read.
//
// Errors: a failed read throws (or, in the stream, delivers) what the database client threw.
// Threads: UI thread.
#include <QCoro/QCoroTask>
#include <QDate>
#include <array>
#include <cstdint>

#include "app/models/order_model.h"
#include "platform/base/stream.h"
#include "platform/cloud/firestore.h"

namespace zel::app {

struct RevenueDays {
  static constexpr int kDays = 14;
  // Bar 0 = thirteen days before today, bar 13 = today (local calendar days).
  std::array<int64_t, kDays> bars{};
  // Verified at or after the start of the current local date.
  int64_t today = 0;
  // The orders read to find them.
  int64_t ordersRead = 0;

  // Adds one order when it is paid revenue inside the window, on the day of "verifiedAt", else
  // of "createdAt".
  void add(const OrderModel& order, const QDate& todayDate);
  int64_t max() const;

  friend bool operator==(const RevenueDays&, const RevenueDays&) = default;
};

// today: the current local date (tests pass their own).
QCoro::Task<RevenueDays> fetchRevenueDays(cloud::Firestore db, QDate today);
Stream<RevenueDays> watchRevenueDays(cloud::Firestore db);

}  // namespace zel::app
