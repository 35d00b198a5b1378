/*
 * Makes a P-256 key and a self-signed certificate with OpenSSL, then signs leaf certificates with
 * them and returns those as DER. The constructor builds the CA once; SignCSR and
 * IssueForStrangerKey differ in where the public key and subject come from, and both pass them to
 * Impl::issue. The CA pair lives as long as Impl, while other OpenSSL objects are freed in the
 * function that made them.
 */
#include "fakes/test_ca.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace vellumar::fakes {

namespace {

EVP_PKEY* newECKey() { return EVP_EC_gen("P-256"); }

std::string derOf(X509* x) {
  unsigned char* out = nullptr;
  // With out null, OpenSSL allocates the buffer, which is why OPENSSL_free must release it.
  int n = i2d_X509(x, &out);
  if (n <= 0) return "";
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

}  // namespace

struct TestCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // A leaf for pub with the given subject, signed by the CA.
  std::string issue(EVP_PKEY* pub, const X509_NAME* subject, long serial) const {
    X509* x = X509_new();
    // Versions count from zero, so 2 means X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_set_subject_name(x, subject);
    X509_set_issuer_name(x, X509_get_subject_name(cert));
    // Starting an hour back keeps the certificate valid for a clock that runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
    X509_set_pubkey(x, pub);
    X509_sign(x, key, EVP_sha256());
    std::string der = derOf(x);
    X509_free(x);
    return der;
  }
};

TestCA::TestCA() : impl_(std::make_unique<Impl>()) {
  impl_->key = newECKey();
  impl_->cert = X509_new();
  X509_set_version(impl_->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(impl_->cert), 1);
  X509_NAME* n = X509_get_subject_name(impl_->cert);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Fake Signing CA"), -1, -1, 0);
  // Issuer equals subject, as the CA signs itself.
  X509_set_issuer_name(impl_->cert, n);
  X509_gmtime_adj(X509_getm_notBefore(impl_->cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(impl_->cert), 3650L * 24 * 3600);
  X509_set_pubkey(impl_->cert, impl_->key);
  X509_sign(impl_->cert, impl_->key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, impl_->cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  // data points into the BIO's own memory, so it is copied before BIO_free.
  certPEM_.assign(data, static_cast<size_t>(len));
  BIO_free(b);
}

TestCA::~TestCA() = default;

std::string TestCA::SignCSR(std::string_view csrPEM, long serial) const {
  BIO* b = BIO_new_mem_buf(csrPEM.data(), static_cast<int>(csrPEM.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!req) return "";
  EVP_PKEY* pub = X509_REQ_get_pubkey(req);
  std::string der;
  // The CSR must be signed by the key it carries; otherwise der stays empty.
  if (pub && X509_REQ_verify(req, pub) == 1) der = impl_->issue(pub, X509_REQ_get_subject_name(req), serial);
  EVP_PKEY_free(pub);
  X509_REQ_free(req);
  return der;
}

std::string TestCA::IssueForStrangerKey(long serial) const {
  EVP_PKEY* k = newECKey();
  X509_NAME* n = X509_NAME_new();
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Stranger"), -1, -1, 0);
  std::string der = impl_->issue(k, n, serial);
  X509_NAME_free(n);
  EVP_PKEY_free(k);
  return der;
}

}  // namespace vellumar::fakes
