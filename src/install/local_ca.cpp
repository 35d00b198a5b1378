#include "install/local_ca.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "base/file.h"
#include "base/netif.h"
#include "base/socket.h"
#include "base/strings.h"

namespace vellumar::install {

namespace {

constexpr int kRSABits = 2048;
constexpr long kHour = 3600;
constexpr long kDay = 86400;

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

std::string path(const std::string& dir, const char* name) { return base::JoinPath(dir, name); }

std::string ipText(const std::string& raw) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(raw.size() == 4 ? AF_INET : AF_INET6, raw.data(), buf, sizeof buf);
  return buf;
}

std::string as16(const std::string& raw) {
  if (raw.size() != 4) return raw;
  std::string out(10, '\0');
  out += "\xff\xff";
  return out + raw;
}

// Uniform in [0, 2^128), never 0: some clients refuse a zero serial.
base::Error setSerial(X509* x) {
  for (;;) {
    auto bytes = crypto::RandomBytes(16);
    if (!bytes.ok()) return bytes.error();
    if (bytes->find_first_not_of('\0') == std::string::npos) continue;
    BNPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()), 16, nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x))) return crypto::LibraryError("serial");
    return {};
  }
}

time_t addYears(time_t now, int years) {
  tm t{};
  gmtime_r(&now, &t);
  t.tm_year += years;
  return timegm(&t);
}

base::Error addExt(X509* subject, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(subject, ext.get(), -1) != 1) return crypto::LibraryError("certificate extension");
  return {};
}

NamePtr subjectName(const char* cn) {
  NamePtr n(X509_NAME_new());
  X509_NAME_add_entry_by_txt(n.get(), "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Vellumar"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(n.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return n;
}

struct madeCert {
  crypto::Certificate cert;
  crypto::Key key;
};

// A certificate for a new RSA key; issuer null makes it self-signed.
base::Result<madeCert> makeCert(const char* cn, time_t notAfter, const LocalCA* issuer,
                                const std::vector<std::pair<int, std::string>>& exts) {
  auto key = crypto::Key::GenerateRSA(kRSABits);
  if (!key.ok()) return key.error();
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), 2) != 1) return crypto::LibraryError("certificate");
  TRY(setSerial(x.get()));
  time_t now = ::time(nullptr);
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), now - kHour) || !ASN1_TIME_set(X509_getm_notAfter(x.get()), notAfter))
    return crypto::LibraryError("certificate validity");
  NamePtr name = subjectName(cn);
  X509_set_subject_name(x.get(), name.get());
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer->cert.native()) : name.get());
  if (X509_set_pubkey(x.get(), key->native()) != 1) return crypto::LibraryError("certificate key");
  X509* signer = issuer ? issuer->cert.native() : x.get();
  for (const auto& [nid, value] : exts) TRY(addExt(x.get(), signer, nid, value));
  EVP_PKEY* signKey = issuer ? issuer->key.native() : key->native();
  if (X509_sign(x.get(), signKey, EVP_sha256()) <= 0) return crypto::LibraryError("sign certificate");
  // Re-parsed so the result holds exactly the bytes written.
  unsigned char* der = nullptr;
  int len = i2d_X509(x.get(), &der);
  if (len <= 0) return crypto::LibraryError("encode certificate");
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  auto cert = crypto::Certificate::ParseDER(bytes);
  if (!cert.ok()) return cert.error();
  return madeCert{std::move(cert).value(), std::move(key).value()};
}

base::Error writeWithMode(const std::string& file, std::string_view data, mode_t mode) {
  TRY(base::WriteFile(file, data, mode));
  // An older file keeps its mode through the truncating write: set it.
  if (int err = base::ChmodPath(file, mode)) return base::OsError("chmod", file, err);
  return {};
}

std::string keyPEM(const crypto::Key& key, base::Error& err) {
  auto der = key.PrivateDER();
  if (!der.ok()) {
    err = der.error();
    return "";
  }
  return crypto::PEMEncode("PRIVATE KEY", *der);
}

