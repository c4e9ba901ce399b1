/*
 * A centred empty or error placeholder: an 80 px tinted circle with the icon, a title, and, only
 * when given, a muted message, a Retry button that calls onRetry, and an extra widget, in that
 * order.
 */
#include "app/widgets/common/empty_state.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "platform/ui/icons.h"

namespace zel::app {

namespace {
class IconCircle : public QWidget {
 public:
  explicit IconCircle(const QString& icon, QWidget* parent = nullptr) : QWidget(parent), icon_(icon) {
    setObjectName(QStringLiteral("iconCircle"));
    setFixedSize(80, 80);
  }

 protected:
  // Fills the whole widget with primary at 8% opacity and paints the icon 40 px in primary at its
  // centre.
  void paintEvent(QPaintEvent*) override {
    const QColor primary = AppTheme::light().colors().primary;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ui::withOpacity(primary, 0.08));
    p.drawEllipse(rect());
    ui::Icons::paint(p, QRectF(rect()), icon_, primary, 40);
  }

 private:
  QString icon_;
};
}  // namespace

EmptyState::EmptyState(const QString& icon, const QString& title, std::optional<QString> message,
                       std::function<void()> onRetry, QWidget* extra, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("emptyState"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 24);
  outer->addStretch(1);
  // The column is at most 440 wide so long messages wrap into a readable block.
  auto* inner = new QWidget;
  inner->setMaximumWidth(440);
  // Expanding with a 440 maximum: the column fills narrow screens and stops at 440 on wide ones.
  inner->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  col->addWidget(new IconCircle(icon), 0, Qt::AlignHCenter);
  col->addSpacing(16);
  auto* titleLabel = new QLabel(title);
  titleLabel->setObjectName(QStringLiteral("title"));
  AppTheme::style(titleLabel, TextStyle::titleMedium);
  titleLabel->setAlignment(Qt::AlignHCenter);
  titleLabel->setWordWrap(true);
  col->addWidget(titleLabel);
  if (message) {
    auto* text = new QLabel(*message);
    text->setObjectName(QStringLiteral("message"));
    AppTheme::style(text, TextStyle::bodySmall);
    text->setProperty("tone", QStringLiteral("muted"));
    text->setAlignment(Qt::AlignHCenter);
    text->setWordWrap(true);
    col->addSpacing(6);
    col->addWidget(text);
  }
  if (onRetry) {
    auto* retry = new QPushButton(QStringLiteral("Retry"));
    retry->setObjectName(QStringLiteral("retry"));
    retry->setProperty("variant", QStringLiteral("outlined"));
    retry->setIcon(ui::Icons::icon(QStringLiteral("refresh"), AppTheme::light().colors().primary, 18));
    retry->setCursor(Qt::PointingHandCursor);
    // The lambda holds its own copy of onRetry.
    connect(retry, &QPushButton::clicked, this, [onRetry] { onRetry(); });
    col->addSpacing(20);
    col->addWidget(retry, 0, Qt::AlignHCenter);
  }
  // The extra widget is placed in the column, centred, so the layout reparents it into this view.
  if (extra) {
    col->addSpacing(8);
    col->addWidget(extra, 0, Qt::AlignHCenter);
  }
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  // Stretch 1, 100, 1 gives the column nearly all the width up to its maximum and splits whatever
  // is left evenly on both sides, keeping it centred.
  row->addWidget(inner, 100);
  row->addStretch(1);
  outer->addLayout(row);
  outer->addStretch(1);
}

}  // namespace zel::app
