/*
 * Holds the default cloud app's messenger in one process-wide guarded pointer, which
 * initializeApp() or useMessenger() sets and messenger() reads.
 */
#include "platform/cloud/cloud_app.h"

#include <QPointer>

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/engine/method_channel.h"

namespace zel::cloud {

namespace {
QPointer<engine::Messenger>& current() {
  static QPointer<engine::Messenger> m;
  return m;
}
}  // namespace

QCoro::Task<Value> CloudApp::initializeApp(engine::Messenger* messenger) {
  engine::MethodChannel core(messenger, QString::fromLatin1(channels::kCore));
  Value options = co_await core.invoke(QStringLiteral("initializeCore"));
  // Set only after the core plug-in has answered, so a failed initialisation leaves the previous
  // messenger in place.
  current() = messenger;
  co_return options;
}

void CloudApp::useMessenger(engine::Messenger* messenger) { current() = messenger; }

engine::Messenger* CloudApp::messenger() {
  auto* m = current().data();
  if (!m) throw CloudException(QStringLiteral("no-app"), QStringLiteral("The cloud app is not initialised."));
  return m;
}

}  // namespace zel::cloud
