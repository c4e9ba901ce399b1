#pragma once
// A plain TCP socket whose writes reach the kernel at once while nothing is queued before them.
//
// QAbstractSocket copies every write into a buffer of its own and sends it on the event loop's
// next turn, arming and disarming the write notifier for it; and once that buffer has been used
// it keeps its 32 KB block for good. With thousands of connections the kept blocks are most of
// what a connection costs in memory, and every reply and snapshot costs a wake-up for writing.
// Here a write goes straight to the socket while Qt's buffer is empty. Only what the kernel does
// not take (its send buffer full: a slow reader) is queued in Qt's buffer, and every write after
// that queues behind it until the buffer has drained, so the bytes keep their order and the
// unsent backlog is counted as before (bytesToWrite).
//
// Closing: close() and disconnectFromHost() end the connection as lingering_close.h describes
// once nothing is queued, so a peer still sending reads the last bytes written (a WebSocket
// close frame) instead of meeting a reset; abort() closes at once.
//
// Errors: a send that fails for any reason but "would block" queues the bytes in Qt's buffer,
// whose own write then meets the error and reports it as it always did.
// Signals: bytesWritten is emitted only for bytes that went through Qt's buffer.
// TLS sockets encrypt into buffers of their own and are not of this kind.
// Threads: the socket's own, as for any QTcpSocket.
#include <QTcpSocket>

namespace zel::server {

class DirectTcpSocket : public QTcpSocket {
 public:
  using QTcpSocket::QTcpSocket;

 public:
  void close() override;
  void disconnectFromHost() override;

 protected:
  qint64 writeData(const char* data, qint64 size) override;

 private:
  bool aborting_ = false;
  bool lingering_ = false;
};

}  // namespace zel::server
