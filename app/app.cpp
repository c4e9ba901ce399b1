#include "app/app.h"

#include <QVBoxLayout>

#include "app/screens/auth/auth_gate.h"
#include "platform/ui/page_stack.h"

namespace zel::app {

ZelvanoApp::ZelvanoApp(QWidget* parent) : QWidget(parent), pages_(new ui::PageStack(this)) {
  setObjectName(QStringLiteral("ZelvanoApp"));
  setWindowTitle(QString::fromLatin1(kTitle));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(pages_);
  pages_->push(new AuthGate());
}

}  // namespace zel::app
