#pragma once
// RFC 6455 §5.1: every frame a client sends is masked, and a server that receives an unmasked
// one must close the connection. QWebSocket takes unmasked frames from a client as they are, so
// the server checks each frame's head itself, on the socket under the WebSocket, before
// QWebSocket reads it.
//
// How it sees every frame head exactly once without taking bytes away from QWebSocket: it reads
// by peeking, and counts what QWebSocket takes. QWebSocket reads its socket only in its
// readyRead slot (a direct connection made when the WebSocket is created); this guard has one
// slot before it, made when the socket is taken, which checks the heads that have come, and one
// after it, made when the WebSocket is handed over, which counts what was taken. Bytes sent
// after the upgrade request before the server's answer (no WebSocket client does that) are
// refused, so that no frame is read before the guard counts.
//
// On a breach the guard drops what is buffered, sends a close frame (1002) and closes the
// socket; the WebSocket then sees it closed. Used on the socket's own thread only (its I/O
// thread, see io_thread.h).
#include <QObject>
#include <QPointer>
#include <functional>

class QAbstractSocket;

namespace zel::server {

class FrameGuard : public QObject {
 public:
  // Watches socket from now on (the handshake); onBreach is told why, before the socket closes.
  FrameGuard(QAbstractSocket* socket, std::function<void(const QString&)> onBreach);
  void setOnBreach(std::function<void(const QString&)> onBreach) { onBreach_ = std::move(onBreach); }
  // The WebSocket over the socket exists now: what it reads is counted from here on.
  void arm();

 private:
  void beforeRead();
  void afterRead();
  void breach(const QString& why);

  QPointer<QAbstractSocket> socket_;
  std::function<void(const QString&)> onBreach_;
  bool armed_ = false;
  bool broken_ = false;
  // Offsets in the stream of frames: taken by the WebSocket so far, and the next byte this
  // guard has not checked (a frame's head, or inside a payload it skips).
  qint64 taken_ = 0;
  qint64 checked_ = 0;
  qint64 skipping_ = 0;     // payload bytes before the next head
  qint64 availBefore_ = -1;  // buffered when the WebSocket's slot began
};

}  // namespace zel::server
