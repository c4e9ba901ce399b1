#pragma once
// The first page of the app, there for the whole run. It chooses what fills the window from
// the authentication state and the signed-in user's profile: while a school's server cannot be
// reached before anyone is known to be signed in, the page that says why; the login screen, a short wait
// while signing in, the admin or student home, the paused-account screen, onboarding, or an
// error view with retry and sign-out. It never navigates, so any sign-in, sign-out or profile
// change anywhere re-routes here. Once per gate, after a signed-in frame, it offers a
// published app update.
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/models/app_update_info.h"
#include "app/models/user_model.h"
#include "platform/state/async_value.h"

class QVBoxLayout;

namespace zel::app {

class AuthGate : public QWidget {
  Q_OBJECT
 public:
  enum class Route { authLoading, serverUnreachable, login, waiting, admin, paused, onboarding, student, profileError };

  static constexpr int kProfileWaitMs = 10000;

  explicit AuthGate(QWidget* parent = nullptr);
  ~AuthGate() override;

  Route route() const { return route_; }
  QWidget* body() const { return body_; }
  bool updateCheckStarted() const { return updateChecked_; }

 signals:
  void routeChanged(zel::app::AuthGate::Route route);

 private:
  using ProfileState = state::AsyncValue<std::optional<UserModel>>;

  void scheduleRebuild();
  void rebuild();
  bool _awaiting(const QString& uid, const ProfileState& profile);
  void resetWait();
  void show(Route route, const QString& uid);
  QWidget* makeBody(Route route);
  QWidget* profileErrorView();
  QCoro::Task<> _maybePromptUpdate();
  QCoro::Task<> _showUpdateDialog(AppUpdateInfo info);
  bool onBack();

  Route route_ = Route::authLoading;
  QString routeUid_;
  bool hasBody_ = false;
  QWidget* body_ = nullptr;
  QVBoxLayout* layout_;
  bool rebuildQueued_ = false;

  bool updateChecked_ = false;
  bool updateRequested_ = false;
  std::optional<QString> analyticsUid_;
  std::optional<QString> waitUid_;
  bool timedOut_ = false;
  std::function<void()> cancelWait_;
};

}  // namespace zel::app
