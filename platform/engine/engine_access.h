#pragma once
// The C++ side of the engine's handles, for the plug-ins compiled with the engine and for the
// app library: the messenger behind a handle, the view as a widget, plug-in lifetimes.
#include <QWidget>
#include <memory>

#include "platform/engine/app_abi.h"
#include "platform/engine/engine.h"
#include "platform/engine/messenger.h"

namespace zel::engine {

Messenger* messengerOf(ZelMessengerRef messenger);
Messenger* engineMessenger(ZelEngineRef engine);
Messenger* registrarMessenger(ZelPluginRegistrarRef registrar);
// The engine view, or null while the engine has none; dialogs use its window as their parent.
QWidget* registrarView(ZelPluginRegistrarRef registrar);
QWidget* viewWidget(ZelViewRef view);
// Keeps a plug-in alive until its engine shuts down. Plug-ins go in the reverse order of
// registration, and before the messenger, so they can still remove their handlers.
void registrarKeep(ZelPluginRegistrarRef registrar, std::shared_ptr<void> plugin);

// App-library side: the context's messenger and root view, typed.
inline Messenger* contextMessenger(const ZelAppContext* context) {
  return static_cast<Messenger*>(context->messenger);
}
inline void setRootWidget(const ZelAppContext* context, QWidget* widget) {
  context->set_root_widget(context, widget);
}

}  // namespace zel::engine
