/*
 * Builds the payment review screen: a tab bar over the four status filters, a search field and an
 * AdminListBody whose rows come from a LivePagedRows that merges a live list of orders with a
 * paged walk over the orders collection. Tab changes and search edits both end in restartWalk,
 * which rebuilds the store query and the row filter; every change of rows calls render, and count
 * changes call renderTabs. With watch on, each allOrdersProvider emission goes through setOrders
 * and starts one store count per tab, and a generation number lets only the newest count land.
 * Card buttons pass a copy of the order to the shared order actions, then toast and refresh that
 * one row.
 */
#include "app/screens/admin/orders_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/core/utils.h"
#include "app/models/status_words.h"
#include "app/providers/providers.h"
#include "app/screens/admin/admin_list_body.h"
#include "app/screens/admin/order_actions.h"
#include "app/services/app_analytics.h"
#include "app/widgets/admin/cap_banner.h"
#include "app/widgets/common/app_toast.h"
#include "app/widgets/common/dashboard_search.h"
#include "app/widgets/common/status_chip.h"
#include "platform/base/errors.h"
#include "platform/state/provider_container.h"
#include "platform/ui/icons.h"
#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/responsive.h"

namespace zel::app {

namespace {

// Literals here carry non-ASCII characters (the hint's ellipsis, the card's middle dot), so they
// are read as UTF-8 rather than Latin-1.
QString s(const char* utf8) { return QString::fromUtf8(utf8); }

// One tab's label, the status string that both the store query and the row filter use, and its
// empty-list sentence. The array's order is the tab index: tabStatus, renderTabs and render index
// kTabs by the tab bar's current index, and render gives Verify/Reject only to index 0.
struct TabSpec {
  const char* label;
  const char* status;  // "" for all orders
  const char* empty;
};
const TabSpec kTabs[] = {
    {"Pending", OrderStatus::pending, "No payments waiting for review."},
    {"Verified", OrderStatus::verified, "Nothing verified yet."},
    {"Rejected", OrderStatus::rejected, "No rejected payments."},
    {"All", "", "Students have not submitted any payments yet."},
};

// A label in a theme text style; muted only sets the "tone" property, and the style sheet decides
// what it looks like.
QLabel* text(const QString& t, TextStyle style, bool muted = false) {
  auto* l = new QLabel(t);
  AppTheme::style(l, style);
  if (muted) l->setProperty("tone", s("muted"));
  return l;
}

}  // namespace

// Default options keep watch on, so the screen follows allOrdersProvider and counts in the store.
OrdersScreen::OrdersScreen(QWidget* parent) : OrdersScreen(Options{}, parent) {}

OrdersScreen::OrdersScreen(Options options, QWidget* parent) : QWidget(parent), watch_(options.watch) {
  QVBoxLayout* col = adminListColumn(this, s("ordersScreen"), s("UPI Payments"));

  QStringList tabLabels;
  for (const TabSpec& t : kTabs) tabLabels << s(t.label);
  // The labels are added in kTabs order, which keeps tab index and kTabs entry in step.
  tabs_ = addAdminListTabs(col, s("orderTabs"), tabLabels);
  tabs_->setUsesScrollButtons(true);

  searchController_ = new SearchController(this);
  auto* search = new DashboardSearch(s("Search student, exam or UTR…"), [this](const QString& t) { setSearch(t); },
                                     searchController_);
  col->addSpacing(8);
  // The field lines up with the cards under it (the same column, at most 900 wide).
  col->addWidget(new ui::MaxWidthBox(search, 900));
  col->addSpacing(8);

  body_ = new AdminListBody;
  col->addWidget(body_, 1);
  // The loader draws its progress and end text into the body's footer; the end text ignores the
  // count it receives.
  loader_ = new PagedLoader(body_->footer(), this);
  loader_->setEndText([](int) { return s("That is every order."); });
  // Every change the rows go through (live list, a new page, a new walk) calls render, so rows_
  // must exist before restartWalk runs.
  rows_ = std::make_unique<LivePagedRows<OrderModel>>(loader_, body_->footer(), OrderService::kListLimit,
                                                      [this] { render(); });
  // A new tab only restarts the walk; the tab's own label and count are unaffected, so renderTabs
  // is not needed here.
  connect(tabs_, &QTabBar::currentChanged, this, [this](int) { restartWalk(); });
  // Both tabs_ and rows_ exist at this point, and restartWalk reads both.
  restartWalk();
  // Before any counts or orders arrive, every tab reads "(0)": counts_ is empty and orders_ holds
  // no value.
  renderTabs();

  if (watch_) {
    // Every emission, loading and error states included, reaches setOrders.
    state::appContainer().listen(allOrdersProvider, this, [this](const auto& st) { setOrders(st); }, true);
  }
}

OrdersScreen::~OrdersScreen() = default;

// Only a value reaches the rows; while loading or failing, the rows keep what they had and render
// shows the loading or error state instead.
void OrdersScreen::setOrders(state::AsyncValue<QList<OrderModel>> orders) {
  orders_ = std::move(orders);
  if (const auto& list = orders_.valueOrNull()) rows_->setLive(*list);
  refreshCounts();
  render();
}

// Store counts, once set, take precedence over counts taken from the loaded list in renderTabs.
void OrdersScreen::setCounts(std::map<QString, int64_t> counts) {
  counts_ = std::move(counts);
  renderTabs();
}

void OrdersScreen::setTab(int index) { tabs_->setCurrentIndex(index); }

void OrdersScreen::setSearch(const QString& text) {
  // The field's own callback calls this with its current text, so the controller is written only
  // when the text differs, as it does on calls from outside.
  if (searchController_->text() != text) searchController_->setText(text);
  search_ = text;
  restartWalk();
}

QString OrdersScreen::tabStatus() const {
  // currentIndex is -1 when the bar has no tabs; the clamp keeps it inside kTabs' four entries.
  const int i = std::clamp(tabs_->currentIndex(), 0, 3);
  return s(kTabs[i].status);
}

bool OrdersScreen::matches(const OrderModel& order, const QString& search) {
  // A blank search matches everything. Name and title are compared lower-cased, so " Physics "
  // becomes "physics" and matches the title "Physics Mock".
  const QString q = search.trimmed().toLower();
  if (q.isEmpty()) return true;
  // The reference is compared as stored: it is digits, and letters in it are the bank's.
  return order.studentName.toLower().contains(q) || order.examTitle.toLower().contains(q) || order.utr.contains(q);
}

void OrdersScreen::restartWalk() {
  const QString status = tabStatus();
  const QString search = search_;
  // The store query follows the tab: a status equality except on All, ordered by createdAt.
  cloud::Query query = cloud::Firestore::instance().collection(s("orders"));
  if (!status.isEmpty()) query = query.where(s("status"), Value(status));
  query = query.orderBy(s("createdAt"), true);
  // status and search are captured by value, so a walk already under way keeps its own filter. The
  // status test is repeated so that rows not from this query, such as the live list's, are held to
  // the tab as well.
  rows_->setWalk(query, [status, search](const OrderModel& o) {
    return (status.isEmpty() || o.status == status) && matches(o, search);
  });
}

void OrdersScreen::renderTabs() {
  // The store's counts; until they arrive, the loaded orders'.
  std::map<QString, int64_t> n = counts_;
  // Store counts win; only while none are set are the loaded orders counted, with the empty key
  // serving as All's "" status.
  if (n.empty()) {
    if (const auto& list = orders_.valueOrNull()) {
      n[QString()] = list->size();
      // For example, loaded orders with two pending and one rejected give All (3), Pending (2),
      // Verified (0), Rejected (1).
      for (const auto& o : *list) ++n[o.status];
    }
  }
  // Four is the length of kTabs; a status missing from the map shows 0.
  for (int i = 0; i < 4; ++i) {
    const auto it = n.find(s(kTabs[i].status));
    tabs_->setTabText(i, s(kTabs[i].label) + s(" (") + QString::number(it == n.end() ? 0 : it->second) + s(")"));
  }
}

void OrdersScreen::refreshCounts() {
  // Without watch, nothing is counted in the store: the tabs use counts set from outside or else
  // the loaded list.
  if (!watch_) {
    renderTabs();
    return;
  }
  // Each call bumps the generation, so a count started earlier and still running is discarded when
  // it finishes.
  spawn(countInStore(++countGeneration_), "payments: counts");
}

QCoro::Task<> OrdersScreen::countInStore(int generation) {
  // The coroutine suspends on every count, and the screen can be deleted in the meantime; self is
  // checked before any member is touched after the awaits.
  QPointer<OrdersScreen> self(this);
  std::map<QString, int64_t> counts;
  try {
    const cloud::CollectionReference orders = cloud::Firestore::instance().collection(s("orders"));
    // One count query per tab, in sequence. The loop fills only the local map, so the screen's
    // members are not touched while suspended.
    for (const TabSpec& t : kTabs) {
      cloud::Query q = orders;
      if (*t.status) q = q.where(s("status"), Value(s(t.status)));
      const int64_t n = co_await q.count();
      counts[s(t.status)] = n;
    }
  } catch (...) {
    // The counts of the loaded orders stay.
    co_return;
  }
  // A newer refresh wins: if generations 3 and 4 are both in flight and 3 finishes last, its
  // counts are dropped.
  if (!self || generation != self->countGeneration_) co_return;
  self->setCounts(std::move(counts));
}

void OrdersScreen::render() {
  // Without a value, the error state's retry invalidates the provider, and the tabs are still
  // refreshed from whatever counts exist.
  if (!orders_.hasValue()) {
    if (orders_.hasError()) {
      body_->showError(s("Couldn't load payments"), s("Check your internet connection and try again."),
                       [] { state::appContainer().invalidate(allOrdersProvider); });
    } else {
      body_->showLoading();
    }
    renderTabs();
    return;
  }
  const int tab = std::clamp(tabs_->currentIndex(), 0, 3);
  const QList<OrderModel> shown = rows_->rows();
  const bool searching = !search_.trimmed().isEmpty();
  // More is still to come while a walk is running and the loader has not reached the end; until
  // then an empty list is not final.
  const bool moreToCome = rows_->walking() && !loader_->atEnd();
  // A search with no match gets its own message in place of the tab's sentence.
  if (shown.isEmpty() && !moreToCome) {
    if (searching) {
      body_->showEmpty(s("receipt_long"), s("No orders matched."), s("Try a different keyword."));
    } else {
      body_->showEmpty(s("receipt_long"), s(kTabs[tab].empty), std::nullopt);
    }
    return;
  }
  QList<QWidget*> cards;
  // Verify and Reject appear only on the Pending tab; every card has Delete.
  for (const OrderModel& o : shown) cards.append(_orderCard(o, tab == 0));
  std::optional<QString> notice;
  if (moreToCome) {
    const auto it = counts_.find(tabStatus());
    // The total is -1 while searching or when the store has no count for the tab; for example, 50
    // rows shown of 120 pending gives pagedText(50, 120, "orders").
    notice = CapBanner::pagedText(static_cast<int>(shown.size()),
                                  searching || it == counts_.end() ? -1 : it->second, s("orders"));
  }
  body_->showRows(cards, notice);
}

QWidget* OrdersScreen::_orderCard(const OrderModel& o, bool showActions) {
  const auto& c = AppTheme::light().colors();
  auto* card = new QFrame;
  card->setProperty("card", true);
  card->setObjectName(s("orderCard"));
  // The card carries the order id as a property, alongside the object names, so a card can be
  // matched to its order.
  card->setProperty("orderId", o.id);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(16, 14, 12, 14);
  col->setSpacing(6);

  auto* top = new QHBoxLayout;
  top->setSpacing(10);
  auto* name = text(o.studentName, TextStyle::titleMedium);
  name->setObjectName(s("studentName"));
  top->addWidget(name, 1);
  auto* amount = text(rupees(o.amountInr), TextStyle::titleMedium);
  amount->setObjectName(s("amount"));
  amount->setStyleSheet(s("font-weight: 800;"));
  top->addWidget(amount);
  top->addWidget(new StatusChip(o.status));
  col->addLayout(top);

  auto* exam = text(o.examTitle, TextStyle::bodySmall, true);
  exam->setObjectName(s("examTitle"));
  col->addWidget(exam);

  auto* utrRow = new QHBoxLayout;
  utrRow->setSpacing(8);
  utrRow->addWidget(text(s("UTR:"), TextStyle::bodyMedium));
  auto* utr = new QLabel(o.utr);
  utr->setObjectName(s("utr"));
  QFont mono(s(AppTheme::monoFamily), 13);
  mono.setWeight(QFont::DemiBold);
  utr->setFont(mono);
  // The UTR can be selected with the mouse, so it can be copied and compared with the bank
  // statement.
  utr->setTextInteractionFlags(Qt::TextSelectableByMouse);
  utr->setStyleSheet(s("QLabel { background: %1; border: 1px solid %2; border-radius: 6px; padding: 0px 8px; }")
                         .arg(c.surfaceContainer.name(), c.outlineVariant.name()));
  // With no vertical padding, the box is one text line plus 8 pixels, which keeps it as tight as
  // the row's other labels.
  utr->setFixedHeight(utr->fontMetrics().height() + 8);
  utrRow->addWidget(utr);
  utrRow->addStretch(1);
  auto* del = new QToolButton;
  del->setObjectName(s("deleteOrder"));
  del->setIcon(ui::Icons::icon(s("delete_outline"), AppColors::red, 22));
  del->setIconSize(QSize(22, 22));
  del->setToolTip(s("Delete order"));
  del->setAccessibleName(s("Delete order"));
  del->setAutoRaise(true);
  del->setCursor(Qt::PointingHandCursor);
  // The order is copied into the lambda, so the dialog acts on this card's snapshot even if the
  // list changes while it is open.
  connect(del, &QToolButton::clicked, this, [this, o] { spawn(_delete(o), "payments: delete"); });
  utrRow->addWidget(del);
  col->addLayout(utrRow);

  QString reported = s("Reported ") + fmtDateTime(o.createdAt);
  if (o.note && !o.note->isEmpty()) reported += s(" · note: ") + *o.note;
  auto* when = text(reported, TextStyle::bodySmall, true);
  when->setObjectName(s("reported"));
  when->setWordWrap(true);
  col->addWidget(when);

  if (showActions) {
    auto* actions = new QHBoxLayout;
    actions->setSpacing(10);
    auto* verify = new QPushButton(s("Verify"));
    verify->setObjectName(s("verifyOrder"));
    verify->setIcon(ui::Icons::icon(s("verified"), Qt::white, 18));
    verify->setMinimumHeight(40);
    verify->setCursor(Qt::PointingHandCursor);
    connect(verify, &QPushButton::clicked, this, [this, o] { spawn(_verify(o), "payments: verify"); });
    auto* reject = new QPushButton(s("Reject"));
    reject->setObjectName(s("rejectOrder"));
    ui::setButtonStyle(reject, ui::DialogAction::Style::outlined);
    reject->setIcon(ui::Icons::icon(s("close"), AppColors::red, 18));
    reject->setMinimumHeight(40);
    reject->setCursor(Qt::PointingHandCursor);
    // QColor::name() drops alpha, so the border is written as rgba from the color's channels with
    // 0.4 set again in the string.
    QColor border = AppColors::red;
    border.setAlphaF(0.4);
    reject->setStyleSheet(s("QPushButton { color: %1; border: 1px solid rgba(%2,%3,%4,0.4); }")
                              .arg(AppColors::red.name())
                              .arg(border.red())
                              .arg(border.green())
                              .arg(border.blue()));
    connect(reject, &QPushButton::clicked, this, [this, o] { spawn(_reject(o), "payments: reject"); });
    actions->addWidget(verify, 1);
    actions->addWidget(reject, 1);
    col->addSpacing(4);
    col->addLayout(actions);
  }
  return card;
}

QString OrdersScreen::_friendlyError(const QString& errorText, const QString& fallback) {
  // "Exception: Reference already used" becomes "Reference already used"; a bare "Exception:" or
  // any text without the prefix gives the fallback.
  static const QString prefix = s("Exception:");
  if (!errorText.startsWith(prefix)) return fallback;
  const QString rest = errorText.mid(prefix.size()).trimmed();
  return rest.isEmpty() ? fallback : rest;
}

QCoro::Task<> OrdersScreen::_verify(OrderModel order) {
  QPointer<OrdersScreen> self(this);
  // verifyOrder runs its dialogs and the service call; the outcome says whether it was cancelled,
  // done or failed.
  QCoro::Task<OrderActionOutcome> run = verifyOrder(this, order);
  const OrderActionOutcome outcome = co_await std::move(run);
  // Analytics is spawned before the stillShown check, so a completed verify is recorded even if
  // the screen has gone.
  if (outcome.done()) spawn(AppAnalytics::paymentVerify(order.examId, s("verified")), "analytics");
  if (!ui::stillShown(self)) co_return;
  if (outcome.done()) {
    AppToast::show(self, s("Verified. ") + order.studentName + s(" can now start the exam."), ToastType::success);
    // Only the changed order is read again; a verified order then leaves the Pending tab through
    // the row filter.
    self->rows_->refresh(s("orders"), order.id);
  }
  if (outcome.failed()) AppToast::show(self, _friendlyError(outcome.errorText, s("Verify failed.")), ToastType::error);
}

QCoro::Task<> OrdersScreen::_reject(OrderModel order) {
  QPointer<OrdersScreen> self(this);
  QCoro::Task<OrderActionOutcome> run =
      rejectOrder(this, order, RejectTexts{s("Reject payment?"), QString(), s("Reason shown to student (optional)")});
  const OrderActionOutcome outcome = co_await std::move(run);
  // As with verify, a completed rejection is recorded under the same event with "rejected".
  if (outcome.done()) spawn(AppAnalytics::paymentVerify(order.examId, s("rejected")), "analytics");
  if (!ui::stillShown(self)) co_return;
  if (outcome.done()) {
    AppToast::show(self, s("Payment rejected."), ToastType::info);
    self->rows_->refresh(s("orders"), order.id);
  }
  if (outcome.failed()) AppToast::show(self, _friendlyError(outcome.errorText, s("Reject failed.")), ToastType::error);
}

// Deletion sends no analytics event; a cancelled dialog produces neither a toast nor a refresh.
QCoro::Task<> OrdersScreen::_delete(OrderModel order) {
  QPointer<OrdersScreen> self(this);
  QCoro::Task<OrderActionOutcome> run = deleteOrder(this, order);
  const OrderActionOutcome outcome = co_await std::move(run);
  if (!ui::stillShown(self)) co_return;
  if (outcome.done()) {
    AppToast::show(self, s("Order deleted."), ToastType::info);
    self->rows_->refresh(s("orders"), order.id);
  }
  if (outcome.failed()) AppToast::show(self, _friendlyError(outcome.errorText, s("Delete failed.")), ToastType::error);
}

}  // namespace zel::app
