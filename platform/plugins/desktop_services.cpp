#include "platform/plugins/desktop_services.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

namespace zel::plugins {

std::optional<QString> DesktopServices::openFile(QWidget* parent, const QString& title, const QString& filter) {
  // Without a folder the dialog opens where the program was started (its installation folder,
  // say): the user's pictures are the likely place, then the folder last chosen from, this run.
  static QString lastFolder;
  QString folder = lastFolder;
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::homePath();
  const QString path = QFileDialog::getOpenFileName(parent, title, folder, filter);
  if (path.isEmpty()) return std::nullopt;
  lastFolder = QFileInfo(path).absolutePath();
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
