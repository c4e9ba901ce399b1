#include "app/services/dashboard_revenue.h"

#include <QDateTime>
#include <QTimeZone>
#include <algorithm>
#include <functional>
#include <memory>

#include "app/services/paged_query.h"
#include "platform/base/task.h"

namespace zel::app {

namespace {
constexpr int kPage = 200;
}

void RevenueDays::add(const OrderModel& order, const QDate& todayDate) {
  if (order.status != QLatin1String(OrderStatus::verified) || order.isGrant()) return;
  const std::optional<DateTime> when = order.verifiedAt ? order.verifiedAt : order.createdAt;
  if (!when) return;
  const QDateTime local = when->toQDateTime().toLocalTime();
  const qint64 daysAgo = local.date().daysTo(todayDate);
  // A time past today's start (a clock ahead of this one) is today's money, though in no bar.
  if (daysAgo <= 0) today += order.amountInr;
  if (daysAgo < 0 || daysAgo >= kDays) return;
  bars[static_cast<size_t>(kDays - 1 - daysAgo)] += order.amountInr;
}

int64_t RevenueDays::max() const { return *std::max_element(bars.begin(), bars.end()); }

namespace {

// Walks the verified orders newest first by `field` until the first one before `start`, and
// hands each to `take`.
QCoro::Task<> walkVerified(cloud::Firestore db, QString field, DateTime start, RevenueDays* days,
                           std::function<void(const OrderModel&)> take) {
  PagedQuery walk(db.collection(QStringLiteral("orders"))
                      .where(QStringLiteral("status"), Value(QString::fromLatin1(OrderStatus::verified)))
                      .orderBy(field, true),
                  kPage);
  const bool byVerification = field == QLatin1String("verifiedAt");
  while (!walk.atEnd()) {
    const std::vector<cloud::DocumentSnapshot> page = co_await walk.next();
    for (const cloud::DocumentSnapshot& doc : page) {
      ++days->ordersRead;
      const OrderModel order = OrderModel::fromDoc(doc.id(), doc.data());
      const std::optional<DateTime>& when = byVerification ? order.verifiedAt : order.createdAt;
      // Newest first: the first order before the window ends the walk.
      if (when && *when < start) co_return;
      take(order);
    }
  }
}

struct Watch {
  bool reading = false;
  bool again = false;
  bool ended = false;
  Subscription trigger;
};

QCoro::Task<> readDays(std::shared_ptr<Watch> watch, cloud::Firestore db, Emitter<RevenueDays> out) {
  do {
    watch->again = false;
    try {
      RevenueDays days = co_await fetchRevenueDays(db, QDate::currentDate());
      if (watch->ended) co_return;
      out.add(std::move(days));
    } catch (...) {
      if (watch->ended) co_return;
      out.addError(std::current_exception());
      co_return;
    }
  } while (watch->again && !watch->ended);
  watch->reading = false;
}

}  // namespace

QCoro::Task<RevenueDays> fetchRevenueDays(cloud::Firestore db, QDate today) {
  const QDateTime windowStart(today.addDays(-(RevenueDays::kDays - 1)), QTime(0, 0), QTimeZone::systemTimeZone());
  const DateTime start = DateTime::fromQDateTime(windowStart);
  RevenueDays days;
  RevenueDays* out = &days;
  co_await walkVerified(db, QStringLiteral("verifiedAt"), start, out,
                        [out, today](const OrderModel& o) { out->add(o, today); });
  // Orders verified before "verifiedAt" was written take no part in the first walk: they count
  // by their creation, which must then fall in the window too.
  co_await walkVerified(db, QStringLiteral("createdAt"), start, out, [out, today](const OrderModel& o) {
    if (!o.verifiedAt) out->add(o, today);
  });
  co_return days;
}

Stream<RevenueDays> watchRevenueDays(cloud::Firestore db) {
  return Stream<RevenueDays>([db](const Emitter<RevenueDays>& out) -> std::function<void()> {
    auto watch = std::make_shared<Watch>();
    // The newest verifications: any verification, grant or deletion among them changes this
    // window, and the days are read again.
    const cloud::Query newest = db.collection(QStringLiteral("orders"))
                                    .where(QStringLiteral("status"), Value(QString::fromLatin1(OrderStatus::verified)))
                                    .orderBy(QStringLiteral("verifiedAt"), true)
                                    .limit(50);
    std::weak_ptr<Watch> weak = watch;
    watch->trigger = newest.snapshots().listen(
        [weak, db, out](const cloud::QuerySnapshot&) {
          auto w = weak.lock();
          if (!w || w->ended) return;
          if (w->reading) {
            w->again = true;
            return;
          }
          w->reading = true;
          spawn(readDays(w, db, out), "revenue: read days");
        },
        [weak, out](std::exception_ptr e) {
          auto w = weak.lock();
          if (w && !w->ended) out.addError(e);
        });
    return [watch] {
      watch->ended = true;
      watch->trigger.cancel();
    };
  });
}

}  // namespace zel::app
