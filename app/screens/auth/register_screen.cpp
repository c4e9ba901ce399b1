/*
 * The student registration page, by e-mail or by Google. Each action sets the screen busy, clears
 * the old error and awaits the authentication service. Only if the page is still shown does it
 * then either toast and pop itself off the page stack or put a sentence in the error box. A failed
 * e-mail registration still counts as success when the signed-in user already has the typed
 * address; the profile provider is then invalidated so the missing profile is fetched again.
 * Clicks do nothing while busy_ is set.
 */
#include "app/screens/auth/register_screen.h"

#include <QDebug>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/providers/providers.h"
#include "app/screens/auth/auth_rules.h"
#include "app/screens/auth/auth_widgets.h"
#include "app/services/app_analytics.h"
#include "app/services/auth_service.h"
#include "app/services/google_desktop_sign_in.h"
#include "app/widgets/common/app_toast.h"
#include "app/widgets/google_g.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/cloud/auth.h"
#include "platform/state/provider_container.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/responsive.h"

namespace zel::app {

namespace {

QString s(const char* text) { return QString::fromUtf8(text); }

// Registration creates the account before it issues the roll number and writes the profile.
// When one of those later steps fails, the typed account is nevertheless signed in.
bool accountWasCreated(const QString& email) {
  const std::optional<cloud::User> user = cloud::Auth::instance().currentUser();
  return user && user->email && user->email->compare(email, Qt::CaseInsensitive) == 0;
}

}  // namespace

std::optional<QString> RegisterScreen::nameRule(const QString& name) {
  // Trims first, so "  A " counts 1 character and gets "Required", while "Al" passes.
  if (name.trimmed().size() >= 2) return std::nullopt;
  return s("Required");
}

RegisterScreen::RegisterScreen(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("RegisterScreen"));
  QScrollArea* scroll = scrollingPage(this, s("Create student account"));

  auto* column = new QWidget;
  auto* col = new QVBoxLayout(column);
  col->setContentsMargins(24, 12, 24, 32);
  col->setSpacing(0);
  col->addStretch(1);
  QFrame* card = formCard(28);
  // Relies on formCard giving its card a QVBoxLayout.
  auto* form = static_cast<QVBoxLayout*>(card->layout());
  form->addWidget(new RoundedLogo(72, 16), 0, Qt::AlignHCenter);
  auto* title = styledLabel(s("Create your free account"), TextStyle::titleLarge);
  title->setAlignment(Qt::AlignHCenter);
  form->addWidget(title);
  errorBox_ = new ErrorBox(true);
  form->addWidget(errorBox_);

  name_ = new FormField(s("Full name"), QStringLiteral("person_outline"));
  name_->setObjectName(QStringLiteral("name"));
  name_->setClearsErrorOnEdit(false);
  name_->edit()->setObjectName(QStringLiteral("nameInput"));
  name_->edit()->setMaxLength(kMaxNameLength);
  form->addWidget(name_);
  email_ = zel::app::emailField();
  form->addWidget(email_);
  password_ = zel::app::passwordField(s("Password (min 6 chars)"));
  form->addWidget(password_);
  // Enter in name and e-mail only moves focus down the form; the password field's Enter registers
  // below.
  connect(name_->edit(), &QLineEdit::returnPressed, this, [this] { email_->edit()->setFocus(); });
  connect(email_->edit(), &QLineEdit::returnPressed, this, [this] { password_->edit()->setFocus(); });

  register_ = new BusyButton(s("Register"));
  register_->setObjectName(QStringLiteral("register"));
  register_->setRingSize(20);
  register_->setFixedHeight(50);
  connect(register_, &QPushButton::clicked, this, [this] {
    // The busy_ guard keeps a second click, or an Enter that clicks the button, from starting
    // another registration while one is pending.
    if (!busy_) spawn(_register(), "register");
  });
  // Enter in the last field registers, as it signs in on the login form.
  connect(password_->edit(), &QLineEdit::returnPressed, register_, &QPushButton::click);
  form->addWidget(register_);

  google_ = new QPushButton(s("Continue with Google"));
  google_->setObjectName(QStringLiteral("google"));
  google_->setProperty("variant", QStringLiteral("outlined"));
  google_->setIcon(GoogleG::icon(20));
  google_->setIconSize(QSize(20, 20));
  google_->setFixedHeight(50);
  google_->setCursor(Qt::PointingHandCursor);
  connect(google_, &QPushButton::clicked, this, [this] {
    if (!busy_) spawn(_google(), "google sign-up");
  });
  form->addWidget(google_);
  auto* note = styledLabel(s("Registration is free — you get instant access to every free exam."),
                           TextStyle::bodySmall, true);
  note->setAlignment(Qt::AlignHCenter);
  form->addWidget(note);
  col->addWidget(card);
  col->addStretch(1);
  scroll->setWidget(centredColumn(column, 420));
}

