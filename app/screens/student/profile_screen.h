#pragma once
// The student's Profile tab: who they are, their password, their onboarding answers, where
// they signed in, the app's version with an update check, the site's help pages, sharing the
// app, the licences, account deletion and sign-out.
//
// The tab follows the profile and the login sessions for as long as it lives; the password
// form keeps its text across those updates. Every outcome is a toast shown only while the tab
// is shown. Deleting the account asks for the password again (or the Google sign-in) first and
// only then deletes, in a dialog a tap outside does not close.
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QWidget>
#include <optional>

#include "app/models/user_model.h"
#include "app/widgets/common/app_toast.h"
#include "platform/base/value.h"
#include "platform/state/async_value.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace zel::app {

class BusyButton;
class FormField;
class Slot;

class ProfileScreen : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    // Follow the profile and sessions providers (the tab); previews call the setters.
    bool live = true;
  };
  explicit ProfileScreen(QWidget* parent = nullptr);
  ProfileScreen(Options options, QWidget* parent = nullptr);

  void setProfile(const state::AsyncValue<std::optional<UserModel>>& profile);
  void setSessions(const state::AsyncValue<QList<Value::Map>>& sessions);
  void setVersion(const QString& version);

  QLineEdit* currentPasswordEdit() const;
  QLineEdit* newPasswordEdit() const;
  bool passwordBusy() const { return passwordBusy_; }
  bool checking() const { return checking_; }

  // The site page's address: the public site's base followed by the path.
  static QString siteUrl(const QString& path);
  // One session's line: location, IP and time, joined by " · ".
  static QString _sessionLine(const Value::Map& session);
  // "Current password is incorrect." and the rest of the password table, for an error.
  static QString passwordErrorText(const std::exception_ptr& error);

 private:
  void render();
  QWidget* buildPage();
  QWidget* headerCard(const UserModel& user);
  QWidget* onboardingTile(const UserModel& user);
  QWidget* sessionsBody();
  void renderDynamic();
  void setPasswordBusy(bool busy);

  QCoro::Task<> _changePassword();
  QCoro::Task<> _confirmAndDeleteAccount();
  QCoro::Task<> _checkForUpdate();
  QCoro::Task<> _openSite(QString path);
  void _shareApp();
  void _openLicences();
  void _msg(const QString& text, ToastType type);

  bool live_;
  state::AsyncValue<std::optional<UserModel>> profile_;
  state::AsyncValue<QList<Value::Map>> sessions_;
  QString version_;
  bool passwordBusy_ = false;
  bool checking_ = false;

  Slot* body_;
  QWidget* page_ = nullptr;  // kept while a profile is shown, so the form keeps its text
  Slot* header_ = nullptr;
  Slot* onboarding_ = nullptr;
  Slot* sessionsSlot_ = nullptr;
  FormField* current_ = nullptr;
  FormField* next_ = nullptr;
  BusyButton* updatePassword_ = nullptr;
  QWidget* deleteTile_ = nullptr;
  QWidget* versionTile_ = nullptr;
  QLabel* versionTitle_ = nullptr;
  QWidget* versionIcon_ = nullptr;
  QWidget* versionRing_ = nullptr;
};

}  // namespace zel::app
