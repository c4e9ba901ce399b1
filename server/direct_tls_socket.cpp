#include "server/direct_tls_socket.h"

#include <QHostAddress>
#include <QPointer>
#include <QSocketNotifier>
#include <QVariant>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/lingering_close.h"
#include "server/tls_context.h"

namespace zel::server {

namespace {

// One record's plain text at most: what a read takes from the library at a time. Shared by every
// socket of a thread, so that no connection keeps a read buffer of its own.
constexpr int kRecordBytes = 16384;
thread_local char scratch[kRecordBytes];
// A connection that sends faster than it is read gives the others on its thread a turn after
// this much (the descriptor stays readable, so it is back on the next one).
constexpr qint64 kReadPerTurn = 1 << 20;
// Queued writes are gathered in blocks of about this size rather than one per write.
constexpr qsizetype kQueueBlock = 64 * 1024;

// The library's reads and writes on the descriptor, never blocking and never raising SIGPIPE
// (a peer that is gone is an error for this connection, not a signal for the server).
int fdOf(BIO* bio) { return int(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int bioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(fdOf(bio), data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return int(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int bioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(fdOf(bio), data, size_t(size), MSG_DONTWAIT);
    if (n >= 0) return int(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

long bioCtrl(BIO*, int command, long, void*) {
  // Writes go to the kernel as they are made: there is nothing to flush.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zelvano socket");
    if (m) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
    }
    return m;
  }();
  return method;
}

void addressesOf(int fd, QHostAddress& peer, quint16& peerPort, QHostAddress& local, quint16& localPort) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
    peer = QHostAddress(reinterpret_cast<const sockaddr*>(&a));
    peerPort = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port)
                                       : ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  }
  length = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
    local = QHostAddress(reinterpret_cast<const sockaddr*>(&a));
    localPort = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port)
                                        : ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  }
}

}  // namespace

DirectTlsSocket::DirectTlsSocket(std::shared_ptr<const TlsContext> context, QObject* parent)
    : QTcpSocket(parent), context_(std::move(context)) {}

DirectTlsSocket::~DirectTlsSocket() {
  // Quietly: nobody is told of a socket being deleted. The base class then finds it closed.
  release();
  setSocketState(UnconnectedState);
  setOpenMode(NotOpen);
}

bool DirectTlsSocket::setSocketDescriptor(qintptr descriptor, SocketState state, OpenMode mode) {
  if (fd_ >= 0 || descriptor < 0 || state != ConnectedState) return false;
  const int fd = int(descriptor);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  fd_ = fd;
  QHostAddress peer, local;
  quint16 peerPort = 0, localPort = 0;
  addressesOf(fd_, peer, peerPort, local, localPort);
  setPeerAddress(peer);
  setPeerPort(peerPort);
  setLocalAddress(local);
  setLocalPort(localPort);
  setSocketState(ConnectedState);
  // Unbuffered: Qt keeps no read buffer of its own beside this socket's.
  QIODevice::open(mode | QIODevice::Unbuffered);
  readNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  connect(readNotifier_, &QSocketNotifier::activated, this, [this] { onReadable(); });
  writeNotifier_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
  writeNotifier_->setEnabled(false);
  connect(writeNotifier_, &QSocketNotifier::activated, this, [this] { onWritable(); });
  return true;
}

void DirectTlsSocket::setSocketOption(SocketOption option, const QVariant& value) {
  if (fd_ < 0) return;
  const int on = value.toInt();
  if (option == LowDelayOption) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  else if (option == KeepAliveOption) ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

QVariant DirectTlsSocket::socketOption(SocketOption option) {
  int on = 0;
  socklen_t length = sizeof on;
  if (fd_ >= 0 && option == LowDelayOption && ::getsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0) return on;
  if (fd_ >= 0 && option == KeepAliveOption && ::getsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, &length) == 0) return on;
  return {};
}

void DirectTlsSocket::startServerEncryption() {
  if (fd_ < 0 || ssl_) return;
  ERR_clear_error();
  ssl_ = SSL_new(context_->native());
  BIO* bio = socketMethod() ? BIO_new(socketMethod()) : nullptr;
  if (!ssl_ || !bio) {
    BIO_free(bio);
    return failLater(SslInternalError, QStringLiteral("TLS could not be set up"));
  }
  BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(fd_)));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
  handshake();
}

