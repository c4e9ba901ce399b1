/*
 * Builds the sign-in page and runs its four actions: e-mail and password, Google in the browser,
 * Google tokens pasted into a dialog, and a password-reset request, with a link that pushes the
 * registration page. Each action is a coroutine run through _run, which marks the page busy,
 * clears the error box, awaits the AuthService call and, if the page is still shown, turns a
 * failure into one sentence. _messageFor and _friendly do that: cloud error codes go through one
 * of two tables chosen by source, and any other error's text is searched for network phrases,
 * falling back to a prefix and the truncated raw message. Each of the four actions checks busy_
 * first, so only one runs at a time. resizeEvent switches between a roomy and a compact layout by
 * window height.
 */
#include "app/screens/auth/login_screen.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QSpacerItem>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <map>
#include <vector>

#include "app/core/theme.h"
#include "app/providers/providers.h"
#include "app/screens/auth/auth_rules.h"
#include "app/screens/auth/auth_widgets.h"
#include "app/screens/auth/register_screen.h"
#include "app/services/auth_service.h"
#include "app/services/google_desktop_sign_in.h"
#include "app/widgets/common/app_toast.h"
#include "app/widgets/google_g.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/state/provider_container.h"
#include "platform/ui/glyph_picture.h"
#include "platform/ui/icons.h"
#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/responsive.h"

