#pragma once
// A student's purchase of one priced exam: orders/{examId}_{uid}.
#include <QString>
#include <optional>

#include "app/core/date_time.h"
#include "app/models/status_words.h"
#include "platform/base/value.h"

namespace zel::app {

struct OrderModel {
  QString id;
  QString examId;
  QString studentName;
  QString examTitle;
  int64_t amountInr = 0;
  QString utr;  // the bank reference, or "GRANTED" for free access given by an administrator
  QString status = QString::fromLatin1(OrderStatus::pending);
  std::optional<DateTime> createdAt;
  std::optional<DateTime> verifiedAt;
  std::optional<QString> note;  // rejection note for the student
  // Set on free access given by an administrator. Such an order is "verified" at the exam's
  // price so that the student may start, but no money came in: it is never revenue.
  bool grantedBy = false;

  // A free grant: marked by "grantedBy", or, on documents older than that mark, by the
  // reference "GRANTED".
  bool isGrant() const { return grantedBy || utr == QLatin1String(OrderUtr::granted); }

  static OrderModel fromDoc(const QString& id, const Value::Map& data);

  friend bool operator==(const OrderModel&, const OrderModel&) = default;
};

}  // namespace zel::app
