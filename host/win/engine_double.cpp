// A stand-in for the engine on Windows: a plain child window as the view, frames produced on
// request, and counters that show what the host window asked for.
#include "host/win/engine_double.h"

#include <windows.h>

#include "platform/engine/engine.h"
#include "platform/plugins/register_native_plugins.h"

// Holds the next-frame callback as a one-shot slot, plus a link to the controller that
// ZelViewControllerCreate sets.
struct ZelEngineState {
  ZelVoidCallback frameCallback = nullptr;
  void* frameData = nullptr;
  ZelViewControllerState* controller = nullptr;
};
struct ZelViewState {
  HWND window = nullptr;
};
// Owns its view by value, so ZelViewControllerGetView hands out the address of a member that is
// valid only while the controller lives.
struct ZelViewControllerState {
  ZelEngineState* engine = nullptr;
  ZelViewState view;
};

namespace zel::host::engine_double {
// A function-local static shared by every call in the process, so the checks can set knobs between
// steps and read the counts afterwards.
Counters& counters() {
  static Counters c;
  return c;
}
}  // namespace zel::host::engine_double

namespace zel::plugins {
void registerNativePlugins(ZelEngineRef) { ++host::engine_double::counters().registrations; }
}  // namespace zel::plugins

using zel::host::engine_double::counters;

extern "C" {

// Fails when properties is null or failEngine is set. liveEngines goes up on each create and down
// on each destroy, so it returns to 0 once every engine is destroyed.
ZelEngineRef ZelEngineCreate(const ZelEngineProperties* properties) {
  if (!properties || counters().failEngine) return nullptr;
  ++counters().liveEngines;
  return new ZelEngineState;
}

bool ZelEngineDestroy(ZelEngineRef engine) {
  if (!engine) return false;
  --counters().liveEngines;
  delete engine;
  return true;
}

ZelMessengerRef ZelEngineGetMessenger(ZelEngineRef) { return nullptr; }
ZelPluginRegistrarRef ZelEngineGetPluginRegistrar(ZelEngineRef, const char*) { return nullptr; }

void ZelEngineSetNextFrameCallback(ZelEngineRef engine, ZelVoidCallback callback, void* user_data) {
  engine->frameCallback = callback;
  engine->frameData = user_data;
}

void ZelEngineReloadSystemFonts(ZelEngineRef) { ++counters().fontReloads; }
ZelMessengerRef ZelPluginRegistrarGetMessenger(ZelPluginRegistrarRef) { return nullptr; }
ZelViewRef ZelPluginRegistrarGetView(ZelPluginRegistrarRef) { return nullptr; }

// When the view window cannot be made, this destroys the engine it was given, so the caller must
// not destroy it again. On success, ZelViewControllerDestroy releases both the engine and the
// view.
ZelViewControllerRef ZelViewControllerCreate(int width, int height, ZelEngineRef engine) {
  if (!engine) return nullptr;
  HWND view = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, width, height, nullptr, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
  if (!view) {
    ZelEngineDestroy(engine);
    return nullptr;
  }
  auto* controller = new ZelViewControllerState;
  controller->engine = engine;
  controller->view.window = view;
  engine->controller = controller;
  return controller;
}

void ZelViewControllerDestroy(ZelViewControllerRef controller) {
  if (!controller) return;
  // The view may already be gone, destroyed together with a parent it was embedded in.
  if (::IsWindow(controller->view.window)) ::DestroyWindow(controller->view.window);
  ZelEngineDestroy(controller->engine);
  delete controller;
}

ZelEngineRef ZelViewControllerGetEngine(ZelViewControllerRef controller) { return controller->engine; }
ZelViewRef ZelViewControllerGetView(ZelViewControllerRef controller) { return &controller->view; }

// With frameOnRedraw off no frame ever arrives. The slot is cleared before the call, so the
// callback may register the next one and each registration fires at most once.
void ZelViewControllerForceRedraw(ZelViewControllerRef controller) {
  ZelEngineState* engine = controller->engine;
  if (!counters().frameOnRedraw || !engine->frameCallback) return;
  auto callback = engine->frameCallback;
  engine->frameCallback = nullptr;
  callback(engine->frameData);
}

// With claimAllMessages set, every message is reported handled with result 0. Otherwise false
// leaves the message to the caller.
bool ZelViewControllerHandleTopLevelWindowProc(ZelViewControllerRef, ZelNativeWindow, unsigned int, uintptr_t,
                                               intptr_t, intptr_t* result) {
  if (!counters().claimAllMessages) return false;
  *result = 0;
  return true;
}

ZelNativeWindow ZelViewGetNativeWindow(ZelViewRef view) { return view->window; }
// The same 96 for every monitor.
unsigned int ZelGetDpiForMonitor(ZelNativeMonitor) { return 96; }
void ZelEngineResyncOutputStreams(void) {}
const char* ZelEngineLastDiagnostic(void) { return ""; }

}  // extern "C"
