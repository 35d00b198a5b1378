/*
 * Builds an OpenSSL server context from PEM text held in memory and hands it out inside a shared
 * TLSConfig, loading the leaf certificate before the key so that the two can be compared.
 */
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <string>

#include "base/error.h"

namespace vellumar::net {

namespace {

// Reports the oldest queued error, then empties this thread's queue, since leftovers would mislead
// a later SSL_get_error.
std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  std::string out = e ? ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "unknown error" : "unknown error";
  ERR_clear_error();
  return out;
}

}  // namespace

base::Result<std::shared_ptr<TLSConfig>> TLSConfig::FromPEM(std::string_view chainPEM, std::string_view keyPEM) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return base::Errorf("tls: {}", sslErrorText());
  // From here cfg owns ctx, so each early return below frees it.
  std::shared_ptr<TLSConfig> cfg(new TLSConfig(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A client that closes the socket without close_notify ends its stream
  // like one that sends it: HTTP delimits its own messages.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let Conn::writeAllTLS advance by the count taken; a retry may pass a different
  // buffer address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);

  BIO* bio = BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size()));
  X509* leaf = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  if (!leaf) {
    BIO_free(bio);
    return base::Errorf("tls: certificate: {}", sslErrorText());
  }
  // The context takes its own reference to the leaf, hence the free right after.
  int ok = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  while (ok == 1) {
    X509* extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!extra) break;
    // Unlike the leaf, an extra certificate passes to the context on success, so it is freed here
    // only on failure.
    if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      ok = 0;
    }
  }
  ERR_clear_error();  // the end of the chain reads as an error
  BIO_free(bio);
  if (ok != 1) return base::Errorf("tls: certificate: {}", sslErrorText());

  BIO* kbio = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* key = kbio ? PEM_read_bio_PrivateKey(kbio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(kbio);
  if (!key) return base::Errorf("tls: private key: {}", sslErrorText());
  ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return base::Errorf("tls: private key does not match certificate: {}", sslErrorText());
  return cfg;
}

// Drops one reference; an SSL session made from the context holds its own.
TLSConfig::~TLSConfig() { SSL_CTX_free(ctx_); }

}  // namespace vellumar::net
