/*
 * Builds placeholder widgets: PulseBox blocks in the theme's highest surface container colour,
 * which SkeletonList arranges into card frames.
 */
#include "app/widgets/common/skeleton.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/core/theme.h"

namespace zel::app {

namespace {
QColor skeletonColor() {
  const auto& c = AppTheme::light().colors();
  // Falls back to the plain surface colour when the theme leaves that colour unset.
  return c.surfaceContainerHighest.isValid() ? c.surfaceContainerHighest : c.surface;
}
}  // namespace

SkeletonBox::SkeletonBox(int width, int height, std::optional<double> radius, QWidget* parent)
    : ui::PulseBox(skeletonColor(), radius.value_or(8.0), 0.35, 0.75, 600, parent) {
  setObjectName(QStringLiteral("skeletonBox"));
  setFixedHeight(height);
  // Any negative width, not only -1, takes the available width at a fixed height.
  if (width >= 0) {
    setFixedWidth(width);
  } else {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
}

SkeletonList::SkeletonList(int count, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("skeletonList"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(16, 8, 16, 8);
  col->setSpacing(12);
  for (int i = 0; i < count; ++i) {
    auto* card = new QFrame;
    card->setProperty("card", true);
    card->setObjectName(QStringLiteral("skeletonCard"));
    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(16, 16, 16, 16);
    inner->setSpacing(10);
    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    top->addWidget(new SkeletonBox(-1, 18));
    // Radius 11 on a height of 22 gives a fully rounded pill.
    top->addWidget(new SkeletonBox(72, 22, 11.0));
    inner->addLayout(top);
    inner->addWidget(new SkeletonBox(-1, 12));
    auto* shortRow = new QHBoxLayout;
    shortRow->setSpacing(0);
    // Stretch 6 against 4 makes this last line about 60 % of the card's width.
    shortRow->addWidget(new SkeletonBox(-1, 12), 6);
    shortRow->addStretch(4);
    inner->addLayout(shortRow);
    col->addWidget(card);
  }
  // Keeps the cards packed at the top when the list is taller than they are; a count of zero or
  // less leaves only this stretch.
  col->addStretch(1);
}

}  // namespace zel::app
