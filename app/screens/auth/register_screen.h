#pragma once
// Creating a free student account with name, e-mail and password, or with Google. Opened
// above the login screen; it closes itself once the account is signed in, and the gate below
// has by then switched to the new student's view.
#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>
#include <optional>

class QPushButton;

namespace zel::app {

class BusyButton;
class ErrorBox;
class FormField;

class RegisterScreen : public QWidget {
  Q_OBJECT
 public:
  explicit RegisterScreen(QWidget* parent = nullptr);

  static constexpr int kMaxNameLength = 60;
  // "Required" unless the trimmed name has at least 2 characters.
  static std::optional<QString> nameRule(const QString& name);

  bool isBusy() const { return busy_; }
  std::optional<QString> errorText() const { return error_; }
  void setBusy(bool busy);
  void setErrorText(const std::optional<QString>& text);
  FormField* nameField() const { return name_; }
  FormField* emailField() const { return email_; }
  FormField* passwordField() const { return password_; }

 private:
  QCoro::Task<> _register();
  QCoro::Task<> _google();
  void close();

  bool busy_ = false;
  std::optional<QString> error_;
  ErrorBox* errorBox_;
  FormField* name_;
  FormField* email_;
  FormField* password_;
  BusyButton* register_;
  QPushButton* google_;
};

}  // namespace zel::app