namespace zel::app {

namespace {

// Converts UTF-8 literals to QString, so the dashes, ellipses and emoji in the page's text come
// through intact.
QString s(const char* text) { return QString::fromUtf8(text); }

// A word-wrapped QLabel asks for a narrow box whatever its room, so a short line between
// stretches breaks mid-phrase. This one asks for its whole text on one line and wraps only
// when the layout cannot give that much.
class OneLineLabel : public QLabel {
 public:
  using QLabel::QLabel;
  QSize sizeHint() const override {
    // Polishing first makes the font and margins set by the style sheet count in the measurement.
    ensurePolished();
    const QMargins m = contentsMargins();
    // Width is the text's full advance plus both contents margins, twice margin() and one spare
    // pixel; the height comes from heightForWidth at that width, so a layout that grants the whole
    // width gets a single line.
    const int w = fontMetrics().horizontalAdvance(text()) + m.left() + m.right() + 2 * margin() + 1;
    return {w, heightForWidth(w)};
  }
};

// Built once and used by both tables and the phrase search, so every network failure shows the
// identical sentence.
const QString& networkSentence() {
  static const QString t =
      s("Network error — could not reach Firebase. Check your internet connection and try again.");
  return t;
}
const QString& appCheckSentence() {
  static const QString t =
      s("This device could not be verified by Firebase App Check. Reinstall the app or try again in a moment.");
  return t;
}

// Sentences for codes from the authentication client. Three codes share one wording, so the
// message is the same whether the account is unknown or the password is wrong.
const std::map<QString, QString>& authClientSentences() {
  static const std::map<QString, QString> table = [] {
    std::map<QString, QString> t;
    const QString wrong = s("Incorrect email or password. Please check both and try again.");
    t[s("invalid-credential")] = wrong;
    t[s("wrong-password")] = wrong;
    t[s("user-not-found")] = wrong;
    t[s("invalid-email")] = s("That email address looks malformed. Please check it and try again.");
    t[s("user-disabled")] = s("This account has been disabled. Please contact support.");
    t[s("too-many-requests")] = s("Too many attempts — wait a minute and try again.");
    t[s("network-request-failed")] = networkSentence();
    t[s("operation-not-allowed")] = s("Email and password sign-in is turned off for this app. Please contact support.");
    // Both the hyphenated and the camel-case spelling of the App Check token failure map to the
    // same sentence.
    t[s("app-check-token-failed")] = appCheckSentence();
    t[s("appCheckTokenFetchFailed")] = appCheckSentence();
    t[s("app-check-blocked")] =
        s("Sign-in is blocked on this device by Firebase App Check. Please reinstall the app or contact support.");
    return t;
  }();
  return table;
}

// Codes from the other cloud clients: four transport failures all give the network sentence, App
// Check failures the same sentence as for sign-in, and any other code has no entry.
const std::map<QString, QString>& otherClientSentences() {
  static const std::map<QString, QString> table = [] {
    std::map<QString, QString> t;
    for (const char* code : {"network-request-failed", "unavailable", "deadline-exceeded", "connection-failed"})
      t[s(code)] = networkSentence();
    t[s("app-check-token-failed")] = appCheckSentence();
    t[s("appCheckTokenFetchFailed")] = appCheckSentence();
    return t;
  }();
  return table;
}

// Lower-case fragments matched as substrings against the lower-cased text of errors that are not
// CloudExceptions; any hit yields the network sentence, so "timeout" also catches a longer message
// that contains it.
const std::vector<QString>& networkPhrases() {
  static const std::vector<QString> phrases = [] {
    std::vector<QString> p;
    for (const char* phrase :
         {"failed host lookup", "failed to fetch", "connection refused", "connection reset", "connection closed",
          "network is unreachable", "no address associated", "software caused connection abort",
          "networkerrorwhencompleting", "broken pipe", "timed out", "timeout", "host lookup", "nodename nor servname",
          "network_error", "network request failed"})
      p.push_back(s(phrase));
    return p;
  }();
  return phrases;
}

// Returns the sentence for code, or nullopt when the table has no entry, so a caller can try a
// second table or fall back to the raw text.
std::optional<QString> lookUp(const std::map<QString, QString>& table, const QString& code) {
  auto it = table.find(code);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Parameters are taken by value, so the coroutine frame holds its own copies of the service
// pointer and strings for as long as the sign-in runs.
QCoro::Task<> signInWithEmail(std::shared_ptr<AuthService> auth, QString email, QString password) {
  co_await auth->signInWithEmail(std::move(email), std::move(password));
}
QCoro::Task<> signInWithGoogle(std::shared_ptr<AuthService> auth) { co_await auth->signInWithGoogle(); }
QCoro::Task<> signInWithPaste(std::shared_ptr<AuthService> auth, QString text) {
  co_await auth->signInWithGoogleTokensFromPaste(std::move(text));
}
// The reset call's answer is written through the shared bool because _run's action returns
// nothing; _forgotPassword reads it after _run ends, and it stays false when the call throws.
QCoro::Task<> sendReset(std::shared_ptr<AuthService> auth, QString email, std::shared_ptr<bool> mailed) {
  *mailed = co_await auth->sendPasswordReset(std::move(email));
}

// A link-style button marked with variant "text" for the style sheet; a named icon is tinted with
// the light theme's primary colour at 18 px.
QPushButton* textButton(const QString& label, const QString& name, const QString& icon = {}) {
  auto* b = new QPushButton(label);
  b->setObjectName(name);
  b->setProperty("variant", QStringLiteral("text"));
  b->setCursor(Qt::PointingHandCursor);
  if (!icon.isEmpty()) b->setIcon(ui::Icons::icon(icon, AppTheme::light().colors().primary, 18));
  return b;
}

// The content of the paste dialog: the text, a monospaced field and Cancel / Continue.
QWidget* pasteDialogContent() {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("pasteTokensContent"));
  w->setFixedWidth(460);
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(24, 24, 24, 16);
  col->setSpacing(14);
  col->addWidget(styledLabel(s("Paste Google sign-in tokens"), TextStyle::headlineSmall));
  col->addWidget(styledLabel(s("If the browser sign-in could not reach the app automatically, press Ctrl+V here (the "
                               "tokens should already be on the clipboard) and tap Continue."),
                             TextStyle::bodyMedium, true));
  auto* field = new QPlainTextEdit;
  field->setObjectName(QStringLiteral("pastedTokens"));
  QFont mono(QString::fromLatin1(AppTheme::monoFamily));
  mono.setPointSize(12);
  field->setFont(mono);
  // Spaces after the commas let the hint wrap at a word; without them it was cut mid-word.
  field->setPlaceholderText(s(R"({"state": "...", "idToken": "...", "accessToken": "..."})"));
  // Pasted tokens are one long word: wrap them anywhere rather than scroll sideways.
  field->setWordWrapMode(QTextOption::WrapAnywhere);
  const int line = QFontMetrics(mono).lineSpacing();
  // The field grows between three and six lines of the monospaced font plus 24 px; with, say, a 19
  // px line spacing that is 81 to 138 px.
  field->setMinimumHeight(line * 3 + 24);
  field->setMaximumHeight(line * 6 + 24);
  col->addWidget(field);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* cancel = textButton(s("Cancel"), QStringLiteral("cancel"));
  auto* go = new QPushButton(s("Continue"));
  go->setObjectName(QStringLiteral("continue"));
  go->setCursor(Qt::PointingHandCursor);
  // Cancel closes the dialog with no value, which the awaiting _pasteTokens receives as an invalid
  // QVariant; Continue closes it with the field's text as the result.
  QObject::connect(cancel, &QPushButton::clicked, w, [w] { ui::ModalRoute::closeEnclosing(w); });
  QObject::connect(go, &QPushButton::clicked, w,
                   [w, field] { ui::ModalRoute::closeEnclosing(w, QVariant(field->toPlainText())); });
  row->addWidget(cancel);
  row->addWidget(go);
  col->addLayout(row);
  return w;
}

}  // namespace

// Rethrows the stored exception to branch on its type. A CloudException is looked up by code in
// the table for the source, with either trying the authentication table first; any other exception
// is matched by its text against the network phrases. No match gives nullopt, which _messageFor
// turns into the raw message.
std::optional<QString> LoginScreen::_friendly(std::exception_ptr error, ErrorSource source) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const CloudException& e) {
    switch (source) {
      case ErrorSource::authClient:
        return lookUp(authClientSentences(), e.code());
      case ErrorSource::otherClient:
        return lookUp(otherClientSentences(), e.code());
      case ErrorSource::either:
        if (auto sentence = lookUp(authClientSentences(), e.code())) return sentence;
        return lookUp(otherClientSentences(), e.code());
    }
    // Reached only when source holds a value outside the three listed cases.
    return std::nullopt;
  } catch (...) {
    // The text of the exception being handled, lower-cased so it can be compared with the
    // lower-case phrases.
    const QString text = zel::errorText(std::current_exception()).toLower();
    for (const QString& phrase : networkPhrases())
      if (text.contains(phrase)) return networkSentence();
    return std::nullopt;
  }
}

