/*
 * Checks links against a scheme allowlist and opens the ones that pass through DesktopServices.
 * The constructor installs the channel handler, which routes "launch" and "canLaunch" through
 * allowedUrl. The destructor removes that handler when the messenger still exists. Registration
 * keeps the plug-in alive with the registrar.
 */
#include "platform/plugins/url_launcher_plugin.h"

#include <memory>

#include "platform/base/channel_names.h"
#include "platform/engine/engine_access.h"
#include "platform/engine/method_channel.h"

namespace zel::plugins {

namespace {
const QString kChannel = QString::fromLatin1(channels::kUrlLauncher);

// Longest link handed to the desktop; UPI and mail links are short, anything near this is not
// a link the app made.
constexpr qsizetype kMaxUrlLength = 8192;
}  // namespace

QUrl UrlLauncherPlugin::allowedUrl(const QString& text) {
  if (text.isEmpty() || text.size() > kMaxUrlLength) return {};
  for (QChar c : text) {
    // Any C0 control character or DEL makes the whole link refused, so line breaks cannot be
    // smuggled into it.
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return {};
  }
  // StrictMode makes a malformed link invalid instead of letting QUrl correct it.
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.isRelative()) return {};
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) {
    if (url.host().isEmpty()) return {};
  } else if (scheme == QLatin1String("mailto") || scheme == QLatin1String("upi")) {
    // A bare "mailto:" or "upi:" leaves an empty remainder once the scheme is removed, so it is
    // refused.
    if (url.toString(QUrl::RemoveScheme).isEmpty()) return {};
  } else {
    return {};
  }
  return url;
}

UrlLauncherPlugin::UrlLauncherPlugin(engine::Messenger* messenger, DesktopServices* services)
    : messenger_(messenger) {
  engine::MethodChannel channel(messenger, kChannel);
  channel.setMethodCallHandler([services](const engine::MethodCall& call, const engine::MethodResult& result) {
    if (call.method != QLatin1String("launch") && call.method != QLatin1String("canLaunch")) {
      result.notImplemented();
      return;
    }
    const Value& url = call.args["url"];
    if (!url.isString()) {
      result.error(QStringLiteral("invalid-argument"), QStringLiteral("The link must be text."));
      return;
    }
    const QUrl allowed = allowedUrl(url.toString());
    if (call.method == QLatin1String("canLaunch")) {
      // canLaunch runs the same check as launch but never opens anything.
      result.success(allowed.isValid());
      return;
    }
    if (!allowed.isValid()) {
      result.error(QStringLiteral("invalid-argument"), QStringLiteral("Only https, mailto and upi links can be opened."));
      return;
    }
    result.success(services->openUrl(allowed));
  });
}

UrlLauncherPlugin::~UrlLauncherPlugin() {
  // A QPointer goes null if the messenger died first; clearing the handler stops later calls into
  // a lambda holding services.
  if (messenger_) messenger_->setHandler(kChannel, {});
}

void registerUrlLauncherPlugin(ZelPluginRegistrarRef registrar) {
  engine::Messenger* messenger = engine::registrarMessenger(registrar);
  // Without a messenger, no plug-in is created.
  if (!messenger) return;
  engine::registrarKeep(registrar, std::make_shared<UrlLauncherPlugin>(messenger, &DesktopServices::system()));
}

}  // namespace zel::plugins
