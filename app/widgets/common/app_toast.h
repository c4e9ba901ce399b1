#pragma once
// The app's floating messages: one at a time, a new one replacing the old at once.
#include <QString>

class QWidget;

namespace zel::app {

enum class ToastType { success, error, info };

class AppToast {
 public:
  // Shows `message` over the context's window, replacing any toast or snack bar shown or
  // queued there.
  static void show(QWidget* context, const QString& message, ToastType type);
};

}  // namespace zel::app
