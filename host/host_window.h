#pragma once
// The program's one top-level window: it creates the engine and its view when the native
// window exists, registers the plug-ins, embeds the view, and shows itself only once the
// engine has drawn its first frame. Every message is offered to the engine first.
#include "host/engine_api.h"
#include "host/engine_project.h"

#ifdef _WIN32
#include "host/win32_window.h"
#else
#include "host/qt_window.h"
#endif

namespace zel::host {

#ifdef _WIN32
using HostWindowBase = Win32Window;
#else
using HostWindowBase = QtWindow;
#endif

class HostWindow : public HostWindowBase {
 public:
  explicit HostWindow(const EngineProject& project, const EngineApi& api = defaultEngineApi());
  ~HostWindow() override;

  ZelViewControllerRef viewController() const { return viewController_; }

 protected:
  MessageResult processWindowMessage(WindowHandle window, unsigned message, uintptr_t wparam, intptr_t lparam) override;
  bool afterCreate() override;
  void beforeDestroy() override;

 private:
  static void onFirstFrame(void* self);
  void replaceViewController(ZelViewControllerRef controller);

  EngineProject project_;
  const EngineApi& api_;
  ZelViewControllerRef viewController_ = nullptr;
};

}  // namespace zel::host
