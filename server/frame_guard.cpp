#include "server/frame_guard.h"

#include <QAbstractSocket>
#include <QtEndian>

namespace zel::server {

FrameGuard::FrameGuard(QAbstractSocket* socket, std::function<void(const QString&)> onBreach)
    : QObject(socket), socket_(socket), onBreach_(std::move(onBreach)) {
  connect(socket, &QAbstractSocket::readyRead, this, &FrameGuard::beforeRead);
}

void FrameGuard::arm() {
  if (armed_ || !socket_) return;
  armed_ = true;
  connect(socket_, &QAbstractSocket::readyRead, this, &FrameGuard::afterRead);
  beforeRead();  // frames already buffered (none from a client that waited for the answer)
  availBefore_ = -1;
}

void FrameGuard::beforeRead() {
  if (broken_ || !socket_) return;
  const qint64 avail = socket_->bytesAvailable();
  if (!armed_) {
    // The upgrade request, and nothing after it until the server has answered.
    const qint64 look = qMin<qint64>(avail, 16 * 1024);
    const QByteArray head = socket_->peek(look);
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end >= 0 && avail > end + 4) breach(QStringLiteral("frames before the upgrade was answered"));
    return;
  }
  availBefore_ = avail;
  const qint64 end = taken_ + avail;  // the stream offset just past what is buffered
  while (checked_ < end) {
    if (skipping_ > 0) {
      const qint64 step = qMin(skipping_, end - checked_);
      skipping_ -= step;
      checked_ += step;
      continue;
    }
    // A head at checked_: at most 14 bytes, peeked from where it sits in the buffer.
    const qint64 at = checked_ - taken_;
    const QByteArray bytes = socket_->peek(at + qMin<qint64>(14, end - checked_)).mid(at);
    if (bytes.size() < 2) return;
    if (!(uchar(bytes[1]) & 0x80)) return breach(QStringLiteral("an unmasked frame"));
    qint64 length = uchar(bytes[1]) & 0x7f;
    int size = 2;
    if (length == 126) {
      if (bytes.size() < 4) return;
      length = qFromBigEndian<quint16>(bytes.constData() + 2);
      size = 4;
    } else if (length == 127) {
      if (bytes.size() < 10) return;
      const quint64 big = qFromBigEndian<quint64>(bytes.constData() + 2);
      if (big >> 62) return breach(QStringLiteral("a frame length past any limit"));
      length = qint64(big);
      size = 10;
    }
    size += 4;  // the masking key
    if (bytes.size() < size) return;
    checked_ += size;
    skipping_ = length;
  }
}

void FrameGuard::afterRead() {
  if (broken_ || !socket_ || availBefore_ < 0) return;
  taken_ += availBefore_ - socket_->bytesAvailable();
  availBefore_ = -1;
}

void FrameGuard::breach(const QString& why) {
  broken_ = true;
  // Nothing buffered reaches the WebSocket; the peer hears why (1002) and the socket closes.
  socket_->skip(socket_->bytesAvailable());
  if (onBreach_) onBreach_(why);
  if (!socket_) return;
  static const char close[] = {char(0x88), char(0x02), char(0x03), char(0xea)};
  socket_->write(close, sizeof(close));
  socket_->disconnectFromHost();
}

}  // namespace zel::server
