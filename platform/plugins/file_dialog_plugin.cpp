/*
 * Answers "pickImage" calls on the file-dialog channel by opening the desktop's open-file dialog
 * through DesktopServices and replying with the chosen path, or null on cancel. The constructor
 * installs the handler on the messenger and the destructor clears it, if the messenger still
 * exists. registerFileDialogPlugin builds one over the process-wide services, and the registrar
 * keeps it alive.
 */
#include "platform/plugins/file_dialog_plugin.h"

#include <memory>

#include "platform/base/channel_names.h"
#include "platform/engine/engine_access.h"
#include "platform/engine/method_channel.h"

namespace zel::plugins {

namespace {
const QString kChannel = QString::fromLatin1(channels::kFileDialog);
}

const QString& FileDialogPlugin::imageFilter() {
  static const QString filter = QStringLiteral("Images (*.png *.jpg *.jpeg *.webp *.gif *.bmp)");
  return filter;
}

FileDialogPlugin::FileDialogPlugin(engine::Messenger* messenger, DesktopServices* services,
                                   std::function<QWidget*()> parent)
    : messenger_(messenger) {
  engine::MethodChannel channel(messenger, kChannel);
  channel.setMethodCallHandler([services, parent](const engine::MethodCall& call, const engine::MethodResult& result) {
    // Any other method name is answered as not implemented.
    if (call.method != QLatin1String("pickImage")) {
      result.notImplemented();
      return;
    }
    const Value& title = call.args["title"];
    // A missing or null title is accepted and falls back to the default caption below.
    if (!title.isNull() && !title.isString()) {
      result.error(QStringLiteral("invalid-argument"), QStringLiteral("The dialog title must be text."));
      return;
    }
    // The dialog runs its own event loop, during which this plug-in may go away: only copies
    // are used from here on.
    QPointer<QWidget> owner = parent ? parent() : nullptr;
    const QString caption = title.isString() ? title.toString() : QStringLiteral("Choose an image");
    // The dialog is parented to the owner's top-level window; with no owner it opens without a
    // parent.
    const auto path = services->openFile(owner ? owner->window() : nullptr, caption, imageFilter());
    result.success(path ? Value(*path) : Value());
  });
}

FileDialogPlugin::~FileDialogPlugin() {
  if (messenger_) messenger_->setHandler(kChannel, {});
}

void registerFileDialogPlugin(ZelPluginRegistrarRef registrar) {
  engine::Messenger* messenger = engine::registrarMessenger(registrar);
  // Without a messenger there is no channel to answer on, so nothing is created.
  if (!messenger) return;
  engine::registrarKeep(registrar, std::make_shared<FileDialogPlugin>(messenger, &DesktopServices::system(),
                                                                      [registrar] { return engine::registrarView(registrar); }));
}

}  // namespace zel::plugins
