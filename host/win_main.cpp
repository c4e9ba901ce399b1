// The Windows entry: console, COM apartment, engine project, window, message loop.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <objbase.h>

#include <cstdio>
#include <iostream>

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

}  // namespace zel::host

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  using namespace zel::host;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::IsDebuggerPresent()) openDebugConsole();
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  EngineProject project = EngineProject::fromFolder(u"data");
  project.entrypointArguments = entryArguments();

  HostWindow window(project);
  if (!window.createNativeWindow(u"Zelvano", Point{10, 10}, Size{1280, 720})) return 1;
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
