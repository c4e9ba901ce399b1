/*
 * Answers the app-attestation method channel on the desktop. "activate" and "getToken" get the
 * error "unavailable", and any other method is reported as not implemented. The constructor
 * installs the handler, the destructor removes it, and registration gives the plug-in to the
 * registrar to keep alive.
 */
#include "platform/plugins/app_check_plugin.h"

#include <memory>

#include "platform/base/channel_names.h"
#include "platform/engine/engine_access.h"
#include "platform/engine/method_channel.h"

namespace zel::plugins {

namespace {
const QString kChannel = QString::fromLatin1(channels::kAppCheck);
}

AppCheckPlugin::AppCheckPlugin(engine::Messenger* messenger) : messenger_(messenger) {
  engine::MethodChannel channel(messenger, kChannel);
  channel.setMethodCallHandler([](const engine::MethodCall& call, const engine::MethodResult& result) {
    if (call.method == QLatin1String("activate") || call.method == QLatin1String("getToken")) {
      result.error(QStringLiteral("unavailable"),
                   QStringLiteral("No attestation provider is available on this desktop platform."));
      return;
    }
    result.notImplemented();
  });
}

AppCheckPlugin::~AppCheckPlugin() {
  // The QPointer turns null when the messenger is destroyed first, so the handler is cleared only
  // on a messenger that still exists.
  if (messenger_) messenger_->setHandler(kChannel, {});
}

void registerAppCheckPlugin(ZelPluginRegistrarRef registrar) {
  engine::Messenger* messenger = engine::registrarMessenger(registrar);
  // Without a messenger nothing is made or kept.
  if (!messenger) return;
  engine::registrarKeep(registrar, std::make_shared<AppCheckPlugin>(messenger));
}

}  // namespace zel::plugins
