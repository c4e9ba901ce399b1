#pragma once
// The rows of an admin list that is live at the top and complete underneath.
//
// The top is the provider's live window (the newest documents, at most `windowLimit`): it
// follows the store, so a verified order or a blocked student moves at once. When that window
// is full there may be older documents: a PagedLoader walks the list's query from the top
// and keeps those the screen's filter matches and the window does not hold, page by page
// ("Load more", or as the list scrolls). The filter carries the screen's tab, chips and search,
// so a search reaches every document in the store, not only those loaded so far.
//
// Older rows are read once; after an action on one, refresh(id) reads that document again (a
// deleted one leaves the list). Rows whose model cannot be read from their document are left
// out. A failed older page keeps the rows shown and turns the footer to Retry.
// Threads: UI thread.
#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/services/paged_query.h"
#include "app/widgets/admin/paged_list.h"
#include "platform/base/task.h"
#include "platform/cloud/firestore.h"

namespace zel::app {

template <typename Model>
class LivePagedRows {
 public:
  using Filter = std::function<bool(const Model&)>;

  // `loader` belongs to the screen; `changed` runs whenever rows() may read differently.
  LivePagedRows(PagedLoader* loader, PagedListFooter* footer, int windowLimit, std::function<void()> changed)
      : loader_(loader),
        footer_(footer),
        windowLimit_(windowLimit),
        changed_(std::move(changed)),
        state_(std::make_shared<Shared>()) {
    std::weak_ptr<Shared> weak = state_;
    loader_->setOnPage([this, weak](const PagedLoader::Docs& docs, bool first) {
      if (weak.expired() || !walking_) return;
      if (first) older_.clear();
      for (const auto& doc : docs) {
        if (auto m = read(doc)) older_.append(*m);
      }
      changed_();
    });
    // A first older page that fails leaves the live rows and offers Retry, which walks again.
    loader_->setOnFirstError([this, weak](const QString&) {
      if (weak.expired() || !walking_) return;
      walkFailed_ = true;
      if (footer_) footer_->setFailed();
    });
    if (footer_) {
      QObject::connect(footer_, &PagedListFooter::loadMore, loader_, [this, weak] {
        if (!weak.expired() && walking_ && walkFailed_) startWalk();
      });
    }
  }

  // The live window as the provider delivered it.
  void setLive(const QList<Model>& live) {
    live_ = live;
    state_->liveIds.clear();
    for (const auto& m : live_) state_->liveIds.insert(m.id);
    const bool full = windowFull();
    if (full && !walking_ && query_) startWalk();
    if (!full && walking_) stopWalk();
    changed_();
  }

  // The list's query (ordered, no limit) and the screen's filter; a new walk when the window
  // is full.
  void setWalk(cloud::Query query, Filter filter) {
    query_ = std::move(query);
    filter_ = std::move(filter);
    state_->filter = filter_;
    if (windowFull()) {
      startWalk();
    } else {
      stopWalk();
    }
    changed_();
  }

  // A window that grows (a list that keeps its loaded rows live) takes its new size here,
  // before the wider window's first delivery.
  void setWindowLimit(int limit) { windowLimit_ = limit; }
  int windowLimit() const { return windowLimit_; }
  // The documents held, whatever the filter: the window and the older rows it does not hold.
  int heldCount() const {
    int n = static_cast<int>(live_.size());
    for (const auto& m : older_) n += state_->liveIds.contains(m.id) ? 0 : 1;
    return n;
  }

  bool windowFull() const { return live_.size() >= windowLimit_; }
  bool walking() const { return walking_; }
  int olderCount() const { return static_cast<int>(older_.size()); }

  // Live rows the filter keeps, then the older ones the window does not hold.
  QList<Model> rows() const {
    QList<Model> out;
    for (const auto& m : live_) {
      if (!filter_ || filter_(m)) out.append(m);
    }
    for (const auto& m : older_) {
      if (!state_->liveIds.contains(m.id) && (!filter_ || filter_(m))) out.append(m);
    }
    return out;
  }

  // Reads an older row again after an action on it.
  void refresh(const QString& collection, const QString& id) {
    bool held = false;
    for (const auto& m : older_) held = held || m.id == id;
    if (!held || id.contains(QLatin1Char('/'))) return;
    spawn(reread(state_, this, cloud::Firestore::instance().collection(collection).doc(id)), "admin list: refresh");
  }

 private:
  struct Shared {
    QSet<QString> liveIds;
    Filter filter;
  };

  static std::optional<Model> read(const cloud::DocumentSnapshot& doc) {
    try {
      return Model::fromDoc(doc.id(), doc.data());
    } catch (...) {
      return std::nullopt;
    }
  }

  void startWalk() {
    walking_ = true;
    walkFailed_ = false;
    older_.clear();
    std::weak_ptr<Shared> weak = state_;
    PagedQuery::Match match = [weak](const cloud::DocumentSnapshot& doc) {
      auto shared = weak.lock();
      if (!shared || shared->liveIds.contains(doc.id())) return false;
      const auto m = read(doc);
      return m && (!shared->filter || shared->filter(*m));
    };
    loader_->start(PagedQuery(*query_, PagedQuery::kDefaultPageSize, std::move(match)));
  }

  // The window holds everything: no older rows, no footer; a page still on its way is dropped.
  void stopWalk() {
    walking_ = false;
    older_.clear();
    if (footer_) footer_->setHidden();
  }

  static QCoro::Task<> reread(std::shared_ptr<Shared> keep, LivePagedRows* self, cloud::DocumentReference ref) {
    std::weak_ptr<Shared> weak = keep;
    keep.reset();
    std::optional<cloud::DocumentSnapshot> snap;
    try {
      cloud::DocumentSnapshot got = co_await ref.get();
      snap = std::move(got);
    } catch (...) {
      co_return;
    }
    if (weak.expired()) co_return;
    const QString id = ref.id();
    for (qsizetype i = 0; i < self->older_.size(); ++i) {
      if (self->older_[i].id != id) continue;
      std::optional<Model> fresh = snap->exists() ? read(*snap) : std::nullopt;
      if (fresh) {
        self->older_[i] = *fresh;
      } else {
        self->older_.removeAt(i);
      }
      break;
    }
    self->changed_();
  }

  PagedLoader* loader_;
  QPointer<PagedListFooter> footer_;
  int windowLimit_;
  std::function<void()> changed_;
  std::shared_ptr<Shared> state_;
  QList<Model> live_;
  QList<Model> older_;
  std::optional<cloud::Query> query_;
  Filter filter_;
  bool walking_ = false;
  bool walkFailed_ = false;
};

}  // namespace zel::app
