#include "app/widgets/common/lazy_card_list.h"

#include <QHash>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace zel::app {

namespace {
// Within this many pixels of the end, the next page is built.
constexpr int kNearEndPx = 900;
}  // namespace

LazyCardList::LazyCardList(int spacing, int pageSize, QWidget* parent)
    : QWidget(parent), pageSize_(std::max(1, pageSize)), wanted_(std::max(1, pageSize)) {
  setObjectName(QStringLiteral("lazyCardList"));
  col_ = new QVBoxLayout(this);
  col_->setContentsMargins(0, 0, 0, 0);
  col_->setSpacing(spacing);
}

QWidget* LazyCardList::cardAt(int index) const {
  if (index < 0 || index >= builtCount()) return nullptr;
  return cards_[size_t(index)].widget;
}

void LazyCardList::setItems(std::vector<Item> items) {
  items_ = std::move(items);
  place(std::max(wanted_, builtCount() == 0 ? pageSize_ : 0));
}

void LazyCardList::showMore() { place(builtCount() + pageSize_); }

void LazyCardList::place(int wanted) {
  wanted_ = std::max(pageSize_, wanted);
  const int n = std::min<int>(wanted_, int(items_.size()));
  QHash<QString, Card> old;
  old.reserve(qsizetype(cards_.size()));
  for (Card& c : cards_) old.insert(c.key, std::move(c));
  std::vector<Card> next;
  next.reserve(size_t(n));
  bool order = true;
  for (int i = 0; i < n; ++i) {
    const Item& item = items_[size_t(i)];
    auto it = old.find(item.key);
    if (it != old.end() && it->widget && it->value && item.same(it->value.get(), item.value.get())) {
      next.push_back(std::move(*it));
      old.erase(it);
    } else {
      if (it != old.end()) ++rebuilds_;
      Card c{item.key, item.value, item.build()};
      ++builds_;
      next.push_back(std::move(c));
    }
    if (col_->itemAt(i) == nullptr || col_->itemAt(i)->widget() != next.back().widget.data()) order = false;
  }
  for (Card& gone : old) {
    if (!gone.widget) continue;
    // Out of the tree at once, so lookups see only the cards shown; deleted later because the
    // card may be running the click that caused the change.
    gone.widget->hide();
    col_->removeWidget(gone.widget);
    gone.widget->setParent(nullptr);
    gone.widget->deleteLater();
  }
  if (!order || col_->count() != n) {
    // Moving a widget within its own layout keeps its parent, so nothing is polished again.
    for (const Card& c : next) col_->removeWidget(c.widget);
    for (const Card& c : next) {
      col_->addWidget(c.widget);
      c.widget->show();
    }
  }
  cards_ = std::move(next);
  attachScroll();
  queueCheck();
}

void LazyCardList::queueCheck() {
  if (checkQueued_) return;
  checkQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    checkQueued_ = false;
    checkNearEnd();
  });
}

void LazyCardList::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // The cards built last are laid out now; a list shorter than its scroll area changes no
  // scroll range, so the list asks itself whether to build more.
  queueCheck();
}

void LazyCardList::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  attachScroll();
  checkNearEnd();
}

void LazyCardList::attachScroll() {
  if (scroll_) return;
  for (QWidget* p = parentWidget(); p; p = p->parentWidget()) {
    if (auto* area = qobject_cast<QScrollArea*>(p)) {
      scroll_ = area;
      QScrollBar* bar = area->verticalScrollBar();
      connect(bar, &QScrollBar::valueChanged, this, [this] { checkNearEnd(); });
      connect(bar, &QScrollBar::rangeChanged, this, [this] { checkNearEnd(); });
      return;
    }
  }
}

void LazyCardList::checkNearEnd() {
  if (!isVisible() || !scroll_) return;
  // Until the cards built last are laid out, the list is shorter than it will be; the scroll
  // range changes once they are, and that asks again.
  const int settled = col_->hasHeightForWidth() ? col_->totalHeightForWidth(width()) : col_->totalSizeHint().height();
  if (height() < settled) return;
  // The bottom of the built cards, in the scroll area's viewport.
  const QWidget* viewport = scroll_->viewport();
  const int bottom = mapTo(scroll_->widget(), QPoint(0, height())).y() - scroll_->verticalScrollBar()->value();
  if (bottom - viewport->height() > kNearEndPx) return;
  if (builtCount() < int(items_.size())) {
    showMore();
  } else {
    emit nearEnd();
  }
}

}  // namespace zel::app
