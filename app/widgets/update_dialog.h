#pragma once
// The update prompt: tells the user about a newer published version and, on request,
// downloads the Windows installer inside the app, hands over to it and ends the app so that
// the installer can replace it. A forced update with a download link cannot be put off.
#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/models/app_update_info.h"
#include "app/services/windows_installer_io.h"
#include "platform/ui/modal.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zel::ui {
class LinearProgress;
}

namespace zel::app {

enum class UpdatePhase { idle, downloading, handingOver, failed };

// How the dialog downloads and starts the installer and ends the app. The app uses the real
// installer and process exit; tests put stand-ins here.
struct UpdateHandOver {
  std::function<QCoro::Task<>(UpdateProgress, QString)> install;
  std::function<void()> exit;
  static UpdateHandOver real();
  static UpdateHandOver& current();
};

class UpdateDialog : public QWidget {
  Q_OBJECT
 public:
  // Between the installer's start and the end of the app.
  static constexpr int kExitDelayMs = 600;

  explicit UpdateDialog(AppUpdateInfo info, QWidget* parent = nullptr);

  UpdatePhase phase() const { return phase_; }
  double progress() const { return progress_; }
  std::optional<QString> errorText() const { return error_; }
  bool hasLink() const { return info_.downloadUrl().has_value(); }
  bool busy() const { return phase_ == UpdatePhase::downloading || phase_ == UpdatePhase::handingOver; }
  bool mayPutOff() const { return !(info_.forceUpdate && hasLink() && phase_ != UpdatePhase::failed); }
  bool mayClose() const { return mayPutOff() && !busy(); }
  // Neither a tap outside nor the back action closes the dialog while it may not close.
  ui::DismissPolicy dismissPolicy() const { return {mayClose(), mayClose()}; }

  // Puts the dialog in a state directly (previews of each phase).
  void setState(UpdatePhase phase, double progress, std::optional<QString> error);

 protected:
  void showEvent(QShowEvent*) override;

 private:
  QCoro::Task<> _updateNow();
  void setProgress(double fraction);
  void rebuild();
  void applyPolicy();

  AppUpdateInfo info_;
  UpdatePhase phase_ = UpdatePhase::idle;
  double progress_ = 0.0;
  std::optional<QString> error_;

  QLabel* title_;
  QWidget* content_ = nullptr;
  QVBoxLayout* contentSlot_;
  ui::LinearProgress* bar_ = nullptr;
  QLabel* percent_ = nullptr;
  QPushButton* later_;
  QPushButton* primary_;
};

}  // namespace zel::app
