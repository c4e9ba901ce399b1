/*
 * Reads the published update record and applies the download-link rule. One process-wide
 * UpdateSites, guarded by a single mutex, holds the allowed origins: setCurrent replaces it and
 * current copies it out. The one-argument _absolute reads that snapshot, turns a stored link into
 * an absolute address and checks it with isAllowedDownloadUrl, which is what downloadUrl relies
 * on.
 */
#include "app/models/app_update_info.h"

#include <mutex>

#include "app/models/value_readers.h"

namespace zel::app {

namespace {

std::mutex& sitesMutex() {
  static std::mutex m;
  return m;
}
UpdateSites& sites() {
  static UpdateSites s;
  return s;
}

bool isLoopback(const QString& host) {
  return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1");
}

std::optional<QString> trimmedText(const Value& v) {
  if (!v.isString()) return std::nullopt;
  QString t = v.toString().trimmed();
  if (t.isEmpty()) return std::nullopt;
  return t;
}

QString hostOf(const QString& origin) { return QUrl(origin).host().toLower(); }

}  // namespace

QStringList UpdateSites::allowedHosts() const {
  QStringList hosts;
  const QString site = hostOf(siteBase);
  if (!site.isEmpty()) hosts << site;
  const QString pages = hostedPagesHost.trimmed().toLower();
  if (!pages.isEmpty() && !hosts.contains(pages)) hosts << pages;
  return hosts;
}

void UpdateSites::setCurrent(const UpdateSites& s) {
  std::lock_guard lock(sitesMutex());
  sites() = s;
}

UpdateSites UpdateSites::current() {
  std::lock_guard lock(sitesMutex());
  // Returning by value takes the copy while the lock is held, so a concurrent setCurrent is never
  // seen half done.
  return sites();
}

std::optional<AppUpdateInfo> AppUpdateInfo::fromDoc(const Value::Map& data) {
  // The version goes through _asText, so a numeric version is kept in its text form, while the
  // links and notes below count only when stored as text.
  const QString version = readers::_asText(readers::fieldOf(data, "latestVersion")).trimmed();
  if (version.isEmpty()) return std::nullopt;
  AppUpdateInfo info;
  info.latestVersion = version;
  info.apkUrl = trimmedText(readers::fieldOf(data, "apkUrl"));
  info.exeUrl = trimmedText(readers::fieldOf(data, "exeUrl"));
  info.notes = trimmedText(readers::fieldOf(data, "notes"));
  const Value& force = readers::fieldOf(data, "forceUpdate");
  info.forceUpdate = force.isBool() && force.toBool();
  return info;
}

bool AppUpdateInfo::isAllowedDownloadUrl(const QUrl& url, const UpdateSites& s) {
  if (!url.isValid() || url.isRelative()) return false;
  const QString host = url.host().toLower();
  if (host.isEmpty() || !s.allowedHosts().contains(host)) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return true;
  // Plain http passes only with the loopback switch on and a loopback host, and that host must
  // still be one of the allowed hosts.
  return s.allowLoopbackHttp && scheme == QLatin1String("http") && isLoopback(host);
}

std::optional<QString> AppUpdateInfo::_absolute(const std::optional<QString>& link) {
  return _absolute(link, UpdateSites::current());
}

std::optional<QString> AppUpdateInfo::_absolute(const std::optional<QString>& link, const UpdateSites& s) {
  if (!link) return std::nullopt;
  const QString trimmed = link->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  const QUrl url(trimmed, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;

  if (url.scheme().isEmpty() || url.host().isEmpty()) {
    // A path on the public site. The joined address is checked again, so that no link can
    // smuggle another host in through the join.
    QString base = s.siteBase;
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    const QString joined = base + (trimmed.startsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + trimmed;
    const QUrl joinedUrl(joined, QUrl::StrictMode);
    if (!joinedUrl.isValid() || joinedUrl.host().toLower() != hostOf(base) || !isAllowedDownloadUrl(joinedUrl, s))
      return std::nullopt;
    return joined;
  }

  if (url.scheme().toLower() == QLatin1String("https") && s.allowedHosts().contains(url.host().toLower()))
    return trimmed;
  // Reached only when the https test above failed, so this can succeed only for loopback http.
  if (isAllowedDownloadUrl(url, s)) return trimmed;  // loopback test servers only
  return std::nullopt;
}

}  // namespace zel::app
