#pragma once
// Where question images are uploaded: the image host's account (cloud name) and its unsigned
// upload preset. Both belong to the deployment, not to the app: the start-up fills them from the
// deployment settings, and until it does every upload is refused.
#include <QString>
#include <QUrl>

namespace zel::app {

struct ImageHostSettings {
  QString cloudName;     // one path segment of the upload address
  QString uploadPreset;  // the unsigned preset's name
  // The API's origin. Always https, except plain http to this machine (local test servers).
  QUrl apiOrigin = QUrl(QStringLiteral("https://api.cloudinary.com"));
  // Limit for sending the request and receiving the reply's status and headers, and again for
  // receiving its body.
  int timeoutMs = 60000;
  // Largest reply body read; the host's JSON reply is a few kilobytes.
  qint64 maxReplyBytes = 1024 * 1024;

  // The settings uploads use from now on (process-wide).
  static void setCurrent(const ImageHostSettings& settings);
  static ImageHostSettings current();

  // Empty when usable, else why not (for the log; users see one sentence).
  QString problem() const;
};

}  // namespace zel::app
