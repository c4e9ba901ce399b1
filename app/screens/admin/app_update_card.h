#pragma once
// The settings page's card for the published update record (settings/appMeta): it loads the
// stored record into a form and publishes the edited one.
//
// The form appears only once the record has loaded. When the load fails the card says so and
// offers Retry instead of an empty form: publishing replaces the whole record, so an empty
// form would wipe the stored download links. A forced update asks for confirmation first, and
// the version must be one the update service accepts (UpdateService::publish).
//
// All work runs on the UI thread; results that arrive after the card closed are dropped.
#include <QCoro/QCoroTask>
#include <QWidget>
#include <optional>

#include "app/models/app_update_info.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;

namespace zel::app {

class BusyButton;
class FormField;

class AppUpdateCard : public QWidget {
  Q_OBJECT
 public:
  enum class Phase { loading, failed, ready };

  // `load`: read the stored record now (the page); previews fill the card themselves.
  explicit AppUpdateCard(bool load = true, QWidget* parent = nullptr);

  Phase phase() const { return phase_; }
  bool saving() const { return saving_; }
  // Shows the form filled from the record (none: empty form).
  void showLoaded(const std::optional<AppUpdateInfo>& record);
  void showFailed();

  QLineEdit* versionEdit() const;
  QLineEdit* apkEdit() const;
  QLineEdit* exeEdit() const;
  QPlainTextEdit* notesEdit() const { return notes_; }
  QCheckBox* forceSwitch() const { return force_; }

 private:
  QCoro::Task<> _load();
  QCoro::Task<> _save();
  void _toast(const QString& text);
  void setSaving(bool saving);

  Phase phase_ = Phase::loading;
  bool saving_ = false;
  // Loading, failed, form: one shown at a time (each at its own height).
  void showPage(int index);
  QWidget* pages_[3] = {};
  FormField* version_;
  FormField* apk_;
  FormField* exe_;
  QPlainTextEdit* notes_;
  QCheckBox* force_;
  BusyButton* publish_;
};

}  // namespace zel::app
