/*
 * Builds a card-styled frame holding a column of an icon tile, a big value, a muted label, an
 * optional elided caption and an optional proportional bar; three private widgets paint the tile,
 * the bar and the caption. A tappable card shows a pointing cursor, borders itself in its tint
 * while hovered, and runs its action on a left-button release inside its bounds.
 */
#include "app/widgets/common/stat_card.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "platform/ui/icons.h"

namespace zel::app {

namespace {

// The proportional bar: one part per positive count, the counts acting as flex factors.
class SplitBar : public QWidget {
 public:
  explicit SplitBar(std::vector<StatSegment> segments, QWidget* parent = nullptr)
      : QWidget(parent), segments_(std::move(segments)) {
    setObjectName(QStringLiteral("splitBar"));
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF r = rect();
    QPainterPath clip;
    clip.addRoundedRect(r, 3, 3);
    // The clip rounds both ends of the bar with radius 3, half its 6 px height.
    p.setClipPath(clip);
    long long total = 0;
    // Negative counts count as zero; the sum is kept in long long so many large counts cannot
    // overflow int.
    for (const auto& s : segments_) total += std::max(0, s.count);
    if (total == 0) {
      p.fillRect(r, ui::withOpacity(AppTheme::light().colors().primary, 0.12));
      return;
    }
    // Cumulative edges, so the parts always meet and end exactly at the right edge.
    long long before = 0;
    for (const auto& s : segments_) {
      if (s.count <= 0) continue;
      const double x0 = r.width() * static_cast<double>(before) / static_cast<double>(total);
      before += s.count;
      // For width 100 and counts 1, 1, 1 the edges 0, 33.3, 66.7, 100 round to 0, 33, 67, 100, so
      // the parts are 33, 34 and 33 px with no gap.
      const double x1 = r.width() * static_cast<double>(before) / static_cast<double>(total);
      p.fillRect(QRectF(std::round(x0), r.top(), std::round(x1) - std::round(x0), r.height()), s.color);
    }
  }

 private:
  std::vector<StatSegment> segments_;
};

// The icon on a square tile of its tint.
class IconTile : public QWidget {
 public:
  IconTile(const QString& icon, const QColor& tint, QWidget* parent = nullptr)
      : QWidget(parent), icon_(icon), tint_(tint) {
    setObjectName(QStringLiteral("iconTile"));
    setFixedSize(40, 40);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // A 12 % tint tile with radius 10, and the outlined icon drawn at 22 px in the full tint.
    p.setBrush(ui::withOpacity(tint_, 0.12));
    p.drawRoundedRect(QRectF(rect()), 10, 10);
    ui::Icons::paint(p, QRectF(rect()), ui::Icons::outlined(icon_), tint_, 22);
  }

 private:
  QString icon_;
  QColor tint_;
};

class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    // Elides against the current width, so a long caption ends in an ellipsis rather than wrapping
    // or being cut mid-letter.
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
               fontMetrics().elidedText(text(), Qt::ElideRight, width()));
  }
  // A zero minimum width lets the layout make the caption narrower than its text, so a long
  // caption cannot widen the card.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
};

}  // namespace

StatCard::StatCard(const QString& label, const QString& value, const QString& icon, std::optional<QColor> tint,
                   std::function<void()> onTap, std::optional<QString> caption,
                   std::optional<std::vector<StatSegment>> segments, QWidget* parent)
    : QFrame(parent), tint_(tint.value_or(AppTheme::light().colors().primary)), onTap_(std::move(onTap)) {
  setObjectName(QStringLiteral("statCard"));
  setProperty("card", true);
  if (onTap_) setCursor(Qt::PointingHandCursor);
  const auto& theme = AppTheme::light();
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(16, 16, 16, 16);
  col->setSpacing(0);
  col->addWidget(new IconTile(icon, tint_), 0, Qt::AlignLeft);
  col->addSpacing(12);

  auto* valueLabel = new QLabel(value);
  valueLabel->setObjectName(QStringLiteral("value"));
  QFont big = theme.font(TextStyle::headlineSmall);
  big.setWeight(QFont::ExtraBold);
  valueLabel->setFont(big);
  valueLabel->setStyleSheet(QStringLiteral("color: %1;").arg(theme.colors().onSurface.name()));
  col->addWidget(valueLabel);
  col->addSpacing(2);

  auto* labelLabel = new QLabel(label);
  labelLabel->setObjectName(QStringLiteral("label"));
  AppTheme::style(labelLabel, TextStyle::bodySmall);
  labelLabel->setProperty("tone", QStringLiteral("muted"));
  col->addWidget(labelLabel);

  if (caption) {
    auto* cap = new ElidedLabel(*caption);
    cap->setObjectName(QStringLiteral("caption"));
    cap->setFont(theme.font(TextStyle::bodySmall));
    QPalette pal = cap->palette();
    // The caption uses onSurface at 80 % opacity, set through the palette that the paint override
    // reads.
    pal.setColor(QPalette::WindowText, ui::withOpacity(theme.colors().onSurface, 0.8));
    cap->setPalette(pal);
    col->addSpacing(2);
    col->addWidget(cap);
  }
  if (segments) {
    col->addSpacing(10);
    col->addWidget(new SplitBar(*segments));
  }
  col->addStretch(1);
}

void StatCard::mouseReleaseEvent(QMouseEvent* e) {
  // A press dragged out of the card and released outside does not tap, and other buttons fall
  // through to QFrame.
  if (onTap_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
    auto tap = onTap_;  // the action may delete this card
    tap();
    return;
  }
  QFrame::mouseReleaseEvent(e);
}

void StatCard::enterEvent(QEnterEvent* e) {
  // The hover border is this card's own style sheet, so leaving clears it with an empty sheet;
  // cards without an action are left unstyled.
  if (onTap_) setStyleSheet(QStringLiteral("QFrame#statCard { border-color: %1; }").arg(tint_.name()));
  QFrame::enterEvent(e);
}

void StatCard::leaveEvent(QEvent* e) {
  if (onTap_) setStyleSheet(QString());
  QFrame::leaveEvent(e);
}

}  // namespace zel::app
