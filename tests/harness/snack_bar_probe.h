#pragma once
// Reading what the app shows in its snack bar (the toast at the foot of a window), for the UI
// tests of every area.
#include <QString>

class QWidget;

namespace zel::test {

// The text of the snack bar shown over `window`: the bar's non-empty labels joined by single
// spaces (the message, then any action). Empty when there is no window or no bar is shown.
QString shownSnackBarText(QWidget* window);

}  // namespace zel::test
