#pragma once
// A TLS server socket the WebSocket layer takes as it takes any QTcpSocket, doing TLS with
// OpenSSL straight over the descriptor.
//
// Why not QSslSocket: per connection it holds a plain QTcpSocket of its own with its buffers, its
// own buffers of plain and encrypted bytes, and the library's two record buffers (some 17 KB
// each) for the connection's whole life: with thousands of quiet apps connected that was most
// of what a TLS connection cost in memory (118 KB against 42 KB plain). Here the library gives
// its record buffers back whenever a connection is idle (see tls_context.h), what was read is
// kept only until the WebSocket takes it, and a write is encrypted and sent at once, as
// DirectTcpSocket sends plain ones: only what the kernel will not take (a slow reader) is
// queued, as plain text, in order, and every later write queues behind it.
// A write of at most 14 bytes (a WebSocket frame's head) waits for the next write and goes in
// the same record, or alone on the event loop's next turn.
//
// Protocol. setSocketDescriptor() takes an accepted, connected descriptor (the socket owns it
// from then on); startServerEncryption() runs the server's side of the handshake on the event
// loop; encrypted() is emitted once it is done, and from then on readyRead() whenever decrypted
// bytes wait. Before encrypted() nothing is readable and what is written waits. The QIODevice
// calls behave as QTcpSocket's: read, peek, readLine, skip, bytesAvailable, write (never blocks;
// the bytes are taken whole), bytesToWrite (the plain bytes not yet sent: queued, and the record
// the kernel has not yet taken), disconnectFromHost() (what is queued is sent first, then the
// TLS close_notify, then the descriptor is closed as lingering_close.h describes), close() the
// same, abort() at once, dropping what is queued. The wait functions never block: this socket
// lives on an event loop only.
//
// Errors. A failed handshake (a client speaking plain HTTP, garbage, a handshake cut short), a
// record that does not decrypt, a reset: errorOccurred() (SslHandshakeFailedError, SslInternalError
// or the network error), then disconnected(); the peer's close: readChannelFinished(),
// errorOccurred(RemoteHostClosedError), disconnected(). A write that fails reports so on the
// event loop's next turn, never from inside write(). No certificate, key or decrypted byte is
// ever logged.
//
// Signals: bytesWritten() only for bytes that were queued (as DirectTcpSocket); stateChanged()
// for Closing and Unconnected.
// Threads: the socket's own, as for any QTcpSocket; the context is shared read-only.
#include <QByteArray>
#include <QList>
#include <QTcpSocket>
#include <memory>

class QSocketNotifier;
typedef struct ssl_st SSL;

namespace zel::server {

class TlsContext;

class DirectTlsSocket : public QTcpSocket {
  Q_OBJECT
 public:
  explicit DirectTlsSocket(std::shared_ptr<const TlsContext> context, QObject* parent = nullptr);
  ~DirectTlsSocket() override;

  bool setSocketDescriptor(qintptr descriptor, SocketState state = ConnectedState, OpenMode mode = ReadWrite) override;
  qintptr socketDescriptor() const override { return fd_; }
  void setSocketOption(SocketOption option, const QVariant& value) override;
  QVariant socketOption(SocketOption option) override;

  void startServerEncryption();
  bool isEncrypted() const { return encrypted_; }

  qint64 bytesAvailable() const override;
  qint64 bytesToWrite() const override { return queued_ + headBytes_; }
  bool canReadLine() const override;
  void disconnectFromHost() override;
  void close() override;
  bool waitForConnected(int) override { return state() == ConnectedState; }
  bool waitForReadyRead(int) override { return false; }
  bool waitForBytesWritten(int) override { return false; }
  bool waitForDisconnected(int) override { return state() == UnconnectedState; }

 signals:
  void encrypted();

 protected:
  qint64 readData(char* data, qint64 maxSize) override;
  qint64 writeData(const char* data, qint64 size) override;
  qint64 skipData(qint64 maxSize) override;

 private:
  void onReadable();
  void onWritable();
  void handshake();
  void pull();
  void push();
  // Sends what the kernel takes now and queues the rest behind what is queued.
  void sendOrQueue(const char* data, qint64 size);
  void flushHead();
  // Hands bytes to the library until the kernel stops taking them: how many it took, or -1.
  qint64 send(const char* data, qint64 size);
  void enqueue(const char* data, qint64 size);
  void wantWrite(bool on);
  // Nothing in flight either way: the library's record buffers go back.
  void idle();
  void shedReadBlock();
  void fail(SocketError error, const QString& why);
  void failLater(SocketError error, const QString& why);
  void remoteClosed();
  // Closes the descriptor (after the TLS close_notify when notify) and reports it.
  void finish(bool notify);
  void release(bool linger = false);

  std::shared_ptr<const TlsContext> context_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  QSocketNotifier* readNotifier_ = nullptr;
  QSocketNotifier* writeNotifier_ = nullptr;
  bool encrypted_ = false;
  bool failed_ = false;
  bool readWantsWrite_ = false;  // the library must write before it can read on
  bool writeWantsRead_ = false;  // and the other way round
  bool emittingReadyRead_ = false;
  // Decrypted and not yet read; freed once read to the end.
  QByteArray in_;
  qsizetype inHead_ = 0;
  // Plain bytes not yet sent, in order. The front one's first bytes may already be in the
  // library's record that the kernel has not taken: they are handed back from here on retry.
  QList<QByteArray> out_;
  // A WebSocket frame's head, held until its payload is written (see writeData).
  char head_[14];
  qsizetype headBytes_ = 0;
  bool headFlushPosted_ = false;
  qsizetype outHead_ = 0;
  qint64 queued_ = 0;
};

}  // namespace zel::server
