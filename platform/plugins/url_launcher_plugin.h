#pragma once
// Opens links in the browser or the app the desktop has for them, on channels::kUrlLauncher.
//
//   "launch"    {url} -> true when the desktop took the link, false when nothing could open it
//   "canLaunch" {url} -> whether the link is one this plug-in opens at all
//
// Only https, mailto and upi links are opened; anything else (file:, javascript:, http:, custom
// schemes that start programs) is refused with "invalid-argument" before it reaches the desktop.
#include <QPointer>
#include <QUrl>

#include "platform/engine/engine.h"
#include "platform/engine/messenger.h"
#include "platform/plugins/desktop_services.h"

namespace zel::plugins {

class UrlLauncherPlugin {
 public:
  UrlLauncherPlugin(engine::Messenger* messenger, DesktopServices* services);
  ~UrlLauncherPlugin();
  UrlLauncherPlugin(const UrlLauncherPlugin&) = delete;
  UrlLauncherPlugin& operator=(const UrlLauncherPlugin&) = delete;

  // The link as it may be opened, or an invalid QUrl when it must not be.
  static QUrl allowedUrl(const QString& text);

 private:
  QPointer<engine::Messenger> messenger_;
};

void registerUrlLauncherPlugin(ZelPluginRegistrarRef registrar);

}  // namespace zel::plugins
