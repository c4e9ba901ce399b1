#include "app/services/paged_query.h"

#include <algorithm>
#include <stdexcept>

#include "platform/base/errors.h"

namespace zel::app {

namespace {
// How many vanished cursor documents next() steps back over before it starts the walk again
// from the top: a handful covers the usual deletion of the last rows a screen showed.
constexpr int kStepBackLimit = 8;
}  // namespace

PagedQuery::PagedQuery(cloud::Query query, int pageSize, Match match, int scanSize)
    : query_(std::move(query)),
      pageSize_(std::max(1, pageSize)),
      match_(std::move(match)),
      scanSize_(std::max(1, scanSize)) {}

void PagedQuery::reset() {
  trail_.clear();
  seen_.clear();
  pending_.clear();
  pendingIds_.clear();
  scanned_ = 0;
  storeEnd_ = false;
  atEnd_ = false;
}

QCoro::Task<cloud::QuerySnapshot> PagedQuery::readAfterCursor(int size) {
  int steppedBack = 0;
  for (;;) {
    cloud::Query q = query_.limit(size);
    if (!trail_.empty()) q = q.startAfterDocument(trail_.back());
    try {
      cloud::QuerySnapshot snap = co_await q.get();
      co_return snap;
    } catch (const CloudException& e) {
      // Only a vanished cursor is worked around; every other failure (and a refusal of the
      // cursor-less query itself) goes to the caller.
      if (e.code() != QLatin1String("invalid-argument") || trail_.empty()) throw;
    }
    if (++steppedBack > kStepBackLimit) {
      trail_.clear();
    } else {
      trail_.pop_back();
    }
  }
}

QCoro::Task<std::vector<cloud::DocumentSnapshot>> PagedQuery::next() {
  if (loading_) throw std::logic_error("PagedQuery::next while a page is loading");
  loading_ = true;
  struct Done {
    bool* flag;
    ~Done() { *flag = false; }
  } done{&loading_};

  // Matches read past the last page wait in pending_, so a failed read loses none of them.
  while (static_cast<int>(pending_.size()) < pageSize_ && !storeEnd_) {
    const int want = match_ ? scanSize_ : pageSize_ - static_cast<int>(pending_.size());
    const cloud::QuerySnapshot snap = co_await readAfterCursor(want);
    for (const cloud::DocumentSnapshot& doc : snap.docs()) {
      const QString id = doc.id();
      trail_.push_back(id);
      ++scanned_;
      if (seen_.count(id) || pendingIds_.count(id)) continue;
      if (match_ && !match_(doc)) continue;
      pending_.push_back(doc);
      pendingIds_.insert(id);
    }
    if (static_cast<int>(snap.size()) < want) storeEnd_ = true;
  }

  const size_t n = std::min(pending_.size(), static_cast<size_t>(pageSize_));
  std::vector<cloud::DocumentSnapshot> page(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  for (const auto& doc : page) {
    const QString id = doc.id();
    pendingIds_.erase(id);
    seen_.insert(id);
  }
  atEnd_ = storeEnd_ && pending_.empty();
  co_return page;
}

QCoro::Task<std::vector<cloud::DocumentSnapshot>> PagedQuery::rest() {
  std::vector<cloud::DocumentSnapshot> all;
  while (!atEnd_) {
    std::vector<cloud::DocumentSnapshot> page = co_await next();
    all.insert(all.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  }
  co_return all;
}

}  // namespace zel::app
