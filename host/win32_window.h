#pragma once
// The Win32 top-level window the host window builds on: registers the window class, creates
// the window at a DPI-scaled position and size, routes messages to a virtual handler, keeps the
// child view sized and focused, follows DPI changes and the system's light or dark setting.
#include <windows.h>

#include <cstdint>
#include <string>

#include "host/dpi.h"
#include "platform/engine/engine.h"

namespace zel::host {

class Win32Window {
 public:
  using WindowHandle = HWND;
  using MessageResult = LRESULT;
  static constexpr unsigned kDestroyMessage = WM_DESTROY;
  static constexpr unsigned kFontChangeMessage = WM_FONTCHANGE;

  explicit Win32Window(unsigned int (*monitorDpi)(ZelNativeMonitor) = &ZelGetDpiForMonitor);
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  bool createNativeWindow(const std::u16string& title, Point origin, Size size);
  void releaseNativeWindow();
  Geometry clientRect() const;
  void embedChild(ZelNativeWindow child);
  void setQuitWhenDestroyed(bool quit) { quitWhenDestroyed_ = quit; }
  bool showNormal();
  HWND window() const { return hwnd_; }

  static int liveWindowCount();
  static bool classRegistered();

 protected:
  virtual MessageResult processWindowMessage(WindowHandle window, unsigned message, uintptr_t wparam, intptr_t lparam);
  virtual bool afterCreate() { return true; }
  virtual void beforeDestroy() {}

 private:
  static LRESULT CALLBACK staticWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  unsigned int (*monitorDpi_)(ZelNativeMonitor);
  bool quitWhenDestroyed_ = false;
  HWND hwnd_ = nullptr;
  HWND childHwnd_ = nullptr;
};

// Dark title bar when the user's apps use the dark theme; unchanged when the setting is absent.
void applySystemTheme(HWND window);

}  // namespace zel::host
