#pragma once
// The plain error window of a start-up that cannot go on: the app library missing or refused,
// the store or identity service failing to open. Without it a user who started the program
// from an icon sees nothing at all, since such failures happen before the window opens and
// stderr goes nowhere. The stderr line stays as well, for scripts and support.
//
// On headless platforms ("offscreen", "minimal") nobody could read or close the window, so it
// is not shown there and the stderr line is the whole report (automated runs never hang).
//
// UI thread only; needs a QApplication. The Windows host, built against the engine's C
// interface alone, shows the same text with the system's own message box instead.
#include <QString>
#include <memory>

class QMessageBox;

namespace zel::engine {

// "Zelvano could not start." with the reason under it, one OK button, the error icon.
std::unique_ptr<QMessageBox> startupErrorBox(const QString& reason);

// Shows startupErrorBox and returns once the user closed it (at once on a headless platform).
void showStartupError(const QString& reason);

}  // namespace zel::engine
