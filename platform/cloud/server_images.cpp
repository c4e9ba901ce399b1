/*
 * Sends and fetches server-kept images over the images method channel, base64-encoding the bytes
 * both ways. Each call builds the channel anew, so the messenger is looked up when the call is
 * made, and a reply missing its expected field becomes a CloudException.
 */
#include "platform/cloud/server_images.h"

#include "platform/base/channel_names.h"
#include "platform/base/errors.h"
#include "platform/cloud/cloud_app.h"
#include "platform/engine/method_channel.h"

namespace zel::cloud {

namespace {
// Made at each call, so a change of app messenger between calls is picked up.
engine::MethodChannel images() { return engine::MethodChannel(CloudApp::messenger(), QString::fromLatin1(channels::kImages)); }
}  // namespace

QCoro::Task<QString> ServerImages::upload(QByteArray bytes, QString name) {
  // The bytes travel as base64 text under "data", beside the file name.
  const Value args(Value::Map{{QStringLiteral("data"), QString::fromLatin1(bytes.toBase64())}, {QStringLiteral("name"), name}});
  // Literals outside the co_await: GCC fails on QStringLiteral's lambda inside one.
  const QString method = QStringLiteral("upload");
  const Value reply = co_await images().invoke(method, args);
  const QString id = reply["id"].toString();
  // A reply without an id, or with an empty one, counts as a failed upload.
  if (id.isEmpty()) throw CloudException(QStringLiteral("invalid-argument"), QStringLiteral("The server named no image."));
  co_return id;
}

QCoro::Task<QByteArray> ServerImages::download(QString id) {
  const QString method = QStringLiteral("get");
  const Value args(Value::Map{{QStringLiteral("id"), id}});
  const Value reply = co_await images().invoke(method, args);
  // With AbortOnBase64DecodingErrors, any character outside the base64 alphabet fails the whole
  // decode instead of being skipped.
  auto decoded = QByteArray::fromBase64Encoding(reply["data"].toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) throw CloudException(QStringLiteral("data-loss"), QStringLiteral("The server's image is damaged."));
  QByteArray bytes = std::move(decoded.decoded);
  co_return bytes;
}

}  // namespace zel::cloud
