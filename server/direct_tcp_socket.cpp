#include "server/direct_tcp_socket.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>

#include "server/lingering_close.h"

namespace zel::server {

qint64 DirectTcpSocket::writeData(const char* data, qint64 size) {
  if (size <= 0 || state() != ConnectedState || bytesToWrite() > 0) return QTcpSocket::writeData(data, size);
  qint64 sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL: a peer that has gone is an error to report, not a SIGPIPE for the server.
    const ssize_t n = ::send(int(socketDescriptor()), data + sent, size_t(size - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // would block, or an error Qt's own write reports
    }
  }
  if (sent == size) return size;
  const qint64 queued = QTcpSocket::writeData(data + sent, size - sent);
  if (queued < 0) return sent > 0 ? sent : queued;
  return sent + queued;
}

void DirectTcpSocket::close() {
  // abort() drops the write channel before it calls close(): a close that ends at once.
  if (!isOpen() || writeChannelCount() == 0) aborting_ = true;
  QTcpSocket::close();
}

void DirectTcpSocket::disconnectFromHost() {
  // Once every byte is with the kernel (at once, or when Qt's buffer has drained and it comes
  // back here), a duplicate of the descriptor lingers: Qt closes its own, and the connection
  // ends only when the duplicate does.
  if (!aborting_ && !lingering_ && state() != UnconnectedState && bytesToWrite() == 0 && socketDescriptor() >= 0) {
    const int dup = ::fcntl(int(socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) {
      lingering_ = true;
      closeLingering(dup);
    }
  }
  QTcpSocket::disconnectFromHost();
}

}  // namespace zel::server
