/*
 * Lays items out in a grid of equal cells, taking the column count and width-to-height ratio from
 * shapeAt for the width in question. Size queries derive everything from that width and change no
 * state. Only setGeometry records the shape it used, in applied_. The setters change fixed_ and
 * invalidate the layout.
 */
#include "platform/ui/aspect_grid_layout.h"

#include <QWidget>
#include <algorithm>
#include <cmath>

namespace zel::ui {

namespace {
// Clamps columns to at least 1 and replaces a non-positive ratio with 1.0, so dividing by columns
// or ratio never meets zero.
AspectGridLayout::Shape clean(int columns, double ratio) { return {std::max(1, columns), ratio > 0 ? ratio : 1.0}; }
}  // namespace

AspectGridLayout::AspectGridLayout(int columns, double aspectRatio, int spacing, QWidget* parent)
    : QLayout(parent), fixed_(clean(columns, aspectRatio)), applied_(fixed_) {
  setSpacing(spacing);
  setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items and deletes each remaining one; takeAt returns null once the list is
// empty, which ends the loop.
AspectGridLayout::~AspectGridLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void AspectGridLayout::setColumns(int columns) {
  fixed_.columns = std::max(1, columns);
  applied_ = fixed_;
  invalidate();
}

void AspectGridLayout::setAspectRatio(double ratio) {
  fixed_.ratio = ratio > 0 ? ratio : 1.0;
  applied_ = fixed_;
  invalidate();
}

AspectGridLayout::Shape AspectGridLayout::shapeAt(int) const { return fixed_; }

void AspectGridLayout::addItem(QLayoutItem* item) { items_.append(item); }
int AspectGridLayout::count() const { return static_cast<int>(items_.size()); }
QLayoutItem* AspectGridLayout::itemAt(int index) const { return items_.value(index); }

QLayoutItem* AspectGridLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  return items_.takeAt(index);
}

QSize AspectGridLayout::cellSize(int width, const QMargins& m, int gap, Shape shape) {
  const int inner = std::max(0, width - m.left() - m.right());
  // Example: inner 600, gap 12 and 3 columns give (600 - 24) / 3 = 192 wide; ratio 1.5 then gives
  // 128 high.
  const double cw = std::max(0.0, (inner - gap * (shape.columns - 1)) / static_cast<double>(shape.columns));
  return {static_cast<int>(std::floor(cw)), static_cast<int>(std::floor(cw / shape.ratio))};
}

QSize AspectGridLayout::cellSize(int width) const {
  return cellSize(width, contentsMargins(), std::max(0, spacing()), shapeAt(width));
}

int AspectGridLayout::heightForWidth(int width) const {
  const Shape shape = shapeAt(width);
  // Ceiling division: 7 items in 3 columns give 3 rows.
  const int rows = (count() + shape.columns - 1) / shape.columns;
  const QMargins m = contentsMargins();
  if (rows == 0) return m.top() + m.bottom();
  const int gap = std::max(0, spacing());
  return m.top() + m.bottom() + rows * cellSize(width, m, gap, shape).height() + (rows - 1) * gap;
}

QSize AspectGridLayout::minimumSize() const {
  // Measured in the shape of the narrowest width, so the answer never depends on the last pass.
  const QMargins m = contentsMargins();
  // Allows 40 pixels per column: with no margins and 3 columns at shapeAt(0), the width is 120.
  const int w = m.left() + m.right() + shapeAt(0).columns * 40;
  return {w, heightForWidth(w)};
}

QSize AspectGridLayout::sizeHint() const {
  const int w = 600;
  return {w, heightForWidth(w)};
}

void AspectGridLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const QMargins m = contentsMargins();
  const int gap = std::max(0, spacing());
  // Recorded, not applied through invalidate(): this is the pass that lays the cells out.
  applied_ = shapeAt(rect.width());
  const int columns = applied_.columns;
  const QSize cell = cellSize(rect.width(), m, gap, applied_);
  // Spread the rounding remainder so the last column ends at the right edge.
  const int inner = rect.width() - m.left() - m.right();
  for (int i = 0; i < count(); ++i) {
    const int r = i / columns;
    const int c = i % columns;
    // Column edges come from integer division of the shared width, so cells may differ by a pixel:
    // inner 100, gap 0 and 3 columns give edges 0, 33, 66, 100.
    const int x0 = m.left() + (inner - gap * (columns - 1)) * c / columns + gap * c;
    const int x1 = m.left() + (inner - gap * (columns - 1)) * (c + 1) / columns + gap * c;
    // Rows use the floored cell height from cellSize, so the total height matches what
    // heightForWidth reported.
    const int y = m.top() + r * (cell.height() + gap);
    items_[i]->setGeometry(QRect(rect.x() + x0, rect.y() + y, x1 - x0, cell.height()));
  }
}

}  // namespace zel::ui
