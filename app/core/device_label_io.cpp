/*
 * Builds the login device label from Qt's system information, joining the system name with the
 * version text cut at its first comma.
 */
#include "app/core/device_label_io.h"

#include <QSysInfo>

namespace zel::app {

namespace {
constexpr int kMaxVersionLength = 60;

QString systemName() {
#ifdef Q_OS_WIN
  return QStringLiteral("Windows");
#else
  const QString kernel = QSysInfo::kernelType();  // "linux", "darwin", …
  if (kernel == QLatin1String("darwin")) return QStringLiteral("macOS");
  if (kernel.isEmpty()) return QStringLiteral("Unknown");
  // Capitalises the first letter of the kernel type: "linux" becomes "Linux".
  return kernel.left(1).toUpper() + kernel.mid(1);
#endif
}

QString versionText() {
  const QString pretty = QSysInfo::prettyProductName();
  const QString kernel = QSysInfo::kernelVersion();
#ifdef Q_OS_WIN
  // "Windows 10 Version 22H2 (10.0.19045)": the build number is what tells machines apart.
  return pretty + QStringLiteral(" (Build ") + kernel + QLatin1Char(')');
#else
  return pretty + QLatin1Char(' ') + kernel;
#endif
}
}  // namespace

QString deviceLabelFrom(const QString& name, const QString& version) {
  const qsizetype comma = version.indexOf(QLatin1Char(','));
  // For "Ubuntu 22.04, extra" the head is "Ubuntu 22.04"; the final trim drops the joining space
  // when the head is empty.
  const QString head = (comma < 0 ? version : version.left(comma)).trimmed().left(kMaxVersionLength);
  return (name + QLatin1Char(' ') + head).trimmed();
}

QString loginDeviceLabel() { return deviceLabelFrom(systemName(), versionText()); }

}  // namespace zel::app
