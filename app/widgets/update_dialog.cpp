/*
 * Shows the update prompt and drives the in-app update from the state in phase_, progress_ and
 * error_. setState stores that state, and rebuild derives the title, replaces the content widget,
 * sets which buttons show and pushes the dismiss policy to the enclosing modal route. The primary
 * button starts _updateNow, which switches to downloading, runs the install function of
 * UpdateHandOver::current() with a progress callback guarded by a QPointer, then shows
 * handingOver, waits kExitDelayMs on the app clock and calls exit. When a failure is caught and
 * the dialog is still shown, it goes to the failed phase with the error text and the progress
 * reached so far.
 */
#include "app/widgets/update_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>

#include "app/core/theme.h"
#include "app/providers/clock.h"
#include "app/screens/auth/auth_widgets.h"
#include "platform/base/errors.h"
#include "platform/base/task.h"
#include "platform/ui/page_stack.h"
#include "platform/ui/progress.h"

namespace zel::app {

namespace {

// Reads the literal as UTF-8, so characters such as the ellipsis and dash in the texts come
// through.
QString s(const char* text) { return QString::fromUtf8(text); }

// Adapts installWindowsUpdate to the install signature of UpdateHandOver.
QCoro::Task<> realInstall(UpdateProgress onProgress, QString url) {
  co_await installWindowsUpdate(std::move(onProgress), std::move(url));
}

// Waits on the app's clock, so that tests can move time by hand.
QCoro::Task<> clockDelay(int ms) {
  Completer<void> done;
  // The wait ends when the app clock runs the scheduled callback, not on a Qt timer.
  Clock::current().schedule(std::chrono::milliseconds(ms), [done]() mutable { done.complete(); });
  co_await done;
}

QLabel* smallText(const QString& text) {
  auto* l = styledLabel(text, TextStyle::bodySmall);
  // Plain text, so messages such as error texts are never read as markup.
  l->setTextFormat(Qt::PlainText);
  return l;
}

}  // namespace

UpdateHandOver UpdateHandOver::real() { return {&realInstall, [] { exitApp(); }}; }

UpdateHandOver& UpdateHandOver::current() {
  // Created on first use and returned by reference, so whatever is assigned through it is what
  // later updates use.
  static UpdateHandOver handOver = real();
  return handOver;
}

UpdateDialog::UpdateDialog(AppUpdateInfo info, QWidget* parent)
    : QWidget(parent), info_(std::move(info)), title_(new QLabel), contentSlot_(new QVBoxLayout) {
  setObjectName(QStringLiteral("UpdateDialog"));
  setFixedWidth(440);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(24, 24, 24, 18);
  col->setSpacing(16);
  col->addWidget(new RoundedLogo(56, 14), 0, Qt::AlignHCenter);
  title_->setObjectName(QStringLiteral("title"));
  AppTheme::style(title_, TextStyle::headlineSmall);
  title_->setAlignment(Qt::AlignHCenter);
  col->addWidget(title_);
  contentSlot_->setContentsMargins(0, 0, 0, 0);
  col->addLayout(contentSlot_);

  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addStretch(1);
  later_ = new QPushButton(s("Later"));
  later_->setObjectName(QStringLiteral("later"));
  later_->setProperty("variant", QStringLiteral("text"));
  later_->setCursor(Qt::PointingHandCursor);
  // Later closes the modal route that holds the dialog.
  connect(later_, &QPushButton::clicked, this, [this] { ui::ModalRoute::closeEnclosing(this); });
  primary_ = new QPushButton;
  primary_->setObjectName(QStringLiteral("updateNow"));
  primary_->setCursor(Qt::PointingHandCursor);
  connect(primary_, &QPushButton::clicked, this, [this] {
    // Without a link, or while an update is already running, further clicks do nothing.
    if (hasLink() && !busy()) spawn(_updateNow(), "update");
  });
  row->addWidget(later_);
  row->addWidget(primary_);
  col->addLayout(row);
  // Comes last because rebuild reads later_ and primary_.
  rebuild();
}

// At construction the dialog may not yet sit in a ModalRoute, in which case applyPolicy does
// nothing; showing it applies the policy once it does.
void UpdateDialog::showEvent(QShowEvent*) { applyPolicy(); }

void UpdateDialog::setState(UpdatePhase phase, double progress, std::optional<QString> error) {
  phase_ = phase;
  progress_ = progress;
  error_ = std::move(error);
  rebuild();
}

void UpdateDialog::applyPolicy() {
  if (ui::ModalRoute* route = ui::ModalRoute::enclosing(this)) route->setPolicy(dismissPolicy());
}

void UpdateDialog::setProgress(double fraction) {
  progress_ = std::clamp(fraction, 0.0, 1.0);
  // A progress of 0 shows an indeterminate bar; a fraction of 0.456 shows 46%.
  if (bar_) bar_->setValue(progress_ > 0 ? std::optional<double>(progress_) : std::nullopt);
  if (percent_) percent_->setText(QString::number(std::lround(progress_ * 100)) + QLatin1Char('%'));
}

void UpdateDialog::rebuild() {
  const auto& c = AppTheme::light().colors();
  switch (phase_) {
    case UpdatePhase::handingOver:
      title_->setText(s("Finishing update…"));
      break;
    case UpdatePhase::failed:
      title_->setText(s("Update failed"));
      break;
    default:
      title_->setText(s("New update available"));
  }
  if (content_) {
    // The old content is removed from the layout and hidden at once but deleted later, and bar_
    // and percent_ are cleared because they belonged to it.
    contentSlot_->removeWidget(content_);
    content_->hide();
    content_->deleteLater();
  }
  bar_ = nullptr;
  percent_ = nullptr;
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("content"));
  auto* col = new QVBoxLayout(content_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);
  if (phase_ == UpdatePhase::idle || phase_ == UpdatePhase::failed) {
    auto* intro = styledLabel(QString(), TextStyle::bodyMedium);
    intro->setObjectName(QStringLiteral("intro"));
    intro->setTextFormat(Qt::RichText);
    intro->setText(s("A new version is available: <span style=\"color:%1; font-weight:800;\">v%2</span>. It downloads "
                     "inside the app and installs automatically — no manual setup needed.")
                       .arg(c.primary.name(), info_.latestVersion.toHtmlEscaped()));
    col->addWidget(intro);
    if (info_.notes) {
      auto* notes = styledLabel(*info_.notes, TextStyle::bodyMedium, true);
      notes->setObjectName(QStringLiteral("notes"));
      notes->setTextFormat(Qt::PlainText);
      col->addWidget(notes);
    }
    if (!hasLink()) {
      auto* missing = smallText(s("Download link has not been published yet. Please check back later."));
      missing->setObjectName(QStringLiteral("missingLink"));
      QFont f = missing->font();
      f.setItalic(true);
      missing->setFont(f);
      missing->setProperty("tone", QStringLiteral("muted"));
      col->addWidget(missing);
    }
    if (error_) {
      auto* error = smallText(*error_);
      error->setObjectName(QStringLiteral("error"));
      error->setStyleSheet(QStringLiteral("color: %1;").arg(AppColors::red.name()));
      col->addWidget(error);
    }
  } else if (phase_ == UpdatePhase::downloading) {
    auto* what = styledLabel(s("Downloading v") + info_.latestVersion + s("…"), TextStyle::bodyMedium);
    what->setObjectName(QStringLiteral("downloading"));
    what->setTextFormat(Qt::PlainText);
    col->addWidget(what);
    col->addSpacing(2);
    bar_ = new ui::LinearProgress;
    bar_->setObjectName(QStringLiteral("progress"));
    bar_->setFixedHeight(8);
    col->addWidget(bar_);
    percent_ = styledLabel(QString(), TextStyle::labelMedium);
    percent_->setObjectName(QStringLiteral("percent"));
    col->addWidget(percent_);
    col->addWidget(smallText(s("After downloading, the app will close and install the update automatically. Windows "
                               "may ask for permission — click Yes.")));
    // Fills the new bar and percent label from the stored progress.
    setProgress(progress_);
  } else {
    auto* text = styledLabel(s("Installing the update and restarting…"), TextStyle::bodyMedium);
    text->setObjectName(QStringLiteral("handingOver"));
    col->addWidget(text);
  }
  contentSlot_->addWidget(content_);

