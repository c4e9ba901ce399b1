#pragma once
// Where question images are uploaded: the image host's account (cloud name) and its unsigned
// upload preset. Both belong to the deployment, not to the app: the start-up fills them from the
// deployment settings, and until it does every upload is refused.
//
// A school's deployment without an outside image host keeps its images on the school's server:
// schoolServer is then that server's origin (https://host:port), images go up over the app's
// link to it and their addresses are schoolServer + "/images/<id>", which only apps signed in
// to that server can load (the image cache fetches them over the link).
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
  // Empty: no school's server (one machine).
  QUrl schoolServer;

  // Whether address is an image kept by the school's server; its id when it is.
  QString schoolImageId(const QUrl& address) const;

  // The settings uploads use from now on (process-wide).
  static void setCurrent(const ImageHostSettings& settings);
  static ImageHostSettings current();

  // Empty when usable, else why not (for the log; users see one sentence).
  QString problem() const;
};

}  // namespace zel::app
