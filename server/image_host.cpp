/*
 * Serves the image channel's two calls on a two-thread worker pool: call() posts each request
 * there and turns CloudException or any other std::exception into an error result. upload() checks
 * sign-in, the caller's admin role in the users document and that a folder is set, then size,
 * base64 and magic bytes, before writing under a random name through QSaveFile. get() takes only
 * ids shaped like those upload makes, so a request cannot name any other file. shared() builds one
 * host per process from its first caller's options.
 */
#include "server/image_host.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <mutex>

#include "platform/base/errors.h"
#include "platform/base/serial_queue.h"
#include "platform/identity/secrets.h"
#include "server/server_log.h"

namespace zel::server {

namespace {

QString s(const char* text) { return QString::fromLatin1(text); }

[[noreturn]] void refuse(const char* code, const QString& message) { throw CloudException(s(code), message); }

bool validId(const QString& id) {
  static const QRegularExpression re(QStringLiteral("^[0-9a-f]{32}\\.(jpg|png|gif|webp)$"));
  return re.match(id).hasMatch();
}

}  // namespace

ImageHost::ImageHost(QString folder, std::shared_ptr<plugins::DatabaseBackend> backend)
    : folder_(std::move(folder)), backend_(std::move(backend)), workers_(std::make_unique<WorkerPool>(s("images"), 2)) {}

ImageHost::~ImageHost() = default;

// Once the host exists, later callers' options and backend are ignored; the mutex keeps concurrent
// first calls from building two hosts.
std::shared_ptr<ImageHost> ImageHost::shared(const ServerOptions& options, std::shared_ptr<plugins::DatabaseBackend> backend) {
  static std::mutex m;
  static std::shared_ptr<ImageHost> host;
  std::lock_guard lock(m);
  if (!host) {
    // On PostgreSQL the folder stays empty, and upload and get both check that before touching the
    // disk.
    const QString folder = options.onPostgres() ? QString() : QDir(options.storeDir).filePath(s("images"));
    host = std::make_shared<ImageHost>(folder, std::move(backend));
  }
  return host;
}

// Only the leading magic bytes are compared; WebP needs 12 bytes so that bytes 8 to 11, after the
// RIFF size field, can read "WEBP".
QString ImageHost::imageKind(const QByteArray& b) {
  if (b.startsWith("\xFF\xD8\xFF")) return s("jpg");
  if (b.startsWith("\x89PNG\r\n\x1A\n")) return s("png");
  if (b.startsWith("GIF87a") || b.startsWith("GIF89a")) return s("gif");
  if (b.size() >= 12 && b.startsWith("RIFF") && b.mid(8, 4) == "WEBP") return s("webp");
  return {};
}

void ImageHost::call(const QString& uid, const engine::MethodCall& call, const engine::MethodResult& result) {
  // uid, call and result are captured by value, so the worker has its own copies after call()
  // returns.
  workers_->post([this, uid, call, result] {
    try {
      if (call.method == QLatin1String("upload"))
        result.success(upload(uid, call.args));
      else if (call.method == QLatin1String("get"))
        result.success(get(uid, call.args));
      else
        result.notImplemented();
    } catch (const CloudException& e) {
      result.error(e.code(), e.message());
    } catch (const std::exception& e) {
      result.error(s("internal"), QString::fromLocal8Bit(e.what()));
    }
  });
}

Value ImageHost::upload(const QString& uid, const Value& args) {
  if (uid.isEmpty()) refuse("unauthenticated", QStringLiteral("Sign in to upload images."));
  const plugins::StoredDocument profile = backend_->get(s("users/") + uid);
  // A missing profile yields a null Value, which fails the string test just as any non-admin role
  // does.
  const Value role = profile.exists ? profile.field(s("role")) : Value();
  if (!(role.isString() && role.toString() == QLatin1String("admin")))
    refuse("permission-denied", QStringLiteral("Only administrators upload images."));
  if (folder_.isEmpty())
    refuse("failed-precondition",
           QStringLiteral("This server keeps its store in PostgreSQL and hosts no images: set an outside image host "
                          "(imageHost) in the apps' zelvano.json."));
  const QString text = args["data"].toString();
  // Base64 takes 4 characters for 3 bytes: anything longer is over the limit before decoding.
  if (text.size() > (kMaxImageBytes + 2) / 3 * 4) refuse("invalid-argument", QStringLiteral("The image is larger than 5 MB."));
  // With this option, any character outside base64 makes the result empty instead of being
  // skipped.
  const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) refuse("invalid-argument", QStringLiteral("The image data is not base64."));
  const QByteArray& bytes = *decoded;
  if (bytes.isEmpty()) refuse("invalid-argument", QStringLiteral("The image is empty."));
  // Still needed: 6990508 unpadded characters decode to 5242881 bytes, one over the limit.
  if (bytes.size() > kMaxImageBytes) refuse("invalid-argument", QStringLiteral("The image is larger than 5 MB."));
  const QString kind = imageKind(bytes);
  if (kind.isEmpty()) refuse("invalid-argument", QStringLiteral("The file is not a JPEG, PNG, GIF or WebP image."));

  if (!QDir().mkpath(folder_)) refuse("unavailable", QStringLiteral("The image folder cannot be created."));
  // Owner-only rights here and on the file below keep images readable by the server's user alone,
  // also for a folder that already existed.
  QFile::setPermissions(folder_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  const QString id = QString::fromLatin1(identity::randomBytes(16).toHex()) + QLatin1Char('.') + kind;
  QSaveFile out(QDir(folder_).filePath(id));
  // cancelWriting drops the temporary file, so a failed write leaves nothing under the id; commit
  // renames the file into place only when it is complete.
  if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) {
    out.cancelWriting();
    refuse("unavailable", QStringLiteral("The image could not be stored."));
  }
  out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (!out.commit()) refuse("unavailable", QStringLiteral("The image could not be stored."));
  logLine(QStringLiteral("image %1 (%2 bytes) uploaded by %3").arg(id).arg(bytes.size()).arg(uid));
  return Value::Map{{s("id"), id}};
}

Value ImageHost::get(const QString& uid, const Value& args) {
  if (uid.isEmpty()) refuse("unauthenticated", QStringLiteral("Sign in to see images."));
  const QString id = args["id"].toString();
  if (!validId(id)) refuse("invalid-argument", QStringLiteral("No such image."));
  if (folder_.isEmpty()) refuse("not-found", QStringLiteral("No such image."));
  QFile f(QDir(folder_).filePath(id));
  if (!f.open(QIODevice::ReadOnly)) refuse("not-found", QStringLiteral("No such image."));
  // Reading one byte past the limit separates a file over the limit from one exactly at it,
  // without reading a large file whole.
  const QByteArray bytes = f.read(kMaxImageBytes + 1);
  if (bytes.size() > kMaxImageBytes) refuse("not-found", QStringLiteral("No such image."));
  return Value::Map{{s("data"), QString::fromLatin1(bytes.toBase64())}};
}

}  // namespace zel::server
