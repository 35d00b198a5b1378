// Server-side TLS for the HTTP/1.1 connection loop: one certificate chain
// and key, TLS 1.2 as the lowest version, and no application-protocol
// negotiation (clients speak HTTP/1.1). A config is immutable once made and
// may be shared by any number of servers and connection threads.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"

struct ssl_ctx_st;

namespace vellumar::net {

class TLSConfig {
 public:
  // chainPEM: the server certificate first, then its issuers; keyPEM: the
  // matching private key. A pair that does not match is an error.
  static base::Result<std::shared_ptr<TLSConfig>> FromPEM(std::string_view chainPEM, std::string_view keyPEM);
  ~TLSConfig();
  TLSConfig(const TLSConfig&) = delete;
  TLSConfig& operator=(const TLSConfig&) = delete;

  ssl_ctx_st* ctx() const { return ctx_; }

 private:
  explicit TLSConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

}  // namespace vellumar::net
