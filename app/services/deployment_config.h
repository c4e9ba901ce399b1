#pragma once
// The outside services this installation talks to for accounts: the IP lookups behind the
// login-session records and the hosted pages that carry the Google sign-in bridge. They belong
// to the deployment, not to the app: the start-up fills them from the deployment settings; until
// then the defaults below apply.
#include <QString>
#include <QUrl>

namespace zel::app {

struct DeploymentConfig {
  // Answers a JSON object with "success", "ip", "city", "region" and "country" for the caller.
  QUrl geoLookupUrl = QUrl(QStringLiteral("https://ipwho.is/"));
  // Answers the caller's address as plain text.
  QUrl ipEchoUrl = QUrl(QStringLiteral("https://api.ipify.org/"));
  // Origin (scheme, host, port) of the hosted pages that serve the sign-in bridge; it is also
  // the one origin the loopback listener admits.
  QUrl hostedPagesOrigin = QUrl(QStringLiteral("https://zelvano.web.app"));
  int geoLookupTimeoutMs = 5000;
  int ipEchoTimeoutMs = 3000;

  // The settings in use (process-wide).
  static DeploymentConfig current();
  static void setCurrent(const DeploymentConfig& config);
  static void setGeoLookupUrl(const QUrl& url);
  static void setIpEchoUrl(const QUrl& url);
  static void setHostedPagesOrigin(const QUrl& origin);
  static void setLookupTimeouts(int geoMs, int echoMs);

  // Whether the app may send a request to url: https, or plain http to this machine only (local
  // test servers). Anything else is never contacted.
  static bool isAllowedServiceUrl(const QUrl& url);
  // "scheme://host[:port]" of the hosted pages, or empty when the setting is unusable.
  QString hostedPagesOriginText() const;
};

}  // namespace zel::app

#include "platform/base/value.h"

namespace zel::app {

// Takes the deployment's public options (what the core plug-in answers at start-up: "imageHost",
// "ipLookup", "siteBaseUrl") into the app's process-wide settings. Absent or empty entries keep
// the defaults; nothing here is secret.
void applyDeploymentOptions(const Value& options);

}  // namespace zel::app
