/*
 * Creates and reads PKCS#12 files, and makes self-signed code-signing certificates and certificate
 * requests, with OpenSSL. The GenerateP12 variants all end in generatePKCS12WithEncoder, which
 * signs a certificate and hands it with its key to WritePKCS12. Reading goes from decodeP12 to
 * readP12, which checks the MAC first and then collects keys and certificates bag by bag. OpenSSL
 * objects sit in owning pointers, and release() marks the points where another object has taken
 * them over.
 */
#include "certutil/certutil.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>
#include <memory>
#include <vector>

#include "base/env.h"
#include "base/strings.h"

namespace vellumar::certutil {

using base::Error;
using base::Result;

// --- settings ------------------------------------------------------------------

std::string DefaultP12Password() {
  // An empty value selects the shipped password, so this setting cannot ask for an empty one.
  std::string v = base::getenvCompat("P12_PASSWORD");
  return v.empty() ? std::string(kShippedDefaultP12Password) : v;
}

std::string LegacyP12Password() {
  std::string v = base::getenvCompat("P12_LEGACY_PASSWORD");
  return v.empty() ? std::string(kShippedLegacyP12Password) : v;
}

// Returned by verifyMac when the MAC matches no form of the password. Failures inside the library
// are reported as separate errors.
const Error ErrIncorrectPassword = Error::Sentinel("pkcs12: decryption password incorrect");

const P12WriterProfile& DefaultWriterProfile() {
  // Built on the first call and shared afterwards. WritePKCS12 uses it when its profile argument
  // is null.
  static const P12WriterProfile profile;
  return profile;
}

namespace {

// The free function is a template argument, so the deleter holds no state, and unique_ptr does not
// call it for a null pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using AlgPtr = std::unique_ptr<X509_ALGOR, Deleter<X509_ALGOR, X509_ALGOR_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using P12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;
using BagPtr = std::unique_ptr<PKCS12_SAFEBAG, Deleter<PKCS12_SAFEBAG, PKCS12_SAFEBAG_free>>;
using P7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;

// Frees the elements together with the stack. An element that has been pushed must therefore no
// longer be owned by a pointer of its own.
void freeBags(STACK_OF(PKCS12_SAFEBAG) * s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
void freeSafes(STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); }
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), Deleter<STACK_OF(PKCS12_SAFEBAG), freeBags>>;
using SafesPtr = std::unique_ptr<STACK_OF(PKCS7), Deleter<STACK_OF(PKCS7), freeSafes>>;

std::string derOf(X509* x) {
  unsigned char* buf = nullptr;
  // Given a null buffer pointer, i2d_X509 allocates the buffer itself, and OPENSSL_free has to
  // release it. An empty result stands for failure.
  int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// The password must be representable as a BMPString for the integrity
// check; it is never altered to fit.
Error checkBMPPassword(std::string_view password) {
  if (!base::ValidUTF8(password)) return Error::New("pkcs12: password is not valid UTF-8");
  for (size_t i = 0; i < password.size();) {
    size_t len = 1;
    char32_t r = base::DecodeRune(password, i, len);
    // A BMPString unit has 16 bits: U+00E9 fits, while U+1F600 does not and is refused.
    if (r > 0xFFFF)
      return Error::New("pkcs12: password contains a character outside the Basic Multilingual Plane");
    i += len;
  }
  // Keeps the later conversion of the length to int in range, with room for the longer two-byte
  // form.
  if (password.size() > INT_MAX / 4) return Error::New("pkcs12: password too long");
  return {};
}

// PBES2 parameters: PBKDF2 with HMAC-SHA-256, fresh salt, AES-256-CBC with
// a fresh IV, no key-length field (AES-256 has a fixed key size).
Result<AlgPtr> newPBES2(const P12WriterProfile& prof) {
  // WritePKCS12 calls this once for the certificate and once for the key, so the two are encrypted
  // under different salts and IVs. The IV has 16 bytes, the AES block size.
  auto salt = TRY(crypto::RandomBytes(static_cast<size_t>(prof.SaltLength)));
  auto iv = TRY(crypto::RandomBytes(16));
  X509_ALGOR* alg = PKCS5_pbe2_set_iv_ex(
      EVP_aes_256_cbc(), prof.Iterations, reinterpret_cast<unsigned char*>(salt.data()),
      static_cast<int>(salt.size()), reinterpret_cast<unsigned char*>(iv.data()),
      NID_hmacWithSHA256, nullptr);
  if (!alg) return crypto::LibraryError("pkcs12: pbes2 parameters");
  return AlgPtr(alg);
}

}  // namespace

Result<std::string> WritePKCS12(const crypto::Key& key, const crypto::Certificate& cert,
                                std::string_view password, const P12WriterProfile* profile) {
  // The file is built from the inside out: a bag for each object, a content around each bag, the
  // authenticated safe around both contents, and finally the MAC. The input checks come first, so
  // nothing is allocated for a password or certificate that will be refused.
  crypto::EnsureProviders();
  ERR_clear_error();
  const P12WriterProfile& prof = profile ? *profile : DefaultWriterProfile();
  TRY(checkBMPPassword(password));
  if (!key.valid()) return Error::New("pkcs12: no private key");
  if (!cert.valid() || cert.DER().empty()) return Error::New("pkcs12: no certificate");
  // Keeps data() valid and terminated even for the empty password.
  const std::string pass(password);
  const int passlen = static_cast<int>(pass.size());
  // The SHA-1 of the certificate goes into both bags as their local key ID, which lets a reader
  // pair the key with its certificate. It is a label here and protects nothing. The length is
  // checked because the calls below pass a fixed 20.
  std::string localKeyID = crypto::SHA1(cert.DER());
  if (localKeyID.size() != 20) return crypto::LibraryError("pkcs12: sha1");
  auto* idBytes = reinterpret_cast<unsigned char*>(localKeyID.data());

  // First content: the certificate bag, encrypted.
  BagPtr certBag(PKCS12_SAFEBAG_create_cert(cert.native()));
  if (!certBag || !PKCS12_add_localkeyid(certBag.get(), idBytes, 20))
    return crypto::LibraryError("pkcs12: certificate bag");
  BagsPtr certBags(sk_PKCS12_SAFEBAG_new_null());
  if (!certBags || !sk_PKCS12_SAFEBAG_push(certBags.get(), certBag.get()))
    return crypto::LibraryError("pkcs12: certificate bag");
  // The stack now owns the bag. Releasing before the push succeeded would leak it, and not
  // releasing would free it twice.
  certBag.release();

  auto certAlg = TRY(newPBES2(prof));
  P7Ptr encrypted(PKCS7_new());
  if (!encrypted || !PKCS7_set_type(encrypted.get(), NID_pkcs7_encrypted))
    return crypto::LibraryError("pkcs12: encrypted content");
  PKCS7_ENC_CONTENT* ec = encrypted->d.encrypted->enc_data;
  // Encodes the bag list and encrypts it in one step. The argument 1 has the library wipe the
  // unencrypted encoding before freeing it.
  ASN1_OCTET_STRING* sealed =
      PKCS12_item_i2d_encrypt_ex(certAlg.get(), ASN1_ITEM_rptr(PKCS12_SAFEBAGS), pass.c_str(),
                                 passlen, certBags.get(), 1, nullptr, nullptr);
  if (!sealed) return crypto::LibraryError("pkcs12: encrypt certificate");
  // The new content came with an algorithm object, which must be freed before its pointer is
  // overwritten. certAlg takes its place because it carries the salt, IV and iteration count a
  // reader needs to decrypt.
  X509_ALGOR_free(ec->algorithm);
  ec->algorithm = certAlg.release();
  ASN1_OCTET_STRING_free(ec->enc_data);
  ec->enc_data = sealed;

  // Second content: the shrouded key bag, as plain data.
  P8Ptr p8(EVP_PKEY2PKCS8(key.native()));
  if (!p8) return crypto::LibraryError("pkcs12: encode private key");
  auto keyAlg = TRY(newPBES2(prof));
  // On success the result takes over keyAlg, hence the release after the null check. On failure
  // keyAlg still owns the object and frees it. The result does not take p8.
  X509_SIG* shrouded = PKCS8_set0_pbe(pass.c_str(), passlen, p8.get(), keyAlg.get());
  if (!shrouded) return crypto::LibraryError("pkcs12: encrypt private key");
  keyAlg.release();  // now owned by the shrouded key
  // Takes over shrouded only on success, so the failure branch has to free it by hand.
  BagPtr keyBag(PKCS12_SAFEBAG_create0_pkcs8(shrouded));
  if (!keyBag) {
    X509_SIG_free(shrouded);
    return crypto::LibraryError("pkcs12: key bag");
  }
  if (!PKCS12_add_localkeyid(keyBag.get(), idBytes, 20)) return crypto::LibraryError("pkcs12: key bag");
  BagsPtr keyBags(sk_PKCS12_SAFEBAG_new_null());
  if (!keyBags || !sk_PKCS12_SAFEBAG_push(keyBags.get(), keyBag.get()))
    return crypto::LibraryError("pkcs12: key bag");
  keyBag.release();
  // The bags are encoded into the new content, so keyBags still owns them and frees them on
  // return.
  P7Ptr plain(PKCS12_pack_p7data(keyBags.get()));
  if (!plain) return crypto::LibraryError("pkcs12: key content");

  SafesPtr safes(sk_PKCS7_new_null());
  // The encrypted certificate goes in first and the key second. Each pointer is released right
  // after its own push, so an error between the two leaves one owner for each content.
  if (!safes || !sk_PKCS7_push(safes.get(), encrypted.get())) return crypto::LibraryError("pkcs12: safes");
  encrypted.release();
  if (!sk_PKCS7_push(safes.get(), plain.get())) return crypto::LibraryError("pkcs12: safes");
  plain.release();

  P12Ptr p12(PKCS12_add_safes(safes.get(), 0));
  if (!p12) return crypto::LibraryError("pkcs12: authenticated safe");
  auto macSalt = TRY(crypto::RandomBytes(static_cast<size_t>(prof.MacSaltLength)));
  // Must come after the safes are added, because the MAC is computed over their encoded form. A
  // later change to the contents would make the check fail.
  if (!PKCS12_set_mac(p12.get(), pass.c_str(), passlen,
                      reinterpret_cast<unsigned char*>(macSalt.data()),
                      static_cast<int>(macSalt.size()), prof.MacIterations, EVP_sha256()))
    return crypto::LibraryError("pkcs12: integrity mac");
  unsigned char* buf = nullptr;
  int n = i2d_PKCS12(p12.get(), &buf);
  if (n <= 0) return crypto::LibraryError("pkcs12: encode");
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// --- self-signed certificates ---------------------------------------------------------

Result<Validity> validityFor(base::Time now, int years) {
  // Zero or negative years count as one. The upper bound is tested before the date arithmetic,
  // which keeps AddDate to moderate values.
  if (years <= 0) years = 1;
  // Certificate times end in year 9999.
  if (years > 9000) return base::Errorf("certificate: validity of {} years is too long", years);
  base::Time start = base::Time::Unix(now.UnixSeconds()).UTC();
  // The start is set back one hour, so a machine whose clock is slightly slow accepts the
  // certificate at once. The end is counted from the time now: at noon with years 1, the validity
  // runs from 11:00 that day to noon one year later.
  Validity v{base::Time::Unix(start.UnixSeconds() - 3600), start.AddDate(years, 0, 0)};
  // Catches what the first bound lets through: 8500 years is below 9000 but ends after year 9999.
  if (v.NotAfter.ToCivil().year > 9999)
    return base::Errorf("certificate: validity of {} years is too long", years);
  return v;
}

Result<GeneratedP12> GenerateP12(std::string_view commonName, std::string_view organization,
                                 std::string_view password, int years) {
  return GenerateP12Bits(commonName, organization, password, years, 2048);
}

Result<GeneratedP12> GenerateP12Bits(std::string_view commonName, std::string_view organization,
                                     std::string_view password, int years, int bits) {
  // The subject parts are all string views, so two swapped arguments would still compile. The
  // order is common name, unit, organization, locality, state, country.
  return GenerateP12WithSubject(password, years, bits, commonName, "", organization, "", "", "");
}

Result<GeneratedP12> GenerateP12WithSubject(std::string_view password, int years, int bits,
                                            std::string_view cn, std::string_view ou,
                                            std::string_view o, std::string_view l,
                                            std::string_view st, std::string_view c) {
  // The null profile selects the default writer profile.
  return generatePKCS12WithEncoder(password, years, bits, nullptr, cn, ou, o, l, st, c);
}

namespace {

bool printableString(std::string_view v) {
  for (char c : v) {
    // The set lacks characters such as "&", "@", "*" and "_", so "A & B" is stored as UTF8String
    // while "A + B" stays PrintableString.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// PrintableString when every character allows it, else UTF8String. The
// string type is given directly so the library's per-attribute size table
// (which would refuse a three-letter country, say) is not applied.
Error addNameEntry(X509_NAME* name, int nid, std::string_view value) {
  // An empty attribute is left out of the name instead of being stored empty, so callers can pass
  // every part without testing it.
  if (value.empty()) return {};
  if (value.size() > INT_MAX) return Error::New("certificate: name attribute too long");
  if (!base::ValidUTF8(value)) return Error::New("certificate: name attribute is not valid UTF-8");
  int type = printableString(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  // The -1 appends the entry and the 0 gives it a component of its own, so the order of the calls
  // is the order within the name.
  if (!X509_NAME_add_entry_by_NID(name, nid, type,
                                  reinterpret_cast<const unsigned char*>(value.data()),
                                  static_cast<int>(value.size()), -1, 0))
    return crypto::LibraryError("certificate: subject");
  return {};
}

Error addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is given as both issuer and subject, because it is self-signed.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return crypto::LibraryError("certificate: extension");
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ext is freed here whether the call succeeded or not.
  X509_EXTENSION_free(ext);
  if (!ok) return crypto::LibraryError("certificate: extension");
  return {};
}

}  // namespace

Result<GeneratedP12> generatePKCS12WithEncoder(std::string_view password, int years, int bits,
                                               const P12WriterProfile* profile,
                                               std::string_view cn, std::string_view ou,
                                               std::string_view o, std::string_view l,
                                               std::string_view st, std::string_view c) {
  crypto::EnsureProviders();
  ERR_clear_error();
  // Only two key sizes are made, and any other request falls back: 3072 gives a 2048-bit key.
  if (bits != 2048 && bits != 4096) bits = 2048;
  // Checked before the costly key generation.
  TRY(validityFor(base::Time::Now(), years));

  crypto::Key key = TRY(crypto::Key::GenerateRSA(bits));

  X509Ptr x(X509_new());
  // The version field counts from zero, so 2 means X.509 version 3, the one that allows
  // extensions.
  if (!x || !X509_set_version(x.get(), 2)) return crypto::LibraryError("certificate: create");
  BNPtr limit(BN_new()), serial(BN_new());
  // The limit is 1 shifted left by 128 bits, so the serial lies between 0 and 2^128 - 1. That
  // takes at most 17 bytes as a DER integer, within the 20 that X.509 allows.
  if (!limit || !serial || !BN_lshift(limit.get(), BN_value_one(), 128) ||
      !BN_rand_range(serial.get(), limit.get()))
    return crypto::LibraryError("certificate: serial number");
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())))
    return crypto::LibraryError("certificate: serial number");

  // Computed again because generating the key can take a noticeable time; the validity then counts
  // from the signing and not from the start of the call.
  auto [notBefore, notAfter] = TRY(validityFor(base::Time::Now(), years));
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(notBefore.UnixSeconds())) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(notAfter.UnixSeconds())))
    return crypto::LibraryError("certificate: validity");

  NamePtr name(X509_NAME_new());
  if (!name) return crypto::LibraryError("certificate: subject");
  // Entries run from the country down to the common name. The country is trimmed and put in upper
  // case, so " de " becomes "DE".
  TRY(addNameEntry(name.get(), NID_countryName, base::ToUpper(base::TrimSpace(c))));
  TRY(addNameEntry(name.get(), NID_stateOrProvinceName, base::TrimSpace(st)));
  TRY(addNameEntry(name.get(), NID_localityName, base::TrimSpace(l)));
  TRY(addNameEntry(name.get(), NID_organizationName, base::TrimSpace(o)));
  TRY(addNameEntry(name.get(), NID_organizationalUnitName, base::TrimSpace(ou)));
  TRY(addNameEntry(name.get(), NID_commonName, base::TrimSpace(cn)));
  // Subject and issuer are the same name, as a self-signed certificate requires. Both calls copy
  // it, so name keeps its own object.
  if (!X509_set_subject_name(x.get(), name.get()) || !X509_set_issuer_name(x.get(), name.get()))
    return crypto::LibraryError("certificate: subject");
  if (!X509_set_pubkey(x.get(), key.native())) return crypto::LibraryError("certificate: public key");

  // The extensions have to be in place before X509_sign, since the signature covers them. They
  // limit the certificate to signing code and bar it from issuing others.
  TRY(addExtension(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"));
  TRY(addExtension(x.get(), NID_ext_key_usage, "codeSigning"));
  TRY(addExtension(x.get(), NID_basic_constraints, "critical,CA:FALSE"));
  // Returns the signature length, so zero or less means failure. Fields changed after this point
  // would no longer match the signature.
  if (X509_sign(x.get(), key.native(), EVP_sha256()) <= 0) return crypto::LibraryError("certificate: sign");

  std::string der = derOf(x.get());
  if (der.empty()) return crypto::LibraryError("certificate: encode");
  // The certificate is read back from its encoding, so the object given to WritePKCS12 and to the
  // caller comes from the finished, signed bytes.
  crypto::Certificate cert = TRY(crypto::Certificate::ParseDER(der));
  std::string p12 = TRY(WritePKCS12(key, cert, password, profile));
  // The key is moved out last, because WritePKCS12 above still needs it.
  return GeneratedP12{std::move(p12), std::move(cert), std::move(key)};
}

// --- CSRs and issued certificates -------------------------------------------------------

Result<GeneratedCSR> GenerateCSR(std::string_view commonName, std::string_view organization) {
  crypto::EnsureProviders();
  ERR_clear_error();
  // The request carries only the public half, so the key is returned beside it. The caller must
  // keep that key, since P12FromKeyAndCert needs it once the certificate has been issued.
  crypto::Key key = TRY(crypto::Key::GenerateRSA(2048));
  ReqPtr req(X509_REQ_new());
  // Version 0 means version 1, the only one defined for certificate requests.
  if (!req || !X509_REQ_set_version(req.get(), 0)) return crypto::LibraryError("csr: create");
  NamePtr name(X509_NAME_new());
  if (!name) return crypto::LibraryError("csr: subject");
  TRY(addNameEntry(name.get(), NID_organizationName, base::TrimSpace(organization)));
  TRY(addNameEntry(name.get(), NID_commonName, base::TrimSpace(commonName)));
  if (!X509_REQ_set_subject_name(req.get(), name.get())) return crypto::LibraryError("csr: subject");
  if (!X509_REQ_set_pubkey(req.get(), key.native())) return crypto::LibraryError("csr: public key");
  // Signing with the request's own key shows the issuer that the requester holds the private half.
  if (X509_REQ_sign(req.get(), key.native(), EVP_sha256()) <= 0) return crypto::LibraryError("csr: sign");
  unsigned char* buf = nullptr;
  int n = i2d_X509_REQ(req.get(), &buf);
  if (n <= 0) return crypto::LibraryError("csr: encode");
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return GeneratedCSR{crypto::PEMEncode("CERTIFICATE REQUEST", der), std::move(key)};
}

// Compares the public halves. Only RSA and EC keys can match: for another type the answer is false
// even if the key belongs to the certificate.
bool keyMatchesCert(const crypto::Key& key, const crypto::Certificate& cert) {
  if (!key.valid() || !cert.valid()) return false;
  crypto::KeyType kt = key.type();
  if (kt != crypto::KeyType::RSA && kt != crypto::KeyType::EC) return false;
  crypto::Key pub = cert.PublicKey();
  if (pub.type() != kt) return false;
  return key.SamePublic(pub);
}

Result<IssuedP12> P12FromKeyAndCert(const crypto::Key& key, std::string_view certDER,
                                    std::string_view password) {
  auto cert = crypto::Certificate::ParseDER(certDER);
  if (!cert.ok()) return base::Wrapf("parse issued certificate: {}", cert.error());
  // Checked before writing, because WritePKCS12 does not compare the two and would pack a key with
  // a foreign certificate.
  if (!keyMatchesCert(key, *cert))
    return Error::New("issued certificate does not match generated private key");
  std::string p12 = TRY(WritePKCS12(key, *cert, password));
  return IssuedP12{std::move(p12), std::move(cert).value()};
}

// --- PKCS#12 reading ---------------------------------------------------------------------

namespace {

// Hostile files can name iteration counts that would keep a thread busy
// for hours; real tools stay far below this.
constexpr long kMaxIterations = 1000000;
// 64 shifted left by 20 is 67108864 bytes, or 64 MiB. The bound also keeps the size within a
// 32-bit long for the d2i call.
constexpr size_t kMaxP12Bytes = 64u << 20;

// Iteration count of a password-based encryption algorithm, or an error
// for one we do not read.
Error checkPBEIterations(const X509_ALGOR* alg) {
  // Runs before each password-based decryption in the reader, since the count decides how long
  // that takes. In PBES2 the count sits two levels down, in the PBKDF2 parameters; the older
  // schemes hold it directly beside the salt.
  if (!alg) return Error::New("pkcs12: missing encryption algorithm");
  const ASN1_OBJECT* obj = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&obj, &ptype, &pval, alg);
  // The value may be read as an ASN1_STRING only when its type is a sequence, so the type is
  // tested before the cast.
  if (ptype != V_ASN1_SEQUENCE || !pval) return Error::New("pkcs12: malformed encryption parameters");
  auto* params = static_cast<const ASN1_STRING*>(pval);
  auto unpack = [&](const ASN1_ITEM* item, const ASN1_STRING* seq) -> void* {
    // Decoding moves the pointer forward, so it works on a local copy and leaves the sequence as
    // it was.
    const unsigned char* p = ASN1_STRING_get0_data(seq);
    return ASN1_item_d2i(nullptr, &p, ASN1_STRING_length(seq), item);
  };
  long iter = -1;
  if (OBJ_obj2nid(obj) == NID_pbes2) {
    auto* pbe2 = static_cast<PBE2PARAM*>(unpack(ASN1_ITEM_rptr(PBE2PARAM), params));
    if (!pbe2) return crypto::LibraryError("pkcs12: malformed PBES2 parameters");
    // Errors are collected here instead of returned at once, so that the single free below serves
    // all the branches.
    Error err;
    const X509_ALGOR* kdf = pbe2->keyfunc;
    if (!kdf || OBJ_obj2nid(kdf->algorithm) != NID_id_pbkdf2) {
      err = Error::New("pkcs12: unsupported key derivation (PBKDF2 expected)");
    } else if (!kdf->parameter || kdf->parameter->type != V_ASN1_SEQUENCE) {
      err = Error::New("pkcs12: malformed PBKDF2 parameters");
    } else {
      auto* kp = static_cast<PBKDF2PARAM*>(unpack(ASN1_ITEM_rptr(PBKDF2PARAM), kdf->parameter->value.sequence));
      if (!kp) {
        err = crypto::LibraryError("pkcs12: malformed PBKDF2 parameters");
      } else {
        // Yields -1 for a number that does not fit a long, and the range check at the end refuses
        // that as well.
        iter = ASN1_INTEGER_get(kp->iter);
        PBKDF2PARAM_free(kp);
      }
    }
    PBE2PARAM_free(pbe2);
    if (err) return err;
  } else {
    // Every algorithm other than PBES2 is read as the older form, a salt and a count.
    auto* pbe = static_cast<PBEPARAM*>(unpack(ASN1_ITEM_rptr(PBEPARAM), params));
    if (!pbe) return crypto::LibraryError("pkcs12: malformed encryption parameters");
    iter = ASN1_INTEGER_get(pbe->iter);
    PBEPARAM_free(pbe);
  }
  ERR_clear_error();
  // Both ends are allowed: 1 and 1000000 pass, 0 and 1000001 do not.
  if (iter < 1 || iter > kMaxIterations)
    return base::Errorf("pkcs12: unsupported iteration count {}", iter);
  return {};
}

// What readBags gathers over all contents, in file order. bags also counts the bags that are
// skipped, and decodeP12 uses that number to choose its error.
struct RawP12 {
  std::vector<crypto::Key> keys;
  std::vector<crypto::Certificate> certs;
  int bags = 0;
};

// A borrowed view of the password, so the string behind ptr must outlive it. A null ptr with
// length 0 is not the same as an empty string: the first gives the key derivation no bytes, the
// second the two zero bytes of a BMPString terminator.
struct Pass {
  const char* ptr;
  int len;
};

// Verifies the integrity check; returns the password form that matched.
Result<Pass> verifyMac(PKCS12* p12, const std::string& password) {
  // Without a MAC nothing can confirm a password, so only the empty one is accepted.
  if (!PKCS12_mac_present(p12)) {
    if (!password.empty()) return Error::New("pkcs12: no MAC in data");
    return Pass{password.c_str(), 0};
  }
  const ASN1_INTEGER* iterInt = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterInt, p12);
  // The count is optional in the format and defaults to 1 when it is left out.
  long iter = iterInt ? ASN1_INTEGER_get(iterInt) : 1;
  if (iter < 1 || iter > kMaxIterations) return base::Errorf("pkcs12: unsupported MAC iteration count {}", iter);

  std::vector<Pass> tries{{password.c_str(), static_cast<int>(password.size())}};
  // Some tools key the empty password as no bytes at all rather than as an
  // empty BMPString.
  if (password.empty()) tries.push_back({nullptr, 0});
  // A plain mismatch leaves the error queue empty, whereas a failure inside the library adds an
  // entry. Clearing the queue before each try keeps the two apart. The form that matched is
  // returned because decryption has to use the same one.
  for (const Pass& p : tries) {
    ERR_clear_error();
    if (PKCS12_verify_mac(p12, p.ptr, p.len) == 1) return p;
    if (ERR_peek_error() != 0) return crypto::LibraryError("pkcs12: verify integrity");
  }
  return ErrIncorrectPassword;
}

