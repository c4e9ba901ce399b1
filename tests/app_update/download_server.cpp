/*
 * Serves scripted HTTP responses on loopback. The constructor listens on a free port. Each
 * accepted socket gathers bytes until the header block ends, then records the request target and
 * Accept-Encoding in the public lists. answer then looks the target up in routes and writes the
 * response head. The body goes out through a step function that reschedules itself on a QTimer, so
 * a Route can split it into timed pieces, stall with the socket open or drop the connection early.
 * Every response announces Connection: close.
 */
#include "download_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <functional>
#include <memory>

namespace zel::test {

DownloadServer::DownloadServer() {
  // Port 0 lets the system pick a free port, which origin reads back through serverPort.
  server_.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&server_, &QTcpServer::newConnection, this, [this] { onConnection(); });
}

QUrl DownloadServer::origin() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort())); }

QUrl DownloadServer::url(const QString& path) const {
  QUrl u = origin();
  u.setPath(path);
  return u;
}

void DownloadServer::onConnection() {
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    socket->setParent(this);
    // Each socket gets its own buffer, which the lambda shares, so a request that arrives over
    // several readyRead signals is joined before it is parsed.
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
      *buffer += socket->readAll();
      // Only the header block is read and any request body is ignored. Until the blank line
      // arrives, the handler just waits for more bytes.
      const qsizetype end = buffer->indexOf("\r\n\r\n");
      if (end < 0) return;
      const QList<QByteArray> lines = buffer->left(end).split('\n');
      // The target is the second word of the request line, as in "GET /setup.exe HTTP/1.1".
      // QList::value gives an empty array when the line is malformed.
      const QByteArray target = lines.value(0).split(' ').value(1);
      QByteArray encoding;
      for (const QByteArray& line : lines.mid(1)) {
        // 16 is the length of "accept-encoding:". The name is matched case-insensitively, and
        // trimmed drops the spaces and the '\r' left over from splitting on '\n'.
        if (line.toLower().startsWith("accept-encoding:")) encoding = line.mid(16).trimmed();
      }
      // Clearing the buffer lets a further request on the same socket be parsed from scratch.
      buffer->clear();
      targets.append(target);
      acceptEncodings.append(encoding);
      answer(socket, target);
    });
  }
}

void DownloadServer::answer(QTcpSocket* socket, const QByteArray& target) {
  Route route;
  if (routes.contains(target)) {
    route = routes.value(target);
  } else {
    route.status = 404;
    route.body = "not here";
  }
  // The reason phrase is always "Status", whatever the code.
  QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + " Status\r\n";
  head += "Content-Type: application/octet-stream\r\n";
  // Without Content-Length, the client can find the end of the body only by the connection
  // closing.
  if (route.contentLength) head += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\n";
  if (!route.location.isEmpty()) head += "Location: " + route.location + "\r\n";
  head += "Connection: close\r\n\r\n";
  socket->write(head);

  // Clamping to at least one piece keeps the divisions below from dividing by zero.
  const int pieces = std::max(1, route.pieces);
  const qsizetype size = route.body.size();
  auto step = std::make_shared<std::function<void(int)>>();
  QPointer<QTcpSocket> guard(socket);
  // The pending timer holds the step alive; the step itself holds only a weak reference.
  std::weak_ptr<std::function<void(int)>> weak = step;
  *step = [guard, route, pieces, size, weak](int i) {
    if (!guard) return;
    // The stall check comes before the drop and end checks, so a stalling route never closes the
    // socket.
    if (route.stallAfterPieces >= 0 && i >= route.stallAfterPieces) return;  // silent, connection open
    if (i >= pieces || (route.dropAfterPieces >= 0 && i >= route.dropAfterPieces)) {
      guard->disconnectFromHost();
      return;
    }
    // With size 40000 and 4 pieces, piece 1 covers bytes 10000 to 20000. The last piece ends at
    // size * 4 / 4, exactly the body size, so no byte is lost to rounding.
    const qsizetype from = size * i / pieces;
    const qsizetype to = size * (i + 1) / pieces;
    guard->write(route.body.mid(from, to - from));
    guard->flush();
    auto self = weak.lock();
    // The socket is the timer's context, so a closed socket cancels the next step. Even with a
    // zero delay, the next piece waits for the event loop.
    QTimer::singleShot(route.pieceDelayMs, guard, [self, i] { (*self)(i + 1); });
  };
  (*step)(0);
}

}  // namespace zel::test
