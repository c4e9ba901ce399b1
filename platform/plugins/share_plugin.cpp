/*
 * Answers "shareFile" on the share channel by letting the user pick where to save a copy of an
 * existing file, then copying it there. The constructor installs a handler that checks the
 * arguments, opens a save dialog through DesktopServices (owned by the window the parent callback
 * returns) and copies with copyWhole. The destructor removes that handler, and registerSharePlugin
 * builds one plug-in per registrar and keeps it with the registrar. Each call ends in one of three
 * answers: "dismissed", "success" with the copy's native path, or an error.
 */
#include "platform/plugins/share_plugin.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <memory>

#include "platform/base/channel_names.h"
#include "platform/engine/engine_access.h"
#include "platform/engine/method_channel.h"

namespace zel::plugins {

namespace {
const QString kChannel = QString::fromLatin1(channels::kShare);

// Copies through a temporary file beside the destination that replaces it only when complete.
QString copyWhole(const QString& from, const QString& to) {
  QFile source(from);
  if (!source.open(QIODevice::ReadOnly)) return source.errorString();
  QSaveFile target(to);
  if (!target.open(QIODevice::WriteOnly)) return target.errorString();
  // Copies in 64 KiB chunks: a read of 0 ends the copy, and a negative read or a short write
  // cancels the save file, so an existing destination is left as it was.
  char buffer[64 * 1024];
  for (;;) {
    const qint64 n = source.read(buffer, sizeof buffer);
    if (n < 0) {
      target.cancelWriting();
      return source.errorString();
    }
    if (n == 0) break;
    if (target.write(buffer, n) != n) {
      target.cancelWriting();
      return target.errorString();
    }
  }
  // commit puts the finished copy in place of the destination; an empty string returned means
  // success, any other text is the error.
  if (!target.commit()) return target.errorString();
  return {};
}
}  // namespace

SharePlugin::SharePlugin(engine::Messenger* messenger, DesktopServices* services, std::function<QWidget*()> parent)
    : messenger_(messenger) {
  engine::MethodChannel channel(messenger, kChannel);
  channel.setMethodCallHandler([services, parent](const engine::MethodCall& call, const engine::MethodResult& result) {
    if (call.method != QLatin1String("shareFile")) {
      result.notImplemented();
      return;
    }
    const Value& path = call.args["path"];
    const Value& subject = call.args["subject"];
    // A subject may be absent, null or text; anything else, or a path that is empty or not text,
    // is refused before any dialog opens.
    if (!path.isString() || path.toString().isEmpty() || (!subject.isNull() && !subject.isString())) {
      result.error(QStringLiteral("invalid-argument"), QStringLiteral("Sharing needs the file's path as text."));
      return;
    }
    const QFileInfo source(path.toString());
    // A relative path would resolve against the process's current folder, so only absolute paths
    // to an existing regular file are accepted.
    if (!source.isAbsolute() || !source.isFile()) {
      result.error(QStringLiteral("invalid-argument"),
                   QStringLiteral("There is no file to share at %1.").arg(QDir::toNativeSeparators(path.toString())));
      return;
    }
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Falls back to the home folder when no Documents location is known.
    if (folder.isEmpty()) folder = QDir::homePath();
    const QString caption = subject.isString() && !subject.toString().isEmpty() ? subject.toString()
                                                                                 : QStringLiteral("Save a copy");
    // The dialog runs its own event loop, during which this plug-in may go away: only copies
    // are used from here on.
    QPointer<QWidget> owner = parent ? parent() : nullptr;
    const auto destination =
        services->saveFile(owner ? owner->window() : nullptr, caption, QDir(folder).filePath(source.fileName()));
    if (!destination) {
      result.success(Value::Map{{QStringLiteral("status"), Value("dismissed")}});
      return;
    }
    const QFileInfo target(*destination);
    const Value where(QDir::toNativeSeparators(target.absoluteFilePath()));
    // Saving over the source itself counts as success without copying; exists() comes first
    // because a missing file's canonical path is empty.
    if (target.exists() && target.canonicalFilePath() == source.canonicalFilePath()) {
      result.success(Value::Map{{QStringLiteral("status"), Value("success")}, {QStringLiteral("path"), where}});
      return;
    }
    const QString failure = copyWhole(source.absoluteFilePath(), *destination);
    if (!failure.isEmpty()) {
      result.error(QStringLiteral("unavailable"), QStringLiteral("The file could not be saved: %1").arg(failure));
      return;
    }
    result.success(Value::Map{{QStringLiteral("status"), Value("success")}, {QStringLiteral("path"), where}});
  });
}

SharePlugin::~SharePlugin() {
  // Removes the handler only while the messenger is still set.
  if (messenger_) messenger_->setHandler(kChannel, {});
}

void registerSharePlugin(ZelPluginRegistrarRef registrar) {
  engine::Messenger* messenger = engine::registrarMessenger(registrar);
  // Without a messenger the plug-in is simply not created.
  if (!messenger) return;
  // The callback asks the registrar for its view at each call, so the dialog is owned by whichever
  // window holds that view at that moment.
  engine::registrarKeep(registrar, std::make_shared<SharePlugin>(messenger, &DesktopServices::system(),
                                                                 [registrar] { return engine::registrarView(registrar); }));
}

}  // namespace zel::plugins