// Appends to out, so calls for successive contents add up. The first key or certificate that
// cannot be read ends the whole read with an error.
Error readBags(const STACK_OF(PKCS12_SAFEBAG) * bags, Pass pass, RawP12& out) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    ++out.bags;
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag: {
        // This kind of bag holds the key unencrypted, so neither the password nor the iteration
        // check is involved.
        const PKCS8_PRIV_KEY_INFO* p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
        EVP_PKEY* k = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
        if (!k) return crypto::LibraryError("pkcs12: read private key");
        out.keys.push_back(crypto::Key::Adopt(k));
        break;
      }
      case NID_pkcs8ShroudedKeyBag: {
        const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag);
        const X509_ALGOR* alg = nullptr;
        // If there is no signature structure alg stays null, and checkPBEIterations turns that
        // into an error before any decryption starts.
        if (sig) X509_SIG_get0(sig, &alg, nullptr);
        TRY(checkPBEIterations(alg));
        P8Ptr p8(PKCS12_decrypt_skey(bag, pass.ptr, pass.len));
        if (!p8) return crypto::LibraryError("pkcs12: decrypt private key");
        EVP_PKEY* k = EVP_PKCS82PKEY(p8.get());
        if (!k) return crypto::LibraryError("pkcs12: read private key");
        out.keys.push_back(crypto::Key::Adopt(k));
        break;
      }
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate)
          return Error::New("pkcs12: certificate bag contains unsupported certificate type");
        // The get1 call returns a reference of our own, which is handed on to Adopt and not freed
        // here.
        X509* x = PKCS12_SAFEBAG_get1_cert(bag);
        if (!x) return crypto::LibraryError("pkcs12: read certificate");
        auto cert = crypto::Certificate::Adopt(x);
        if (cert.DER().empty()) return Error::New("pkcs12: read certificate: cannot encode");
        out.certs.push_back(std::move(cert));
        break;
      }
      default:
        break;  // CRLs, secrets and nested safes carry nothing we use
    }
  }
  return {};
}

