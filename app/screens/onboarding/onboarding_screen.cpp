/*
 * Starts on a loading view inside a stacked layout and, once the first held profile reaches
 * setProfile, builds a bar with a Skip button, a progress line and a PageStrip holding the three
 * pages, then switches the stack to that content. _go is the one place that changes step_: it
 * refreshes the bar and slides the strip and fills the progress together, or jumps when motion is
 * off. Back from the bar, the page stack guard or handleBackRequest steps back one while past step
 * 1. Skip moves forward and, on the last step, marks onboarding complete and pops the page stack
 * to its first page; saving_ locks Skip while that write runs.
 */
#include "app/screens/onboarding/onboarding_screen.h"

#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/providers/providers.h"
#include "app/screens/auth/auth_widgets.h"
#include "app/screens/onboarding/onboarding_pages.h"
#include "app/services/onboarding_service.h"
#include "app/widgets/common/loading_view.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/state/provider_container.h"
#include "platform/ui/motion.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/progress.h"

namespace zel::app {

namespace {
QString s(const char* text) { return QString::fromUtf8(text); }

// A fresh service per call; any exception it throws reaches the try in _skip.
QCoro::Task<> markCompleted() {
  OnboardingService service;
  co_await service.markCompleted();
}
}  // namespace

// ---- PageStrip ---------------------------------------------------------------------------

PageStrip::PageStrip(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("pageStrip")); }

// Reparenting makes the strip the page's owner; place runs before show so the page first appears
// at its slot, not at the strip's corner.
void PageStrip::addPage(QWidget* page) {
  page->setParent(this);
  pages_.push_back(page);
  place();
  page->show();
}

void PageStrip::setPosition(double position) {
  position_ = position;
  place();
}

void PageStrip::resizeEvent(QResizeEvent*) { place(); }

void PageStrip::place() {
  const int w = width();
  for (size_t i = 0; i < pages_.size(); ++i) {
    // Page i sits (i − position) widths from the left edge: with width 400 and position 0.5, page
    // 0 is at −200, page 1 at 200, and page 2 at 600 is hidden because |2 − 0.5| is not below 1.
    const double x = (static_cast<double>(i) - position_) * w;
    pages_[i]->setGeometry(static_cast<int>(std::lround(x)), 0, w, height());
    // Pages out of sight take no focus or clicks.
    pages_[i]->setVisible(std::abs(static_cast<double>(i) - position_) < 1.0);
  }
}

// ---- OnboardingScreen --------------------------------------------------------------------

OnboardingScreen::OnboardingScreen(Mode mode, bool follow, QWidget* parent)
    : QWidget(parent), mode_(mode), stack_(new QStackedLayout(this)), loading_(new QWidget) {
  setObjectName(QStringLiteral("OnboardingScreen"));
  setProperty("role", QStringLiteral("page"));
  setAttribute(Qt::WA_StyledBackground);
  auto* l = new QVBoxLayout(loading_);
  l->addWidget(new LoadingView(), 0, Qt::AlignCenter);
  stack_->addWidget(loading_);

  slide_.setEasingCurve(QEasingCurve::OutCubic);
  connect(&slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    if (strip_) strip_->setPosition(v.toDouble());
  });
  fill_.setEasingCurve(QEasingCurve::OutCubic);
  connect(&fill_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    if (progress_) progress_->setValue(v.toDouble());
  });

  // The guard answers the opposite of handleBackRequest: false when a step was taken back here,
  // true on step 1 or before the pages exist.
  if (mode_ == Mode::page) ui::PageStack::setBackGuard(this, [this] { return !handleBackRequest(); });
  if (follow) {
    state::ProviderContainer& container = state::appContainer();
    container.listen(
        userProfileProvider, this,
        [this](const state::AsyncValue<std::optional<UserModel>>& value) {
          // Loading, error and null values all arrive as an empty optional, which setProfile
          // ignores.
          const auto& held = value.valueOrNull();
          setProfile(held ? *held : std::nullopt);
        },
        true);
  }
}

void OnboardingScreen::setProfile(const std::optional<UserModel>& profile) {
  // Later profiles never rebuild the pages, so answers already typed are kept.
  if (!profile) return;
  if (!profilePage_) {
    buildPages(*profile);
    return;
  }
  profilePage_->setRollNo(profile->rollNo);
}

