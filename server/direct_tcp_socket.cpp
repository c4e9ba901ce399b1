#include "server/direct_tcp_socket.h"

#include <cerrno>
#include <sys/socket.h>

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

}  // namespace zel::server
