#include "app/screens/auth/auth_gate.h"

#include <QCoroSignal>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>

#include "app/providers/clock.h"
#include "app/providers/providers.h"
#include "app/screens/auth/home_routes.h"
#include "app/screens/auth/login_screen.h"
#include "app/screens/auth/pending_approval_screen.h"
#include "app/screens/auth/server_unreachable_screen.h"
#include "app/screens/onboarding/onboarding_screen.h"
#include "app/services/app_analytics.h"
#include "app/services/auth_service.h"
#include "app/services/update_service.h"
#include "app/widgets/common/empty_state.h"
#include "app/widgets/common/loading_view.h"
#include "app/widgets/update_dialog.h"
#include "platform/base/task.h"
#include "platform/state/provider_container.h"
#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"

namespace zel::app {

namespace {

QString s(const char* text) { return QString::fromUtf8(text); }

QCoro::Task<> signOutQuietly() {
  std::shared_ptr<AuthService> auth = state::appContainer().read(authServiceProvider);
  try {
    co_await auth->signOut();
  } catch (...) {
    // The error view stays; the user may try again.
  }
}

QWidget* centredLoading(std::optional<QString> caption) {
  auto* page = new QWidget;
  page->setProperty("role", QStringLiteral("page"));
  page->setAttribute(Qt::WA_StyledBackground);
  auto* l = new QVBoxLayout(page);
  auto* view = new LoadingView(std::move(caption));
  l->addWidget(view, 0, Qt::AlignCenter);
  return page;
}

}  // namespace

AuthGate::AuthGate(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
  setObjectName(QStringLiteral("AuthGate"));
  setProperty("role", QStringLiteral("page"));
  // No background of its own: the gate is the bottom page, over the window's own background of
  // the same colour, and whatever it shows paints its page. Painting it too filled the whole
  // window once more before every first frame.
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  state::ProviderContainer& container = state::appContainer();
  container.listen(authStateProvider, this, [this](const auto&) { scheduleRebuild(); });
  container.listen(userProfileProvider, this, [this](const auto&) { scheduleRebuild(); });
  container.listen(serverLinkProvider, this, [this](const auto&) { scheduleRebuild(); });
  ui::PageStack::setBackGuard(this, [this] { return onBack(); });
  rebuild();
}

AuthGate::~AuthGate() {
  if (cancelWait_) cancelWait_();
}

void AuthGate::scheduleRebuild() {
  // Both inputs often change in one go (a sign-in changes the user, then the profile): one
  // pass after the provider updates settle routes once.
  if (rebuildQueued_) return;
  rebuildQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    rebuildQueued_ = false;
    rebuild();
  });
}

void AuthGate::resetWait() {
  if (cancelWait_) cancelWait_();
  cancelWait_ = nullptr;
  waitUid_.reset();
  timedOut_ = false;
}

bool AuthGate::_awaiting(const QString& uid, const ProfileState& profile) {
  if (!waitUid_ || *waitUid_ != uid) {
    resetWait();
    waitUid_ = uid;
    QPointer<AuthGate> self(this);
    cancelWait_ = Clock::current().schedule(std::chrono::milliseconds(kProfileWaitMs), [self, uid] {
      if (!ui::stillShown(self) || !self->waitUid_ || *self->waitUid_ != uid) return;
      self->cancelWait_ = nullptr;
      self->timedOut_ = true;
      self->rebuild();
    });
  }
  const std::optional<std::optional<UserModel>>& held = profile.valueOrNull();
  if (held && *held && (*held)->id == uid) return false;
  if (profile.hasError()) return false;
  return !timedOut_;
}

void AuthGate::rebuild() {
  state::ProviderContainer& container = state::appContainer();
  const state::AsyncValue<std::optional<cloud::User>> auth = container.read(authStateProvider);
  std::optional<cloud::User> user;
  if (auth.isLoading() && !auth.hasValue()) {
    // The provider's first value comes through the event loop, but the identity service has
    // usually reported already (start-up waits for it): routing on that now spares the window
    // a loading page painted only to be replaced. The delivery then finds the route taken.
    const std::optional<std::optional<cloud::User>> known = container.read(authServiceProvider)->knownUser();
    if (!known) {
      // A school's server that cannot be reached: the sign-in state comes only from it, so the
      // window says why it waits instead of a spinner without end.
      const std::optional<cloud::LinkStatus> link = container.read(serverLinkProvider).valueOrNull();
      if (link && link->isDown()) {
        show(Route::serverUnreachable, {});
        if (auto* page = qobject_cast<ServerUnreachableScreen*>(body_)) page->setStatus(*link);
        return;
      }
      show(Route::authLoading, {});
      return;
    }
    user = *known;
  } else if (auth.valueOrNull()) {
    user = *auth.valueOrNull();
  }
  if (!user) {
    if (analyticsUid_) {
      analyticsUid_.reset();
      spawn(AppAnalytics::clearUser(), "analytics");
    }
    // Without a user the next sign-in, even of the same account, gets a fresh wait: an
    // earlier timeout must not flash the error view while the profile loads again.
    resetWait();
    // The tab is part of one session: whoever signs in next starts on Home, not on the tab the
    // previous student left open.
    if (container.read(studentTabProvider) != 0) container.setState(studentTabProvider, 0);
    show(Route::login, {});
    return;
  }
  if (!updateChecked_ && !updateRequested_) {
    updateRequested_ = true;
    QTimer::singleShot(0, this, [this] { spawn(_maybePromptUpdate(), "update check"); });
  }
  const QString uid = user->uid;
  const ProfileState profileState = container.read(userProfileProvider);
  std::optional<UserModel> profile;
  if (profileState.valueOrNull() && *profileState.valueOrNull()) profile = **profileState.valueOrNull();

  if (_awaiting(uid, profileState)) {
    show(Route::waiting, uid);
    return;
  }
  if (profile && (!analyticsUid_ || *analyticsUid_ != profile->id)) {
    analyticsUid_ = profile->id;
    spawn(AppAnalytics::setUser(profile->id, profile->isAdmin() ? s("admin") : s("student")), "analytics");
  }
  if (profile && profile->id == uid) {
    if (profile->isAdmin())
      show(Route::admin, uid);
    else if (!profile->isActive)
      show(Route::paused, uid);
    else if (profile->needsOnboarding())
      show(Route::onboarding, uid);
    else
      show(Route::student, uid);
    return;
  }
  show(Route::profileError, uid);
}

