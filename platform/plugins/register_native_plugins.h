#pragma once
// The seven native plug-ins the host registers with each engine, in their fixed order:
// document database, file dialog, app attestation, authentication, core, sharing, URL opening.
// Plain C++ over the engine's C interface, so every host build can include it.
#include <cstddef>

#include "platform/engine/engine.h"

namespace zel::plugins {

struct NativePlugin {
  const char* registrationName;
  void (*registerWith)(ZelPluginRegistrarRef registrar);
};

inline constexpr std::size_t kNativePluginCount = 7;
// In registration order.
const NativePlugin* nativePlugins();

using RegistrarLookup = ZelPluginRegistrarRef (*)(ZelEngineRef engine, const char* name);

// For each plug-in in order: ask for its registrar, then register it. A plug-in that fails to
// register is reported on stderr and does not keep the others from registering.
void registerPlugins(ZelEngineRef engine, const NativePlugin* plugins, std::size_t count,
                     RegistrarLookup lookup = &ZelEngineGetPluginRegistrar);

// Called once per engine, by the host window once the engine and its view exist.
void registerNativePlugins(ZelEngineRef engine);

}  // namespace zel::plugins
