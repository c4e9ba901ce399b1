/*
 * Ties the engine's lifetime to the native window's. afterCreate builds the engine and its view
 * controller, registers plug-ins, embeds the view, and defers showing the window to the
 * first-frame callback. replaceViewController is the single place where a controller is released,
 * and the destructor, beforeDestroy and afterCreate all go through it. processWindowMessage offers
 * each message to the engine before the base window.
 */
#include "host/host_window.h"

namespace zel::host {

HostWindow::HostWindow(const EngineProject& project, const EngineApi& api)
    : HostWindowBase(api.monitorDpi), project_(project), api_(api) {}

// Called again after beforeDestroy, this does nothing, because the stored controller is already
// null.
HostWindow::~HostWindow() { replaceViewController(nullptr); }

void HostWindow::replaceViewController(ZelViewControllerRef controller) {
  ZelViewControllerRef previous = viewController_;
  // The new controller is stored before the old one is destroyed.
  viewController_ = controller;
  if (previous) api_.viewControllerDestroy(previous);
}

bool HostWindow::afterCreate() {
  if (!HostWindowBase::afterCreate()) return false;
  const Geometry client = clientRect();
  const EngineProperties properties(project_);
  ZelEngineRef engine = api_.engineCreate(properties.get());
  // A failed engine creation leaves a null controller, and storing it still releases any earlier
  // controller.
  ZelViewControllerRef controller = engine ? api_.viewControllerCreate(client.width, client.height, engine) : nullptr;
  replaceViewController(controller);
  if (!controller) return false;
  engine = api_.viewControllerGetEngine(controller);
  ZelViewRef view = api_.viewControllerGetView(controller);
  if (!engine || !view) return false;
  api_.registerPlugins(engine);
  embedChild(api_.viewGetNativeWindow(view));
  // The callback is set before the forced redraw, so the frame that the redraw asks for can reach
  // it; `this` must outlive that frame.
  api_.engineSetNextFrameCallback(engine, &HostWindow::onFirstFrame, this);
  api_.viewControllerForceRedraw(controller);
  return true;
}

void HostWindow::onFirstFrame(void* self) { static_cast<HostWindow*>(self)->showNormal(); }

void HostWindow::beforeDestroy() {
  replaceViewController(nullptr);
  HostWindowBase::beforeDestroy();
}

HostWindow::MessageResult HostWindow::processWindowMessage(WindowHandle window, unsigned message, uintptr_t wparam,
                                                           intptr_t lparam) {
  if (viewController_) {
    intptr_t result = 0;
    const bool handled =
        api_.viewControllerHandleTopLevelWindowProc(viewController_, window, message, wparam, lparam, &result);
    // Destruction always reaches the base: it is what releases the engine and posts the quit,
    // and an engine that claimed it would leave the program running without a window.
    if (handled && message != kDestroyMessage) return MessageResult(result);
  }
  // Fonts are reloaded only when the engine did not claim the font change, and only while a
  // controller exists.
  if (message == kFontChangeMessage && viewController_) {
    if (ZelEngineRef engine = api_.viewControllerGetEngine(viewController_)) api_.engineReloadSystemFonts(engine);
  }
  return HostWindowBase::processWindowMessage(window, message, wparam, lparam);
}

}  // namespace zel::host
