/*
 * Builds DeploymentSettings from a JSON file, named by an environment variable or found beside the
 * executable, and falls back to defaults under the app-data folder. parse checks every key against
 * a fixed set for each section, so a misspelled setting fails instead of being ignored. Each
 * failure throws an "invalid-argument" CloudException prefixed with the source name. Relative
 * paths are resolved against the settings file's folder, and links must use https, or wss for the
 * server, except on loopback. load chains locate and parse, and publicOptions hands the app the
 * settings without the store paths, keySetFile or caFile.
 */
#include "platform/plugins/deployment_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QUrl>
#include <set>

#include "platform/base/errors.h"

namespace zel::plugins {

namespace {

// Prefixes every message with its source, giving for example: settings.json: unknown setting
// "google.foo".
[[noreturn]] void fail(const QString& source, const QString& what) {
  throw CloudException(QStringLiteral("invalid-argument"), QStringLiteral("%1: %2").arg(source, what));
}

// where is the section prefix, such as "google.", that is joined to the key in messages; it is
// empty at the root.
void checkKeys(const QJsonObject& object, const std::set<QString>& allowed, const QString& where,
               const QString& source) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!allowed.count(it.key()))
      fail(source, QStringLiteral("unknown setting \"%1%2\"").arg(where, it.key()));
  }
}

// An absent key gives fallback; a key that is present with a non-string value, null included,
// fails.
QString text(const QJsonObject& object, const QString& key, const QString& where, const QString& source,
             const QString& fallback) {
  if (!object.contains(key)) return fallback;
  const QJsonValue v = object.value(key);
  if (!v.isString()) fail(source, QStringLiteral("\"%1%2\" must be text").arg(where, key));
  return v.toString();
}

// A whole number of seconds in [0, max].
int seconds(const QJsonObject& object, const QString& key, const QString& source, int fallback, int max) {
  if (!object.contains(key)) return fallback;
  const QJsonValue v = object.value(key);
  // Short-circuit order matters: the int conversion is reached only for numbers already within 0
  // to max, so it cannot overflow. The last test then refuses fractions such as 2.5.
  const double d = v.toDouble(-1);
  if (!v.isDouble() || d < 0 || d > max || d != double(int(d)))
    fail(source, QStringLiteral("\"%1\" must be a whole number of seconds from 0 to %2").arg(key).arg(max));
  return int(d);
}

QJsonObject section(const QJsonObject& object, const QString& key, const QString& source) {
  // An absent section reads as an empty object, so all its keys take their fallbacks; a section
  // that is null or not an object fails.
  if (!object.contains(key)) return {};
  const QJsonValue v = object.value(key);
  if (!v.isObject()) fail(source, QStringLiteral("\"%1\" must be an object").arg(key));
  return v.toObject();
}

QString path(const QString& value, const QString& baseDir) {
  // An empty value stays empty and means unset, rather than being resolved against baseDir.
  if (value.isEmpty()) return value;
  // For example, "keys/g.json" with baseDir "/etc/app" gives "/etc/app/keys/g.json"; cleanPath
  // also folds any ".." segments.
  return QDir::cleanPath(QDir::isAbsolutePath(value) ? value : QDir(baseDir).filePath(value));
}

