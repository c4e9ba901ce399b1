// The program's entry on desktops served by Qt: the same steps as the Windows entry, with Qt's
// event loop in place of the message loop.
#include <QApplication>

#include "host/arguments.h"
#include "host/engine_project.h"
#include "host/host_window.h"
#include "platform/engine/engine.h"
#include "platform/engine/startup_error.h"

int main(int argc, char** argv) {
  using namespace zel::host;
  // Taken before QApplication removes the options it understands: every argument is the app's.
  std::vector<std::string> arguments = entryArguments(argc, argv);

  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("zelvano"));
  // What the app reports as its own version (update checks, login-session records).
  QCoreApplication::setApplicationVersion(QStringLiteral(ZEL_VERSION_TEXT));
  // Only the window's own quit flag ends the program, as with the Windows message loop.
  QApplication::setQuitOnLastWindowClosed(false);

  EngineProject project = EngineProject::fromFolder(u"data");
  project.entrypointArguments = std::move(arguments);

  HostWindow window(project);
  if (!window.createNativeWindow(u"Zelvano", Point{10, 10}, Size{1280, 720})) {
    // The engine has said why on stderr; the window says it to whoever started the program.
    zel::engine::showStartupError(QString::fromUtf8(ZelEngineLastDiagnostic()));
    return 1;
  }
  window.setQuitWhenDestroyed(true);
  return QApplication::exec() == 0 ? 0 : 1;
}