void OnboardingScreen::buildPages(const UserModel& profile) {
  content_ = new QWidget;
  auto* col = new QVBoxLayout(content_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  bar_ = new PageBar(QString());
  bar_->setBackAction([this] {
    // On step 1 a page-mode screen pops only while it is the top of its stack; in gateBody mode
    // back on step 1 does nothing.
    if (step_ > 0) {
      _go(step_ - 1);
    } else if (mode_ == Mode::page) {
      if (ui::PageStack* stack = ui::PageStack::of(this); stack && stack->top() == this) stack->pop();
    }
  });
  skip_ = new QPushButton(s("Skip"));
  skip_->setObjectName(QStringLiteral("skip"));
  skip_->setProperty("variant", QStringLiteral("text"));
  skip_->setCursor(Qt::PointingHandCursor);
  connect(skip_, &QPushButton::clicked, this, [this] {
    // Checked here and again in _skip, so a click during a save is dropped.
    if (!saving_) spawn(_skip(), "onboarding skip");
  });
  bar_->setTrailing(skip_);
  col->addWidget(bar_);

  auto* progressRow = new QWidget;
  auto* pr = new QVBoxLayout(progressRow);
  pr->setContentsMargins(16, 0, 16, 4);
  progress_ = new ui::LinearProgress;
  progress_->setObjectName(QStringLiteral("stepProgress"));
  progress_->setFixedHeight(5);
  // Starts at one third, the fill for step 1.
  progress_->setValue(1.0 / kSteps);
  pr->addWidget(progress_);
  col->addWidget(progressRow);

  strip_ = new PageStrip;
  // The pages move on only while their own step is shown: a save that ends after the user
  // went back must not pull the screen forward again.
  profilePage_ = new OnboardingProfilePage(profile, [this] {
    if (step_ == 0) _go(1);
  });
  classPage_ = new OnboardingClassPage(profile.currentClass, [this] {
    if (step_ == 1) _go(2);
  });
  heardAboutPage_ = new OnboardingHeardAboutPage(profile.heardAbout, profile.heardAboutOther);
  strip_->addPage(profilePage_);
  strip_->addPage(classPage_);
  strip_->addPage(heardAboutPage_);
  col->addWidget(strip_, 1);
  stack_->addWidget(content_);
  stack_->setCurrentWidget(content_);
  refreshBar();
}

void OnboardingScreen::refreshBar() {
  if (!bar_) return;
  bar_->setTitle(s("Step ") + QString::number(step_ + 1) + s(" of 3"));
  // In page mode back stays visible on step 1, where it closes the screen.
  bar_->setBackVisible(step_ > 0 || mode_ == Mode::page);
  skip_->setText(saving_ ? s("Saving…") : s("Skip"));
  skip_->setEnabled(!saving_);
}

bool OnboardingScreen::handleBackRequest() {
  // False before the pages exist or on step 1, leaving the back to the caller.
  if (step_ <= 0 || !strip_) return false;
  _go(step_ - 1);
  return true;
}

void OnboardingScreen::_go(int index) {
  // Indexes outside 0..kSteps−1 and calls before the pages exist are ignored.
  if (index < 0 || index >= kSteps || !strip_) return;
  const int from = step_;
  step_ = index;
  refreshBar();
  const int ms = ui::Motion::duration(kSlideMs);
  // Both animations stop first so a new step replaces a slide still running.
  slide_.stop();
  fill_.stop();
  // Index 1 fills to 2/3, index 2 to 1.
  const double target = (step_ + 1.0) / kSteps;
  // With no motion duration, or the same step again, the strip and fill jump straight to the
  // target.
  if (ms <= 0 || from == index) {
    strip_->setPosition(index);
    progress_->setValue(target);
    return;
  }
  slide_.setDuration(ms);
  // Starting from the current position lets a reversal mid-slide continue from where the strip is
  // instead of snapping.
  slide_.setStartValue(strip_->position());
  slide_.setEndValue(static_cast<double>(index));
  slide_.start();
  fill_.setDuration(ms);
  // An empty progress value starts the fill from zero.
  fill_.setStartValue(progress_->value().value_or(0.0));
  fill_.setEndValue(target);
  fill_.start();
}

void OnboardingScreen::setSaving(bool saving) {
  saving_ = saving;
  refreshBar();
}

QCoro::Task<> OnboardingScreen::_skip() {
  if (saving_) co_return;
  if (step_ < kSteps - 1) {
    _go(step_ + 1);
    co_return;
  }
  // The screen may be deleted while the write is awaited; stillShown on this pointer guards every
  // use after it.
  QPointer<OnboardingScreen> self(this);
  setSaving(true);
  QString failure;
  try {
    // The exception is turned into text so saving_ is always cleared below.
    co_await markCompleted();
  } catch (...) {
    failure = zel::errorText(std::current_exception());
  }
  if (!ui::stillShown(self)) co_return;
  setSaving(false);
  if (!failure.isEmpty()) {
    reportOnboardingFailure(this, "onboarding skip failed: ", failure);
    co_return;
  }
  // Without a page stack the screen just stays on the last step.
  if (ui::PageStack* stack = ui::PageStack::of(this)) stack->popToFirst();
}

}  // namespace zel::app
