#pragma once
// Payment review: the UPI payments students report, in four tabs (Pending, Verified, Rejected,
// All) with one shared search over student name, exam title and UTR. An administrator
// verifies a pending order after comparing its UTR with the bank statement, rejects it with an
// optional reason, or deletes any order, each after a dialog.
//
// The newest orders are live (allOrdersProvider); older ones page in under them, and a search
// reads through every order in the store (LivePagedRows). The tab counts are the store's own
// counts of each status, not of what happens to be loaded.
// Threads: UI thread.
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>
#include <map>
#include <memory>

#include "app/models/order_model.h"
#include "app/screens/admin/live_paged_rows.h"
#include "platform/state/async_value.h"

class QTabBar;

namespace zel::app {

class AdminListBody;
class SearchController;

class OrdersScreen : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    bool watch = true;  // follow the providers and count in the store
  };
  explicit OrdersScreen(QWidget* parent = nullptr);
  explicit OrdersScreen(Options options, QWidget* parent = nullptr);
  ~OrdersScreen() override;

  void setOrders(state::AsyncValue<QList<OrderModel>> orders);
  // Status ("pending", "verified", "rejected", "" for all) → number of orders.
  void setCounts(std::map<QString, int64_t> counts);
  void setTab(int index);
  void setSearch(const QString& text);

  QTabBar* tabBar() const { return tabs_; }
  AdminListBody* body() const { return body_; }
  // The orders the current tab shows, in order.
  QList<OrderModel> shownOrders() const { return rows_->rows(); }

  // The toast text of a failure: the service's sentence without its "Exception:" prefix, else
  // the fallback.
  static QString _friendlyError(const QString& errorText, const QString& fallback);
  // Whether an order matches the search text (trimmed and lower-cased here).
  static bool matches(const OrderModel& order, const QString& search);

  QCoro::Task<> _verify(OrderModel order);
  QCoro::Task<> _reject(OrderModel order);
  QCoro::Task<> _delete(OrderModel order);

 private:
  QString tabStatus() const;
  void restartWalk();
  void render();
  void renderTabs();
  QWidget* _orderCard(const OrderModel& order, bool showActions);
  void refreshCounts();
  QCoro::Task<> countInStore(int generation);

  bool watch_;
  state::AsyncValue<QList<OrderModel>> orders_;
  std::map<QString, int64_t> counts_;
  int countGeneration_ = 0;
  QString search_;
  QTabBar* tabs_;
  SearchController* searchController_;
  AdminListBody* body_;
  PagedLoader* loader_;
  std::unique_ptr<LivePagedRows<OrderModel>> rows_;
};

}  // namespace zel::app