QString LoginScreen::_messageFor(std::exception_ptr error, const QString& prefix, ErrorSource source) {
  if (auto sentence = _friendly(error, source)) return *sentence;
  QString text = zel::errorText(error);
  // If the limit were 200, a 300-character text would become its first 200 characters followed by
  // a single ellipsis character.
  if (text.size() > kMaxErrorChars) text = text.left(kMaxErrorChars) + QStringLiteral("…");
  // For example "Sign-in failed." followed by a space and the shortened text.
  return prefix + QLatin1Char(' ') + text;
}

LoginScreen::LoginScreen(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("LoginScreen"));
  setProperty("role", QStringLiteral("page"));
  setAttribute(Qt::WA_StyledBackground);
  const auto& c = AppTheme::light().colors();

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The whole page scrolls, so on a window shorter than the content every control can still be
  // reached.
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);

  // Built from the top down: every widget goes straight to where it stays. With the app's
  // style sheet, each move of a finished subtree to a new parent works out the style of
  // every widget in it again, and building bottom up moved the form four times.
  auto* column = new QWidget;
  auto* col = new QVBoxLayout(column);
  col->setContentsMargins(24, 32, 24, 32);
  col->setSpacing(0);
  // centredColumn caps the column at 440 px and keeps its minimum height, so a short window
  // scrolls instead of squeezing the form.
  scroll->setWidget(centredColumn(column, 440));
  // This stretch and the one at the end share any spare height, centring the content vertically in
  // a tall window.
  col->addStretch(1);
  // column_, logo_ and the three spacers are kept so that applyDensity can resize them later.
  column_ = col;
  logo_ = new RoundedLogo(84, 18);
  col->addWidget(logo_, 0, Qt::AlignHCenter);
  afterLogo_ = new QSpacerItem(0, 14, QSizePolicy::Minimum, QSizePolicy::Fixed);
  col->addSpacerItem(afterLogo_);
  auto* product = styledLabel(s("Zelvano"), TextStyle::headlineMedium);
  product->setAlignment(Qt::AlignHCenter);
  col->addWidget(product);
  afterProduct_ = new QSpacerItem(0, 22, QSizePolicy::Minimum, QSizePolicy::Fixed);
  col->addSpacerItem(afterProduct_);

  QFrame* card = formCard(28);
  col->addWidget(card);
  auto* form = static_cast<QVBoxLayout*>(card->layout());
  // The card's own layout is the form; applyDensity changes its margins and spacing, and
  // setErrorText inserts into it.
  form_ = form;
  auto* heading = new QVBoxLayout;
  heading->setSpacing(4);
  {
    // The wave is a picture of the system's colour emoji, rendered when the program is built:
    // drawn as text it made the page load that font and decode the glyph's bitmap at every
    // measurement, a sizeable part of the time to the first frame. Without the picture the
    // label says it all, the emoji drawn from the font.
    auto* greeting = new QLabel(s("Welcome back"));
    AppTheme::style(greeting, TextStyle::headlineSmall);
    greeting->setAccessibleName(s("Welcome back 👋"));
    // The picture is sized to the greeting's pixel size; when none was built the emoji goes into
    // the label's text instead, and the accessible name carries it either way.
    auto* wave = AppTheme::wavePicture(greeting->font().pixelSize());
    if (!wave->isValid()) greeting->setText(s("Welcome back 👋"));
    auto* line = new QHBoxLayout;
    // The gap between the words and the picture is one space of the greeting's font, so the pair
    // reads as one phrase.
    line->setSpacing(greeting->fontMetrics().horizontalAdvance(QLatin1Char(' ')));
    line->addWidget(greeting);
    line->addWidget(wave);
    line->addStretch(1);
    heading->addLayout(line);
  }
  heading->addWidget(styledLabel(s("Sign in to continue your exams."), TextStyle::bodyMedium, true));
  form->addLayout(heading);

  google_ = new QPushButton(s("Continue with Google"));
  google_->setObjectName(QStringLiteral("google"));
  google_->setProperty("variant", QStringLiteral("outlined"));
  google_->setIcon(GoogleG::icon(20));
  google_->setIconSize(QSize(20, 20));
  google_->setFixedHeight(50);
  google_->setCursor(Qt::PointingHandCursor);
  connect(google_, &QPushButton::clicked, this, &LoginScreen::_google);
  form->addWidget(google_);
  form->addWidget(dividerWithText(s("or sign in with email")));

  email_ = zel::app::emailField();
  form->addWidget(email_);
  password_ = zel::app::passwordField(s("Password"));
  form->addWidget(password_);
  // Enter in the e-mail field moves on to the password; Enter in the password field submits, like
  // the button.
  connect(email_->edit(), &QLineEdit::returnPressed, this, [this] { password_->edit()->setFocus(); });
  connect(password_->edit(), &QLineEdit::returnPressed, this, &LoginScreen::_submit);

  forgot_ = textButton(s("Forgot password?"), QStringLiteral("forgotPassword"));
  connect(forgot_, &QPushButton::clicked, this, [this] { spawn(_forgotPassword(), "forgot password"); });
  form->addWidget(forgot_, 0, Qt::AlignRight);

  // The second argument names the icon that the ring takes the place of, next to the busy label,
  // while signing in.
  signIn_ = new BusyButton(s("Sign In"), QStringLiteral("login"));
  signIn_->setObjectName(QStringLiteral("signIn"));
  signIn_->setBusyLabel(s("Signing in…"));
  signIn_->setRingSize(18);
  signIn_->setFixedHeight(50);
  connect(signIn_, &QPushButton::clicked, this, &LoginScreen::_submit);
  form->addWidget(signIn_);

  paste_ = textButton(s("Continue with Google (paste tokens)"), QStringLiteral("pasteTokens"),
                      QStringLiteral("content_paste"));
  connect(paste_, &QPushButton::clicked, this, [this] { spawn(_pasteTokens(), "paste tokens"); });
  form->addWidget(paste_, 0, Qt::AlignHCenter);
  register_ = textButton(s("New student? Create a free account"), QStringLiteral("createAccount"));
  // The registration link is not part of setBusy and stays enabled while an action runs.
  connect(register_, &QPushButton::clicked, this, &LoginScreen::openRegister);
  form->addWidget(register_, 0, Qt::AlignHCenter);

  beforeFooter_ = new QSpacerItem(0, 18, QSizePolicy::Minimum, QSizePolicy::Fixed);
  col->addSpacerItem(beforeFooter_);
  auto* footer = new QWidget;
  col->addWidget(footer);
  auto* foot = new QHBoxLayout(footer);
  foot->setContentsMargins(0, 0, 0, 0);
  foot->setSpacing(6);
  foot->addStretch(1);
  foot->addWidget(new ui::IconView(QStringLiteral("verified_user"), 16, c.onSurfaceVariant));
  // With the stretches on both sides, the icon and footnote sit centred together; the text wraps
  // only when the row cannot hold it on one line.
  auto* footNote = new OneLineLabel(s("Free for students · server-enforced exam security"));
  footNote->setObjectName(QStringLiteral("loginFooter"));
  AppTheme::style(footNote, TextStyle::bodySmall);
  footNote->setProperty("tone", QStringLiteral("muted"));
  footNote->setWordWrap(true);
  foot->addWidget(footNote);
  foot->addStretch(1);
  col->addStretch(1);
}

void LoginScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Every resize re-checks the height; applyDensity returns at once when the mode is unchanged.
  applyDensity(height() < kCompactBelowHeight);
}

// The same page with less air: a smaller logo, tighter gaps and slimmer buttons. Nothing is
// left out, so a short window still shows every control and text at once.
void LoginScreen::applyDensity(bool compact) {
  // The work is done only when the height crosses the threshold, not on every resize.
  if (compact == compact_) return;
  compact_ = compact;
  const int margin = compact ? 12 : 32;
  column_->setContentsMargins(24, margin, 24, margin);
  logo_->setLogoSize(compact ? 60 : 84);
  afterLogo_->changeSize(0, compact ? 6 : 14, QSizePolicy::Minimum, QSizePolicy::Fixed);
  afterProduct_->changeSize(0, compact ? 12 : 22, QSizePolicy::Minimum, QSizePolicy::Fixed);
  beforeFooter_->changeSize(0, compact ? 10 : 18, QSizePolicy::Minimum, QSizePolicy::Fixed);
  const int padding = compact ? 22 : 28;
  // Compact padding is 22 at the sides and 18 at top and bottom; the roomy form has 28 all round.
  form_->setContentsMargins(padding, padding - (compact ? 4 : 0), padding, padding - (compact ? 4 : 0));
  form_->setSpacing(compact ? 8 : 14);
  // The style sheet gives a button its minimum height (a 24-pixel line in its padding, 48)
  // when it is polished, which would undo a smaller height set before: polished first, the
  // buttons keep the height set here.
  google_->ensurePolished();
  signIn_->ensurePolished();
  google_->setFixedHeight(compact ? 44 : 50);
  signIn_->setFixedHeight(compact ? 44 : 50);
  // Forces the layout to recompute with the changed spacer sizes, which changeSize alone does not
  // trigger.
  column_->invalidate();
}

