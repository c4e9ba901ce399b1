#pragma once
// The published app-update record (settings/appMeta) and the rule every download link goes
// through: a link is used only when it points at one of the deployment's own sites over https.
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

#include "platform/base/value.h"

namespace zel::app {

// Where installers may come from. The public site serves relative links; its host and the
// hosted-pages host are the only hosts a download (and every redirect of it) may reach.
// The start-up sets these from the deployment; the defaults are the build's own sites.
struct UpdateSites {
  // An https origin without a trailing "/".
  QString siteBase = QStringLiteral("https://zelvano.web.app");
  QString hostedPagesHost = QStringLiteral("zelvano.web.app");
  // Plain http to a loopback host that is one of the allowed hosts; only local test servers
  // need it, never a deployment.
  bool allowLoopbackHttp = false;

  // The two hosts, lower case.
  QStringList allowedHosts() const;

  // Process-wide, like the other deployment settings of the app.
  static void setCurrent(const UpdateSites& sites);
  static UpdateSites current();
};

struct AppUpdateInfo {
  QString latestVersion;
  std::optional<QString> apkUrl;  // shown and published only
  std::optional<QString> exeUrl;  // the Windows installer
  bool forceUpdate = false;
  std::optional<QString> notes;

  // The record of settings/appMeta's data, or nullopt when it names no version. Text fields
  // are trimmed and kept only when they are non-empty text; "forceUpdate" counts only as the
  // boolean true.
  static std::optional<AppUpdateInfo> fromDoc(const Value::Map& data);

  // The installer's absolute address, or nullopt when it is missing or not allowed.
  std::optional<QString> downloadUrl() const { return _absolute(exeUrl); }

  // A relative link becomes a path on the public site; an absolute one is kept only when it
  // is https on an allowed host. Anything else gives nullopt.
  static std::optional<QString> _absolute(const std::optional<QString>& link);
  static std::optional<QString> _absolute(const std::optional<QString>& link, const UpdateSites& sites);

  // The host rule for an absolute address: the first one of a download and every redirect.
  static bool isAllowedDownloadUrl(const QUrl& url, const UpdateSites& sites);

  friend bool operator==(const AppUpdateInfo&, const AppUpdateInfo&) = default;
};

}  // namespace zel::app
