#pragma once
// The desktop's own services that the outside plug-ins stand on: file dialogs and the opener
// of links. One seam, so that tests can answer for the user instead of opening real dialogs.
#include <QString>
#include <QUrl>
#include <QWidget>
#include <optional>

namespace zel::plugins {

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // The chosen file, or nullopt when the user cancelled.
  virtual std::optional<QString> openFile(QWidget* parent, const QString& title, const QString& filter);
  // The chosen destination, or nullopt when the user cancelled. The dialog asks before a file
  // is overwritten.
  virtual std::optional<QString> saveFile(QWidget* parent, const QString& title, const QString& suggestedPath);
  // Hands the link to the desktop's opener (never a command interpreter); false when none took it.
  virtual bool openUrl(const QUrl& url);

  // The process-wide instance the registered plug-ins use.
  static DesktopServices& system();
};

}  // namespace zel::plugins
