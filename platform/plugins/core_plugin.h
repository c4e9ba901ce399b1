#pragma once
// Cloud app initialisation, on channels::kCore.
//
//   "initializeCore" {} -> the deployment's public options (see DeploymentSettings)
//
// Reads the deployment settings and has the store and identity service opened through the
// open hook. Once that has succeeded, later calls answer the same without opening anything
// again; after a failure the next call tries afresh.
#include <QPointer>
#include <functional>
#include <memory>

#include "platform/engine/engine.h"
#include "platform/engine/messenger.h"
#include "platform/plugins/deployment_settings.h"

namespace zel::plugins {

class CorePlugin {
 public:
  // Both may throw CloudException; its code and message become the call's error.
  using SettingsLoader = std::function<DeploymentSettings()>;
  using OpenHook = std::function<void(const DeploymentSettings&)>;

  CorePlugin(engine::Messenger* messenger, SettingsLoader load, OpenHook open);
  ~CorePlugin();
  CorePlugin(const CorePlugin&) = delete;
  CorePlugin& operator=(const CorePlugin&) = delete;

  bool initialized() const;

  struct State;

 private:
  QPointer<engine::Messenger> messenger_;
  std::shared_ptr<State> s_;
};

// Registers the core plug-in; open is what initialisation runs with the settings.
void registerCorePlugin(ZelPluginRegistrarRef registrar, CorePlugin::OpenHook open);

}  // namespace zel::plugins
