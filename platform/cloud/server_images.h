#pragma once
// Question images kept by a school's server, over the app's link to it (channels::kImages; see
// server/image_host.h for what the server checks). Only a remote deployment has them: on one
// machine the calls fail with "channel-error".
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

namespace zel::cloud {

class ServerImages {
 public:
  // The new image's id ("<hex>.<ext>"). Throws CloudException ("permission-denied" for anyone
  // but an administrator, "invalid-argument" for a file that is too large or no image, ...).
  static QCoro::Task<QString> upload(QByteArray bytes, QString name);
  // The image's bytes. Throws CloudException ("not-found", "unavailable", ...).
  static QCoro::Task<QByteArray> download(QString id);
};

}  // namespace zel::cloud
