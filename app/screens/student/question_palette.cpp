/*
 * Keeps one numbered chip button per question in a fixed-height strip that scrolls sideways
 * without visible scroll bars. setChips grows or shrinks the chip list to the length of
 * `answered`, reusing the buttons it already has, then restyles every chip from the answered,
 * marked and current flags. ensureChipVisible scrolls to the offset targetOffset works out,
 * animated when motion is enabled. A click on a chip comes back out as chipClicked with that
 * chip's zero-based index.
 */
#include "app/screens/student/question_palette.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>
#include <algorithm>

#include "app/core/theme.h"
#include "platform/ui/motion.h"

namespace zel::app {

QuestionPalette::QuestionPalette(QWidget* parent) : QScrollArea(parent) {
  setObjectName(QStringLiteral("questionPalette"));
  setFixedHeight(44);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The strip keeps its own width rather than the viewport's, so a long row overflows and can
  // scroll; the adjustSize call at the end of setChips sets that width.
  setWidgetResizable(false);
  strip_ = new QWidget;
  row_ = new QHBoxLayout(strip_);
  row_->setContentsMargins(0, 2, 0, 2);
  row_->setSpacing(kGap);
  setWidget(strip_);
}

void QuestionPalette::setChips(const QList<bool>& answered, const QList<bool>& marked, int current) {
  const auto& c = AppTheme::light().colors();
  while (chips_.size() > answered.size()) delete chips_.takeLast();
  while (chips_.size() < answered.size()) {
    const int index = int(chips_.size());
    auto* b = new QPushButton(QString::number(index + 1), strip_);
    b->setObjectName(QStringLiteral("paletteChip%1").arg(index));
    b->setFixedSize(kChipWidth, 36);
    b->setCursor(Qt::PointingHandCursor);
    // The index is captured by value when the chip is made; chips are only ever removed from the
    // end, so this captured index always matches the chip's place and label.
    connect(b, &QPushButton::clicked, this, [this, index] { emit chipClicked(index); });
    row_->addWidget(b);
    chips_.append(b);
  }
  for (int i = 0; i < chips_.size(); ++i) {
    QColor fill = c.surfaceContainerHighest;
    QColor text = c.onSurface;
    if (answered[i]) {
      fill = AppColors::blue;
      text = Qt::white;
    } else if (marked.value(i)) {
      fill = AppColors::amber;
      text = Qt::white;
    }
    const QString border = i == current ? AppColors::navy.name() : QStringLiteral("transparent");
    chips_[i]->setProperty("answered", answered[i]);
    chips_[i]->setProperty("marked", marked.value(i));
    chips_[i]->setProperty("current", i == current);
    chips_[i]->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 2px solid %3;"
                                            " border-radius: 10px; padding: 0; font-weight: 600; min-height: 36px; max-height: 36px; }")
                                 .arg(fill.name(), text.name(), border));
  }
  strip_->adjustSize();
}

int QuestionPalette::targetOffset(int index) const {
  const int step = kChipWidth + kGap;
  // Centres the chip's midpoint in the viewport. With step 46, index 10 and a 300-pixel viewport:
  // 460 + 23 - 150 = 333, then clamped to between 0 and the scroll bar's maximum; early chips
  // clamp to 0.
  const int target = index * step + step / 2 - viewport()->width() / 2;
  return std::clamp(target, 0, std::max(0, horizontalScrollBar()->maximum()));
}

void QuestionPalette::ensureChipVisible(int index) {
  const int target = targetOffset(index);
  // A non-positive duration makes the scroll jump straight to the target instead of animating.
  const int ms = ui::Motion::duration(220);
  if (ms <= 0) {
    horizontalScrollBar()->setValue(target);
    return;
  }
  auto* anim = new QPropertyAnimation(horizontalScrollBar(), "value", this);
  anim->setDuration(ms);
  anim->setEasingCurve(QEasingCurve::OutCubic);
  anim->setEndValue(target);
  // The animation is a child of the palette and deletes itself once it stops.
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace zel::app
