/*
 * Answers the core channel's one method by loading the deployment settings, running the open hook
 * with them and caching the public options in a shared State. The channel handler holds only a
 * weak pointer to that State, so a call arriving after the plug-in is gone is answered
 * "unavailable" instead.
 */
#include "platform/plugins/core_plugin.h"

#include <optional>

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/engine/engine_access.h"
#include "platform/engine/method_channel.h"

namespace zel::plugins {

namespace {
const QString kChannel = QString::fromLatin1(channels::kCore);
}

struct CorePlugin::State {
  SettingsLoader load;
  OpenHook open;
  std::optional<Value> options;  // set once initialisation has succeeded
};

CorePlugin::CorePlugin(engine::Messenger* messenger, SettingsLoader load, OpenHook open)
    : messenger_(messenger), s_(std::make_shared<State>()) {
  s_->load = std::move(load);
  s_->open = std::move(open);
  engine::MethodChannel channel(messenger, kChannel);
  // Weak, so the registered handler does not keep State alive; once the plug-in is destroyed the
  // lock below fails.
  std::weak_ptr<State> weak = s_;
  channel.setMethodCallHandler([weak](const engine::MethodCall& call, const engine::MethodResult& result) {
    auto s = weak.lock();
    if (!s) {
      result.error(QStringLiteral("unavailable"), QStringLiteral("The core plug-in has shut down."));
      return;
    }
    if (call.method != QLatin1String("initializeCore")) {
      result.notImplemented();
      return;
    }
    // Options are stored only after both load and open succeeded, so a failed attempt leaves them
    // empty and the next call runs the whole sequence again.
    if (s->options) {
      result.success(*s->options);
      return;
    }
    try {
      const DeploymentSettings settings = s->load ? s->load() : DeploymentSettings::load();
      if (s->open) s->open(settings);
      s->options = settings.publicOptions();
      result.success(*s->options);
    } catch (const CloudException& e) {
      result.error(e.code(), e.message());
    } catch (const std::exception& e) {
      result.error(QStringLiteral("unknown"), QString::fromLocal8Bit(e.what()));
    }
  });
}

// Clears the handler so the channel stops calling into this object; skipped when the messenger is
// already destroyed, which the QPointer reports as null.
CorePlugin::~CorePlugin() {
  if (messenger_) messenger_->setHandler(kChannel, {});
}

bool CorePlugin::initialized() const { return s_->options.has_value(); }

void registerCorePlugin(ZelPluginRegistrarRef registrar, CorePlugin::OpenHook open) {
  engine::Messenger* messenger = engine::registrarMessenger(registrar);
  if (!messenger) return;
  engine::registrarKeep(registrar, std::make_shared<CorePlugin>(messenger, &DeploymentSettings::load, std::move(open)));
}

}  // namespace zel::plugins
