#pragma once
// Sharing a file, on channels::kShare.
//
//   "shareFile" {path, mimeType?, subject?} -> {status: "success" | "dismissed", path?}
//
// The desktop here has no share sheet, so the file is offered through a save dialog and copied
// to where the user puts it; a success names that place in "path" (native separators). The copy is written whole or not at all: a failed copy leaves an
// existing file at the destination as it was.
#include <QPointer>
#include <QWidget>
#include <functional>

#include "platform/engine/engine.h"
#include "platform/engine/messenger.h"
#include "platform/plugins/desktop_services.h"

namespace zel::plugins {

class SharePlugin {
 public:
  SharePlugin(engine::Messenger* messenger, DesktopServices* services, std::function<QWidget*()> parent);
  ~SharePlugin();
  SharePlugin(const SharePlugin&) = delete;
  SharePlugin& operator=(const SharePlugin&) = delete;

 private:
  QPointer<engine::Messenger> messenger_;
};

void registerSharePlugin(ZelPluginRegistrarRef registrar);

}  // namespace zel::plugins
