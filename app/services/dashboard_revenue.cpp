#include "app/services/dashboard_revenue.h"

#include <QDateTime>
#include <QTimeZone>
#include <algorithm>

#include "app/services/paged_query.h"

namespace zel::app {

namespace {
constexpr int kPage = 200;
}

void RevenueDays::add(const OrderModel& order, const QDate& todayDate) {
  if (order.status != QLatin1String(OrderStatus::verified) || order.isGrant()) return;
  const std::optional<DateTime> when = order.verifiedAt ? order.verifiedAt : order.createdAt;
  if (!when) return;
  const QDate day = when->toQDateTime().toLocalTime().date();
  const qint64 daysAgo = day.daysTo(todayDate);
  if (daysAgo < 0 || daysAgo >= kDays) return;
  bars[static_cast<size_t>(kDays - 1 - daysAgo)] += order.amountInr;
  if (daysAgo == 0) today += order.amountInr;
}

int64_t RevenueDays::max() const { return *std::max_element(bars.begin(), bars.end()); }

QCoro::Task<RevenueDays> fetchRevenueDays(cloud::Firestore db, QDate today) {
  const QDateTime windowStart(today.addDays(-(RevenueDays::kDays - 1)), QTime(0, 0), QTimeZone::systemTimeZone());
  const DateTime start = DateTime::fromQDateTime(windowStart);
  PagedQuery walk(db.collection(QStringLiteral("orders"))
                      .where(QStringLiteral("status"), Value(QString::fromLatin1(OrderStatus::verified)))
                      .orderBy(QStringLiteral("verifiedAt"), true),
                  kPage);
  RevenueDays days;
  while (!walk.atEnd()) {
    const std::vector<cloud::DocumentSnapshot> page = co_await walk.next();
    bool older = false;
    for (const cloud::DocumentSnapshot& doc : page) {
      ++days.ordersRead;
      const OrderModel order = OrderModel::fromDoc(doc.id(), doc.data());
      // Newest first: the first order verified before the window ends the walk.
      if (order.verifiedAt && *order.verifiedAt < start) {
        older = true;
        break;
      }
      days.add(order, today);
    }
    if (older) break;
  }
  co_return days;
}

}  // namespace zel::app
