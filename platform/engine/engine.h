#ifndef ZEL_PLATFORM_ENGINE_ENGINE_H_
#define ZEL_PLATFORM_ENGINE_ENGINE_H_
/*
 * The UI engine's C interface: what the host program needs to start the engine with the app
 * library, embed its view and hand its plug-ins their registrars. Plain C so that every host
 * build (including the cross-compiled Windows one) can include it without any toolkit header.
 *
 * Handles are opaque. Everything here must be called on the UI thread.
 */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZelEngineState* ZelEngineRef;
typedef struct ZelViewControllerState* ZelViewControllerRef;
typedef struct ZelViewState* ZelViewRef;
typedef struct ZelPluginRegistrarState* ZelPluginRegistrarRef;
typedef struct ZelMessengerState* ZelMessengerRef;

/* A platform window handle: an HWND on Windows, the view's QWidget* over Qt. */
typedef void* ZelNativeWindow;
/* A platform monitor handle: an HMONITOR on Windows, a QScreen* over Qt (null: the primary). */
typedef void* ZelNativeMonitor;

typedef void (*ZelVoidCallback)(void* user_data);

/*
 * What an engine is made from. Paths are UTF-16; a relative path is resolved against the folder
 * of the running executable, never against the working directory.
 */
typedef struct {
  const char16_t* assets_path;
  const char16_t* icu_data_path;
  const char16_t* aot_library_path;
  /* Null or empty: the app library's default entry point. */
  const char* entrypoint;
  /* Handed to the entry point unchanged (UTF-8). */
  int entrypoint_argc;
  const char* const* entrypoint_argv;
} ZelEngineProperties;

/* Loads the app library and checks it; null (with a diagnostic on stderr) when that fails. */
ZelEngineRef ZelEngineCreate(const ZelEngineProperties* properties);
/* Only for an engine no view controller took over. */
bool ZelEngineDestroy(ZelEngineRef engine);
ZelMessengerRef ZelEngineGetMessenger(ZelEngineRef engine);
/* The same name always gives the same registrar; it lives as long as the engine. */
ZelPluginRegistrarRef ZelEngineGetPluginRegistrar(ZelEngineRef engine, const char* plugin_name);
/* Runs callback once, on the UI thread, after the next frame is produced. */
void ZelEngineSetNextFrameCallback(ZelEngineRef engine, ZelVoidCallback callback, void* user_data);
void ZelEngineReloadSystemFonts(ZelEngineRef engine);

ZelMessengerRef ZelPluginRegistrarGetMessenger(ZelPluginRegistrarRef registrar);
/* Null until the engine has a view. */
ZelViewRef ZelPluginRegistrarGetView(ZelPluginRegistrarRef registrar);

/* Takes over the engine (also when it fails: the engine is then destroyed). Size in physical pixels. */
ZelViewControllerRef ZelViewControllerCreate(int width, int height, ZelEngineRef engine);
void ZelViewControllerDestroy(ZelViewControllerRef controller);
ZelEngineRef ZelViewControllerGetEngine(ZelViewControllerRef controller);
ZelViewRef ZelViewControllerGetView(ZelViewControllerRef controller);
/* Produces a frame even when nothing changed. */
void ZelViewControllerForceRedraw(ZelViewControllerRef controller);
/* Offers a top-level window message; true when the engine handled it (result set). */
bool ZelViewControllerHandleTopLevelWindowProc(ZelViewControllerRef controller, ZelNativeWindow window,
                                               unsigned int message, uintptr_t wparam, intptr_t lparam,
                                               intptr_t* result);

ZelNativeWindow ZelViewGetNativeWindow(ZelViewRef view);

/* 96 at 100 % scaling. */
unsigned int ZelGetDpiForMonitor(ZelNativeMonitor monitor);
/* Makes the engine's own output follow standard streams that were just reopened. */
void ZelEngineResyncOutputStreams(void);
/* The last diagnostic the engine wrote to stderr (UTF-8, without the "[engine] " prefix), or
   an empty text; valid until the next diagnostic. The host shows it when start-up fails. */
const char* ZelEngineLastDiagnostic(void);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_PLATFORM_ENGINE_ENGINE_H_ */