void DirectTlsSocket::handshake() {
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    encrypted_ = true;
    wantWrite(false);
    idle();
    QPointer<DirectTlsSocket> self(this);
    emit encrypted();
    if (!self || fd_ < 0) return;
    if (!out_.isEmpty()) push();
    if (fd_ >= 0) pull();  // what came with the handshake's last flight
    return;
  }
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
      return wantWrite(false);
    case SSL_ERROR_WANT_WRITE:
      return wantWrite(true);
    default:
      return fail(SslHandshakeFailedError, QStringLiteral("TLS handshake failed"));
  }
}

void DirectTlsSocket::onReadable() {
  if (fd_ < 0 || !ssl_) return;
  if (!encrypted_) return handshake();
  if (writeWantsRead_) {
    writeWantsRead_ = false;
    push();
    if (fd_ < 0) return;
  }
  pull();
}

void DirectTlsSocket::onWritable() {
  if (fd_ < 0 || !ssl_) return;
  if (!encrypted_) return handshake();
  if (readWantsWrite_) {
    readWantsWrite_ = false;
    pull();
    if (fd_ < 0) return;
  }
  push();
}

void DirectTlsSocket::pull() {
  qint64 got = 0;
  bool eof = false;
  bool broken = false;
  int code = SSL_ERROR_NONE;
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, scratch, kRecordBytes);
    if (n > 0) {
      if (inHead_ > 0 && inHead_ == in_.size()) {
        in_.clear();
        inHead_ = 0;
      }
      in_.append(scratch, n);
      got += n;
      // The rest of a record already decrypted does not wake the event loop: it is taken now.
      if (got >= kReadPerTurn && !SSL_has_pending(ssl_)) break;
      continue;
    }
    code = SSL_get_error(ssl_, n);
    if (code == SSL_ERROR_WANT_READ) {
      idle();
      break;
    }
    if (code == SSL_ERROR_WANT_WRITE) {
      readWantsWrite_ = true;
      wantWrite(true);
      break;
    }
    if (code == SSL_ERROR_ZERO_RETURN) eof = true;
    else broken = true;
    break;
  }
  if (got > 0 && !emittingReadyRead_) {
    QPointer<DirectTlsSocket> self(this);
    emittingReadyRead_ = true;
    emit readyRead();
    if (!self) return;
    emittingReadyRead_ = false;
    if (fd_ < 0) return;
    shedReadBlock();
  }
  if (eof) return remoteClosed();
  if (broken) {
    if (code == SSL_ERROR_SYSCALL && (errno == ECONNRESET || errno == EPIPE || errno == 0))
      return fail(RemoteHostClosedError, QStringLiteral("The remote host closed the connection"));
    return fail(SslInternalError, QStringLiteral("TLS record error"));
  }
}

qint64 DirectTlsSocket::send(const char* data, qint64 size) {
  qint64 sent = 0;
  while (sent < size) {
    ERR_clear_error();
    const int n = SSL_write(ssl_, data + sent, int(std::min<qint64>(size - sent, 1 << 30)));
    if (n > 0) {
      sent += n;
      continue;
    }
    switch (SSL_get_error(ssl_, n)) {
      case SSL_ERROR_WANT_WRITE:
        return sent;
      case SSL_ERROR_WANT_READ:
        writeWantsRead_ = true;
        return sent;
      default:
        return -1;
    }
  }
  return sent;
}

void DirectTlsSocket::enqueue(const char* data, qint64 size) {
  // Appending never disturbs the front's bytes a pending record was made of: the library
  // accepts them back from wherever they now are.
  if (!out_.isEmpty() && out_.last().size() < kQueueBlock) out_.last().append(data, qsizetype(size));
  else out_.append(QByteArray(data, qsizetype(size)));
  queued_ += size;
}