// Read from the app's provider container on each call rather than kept in the page.
std::shared_ptr<AuthService> LoginScreen::auth() const { return state::appContainer().read(authServiceProvider); }

// busy_ is the flag each action checks; the sign-in button disables itself and shows its ring.
void LoginScreen::setBusy(bool busy) {
  busy_ = busy;
  google_->setEnabled(!busy);
  forgot_->setEnabled(!busy);
  paste_->setEnabled(!busy);
  signIn_->setBusy(busy);
}

// The error box is created only when the first error arrives and is inserted at index 1 of the
// form; later calls change only its text, and nullopt hides it again.
void LoginScreen::setErrorText(const std::optional<QString>& text) {
  error_ = text;
  if (!errorBox_ && !text) return;
  if (!errorBox_) {
    errorBox_ = new ErrorBox(true, form_->parentWidget());
    form_->insertWidget(1, errorBox_);  // under the heading
  }
  errorBox_->setText(text);
}

QCoro::Task<> LoginScreen::_run(Action action, QString prefix, ErrorSource source) {
  // self becomes null if the page is deleted while awaiting; when it is gone or no longer shown,
  // neither the error nor the busy state is touched after the await.
  QPointer<LoginScreen> self(this);
  setBusy(true);
  setErrorText(std::nullopt);
  std::exception_ptr failure;
  try {
    // The action is called inside the try, so a throw while starting it is handled like a failure
    // while awaiting.
    QCoro::Task<> running = action();
    co_await std::move(running);
  } catch (const GoogleSignInCancelled&) {
    // The user left the browser flow: nothing to say.
  } catch (...) {
    // The failure is only stored here and turned into a message after the page is known to be
    // still shown.
    failure = std::current_exception();
  }
  if (!ui::stillShown(self)) co_return;
  if (failure) setErrorText(_messageFor(failure, prefix, source));
  setBusy(false);
}

