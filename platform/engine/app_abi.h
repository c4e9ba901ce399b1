#pragma once
// What the engine expects of an app library, included by both sides so they cannot drift.
//
// The app library exports, with C linkage:
//   const char* zel_app_build_id(void);           must equal kZelEngineBuildId below
//   void zel_app_main(const ZelAppContext* ctx);  the default entry point
// The engine loads the library, checks both, and runs the entry point once its view exists.
// Objects cross the boundary as C++ pointers, so the build id pins the layout they share.
#include <QtGlobal>

#include "platform/engine/engine.h"

// Raise when ZelAppContext or anything reached through it changes shape.
#define ZEL_APP_ABI_REVISION "1"

inline constexpr char kZelEngineBuildId[] = "zelvano-engine/" ZEL_APP_ABI_REVISION "/qt-" QT_VERSION_STR;
inline constexpr char kZelAppBuildIdSymbol[] = "zel_app_build_id";
inline constexpr char kZelAppDefaultEntrypoint[] = "zel_app_main";

extern "C" {

struct ZelAppContext;
typedef const char* (*ZelAppBuildIdFn)(void);
typedef void (*ZelAppEntryFn)(const ZelAppContext* context);

struct ZelAppContext {
  size_t struct_size;
  // zel::engine::Messenger*: the channel endpoint the host's plug-ins serve.
  void* messenger;
  // QWidget*: the engine view. Put the root widget in with set_root_widget, which also lets the
  // engine know it has something to draw.
  void* root_view;
  void (*set_root_widget)(const ZelAppContext* context, void* widget);
  // Absolute, UTF-8.
  const char* assets_path;
  const char* icu_data_path;
  int argc;
  const char* const* argv;
  // The engine's own; not for the app.
  void* engine_private;
};

}  // extern "C"

// Marks the app library's exports: ZEL_APP_EXPORT const char* zel_app_build_id() { ... }
#if defined(_WIN32)
#define ZEL_APP_EXPORT extern "C" __declspec(dllexport)
#else
#define ZEL_APP_EXPORT extern "C" __attribute__((visibility("default")))
#endif
