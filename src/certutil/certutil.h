// Signing material made and read without asking Apple: self-signed
// code-signing certificates, certificate signing requests, and PKCS#12
// files. Every PKCS#12 file the system writes follows one writer profile
// (PBES2 / PBKDF2-HMAC-SHA-256 / AES-256-CBC for key and certificate,
// 2048 iterations, 16-byte salts, HMAC-SHA-256 integrity check). No state,
// no files, no network; every operation is safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "certutil/describe.h"
#include "crypto/crypto.h"

namespace vellumar::certutil {

// --- settings ------------------------------------------------------------------

// Shipped values of the two built-in PKCS#12 passwords.
inline constexpr std::string_view kShippedDefaultP12Password = "quorbend";
inline constexpr std::string_view kShippedLegacyP12Password = "kestrimavel";

// The password used when the system makes a PKCS#12 file without one from
// the user, and the first one tried on a stored file whose password is not
// known. Setting P12_PASSWORD (VELLUMAR_ / BRINDLECART_ prefixes), else the
// shipped value.
std::string DefaultP12Password();
// The second password tried on such files. Setting P12_LEGACY_PASSWORD,
// else the shipped value.
std::string LegacyP12Password();

// The reader's wrong-password error (the integrity check failed with the
// given password); matched with base::Is through "decode p12: ..." wraps.
extern const base::Error ErrIncorrectPassword;

// --- self-signed certificates and PKCS#12 writing ---------------------------------

struct GeneratedP12 {
  std::string P12;           // the PKCS#12 file
  crypto::Certificate Cert;  // the certificate inside it (parsed back from DER)
  crypto::Key Key;           // its RSA private key
};

// A fixed description of how a PKCS#12 file is written; only the system's
// one profile exists, so an absent profile means this one.
struct P12WriterProfile {
  int Iterations = 2048;
  int SaltLength = 16;
  int MacIterations = 2048;
  int MacSaltLength = 16;
};
const P12WriterProfile& DefaultWriterProfile();

// RSA key (2048 bits) + self-signed code-signing certificate, packed.
base::Result<GeneratedP12> GenerateP12(std::string_view commonName, std::string_view organization,
                                       std::string_view password, int years);
// bits: 2048 or 4096; anything else means 2048.
base::Result<GeneratedP12> GenerateP12Bits(std::string_view commonName,
                                           std::string_view organization,
                                           std::string_view password, int years, int bits);
base::Result<GeneratedP12> GenerateP12WithSubject(std::string_view password, int years, int bits,
                                                  std::string_view cn, std::string_view ou,
                                                  std::string_view o, std::string_view l,
                                                  std::string_view st, std::string_view c);
base::Result<GeneratedP12> generatePKCS12WithEncoder(std::string_view password, int years, int bits,
                                                     const P12WriterProfile* profile,
                                                     std::string_view cn, std::string_view ou,
                                                     std::string_view o, std::string_view l,
                                                     std::string_view st, std::string_view c);

// The validity window of a new self-signed certificate made at `now`: one
// hour before it, to `years` calendar years after it (0 or fewer count as
// 1; 29 February ends on 1 March when the target year has none).
struct Validity {
  base::Time NotBefore;
  base::Time NotAfter;
};
base::Result<Validity> validityFor(base::Time now, int years);

// Writes key + leaf certificate as a PKCS#12 file with the writer profile
// (no CA certificates). Fails for a password with a character outside the
// Basic Multilingual Plane, or not valid UTF-8.
base::Result<std::string> WritePKCS12(const crypto::Key& key, const crypto::Certificate& cert,
                                      std::string_view password,
                                      const P12WriterProfile* profile = nullptr);

// --- CSRs, issued certificates and PKCS#12 reading ----------------------------------

struct GeneratedCSR {
  std::string PEM;  // "CERTIFICATE REQUEST" block
  crypto::Key Key;  // the new RSA 2048 key
};
base::Result<GeneratedCSR> GenerateCSR(std::string_view commonName, std::string_view organization);

// RSA and ECDSA keys only; an absent key or any other kind is no match.
bool keyMatchesCert(const crypto::Key& key, const crypto::Certificate& cert);

struct IssuedP12 {
  std::string P12;
  crypto::Certificate Cert;
};
base::Result<IssuedP12> P12FromKeyAndCert(const crypto::Key& key, std::string_view certDER,
                                          std::string_view password);

struct DecodedP12 {
  crypto::Key Key;           // may be RSA, ECDSA or Ed25519
  crypto::Certificate Cert;  // the leaf (first certificate bag)
};
// Opens a PKCS#12 file: full chains, single-certificate files, empty
// passwords, legacy RC2/3DES and PBES2 files. Errors begin "decode p12: ";
// a wrong password wraps ErrIncorrectPassword.
base::Result<DecodedP12> decodeP12(std::string_view data, std::string_view password);

// The leaf's description plus the private-key facts.
base::Result<P12Info> ParseP12(std::string_view data, std::string_view password);

// PKCS#8 "PRIVATE KEY" PEM; empty when the key cannot be encoded.
std::string PrivateKeyPEMAny(const crypto::Key& key);

struct ExportedKey {
  std::string FileName;
  std::string PEM;
};
// kind: "public" (or empty) or "private", any case, blanks around ignored.
base::Result<ExportedKey> ExportP12Key(std::string_view data, std::string_view password,
                                       std::string_view kind);

// Text fit for a file name: trimmed; "/", "\", ":" and " " become "_"; NUL
// removed.
std::string sanitizeFileName(std::string_view text);

}  // namespace vellumar::certutil
