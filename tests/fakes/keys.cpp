#include "fakes/keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>
#include <vector>

namespace vellumar::fakes {

namespace {

std::string bioString(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string b64urlDecode(std::string_view s) {
  std::string t(s);
  for (char& c : t) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (t.size() % 4) t.push_back('=');
  std::vector<unsigned char> out(t.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  if (n < 0) return {};
  size_t pad = 0;
  for (size_t i = t.size(); i > 0 && t[i - 1] == '='; i--) pad++;
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n) - pad);
}

EVP_PKEY* genKey(const char* alg, const char* curve, int bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr);
  EVP_PKEY* k = nullptr;
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1) {
    if (curve) EVP_PKEY_CTX_set_group_name(ctx, curve);
    if (bits) EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
    EVP_PKEY_keygen(ctx, &k);
  }
  EVP_PKEY_CTX_free(ctx);
  return k;
}

std::string pkcs8(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::string s = bioString(b);
  BIO_free(b);
  return s;
}

}  // namespace

std::string GenerateECPKCS8(std::string_view curve) {
  EVP_PKEY* k = genKey("EC", std::string(curve).c_str(), 0);
  std::string s = k ? pkcs8(k) : "";
  EVP_PKEY_free(k);
  return s;
}

std::string GenerateECLegacyPEM() {
  EVP_PKEY* k = genKey("EC", "prime256v1", 0);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::string s = bioString(b);
  BIO_free(b);
  EVP_PKEY_free(k);
  return s;
}

std::string GenerateRSAPKCS8() {
  EVP_PKEY* k = genKey("RSA", nullptr, 2048);
  std::string s = k ? pkcs8(k) : "";
  EVP_PKEY_free(k);
  return s;
}

std::string PublicKeyOf(std::string_view privatePEM) {
  BIO* b = BIO_new_mem_buf(privatePEM.data(), static_cast<int>(privatePEM.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!k) return {};
  BIO* o = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(o, k);
  std::string s = bioString(o);
  BIO_free(o);
  EVP_PKEY_free(k);
  return s;
}

bool VerifyES256(std::string_view token, std::string_view publicPEM) {
  auto d2 = token.rfind('.');
  if (d2 == std::string_view::npos) return false;
  std::string_view input = token.substr(0, d2);
  std::string sig = b64urlDecode(token.substr(d2 + 1));
  if (sig.size() != 64) return false;
  BIO* b = BIO_new_mem_buf(publicPEM.data(), static_cast<int>(publicPEM.size()));
  EVP_PKEY* k = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!k) return false;
  ECDSA_SIG* es = ECDSA_SIG_new();
  ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, k) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(derLen), reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  EVP_PKEY_free(k);
  return ok;
}

}  // namespace vellumar::fakes

#include <openssl/x509v3.h>

namespace vellumar::fakes {

namespace {

std::string certPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  std::string s = bioString(b);
  BIO_free(b);
  return s;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca,
               const char* san, const char* eku) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400L * 30);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c;
  addExt(c, iss, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) addExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  else addExt(c, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  if (san) addExt(c, iss, NID_subject_alt_name, san);
  if (eku) addExt(c, iss, NID_ext_key_usage, eku);
  addExt(c, iss, NID_subject_key_identifier, "hash");
  X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256());
  return c;
}

}  // namespace

TLSMaterial GenerateTLSMaterial() {
  TLSMaterial m;
  EVP_PKEY* caKey = genKey("EC", "prime256v1", 0);
  EVP_PKEY* srvKey = genKey("EC", "prime256v1", 0);
  EVP_PKEY* cliKey = genKey("EC", "prime256v1", 0);
  X509* ca = makeCert(caKey, "vellumar-test-ca", nullptr, nullptr, 1, true, nullptr, nullptr);
  X509* srv = makeCert(srvKey, "127.0.0.1", ca, caKey, 2, false, "IP:127.0.0.1,DNS:localhost", "serverAuth");
  X509* cli = makeCert(cliKey, "vellumar-test-client", ca, caKey, 3, false, nullptr, "clientAuth");
  m.caPEM = certPEM(ca);
  m.serverCertPEM = certPEM(srv);
  m.serverKeyPEM = pkcs8(srvKey);
  m.clientCertPEM = certPEM(cli);
  m.clientKeyPEM = pkcs8(cliKey);
  X509_free(ca);
  X509_free(srv);
  X509_free(cli);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(srvKey);
  EVP_PKEY_free(cliKey);
  return m;
}

}  // namespace vellumar::fakes