// Outside services are reached over TLS; plain http is only for a service on this machine.
void checkLink(const QString& value, const QString& name, const QString& source) {
  if (value.isEmpty()) return;
  // In strict mode a malformed link leaves the URL invalid, which the test below refuses.
  const QUrl url(value, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  const QString host = url.host().toLower();
  // Loopback is judged by the host text alone, so any name other than these three counts as
  // outside.
  const bool loopback =
      host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1");
  if (!url.isValid() || host.isEmpty() || !(scheme == QLatin1String("https") || (scheme == QLatin1String("http") && loopback)))
    fail(source, QStringLiteral("\"%1\" must be an https link").arg(name));
}

// The server holds every account and answer: it is reached over TLS, plain ws:// only on this
// machine (tests).
void checkServerLink(const QString& value, const QString& source) {
  // Unlike checkLink, an empty value fails here; parse calls this only when a "server" section is
  // present.
  const QUrl url(value, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  const QString host = url.host().toLower();
  const bool loopback =
      host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1");
  if (!url.isValid() || host.isEmpty() || !(scheme == QLatin1String("wss") || (scheme == QLatin1String("ws") && loopback)))
    fail(source, QStringLiteral("\"server.url\" must be a wss:// link"));
}

void fillStoreFiles(DeploymentSettings& s) {
  // Both store files sit in storeDir, so they must be derived again whenever storeDir is set.
  s.storeFile = QDir(s.storeDir).filePath(QStringLiteral("documents.sqlite"));
  s.identityFile = QDir(s.storeDir).filePath(QStringLiteral("identity.sqlite"));
}

}  // namespace

DeploymentSettings DeploymentSettings::defaults() {
  DeploymentSettings s;
  const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  // Fails with "unavailable" rather than "invalid-argument", since no setting is at fault.
  if (appData.isEmpty())
    throw CloudException(QStringLiteral("unavailable"), QStringLiteral("There is no application-data folder for the store."));
  s.storeDir = QDir(appData).filePath(QStringLiteral("store"));
  fillStoreFiles(s);
  return s;
}

DeploymentSettings DeploymentSettings::parse(const QByteArray& json, const QString& baseDir, const QString& sourceName) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError)
    fail(sourceName, QStringLiteral("not valid JSON at offset %1 (%2)").arg(error.offset).arg(error.errorString()));
  if (!doc.isObject()) fail(sourceName, QStringLiteral("the settings must be a JSON object"));
  const QJsonObject root = doc.object();
  // The root allows exactly these seven keys.
  checkKeys(root, {"storeDir", "google", "imageHost", "ipLookup", "siteBaseUrl", "submissionGraceSeconds", "server"},
            {}, sourceName);

  DeploymentSettings s;
  s.sourceFile = sourceName;
  const QString storeDir = text(root, "storeDir", {}, sourceName, {});
  // An absent storeDir takes the default folder, so defaults() can throw "unavailable" here; a
  // storeDir that is present but empty fails.
  if (storeDir.isEmpty()) {
    if (root.contains("storeDir")) fail(sourceName, QStringLiteral("\"storeDir\" must not be empty"));
    s.storeDir = defaults().storeDir;
  } else {
    s.storeDir = path(storeDir, baseDir);
  }
  fillStoreFiles(s);

  const QJsonObject google = section(root, "google", sourceName);
  checkKeys(google, {"issuer", "clientId", "keySetFile"}, "google.", sourceName);
  // The issuer falls back to its default member value, while every other field defaults to empty.
  s.google.issuer = text(google, "issuer", "google.", sourceName, s.google.issuer);
  s.google.clientId = text(google, "clientId", "google.", sourceName, {});
  s.google.keySetFile = path(text(google, "keySetFile", "google.", sourceName, {}), baseDir);
  // Links are checked after they are read; an empty link passes.
  checkLink(s.google.issuer, QStringLiteral("google.issuer"), sourceName);

  const QJsonObject image = section(root, "imageHost", sourceName);
  checkKeys(image, {"cloudName", "uploadPreset"}, "imageHost.", sourceName);
  s.imageHost.cloudName = text(image, "cloudName", "imageHost.", sourceName, {});
  s.imageHost.uploadPreset = text(image, "uploadPreset", "imageHost.", sourceName, {});

  const QJsonObject ip = section(root, "ipLookup", sourceName);
  checkKeys(ip, {"geoUrl", "echoUrl"}, "ipLookup.", sourceName);
  s.ipLookup.geoUrl = text(ip, "geoUrl", "ipLookup.", sourceName, {});
  s.ipLookup.echoUrl = text(ip, "echoUrl", "ipLookup.", sourceName, {});
  checkLink(s.ipLookup.geoUrl, QStringLiteral("ipLookup.geoUrl"), sourceName);
  checkLink(s.ipLookup.echoUrl, QStringLiteral("ipLookup.echoUrl"), sourceName);

  s.siteBaseUrl = text(root, "siteBaseUrl", {}, sourceName, {});
  checkLink(s.siteBaseUrl, QStringLiteral("siteBaseUrl"), sourceName);

  // An absent value keeps the member's default; the cap is kMaxSubmissionGraceSeconds.
  s.submissionGraceSeconds =
      seconds(root, QStringLiteral("submissionGraceSeconds"), sourceName, s.submissionGraceSeconds, kMaxSubmissionGraceSeconds);

  const QJsonObject server = section(root, "server", sourceName);
  checkKeys(server, {"url", "caFile"}, "server.", sourceName);
  s.server.url = text(server, "url", "server.", sourceName, {});
  s.server.caFile = path(text(server, "caFile", "server.", sourceName, {}), baseDir);
  // Even an empty "server": {} section must name a valid url. Without the section, url stays empty
  // and publicOptions reports remote as false.
  if (root.contains("server")) checkServerLink(s.server.url, sourceName);
  return s;
}