void AuthGate::show(Route route, const QString& uid) {
  if (hasBody_ && route == route_ && uid == routeUid_) return;
  route_ = route;
  routeUid_ = uid;
  hasBody_ = true;
  QWidget* next = makeBody(route);
  if (body_) {
    layout_->removeWidget(body_);
    ui::markClosed(body_);
    body_->hide();
    body_->deleteLater();
  }
  body_ = next;
  layout_->addWidget(body_);
  body_->show();
  emit routeChanged(route);
}

QWidget* AuthGate::makeBody(Route route) {
  switch (route) {
    case Route::authLoading:
      return centredLoading(std::nullopt);
    case Route::serverUnreachable:
      return new ServerUnreachableScreen(this);
    case Route::waiting:
      return centredLoading(s("Signing you in…"));
    case Route::login:
      return new LoginScreen(this);
    case Route::admin:
      return makeAdminHome(this);
    case Route::paused:
      return new PendingApprovalScreen(this);
    case Route::onboarding:
      return new OnboardingScreen(OnboardingScreen::Mode::gateBody, true, this);
    case Route::student:
      return makeStudentHome(this);
    case Route::profileError:
      return profileErrorView();
  }
  return new QWidget;
}

QWidget* AuthGate::profileErrorView() {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("profileError"));
  page->setProperty("role", QStringLiteral("page"));
  page->setAttribute(Qt::WA_StyledBackground);
  auto* l = new QVBoxLayout(page);
  auto* signOut = new QPushButton(s("Sign out"));
  signOut->setObjectName(QStringLiteral("signOut"));
  signOut->setProperty("variant", QStringLiteral("text"));
  signOut->setCursor(Qt::PointingHandCursor);
  connect(signOut, &QPushButton::clicked, page, [] { spawn(signOutQuietly(), "sign out"); });
  l->addWidget(new EmptyState(
      QStringLiteral("wifi_off"), s("Couldn't load your profile"), s("Check your internet connection and try again."),
      [] { state::appContainer().invalidate(userProfileProvider); }, signOut));
  return page;
}

bool AuthGate::onBack() {
  // Onboarding as the gate's body takes back requests to step back; nothing pops the gate.
  if (auto* onboarding = qobject_cast<OnboardingScreen*>(body_)) onboarding->handleBackRequest();
  return false;
}

QCoro::Task<> AuthGate::_maybePromptUpdate() {
  if (updateChecked_) co_return;
  updateChecked_ = true;
  QPointer<AuthGate> self(this);
  std::optional<AppUpdateInfo> update;
  try {
    UpdateService service;
    update = co_await service.checkForUpdate();
  } catch (...) {
    // Update checks never bother the user; the next run asks again.
    co_return;
  }
  if (!ui::stillShown(self) || !update) co_return;
  if (update->forceUpdate) {
    // A forced prompt cannot be put off, so it must never hold an administrator: they are the
    // ones who can take back a forced update published by mistake. It waits until the gate
    // knows who is signed in.
    while (route_ == Route::authLoading || route_ == Route::waiting) {
      co_await qCoro(this, &AuthGate::routeChanged);
      if (!ui::stillShown(self)) co_return;
    }
    if (route_ == Route::admin) update->forceUpdate = false;
  }
  co_await _showUpdateDialog(*update);
}

QCoro::Task<> AuthGate::_showUpdateDialog(AppUpdateInfo info) {
  auto* dialog = new UpdateDialog(info);
  ui::ModalRoute* route = ui::openDialog(this, dialog, dialog->dismissPolicy());
  route->setObjectName(QStringLiteral("updateDialog"));
  co_await route->result();
}

}  // namespace zel::app
