#pragma once
// The administrator's settings page: the UPI details students pay to, the demo exam, the
// published app update (AppUpdateCard), the administrator's own password, and sign-out.
//
// The UPI fields fill once per visit from the stored settings, as soon as they are known, and
// are never overwritten by later values (the administrator may be typing). Every outcome is a
// toast shown only while the page is shown.
#include <QCoro/QCoroTask>
#include <QWidget>
#include <exception>

#include "app/models/app_settings.h"
#include "app/widgets/common/app_toast.h"
#include "platform/state/async_value.h"

class QLineEdit;
class QPushButton;

namespace zel::app {

class AppUpdateCard;
class FormField;

class SettingsScreen : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    // Follow the stored settings and load the update record (the page); previews feed
    // setSettings themselves.
    bool live = true;
  };
  explicit SettingsScreen(QWidget* parent = nullptr);
  SettingsScreen(Options options, QWidget* parent = nullptr);

  void setSettings(const state::AsyncValue<AppSettings>& settings);
  bool upiFilled() const { return upiFilled_; }

  QLineEdit* upiIdEdit() const;
  QLineEdit* payeeEdit() const;
  QLineEdit* currentPasswordEdit() const;
  QLineEdit* newPasswordEdit() const;
  AppUpdateCard* updateCard() const { return updateCard_; }

  // The UPI id pattern; the example shown beside the field and in its error.
  static bool isValidUpiId(const QString& upiId);
  static constexpr char kSampleUpiId[] = "yourname@okaxis";
  // The sentence a failed password change shows, by the error's code.
  static QString passwordErrorText(const std::exception_ptr& error);

 private:
  QCoro::Task<> _saveUpi();
  QCoro::Task<> _seedDemo();
  QCoro::Task<> _changePassword();
  void _msg(const QString& text, ToastType type);

  bool upiFilled_ = false;
  FormField* upiId_;
  FormField* payee_;
  FormField* current_;
  FormField* next_;
  AppUpdateCard* updateCard_;
};

}  // namespace zel::app