QString DeploymentSettings::locate() {
  // When the variable is set, it alone decides, and no file beside the program is looked for.
  const QString named = qEnvironmentVariable(kEnvironmentVariable);
  if (!named.isEmpty()) {
    // The working directory is not ours to trust, so the variable must say exactly where.
    if (!QDir::isAbsolutePath(named))
      throw CloudException(QStringLiteral("invalid-argument"),
                           QStringLiteral("%1 must be an absolute path, not \"%2\".")
                               .arg(QLatin1String(kEnvironmentVariable), named));
    if (!QFileInfo(named).isFile())
      throw CloudException(QStringLiteral("invalid-argument"),
                           QStringLiteral("%1 names %2, which is not a file.").arg(QLatin1String(kEnvironmentVariable), named));
    return QDir::cleanPath(named);
  }
  // Without a QCoreApplication instance there is no application folder to look in, so the empty
  // result leads to defaults.
  if (!QCoreApplication::instance()) return {};
  const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(kFileName));
  return QFileInfo(beside).isFile() ? beside : QString();
}

DeploymentSettings DeploymentSettings::load() {
  const QString file = locate();
  // When no file is found, defaults are used, and these can still throw "unavailable".
  if (file.isEmpty()) return defaults();
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly))
    throw CloudException(QStringLiteral("unavailable"), QStringLiteral("%1: %2").arg(file, f.errorString()));
  // The size is checked before reading, and the read itself stops one byte past the limit.
  if (f.size() > kMaxFileBytes) fail(file, QStringLiteral("the settings file is too large"));
  // baseDir is the file's own absolute folder, so relative paths in the file resolve beside it,
  // not against the working directory.
  return parse(f.read(kMaxFileBytes + 1), QFileInfo(file).absolutePath(), file);
}

Value DeploymentSettings::publicOptions() const {
  // The app receives only these keys; "remote" is true whenever server.url is non-empty.
  return Value::Map{
      {QStringLiteral("google"), Value::Map{{QStringLiteral("issuer"), google.issuer},
                                            {QStringLiteral("clientId"), google.clientId}}},
      {QStringLiteral("imageHost"), Value::Map{{QStringLiteral("cloudName"), imageHost.cloudName},
                                               {QStringLiteral("uploadPreset"), imageHost.uploadPreset}}},
      {QStringLiteral("ipLookup"), Value::Map{{QStringLiteral("geoUrl"), ipLookup.geoUrl},
                                              {QStringLiteral("echoUrl"), ipLookup.echoUrl}}},
      {QStringLiteral("siteBaseUrl"), siteBaseUrl},
      // The app does not wait for a school's server before opening its window.
      {QStringLiteral("remote"), !server.url.isEmpty()},
      // Where question images are kept when no outside image host is set (see
      // server/image_host.h); the address, never the authority file.
      {QStringLiteral("serverUrl"), server.url},
  };
}

}  // namespace zel::plugins
