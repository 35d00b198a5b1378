// App Store Connect API keys (.p8 files) and ES256 JSON Web Tokens. The
// token-authenticated push sender builds its provider tokens from the same
// ParseP8 and SignES256.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace vellumar::apple {

// A parsed ECDSA P-256 private key (private scalar and public point).
class ECPrivateKey {
 public:
  ECPrivateKey() = default;
  bool valid() const { return static_cast<bool>(h_); }
  int bits() const { return bits_; }
  // The public half as a PEM "PUBLIC KEY" block (for verification).
  std::string PublicKeyPEM() const;

  struct Handle;
  const std::shared_ptr<Handle>& handle() const { return h_; }
  ECPrivateKey(std::shared_ptr<Handle> h, int bits) : h_(std::move(h)), bits_(bits) {}

 private:
  std::shared_ptr<Handle> h_;
  int bits_ = 0;
};

// Reads the first PEM block of a .p8 file: a PKCS#8 "PRIVATE KEY" holding a
// P-256 ECDSA key.
base::Result<ECPrivateKey> ParseP8(std::string_view pem);

// The compact JWS: base64url(header) "." base64url(claims) "." base64url(r||s),
// both maps written as sorted compact JSON.
base::Result<std::string> SignES256(const ECPrivateKey& key, const json::Object& header,
                                    const json::Object& claims);

inline constexpr std::string_view kASCAudience = "appstoreconnect-v1";
inline constexpr std::chrono::seconds kDefaultTokenLifetime{1200};

// One App Store Connect API key, held by value.
struct Key {
  std::string KeyID;
  std::string IssuerID;
  std::string PrivateKeyPEM;

  base::Result<ECPrivateKey> JWTSigningKey() const { return ParseP8(PrivateKeyPEM); }
  // Always parses and signs anew (no cache). A zero lifetime means 20 minutes.
  base::Result<std::string> Token(std::chrono::seconds lifetime, std::string_view audience) const;
  base::Result<std::string> Token(std::chrono::seconds lifetime, std::string_view audience,
                                  std::chrono::system_clock::time_point now) const;
};

// The token of the App Store Connect API for key id, issuer and an issue
// time, signed with an already parsed key.
base::Result<std::string> SignASCToken(const ECPrivateKey& key, std::string_view keyID,
                                       std::string_view issuerID, int64_t iat, int64_t exp,
                                       std::string_view audience);

}  // namespace vellumar::apple
