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

  static OrderModel fromDoc(const QString& id, const Value::Map& data);

  friend bool operator==(const OrderModel&, const OrderModel&) = default;
};

}  // namespace zel::app
