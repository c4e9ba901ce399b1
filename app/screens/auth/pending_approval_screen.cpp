#include "app/screens/auth/pending_approval_screen.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/providers/providers.h"
#include "app/screens/auth/auth_widgets.h"
#include "app/services/auth_service.h"
#include "app/widgets/common/app_toast.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/state/provider_container.h"
#include "platform/ui/color_scheme.h"
#include "platform/ui/icons.h"
#include "platform/ui/page_stack.h"

namespace zel::app {

namespace {

QString s(const char* text) { return QString::fromUtf8(text); }

// The pause icon in amber on a pale amber circle.
class PauseBadge : public QWidget {
 public:
  PauseBadge() {
    setObjectName(QStringLiteral("pauseBadge"));
    setFixedSize(72, 72);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ui::withOpacity(AppColors::amber, 0.12));
    p.drawEllipse(rect());
    ui::Icons::paint(p, QRectF(rect()), QStringLiteral("pause_circle_outline"), AppColors::amber, 32);
  }
};

// The scroll area's content stays at least as tall as the view less 64, so the column sits
// in the middle of the window.
class MinHeightColumn : public QWidget {
 public:
  explicit MinHeightColumn(QScrollArea* area) : area_(area) {}
  QSize minimumSizeHint() const override {
    QSize hint = QWidget::minimumSizeHint();
    hint.setHeight(std::max(hint.height(), area_->viewport()->height() - 64));
    return hint;
  }

 private:
  QScrollArea* area_;
};

}  // namespace

PendingApprovalScreen::PendingApprovalScreen(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("PendingApprovalScreen"));
  setProperty("role", QStringLiteral("page"));
  setAttribute(Qt::WA_StyledBackground);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 32, 0, 32);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);

  auto* column = new MinHeightColumn(scroll);
  auto* col = new QVBoxLayout(column);
  col->setContentsMargins(24, 0, 24, 0);
  col->setSpacing(0);
  col->addStretch(1);
  col->addWidget(new RoundedLogo(72, 16), 0, Qt::AlignHCenter);
  col->addSpacing(28);
  col->addWidget(new PauseBadge, 0, Qt::AlignHCenter);
  col->addSpacing(18);
  auto* title = styledLabel(s("Account paused"), TextStyle::titleLarge);
  title->setObjectName(QStringLiteral("title"));
  title->setAlignment(Qt::AlignHCenter);
  col->addWidget(title);
  col->addSpacing(8);
  auto* text = styledLabel(s("Your access has been paused by the admin. Contact your admin to restore it."),
                           TextStyle::bodyMedium, true);
  text->setObjectName(QStringLiteral("message"));
  text->setAlignment(Qt::AlignHCenter);
  text->setMaximumWidth(360);
  // Centred by stretches, not by an alignment flag: a word-wrapped label placed with one gets
  // the height of a single line and the rest of the sentence is cut off.
  auto* textRow = new QHBoxLayout;
  textRow->addStretch(1);
  textRow->addWidget(text, 100);
  textRow->addStretch(1);
  col->addLayout(textRow);
  col->addSpacing(24);
  signOut_ = new QPushButton(s("Sign out"));
  signOut_->setObjectName(QStringLiteral("signOut"));
  signOut_->setProperty("variant", QStringLiteral("outlined"));
  signOut_->setIcon(ui::Icons::icon(QStringLiteral("logout"), AppTheme::light().colors().primary, 18));
  signOut_->setCursor(Qt::PointingHandCursor);
  connect(signOut_, &QPushButton::clicked, this, [this] { spawn(signOut(), "sign out"); });
  col->addWidget(signOut_, 0, Qt::AlignHCenter);
  col->addStretch(1);
  scroll->setWidget(column);
}

QCoro::Task<> PendingApprovalScreen::signOut() {
  QPointer<PendingApprovalScreen> self(this);
  std::shared_ptr<AuthService> auth = state::appContainer().read(authServiceProvider);
  QString failure;
  try {
    co_await auth->signOut();
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  // Success needs nothing here: the gate sees nobody signed in and shows the login screen.
  // A failure must not pass unnoticed, or the button looks broken.
  if (!failure.isEmpty() && ui::stillShown(self))
    AppToast::show(this, s("Sign out failed: ") + failure, ToastType::error);
}

}  // namespace zel::app
