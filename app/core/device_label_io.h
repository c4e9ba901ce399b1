#pragma once
// The machine's name in a login-session record: the operating system and its version.
#include <QString>

namespace zel::app {

// "Windows " + the system's version text up to its first ",", trimmed and cut to 60
// characters. Never fails; at most 68 characters. On other systems the system's own name
// ("Linux", "macOS", …) takes the place of "Windows".
QString loginDeviceLabel();

// The label from its parts, for any system name and version text.
QString deviceLabelFrom(const QString& systemName, const QString& versionText);

}  // namespace zel::app
