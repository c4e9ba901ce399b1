#pragma once
// The sign-in page shown while nobody is signed in: e-mail and password, Google through the
// browser or a pasted token block, password reset, and the way to registration. It never
// navigates after a sign-in: the gate below sees the new user and replaces it.
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QPushButton;

class QVBoxLayout;
class QSpacerItem;

namespace zel::app {

class AuthService;
class BusyButton;
class ErrorBox;
class FormField;
class RoundedLogo;

class LoginScreen : public QWidget {
  Q_OBJECT
 public:
  // Which client an action's failures come from. A CloudException carries only its code, so
  // an action that talks to the authentication client alone says so; the Google flows also
  // write the profile, and their codes are told apart by the authentication client's table.
  enum class ErrorSource { authClient, otherClient, either };

  explicit LoginScreen(QWidget* parent = nullptr);

  // The sentence for a failure the user can act on, or nullopt.
  static std::optional<QString> _friendly(std::exception_ptr error, ErrorSource source);
  // _friendly's sentence, else prefix + " " + the error's text form (cut at 240 characters).
  static QString _messageFor(std::exception_ptr error, const QString& prefix, ErrorSource source);
  static constexpr int kMaxErrorChars = 240;

  bool isBusy() const { return busy_; }
  std::optional<QString> errorText() const { return error_; }
  // Screen state, also for previews of the screen.
  void setBusy(bool busy);
  void setErrorText(const std::optional<QString>& text);
  FormField* emailField() const { return email_; }
  FormField* passwordField() const { return password_; }
  // Below this height the page uses its compact rhythm, so that the whole card, the sign-up
  // link and the footer fit the default 1280×720 window without scrolling.
  static constexpr int kCompactBelowHeight = 840;
  bool isCompact() const { return compact_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void applyDensity(bool compact);

  using Action = std::function<QCoro::Task<>()>;
  QCoro::Task<> _run(Action action, QString prefix, ErrorSource source);
  void _submit();
  void _google();
  QCoro::Task<> _pasteTokens();
  QCoro::Task<> _forgotPassword();
  void openRegister();
  std::shared_ptr<AuthService> auth() const;

  bool busy_ = false;
  std::optional<QString> error_;
  ErrorBox* errorBox_ = nullptr;  // made with the first error: the first frame has none
  FormField* email_;
  FormField* password_;
  QPushButton* google_;
  QPushButton* forgot_;
  BusyButton* signIn_;
  QPushButton* paste_;
  QPushButton* register_;
  bool compact_ = false;
  QVBoxLayout* column_ = nullptr;
  QVBoxLayout* form_ = nullptr;
  RoundedLogo* logo_ = nullptr;
  QSpacerItem* afterLogo_ = nullptr;
  QSpacerItem* afterProduct_ = nullptr;
  QSpacerItem* beforeFooter_ = nullptr;
};

}  // namespace zel::app
