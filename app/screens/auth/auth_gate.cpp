#include "app/screens/auth/auth_gate.h"

#include <QVBoxLayout>

#include "app/widgets/common/loading_view.h"

namespace zel::app {

// Until the sign-in screens are in, the gate only says that the app is starting.
AuthGate::AuthGate(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new LoadingView(QStringLiteral("Signing you in…")));
}

}  // namespace zel::app
