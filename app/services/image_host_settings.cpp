/*
 * Keeps one process-wide ImageHostSettings behind a mutex: setCurrent and current copy the whole
 * struct under the lock, so a reader never sees half of an update. problem checks the account
 * names, the API origin and the limits before uploads rely on them. schoolImageId recognises
 * addresses of images kept on the school's server.
 */
#include "app/services/image_host_settings.h"

#include <QRegularExpression>
#include <mutex>

namespace zel::app {

namespace {

// Function-local static, built on first use, so the lock exists before any caller reaches it.
std::mutex& settingsMutex() {
  static std::mutex m;
  return m;
}
// Starts as a default-built ImageHostSettings with empty names, which problem rejects until
// setCurrent fills them.
ImageHostSettings& settings() {
  static ImageHostSettings s;
  return s;
}

// Both names end up in the upload (one as a path segment), so only plain names pass.
bool plainName(const QString& name) {
  // Anchored whole-string match: "my-preset_1" passes, while "", "a/b" and any name over 100
  // characters fail.
  static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{1,100}$"));
  return re.match(name).hasMatch();
}

bool isLoopback(const QString& host) {
  return host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1");
}

}  // namespace

void ImageHostSettings::setCurrent(const ImageHostSettings& s) {
  std::lock_guard lock(settingsMutex());
  settings() = s;
}

ImageHostSettings ImageHostSettings::current() {
  std::lock_guard lock(settingsMutex());
  return settings();
}

QString ImageHostSettings::schoolImageId(const QUrl& address) const {
  // An empty schoolServer or any scheme other than https means the address is not a school image.
  if (schoolServer.isEmpty() || address.scheme() != QLatin1String("https")) return {};
  if (address.host().compare(schoolServer.host(), Qt::CaseInsensitive) != 0 || address.port(443) != schoolServer.port(443))
    return {};
  // Only a file directly under /images/ whose name is 32 lowercase hex characters plus one of four
  // extensions counts; the captured id is that file name, e.g. "<32 hex>.png".
  static const QRegularExpression re(QStringLiteral("^/images/([0-9a-f]{32}\\.(jpg|png|gif|webp))$"));
  const auto m = re.match(address.path());
  return m.hasMatch() ? m.captured(1) : QString();
}

QString ImageHostSettings::problem() const {
  if (!plainName(cloudName)) return QStringLiteral("the image host's cloud name is missing or not a plain name");
  if (!plainName(uploadPreset)) return QStringLiteral("the image host's upload preset is missing or not a plain name");
  // A path of "/" is accepted alongside an empty one, so an origin written with a trailing slash
  // still passes.
  if (!apiOrigin.isValid() || apiOrigin.host().isEmpty() || !apiOrigin.userInfo().isEmpty() ||
      apiOrigin.hasQuery() || apiOrigin.hasFragment() || (!apiOrigin.path().isEmpty() && apiOrigin.path() != QLatin1String("/")))
    return QStringLiteral("the image host's API origin is not a plain origin");
  const QString scheme = apiOrigin.scheme();
  if (scheme != QLatin1String("https") && !(scheme == QLatin1String("http") && isLoopback(apiOrigin.host())))
    return QStringLiteral("the image host's API origin is not https");
  // Zero or negative limits are refused.
  if (timeoutMs <= 0 || maxReplyBytes <= 0) return QStringLiteral("the image host's limits must be positive");
  return {};
}

}  // namespace zel::app
