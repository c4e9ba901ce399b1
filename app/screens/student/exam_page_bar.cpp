#include "app/screens/student/exam_page_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "platform/ui/icons.h"
#include "platform/ui/page_stack.h"

namespace zel::app {

ExamPageBar::ExamPageBar(const QString& title, QWidget* trailing, QWidget* parent)
    : QFrame(parent), fullTitle_(title) {
  setObjectName(QStringLiteral("pageBar"));
  setFixedHeight(64);
  const auto& c = AppTheme::light().colors();
  setStyleSheet(QStringLiteral("QFrame#pageBar { background: %1; border-bottom: 1px solid %2; }")
                    .arg(c.surface.name(), c.outlineVariant.name()));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 8, 16, 8);
  row->setSpacing(8);
  back_ = new QToolButton(this);
  back_->setObjectName(QStringLiteral("backButton"));
  back_->setIcon(ui::Icons::icon(QStringLiteral("arrow_back"), c.onSurface, 24));
  back_->setIconSize(QSize(24, 24));
  back_->setFixedSize(44, 44);
  back_->setToolTip(QStringLiteral("Back"));
  back_->setAccessibleName(QStringLiteral("Back"));
  connect(back_, &QToolButton::clicked, this, [this] {
    if (auto* stack = ui::PageStack::of(this)) stack->handleBack();
  });
  row->addWidget(back_);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("pageTitle"));
  AppTheme::style(title_, TextStyle::titleLarge);
  title_->setMinimumWidth(40);
  title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(title_, 1);
  if (trailing) row->addWidget(trailing);
  elide();
}

void ExamPageBar::setTitle(const QString& title) {
  fullTitle_ = title;
  elide();
}

void ExamPageBar::resizeEvent(QResizeEvent* e) {
  QFrame::resizeEvent(e);
  elide();
}

void ExamPageBar::elide() {
  const int w = std::max(40, title_->width());
  title_->setText(title_->fontMetrics().elidedText(fullTitle_, Qt::ElideRight, w));
  title_->setToolTip(fullTitle_);
}

QFrame* examCard(int padding, QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setProperty("card", true);
  auto* l = new QVBoxLayout(f);
  l->setContentsMargins(padding, padding, padding, padding);
  l->setSpacing(10);
  return f;
}

}  // namespace zel::app
