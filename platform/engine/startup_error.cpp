#include "platform/engine/startup_error.h"

#include <QGuiApplication>
#include <QMessageBox>

namespace zel::engine {

std::unique_ptr<QMessageBox> startupErrorBox(const QString& reason) {
  auto box = std::make_unique<QMessageBox>();
  box->setObjectName(QStringLiteral("startupError"));
  box->setIcon(QMessageBox::Critical);
  box->setWindowTitle(QStringLiteral("Zelvano"));
  box->setText(QStringLiteral("Zelvano could not start."));
  // Plain text: the reason may quote a file name or a server's answer.
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(reason);
  box->setStandardButtons(QMessageBox::Ok);
  // Wide enough that a file path reads on a line or two rather than in shreds.
  box->setStyleSheet(QStringLiteral("QLabel#qt_msgbox_informativelabel { min-width: 380px; }"));
  return box;
}

void showStartupError(const QString& reason) {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return;
  startupErrorBox(reason)->exec();
}

}  // namespace zel::engine