std::vector<std::string> certIPs(const crypto::Certificate& cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.native(), NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type != GEN_IPADD) continue;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.iPAddress)),
                     static_cast<size_t>(ASN1_STRING_length(g->d.iPAddress)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

// The stored server certificate when it may serve another run.
std::optional<TLSKeyPair> reusableLeaf(const LocalCA& ca, const std::vector<std::string>& ips) {
  auto chain = base::ReadFile(path(ca.dir, kLeafCertFile), 1 << 20);
  auto keyText = base::ReadFile(path(ca.dir, kLeafKeyFile), 1 << 20);
  if (!chain.ok() || !keyText.ok()) return std::nullopt;
  auto cert = crypto::Certificate::Parse(*chain);
  if (!cert.ok()) return std::nullopt;
  time_t limit = ::time(nullptr) + 7 * kDay;
  // Strictly more than 7 days must remain.
  if (X509_cmp_time(X509_get0_notAfter(cert->native()), &limit) <= 0) return std::nullopt;
  if (X509_verify(cert->native(), ca.key.native()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  if (!SameIPs(certIPs(*cert), ips)) return std::nullopt;
  auto key = crypto::Key::ParsePrivate(*keyText);
  if (!key.ok() || !cert->PublicKey().SamePublic(*key)) return std::nullopt;
  return TLSKeyPair{std::move(chain).value(), std::move(keyText).value()};
}

}  // namespace

base::Result<crypto::Key> ParseRSAPrivateKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  if (RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size()))) {
    EVP_PKEY* pk = EVP_PKEY_new();
    if (!pk || EVP_PKEY_assign_RSA(pk, rsa) != 1) {
      RSA_free(rsa);
      EVP_PKEY_free(pk);
      return crypto::LibraryError("parse RSA key");
    }
    return crypto::Key::Adopt(pk);
  }
  ERR_clear_error();
  p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) return crypto::LibraryError("parse PKCS#8 key");
  EVP_PKEY* pk = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!pk) return crypto::LibraryError("parse PKCS#8 key");
  auto key = crypto::Key::Adopt(pk);
  if (key.type() != crypto::KeyType::RSA) return base::Errorf("local CA key is not RSA");
  return key;
}

std::vector<std::string> LocalIPAddresses() {
  std::vector<std::string> out{std::string("\x7f\0\0\x01", 4), std::string(15, '\0') + "\x01"};
  for (const auto& a : base::InterfaceAddresses())
    if (a.up) out.push_back(a.addr);
  return out;
}

bool SameIPs(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (as16(a[i]) != as16(b[i])) return false;
  return true;
}

base::Result<LocalCA> LoadOrCreateCA(const std::string& dir) {
  auto certText = base::ReadFile(path(dir, kCACertFile), 1 << 20);
  auto keyText = base::ReadFile(path(dir, kCAKeyFile), 1 << 20);
  if (certText.ok() && keyText.ok()) {
    auto cb = crypto::PEMDecode(*certText);
    auto kb = crypto::PEMDecode(*keyText);
    if (cb.ok() && kb.ok()) {
      auto cert = crypto::Certificate::ParseDER(cb->Bytes);
      auto key = ParseRSAPrivateKey(kb->Bytes);
      if (cert.ok() && key.ok()) return LocalCA{dir, std::move(cert).value(), std::move(key).value()};
    }
  }
  ERR_clear_error();
  auto made = makeCert("Vellumar LAN Root CA", addYears(::time(nullptr), 10), nullptr,
                       {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                        {NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
  if (!made.ok()) return made.error();
  base::Error err;
  std::string kp = keyPEM(made->key, err);
  if (err) return err;
  // The data folder is private to its user; an existing one keeps its mode.
  TRY(base::MkdirAll(dir, 0700));
  TRY(writeWithMode(path(dir, kCACertFile), crypto::PEMEncode("CERTIFICATE", made->cert.DER()), 0644));
  TRY(writeWithMode(path(dir, kCAKeyFile), kp, 0600));
  return LocalCA{dir, std::move(made->cert), std::move(made->key)};
}

base::Result<TLSKeyPair> LeafCertificate(const LocalCA& ca) {
  auto ips = LocalIPAddresses();
  if (auto reuse = reusableLeaf(ca, ips)) return *reuse;
  std::string san = "DNS:localhost";
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    std::string h = base::TrimSpaceCopy(host);
    // A name the extension syntax cannot carry is left out.
    if (!h.empty() && h.find_first_of(",:") == std::string::npos) san += ",DNS:" + h;
  }
  for (const auto& ip : ips) san += ",IP:" + ipText(ip);
  auto made = makeCert("Vellumar LAN OTA", ::time(nullptr) + 390 * kDay, &ca,
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                        {NID_ext_key_usage, "serverAuth"},
                        {NID_subject_key_identifier, "hash"},
                        {NID_authority_key_identifier, "keyid:always"},
                        {NID_subject_alt_name, san}});
  if (!made.ok()) return made.error();
  base::Error err;
  std::string kp = keyPEM(made->key, err);
  if (err) return err;
  TLSKeyPair pair{crypto::PEMEncode("CERTIFICATE", made->cert.DER()) + crypto::PEMEncode("CERTIFICATE", ca.cert.DER()),
                  kp};
  // Not written: the certificate still serves this run and is made again next time.
  (void)writeWithMode(path(ca.dir, kLeafCertFile), pair.chainPEM, 0644);
  (void)writeWithMode(path(ca.dir, kLeafKeyFile), pair.keyPEM, 0600);
  return pair;
}

}  // namespace vellumar::install
