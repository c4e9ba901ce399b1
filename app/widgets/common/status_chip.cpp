/*
 * Maps status words to a label and colour through a fixed table, and draws them, like score
 * summaries, as pills: the colour at 12 % behind text darkened by readableOnTint. PillBase sizes
 * and paints the pill; StatusChip and ScoreBadge only compute its text and colour.
 */
#include "app/widgets/common/status_chip.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>

#include "app/core/rounding.h"
#include "app/core/theme.h"
#include "app/core/utils.h"

namespace zel::app {

namespace {
struct StatusRow {
  const char* word;
  const char* label;
  QColor color;
};

const std::vector<StatusRow>& statusTable() {
  // Built once on first use; lookups scan it in order and match the word exactly.
  static const std::vector<StatusRow> rows = {
      {"published", "Published", AppColors::green}, {"draft", "Draft", AppColors::amber},
      {"closed", "Closed", AppColors::grey},        {"in_progress", "In Progress", AppColors::amber},
      {"submitted", "Submitted", AppColors::blue},  {"pending", "Pending", AppColors::amber},
      {"verified", "Verified", AppColors::green},   {"rejected", "Rejected", AppColors::red},
  };
  return rows;
}

const StatusRow* findStatus(const QString& word) {
  for (const auto& row : statusTable()) {
    if (word == QLatin1String(row.word)) return &row;
  }
  return nullptr;
}

QFont pillFont() {
  QFont f(QString::fromLatin1(AppTheme::fontFamily));
  f.setPixelSize(12);
  f.setWeight(QFont::DemiBold);
  return f;
}

constexpr int kPadX = 10;
constexpr int kPadY = 4;
}  // namespace

QColor readableOnTint(const QColor& color) {
  const QColor hsl = color.toHsl();
  // Light colours are pulled well down: lightness 0.6 becomes 0.32, 0.5 becomes 0.36, and anything
  // at 0.45 or below keeps its lightness; hue, saturation and alpha are kept.
  double l = hsl.lightnessF();
  if (l > 0.55) {
    l = 0.32;
  } else if (l > 0.45) {
    l = 0.36;
  }
  l = std::clamp(l, 0.0, 0.5);
  return QColor::fromHslF(hsl.hslHueF(), hsl.hslSaturationF(), l, hsl.alphaF());
}

QString statusLabel(const QString& word) {
  const StatusRow* row = findStatus(word);
  return row ? QString::fromLatin1(row->label) : word;
}

QColor statusColor(const QString& word) {
  const StatusRow* row = findStatus(word);
  return row ? row->color : AppTheme::light().colors().primary;
}

PillBase::PillBase(QString text, QColor color, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), color_(std::move(color)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAttribute(Qt::WA_TranslucentBackground);
  setAccessibleName(text_);
}

QSize PillBase::sizeHint() const {
  const QFontMetrics fm(pillFont());
  // Text width plus 10 px each side, font height plus 4 px above and below; the fixed policy and
  // equal minimum keep the pill at exactly this size.
  return {fm.horizontalAdvance(text_) + 2 * kPadX, fm.height() + 2 * kPadY};
}

void PillBase::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  QColor fill = color_;
  // Scales the colour's own alpha, so an already translucent colour gives a fainter fill.
  fill.setAlphaF(color_.alphaF() * 0.12);
  p.setBrush(fill);
  const QRectF r = rect();
  // A radius of half the height gives fully round ends.
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  p.setFont(pillFont());
  p.setPen(textColor());
  p.drawText(rect(), Qt::AlignCenter, text_);
}

StatusChip::StatusChip(const QString& status, QWidget* parent)
    : PillBase(statusLabel(status), statusColor(status), parent) {
  setObjectName(QStringLiteral("statusChip"));
}

QString ScoreBadge::textFor(std::optional<double> score, std::optional<double> total, std::optional<double> percentage) {
  // Score with one decimal, total with none, and "-" for either when missing; for 7.5 of 10 the
  // text starts "7.5/10 · ".
  const QString s = score ? toFixed(*score, 1) : QStringLiteral("-");
  const QString t = total ? toFixed(*total, 0) : QStringLiteral("-");
  return s + QLatin1Char('/') + t + QStringLiteral(" · ") + pct(percentage);
}

QColor ScoreBadge::colorFor(std::optional<bool> passed) {
  // An unknown pass state shows grey.
  if (!passed) return AppColors::grey;
  return *passed ? AppColors::green : AppColors::red;
}

ScoreBadge::ScoreBadge(std::optional<double> score, std::optional<double> total, std::optional<double> percentage,
                       std::optional<bool> passed, QWidget* parent)
    : PillBase(textFor(score, total, percentage), colorFor(passed), parent) {
  setObjectName(QStringLiteral("scoreBadge"));
}

}  // namespace zel::app
