// Thin owning wrappers over the platform's cryptography. The public surface
// names no library type: the handles are forward-declared structs, so folders
// that need the library itself (CMS, ES256 signing) include it in their own
// .cpp files and reach the raw pointer through native().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

struct evp_pkey_st;  // EVP_PKEY
struct x509_st;      // X509

namespace vellumar::crypto {

// Loads the "default" and "legacy" providers once per process; every entry
// point of this folder calls it, so callers need not. The legacy provider
// may be missing on a host; old RC2/3DES files then fail to open, the rest
// keeps working.
void EnsureProviders();

// The pending library error queue as one text (most recent reason last),
// cleared afterwards; "unknown error" when the queue is empty.
std::string TakeLibraryError();
// An error "<step>: <library reason>" from the pending queue.
base::Error LibraryError(std::string_view step);

// Bytes from the secure random source.
base::Result<std::string> RandomBytes(size_t n);

enum class Hash { MD5, SHA1, SHA256, SHA384, SHA512 };
// Raw digest bytes.
std::string Digest(Hash h, std::string_view data);
std::string HMAC(Hash h, std::string_view key, std::string_view data);
inline std::string SHA1(std::string_view d) { return Digest(Hash::SHA1, d); }
inline std::string SHA256(std::string_view d) { return Digest(Hash::SHA256, d); }

// Streaming digest: feed bytes in pieces, read the raw digest once. Owned by
// one thread at a time; movable, not copyable.
class Hasher {
 public:
  explicit Hasher(Hash h);
  ~Hasher();
  Hasher(Hasher&& o) noexcept;
  Hasher& operator=(Hasher&& o) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Update(std::string_view data);
  // Raw digest bytes; the hasher is spent afterwards (a second call gives "").
  std::string Final();

 private:
  struct Ctx;
  Ctx* ctx_ = nullptr;
};

// Digest of bytes [0, size) of an open file, read with pread in 1 MiB pieces.
// Fails when the file ends early.
// A set stop flag ends the pass early with an error.
base::Result<std::string> DigestFile(Hash h, int fd, int64_t size, const std::atomic<bool>* stop = nullptr);

// PEM block: "-----BEGIN <type>-----", base64 body in lines of 64 characters,
// "-----END <type>-----" and a closing line break.
std::string PEMEncode(std::string_view type, std::string_view der);
// The body of the first PEM block of the given type (any type when empty).
struct PEMBlock {
  std::string Type;
  std::string Bytes;
};
base::Result<PEMBlock> PEMDecode(std::string_view text, std::string_view type = {});

enum class KeyType { None, RSA, EC, Ed25519, Other };

// A private or public key (shared, immutable once made).
class Key {
 public:
  Key() = default;
  // Takes ownership of a raw handle (may be null).
  static Key Adopt(evp_pkey_st* raw);

  static base::Result<Key> GenerateRSA(int bits);
  // curve: "P-256", "P-384" or "P-521".
  static base::Result<Key> GenerateEC(std::string_view curve);
  static base::Result<Key> GenerateEd25519();
  // PKCS#8, PKCS#1 or SEC 1 private keys, PEM or DER.
  static base::Result<Key> ParsePrivate(std::string_view data);
  // SubjectPublicKeyInfo, PEM or DER.
  static base::Result<Key> ParsePublic(std::string_view data);

  bool valid() const { return static_cast<bool>(p_); }
  explicit operator bool() const { return valid(); }
  evp_pkey_st* native() const { return p_.get(); }

  KeyType type() const;
  int bits() const;
  bool hasPrivate() const;
  // PKCS#8 PrivateKeyInfo DER.
  base::Result<std::string> PrivateDER() const;
  // SubjectPublicKeyInfo DER.
  base::Result<std::string> PublicDER() const;
  // Same public components (and same kind).
  bool SamePublic(const Key& other) const;

 private:
  std::shared_ptr<evp_pkey_st> p_;
};

// An X.509 certificate (shared, immutable once made); keeps its DER.
class Certificate {
 public:
  Certificate() = default;
  // Takes ownership of a raw handle (may be null).
  static Certificate Adopt(x509_st* raw);
  static base::Result<Certificate> ParseDER(std::string_view der);
  // PEM ("CERTIFICATE" block) or DER.
  static base::Result<Certificate> Parse(std::string_view data);

  bool valid() const { return static_cast<bool>(p_); }
  explicit operator bool() const { return valid(); }
  x509_st* native() const { return p_.get(); }
  const std::string& DER() const { return der_; }
  Key PublicKey() const;

 private:
  std::shared_ptr<x509_st> p_;
  std::string der_;
};

}  // namespace vellumar::crypto
