// Checks of the Windows host that need Windows itself: the wide-text conversion, the program's
// icon, the window's class registration and geometry, showing on the first frame and the
// destroy rules. Run under Wine; prints each failure and returns 1 when any check failed.
#include <windows.h>

#include <cstdio>
#include <string>

#include "host/arguments.h"
#include "host/host_window.h"
#include "host/win/engine_double.h"

namespace {
int failures = 0;
void check(bool ok, const char* what) {
  if (!ok) {
    ++failures;
    std::printf("FAILED: %s\n", what);
  }
}
}  // namespace

int main() {
  using namespace zel::host;
  auto& c = engine_double::counters();

  check(toUtf8(L"\u00fc") == "\xc3\xbc", "wide text converts to UTF-8");
  const wchar_t unpaired[] = {L'a', wchar_t(0xD800), 0};
  check(toUtf8(unpaired).empty(), "an unpaired surrogate gives an empty string");

  // Icon group 101, in this program and in zelvano.exe beside it, at the smallest and largest size.
  for (int size : {16, 32, 256}) {
    HANDLE icon = ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101), IMAGE_ICON, size, size, 0);
    check(icon != nullptr, "icon 101 loads from the checks' own resources");
    if (icon) ::DestroyIcon(static_cast<HICON>(icon));
  }
  if (HMODULE program = ::LoadLibraryExW(L"zelvano.exe", nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {
    check(::FindResourceW(program, MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(14)) != nullptr,  // RT_GROUP_ICON
          "zelvano.exe has icon group 101");
    HANDLE icon = ::LoadImageW(program, MAKEINTRESOURCEW(101), IMAGE_ICON, 256, 256, 0);
    check(icon != nullptr, "zelvano.exe's icon loads at 256 px");
    if (icon) ::DestroyIcon(static_cast<HICON>(icon));
    ::FreeLibrary(program);
  } else {
    check(false, "zelvano.exe opens as a resource file");
  }

  {
    HostWindow window(EngineProject::fromFolder(u"data"));
    check(Win32Window::liveWindowCount() == 1, "the window object is counted");
    c.frameOnRedraw = false;
    check(window.createNativeWindow(u"Zelvano", Point{10, 10}, Size{1280, 720}), "the window is created");
    check(Win32Window::classRegistered(), "the class is registered");
    check(!::IsWindowVisible(window.window()), "hidden before the first frame");
    RECT r{};
    ::GetWindowRect(window.window(), &r);
    check(r.left == 10 && r.top == 10 && r.right - r.left == 1280 && r.bottom - r.top == 720, "96 DPI geometry");
    check(c.registrations == 1, "plug-ins registered once");

    // Every message claimed by the engine, yet destruction still releases the engine.
    c.claimAllMessages = true;
    ::DestroyWindow(window.window());
    c.claimAllMessages = false;
    check(window.window() == nullptr, "destroy reached the base");
    check(c.liveEngines == 0, "the engine went with the window");
    check(Win32Window::classRegistered(), "the class stays while the object lives");
  }
  // classRegistered() asks the system, so this holds only if the unregistration really happened
  // (it cannot while a window of the class exists, as during WM_DESTROY).
  check(Win32Window::liveWindowCount() == 0 && !Win32Window::classRegistered(), "the class goes with the last object");

  {
    // A window the user closed (destroyed while its object lives): the class is unregistered
    // once the object goes, and a second object registers it afresh.
    HostWindow first(EngineProject::fromFolder(u"data"));
    check(first.createNativeWindow(u"Zelvano", Point{10, 10}, Size{1280, 720}), "window for the close case");
    ::DestroyWindow(first.window());
    check(Win32Window::classRegistered(), "a closed window's class stays while its object lives");
  }
  check(!Win32Window::classRegistered(), "the closed window's class goes with its object");

  c.frameOnRedraw = true;
  {
    HostWindow window(EngineProject::fromFolder(u"data"));
    check(window.createNativeWindow(u"Zelvano", Point{10, 10}, Size{1280, 720}), "second window is created");
    check(::IsWindowVisible(window.window()) != FALSE, "shown after the first frame");
  }
  c.failEngine = true;
  {
    HostWindow window(EngineProject::fromFolder(u"data"));
    check(!window.createNativeWindow(u"Zelvano", Point{10, 10}, Size{1280, 720}), "creation fails without an engine");
  }
  std::printf("%s\n", failures ? "host checks failed" : "host checks passed");
  return failures ? 1 : 0;
}
