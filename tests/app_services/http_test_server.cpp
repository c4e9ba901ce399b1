/*
 * Implements the loopback test server. It listens on localhost with a system-chosen port and
 * gathers each connection's bytes until the headers and a Content-Length body are complete. It
 * then records the request and answers with whatever reply holds at that moment before closing the
 * connection. parseMultipart splits a recorded body into named parts using the boundary from its
 * content-type header.
 */
#include "http_test_server.h"

#include <QRegularExpression>
#include <QTcpSocket>

namespace zel::test {

namespace {

// Lines with no colon, or a colon in the first position, are skipped. Names are trimmed and
// lower-cased, and a repeated name keeps its last value, since QMap::insert replaces.
QMap<QByteArray, QByteArray> parseHeaders(const QList<QByteArray>& lines) {
  QMap<QByteArray, QByteArray> out;
  for (const QByteArray& line : lines) {
    const qsizetype colon = line.indexOf(':');
    if (colon > 0) out.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
  }
  return out;
}

}  // namespace

HttpTestServer::HttpTestServer() {
  // Port 0 lets the system choose a free port; origin() reads back the port actually bound.
  server_.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&server_, &QTcpServer::newConnection, this, [this] { onConnection(); });
}

QUrl HttpTestServer::origin() const {
  return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()));
}

void HttpTestServer::onConnection() {
  // The loop drains every pending connection, since one signal can stand for several.
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    ++connections;
    // Parenting the socket to the server ties its lifetime to the server.
    socket->setParent(this);
    // Each socket has its own buffer, shared by the lambda's copies, so partial reads accumulate
    // across readyRead calls.
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
      *buffer += socket->readAll();
      const qsizetype end = buffer->indexOf("\r\n\r\n");
      if (end < 0) return;
      QList<QByteArray> lines = buffer->left(end).split('\n');
      for (auto& l : lines) l = l.trimmed();
      const QList<QByteArray> start = lines.value(0).split(' ');
      Request r;
      r.method = start.value(0);
      r.target = start.value(1);
      r.headers = parseHeaders(lines.mid(1));
      // A missing length means no body. Example: headers ending at offset 100 with length 5 need
      // 109 bytes before the request counts as complete.
      const qsizetype length = r.headers.value("content-length", "0").toLongLong();
      if (buffer->size() < end + 4 + length) return;
      r.body = buffer->mid(end + 4, length);
      buffer->clear();
      requests.append(r);
      // A silent reply still records the request but leaves the socket open and unanswered, which
      // is what time-out tests wait on.
      if (reply.silent) return;
      QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " Status\r\n";
      out += "Content-Type: " + reply.contentType + "\r\n";
      out += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
      // Each answer closes its connection, so every request counted in connections uses a fresh
      // socket.
      out += "Connection: close\r\n\r\n";
      out += reply.body;
      socket->write(out);
      socket->disconnectFromHost();
    });
  }
}

QMap<QString, FormPart> parseMultipart(const HttpTestServer::Request& request) {
  QMap<QString, FormPart> parts;
  // The boundary may be quoted and ends at a quote or a semicolon.
  static const QRegularExpression boundaryRe(QStringLiteral("boundary=\"?([^\";]+)\"?"));
  const auto m = boundaryRe.match(QString::fromLatin1(request.headers.value("content-type")));
  if (!m.hasMatch()) return parts;
  const QByteArray delimiter = "--" + m.captured(1).toLatin1();
  qsizetype pos = request.body.indexOf(delimiter);
  while (pos >= 0) {
    qsizetype partStart = pos + delimiter.size();
    // "--" right after a delimiter marks the closing one.
    if (request.body.mid(partStart, 2) == "--") break;  // closing delimiter
    partStart += 2;                                      // CRLF after the delimiter
    // The part ends at the CRLF before the next delimiter, so that CRLF is not part of the body.
    const qsizetype next = request.body.indexOf("\r\n" + delimiter, partStart);
    if (next < 0) break;
    const QByteArray part = request.body.mid(partStart, next - partStart);
    const qsizetype headerEnd = part.indexOf("\r\n\r\n");
    if (headerEnd >= 0) {
      FormPart fp;
      QList<QByteArray> lines = part.left(headerEnd).split('\n');
      for (auto& l : lines) l = l.trimmed();
      fp.headers = parseHeaders(lines);
      fp.body = part.mid(headerEnd + 4);
      static const QRegularExpression nameRe(QStringLiteral("name=\"([^\"]*)\""));
      const auto nm = nameRe.match(QString::fromLatin1(fp.headers.value("content-disposition")));
      // Parts without a name are dropped, and a repeated name keeps the last part.
      if (nm.hasMatch()) parts.insert(nm.captured(1), fp);
    }
    // Adding 2 skips the CRLF, so pos lands on the next delimiter.
    pos = next + 2;
  }
  return parts;
}

}  // namespace zel::test
