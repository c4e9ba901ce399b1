/*
 * Maps one "launch" call on the URL-opening channel onto a UrlOpenOutcome. open picks the
 * messenger (the cloud app's, looked up at each call, or the one given) and refuses blank text
 * itself. It reads a true reply as opened, any other reply as noHandler, an "invalid-argument"
 * error as refused and any other CloudException as unavailable. tryOpen reduces that outcome to a
 * bool.
 */
#include "app/services/url_opener.h"

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/cloud/cloud_app.h"
#include "platform/engine/method_channel.h"

namespace zel::app {

UrlOpener::UrlOpener() : useDefault_(true) {}

UrlOpener::UrlOpener(engine::Messenger* messenger) : messenger_(messenger) {}

QCoro::Task<UrlOpenOutcome> UrlOpener::open(QString url) const {
  engine::Messenger* messenger = messenger_;
  if (useDefault_) {
    try {
      // A cloud app that has no messenger yet throws here, and open turns that into unavailable.
      messenger = cloud::CloudApp::messenger();
    } catch (const CloudException&) {
      co_return UrlOpenOutcome::unavailable;
    }
  }
  if (!messenger) co_return UrlOpenOutcome::unavailable;
  // An empty link is refused here rather than sent: the plug-in would say the same.
  if (url.trimmed().isEmpty()) co_return UrlOpenOutcome::refused;
  const engine::MethodChannel channel(messenger, QString::fromLatin1(channels::kUrlLauncher));
  const Value args(Value::Map{{QStringLiteral("url"), url}});
  try {
    const Value reply = co_await channel.invoke(QStringLiteral("launch"), args);
    // A false reply and a reply that is not a boolean both count as noHandler.
    co_return reply.isBool() && reply.toBool() ? UrlOpenOutcome::opened : UrlOpenOutcome::noHandler;
  } catch (const CloudException& e) {
    co_return e.code() == QLatin1String("invalid-argument") ? UrlOpenOutcome::refused : UrlOpenOutcome::unavailable;
  }
}

QCoro::Task<bool> UrlOpener::tryOpen(QString url) const {
  const UrlOpenOutcome outcome = co_await open(std::move(url));
  co_return outcome == UrlOpenOutcome::opened;
}

}  // namespace zel::app