  // For a forced update with a link, Later is hidden while idle and shown again after a failure.
  later_->setVisible(mayPutOff() && !busy());
  const bool showPrimary = phase_ == UpdatePhase::idle || phase_ == UpdatePhase::failed;
  primary_->setVisible(showPrimary);
  primary_->setText(phase_ == UpdatePhase::failed ? s("Try again") : info_.forceUpdate ? s("Update") : s("Update now"));
  // Without a download link the button is shown but disabled.
  primary_->setEnabled(hasLink());
  applyPolicy();
}

QCoro::Task<> UpdateDialog::_updateNow() {
  // The coroutine resumes after awaits during which the dialog may be deleted; self turns null
  // then.
  QPointer<UpdateDialog> self(this);
  const std::optional<QString> link = info_.downloadUrl();
  // With no link nothing changes and the dialog stays idle.
  if (!link) co_return;
  setState(UpdatePhase::downloading, 0.0, std::nullopt);
  // Copied now: the dialog may be gone by the time the installer runs.
  const UpdateHandOver handOver = UpdateHandOver::current();
  UpdateProgress onProgress = [self](double fraction) {
    // Progress reaches the dialog only while it is still shown.
    if (ui::stillShown(self)) self->setProgress(fraction);
  };
  QString failure;
  try {
    QCoro::Task<> install = handOver.install(onProgress, *link);
    co_await std::move(install);
    if (ui::stillShown(self)) self->setState(UpdatePhase::handingOver, 1.0, std::nullopt);
    co_await clockDelay(kExitDelayMs);
    // The installer is running and will replace the program: the app must end even when
    // the dialog was closed meanwhile, or the installer would find it still open.
    handOver.exit();
  } catch (...) {
    // The full text form: a refusal of the installer reads "Exception: " + its sentence.
    failure = zel::errorText(std::current_exception());
  }
  // Also reached if exit returns; failure is then empty and nothing changes.
  if (failure.isEmpty() || !ui::stillShown(self)) co_return;
  // Keeps the progress reached so far while showing the error.
  self->setState(UpdatePhase::failed, self->progress_, s("Update failed: ") + failure);
}

}  // namespace zel::app
