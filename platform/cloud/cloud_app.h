#pragma once
// The default cloud app of the app library: the messenger its clients talk over. The entry
// point initialises it once; tests point it at a messenger of their own.
#include <QCoro/QCoroTask>

#include "platform/base/value.h"
#include "platform/engine/messenger.h"

namespace zel::cloud {

class CloudApp {
 public:
  // Asks the core plug-in to open the deployment's store and identity service, and answers the
  // deployment's public options (the outside services the app talks to). Throws
  // CloudException when that fails (start-up stops then).
  static QCoro::Task<Value> initializeApp(engine::Messenger* messenger);
  // Uses messenger without asking the core plug-in (tests that register plug-ins themselves).
  static void useMessenger(engine::Messenger* messenger);
  // The default app's messenger; throws CloudException("no-app") before initialisation.
  static engine::Messenger* messenger();
};

}  // namespace zel::cloud
