#pragma once
// Walks every document of one query, a page at a time, with start-after cursors, so that the
// admin lists reach all their documents however many there are (orders by status, profiles,
// an exam's attempts, exams by folder or title).
//
// Protocol: next() reads the documents after the last one read and returns at most pageSize
// of them; atEnd() turns true once the store has nothing after them. With a match function,
// next() keeps reading store pages (of the scan size) until it has pageSize matches or the
// query is exhausted: that is how a search that the store cannot express as an equality
// filter (a title containing some text) still asks the store and sees every document, not
// only the ones a screen has already loaded. The search's cost is one walk of the query,
// spread over the pages the user asks for.
//
// Documents deleted between pages: a cursor whose document is gone is refused by the store,
// so next() steps back to the previous document read and, when every one of them is gone,
// starts the walk again from the top; documents already returned are skipped by id, so
// nothing is returned twice and nothing after the cursor is lost. A document that moves in
// the ordering while the walk runs may be missed or met once more (skipped by id) — as in
// any paged reading of a changing list; reset() and walk again for an exact picture.
//
// Errors: a failed read throws what the database client threw (CloudException); the walk
// stays where it was, so calling next() again retries the same page.
// Threads: UI thread; one next() at a time (a second call while one runs throws
// std::logic_error).
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <set>
#include <vector>

#include "platform/cloud/firestore.h"

namespace zel::app {

class PagedQuery {
 public:
  using Match = std::function<bool(const cloud::DocumentSnapshot&)>;

  // The query must carry its ordering (documents without the ordered field take no part) and
  // no limit of its own. pageSize ≥ 1; scanSize is the store page of a matched walk (≥ 1).
  explicit PagedQuery(cloud::Query query, int pageSize = kDefaultPageSize, Match match = {},
                      int scanSize = kDefaultScanSize);

  QCoro::Task<std::vector<cloud::DocumentSnapshot>> next();
  // The whole rest of the walk (benchmarks, exports); the same rules as next().
  QCoro::Task<std::vector<cloud::DocumentSnapshot>> rest();

  bool atEnd() const { return atEnd_; }
  bool isLoading() const { return loading_; }
  // Documents returned so far / documents read from the store so far.
  int returned() const { return static_cast<int>(seen_.size()); }
  int64_t scanned() const { return scanned_; }
  int pageSize() const { return pageSize_; }
  // Back to the top; the next next() starts the walk again.
  void reset();

  static constexpr int kDefaultPageSize = 50;
  static constexpr int kDefaultScanSize = 400;

 private:
  QCoro::Task<cloud::QuerySnapshot> readAfterCursor(int size);

  cloud::Query query_;
  int pageSize_;
  Match match_;
  int scanSize_;
  std::vector<QString> trail_;  // ids read, the last one is the cursor (kept to step back)
  std::set<QString> seen_;      // ids returned
  std::vector<cloud::DocumentSnapshot> pending_;  // matches read but not returned yet
  std::set<QString> pendingIds_;
  int64_t scanned_ = 0;
  bool storeEnd_ = false;  // the store has nothing after the cursor
  bool atEnd_ = false;
  bool loading_ = false;
};

}  // namespace zel::app
