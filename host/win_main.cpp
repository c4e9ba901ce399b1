// The Windows entry: console, COM apartment, engine project, window, message loop.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <objbase.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "host/arguments.h"
#include "host/engine_project.h"
#include "host/host_window.h"
#include "host/message_loop.h"
#include "platform/engine/engine.h"

namespace zel::host {

// A console of the program's own, for a run under a debugger without a parent console.
void openDebugConsole() {
  if (!::AllocConsole()) return;
  FILE* unused = nullptr;
  if (freopen_s(&unused, "CONOUT$", "w", stdout)) _dup2(_fileno(stdout), 1);
  if (freopen_s(&unused, "CONOUT$", "w", stderr)) _dup2(_fileno(stdout), 2);
  std::ios_base::sync_with_stdio(true);
  ZelEngineResyncOutputStreams();
}

// The plain error window of a start-up that failed: a user who started the program from its
// icon has no console to read the engine's diagnostic in.
void showStartupError() {
  const char* reason = ZelEngineLastDiagnostic();
  std::string text = "Zelvano could not start.";
  if (reason && *reason) text += std::string("\n\n") + reason;
  const int wide = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring message(wide > 0 ? size_t(wide) : 1, L'\0');
  if (wide > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, message.data(), wide);
  ::MessageBoxW(nullptr, message.c_str(), L"Zelvano", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace zel::host

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  using namespace zel::host;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::IsDebuggerPresent()) openDebugConsole();
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  EngineProject project = EngineProject::fromFolder(u"data");
  project.entrypointArguments = entryArguments();

  HostWindow window(project);
  if (!window.createNativeWindow(u"Zelvano", Point{10, 10}, Size{1280, 720})) {
    showStartupError();
    ::CoUninitialize();
    return 1;
  }
  window.setQuitWhenDestroyed(true);

  MSG msg;
  const int exitCode = runMessageLoop([&] { return int(::GetMessageW(&msg, nullptr, 0, 0)); },
                                      [&] {
                                        ::TranslateMessage(&msg);
                                        ::DispatchMessageW(&msg);
                                      });
  ::CoUninitialize();
  return exitCode;
}
