#pragma once
// The server's TLS settings in OpenSSL's own form, made once from the server's Qt configuration
// (the certificate chain and key read from their files, see server.cpp) and shared by every
// TLS socket on every I/O thread (direct_tls_socket.h).
//
// What it allows is what the Qt configuration allowed, no less strict: TLS 1.2 or later, the
// cipher suites the configuration lists (the library's defaults where it lists none), the
// server's order of preference, no peer certificate asked for (apps prove who they are by
// signing in), no compression, and no renegotiation (TLS 1.3 has none; a TLS 1.2 client's
// request for one is refused). Sessions are not resumed: no session cache and no tickets, since
// the apps never offer one back and a ticket costs the handshake two encryptions for nothing.
// Every connection's record buffers go back to the allocator while it is idle
// (SSL_MODE_RELEASE_BUFFERS): thousands of quiet connections would otherwise hold some 34 KB
// each for nothing.
//
// Errors: make() throws std::runtime_error naming what OpenSSL refused (never the key itself).
// Threads: made on one thread, then used from any (OpenSSL's context is safe to share once set).
#include <QSslConfiguration>
#include <memory>

typedef struct ssl_ctx_st SSL_CTX;

namespace zel::server {

class TlsContext {
 public:
  static std::shared_ptr<TlsContext> make(const QSslConfiguration& configuration);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* native() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

}  // namespace zel::server
