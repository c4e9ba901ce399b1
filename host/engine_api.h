#pragma once
// The engine operations the host window relies on, gathered in one table so that tests can
// stand in for the engine and watch what the window does with it.
#include "platform/engine/engine.h"

namespace zel::host {

struct EngineApi {
  ZelEngineRef (*engineCreate)(const ZelEngineProperties* properties);
  bool (*engineDestroy)(ZelEngineRef engine);
  void (*engineSetNextFrameCallback)(ZelEngineRef engine, ZelVoidCallback callback, void* userData);
  void (*engineReloadSystemFonts)(ZelEngineRef engine);
  ZelViewControllerRef (*viewControllerCreate)(int width, int height, ZelEngineRef engine);
  void (*viewControllerDestroy)(ZelViewControllerRef controller);
  ZelEngineRef (*viewControllerGetEngine)(ZelViewControllerRef controller);
  ZelViewRef (*viewControllerGetView)(ZelViewControllerRef controller);
  void (*viewControllerForceRedraw)(ZelViewControllerRef controller);
  bool (*viewControllerHandleTopLevelWindowProc)(ZelViewControllerRef controller, ZelNativeWindow window,
                                                 unsigned int message, uintptr_t wparam, intptr_t lparam,
                                                 intptr_t* result);
  ZelNativeWindow (*viewGetNativeWindow)(ZelViewRef view);
  unsigned int (*monitorDpi)(ZelNativeMonitor monitor);
  // Registers the native plug-ins with a new engine.
  void (*registerPlugins)(ZelEngineRef engine);
};

// The real engine and the native plug-ins.
const EngineApi& defaultEngineApi();

}  // namespace zel::host