qint64 DirectTlsSocket::writeData(const char* data, qint64 size) {
  if (fd_ < 0 || state() != ConnectedState) {
    setErrorString(QStringLiteral("The socket is not connected"));
    return -1;
  }
  if (size <= 0) return 0;
  if (failed_) return size;  // its error is on its way
  if (headBytes_ > 0) {
    // The held head goes out in one record with the start of what follows it.
    thread_local char joined[kRecordBytes];
    const qint64 first = std::min<qint64>(size, kRecordBytes - headBytes_);
    std::memcpy(joined, head_, size_t(headBytes_));
    std::memcpy(joined + headBytes_, data, size_t(first));
    const qint64 total = headBytes_ + first;
    headBytes_ = 0;
    sendOrQueue(joined, total);
    if (first < size && !failed_) sendOrQueue(data + first, size - first);
    return size;
  }
  // QWebSocket writes each frame's head (2 to 14 bytes) and then its payload: sent as they come
  // that is two records and two sends a message. The head waits for its payload instead, and is
  // sent alone on the event loop's next turn if none comes.
  if (size <= qint64(sizeof head_) && encrypted_ && out_.isEmpty() && !writeWantsRead_) {
    std::memcpy(head_, data, size_t(size));
    headBytes_ = qsizetype(size);
    if (!headFlushPosted_) {
      headFlushPosted_ = true;
      QMetaObject::invokeMethod(this, [this] {
        headFlushPosted_ = false;
        flushHead();
      }, Qt::QueuedConnection);
    }
    return size;
  }
  sendOrQueue(data, size);
  return size;
}

void DirectTlsSocket::flushHead() {
  if (headBytes_ == 0 || fd_ < 0 || failed_) return;
  const qint64 n = headBytes_;
  headBytes_ = 0;
  sendOrQueue(head_, n);
}

void DirectTlsSocket::sendOrQueue(const char* data, qint64 size) {
  if (!encrypted_ || !out_.isEmpty() || writeWantsRead_) {
    enqueue(data, size);
    if (encrypted_ && !writeWantsRead_) wantWrite(true);
    return;
  }
  const qint64 sent = send(data, size);
  if (sent < 0) return failLater(RemoteHostClosedError, QStringLiteral("The connection broke while writing"));
  if (sent < size) {
    enqueue(data + sent, size - sent);
    if (!writeWantsRead_) wantWrite(true);
  }
}

void DirectTlsSocket::push() {
  qint64 written = 0;
  while (!out_.isEmpty() && !failed_) {
    const QByteArray& front = out_.first();
    const qint64 n = send(front.constData() + outHead_, front.size() - outHead_);
    if (n < 0) {
      failLater(RemoteHostClosedError, QStringLiteral("The connection broke while writing"));
      break;
    }
    outHead_ += qsizetype(n);
    queued_ -= n;
    written += n;
    if (outHead_ < front.size()) break;  // the kernel takes no more for now
    out_.removeFirst();
    outHead_ = 0;
  }
  if (out_.isEmpty()) {
    out_ = QList<QByteArray>();  // its block back too
    idle();
  }
  wantWrite(!out_.isEmpty() && !writeWantsRead_ && !failed_);
  if (written > 0) {
    QPointer<DirectTlsSocket> self(this);
    emit bytesWritten(written);
    if (!self || fd_ < 0) return;
  }
  if (out_.isEmpty() && state() == ClosingState) finish(true);
}

void DirectTlsSocket::idle() {
  // The library releases a record buffer once it is done with it, but the read that finds
  // nothing more to read sets up a fresh one first, and it would wait there until the peer's
  // next record: minutes, for a quiet app. Freed now unless a record is half read or half sent.
  if (ssl_) (void)SSL_free_buffers(ssl_);
}

void DirectTlsSocket::shedReadBlock() {
  // A peek (the frame guard's, the WebSocket handshake's) moves bytes into QIODevice's own read
  // buffer, which then keeps a 16 KB block for good once it has one, though it is empty after
  // the WebSocket has read. Opening the device again while nothing is in it hands the block
  // back; nothing else about the device changes (it is sequential, its mode stays).
  if (isOpen() && QIODevice::bytesAvailable() == 0 && !isTransactionStarted()) QIODevice::open(openMode());
}

void DirectTlsSocket::wantWrite(bool on) {
  if (writeNotifier_ && writeNotifier_->isEnabled() != on) writeNotifier_->setEnabled(on);
}

qint64 DirectTlsSocket::bytesAvailable() const { return QIODevice::bytesAvailable() + (in_.size() - inHead_); }

bool DirectTlsSocket::canReadLine() const {
  return QIODevice::canReadLine() || in_.indexOf('\n', inHead_) >= 0;
}