// The Register button shows its ring and Google is disabled, on top of the busy_ checks in both
// click handlers.
void RegisterScreen::setBusy(bool busy) {
  busy_ = busy;
  register_->setBusy(busy);
  google_->setEnabled(!busy);
}

void RegisterScreen::setErrorText(const std::optional<QString>& text) {
  error_ = text;
  errorBox_->setText(text);
}

void RegisterScreen::close() {
  // Pops only when this page is on top, so a page opened above it is never popped instead; with no
  // stack nothing happens.
  ui::PageStack* stack = ui::PageStack::of(this);
  if (stack && stack->top() == this) stack->pop();
}

QCoro::Task<> RegisterScreen::_register() {
  // All three rules run before the early return, so every bad field shows its error at once, not
  // just the first.
  const std::optional<QString> nameError = nameRule(name_->text());
  const std::optional<QString> emailError = emailRule(email_->text());
  const std::optional<QString> passwordError = passwordRule(password_->text());
  name_->setError(nameError);
  email_->setError(emailError);
  password_->setError(passwordError);
  if (nameError || emailError || passwordError) co_return;

  // Guards against the page being destroyed while the coroutine is suspended.
  QPointer<RegisterScreen> self(this);
  // E-mail and name are trimmed; the password is sent exactly as typed.
  const QString email = email_->text().trimmed();
  const QString name = name_->text().trimmed();
  const QString password = password_->text();
  setBusy(true);
  setErrorText(std::nullopt);
  std::shared_ptr<AuthService> auth = state::appContainer().read(authServiceProvider);
  std::exception_ptr failure;
  try {
    co_await auth->registerWithEmail(email, name, password);
  } catch (...) {
    failure = std::current_exception();
  }
  // A failure still counts as created when accountWasCreated finds the typed address signed in.
  bool created = !failure;
  if (failure && accountWasCreated(email)) {
    // The account exists and is signed in; only its profile is missing. The profile stream
    // looked while registration still owned the profile, so it is asked again to repair it.
    qWarning().noquote() << "registration: profile step failed, leaving it to the repair:" << zel::errorText(failure);
    state::appContainer().invalidate(userProfileProvider);
    created = true;
  }
  if (created) {
    // Analytics run before the stillShown check, so the sign-up is recorded even if the page is
    // gone by then.
    co_await AppAnalytics::signUp(s("email"));
    co_await AppAnalytics::loginSuccess(s("email"));
    if (!ui::stillShown(self)) co_return;
    AppToast::show(this, s("Welcome to Zelvano! Your account is ready."), ToastType::success);
    setBusy(false);
    // setBusy(false) comes before close so the buttons are not left disabled if the page stays on
    // the stack.
    close();
    co_return;
  }
  if (!ui::stillShown(self)) co_return;
  // Only an error whose text contains "email-already-in-use" gets its own sentence; every other
  // failure gets the generic one.
  setErrorText(zel::errorText(failure).contains(QLatin1String("email-already-in-use")) ? s("This email is already registered.")
                                                                                   : s("Registration failed. Try again."));
  setBusy(false);
}

// Unlike _register, nothing is checked locally: the busy state is set at once and the Google flow
// does all the work.
QCoro::Task<> RegisterScreen::_google() {
  QPointer<RegisterScreen> self(this);
  setBusy(true);
  setErrorText(std::nullopt);
  std::shared_ptr<AuthService> auth = state::appContainer().read(authServiceProvider);
  bool cancelled = false;
  bool failed = false;
  try {
    co_await auth->signInWithGoogle();
  } catch (const GoogleSignInCancelled&) {
    cancelled = true;
  } catch (...) {
    failed = true;
    qWarning().noquote() << "google sign-up failed:" << zel::errorText(std::current_exception());
  }
  if (!cancelled && !failed) {
    co_await AppAnalytics::signUp(s("google"));
    co_await AppAnalytics::loginSuccess(s("google"));
    if (!ui::stillShown(self)) co_return;
    setBusy(false);
    close();
    co_return;
  }
  if (!ui::stillShown(self)) co_return;
  // Only a real failure fills the error box; after a cancel the box stays cleared.
  if (failed) setErrorText(s("Google sign-in failed. Try again."));
  setBusy(false);
}

}  // namespace zel::app
