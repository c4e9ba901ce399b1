/*
 * Builds the administrator's settings column (UPI details, demo exam, app update card, own
 * password, sign-out) inside a scrolling page, and wires each button to a coroutine started with
 * spawn. Each coroutine checks its input first, then reads a service from the app container and
 * awaits it. It reports the result with _msg only after confirming through a QPointer and
 * ui::stillShown that the screen survived the await. setSettings is the single entry for stored
 * settings: the live listener and previews both call it, and it fills the UPI fields only the
 * first time a value is held.
 */
#include "app/screens/admin/settings_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/providers/providers.h"
#include "app/screens/admin/app_update_card.h"
#include "app/screens/auth/auth_widgets.h"
#include "app/services/demo_exam_service.h"
#include "app/widgets/common/sign_out.h"
#include "app/widgets/student/student_blocks.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/state/provider_container.h"
#include "platform/ui/icons.h"
#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"

namespace zel::app {

namespace {

// Converts a UTF-8 literal, so texts with "—" or "₹" keep those characters.
QString s(const char* utf8) { return QString::fromUtf8(utf8); }

// The section heading, with a small top and left inset that sets it apart from the card above.
QLabel* sectionTitle(const QString& text) {
  auto* l = styledLabel(text, TextStyle::titleMedium);
  l->setContentsMargins(4, 8, 0, 0);
  return l;
}

// The field gets the object name `name` and its edit `name` + "Input", so each can be found by
// name; `secret` masks the typed text.
FormField* plainField(const QString& label, const char* name, bool secret = false) {
  auto* f = new FormField(label);
  f->setObjectName(s(name));
  f->edit()->setObjectName(s(name) + s("Input"));
  if (secret) f->edit()->setEchoMode(QLineEdit::Password);
  return f;
}

// The auth service is read from the container when the action runs, not when the button is built;
// confirmAndSignOut receives this function as its action.
QCoro::Task<> signOutNow() {
  std::shared_ptr<AuthService> auth = state::appContainer().read(authServiceProvider);
  co_await auth->signOut();
}

// The demo row: flask, title and line, play icon; the whole card reacts.
QWidget* demoRow(std::function<void()> onTap) {
  // The card's object name "loadDemo" is how the row can be found.
  auto* card = new TapCard(std::move(onTap));
  card->setObjectName(s("loadDemo"));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(16, 14, 16, 14);
  row->setSpacing(14);
  // Both icons take the light theme's primary colour.
  const QColor primary = AppTheme::light().colors().primary;
  row->addWidget(new ui::IconView(s("science"), 24, primary), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(styledLabel(s("Load demo exam"), TextStyle::titleSmall));
  auto* line = styledLabel(s("Creates a free 4-question General Knowledge quiz (published). Re-running replaces the "
                             "previous demo instead of duplicating it."),
                           TextStyle::bodySmall, true);
  line->setWordWrap(true);
  texts->addWidget(line);
  row->addLayout(texts, 1);
  row->addWidget(new ui::IconView(s("play_arrow"), 24, primary), 0, Qt::AlignVCenter);
  return card;
}

}  // namespace

// Delegates with default Options, so a plain construction is live.
SettingsScreen::SettingsScreen(QWidget* parent) : SettingsScreen(Options{}, parent) {}

// Lays out the sections top to bottom, then centres the column at most 720 wide inside the scroll
// area.
SettingsScreen::SettingsScreen(Options options, QWidget* parent) : QWidget(parent) {
  setObjectName(s("settingsScreen"));
  QScrollArea* scroll = scrollingPage(this, s("Settings"));

  auto* column = new QWidget;
  auto* col = new QVBoxLayout(column);
  col->setContentsMargins(16, 16, 16, 16);
  col->setSpacing(12);

  // UPI payments.
  col->addWidget(sectionTitle(s("UPI payments")));
  QFrame* upiCard = formCard(16);
  // The label embeds kSampleUpiId, the same example the validation error repeats.
  upiId_ = plainField(s("Your UPI ID (e.g. ") + s(kSampleUpiId) + s(")"), "upiId");
  payee_ = plainField(s("Payee name shown in UPI apps"), "payee");
  auto* saveUpi = new QPushButton(s("Save UPI settings"));
  saveUpi->setObjectName(s("saveUpi"));
  saveUpi->setCursor(Qt::PointingHandCursor);
  // Each click spawns a fresh run of _saveUpi under the given label.
  connect(saveUpi, &QPushButton::clicked, this, [this] { spawn(_saveUpi(), "settings: save UPI"); });
  upiCard->layout()->addWidget(upiId_);
  upiCard->layout()->addWidget(payee_);
  upiCard->layout()->addWidget(saveUpi);
  col->addWidget(upiCard);

  // Demo data.
  col->addWidget(sectionTitle(s("Demo data")));
  col->addWidget(demoRow([this] { spawn(_seedDemo(), "settings: demo seed"); }));

  // App update.
  col->addWidget(sectionTitle(s("App update")));
  // The card follows the same live flag as the screen, so a preview card loads no update record.
  updateCard_ = new AppUpdateCard(options.live);
  col->addWidget(updateCard_);

  // My password.
  col->addWidget(sectionTitle(s("My password")));
  QFrame* pwCard = formCard(16);
  current_ = plainField(s("Current password"), "currentPassword", true);
  next_ = plainField(s("New password"), "newPassword", true);
  auto* updatePw = new QPushButton(s("Update password"));
  updatePw->setObjectName(s("updatePassword"));
  updatePw->setProperty("variant", s("outlined"));
  updatePw->setCursor(Qt::PointingHandCursor);
  connect(updatePw, &QPushButton::clicked, this, [this] { spawn(_changePassword(), "settings: password"); });
  pwCard->layout()->addWidget(current_);
  pwCard->layout()->addWidget(next_);
  pwCard->layout()->addWidget(updatePw);
  col->addWidget(pwCard);

  auto* signOut = new QPushButton(s("Sign out"));
  signOut->setObjectName(s("signOut"));
  signOut->setProperty("variant", s("outlined"));
  signOut->setIcon(ui::Icons::icon(s("logout"), AppTheme::light().colors().primary, 18));
  signOut->setCursor(Qt::PointingHandCursor);
  // `this` is passed as the context the confirmation opens over.
  connect(signOut, &QPushButton::clicked, this, [this] { spawn(confirmAndSignOut(this, &signOutNow), "sign out"); });
  col->addWidget(signOut);
  col->addStretch(1);
  scroll->setWidget(centredColumn(column, 720));

  if (options.live) {
    // The value already held fills the fields at once; later ones only until they are filled.
    state::appContainer().listen(appSettingsProvider, this, [this](const auto& st) { setSettings(st); }, true);
  }
}

// These four accessors expose the inner edits of the form fields.
QLineEdit* SettingsScreen::upiIdEdit() const { return upiId_->edit(); }
QLineEdit* SettingsScreen::payeeEdit() const { return payee_->edit(); }
QLineEdit* SettingsScreen::currentPasswordEdit() const { return current_->edit(); }
QLineEdit* SettingsScreen::newPasswordEdit() const { return next_->edit(); }

// Loading states and errors are ignored, and after the first fill every later value is ignored
// too. For example, a value arriving while the administrator edits the payee does not overwrite
// their text.
void SettingsScreen::setSettings(const state::AsyncValue<AppSettings>& settings) {
  if (upiFilled_ || settings.hasError() || !settings.valueOrNull()) return;
  const AppSettings& value = *settings.valueOrNull();
  upiId_->edit()->setText(value.upiId);
  payee_->edit()->setText(value.upiName);
  upiFilled_ = true;
}

// Two to 64 letters, digits, dots, dashes or underscores, then "@", then two to 64 letters,
// digits, dots or dashes. "yourname@okaxis" matches; "a@bank" fails because the part before "@"
// has one character. The pattern is compiled once.
bool SettingsScreen::isValidUpiId(const QString& upiId) {
  static const QRegularExpression pattern(s("^[a-zA-Z0-9.\\-_]{2,64}@[a-zA-Z0-9.\\-]{2,64}$"));
  return pattern.match(upiId).hasMatch();
}

// A toast is dropped when the screen is no longer shown.
void SettingsScreen::_msg(const QString& text, ToastType type) {
  if (ui::stillShown(this)) AppToast::show(this, text, type);
}

QCoro::Task<> SettingsScreen::_saveUpi() {
  // Taken before any await, so the checks after it see a destroyed screen as null.
  QPointer<SettingsScreen> self(this);
  // Both texts are trimmed first, so surrounding spaces neither fail the pattern nor get saved.
  const QString upiId = upiId_->edit()->text().trimmed();
  const QString payee = payee_->edit()->text().trimmed();
  if (!isValidUpiId(upiId)) {
    _msg(s("Enter a valid UPI ID (e.g. ") + s(kSampleUpiId) + s(") — letters, numbers, dots and dashes only."),
         ToastType::error);
    co_return;
  }
  if (payee.isEmpty()) {
    _msg(s("Enter the payee name shown in UPI apps."), ToastType::error);
    co_return;
  }
  if (payee.contains(u'&') || payee.contains(u'%')) {
    _msg(s("Payee name cannot contain & or %."), ToastType::error);
    co_return;
  }
  // The failure is recorded in the catch and reported only after the screen check below.
  QString error;
  bool failed = false;
  try {
    std::shared_ptr<SettingsService> settings = state::appContainer().read(settingsServiceProvider);
    co_await settings->saveUpi(upiId, payee);
  } catch (...) {
    failed = true;
    error = errorText(std::current_exception());
  }
  if (!ui::stillShown(self)) co_return;
  if (failed)
    _msg(s("Failed: ") + error, ToastType::error);
  else
    _msg(s("Saved."), ToastType::success);
}

// Asks for confirmation first. The dialog's result is invalid when it is dismissed and carries
// each action's value otherwise, so only "Load demo" gives true.
QCoro::Task<> SettingsScreen::_seedDemo() {
  QPointer<SettingsScreen> self(this);
  ui::AlertSpec spec;
  spec.title = s("Load demo exam?");
  spec.text = s("Creates a free, PUBLISHED 4-question demo quiz that students can start immediately. If a demo exam "
                "already exists, it is replaced instead of duplicated.");
  spec.actions = {{s("Cancel"), false, ui::DialogAction::Style::text},
                  {s("Load demo"), true, ui::DialogAction::Style::filled}};
  ui::ModalRoute* route = ui::openDialog(this, ui::alertContent(spec));
  route->setObjectName(s("demoDialog"));
  const QVariant answer = co_await route->result();
  if (!ui::stillShown(self) || !(answer.isValid() && answer.toBool())) co_return;
  // An empty outcome after the try means the seed threw; `error` then holds its text.
  std::optional<DemoExamService::Outcome> outcome;
  QString error;
  try {
    DemoExamService demo;
    outcome = co_await demo.seed();
  } catch (...) {
    error = errorText(std::current_exception());
  }
  if (!ui::stillShown(self)) co_return;
  if (!outcome)
    _msg(s("Seed failed: ") + error, ToastType::error);
  else if (*outcome == DemoExamService::Outcome::replaced)
    _msg(s("Demo exam replaced & published."), ToastType::success);
  else
    _msg(s("Demo exam created & published!"), ToastType::success);
}

// The first four codes get fixed sentences. Any other CloudException shows its message, or the
// bare code when the message is empty. Anything else falls back to errorText.
QString SettingsScreen::passwordErrorText(const std::exception_ptr& error) {
  const QString code = errorCode(error);
  if (code == QLatin1String("wrong-password") || code == QLatin1String("invalid-credential"))
    return s("Current password is incorrect.");
  if (code == QLatin1String("weak-password")) return s("New password is too weak (min 6 characters).");
  if (code == QLatin1String("requires-recent-login"))
    return s("For security, sign out and sign in again, then retry the password change.");
  if (code == QLatin1String("network-request-failed")) return s("Network error — check your connection.");
  // The error is rethrown only to test its type.
  try {
    std::rethrow_exception(error);
  } catch (const CloudException& e) {
    return s("Failed: ") + (e.message().isEmpty() ? code : e.message());
  } catch (...) {
  }
  return s("Failed: ") + errorText(error);
}

// The passwords are taken untrimmed. The length check counts UTF-16 units: "abc12" (5) is refused
// and "abc123" (6) goes on to the service.
QCoro::Task<> SettingsScreen::_changePassword() {
  QPointer<SettingsScreen> self(this);
  const QString current = current_->edit()->text();
  const QString next = next_->edit()->text();
  if (current.isEmpty()) {
    _msg(s("Enter your current password."), ToastType::error);
    co_return;
  }
  if (next.size() < 6) {
    _msg(s("New password must be at least 6 characters."), ToastType::error);
    co_return;
  }
  std::optional<QString> failure;
  try {
    std::shared_ptr<AuthService> auth = state::appContainer().read(authServiceProvider);
    co_await auth->changePassword(current, next);
  } catch (...) {
    failure = passwordErrorText(std::current_exception());
  }
  if (!ui::stillShown(self)) co_return;
  if (failure) {
    _msg(*failure, ToastType::error);
    co_return;
  }
  _msg(s("Password updated."), ToastType::success);
  // The fields are cleared only on success, so a failed attempt leaves the typed passwords for a
  // retry.
  current_->edit()->clear();
  next_->edit()->clear();
}

}  // namespace zel::app
