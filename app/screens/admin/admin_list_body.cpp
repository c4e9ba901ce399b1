/*
 * Builds the shared admin list body as a stacked layout. Its base page is a scroll area holding
 * the notice banner, a host for the current rows and the paging footer. A single loading, error or
 * empty view is stacked above that page when set. Each show call records its name in shown_ and
 * hands a new state view, or null for the rows, to replaceState, which retires the old view and
 * picks the current page. The free helpers build the page column and the tab row, and attach a
 * ScrollBarWatch that reports the vertical bar's width.
 */
#include "app/screens/admin/admin_list_body.h"

#include <QHBoxLayout>
#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTabBar>
#include <QVBoxLayout>

#include "app/screens/student/exam_page_bar.h"
#include "app/widgets/admin/cap_banner.h"
#include "app/widgets/admin/paged_list.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/skeleton.h"
#include "platform/ui/responsive.h"

namespace zel::app {

namespace {

// Parented to the scroll area, so it dies with it. Reports the bar's width only when it changes,
// reacting to show and hide events of the bar and of its container.
class ScrollBarWatch : public QObject {
 public:
  ScrollBarWatch(QScrollArea* area, std::function<void(int)> apply)
      : QObject(area), area_(area), apply_(std::move(apply)) {
    // The area shows and hides the bar's container, not the bar.
    QWidget* bar = area->verticalScrollBar();
    bar->installEventFilter(this);
    // The bar alone is watched when it sits directly in the area, so the area's own show and hide
    // are not taken for the bar's.
    if (bar->parentWidget() && bar->parentWidget() != area) bar->parentWidget()->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only Show and Hide trigger a recheck, and the event always goes on unfiltered.
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide) update();
    return QObject::eventFilter(watched, event);
  }

 private:
  void update() {
    QScrollBar* bar = area_->verticalScrollBar();
    // isVisibleTo(area_) answers as if the area were shown, so the width is right even while the
    // page is hidden. A bar hinting 12 px gives apply(12), and hiding it again gives apply(0).
    const int width = bar->isVisibleTo(area_) ? bar->sizeHint().width() : 0;
    // applied_ starts at 0, so a bar hidden from the start never calls apply.
    if (width == applied_) return;
    applied_ = width;
    apply_(width);
  }

  QScrollArea* area_;
  std::function<void(int)> apply_;
  int applied_ = 0;
};

}  // namespace

// The watcher's parent is the area, so the pointer need not be kept.
void followScrollBar(QScrollArea* area, std::function<void(int barWidth)> apply) {
  new ScrollBarWatch(area, std::move(apply));
}

QVBoxLayout* adminListColumn(QWidget* page, const QString& objectName, const QString& title) {
  page->setObjectName(objectName);
  // The role property and WA_StyledBackground let the style sheet paint the page; a plain QWidget
  // ignores background rules without the attribute.
  page->setProperty("role", QStringLiteral("page"));
  page->setAttribute(Qt::WA_StyledBackground);
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  col->addWidget(new ExamPageBar(title));
  return col;
}

QTabBar* addAdminListTabs(QVBoxLayout* column, const QString& objectName, const QStringList& labels) {
  auto* tabs = new QTabBar;
  tabs->setObjectName(objectName);
  tabs->setExpanding(false);
  tabs->setDrawBase(false);
  for (const QString& label : labels) tabs->addTab(label);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(8, 0, 8, 0);
  row->addWidget(tabs);
  row->addStretch(1);
  column->addLayout(row);
  return tabs;
}

AdminListBody::AdminListBody(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("adminListBody"));
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);

  scroll_ = new QScrollArea;
  scroll_->setObjectName(QStringLiteral("adminListScroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget;
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(16, 8, 16, 16);
  col->setSpacing(12);
  banner_ = new CapBanner;
  banner_->hide();
  col->addWidget(banner_);
  rowsHost_ = new QVBoxLayout;
  rowsHost_->setContentsMargins(0, 0, 0, 0);
  col->addLayout(rowsHost_);
  footer_ = new PagedListFooter;
  col->addWidget(footer_);
  col->addStretch(1);
  // The column is centred on the page, as the search above it is, not on the viewport.
  auto* centring = new QWidget;
  auto* centre = new QVBoxLayout(centring);
  centre->setContentsMargins(0, 0, 0, 0);
  centre->addWidget(new ui::MaxWidthBox(inner, 900));
  scroll_->setWidget(centring);
  // Take a 1200 px page with a 12 px bar. The viewport is 1188 wide, and the 12 px left margin
  // makes the content span 12 to 1188, so its centre stays at 600.
  followScrollBar(scroll_, [centre](int barWidth) { centre->setContentsMargins(barWidth, 0, 0, 0); });
  footer_->followScroll(scroll_);
  stack_->addWidget(scroll_);
  showLoading();
}

// deleteLater keeps the old view alive until control returns to the event loop, so a call made
// from one of its own handlers, such as Retry, does not destroy it mid-call. Null shows the scroll
// area again.
void AdminListBody::replaceState(QWidget* w) {
  if (state_) {
    stack_->removeWidget(state_);
    state_->hide();
    state_->deleteLater();
  }
  state_ = w;
  if (w) {
    stack_->addWidget(w);
    stack_->setCurrentWidget(w);
  } else {
    stack_->setCurrentWidget(scroll_);
  }
}

void AdminListBody::showLoading() {
  // Only loading is skipped when already shown, so repeated calls keep one skeleton; the other
  // states are always rebuilt.
  if (shown_ == QLatin1String("loading")) return;
  shown_ = QStringLiteral("loading");
  auto* skeleton = new SkeletonList(4);
  auto* wrap = new QWidget;
  auto* col = new QVBoxLayout(wrap);
  col->setContentsMargins(0, 0, 0, 0);
  col->addWidget(new ui::MaxWidthBox(skeleton, 900));
  col->addStretch(1);
  replaceState(wrap);
}

void AdminListBody::showError(const QString& title, const QString& message, std::function<void()> onRetry) {
  shown_ = QStringLiteral("error");
  replaceState(new EmptyState(QStringLiteral("wifi_off"), title, message, std::move(onRetry)));
}

void AdminListBody::showEmpty(const QString& icon, const QString& title, const std::optional<QString>& message) {
  shown_ = QStringLiteral("empty");
  auto* empty = new EmptyState(icon, title, message);
  empty->setObjectName(QStringLiteral("listEmpty"));
  empty->setProperty("title", title);
  replaceState(empty);
}

void AdminListBody::showRows(const QList<QWidget*>& rows, const std::optional<QString>& notice) {
  shown_ = QStringLiteral("rows");
  // A notice of nullopt hides the banner but leaves its old text until the next notice replaces
  // it.
  banner_->setVisible(notice.has_value());
  if (notice) banner_->setText(*notice);
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("adminRows"));
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);
  // Adding the rows reparents them into box, so they are deleted along with it on the next call.
  for (QWidget* r : rows) col->addWidget(r);
  if (rows_) {
    rowsHost_->removeWidget(rows_);
    rows_->hide();
    rows_->deleteLater();
  }
  rows_ = box;
  rowsHost_->addWidget(box);
  replaceState(nullptr);
}

}  // namespace zel::app
