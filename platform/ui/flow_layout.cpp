/*
 * Places visible items left to right at their size hints, and wraps to a new line when the next
 * item would cross the right edge. arrange() both places the items, from setGeometry, and measures
 * them, from heightForWidth, so the height reported for a width is the height the items then take.
 * The layout deletes any items it still holds when it is destroyed.
 */
#include "platform/ui/flow_layout.h"

#include <QWidget>
#include <algorithm>

namespace zel::ui {

FlowLayout::FlowLayout(QWidget* parent, int hSpacing, int vSpacing)
    : QLayout(parent), hSpacing_(hSpacing), vSpacing_(vSpacing) {
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }
int FlowLayout::count() const { return static_cast<int>(items_.size()); }
QLayoutItem* FlowLayout::itemAt(int index) const { return items_.value(index); }

QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  return items_.takeAt(index);
}

int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

// A line may hold a single item, so the minimum is the largest item minimum, not their sum.
QSize FlowLayout::minimumSize() const {
  QSize size;
  for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
  // One line of everything; the real height comes from heightForWidth.
  int w = 0;
  int h = 0;
  for (const QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize s = item->sizeHint();
    w += s.width() + (w > 0 ? hSpacing_ : 0);
    h = std::max(h, s.height());
  }
  const QMargins m = contentsMargins();
  return {w + m.left() + m.right(), h + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
  const QMargins m = contentsMargins();
  const QRect area = rect.marginsRemoved(m);
  int x = area.x();
  int y = area.y();
  int lineHeight = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    // An item wider than the area is cut to that width, and to at least 1 pixel.
    const QSize s = item->sizeHint().boundedTo(QSize(std::max(1, area.width()), QWIDGETSIZE_MAX));
    // This wraps only after a line's first item. For example, with width 100, spacing 8 and items
    // 60 wide, the second item starts at x 68, and 128 > 100 sends it to the next line.
    if (x > area.x() && x + s.width() > area.x() + area.width()) {
      x = area.x();
      y += lineHeight + vSpacing_;
      lineHeight = 0;
    }
    if (apply) item->setGeometry(QRect(QPoint(x, y), s));
    x += s.width() + hSpacing_;
    lineHeight = std::max(lineHeight, s.height());
  }
  return y + lineHeight - rect.y() + m.bottom();
}

}  // namespace zel::ui