qint64 DirectTlsSocket::readData(char* data, qint64 maxSize) {
  const qint64 n = std::min<qint64>(maxSize, in_.size() - inHead_);
  if (n > 0) {
    std::memcpy(data, in_.constData() + inHead_, size_t(n));
    inHead_ += qsizetype(n);
    if (inHead_ == in_.size()) {
      in_ = QByteArray();
      inHead_ = 0;
    }
    return n;
  }
  return fd_ < 0 ? -1 : 0;
}

qint64 DirectTlsSocket::skipData(qint64 maxSize) {
  const qint64 n = std::min<qint64>(maxSize, in_.size() - inHead_);
  inHead_ += qsizetype(n);
  if (inHead_ == in_.size()) {
    in_ = QByteArray();
    inHead_ = 0;
  }
  return n > 0 || fd_ >= 0 ? n : -1;
}

void DirectTlsSocket::disconnectFromHost() {
  if (fd_ < 0) return;
  if (state() == ConnectedState) {
    setSocketState(ClosingState);
    QPointer<DirectTlsSocket> self(this);
    emit stateChanged(ClosingState);
    if (!self || fd_ < 0) return;
  }
  flushHead();
  if (fd_ < 0) return;
  // What is queued goes first; push() finishes once it has.
  if (!encrypted_ || failed_ || out_.isEmpty()) return finish(encrypted_ && !failed_);
  wantWrite(!writeWantsRead_);
}

void DirectTlsSocket::close() {
  // abort() drops the write channel before it calls close(): then nothing queued is sent. So
  // does a second close: the first one's flush is not waited for twice.
  const bool aborting = !isOpen() || writeChannelCount() == 0;
  QIODevice::close();
  in_ = QByteArray();
  inHead_ = 0;
  if (aborting && fd_ >= 0) {
    headBytes_ = 0;
    out_ = QList<QByteArray>();
    outHead_ = 0;
    queued_ = 0;
    return finish(false);
  }
  disconnectFromHost();
}

void DirectTlsSocket::fail(SocketError error, const QString& why) {
  if (fd_ < 0) return;
  failed_ = true;
  setSocketError(error);
  setErrorString(why);
  QPointer<DirectTlsSocket> self(this);
  emit errorOccurred(error);
  if (!self) return;
  finish(false);
}

void DirectTlsSocket::failLater(SocketError error, const QString& why) {
  if (failed_) return;
  failed_ = true;
  wantWrite(false);
  // Not from inside write(): whoever wrote hears of it once it is back on the event loop.
  QMetaObject::invokeMethod(this, [this, error, why] {
    failed_ = false;
    fail(error, why);
  }, Qt::QueuedConnection);
}

void DirectTlsSocket::remoteClosed() {
  QPointer<DirectTlsSocket> self(this);
  emit readChannelFinished();
  if (!self || fd_ < 0) return;
  setSocketError(RemoteHostClosedError);
  setErrorString(QStringLiteral("The remote host closed the connection"));
  emit errorOccurred(RemoteHostClosedError);
  if (!self || fd_ < 0) return;
  out_ = QList<QByteArray>();
  outHead_ = 0;
  queued_ = 0;
  // Its close_notify is answered with ours.
  finish(true);
}

void DirectTlsSocket::release(bool linger) {
  // The notifiers go before the descriptor they watch is closed.
  delete readNotifier_;
  readNotifier_ = nullptr;
  delete writeNotifier_;
  writeNotifier_ = nullptr;
  if (ssl_) {
    SSL_free(ssl_);  // and its BIO
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    if (linger) {
      closeLingering(fd_);
    } else {
      ::close(fd_);
    }
    fd_ = -1;
  }
  out_ = QList<QByteArray>();
  outHead_ = 0;
  queued_ = 0;
  headBytes_ = 0;
}

void DirectTlsSocket::finish(bool notify) {
  if (fd_ < 0) return;
  if (notify && ssl_ && encrypted_) {
    // One try, never waited for: the peer learns the close was meant, if its buffer has room.
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
  // An orderly end lingers (lingering_close.h): a peer still sending reads our last records.
  release(notify);
  ERR_clear_error();
  const bool wasOpen = state() != UnconnectedState;
  setSocketState(UnconnectedState);
  if (!wasOpen) return;
  QPointer<DirectTlsSocket> self(this);
  emit stateChanged(UnconnectedState);
  if (!self) return;
  emit disconnected();
}

}  // namespace zel::server
