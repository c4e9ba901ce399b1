/*
 * Fills the operation table with the engine's own C functions and the native plug-in registrar. It
 * is built on the first call, and every later call gets the same object.
 */
#include "host/engine_api.h"

#include "platform/plugins/register_native_plugins.h"

namespace zel::host {

const EngineApi& defaultEngineApi() {
  static const EngineApi api{
      &ZelEngineCreate,
      &ZelEngineDestroy,
      &ZelEngineSetNextFrameCallback,
      &ZelEngineReloadSystemFonts,
      &ZelViewControllerCreate,
      &ZelViewControllerDestroy,
      &ZelViewControllerGetEngine,
      &ZelViewControllerGetView,
      &ZelViewControllerForceRedraw,
      &ZelViewControllerHandleTopLevelWindowProc,
      &ZelViewGetNativeWindow,
      &ZelGetDpiForMonitor,
      &plugins::registerNativePlugins,
  };
  return api;
}

}  // namespace zel::host
