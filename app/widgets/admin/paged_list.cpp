/*
 * Runs the paged admin lists. The footer shows one state at a time through apply(), which sets the
 * state, label, button and progress line together, and emits loadMore from its button or when a
 * followed scroll area nears its end. The loader answers loadMore by running one page of the
 * current query in a coroutine. A generation counter, raised by every start(), makes answers from
 * older walks return without touching anything. After each accepted page the loader hands the rows
 * to the screen, then redraws the footer from firstLoaded_, failed_ and the query's end.
 */
#include "app/widgets/admin/paged_list.h"

#include <QAbstractScrollArea>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/ui/progress.h"

namespace zel::app {

PagedListFooter::PagedListFooter(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("pagedListFooter"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 8, 0, 8);
  col->setSpacing(8);
  progress_ = new ui::LinearProgress(this);
  progress_->setFixedHeight(2);
  col->addWidget(progress_);
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  row->addStretch(1);
  label_ = new QLabel(this);
  label_->setObjectName(QStringLiteral("pagedListFooterText"));
  AppTheme::style(label_, TextStyle::bodySmall);
  label_->setProperty("tone", QStringLiteral("muted"));
  row->addWidget(label_);
  button_ = new QPushButton(this);
  button_->setObjectName(QStringLiteral("pagedListFooterButton"));
  button_->setProperty("variant", QStringLiteral("outlined"));
  button_->setCursor(Qt::PointingHandCursor);
  row->addWidget(button_);
  row->addStretch(1);
  col->addLayout(row);
  connect(button_, &QPushButton::clicked, this, [this] {
    // Clicks count only while the button offers more or a retry; in other states it is hidden
    // anyway.
    if (state_ == State::more || state_ == State::failed) emit loadMore();
  });
  // A new footer starts hidden until the loader's first page arrives.
  apply(State::hidden, {});
}

void PagedListFooter::apply(State state, const QString& text) {
  state_ = state;
  setVisible(state != State::hidden);
  progress_->setVisible(state == State::loading);
  label_->setText(text);
  label_->setVisible(!text.isEmpty());
  button_->setVisible(state == State::more || state == State::failed);
  button_->setText(state == State::failed ? QStringLiteral("Retry") : QStringLiteral("Load more"));
}

void PagedListFooter::setHidden() { apply(State::hidden, {}); }
void PagedListFooter::setMore() { apply(State::more, {}); }
void PagedListFooter::setLoading() { apply(State::loading, QStringLiteral("Loading more…")); }
void PagedListFooter::setFailed() { apply(State::failed, QStringLiteral("Couldn't load more.")); }
// An empty end text hides the label, leaving an empty footer.
void PagedListFooter::setEnd(const QString& text) { apply(State::end, text); }
QString PagedListFooter::text() const { return label_->text(); }

void PagedListFooter::followScroll(QAbstractScrollArea* area) {
  if (!area) return;
  QScrollBar* bar = area->verticalScrollBar();
  const auto check = [this, area, bar] {
    // Only the more state pages by scroll; loading, failed (which waits for Retry) and end never
    // trigger it.
    if (state_ != State::more) return;
    // Within one screen of the end: the next page is asked for before the user gets there.
    if (bar->maximum() - bar->value() <= area->viewport()->height()) emit loadMore();
  };
  connect(bar, &QScrollBar::valueChanged, this, check);
  connect(bar, &QScrollBar::rangeChanged, this, check);
}

PagedLoader::PagedLoader(PagedListFooter* footer, QObject* parent) : QObject(parent), footer_(footer) {
  if (footer_) connect(footer_, &PagedListFooter::loadMore, this, &PagedLoader::loadMore);
}

void PagedLoader::start(PagedQuery query) {
  // Every page coroutine already running holds the old generation and will drop its answer.
  ++generation_;
  // Shared so a page still running keeps its old query alive after this replaces it.
  query_ = std::make_shared<PagedQuery>(std::move(query));
  firstLoaded_ = false;
  failed_ = false;
  if (footer_) footer_->setHidden();
  spawn(run(query_, generation_, true), "PagedLoader");
}

void PagedLoader::loadMore() {
  // Ignored before start(), before the first page arrives, while a page is in flight, and after
  // the last page.
  if (!query_ || !firstLoaded_ || query_->isLoading() || query_->atEnd()) return;
  failed_ = false;
  if (footer_) footer_->setLoading();
  spawn(run(query_, generation_, false), "PagedLoader");
}

// The order matters: no first page hides it, a failure beats the end and more states, and the end
// state gets its text from the number of rows returned.
void PagedLoader::showState() {
  if (!footer_) return;
  if (!firstLoaded_) {
    footer_->setHidden();
  } else if (failed_) {
    footer_->setFailed();
  } else if (query_->atEnd()) {
    footer_->setEnd(endText_ ? endText_(query_->returned()) : QString());
  } else {
    footer_->setMore();
  }
}

QCoro::Task<> PagedLoader::run(std::shared_ptr<PagedQuery> query, int generation, bool first) {
  QPointer<PagedLoader> self(this);
  Docs docs;
  QString error;
  try {
    docs = co_await query->next();
  } catch (...) {
    error = errorText(std::current_exception());
    // An error with no text still has to count as an error, since the branch below tests for an
    // empty string.
    if (error.isEmpty()) error = QStringLiteral("Unknown error");
  }
  // A newer walk (or the loader's end) makes this answer stale.
  if (!self || generation != self->generation_) co_return;
  if (!error.isEmpty()) {
    // A failed first page hides the footer and leaves the error display to the screen; failed_ is
    // not set, so the footer shows no Retry.
    if (first) {
      if (footer_) footer_->setHidden();
      if (onFirstError_) onFirstError_(error);
    } else {
      failed_ = true;
      showState();
    }
    co_return;
  }
  if (first) firstLoaded_ = true;
  if (onPage_) onPage_(docs, first);
  // onPage_ may call start() or destroy the loader, so the check is repeated before touching state
  // again.
  if (!self || generation != self->generation_) co_return;
  showState();
  emit pageLoaded();
}

}  // namespace zel::app
