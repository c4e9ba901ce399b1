#pragma once
// The admin dashboard's revenue by day: the amounts of the orders verified in the last
// fourteen local calendar days, by the day of their verification, free grants left out.
//
// The figures come from a query by verification time (verified orders, newest "verifiedAt"
// first, read page by page until the first one older than the window), so they agree with the
// revenue total however many orders the store holds. A verified order without "verifiedAt"
// takes no part (the app writes it on every verification and grant).
//
// Errors: a failed read throws what the database client threw.
// Threads: UI thread.
#include <QCoro/QCoroTask>
#include <QDate>
#include <array>
#include <cstdint>

#include "app/models/order_model.h"
#include "platform/cloud/firestore.h"

namespace zel::app {

struct RevenueDays {
  static constexpr int kDays = 14;
  // Bar 0 = thirteen days before today, bar 13 = today (local calendar days).
  std::array<int64_t, kDays> bars{};
  // Verified on the current local date (the same as bar 13).
  int64_t today = 0;
  // The orders read to find them.
  int64_t ordersRead = 0;

  // Adds one order verified at `when` when it is paid revenue inside the window.
  void add(const OrderModel& order, const QDate& todayDate);
  int64_t max() const;

  friend bool operator==(const RevenueDays&, const RevenueDays&) = default;
};

// today: the current local date (tests pass their own).
QCoro::Task<RevenueDays> fetchRevenueDays(cloud::Firestore db, QDate today);

}  // namespace zel::app
