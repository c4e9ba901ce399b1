#pragma once
// The file-open dialog, on channels::kFileDialog.
//
//   "pickImage" {title?} -> the chosen image file's path, or null when the user cancelled
#include <QPointer>
#include <QWidget>
#include <functional>

#include "platform/engine/engine.h"
#include "platform/engine/messenger.h"
#include "platform/plugins/desktop_services.h"

namespace zel::plugins {

class FileDialogPlugin {
 public:
  // parent gives the window the dialog belongs to (may give null).
  FileDialogPlugin(engine::Messenger* messenger, DesktopServices* services, std::function<QWidget*()> parent);
  ~FileDialogPlugin();
  FileDialogPlugin(const FileDialogPlugin&) = delete;
  FileDialogPlugin& operator=(const FileDialogPlugin&) = delete;

  static const QString& imageFilter();

 private:
  QPointer<engine::Messenger> messenger_;
};

void registerFileDialogPlugin(ZelPluginRegistrarRef registrar);

}  // namespace zel::plugins