Result<RawP12> readP12(std::string_view data, std::string_view password) {
  crypto::EnsureProviders();
  ERR_clear_error();
  if (data.empty()) return Error::New("pkcs12: empty data");
  if (data.size() > kMaxP12Bytes) return Error::New("pkcs12: data too large");
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  // Decoding moves p past what it has read. The comparison below then finds leftover bytes, as in
  // a valid file with one extra byte at its end.
  P12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
  if (!p12) return crypto::LibraryError("pkcs12: malformed data");
  if (p != reinterpret_cast<const unsigned char*>(data.data()) + data.size())
    return Error::New("pkcs12: trailing data after the file");
  // A terminated copy that lives until the function returns, since pass points into it while the
  // contents are decrypted.
  const std::string pw(password);
  // Comes before anything is unpacked, so a wrong password is reported as such and not as a
  // decryption failure.
  Pass pass = TRY(verifyMac(p12.get(), pw));

  SafesPtr safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) return crypto::LibraryError("pkcs12: malformed authenticated safe");
  int n = sk_PKCS7_num(safes.get());
  if (n != 1 && n != 2)
    return base::Errorf("pkcs12: expected one or two contents in the authenticated safe, found {}", n);
  RawP12 raw;
  for (int i = 0; i < n; ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    BagsPtr bags;
    switch (OBJ_obj2nid(p7->type)) {
      case NID_pkcs7_data:
        bags.reset(PKCS12_unpack_p7data(p7));
        if (!bags) return crypto::LibraryError("pkcs12: malformed content");
        break;
      case NID_pkcs7_encrypted: {
        if (!p7->d.encrypted || !p7->d.encrypted->enc_data)
          return Error::New("pkcs12: malformed encrypted content");
        // The count is checked here for the whole content; a shrouded key bag inside has a count
        // of its own, which readBags checks.
        TRY(checkPBEIterations(p7->d.encrypted->enc_data->algorithm));
        bags.reset(PKCS12_unpack_p7encdata(p7, pass.ptr, pass.len));
        if (!bags) return crypto::LibraryError("pkcs12: decrypt content");
        break;
      }
      default:
        return Error::New("pkcs12: unsupported content type in the authenticated safe");
    }
    // Contents are handled in file order, so the first entry in raw.certs is the first certificate
    // bag of the file.
    TRY(readBags(bags.get(), pass, raw));
  }
  return raw;
}

}  // namespace

