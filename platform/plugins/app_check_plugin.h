#pragma once
// App attestation, on channels::kAppCheck. The desktop has no attestation provider, so every
// "activate" is answered with "unavailable"; the app logs that and goes on, leaning on the
// access rules, which never trusted attestation anyway.
#include <QPointer>

#include "platform/engine/engine.h"
#include "platform/engine/messenger.h"

namespace zel::plugins {

class AppCheckPlugin {
 public:
  explicit AppCheckPlugin(engine::Messenger* messenger);
  ~AppCheckPlugin();
  AppCheckPlugin(const AppCheckPlugin&) = delete;
  AppCheckPlugin& operator=(const AppCheckPlugin&) = delete;

 private:
  QPointer<engine::Messenger> messenger_;
};

void registerAppCheckPlugin(ZelPluginRegistrarRef registrar);

}  // namespace zel::plugins
