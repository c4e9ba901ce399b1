/*
 * Registers one window class for the module and shares it among all Win32Window objects, creating
 * each top-level window with its object's pointer as the creation parameter. staticWindowProc
 * binds that pointer to the window at WM_NCCREATE and forwards later messages to the virtual
 * processWindowMessage. That handler keeps the embedded child sized and focused, follows DPI and
 * theme changes, and on WM_DESTROY detaches the object. gLiveWindowCount counts objects, not
 * windows, so the class is unregistered only when the last object releases.
 */
#include "host/win32_window.h"

#include <dwmapi.h>

namespace zel::host {

namespace {

constexpr wchar_t kWindowClassName[] = L"ZELVANO_HOST_WINDOW";
constexpr DWORD kImmersiveDarkMode = 20;
constexpr int kIconResource = 101;

// Incremented by each constructor and decremented by each destructor.
int gLiveWindowCount = 0;

// The class is looked up in the system each time rather than remembered in a flag: a flag
// set wrongly (an unregistration that failed because a window of the class still existed)
// would never be corrected, and the class would leak or be registered twice.
bool systemHasClass() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  return ::GetClassInfoExW(::GetModuleHandleW(nullptr), kWindowClassName, &wc) != FALSE;
}

bool registerWindowClass(WNDPROC proc) {
  WNDCLASSW wc{};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.hIcon = ::LoadIconW(wc.hInstance, MAKEINTRESOURCEW(kIconResource));
  wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.lpszClassName = kWindowClassName;
  return ::RegisterClassW(&wc) != 0;
}

// Only once the last window of the class is gone: Windows refuses to unregister a class that
// still has windows, so this runs after DestroyWindow has returned, never inside WM_DESTROY.
void unregisterWindowClassIfUnused() {
  if (gLiveWindowCount == 0 && systemHasClass())
    ::UnregisterClassW(kWindowClassName, ::GetModuleHandleW(nullptr));
}

// Looked up at run time, so where the export is absent the window simply keeps unscaled borders
// and caption.
void enableNonClientDpiScaling(HWND window) {
  HMODULE user32 = ::LoadLibraryA("User32.dll");
  if (!user32) return;
  using Fn = BOOL(WINAPI*)(HWND);
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(user32, "EnableNonClientDpiScaling")));
  if (fn) fn(window);
  ::FreeLibrary(user32);
}

}  // namespace

void applySystemTheme(HWND window) {
  // The default of 1 is never used, because any registry failure returns first. Only an explicit 0
  // gives the dark title bar.
  DWORD light = 1;
  DWORD size = sizeof(light);
  const LSTATUS status =
      ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  if (status != ERROR_SUCCESS) return;
  BOOL dark = light == 0 ? TRUE : FALSE;
  ::DwmSetWindowAttribute(window, kImmersiveDarkMode, &dark, sizeof(dark));
}

Win32Window::Win32Window(unsigned int (*monitorDpi)(ZelNativeMonitor)) : monitorDpi_(monitorDpi) {
  ++gLiveWindowCount;
}

// The count drops before the release, so for the last object it is 0 and releaseNativeWindow
// unregisters the class. In the reverse order the class would stay registered.
Win32Window::~Win32Window() {
  --gLiveWindowCount;
  releaseNativeWindow();
}

int Win32Window::liveWindowCount() { return gLiveWindowCount; }
bool Win32Window::classRegistered() { return systemHasClass(); }

bool Win32Window::createNativeWindow(const std::u16string& title, Point origin, Size size) {
  // Destroys any earlier window. The class survives this because the object itself still counts.
  releaseNativeWindow();
  if (!systemHasClass() && !registerWindowClass(&Win32Window::staticWindowProc)) return false;
  const POINT target{origin.x, origin.y};
  HMONITOR monitor = ::MonitorFromPoint(target, MONITOR_DEFAULTTONEAREST);
  // A null monitorDpi_ falls back to kBaseDpi.
  const Geometry g = scaleToDpi(origin, size, monitorDpi_ ? monitorDpi_(monitor) : kBaseDpi);
  // The style has no WS_VISIBLE, so the window stays hidden until showNormal.
  HWND window = ::CreateWindowExW(0, kWindowClassName, reinterpret_cast<const wchar_t*>(title.c_str()),
                                  WS_OVERLAPPEDWINDOW, g.x, g.y, g.width, g.height, nullptr, nullptr,
                                  ::GetModuleHandleW(nullptr), this);
  // When afterCreate fails, the window still exists and goes on the next release or on
  // destruction.
  if (!window) return false;
  applySystemTheme(window);
  return afterCreate();
}

void Win32Window::releaseNativeWindow() {
  beforeDestroy();
  if (hwnd_) {
    // hwnd_ is cleared before DestroyWindow, so the WM_DESTROY handler and anything running during
    // the teardown see no window.
    HWND window = hwnd_;
    hwnd_ = nullptr;
    ::DestroyWindow(window);
  }
  // Runs after DestroyWindow has returned, and also when there was no window to destroy.
  unregisterWindowClassIfUnused();
}

Geometry Win32Window::clientRect() const {
  RECT r{};
  ::GetClientRect(hwnd_, &r);
  return Geometry{r.left, r.top, r.right - r.left, r.bottom - r.top};
}

void Win32Window::embedChild(ZelNativeWindow child) {
  // Kept so that WM_SIZE and WM_ACTIVATE can resize and refocus it. The top-level window must
  // already exist.
  childHwnd_ = static_cast<HWND>(child);
  const Geometry r = clientRect();
  ::SetParent(childHwnd_, hwnd_);
  ::MoveWindow(childHwnd_, r.x, r.y, r.width, r.height, TRUE);
  ::SetFocus(childHwnd_);
}

// ShowWindow returns the previous visibility, so false means the window was hidden before, not
// that the call failed.
bool Win32Window::showNormal() { return ::ShowWindow(hwnd_, SW_SHOWNORMAL) != 0; }

LRESULT CALLBACK Win32Window::staticWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Messages that arrive before WM_NCCREATE find no pointer and get default handling. Setting
  // hwnd_ here lets handlers that run inside CreateWindowExW use it before that call returns.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* self = static_cast<Win32Window*>(create->lpCreateParams);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    enableNonClientDpiScaling(window);
    self->hwnd_ = window;
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
  // After WM_DESTROY has cleared the pointer, late messages fall through to DefWindowProcW.
  if (auto* self = reinterpret_cast<Win32Window*>(::GetWindowLongPtrW(window, GWLP_USERDATA)))
    return self->processWindowMessage(window, message, wparam, lparam);
  return ::DefWindowProcW(window, message, wparam, lparam);
}

Win32Window::MessageResult Win32Window::processWindowMessage(WindowHandle window, unsigned message, uintptr_t wparam,
                                                             intptr_t lparam) {
  switch (message) {
    case WM_DESTROY:
      hwnd_ = nullptr;
      // Nothing may reach this object through the window any more: it can be gone before the
      // last messages of a window being torn down.
      ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      beforeDestroy();
      if (quitWhenDestroyed_) ::PostQuitMessage(0);
      return 0;
    case WM_SIZE: {
      RECT r{};
      ::GetClientRect(hwnd_, &r);
      if (childHwnd_) ::MoveWindow(childHwnd_, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
      return 0;
    }
    case WM_ACTIVATE:
      if (childHwnd_) ::SetFocus(childHwnd_);
      return 0;
    // lparam points to the rectangle Windows proposes for the new DPI. Applying it rescales the
    // window, and the WM_SIZE that follows resizes the child.
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      applySystemTheme(window);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace zel::host
