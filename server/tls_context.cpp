#include "server/tls_context.h"

#include <QSslCertificate>
#include <QSslCipher>
#include <QSslKey>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdexcept>
#include <string>

namespace zel::server {

namespace {

// OpenSSL's reason for the last failure, cleared from the thread's queue. Its texts name
// functions and reasons, never key material.
std::string lastError(const char* what) {
  std::string text = what;
  if (const unsigned long e = ERR_peek_last_error()) {
    char reason[256];
    ERR_error_string_n(e, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return text;
}

X509* toX509(const QSslCertificate& certificate) {
  const QByteArray der = certificate.toDer();
  const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
  return d2i_X509(nullptr, &p, long(der.size()));
}

}  // namespace

std::shared_ptr<TlsContext> TlsContext::make(const QSslConfiguration& configuration) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error(lastError("no TLS context"));
  std::shared_ptr<TlsContext> context(new TlsContext(ctx));

  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION)) throw std::runtime_error(lastError("TLS 1.2 floor refused"));
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Partial writes: a write returns once a record is sent, so a slow reader's backlog stays
  // plain text in the socket's own queue rather than grow inside the library. Moving buffer:
  // that queue may hand the same bytes back from another address when it retries.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // As Qt's own default parameters did: the DHE suites stay usable, with the library's groups.
  SSL_CTX_set_dh_auto(ctx, 1);

  // The same suites the Qt configuration offered (Qt names them as OpenSSL does).
  QByteArray tls12, tls13;
  for (const QSslCipher& cipher : configuration.ciphers()) {
    QByteArray& list = cipher.protocol() == QSsl::TlsV1_3 ? tls13 : tls12;
    if (!list.isEmpty()) list += ':';
    list += cipher.name().toLatin1();
  }
  if (!tls12.isEmpty() && !SSL_CTX_set_cipher_list(ctx, tls12.constData()))
    throw std::runtime_error(lastError("the TLS 1.2 cipher suites were refused"));
  if (!tls13.isEmpty() && !SSL_CTX_set_ciphersuites(ctx, tls13.constData()))
    throw std::runtime_error(lastError("the TLS 1.3 cipher suites were refused"));

  const QList<QSslCertificate> chain = configuration.localCertificateChain().isEmpty()
                                           ? QList<QSslCertificate>{configuration.localCertificate()}
                                           : configuration.localCertificateChain();
  X509* leaf = toX509(chain.first());
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf) != 1) {
    X509_free(leaf);
    throw std::runtime_error(lastError("the certificate was refused"));
  }
  X509_free(leaf);
  for (qsizetype i = 1; i < chain.size(); ++i) {
    X509* link = toX509(chain[i]);
    // add0: the context owns it from here on.
    if (!link || SSL_CTX_add0_chain_cert(ctx, link) != 1) {
      X509_free(link);
      throw std::runtime_error(lastError("a certificate of the chain was refused"));
    }
  }

  QByteArray pem = configuration.privateKey().toPem();
  BIO* keyBio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
  EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(keyBio);
  OPENSSL_cleanse(pem.data(), size_t(pem.size()));
  const bool used = key && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  if (!used) throw std::runtime_error(lastError("the private key was refused"));
  if (SSL_CTX_check_private_key(ctx) != 1) throw std::runtime_error(lastError("the private key does not match the certificate"));
  return context;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

}  // namespace zel::server
