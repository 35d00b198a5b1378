// Test key material made on the fly: .p8 keys of several kinds and an ES256
// verifier, so no key file ever sits in the repository.
#pragma once

#include <string>
#include <string_view>

namespace vellumar::fakes {

// PKCS#8 "PRIVATE KEY" PEM of a new EC key on the named curve
// ("prime256v1", "secp384r1").
std::string GenerateECPKCS8(std::string_view curve = "prime256v1");
// The same key kind in the older "EC PRIVATE KEY" block.
std::string GenerateECLegacyPEM();
// PKCS#8 "PRIVATE KEY" PEM of a new RSA key.
std::string GenerateRSAPKCS8();
// "PUBLIC KEY" PEM of a private key PEM.
std::string PublicKeyOf(std::string_view privatePEM);
// Whether the compact JWS verifies as ES256 (raw r||s) under the public key.
bool VerifyES256(std::string_view token, std::string_view publicPEM);

}  // namespace vellumar::fakes

namespace vellumar::fakes {

// A private CA with a server certificate for 127.0.0.1/localhost and a
// client certificate (CN "vellumar-test-client"), all PEM.
struct TLSMaterial {
  std::string caPEM;
  std::string serverCertPEM, serverKeyPEM;
  std::string clientCertPEM, clientKeyPEM;
};
TLSMaterial GenerateTLSMaterial();

}  // namespace vellumar::fakes
