/*
 * Keeps one process-wide DeploymentConfig and fills it, along with the update sites and image-host
 * settings, from the deployment's options. current() hands out a copy while the setters write the
 * shared instance, so a copy taken earlier does not see later changes. isAllowedServiceUrl is the
 * gate for outgoing requests, and hostedPagesOriginText builds its origin string only through that
 * gate. applyDeploymentOptions reads the current settings, overlays the non-empty options and
 * stores the result back.
 */
#include "app/services/deployment_config.h"

#include "app/models/app_update_info.h"
#include "app/services/image_host_settings.h"

#include <QHostAddress>

namespace zel::app {

namespace {
// This is a function-local static, built with the struct's defaults on first use, whatever the
// order of static initialisation.
DeploymentConfig& config() {
  static DeploymentConfig c;
  return c;
}
}  // namespace

DeploymentConfig DeploymentConfig::current() { return config(); }
void DeploymentConfig::setCurrent(const DeploymentConfig& c) { config() = c; }
void DeploymentConfig::setGeoLookupUrl(const QUrl& url) { config().geoLookupUrl = url; }
void DeploymentConfig::setIpEchoUrl(const QUrl& url) { config().ipEchoUrl = url; }
void DeploymentConfig::setHostedPagesOrigin(const QUrl& origin) { config().hostedPagesOrigin = origin; }
void DeploymentConfig::setLookupTimeouts(int geoMs, int echoMs) {
  config().geoLookupTimeoutMs = geoMs;
  config().ipEchoTimeoutMs = echoMs;
}

bool DeploymentConfig::isAllowedServiceUrl(const QUrl& url) {
  // A URL that carries a user name or password is refused whatever its scheme.
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return true;
  if (scheme != QLatin1String("http")) return false;
  const QString host = url.host().toLower();
  if (host == QLatin1String("localhost")) return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

QString DeploymentConfig::hostedPagesOriginText() const {
  if (!isAllowedServiceUrl(hostedPagesOrigin)) return {};
  QUrl origin = hostedPagesOrigin.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
  // Browsers leave a default port out of the Origin they send.
  const bool https = origin.scheme().toLower() == QLatin1String("https");
  if ((https && origin.port() == 443) || (!https && origin.port() == 80)) origin.setPort(-1);
  return origin.toString(QUrl::FullyEncoded);
}

}  // namespace zel::app

namespace zel::app {

void applyDeploymentOptions(const Value& options) {
  const auto text = [](const Value& v) { return v.toString().trimmed(); };

  DeploymentConfig config = DeploymentConfig::current();
  // Each init-statement keeps the trimmed text in scope only for its test and assignment.
  if (const QString geo = text(options["ipLookup"]["geoUrl"]); !geo.isEmpty()) config.geoLookupUrl = QUrl(geo);
  if (const QString echo = text(options["ipLookup"]["echoUrl"]); !echo.isEmpty()) config.ipEchoUrl = QUrl(echo);

  UpdateSites sites = UpdateSites::current();
  if (const QString base = text(options["siteBaseUrl"]); !base.isEmpty()) {
    const QUrl url(base);
    // The public site also serves the hosted pages (the sign-in bridge, installers).
    config.hostedPagesOrigin = QUrl(url.scheme() + QStringLiteral("://") + url.authority());
    sites.siteBase = base.endsWith(QLatin1Char('/')) ? base.chopped(1) : base;
    sites.hostedPagesHost = url.host().toLower();
  }
  DeploymentConfig::setCurrent(config);
  UpdateSites::setCurrent(sites);

  ImageHostSettings image = ImageHostSettings::current();
  image.cloudName = text(options["imageHost"]["cloudName"]);
  image.uploadPreset = text(options["imageHost"]["uploadPreset"]);
  // The school server is cleared on every call, so an option that is no longer present removes it.
  // Unlike the URLs above, the image-host names are also overwritten with empty text when absent.
  image.schoolServer = QUrl();
  if (const QUrl server(text(options["serverUrl"])); server.isValid() && !server.host().isEmpty()) {
    image.schoolServer.setScheme(QStringLiteral("https"));
    image.schoolServer.setHost(server.host());
    // Whatever scheme and path the option had, only its host is kept, under https. With no port
    // given, port(443) falls back to 443.
    image.schoolServer.setPort(server.port(443));
  }
  ImageHostSettings::setCurrent(image);
}

}  // namespace zel::app