Result<DecodedP12> decodeP12(std::string_view data, std::string_view password) {
  // One key with three certificates gives the key and the first certificate. Other combinations
  // end in an error chosen by the counts: two certificates without a key report the missing key,
  // while two keys with one certificate make three bags and report that number.
  auto raw = readP12(data, password);
  if (!raw.ok()) return base::Wrapf("decode p12: {}", raw.error());
  // Full-chain form: one key, the first certificate bag is the leaf.
  if (raw->keys.size() == 1 && !raw->certs.empty()) return DecodedP12{raw->keys[0], raw->certs[0]};
  // Single-certificate form: exactly one key and one certificate.
  if (raw->bags != 2)
    return base::Errorf("decode p12: pkcs12: expected exactly two safe bags, found {}", raw->bags);
  if (raw->keys.empty()) return Error::New("decode p12: pkcs12: private key missing");
  if (raw->keys.size() > 1) return Error::New("decode p12: pkcs12: expected exactly one key bag");
  return Error::New("decode p12: certificate not found");
}

Result<P12Info> ParseP12(std::string_view data, std::string_view password) {
  // A key that does not belong to the certificate is no error here; the caller learns of it from
  // KeyMatched.
  DecodedP12 d = TRY(decodeP12(data, password));
  P12Info info = InspectCert(d.Cert);
  info.HasPrivate = d.Key.valid();
  if (info.HasPrivate) {
    info.PrivateKeyPEM = PrivateKeyPEMAny(d.Key);
    info.KeyMatched = keyMatchesCert(d.Key, d.Cert);
  }
  return info;
}

