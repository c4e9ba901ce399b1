#pragma once
// A loopback HTTP/1.1 server that serves files the way real download hosts do: with or without
// a size, in pieces over time, as redirects, or stalling part-way through the body.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QTcpServer>
#include <QUrl>

namespace zel::test {

class DownloadServer : public QObject {
 public:
  struct Route {
    int status = 200;
    QByteArray body;
    bool contentLength = true;  // false: the body ends when the connection closes
    QByteArray location;        // a Location header, for redirects
    int pieces = 1;             // the body is written in this many parts...
    int pieceDelayMs = 0;       // ...this far apart
    int stallAfterPieces = -1;  // >= 0: after that many parts, keep the connection open, silent
    int dropAfterPieces = -1;   // >= 0: after that many parts, close the connection
  };

  DownloadServer();
  // http://127.0.0.1:<port>
  QUrl origin() const;
  QUrl url(const QString& path) const;

  QMap<QByteArray, Route> routes;   // by request target; others get 404
  QList<QByteArray> targets;         // request targets received, in order
  QList<QByteArray> acceptEncodings;  // the Accept-Encoding header of each request

 private:
  void onConnection();
  void answer(class QTcpSocket* socket, const QByteArray& target);
  QTcpServer server_;
};

}  // namespace zel::test
