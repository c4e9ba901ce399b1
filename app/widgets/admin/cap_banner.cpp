/*
 * A tinted, rounded banner with an info icon and word-wrapped text that can be replaced after
 * construction. pagedText builds the sentence for a list that shows only its newest items.
 */
#include "app/widgets/admin/cap_banner.h"

#include <QHBoxLayout>
#include <QLabel>

#include "app/core/theme.h"
#include "platform/ui/icons.h"

namespace zel::app {

CapBanner::CapBanner(const QString& text, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("capBanner"));
  const auto& c = AppTheme::light().colors();
  // The id selector keeps the background and radius on the banner itself, so they do not cascade
  // to the label or icon.
  setStyleSheet(QStringLiteral("#capBanner { background: %1; border-radius: %2px; }")
                    .arg(c.primaryContainer.name(QColor::HexArgb))
                    .arg(AppShapes::md));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(10);
  row->addWidget(new ui::IconView(QStringLiteral("info_outline"), 20, c.primary, this), 0, Qt::AlignTop);
  label_ = new QLabel(text, this);
  label_->setObjectName(QStringLiteral("capBannerText"));
  label_->setWordWrap(true);
  AppTheme::style(label_, TextStyle::bodyMedium);
  row->addWidget(label_, 1);
}

void CapBanner::setText(const QString& text) { label_->setText(text); }
QString CapBanner::text() const { return label_->text(); }

QString CapBanner::pagedText(int shown, int64_t total, const QString& noun) {
  QString s = QStringLiteral("Showing the newest ") + QString::number(shown);
  // A negative total drops the "of" part: (50, 120, "students") gives "Showing the newest 50 of
  // 120 students — older ones load as you scroll."
  if (total >= 0) s += QStringLiteral(" of ") + QString::number(total);
  return s + QLatin1Char(' ') + noun + QStringLiteral(" — older ones load as you scroll.");
}

}  // namespace zel::app