void LoginScreen::_submit() {
  // Enter in the password field would otherwise start a second sign-in over a running one.
  if (busy_) return;
  // Both rules run and both fields show their errors before returning, so one submit reveals every
  // problem at once.
  const std::optional<QString> emailError = emailRule(email_->text());
  const std::optional<QString> passwordError = passwordRule(password_->text());
  email_->setError(emailError);
  password_->setError(passwordError);
  if (emailError || passwordError) return;
  // The e-mail is sent trimmed and the password exactly as typed; errors come from the
  // authentication client only.
  spawn(_run(std::bind(&signInWithEmail, auth(), email_->text().trimmed(), password_->text()), s("Sign-in failed."),
             ErrorSource::authClient),
        "sign in");
}

void LoginScreen::_google() {
  if (busy_) return;
  // Google failures may come from the authentication client or another cloud client, so both
  // tables are tried.
  spawn(_run(std::bind(&signInWithGoogle, auth()), s("Google sign-in failed."), ErrorSource::either), "google sign-in");
}

QCoro::Task<> LoginScreen::_pasteTokens() {
  if (busy_) co_return;
  QPointer<LoginScreen> self(this);
  // The page may be hidden or another action started while the dialog is open, so both are checked
  // again after the answer.
  ui::ModalRoute* route = ui::openDialog(this, pasteDialogContent());
  route->setObjectName(QStringLiteral("pasteTokensDialog"));
  const QVariant answer = co_await route->result();
  if (!ui::stillShown(self) || busy_) co_return;
  if (!answer.isValid()) co_return;
  const QString text = answer.toString();
  // Cancel and blank text end silently; otherwise the text is passed untrimmed to the service
  // through _run.
  if (text.trimmed().isEmpty()) co_return;
  co_await _run(std::bind(&signInWithPaste, auth(), text), s("Could not use pasted tokens."), ErrorSource::either);
}

QCoro::Task<> LoginScreen::_forgotPassword() {
  if (busy_) co_return;
  const QString email = email_->text().trimmed();
  // Without a well-formed address in the field, only a hint goes to the error box and the service
  // is not called.
  if (!matchesEmailPattern(email)) {
    setErrorText(s("Enter your email above first, then tap Forgot password."));
    co_return;
  }
  QPointer<LoginScreen> self(this);
  auto mailed = std::make_shared<bool>(false);
  co_await _run(std::bind(&sendReset, auth(), email, mailed), s("Could not send the reset email."), ErrorSource::authClient);
  // _run leaves error_ set when the request fails, so a failure ends here without a toast.
  if (!ui::stillShown(self) || error_) co_return;
  // Only a deployment with a mail relay sends the mail; otherwise saying so would send the
  // student to an inbox that stays empty.
  if (*mailed) {
    AppToast::show(this, s("Reset email sent to ") + email + s(". Check your inbox (and spam)."), ToastType::success);
  } else {
    AppToast::show(this, s("Reset request for ") + email + s(" saved. Your administrator will hand you the reset email."),
                   ToastType::success);
  }
}

void LoginScreen::openRegister() {
  // Does nothing when the page is not inside a PageStack; otherwise the registration page goes on
  // top of the stack.
  if (ui::PageStack* stack = ui::PageStack::of(this)) stack->push(new RegisterScreen());
}

}  // namespace zel::app
