#include "platform/plugins/desktop_services.h"

#include <QDesktopServices>
#include <QFileDialog>

namespace zel::plugins {

std::optional<QString> DesktopServices::openFile(QWidget* parent, const QString& title, const QString& filter) {
  const QString path = QFileDialog::getOpenFileName(parent, title, QString(), filter);
  if (path.isEmpty()) return std::nullopt;
  return path;
}

std::optional<QString> DesktopServices::saveFile(QWidget* parent, const QString& title, const QString& suggestedPath) {
  const QString path = QFileDialog::getSaveFileName(parent, title, suggestedPath);
  if (path.isEmpty()) return std::nullopt;
  return path;
}

bool DesktopServices::openUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

DesktopServices& DesktopServices::system() {
  static DesktopServices services;
  return services;
}

}  // namespace zel::plugins