std::string PrivateKeyPEMAny(const crypto::Key& key) {
  auto der = key.PrivateDER();
  // Failure gives an empty string instead of an error. The queue is cleared so that the failure
  // does not turn up in a later, unrelated OpenSSL call.
  if (!der.ok()) {
    ERR_clear_error();
    return {};
  }
  return crypto::PEMEncode("PRIVATE KEY", *der);
}

Result<ExportedKey> ExportP12Key(std::string_view data, std::string_view password,
                                 std::string_view kind) {
  DecodedP12 d = TRY(decodeP12(data, password));
  if (!d.Cert) return Error::New("p12: certificate not found");
  // The file name comes from the common name: "Example Dev" leads to "Example_Dev.public.pem", and
  // a missing name to "certificate.public.pem". The local variable does not hide the namespace
  // base, because a name before "::" is looked up only among namespaces and types.
  std::string base = sanitizeFileName(InspectCert(d.Cert).CommonName);
  if (base.empty()) base = "certificate";
  // Case and surrounding blanks do not matter, so " Private " works. An empty kind means the
  // public key, so the private key is exported only on explicit request.
  std::string k = base::ToLower(base::TrimSpace(kind));
  if (k.empty() || k == "public") {
    auto der = d.Cert.PublicKey().PublicDER();
    if (!der.ok()) return der.error();
    return ExportedKey{base + ".public.pem", crypto::PEMEncode("PUBLIC KEY", *der)};
  }
  if (k == "private") {
    if (!d.Key) return Error::New("p12: private key not found");
    auto der = d.Key.PrivateDER();
    if (!der.ok()) return der.error();
    return ExportedKey{base + ".private.pem", crypto::PEMEncode("PRIVATE KEY", *der)};
  }
  return base::Errorf("unsupported key kind {}, expected public or private", base::Quote(kind));
}

std::string sanitizeFileName(std::string_view text) {
  // Blanks at the ends are removed before the loop and so do not become underscores, while inner
  // ones do: " a/b: c " gives "a_b__c". NUL characters are dropped. The result can be empty, and
  // ExportP12Key then falls back to a fixed name.
  std::string_view t = base::TrimSpace(text);
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    switch (c) {
      case '/': case '\\': case ':': case ' ': out += '_'; break;
      case '\0': break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace vellumar::certutil
