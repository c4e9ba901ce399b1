/*
 * Sends "pickImage" over the file-dialog channel and maps the reply: null is a cancel (none), a
 * non-empty text is the path, and anything else throws CloudException("invalid-reply"). The
 * messenger is chosen anew at each call.
 */
#include "app/services/image_picker.h"

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/base/value.h"
#include "platform/cloud/cloud_app.h"
#include "platform/engine/method_channel.h"

namespace zel::app {

namespace {
// Built outside the coroutine: gcc 12 mishandles braced temporaries there.
Value pickArgs(const QString& title) {
  // The title key is sent only when non-empty, so a call without a title sends an empty map.
  Value::Map args;
  if (!title.isEmpty()) args[QStringLiteral("title")] = Value(title);
  return Value(std::move(args));
}
}  // namespace

QCoro::Task<std::optional<QString>> ImagePicker::pickImage(QString title) const {
  // Without a messenger given at construction, the default cloud app's messenger is looked up now.
  engine::Messenger* messenger = messenger_ ? messenger_ : cloud::CloudApp::messenger();
  const engine::MethodChannel channel(messenger, QString::fromLatin1(channels::kFileDialog));
  const QString method = QStringLiteral("pickImage");
  const Value reply = co_await channel.invoke(method, pickArgs(title));
  if (reply.isNull()) co_return std::nullopt;
  if (!reply.isString() || reply.toString().isEmpty())
    throw CloudException(QStringLiteral("invalid-reply"), QStringLiteral("The file dialog answered with something other than a path."));
  co_return reply.toString();
}

}  // namespace zel::app
