#include "crypto/crypto.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <mutex>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/file.h"

namespace vellumar::crypto {

namespace {
// Kept for the life of the process (and reachable, so leak checkers agree).
OSSL_PROVIDER* gDefaultProvider = nullptr;
OSSL_PROVIDER* gLegacyProvider = nullptr;
}  // namespace

void EnsureProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loading any provider explicitly switches off the implicit default one,
    // so both are loaded; a missing legacy module only costs the old ciphers.
    gDefaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    gLegacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    ERR_clear_error();
  });
}

std::string TakeLibraryError() {
  std::string out;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(code);
    if (!out.empty()) out += "; ";
    out += reason ? reason : buf;
  }
  return out.empty() ? "unknown error" : out;
}

base::Error LibraryError(std::string_view step) {
  return base::Errorf("{}: {}", step, TakeLibraryError());
}

base::Result<std::string> RandomBytes(size_t n) {
  EnsureProviders();
  std::string out(n, '\0');
  if (n == 0) return out;
  if (n > INT_MAX) return base::Error::New("random: size too large");
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return LibraryError("random");
  return out;
}

namespace {

const EVP_MD* mdFor(Hash h) {
  switch (h) {
    case Hash::MD5: return EVP_md5();
    case Hash::SHA1: return EVP_sha1();
    case Hash::SHA256: return EVP_sha256();
    case Hash::SHA384: return EVP_sha384();
    case Hash::SHA512: return EVP_sha512();
  }
  return EVP_sha256();
}

}  // namespace

std::string Digest(Hash h, std::string_view data) {
  EnsureProviders();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, mdFor(h), nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

struct Hasher::Ctx {
  EVP_MD_CTX* md = nullptr;
  bool ok = false;
};

Hasher::Hasher(Hash h) : ctx_(new Ctx) {
  EnsureProviders();
  ctx_->md = EVP_MD_CTX_new();
  ctx_->ok = ctx_->md && EVP_DigestInit_ex(ctx_->md, mdFor(h), nullptr) == 1;
  if (!ctx_->ok) ERR_clear_error();
}

Hasher::~Hasher() {
  if (ctx_) EVP_MD_CTX_free(ctx_->md);
  delete ctx_;
}

Hasher::Hasher(Hasher&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

Hasher& Hasher::operator=(Hasher&& o) noexcept {
  if (this != &o) {
    if (ctx_) EVP_MD_CTX_free(ctx_->md);
    delete ctx_;
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

void Hasher::Update(std::string_view data) {
  if (!ctx_ || !ctx_->ok || data.empty()) return;
  if (EVP_DigestUpdate(ctx_->md, data.data(), data.size()) != 1) {
    ctx_->ok = false;
    ERR_clear_error();
  }
}

std::string Hasher::Final() {
  if (!ctx_ || !ctx_->ok) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ctx_->ok = false;
  if (EVP_DigestFinal_ex(ctx_->md, md, &len) != 1) {
    ERR_clear_error();
    return {};
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

base::Result<std::string> DigestFile(Hash h, int fd, int64_t size, const std::atomic<bool>* stop) {
  Hasher hasher(h);
  std::string buf(1 << 20, '\0');
  int64_t pos = 0;
  while (pos < size) {
    if (stop && stop->load(std::memory_order_relaxed)) return base::Error::New("digest: stopped");
    size_t want = static_cast<size_t>(std::min<int64_t>(size - pos, static_cast<int64_t>(buf.size())));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("read: {}", base::ErrnoText(errno));
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    pos += n;
  }
  if (pos != size) return base::Errorf("read: file shrank to {} bytes while reading", pos);
  std::string out = hasher.Final();
  if (out.empty()) return base::Error::New("digest unavailable");
  return out;
}

std::string HMAC(Hash h, std::string_view key, std::string_view data) {
  EnsureProviders();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (key.size() > INT_MAX) return {};
  if (!::HMAC(mdFor(h), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len)) {
    ERR_clear_error();
    return {};
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string PEMEncode(std::string_view type, std::string_view der) {
  std::string b64 = base::Base64Encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", type);
  return out;
}

base::Result<PEMBlock> PEMDecode(std::string_view text, std::string_view type) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    size_t nameStart = pos + kBegin.size();
    size_t nameEnd = text.find("-----", nameStart);
    if (nameEnd == std::string_view::npos) break;
    std::string_view name = text.substr(nameStart, nameEnd - nameStart);
    size_t bodyStart = nameEnd + 5;
    std::string endLine = fmt::format("-----END {}-----", name);
    size_t bodyEnd = text.find(endLine, bodyStart);
    if (bodyEnd == std::string_view::npos) break;
    if (type.empty() || name == type) {
      std::string body;
      for (char ch : text.substr(bodyStart, bodyEnd - bodyStart))
        if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') body += ch;
      auto bytes = base::Base64Decode(body);
      if (!bytes.ok()) return base::Errorf("pem: bad {} block body", name);
      return PEMBlock{std::string(name), std::move(bytes).value()};
    }
    pos = bodyEnd + endLine.size();
  }
  if (type.empty()) return base::Error::New("pem: no PEM block found");
  return base::Errorf("pem: no {} block found", type);
}

// --- keys ---------------------------------------------------------------------

Key Key::Adopt(evp_pkey_st* raw) {
  Key k;
  if (raw) k.p_ = std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free);
  return k;
}

base::Result<Key> Key::GenerateRSA(int bits) {
  EnsureProviders();
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (!k) return LibraryError("generate rsa key");
  return Adopt(k);
}

base::Result<Key> Key::GenerateEC(std::string_view curve) {
  EnsureProviders();
  std::string name(curve);
  EVP_PKEY* k = EVP_EC_gen(name.c_str());
  if (!k) return LibraryError("generate ec key");
  return Adopt(k);
}

base::Result<Key> Key::GenerateEd25519() {
  EnsureProviders();
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) return LibraryError("generate ed25519 key");
  return Adopt(k);
}

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr memBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
}

bool looksPEM(std::string_view data) { return data.find("-----BEGIN ") != std::string_view::npos; }

// Without a callback the library asks for a passphrase on the terminal; an
// encrypted key from outside must fail instead of waiting for a person.
int noPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

base::Result<Key> Key::ParsePrivate(std::string_view data) {
  EnsureProviders();
  if (data.size() > INT_MAX) return base::Error::New("parse private key: too large");
  EVP_PKEY* k = nullptr;
  if (looksPEM(data)) {
    auto bio = memBio(data);
    k = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
  } else {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size()));
  }
  if (!k) return LibraryError("parse private key");
  return Adopt(k);
}

base::Result<Key> Key::ParsePublic(std::string_view data) {
  EnsureProviders();
  if (data.size() > INT_MAX) return base::Error::New("parse public key: too large");
  EVP_PKEY* k = nullptr;
  if (looksPEM(data)) {
    auto bio = memBio(data);
    k = PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassphrase, nullptr);
  } else {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    k = d2i_PUBKEY(nullptr, &p, static_cast<long>(data.size()));
  }
  if (!k) return LibraryError("parse public key");
  return Adopt(k);
}

