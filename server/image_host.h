#pragma once
// The school's server as the deployment's image host, for question images, on
// channels::kImages over the same TLS link as everything else:
//
//   "upload" {"data": base64 of the image, "name": the app's file name}
//        -> {"id": "<32 hex>.<jpg|png|gif|webp>"}
//        administrators only ("permission-denied" for anyone else); at most kMaxImageBytes
//        ("invalid-argument" beyond, or for bytes that are no JPEG, PNG, GIF or WebP image).
//   "get" {"id": ...} -> {"data": base64}
//        any signed-in caller ("unauthenticated" otherwise); "not-found" for an unknown id.
//
// Files are kept in the folder "images" beside the store's files, named by a random id (never
// by anything the app sent), readable by the server's user alone. A deployment on PostgreSQL
// keeps nothing on any one server's disk, so there this host refuses ("failed-precondition")
// with a sentence that says to configure an outside image host instead.
//
// Calls run on the host's own two threads, never on the server's I/O thread; results are
// answered through the MethodResult (safe from any thread).
#include <QString>
#include <memory>

#include "platform/engine/method_channel.h"
#include "platform/plugins/database_backend.h"
#include "server/server_options.h"

namespace zel {
class WorkerPool;
}

namespace zel::server {

class ImageHost {
 public:
  static constexpr qint64 kMaxImageBytes = 5 * 1024 * 1024;

  // folder empty: no images are kept here (PostgreSQL).
  ImageHost(QString folder, std::shared_ptr<plugins::DatabaseBackend> backend);
  ~ImageHost();

  // The one host of this server process, made at its first use.
  static std::shared_ptr<ImageHost> shared(const ServerOptions& options, std::shared_ptr<plugins::DatabaseBackend> backend);

  // Runs call for uid (empty: signed out) on the host's threads.
  void call(const QString& uid, const engine::MethodCall& call, const engine::MethodResult& result);

  // The work itself, on the calling thread (tests). Throws CloudException.
  Value upload(const QString& uid, const Value& args);
  Value get(const QString& uid, const Value& args);

  // The extension of an image file's bytes, or empty when they are none of the formats taken.
  static QString imageKind(const QByteArray& bytes);

 private:
  QString folder_;
  std::shared_ptr<plugins::DatabaseBackend> backend_;
  std::unique_ptr<WorkerPool> workers_;
};

}  // namespace zel::server
