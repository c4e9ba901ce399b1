#pragma once
// A loopback HTTP/1.1 server for tests of outside services: records each request and answers
// with a canned reply, or never answers (time-outs).
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>

namespace zel::test {

class HttpTestServer : public QObject {
 public:
  struct Request {
    QByteArray method;
    QByteArray target;                 // path and query as sent
    QMap<QByteArray, QByteArray> headers;  // names lower-cased
    QByteArray body;
  };
  struct Reply {
    int status = 200;
    QByteArray contentType = "application/json";
    QByteArray body;
    bool silent = false;  // read the request, then never answer
  };

  HttpTestServer();
  // http://127.0.0.1:<port>
  QUrl origin() const;

  Reply reply;
  QList<Request> requests;  // complete requests received
  int connections = 0;

 private:
  void onConnection();
  QTcpServer server_;
};

// The parts of a multipart/form-data body: name → (headers of the part, body).
struct FormPart {
  QMap<QByteArray, QByteArray> headers;  // names lower-cased
  QByteArray body;
};
QMap<QString, FormPart> parseMultipart(const HttpTestServer::Request& request);

}  // namespace zel::test
