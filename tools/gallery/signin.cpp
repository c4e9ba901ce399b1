// Gallery entries for the sign-in screens, onboarding and the update prompt.
#include <QPushButton>
#include <QComboBox>
#include <QLineEdit>

#include "app/models/app_update_info.h"
#include "app/models/user_model.h"
#include "app/screens/auth/auth_widgets.h"
#include "app/screens/auth/login_screen.h"
#include "app/screens/auth/pending_approval_screen.h"
#include "app/screens/auth/register_screen.h"
#include "app/screens/auth/server_unreachable_screen.h"
#include "app/screens/onboarding/onboarding_pages.h"
#include "app/screens/onboarding/onboarding_screen.h"
#include "app/widgets/update_dialog.h"
#include "platform/ui/modal.h"
#include "tools/gallery/gallery.h"

namespace zel::gallery {
namespace {

using app::UpdatePhase;

// Builds a login screen for the gallery. The email and password fields are filled only when the
// screen is busy or shows an error, so the plain entries show empty fields. A null error leaves
// the error text unset.
app::LoginScreen* login(bool busy, const char* error) {
  auto* screen = new app::LoginScreen;
  if (busy || error) {
    screen->emailField()->edit()->setText(QStringLiteral("asha.rao@school.in"));
    screen->passwordField()->edit()->setText(QStringLiteral("secret-pass"));
  }
  screen->setBusy(busy);
  if (error) screen->setErrorText(QString::fromUtf8(error));
  return screen;
}

// Same pattern as login, with the name field filled as well. Fields stay empty unless busy or
// error is given, and a null error sets no error text.
app::RegisterScreen* registration(bool busy, const char* error) {
  auto* screen = new app::RegisterScreen;
  if (busy || error) {
    screen->nameField()->edit()->setText(QStringLiteral("Asha Rao"));
    screen->emailField()->edit()->setText(QStringLiteral("asha.rao@school.in"));
    screen->passwordField()->edit()->setText(QStringLiteral("secret-pass"));
  }
  screen->setBusy(busy);
  if (error) screen->setErrorText(QString::fromUtf8(error));
  return screen;
}

// Opens the onboarding screen in gateBody mode with a complete profile so that every step has data
// to show. The profile sets heardAbout to "other" together with heardAboutOther, so the free-text
// answer has a value. _go jumps straight to a zero-based step: entries pass 0, 1 and 2 for steps
// one to three.
app::OnboardingScreen* onboarding(int step) {
  auto* screen = new app::OnboardingScreen(app::OnboardingScreen::Mode::gateBody, false);
  app::UserModel profile;
  profile.id = QStringLiteral("u1");
  profile.name = QStringLiteral("Asha Rao");
  profile.rollNo = QStringLiteral("SID00042");
  profile.age = 16;
  profile.currentClass = QStringLiteral("B.Com Honours");
  profile.heardAbout = QStringLiteral("other");
  profile.heardAboutOther = QStringLiteral("My school's WhatsApp group");
  screen->setProfile(profile);
  screen->_go(step);
  return screen;
}

// Builds the update record the dialog reads. The version and notes are fixed. forced maps to
// forceUpdate. With link false, exeUrl is never assigned, which gives the no-download-link case.
app::AppUpdateInfo updateRecord(bool forced, bool link) {
  app::AppUpdateInfo info;
  info.latestVersion = QStringLiteral("1.4.0");
  if (link) info.exeUrl = QStringLiteral("/downloads/ZelvanoSetup.exe");
  info.forceUpdate = forced;
  info.notes = QStringLiteral("Faster exam loading, a clearer result screen and fixes for the question palette.");
  return info;
}

// The dialog over a plain page, as the gate opens it.
Prepare showUpdate(app::AppUpdateInfo info, UpdatePhase phase, double progress, const char* error = nullptr) {
  // The returned callback captures everything by value and builds the dialog only when the gallery
  // hands it the content widget. The error pointer is captured as a raw pointer, so it must
  // outlive the callback; each caller passes a string literal. A null error becomes std::nullopt.
  // Progress is a fraction, for example 0.42 while downloading and 1.0 when handing over. The
  // dialog opens over the content using its own dismissPolicy.
  return [info, phase, progress, error](QWidget* content) {
    auto* dialog = new app::UpdateDialog(info);
    dialog->setState(phase, progress, error ? std::optional<QString>(QString::fromUtf8(error)) : std::nullopt);
    ui::openDialog(content, dialog, dialog->dismissPolicy());
  };
}

// A bare page for the update dialog to sit over. The role property lets a style rule keyed on it
// match this widget. A plain QWidget paints a style-sheet background only when WA_StyledBackground
// is set.
QWidget* blankPage() {
  auto* w = new QWidget;
  w->setProperty("role", QStringLiteral("page"));
  w->setAttribute(Qt::WA_StyledBackground);
  return w;
}

// Each entry takes a name, a width, a height and a factory that returns the widget. The compact
// entry builds the same screen at 420 pixels wide.
GALLERY_ENTRY(signin_login, 1280, 860, [] { return login(false, nullptr); });
GALLERY_ENTRY(signin_login_busy, 1280, 860, [] { return login(true, nullptr); });
GALLERY_ENTRY(signin_login_error, 1280, 900,
              [] { return login(false, "Incorrect email or password. Please check both and try again."); });
GALLERY_ENTRY(signin_login_compact, 420, 860, [] { return login(false, nullptr); });
// The paste dialog of the Google sign-in, over the login page.
GALLERY_ENTRY(signin_paste_tokens, 1280, 720, [] { return login(false, nullptr); }, [](QWidget* content) {
  // This second callback runs on the built widget. findChild looks the button up by object name,
  // and if no "pasteTokens" button exists, nothing is clicked.
  if (auto* paste = content->findChild<QPushButton*>(QStringLiteral("pasteTokens"))) paste->click();
});
// The default window of the program: everything, the sign-up link and the footer included.
GALLERY_ENTRY(signin_login_720, 1280, 720, [] { return login(false, nullptr); });
GALLERY_ENTRY(signin_register, 1280, 820, [] { return registration(false, nullptr); });
GALLERY_ENTRY(signin_register_busy, 1280, 820, [] { return registration(true, nullptr); });
GALLERY_ENTRY(signin_register_error, 1280, 860, [] { return registration(false, "This email is already registered."); });
// The pending-approval screen needs no setup, so it is built with its default state.
GALLERY_ENTRY(signin_paused, 1280, 720, [] { return new app::PendingApprovalScreen; });
// A school's app that cannot reach its server, one page per reason.
app::ServerUnreachableScreen* unreachable(const char* code, const char* reason) {
  // Builds a server-unreachable page whose link status is always down. The short code is read as
  // Latin-1 and the human-readable reason as UTF-8.
  auto* page = new app::ServerUnreachableScreen;
  cloud::LinkStatus status;
  status.state = cloud::LinkStatus::State::down;
  status.code = QString::fromLatin1(code);
  status.reason = QString::fromUtf8(reason);
  page->setStatus(status);
  return page;
}
// One entry per reason code: "unreachable" here and "untrusted" below, each with its own reason
// text.
GALLERY_ENTRY(signin_server_down, 1280, 720, [] {
  return unreachable("unreachable", "Cannot connect to the server at exams.school.in:8443.");
});
GALLERY_ENTRY(signin_server_untrusted, 1280, 720, [] {
  return unreachable("untrusted",
                     "The server's certificate is not signed by the authority in C:/Zelvano/school-ca.pem.");
});
// Step numbers in the entry names are one-based, while onboarding() takes a zero-based index.
GALLERY_ENTRY(signin_onboarding_step1, 1280, 760, [] { return onboarding(0); });
GALLERY_ENTRY(signin_onboarding_step2, 1280, 760, [] { return onboarding(1); });
GALLERY_ENTRY(signin_onboarding_step3, 1280, 820, [] { return onboarding(2); });
// Builds step one, then types an out-of-range age and sets the field's error directly with
// setError. The range quoted in the message comes only from that text.
GALLERY_ENTRY(signin_onboarding_step1_error, 1280, 760, [] {
  app::OnboardingScreen* s = onboarding(0);
  s->profilePage()->ageField()->edit()->setText(QStringLiteral("4"));
  s->profilePage()->ageField()->setError(QStringLiteral("Enter an age between 5 and 120."));
  return s;
});
// Update entries cover, in order: idle with a link, forced, forced without a link, downloading at
// 42 percent, handing over at 100 percent, and failed with an error message.
GALLERY_ENTRY(signin_update_idle, 1000, 700, [] { return blankPage(); },
              showUpdate(updateRecord(false, true), UpdatePhase::idle, 0));
GALLERY_ENTRY(signin_update_forced, 1000, 700, [] { return blankPage(); },
              showUpdate(updateRecord(true, true), UpdatePhase::idle, 0));
GALLERY_ENTRY(signin_update_no_link, 1000, 700, [] { return blankPage(); },
              showUpdate(updateRecord(true, false), UpdatePhase::idle, 0));
GALLERY_ENTRY(signin_update_downloading, 1000, 700, [] { return blankPage(); },
              showUpdate(updateRecord(false, true), UpdatePhase::downloading, 0.42));
GALLERY_ENTRY(signin_update_handing_over, 1000, 700, [] { return blankPage(); },
              showUpdate(updateRecord(false, true), UpdatePhase::handingOver, 1.0));
GALLERY_ENTRY(signin_update_failed, 1000, 700, [] { return blankPage(); },
              showUpdate(updateRecord(true, true), UpdatePhase::failed, 0,
                         "Update failed: Exception: Download failed (HTTP 404)"));

}  // namespace
}  // namespace zel::gallery
