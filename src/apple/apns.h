// Push senders for the push test console: APNS authenticates with an ES256
// provider token minted from a .p8 key (reused for 45 minutes per key id and
// team), APNSCert with a TLS client certificate from a PKCS#12 file. Both
// post alert payloads over HTTP/2 to the production endpoint or, on request,
// the sandbox one. Send is safe from many tasks at once: the token cache is
// guarded by jwtMu across check, mint and store; APNSCert has no mutable
// state. UseProxy is called while building a sender, before it is shared.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apple/jwt.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/crypto.h"
#include "net/client.h"

namespace vellumar::apple {

inline constexpr int64_t kAPNsMaxErrorBytes = 64 << 10;
inline constexpr std::chrono::seconds kAPNsTokenReuse{2700};
// The largest payload the service takes for a notification; it refuses a
// longer one (413 PayloadTooLarge) for every device.
inline constexpr size_t kAPNsMaxPayloadBytes = 4096;

// {"aps":{"alert":{"body":..,"title":..},"sound":"default"}}
std::string apnsPayload(std::string_view title, std::string_view body);

class APNS {
 public:
  std::string KeyID;
  std::string TeamID;
  vellumar::apple::Key Key;
  std::string BaseURL;
  net::Client Client;
  // Injectable clock (tests); empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;

  APNS();
  APNS(const APNS&) = delete;
  APNS& operator=(const APNS&) = delete;

  base::Error Send(const base::Context& ctx, std::string_view deviceToken, std::string_view topic,
                   std::string_view title, std::string_view body, bool sandbox);
  base::Result<std::string> bearerToken();
  base::Error UseProxy(std::string_view proxy);
  int Mints() const;

 private:
  mutable std::mutex jwtMu;
  std::string cachedJWT;                          // guarded by jwtMu
  std::string jwtKeyTag;                          // guarded by jwtMu
  std::chrono::system_clock::time_point jwtExp{};  // guarded by jwtMu
  int mints = 0;                                  // guarded by jwtMu
};

struct TLSClientCert {
  std::vector<std::string> ChainDER;  // leaf first, then the CA certificates
  crypto::Key PrivateKey;
  crypto::Certificate Leaf;
};

class APNSCert {
 public:
  TLSClientCert Cert;
  net::Client Client;
  std::string BaseURL;

  APNSCert() = default;
  APNSCert(const APNSCert&) = delete;
  APNSCert& operator=(const APNSCert&) = delete;

  base::Error Send(const base::Context& ctx, std::string_view deviceToken, std::string_view topic,
                   std::string_view title, std::string_view body, bool sandbox);
  // Keeps every transport setting (client certificate, TLS floor) and
  // changes only the proxy; blank follows the environment.
  base::Error UseProxy(std::string_view proxy);
  // Trust these anchors (PEM) in place of the system's, for a private relay
  // or a test service; every other setting stays.
  void UseTrustAnchors(std::string caPEM);
};

std::shared_ptr<APNS> NewAPNS(std::string keyID, std::string teamID, std::string p8PEM);
// Errors: "decode p12 for apns: %w".
base::Result<std::shared_ptr<APNSCert>> NewAPNSCert(std::string_view p12, std::string_view password);

}  // namespace vellumar::apple
