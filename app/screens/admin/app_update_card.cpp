/*
 * Builds the admin card that edits the published app-update record. One card holds three pages: a
 * spinner, a load failure with Retry, and the form; showPage makes one of them visible. _load
 * reads the record through UpdateService and fills the form, or shows the failure page. _save
 * checks the version, asks for confirmation when forcing, then publishes the form's values.
 * Publishing needs phase_ ready, which only a filled form sets, and saving_ refuses a second
 * publish while one runs. After each await both coroutines stop unless the card is still shown.
 */
#include "app/screens/admin/app_update_card.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/theme.h"
#include "app/screens/auth/auth_widgets.h"
#include "app/services/update_service.h"
#include "app/widgets/common/app_toast.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/ui/icons.h"
#include "platform/ui/modal.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/progress.h"

namespace zel::app {

namespace {

QString s(const char* utf8) { return QString::fromUtf8(utf8); }

// Whitespace-only text becomes nullopt, so an empty field stores no URL or notes rather than an
// empty string.
std::optional<QString> trimmedOrNone(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return std::nullopt;
  return t;
}

// Names the field and its inner edit, e.g. "apkUrl" and "apkUrlInput".
FormField* urlField(const QString& label, const char* name) {
  auto* f = new FormField(label);
  f->setObjectName(s(name));
  f->edit()->setObjectName(s(name) + s("Input"));
  return f;
}

}  // namespace

// With load false, the card stays on the spinner page until showLoaded or showFailed is called.
AppUpdateCard::AppUpdateCard(bool load, QWidget* parent) : QWidget(parent) {
  setObjectName(s("appUpdateCard"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  QFrame* card = formCard(16);
  outer->addWidget(card);

  // Loading.
  auto* loading = new QWidget;
  auto* ll = new QVBoxLayout(loading);
  ll->setContentsMargins(40, 40, 40, 40);
  auto* spinner = new ui::CircularProgress(36);
  spinner->setObjectName(s("updateLoading"));
  ll->addWidget(spinner, 0, Qt::AlignCenter);
  // Pages are indexed 0 spinner, 1 failure, 2 form; showPage and every caller use these numbers.
  pages_[0] = loading;

  // Failed: no form, so nothing empty can be published over the stored record.
  auto* failed = new QWidget;
  failed->setObjectName(s("updateLoadFailed"));
  auto* fl = new QVBoxLayout(failed);
  fl->setContentsMargins(8, 16, 8, 16);
  fl->setSpacing(12);
  auto* failedText = styledLabel(
      s("Could not load the current update info. Publishing is off until it loads, so that the stored download "
        "links are not replaced by empty ones."),
      TextStyle::bodyMedium, true);
  failedText->setWordWrap(true);
  fl->addWidget(failedText);
  auto* retry = new QPushButton(s("Retry"));
  retry->setObjectName(s("updateRetry"));
  retry->setProperty("variant", s("outlined"));
  retry->setIcon(ui::Icons::icon(s("refresh"), AppTheme::light().colors().primary, 18));
  retry->setCursor(Qt::PointingHandCursor);
  // Setting phase_ back to loading keeps _save refusing until the new read finishes.
  connect(retry, &QPushButton::clicked, this, [this] {
    phase_ = Phase::loading;
    showPage(0);
    spawn(_load(), "update card: load");
  });
  fl->addWidget(retry, 0, Qt::AlignLeft);
  pages_[1] = failed;

  // The form.
  auto* form = new QWidget;
  form->setObjectName(s("updateForm"));
  auto* col = new QVBoxLayout(form);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);
  auto* intro = styledLabel(s("Bump the published version, then enter the new APK / EXE download URLs. Every signed-in "
                               "user on an older build will see a \"New update available\" dialog on next launch."),
                             TextStyle::bodySmall, true);
  intro->setWordWrap(true);
  col->addWidget(intro);
  version_ = urlField(s("Latest version (e.g. 1.0.2)"), "version");
  apk_ = urlField(s("Android APK download URL (full https link preferred)"), "apkUrl");
  exe_ = urlField(s("Windows EXE download URL (full https link preferred)"), "exeUrl");
  col->addWidget(version_);
  col->addWidget(apk_);
  col->addWidget(exe_);
  auto* notesLabel = styledLabel(s("Release notes (optional, shown in the popup)"), TextStyle::labelLarge);
  col->addWidget(notesLabel);
  notes_ = new QPlainTextEdit;
  notes_->setObjectName(s("notesInput"));
  notes_->setTabChangesFocus(true);
  // Three lines of text, as the popup shows them.
  notes_->setFixedHeight(notes_->fontMetrics().lineSpacing() * 3 + 28);
  col->addWidget(notes_);

  auto* forceRow = new QWidget;
  auto* fr = new QHBoxLayout(forceRow);
  fr->setContentsMargins(0, 4, 0, 4);
  fr->setSpacing(12);
  auto* forceText = new QVBoxLayout;
  forceText->setSpacing(2);
  forceText->addWidget(styledLabel(s("Force update"), TextStyle::titleSmall));
  auto* forceLine =
      styledLabel(s("Hide the \"Later\" button so users cannot dismiss the dialog without updating."), TextStyle::bodySmall, true);
  forceLine->setWordWrap(true);
  forceText->addWidget(forceLine);
  fr->addLayout(forceText, 1);
  force_ = new QCheckBox;
  force_->setObjectName(s("forceUpdate"));
  force_->setProperty("variant", s("switch"));
  force_->setCursor(Qt::PointingHandCursor);
  fr->addWidget(force_, 0, Qt::AlignVCenter);
  col->addWidget(forceRow);

  publish_ = new BusyButton(s("Publish update"), s("publish"));
  publish_->setObjectName(s("publishUpdate"));
  publish_->setRingSize(16);
  publish_->setCursor(Qt::PointingHandCursor);
  // Every click spawns a save; _save itself drops clicks before a load or during a publish.
  connect(publish_, &QPushButton::clicked, this, [this] { spawn(_save(), "update card: publish"); });
  col->addWidget(publish_);
  pages_[2] = form;
  for (QWidget* page : pages_) card->layout()->addWidget(page);

  showPage(0);
  if (load) spawn(_load(), "update card: load");
}

void AppUpdateCard::showPage(int index) {
  // An index outside 0 to 2 hides all three pages.
  for (int i = 0; i < 3; ++i) pages_[i]->setVisible(i == index);
}

QLineEdit* AppUpdateCard::versionEdit() const { return version_->edit(); }
QLineEdit* AppUpdateCard::apkEdit() const { return apk_->edit(); }
QLineEdit* AppUpdateCard::exeEdit() const { return exe_->edit(); }

// A nullopt record, with nothing published yet, clears every field, unchecks Force and still makes
// the form publishable. Missing URLs and notes show as empty text.
void AppUpdateCard::showLoaded(const std::optional<AppUpdateInfo>& record) {
  version_->edit()->setText(record ? record->latestVersion : QString());
  apk_->edit()->setText(record ? record->apkUrl.value_or(QString()) : QString());
  exe_->edit()->setText(record ? record->exeUrl.value_or(QString()) : QString());
  notes_->setPlainText(record ? record->notes.value_or(QString()) : QString());
  force_->setChecked(record && record->forceUpdate);
  phase_ = Phase::ready;
  showPage(2);
}

void AppUpdateCard::showFailed() {
  phase_ = Phase::failed;
  showPage(1);
}

// Coroutines call this after awaits, so the toast is skipped once the card is no longer shown.
void AppUpdateCard::_toast(const QString& text) {
  if (ui::stillShown(this)) AppToast::show(this, text, ToastType::info);
}

void AppUpdateCard::setSaving(bool saving) {
  saving_ = saving;
  publish_->setBusy(saving);
}

QCoro::Task<> AppUpdateCard::_load() {
  QPointer<AppUpdateCard> self(this);
  std::optional<AppUpdateInfo> record;
  bool failed = false;
  try {
    // The service is built inside the try, so an exception of any type from building it or from
    // the fetch counts as a load failure.
    UpdateService service;
    record = co_await service.fetchLatest();
  } catch (...) {
    failed = true;
  }
  // Nothing is touched after the await unless the card is still shown.
  if (!ui::stillShown(self)) co_return;
  if (failed) {
    _toast(s("Could not load the current update info."));
    showFailed();
    co_return;
  }
  showLoaded(record);
}

QCoro::Task<> AppUpdateCard::_save() {
  // Refuses before a successful load, so a blank form cannot overwrite the stored record, and
  // refuses while a publish is in flight.
  if (phase_ != Phase::ready || saving_) co_return;
  QPointer<AppUpdateCard> self(this);
  const QString version = version_->edit()->text().trimmed();
  if (version.isEmpty()) {
    _toast(s("Version is required."));
    co_return;
  }
  // The service refuses these too; saying so here spares the round trip and the prefix.
  if (!UpdateService::isValidVersion(version)) {
    _toast(s(UpdateService::kInvalidVersion));
    co_return;
  }
  const bool force = force_->isChecked();
  const QString running = UpdateService::currentInstalledVersion();
  // A forced version must compare above the running build. If both are 1.0.2 the compare gives 0
  // and the save stops with a toast that names the running version.
  if (force && UpdateService::_compareVersions(version, running) <= 0) {
    _toast(s(UpdateService::kForcedNotNewerPrefix) + running + s(")."));
    co_return;
  }
  if (force) {
    ui::AlertSpec spec;
    spec.icon = s("warning_amber");
    spec.iconColor = AppColors::amber;
    spec.title = s("Force this update?");
    spec.text = s("Every student on a version below ") + version +
                s(" will have to install it before using the app: the dialog cannot be dismissed. Check that the "
                  "download link works. Administrators can always dismiss it and change this record.");
    spec.actions = {{s("Cancel"), false, ui::DialogAction::Style::text},
                    {s("Force update"), true, ui::DialogAction::Style::filled}};
    ui::ModalRoute* route = ui::openDialog(this, ui::alertContent(spec));
    route->setObjectName(s("forceUpdateDialog"));
    const QVariant answer = co_await route->result();
    // Only a valid true answer goes on. Cancel, or any other result, stops the save, as does a
    // card closed while the dialog waited.
    if (!ui::stillShown(self) || !(answer.isValid() && answer.toBool())) co_return;
  }
  // Busy is set only after every check and the confirmation, so an early return never leaves the
  // button spinning.
  setSaving(true);
  AppUpdateInfo info;
  info.latestVersion = version;
  info.apkUrl = trimmedOrNone(apk_->edit()->text());
  info.exeUrl = trimmedOrNone(exe_->edit()->text());
  info.notes = trimmedOrNone(notes_->toPlainText());
  info.forceUpdate = force;
  QString error;
  bool failed = false;
  try {
    UpdateService service;
    co_await service.publish(info);
  } catch (...) {
    failed = true;
    // The error text is taken inside the handler, where std::current_exception still holds the
    // caught exception.
    error = errorText(std::current_exception());
  }
  if (!ui::stillShown(self)) co_return;
  // The result is toasted before busy is cleared, so either way the form can be published again.
  _toast(failed ? s("Failed: ") + error : s("Published. Users on older versions will see the update dialog."));
  setSaving(false);
}

}  // namespace zel::app
