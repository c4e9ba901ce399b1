/*
 * Draws the whole loading screen in paintEvent: a logo scaled by a breathing clock, a spinner arc
 * driven by a second clock, and an optional caption, stacked and centred. A one-off entrance fades
 * and grows the drawing in after the first shown frame; later shows only restart the two clocks.
 * Hiding stops every clock, and reduced motion draws the view at rest.
 */
#include "app/widgets/common/loading_view.h"

#include <QAccessible>
#include <QEasingCurve>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <cmath>

#include "app/core/theme.h"
#include "platform/ui/animation_clock.h"
#include "platform/ui/motion.h"
#include "platform/ui/page_stack.h"

namespace zel::app {

namespace {
constexpr int kLogo = 72;
constexpr int kSpinner = 32;
}  // namespace

LoadingView::LoadingView(std::optional<QString> caption, QWidget* parent)
    : QWidget(parent),
      caption_(std::move(caption)),
      logo_(AppTheme::logo()),
      breath_(new ui::AnimationClock(1500, true, this)),
      spinner_(new ui::AnimationClock(1200, false, this)) {
  setObjectName(QStringLiteral("loadingView"));
  setAccessibleName(caption_ ? *caption_ : QStringLiteral("Loading"));
  // The entrance runs from 0 to 1 over 300 ms; each value is stored in entrance_ and repainted,
  // and paintEvent eases it.
  entranceClock_.setStartValue(0.0);
  entranceClock_.setEndValue(1.0);
  entranceClock_.setDuration(300);
  connect(&entranceClock_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    entrance_ = v.toDouble();
    update();
  });
  connect(breath_, &ui::AnimationClock::ticked, this, qOverload<>(&QWidget::update));
  connect(spinner_, &ui::AnimationClock::ticked, this, qOverload<>(&QWidget::update));
  // Painted in one piece, so nothing inside is announced on its own.
  setAttribute(Qt::WA_TranslucentBackground);
}

LoadingView::~LoadingView() { entranceClock_.stop(); }

bool LoadingView::isBreathing() const { return breath_->isRunning(); }

void LoadingView::showEvent(QShowEvent*) {
  if (started_) {
    // Shown again: the logo breathes and the spinner turns again, without a second entrance.
    if (!ui::Motion::reduced()) {
      breath_->start();
      spinner_->start();
    }
    return;
  }
  // After the first frame, and only while still shown.
  QPointer<LoadingView> self = this;
  // The QPointer guards against deletion before the queued call runs, and start only happens if
  // the view is still shown by then.
  QTimer::singleShot(0, this, [self] {
    if (self && ui::stillShown(self.data()) && self->isVisible()) self->start();
  });
}

void LoadingView::hideEvent(QHideEvent*) {
  // An entrance cut short is finished at once: started_ stays true, so a later show never reruns
  // it, and without this the view would stay part-faded.
  if (entranceClock_.state() == QAbstractAnimation::Running) {
    entranceClock_.stop();
    entrance_ = 1.0;
  }
  breath_->stop();
  spinner_->stop();
}

void LoadingView::start() {
  if (started_) return;
  started_ = true;
  // With reduced motion no clock starts, so the spinner falls back to its fixed 270° arc.
  if (ui::Motion::reduced()) {
    entrance_ = 1.0;
    update();
    return;
  }
  entranceClock_.start();
  breath_->start();
  spinner_->start();
}

void LoadingView::paintEvent(QPaintEvent*) {
  const auto& theme = AppTheme::light();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  // Reduced motion shows the view at rest from the first frame.
  const double t = ui::Motion::reduced() ? 1.0 : entrance_;
  // Fade and scale follow the same eased progress; at t = 0.5 InOutCubic gives 0.5, so opacity 0.5
  // and scale 0.97, both reaching 1.0 at the end.
  p.setOpacity(QEasingCurve(QEasingCurve::InOutCubic).valueForProgress(t));
  const double scale = 0.94 + 0.06 * QEasingCurve(QEasingCurve::InOutCubic).valueForProgress(t);

  const QFont captionFont = theme.font(TextStyle::bodySmall);
  const QFontMetrics fm(captionFont);
  const int captionH = caption_ ? fm.height() + 16 : 0;
  // Logo, 24 px gap, spinner and caption are centred as one block; without a caption total is 72 +
  // 24 + 32 = 128.
  const int total = kLogo + 24 + kSpinner + captionH;
  const QPointF centre(width() / 2.0, height() / 2.0);
  p.translate(centre);
  p.scale(scale, scale);
  p.translate(-centre);
  double y = (height() - total) / 2.0;

  // The logo breathes around its own centre.
  const double breath = 1.0 + 0.055 * QEasingCurve(QEasingCurve::InOutQuad).valueForProgress(breath_->value());
  const QRectF logoBox(width() / 2.0 - kLogo / 2.0, y, kLogo, kLogo);
  p.save();
  p.translate(logoBox.center());
  p.scale(breath, breath);
  p.translate(-logoBox.center());
  if (!logo_.isNull()) {
    p.drawImage(logoBox, logo_);
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(theme.colors().primary);
    p.drawRoundedRect(logoBox, 18, 18);
  }
  p.restore();
  y += kLogo + 24;

  // Inset 2 px each side so the 3.5 px pen stays inside the 32 px spinner box.
  const QRectF spin(width() / 2.0 - kSpinner / 2.0 + 2, y + 2, kSpinner - 4, kSpinner - 4);
  p.setPen(QPen(ui::withOpacity(theme.colors().primary, 0.12), 3.5));
  p.drawEllipse(spin);
  p.setPen(QPen(theme.colors().primary, 3.5, Qt::SolidLine, Qt::RoundCap));
  const double turn = spinner_->value();
  // The sweep grows from 60° at turn 0 to 260° at turn 0.5 and back to 60° at turn 1; angles are
  // in sixteenths of a degree, and the falling start angle with a negative span turns the arc
  // clockwise from twelve o'clock.
  const double sweep = spinner_->isRunning() ? 60.0 + 200.0 * (0.5 - 0.5 * std::cos(turn * 2 * M_PI)) : 270.0;
  p.drawArc(spin, static_cast<int>((90.0 - 360.0 * turn) * 16), static_cast<int>(-sweep * 16));
  y += kSpinner;

  if (caption_) {
    p.setFont(captionFont);
    p.setPen(theme.colors().onSurfaceVariant);
    p.drawText(QRectF(0, y + 16, width(), fm.height()), Qt::AlignHCenter | Qt::AlignTop, *caption_);
  }
}

}  // namespace zel::app
