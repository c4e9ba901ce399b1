#pragma once
// Paging for the admin lists: the footer under a list and the loader that drives it.
//
// PagedListFooter shows one of four states under the rows loaded so far:
//   more     a "Load more" button (the list has more documents than it shows);
//   loading  a thin progress line and "Loading more…";
//   failed   "Couldn't load more." and a "Retry" button — the rows shown stay;
//   end      a muted line saying the list is complete (the text the screen gives);
// and is hidden before the first page. followScroll() makes it ask for the next page by itself
// when the list is scrolled to within a screen of its end, so a long list pages as it scrolls;
// the button stays for keyboard users and for lists too short to scroll.
//
// PagedLoader owns a PagedQuery (app/services/paged_query.h) and runs its pages: start() begins
// a new walk (a new search or filter, a refresh) and drops every answer of the walk before it,
// so a slow old page never lands in a new list. The screen hears of each page through onPage
// (first = true for the page that replaces the list) and of a failed first page through
// onFirstError (it shows its own error state; a failed later page only changes the footer).
//
// A list screen wires them like this (the exam list does the same):
//
//   footer_ = new PagedListFooter(this);            // placed under the rows, in the scroll area
//   footer_->followScroll(scrollArea);             // page as the list scrolls
//   loader_ = new PagedLoader(footer_, this);
//   loader_->setOnPage([this](const auto& docs, bool first) { if (first) clearRows(); addRows(docs); });
//   loader_->setOnFirstError([this](const QString&) { showErrorWithRetry(); });
//   loader_->setEndText([](int n) { return QString::number(n) + " payments"; });
//   loader_->start(PagedQuery(db.collection("orders").where("status", "pending").orderBy("createdAt", true)));
//
// and calls start() again with a new query when the filter or the search changes (a search the
// store cannot filter by equality is a PagedQuery with a match function).
//
// Threads: UI thread. The loader's pages resume only while the loader lives.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "app/services/paged_query.h"

class QAbstractScrollArea;
class QLabel;
class QPushButton;

namespace zel::ui {
class LinearProgress;
}

namespace zel::app {

class PagedListFooter : public QWidget {
  Q_OBJECT
 public:
  enum class State { hidden, more, loading, failed, end };

  explicit PagedListFooter(QWidget* parent = nullptr);

  State state() const { return state_; }
  void setHidden();
  void setMore();
  void setLoading();
  void setFailed();
  void setEnd(const QString& text);
  QString text() const;

  // Asks for the next page (loadMore) when `area` is scrolled near its end while the footer
  // offers more. Several areas may be followed; each stays followed while both live.
  void followScroll(QAbstractScrollArea* area);

 signals:
  void loadMore();

 private:
  void apply(State state, const QString& text);

  State state_ = State::hidden;
  QLabel* label_;
  QPushButton* button_;
  ui::LinearProgress* progress_;
};

class PagedLoader : public QObject {
  Q_OBJECT
 public:
  using Docs = std::vector<cloud::DocumentSnapshot>;
  using OnPage = std::function<void(const Docs& docs, bool first)>;
  using OnFirstError = std::function<void(const QString& errorText)>;

  // The footer (may be null in tests) follows the loader's state; its loadMore calls loadMore().
  explicit PagedLoader(PagedListFooter* footer, QObject* parent = nullptr);

  void setOnPage(OnPage onPage) { onPage_ = std::move(onPage); }
  void setOnFirstError(OnFirstError onError) { onFirstError_ = std::move(onError); }
  // The footer's text once the walk is complete, from the number of rows returned.
  void setEndText(std::function<QString(int returned)> endText) { endText_ = std::move(endText); }

  // A new walk; the pages of any earlier one are dropped.
  void start(PagedQuery query);
  // The next page of the current walk; ignored while one loads or after the end.
  void loadMore();

  bool isLoading() const { return query_ && query_->isLoading(); }
  bool atEnd() const { return query_ && query_->atEnd(); }
  bool firstPageLoaded() const { return firstLoaded_; }
  int returned() const { return query_ ? query_->returned() : 0; }

 signals:
  void pageLoaded();

 private:
  QCoro::Task<> run(std::shared_ptr<PagedQuery> query, int generation, bool first);
  void showState();

  QPointer<PagedListFooter> footer_;
  std::shared_ptr<PagedQuery> query_;
  int generation_ = 0;
  bool firstLoaded_ = false;
  bool failed_ = false;
  OnPage onPage_;
  OnFirstError onFirstError_;
  std::function<QString(int)> endText_;
};

}  // namespace zel::app