KeyType Key::type() const {
  if (!p_) return KeyType::None;
  switch (EVP_PKEY_get_base_id(p_.get())) {
    case EVP_PKEY_RSA: return KeyType::RSA;
    case EVP_PKEY_EC: return KeyType::EC;
    case EVP_PKEY_ED25519: return KeyType::Ed25519;
    default: return KeyType::Other;
  }
}

int Key::bits() const { return p_ ? EVP_PKEY_get_bits(p_.get()) : 0; }

bool Key::hasPrivate() const {
  if (!p_) return false;
  // A key with private components encodes as PKCS#8; a public-only one not.
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(p_.get());
  if (!p8) {
    ERR_clear_error();
    return false;
  }
  PKCS8_PRIV_KEY_INFO_free(p8);
  return true;
}

base::Result<std::string> Key::PrivateDER() const {
  if (!p_) return base::Error::New("encode private key: no key");
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(p_.get());
  if (!p8) return LibraryError("encode private key");
  unsigned char* buf = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &buf);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n <= 0) return LibraryError("encode private key");
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_clear_free(buf, static_cast<size_t>(n));
  return out;
}

base::Result<std::string> Key::PublicDER() const {
  if (!p_) return base::Error::New("encode public key: no key");
  unsigned char* buf = nullptr;
  int n = i2d_PUBKEY(p_.get(), &buf);
  if (n <= 0) return LibraryError("encode public key");
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

bool Key::SamePublic(const Key& other) const {
  if (!p_ || !other.p_) return false;
  if (EVP_PKEY_get_base_id(p_.get()) != EVP_PKEY_get_base_id(other.p_.get())) return false;
  int r = EVP_PKEY_eq(p_.get(), other.p_.get());
  ERR_clear_error();
  return r == 1;
}

// --- certificates -----------------------------------------------------------------

Certificate Certificate::Adopt(x509_st* raw) {
  Certificate c;
  if (!raw) return c;
  c.p_ = std::shared_ptr<X509>(raw, X509_free);
  unsigned char* buf = nullptr;
  int n = i2d_X509(raw, &buf);
  if (n > 0) {
    c.der_.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
  } else {
    ERR_clear_error();
  }
  return c;
}

base::Result<Certificate> Certificate::ParseDER(std::string_view der) {
  EnsureProviders();
  if (der.empty()) return base::Error::New("parse certificate: empty input");
  if (der.size() > INT_MAX) return base::Error::New("parse certificate: too large");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return LibraryError("parse certificate");
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return base::Error::New("parse certificate: trailing data after certificate");
  }
  auto c = Adopt(x);
  if (c.der_.empty()) return base::Error::New("parse certificate: cannot re-encode");
  return c;
}

base::Result<Certificate> Certificate::Parse(std::string_view data) {
  if (looksPEM(data)) {
    auto block = TRY(PEMDecode(data, "CERTIFICATE"));
    return ParseDER(block.Bytes);
  }
  return ParseDER(data);
}

Key Certificate::PublicKey() const {
  if (!p_) return {};
  EVP_PKEY* k = X509_get_pubkey(p_.get());
  if (!k) ERR_clear_error();
  return Key::Adopt(k);
}

}  // namespace vellumar::crypto
