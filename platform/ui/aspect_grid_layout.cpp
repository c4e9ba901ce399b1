#include "platform/ui/aspect_grid_layout.h"

#include <QWidget>
#include <algorithm>
#include <cmath>

namespace zel::ui {

AspectGridLayout::AspectGridLayout(int columns, double aspectRatio, int spacing, QWidget* parent)
    : QLayout(parent), columns_(std::max(1, columns)), ratio_(aspectRatio > 0 ? aspectRatio : 1.0) {
  setSpacing(spacing);
  setContentsMargins(0, 0, 0, 0);
}

AspectGridLayout::~AspectGridLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void AspectGridLayout::setColumns(int columns) {
  columns_ = std::max(1, columns);
  invalidate();
}

void AspectGridLayout::setAspectRatio(double ratio) {
  ratio_ = ratio > 0 ? ratio : 1.0;
  invalidate();
}

void AspectGridLayout::addItem(QLayoutItem* item) { items_.append(item); }
int AspectGridLayout::count() const { return static_cast<int>(items_.size()); }
QLayoutItem* AspectGridLayout::itemAt(int index) const { return items_.value(index); }

QLayoutItem* AspectGridLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  return items_.takeAt(index);
}

QSize AspectGridLayout::cellSize(int width) const {
  const QMargins m = contentsMargins();
  const int inner = std::max(0, width - m.left() - m.right());
  const int gap = std::max(0, spacing());
  const double cw = std::max(0.0, (inner - gap * (columns_ - 1)) / static_cast<double>(columns_));
  return {static_cast<int>(std::floor(cw)), static_cast<int>(std::floor(cw / ratio_))};
}

int AspectGridLayout::heightForWidth(int width) const {
  const int rows = (count() + columns_ - 1) / columns_;
  const QMargins m = contentsMargins();
  if (rows == 0) return m.top() + m.bottom();
  return m.top() + m.bottom() + rows * cellSize(width).height() + (rows - 1) * std::max(0, spacing());
}

QSize AspectGridLayout::minimumSize() const {
  const QMargins m = contentsMargins();
  return {m.left() + m.right() + columns_ * 40, heightForWidth(m.left() + m.right() + columns_ * 40)};
}

QSize AspectGridLayout::sizeHint() const {
  const int w = 600;
  return {w, heightForWidth(w)};
}

void AspectGridLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const QMargins m = contentsMargins();
  const QSize cell = cellSize(rect.width());
  const int gap = std::max(0, spacing());
  // Spread the rounding remainder so the last column ends at the right edge.
  const int inner = rect.width() - m.left() - m.right();
  for (int i = 0; i < count(); ++i) {
    const int r = i / columns_;
    const int c = i % columns_;
    const int x0 = m.left() + (inner - gap * (columns_ - 1)) * c / columns_ + gap * c;
    const int x1 = m.left() + (inner - gap * (columns_ - 1)) * (c + 1) / columns_ + gap * c;
    const int y = m.top() + r * (cell.height() + gap);
    items_[i]->setGeometry(QRect(rect.x() + x0, rect.y() + y, x1 - x0, cell.height()));
  }
}

}  // namespace zel::ui
