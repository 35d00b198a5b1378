/*
 * Exercises the PKCS#12 writer and the self-signed certificate behind it, from two sides: the
 * openssl command line and OpenSSL's own C decoder. Files made by GenerateP12 are written to a
 * temporary directory for the tool, or decoded in memory, where pbesFacts and localKeyID pull
 * encryption parameters and bag attributes out of the parsed structure for comparison. fileRandoms
 * builds on pbesFacts to show that two files never share a salt or IV. The later tests look at the
 * certificate itself: key size, validity window, subject names and extensions. The last test
 * covers password settings and changes the process environment, so it resets the variables it
 * uses.
 */
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <set>

#include "base/strings.h"
#include "certutil/certutil.h"
#include "certutil/certutil_testutil.h"

namespace vellumar::certutil {
namespace {

using testing::TempDir;

class P12Write : public TempDir {};

// Checks the file against a reader that shares no code with decodeP12. The expected strings follow
// the wording that `openssl pkcs12 -info` prints, so they pin the output text of the tool as well
// as the parameters in the file.
TEST_F(P12Write, OpenSSLReadsWriterProfileAndRejectsOtherPassword) {
  auto g = GenerateP12("Writer Test", "Example Studio", "s3cret pass", 1);
  ASSERT_TRUE(g.ok()) << g.error().message();
  Write("w.p12", g->P12);
  // The password holds a space, so the single quotes keep `pass:s3cret pass` together as one shell
  // word.
  auto ok = Sh("openssl pkcs12 -info -noout -passin 'pass:s3cret pass' -in w.p12");
  ASSERT_EQ(ok.status, 0) << ok.output;
  EXPECT_NE(ok.output.find("MAC: sha256, Iteration 2048"), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("salt length: 16"), std::string::npos) << ok.output;
  const std::string pbes2 = "PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256";
  EXPECT_NE(ok.output.find("PKCS7 Encrypted data: " + pbes2), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("Shrouded Keybag: " + pbes2), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("Certificate bag"), std::string::npos);

  // The MAC is keyed by the password, so a wrong one has to be reported as a MAC failure, not as a
  // later decryption or parsing error.
  auto bad = Sh("openssl pkcs12 -info -noout -passin pass:other -in w.p12");
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.output.find("Mac verify error"), std::string::npos) << bad.output;

  // The tool also extracts the same certificate.
  auto pem = Sh("openssl pkcs12 -nokeys -clcerts -passin 'pass:s3cret pass' -in w.p12 | openssl x509 -outform DER -out leaf.der");
  ASSERT_EQ(pem.status, 0) << pem.output;
  EXPECT_EQ(Read("leaf.der"), g->Cert.DER());
}

// An empty password must still lead to encryption and a MAC. The run with `pass:x` proves the file
// does not open with just any password, and decodeP12 has to accept the empty string too.
TEST_F(P12Write, EmptyPasswordStillEncryptedAndMacProtected) {
  auto g = GenerateP12("Empty", "", "", 1);
  ASSERT_TRUE(g.ok()) << g.error().message();
  Write("e.p12", g->P12);
  auto ok = Sh("openssl pkcs12 -info -noout -passin pass: -in e.p12");
  ASSERT_EQ(ok.status, 0) << ok.output;
  EXPECT_NE(ok.output.find("Shrouded Keybag: PBES2"), std::string::npos) << ok.output;
  EXPECT_NE(Sh("openssl pkcs12 -info -noout -passin pass:x -in e.p12").status, 0);
  auto d = decodeP12(g->P12, "");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->Cert.DER(), g->Cert.DER());
}

// PKCS#12 turns the password into two-byte BMP characters, which end at U+FFFF, so U+1F511 has no
// single unit there. The writer must refuse it, since a replaced or dropped character would give a
// file that its owner's password cannot open. In the literal, `w` is no hex digit, so the escape
// ends at `\x91`.
TEST(P12WriteErrors, PasswordOutsideBMPFailsAndIsNotAltered) {
  auto g = GenerateP12("X", "", "pass\xF0\x9F\x94\x91word", 1);  // U+1F511
  ASSERT_FALSE(g.ok());
  EXPECT_NE(g.error().message().find("Basic Multilingual Plane"), std::string::npos);
  // A BMP non-ASCII password is fine and opens with exactly itself.
  auto h = GenerateP12("X", "", "pässwörd", 1);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_TRUE(decodeP12(h->P12, "pässwörd").ok());
  EXPECT_FALSE(decodeP12(h->P12, "passwort").ok());
}

// Walks the file with the library's own decoder and checks every item of
// the writer profile.
struct PbesFacts {
  std::string salt;
  std::string iv;
  long iter = 0;
  int prf = 0;
  int cipher = 0;
  // Records only whether the optional keyLength field is present, not its value.
  bool keyLength = false;
};

// Unwraps the nested parameters of one PBES2 algorithm: the outer sequence holds a key derivation
// part (PBKDF2 with salt, iterations and PRF) and an encryption part (cipher and IV). It uses
// EXPECT because gtest's ASSERT macros only work in functions returning void.
PbesFacts pbesFacts(const X509_ALGOR* alg) {
  PbesFacts f;
  EXPECT_EQ(OBJ_obj2nid(alg->algorithm), NID_pbes2);
  // The d2i functions move the pointer they are given past the parsed bytes, so a local copy is
  // passed instead of the structure's own data pointer.
  const unsigned char* p = alg->parameter->value.sequence->data;
  PBE2PARAM* pbe2 = d2i_PBE2PARAM(nullptr, &p, alg->parameter->value.sequence->length);
  EXPECT_NE(pbe2, nullptr);
  if (!pbe2) return f;
  EXPECT_EQ(OBJ_obj2nid(pbe2->keyfunc->algorithm), NID_id_pbkdf2);
  p = pbe2->keyfunc->parameter->value.sequence->data;
  PBKDF2PARAM* kdf = d2i_PBKDF2PARAM(nullptr, &p, pbe2->keyfunc->parameter->value.sequence->length);
  EXPECT_NE(kdf, nullptr);
  f.salt.assign(reinterpret_cast<const char*>(kdf->salt->value.octet_string->data),
                kdf->salt->value.octet_string->length);
  f.iter = ASN1_INTEGER_get(kdf->iter);
  f.keyLength = kdf->keylength != nullptr;
  // A missing PRF field means HMAC-SHA1, the default in the PBKDF2 definition. Mapping it
  // explicitly makes a file that leaves the field out fail the SHA-256 check, not slip through as
  // zero.
  f.prf = kdf->prf ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
  f.cipher = OBJ_obj2nid(pbe2->encryption->algorithm);
  // For AES-CBC the cipher parameter is the IV itself, stored as a plain octet string.
  ASN1_OCTET_STRING* iv = pbe2->encryption->parameter->value.octet_string;
  f.iv.assign(reinterpret_cast<const char*>(iv->data), iv->length);
  // The salt and IV were copied into f above, so the decoded structures can go now.
  PBKDF2PARAM_free(kdf);
  PBE2PARAM_free(pbe2);
  return f;
}

// Returns the raw bytes of the attribute, or an empty string when it is absent or of another type.
// An empty result cannot equal a 20-byte SHA-1, so the caller's comparison fails as well.
std::string localKeyID(const PKCS12_SAFEBAG* bag) {
  const STACK_OF(X509_ATTRIBUTE)* attrs = PKCS12_SAFEBAG_get0_attrs(bag);
  EXPECT_EQ(sk_X509_ATTRIBUTE_num(attrs), 1) << "exactly one bag attribute";
  const ASN1_TYPE* t = PKCS12_get_attr_gen(attrs, NID_localKeyID);
  if (!t || t->type != V_ASN1_OCTET_STRING) return {};
  return std::string(reinterpret_cast<const char*>(t->value.octet_string->data),
                     t->value.octet_string->length);
}

// Follows the layout from the outside in: the MAC, the two content parts, then the single bag in
// each part. Fatal ASSERT checks guard the counts and types on which later indexing and union
// access depend.
TEST(P12WriteStructure, MatchesWriterProfileItemByItem) {
  const std::string pw = "structure";
  auto g = GenerateP12("Structure", "Org", pw, 1);
  ASSERT_TRUE(g.ok()) << g.error().message();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(g->P12.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(g->P12.size()));
  ASSERT_NE(p12, nullptr);

  // MAC: SHA-256, 16-byte salt, 2048 iterations, verifies with the password.
  const X509_ALGOR* macAlg = nullptr;
  // The get0 call lends pointers into p12 and transfers no ownership. They stay valid until
  // PKCS12_free at the end, which is why macSalt can still be compared further down.
  const ASN1_OCTET_STRING* macSalt = nullptr;
  const ASN1_INTEGER* macIter = nullptr;
  PKCS12_get0_mac(nullptr, &macAlg, &macSalt, &macIter, p12);
  EXPECT_EQ(OBJ_obj2nid(macAlg->algorithm), NID_sha256);
  EXPECT_EQ(ASN1_STRING_length(macSalt), 16);
  EXPECT_EQ(ASN1_INTEGER_get(macIter), 2048);
  EXPECT_EQ(PKCS12_verify_mac(p12, pw.c_str(), static_cast<int>(pw.size())), 1);

  // The order is part of the profile: the encrypted part with the certificate comes first, then a
  // plain data part whose key bag carries its own encryption.
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  ASSERT_EQ(sk_PKCS7_num(safes), 2);
  PKCS7* first = sk_PKCS7_value(safes, 0);
  PKCS7* second = sk_PKCS7_value(safes, 1);
  ASSERT_EQ(OBJ_obj2nid(first->type), NID_pkcs7_encrypted);
  ASSERT_EQ(OBJ_obj2nid(second->type), NID_pkcs7_data);

  // Both bags must carry the SHA-1 of the certificate's DER as localKeyID. That shared value is
  // how a reader pairs the key with its certificate.
  std::string sha1 = crypto::SHA1(g->Cert.DER());
  PbesFacts certEnc = pbesFacts(first->d.encrypted->enc_data->algorithm);
  STACK_OF(PKCS12_SAFEBAG)* certBags = PKCS12_unpack_p7encdata(first, pw.c_str(), static_cast<int>(pw.size()));
  ASSERT_NE(certBags, nullptr);
  ASSERT_EQ(sk_PKCS12_SAFEBAG_num(certBags), 1);
  const PKCS12_SAFEBAG* certBag = sk_PKCS12_SAFEBAG_value(certBags, 0);
  EXPECT_EQ(PKCS12_SAFEBAG_get_nid(certBag), NID_certBag);
  EXPECT_EQ(PKCS12_SAFEBAG_get_bag_nid(certBag), NID_x509Certificate);
  EXPECT_EQ(localKeyID(certBag), sha1);
  // Together with the count of one in localKeyID, this shows that the key identifier is the only
  // attribute on the certificate bag.
  EXPECT_EQ(PKCS12_get_attr_gen(PKCS12_SAFEBAG_get0_attrs(certBag), NID_friendlyName), nullptr);

  // No password is needed here, because only the bag inside this part is encrypted. The algorithm
  // is then read from the shrouded key without decrypting it.
  STACK_OF(PKCS12_SAFEBAG)* keyBags = PKCS12_unpack_p7data(second);
  ASSERT_NE(keyBags, nullptr);
  ASSERT_EQ(sk_PKCS12_SAFEBAG_num(keyBags), 1);
  const PKCS12_SAFEBAG* keyBag = sk_PKCS12_SAFEBAG_value(keyBags, 0);
  EXPECT_EQ(PKCS12_SAFEBAG_get_nid(keyBag), NID_pkcs8ShroudedKeyBag);
  EXPECT_EQ(localKeyID(keyBag), sha1);
  const X509_ALGOR* keyAlg = nullptr;
  X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(keyBag), &keyAlg, nullptr);
  PbesFacts keyEnc = pbesFacts(keyAlg);

  // Both encryptions must use the same settings. keyLength has to be absent, as AES-256 already
  // fixes the size of the derived key.
  for (const PbesFacts* f : {&certEnc, &keyEnc}) {
    EXPECT_EQ(f->salt.size(), 16u);
    EXPECT_EQ(f->iv.size(), 16u);
    EXPECT_EQ(f->iter, 2048);
    EXPECT_EQ(f->prf, NID_hmacWithSHA256);
    EXPECT_EQ(f->cipher, NID_aes_256_cbc);
    EXPECT_FALSE(f->keyLength);
  }
  // The two encryptions and the MAC each need a salt of their own. A salt reused under the same
  // password and settings would derive the same key again.
  EXPECT_NE(certEnc.salt, keyEnc.salt);
  EXPECT_NE(certEnc.iv, keyEnc.iv);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(macSalt->data), 16), certEnc.salt);

  sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  // PFX version 3.
  EXPECT_EQ(g->P12[4], '\x02');  // INTEGER tag right after the outer header
  // Freed last, since the MAC pointers taken earlier refer to memory that p12 owns.
  PKCS12_free(p12);
}

// Every random input of one file: the MAC salt and the salt and IV of the
// certificate content and of the key.
struct FileRandoms {
  // macDigest is a computed value, not a random input. It is kept because a new salt or changed
  // content must show up in it.
  std::string macSalt, macDigest, certSalt, certIV, keySalt, keyIV;
};

// Needs no password, because salts and IVs stand in clear next to the data they protect. If the
// structure is not as expected, the remaining strings stay empty, and two such results compare
// equal, so the caller's inequality checks fail too.
FileRandoms fileRandoms(const std::string& der) {
  FileRandoms r;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(p12, nullptr);
  if (!p12) return r;
  const ASN1_OCTET_STRING* macSalt = nullptr;
  const ASN1_OCTET_STRING* macDigest = nullptr;
  PKCS12_get0_mac(&macDigest, nullptr, &macSalt, nullptr, p12);
  r.macSalt.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(macSalt)), ASN1_STRING_length(macSalt));
  r.macDigest.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(macDigest)),
                     ASN1_STRING_length(macDigest));
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  EXPECT_EQ(sk_PKCS7_num(safes), 2);
  // EXPECT does not stop the function, so the count is tested again before the parts are indexed.
  if (sk_PKCS7_num(safes) == 2) {
    PbesFacts cert = pbesFacts(sk_PKCS7_value(safes, 0)->d.encrypted->enc_data->algorithm);
    r.certSalt = cert.salt;
    r.certIV = cert.iv;
    STACK_OF(PKCS12_SAFEBAG)* keyBags = PKCS12_unpack_p7data(sk_PKCS7_value(safes, 1));
    EXPECT_EQ(sk_PKCS12_SAFEBAG_num(keyBags), 1);
    if (sk_PKCS12_SAFEBAG_num(keyBags) == 1) {
      const X509_ALGOR* keyAlg = nullptr;
      X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(sk_PKCS12_SAFEBAG_value(keyBags, 0)), &keyAlg, nullptr);
      PbesFacts key = pbesFacts(keyAlg);
      r.keySalt = key.salt;
      r.keyIV = key.iv;
    }
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  return r;
}

TEST(P12WriteStructure, TwoFilesForSameInputsDiffer) {
  auto a = GenerateP12("Same", "Same", "pw", 1);
  auto b = GenerateP12("Same", "Same", "pw", 1);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->P12, b->P12);
  EXPECT_NE(SerialHex(a->Cert), SerialHex(b->Cert));
  EXPECT_FALSE(a->Key.SamePublic(b->Key));

  // The same key and certificate written twice still differ in every salt
  // and IV, and so in the MAC.
  auto again1 = WritePKCS12(a->Key, a->Cert, "pw");
  auto again2 = WritePKCS12(a->Key, a->Cert, "pw");
  ASSERT_TRUE(again1.ok() && again2.ok());
  // The first pair comes from two full generations with different keys. The second pair has the
  // same key and certificate, so any difference there comes from the writer alone.
  for (const auto& [x, y] : {std::pair{a->P12, b->P12}, std::pair{*again1, *again2}}) {
    FileRandoms rx = fileRandoms(x), ry = fileRandoms(y);
    EXPECT_EQ(rx.macSalt.size(), 16u);
    EXPECT_NE(rx.macSalt, ry.macSalt);
    EXPECT_NE(rx.macDigest, ry.macDigest);
    EXPECT_NE(rx.certSalt, ry.certSalt);
    EXPECT_NE(rx.certIV, ry.certIV);
    EXPECT_NE(rx.keySalt, ry.keySalt);
    EXPECT_NE(rx.keyIV, ry.keyIV);
  }
}

// --- the self-signed certificate ------------------------------------------------------

TEST(SelfSigned, KeySizeIsSettled) {
  // Of the sizes tried, only 4096 is kept. 3072 goes down to 2048 and is not rounded up, while 0
  // and 1024 are raised to it.
  struct Case {
    int asked, got;
  } cases[] = {{1024, 2048}, {3072, 2048}, {0, 2048}, {2048, 2048}, {4096, 4096}};
  for (const auto& c : cases) {
    auto g = GenerateP12Bits("Bits", "", "pw", 1, c.asked);
    ASSERT_TRUE(g.ok()) << g.error().message();
    EXPECT_EQ(g->Key.bits(), c.got) << "asked " << c.asked;
    EXPECT_EQ(g->Key.type(), crypto::KeyType::RSA);
    EXPECT_EQ(InspectCert(g->Cert).KeyBits, c.got);
  }
}

TEST(SelfSigned, ValidityFromOneHourBeforeToCalendarYearsAfter) {
  struct Case {
    int years, expectYears;
  } cases[] = {{0, 1}, {-3, 1}, {1, 1}, {3, 3}};
  for (const auto& c : cases) {
    // The clock is read before and after generation, so the start of validity can be bounded
    // without knowing the exact moment used. Certificate times hold whole seconds, hence the
    // comparison in Unix seconds.
    base::Time before = base::Time::Unix(base::Time::Now().UnixSeconds());
    auto g = GenerateP12("Validity", "", "pw", c.years);
    base::Time after = base::Time::Now();
    ASSERT_TRUE(g.ok());
    P12Info info = InspectCert(g->Cert);
    int64_t nb = info.NotBefore.UnixSeconds();
    EXPECT_GE(nb, before.UnixSeconds() - 3600);
    EXPECT_LE(nb, after.UnixSeconds() - 3600);
    // Not after is the same moment as not before + 1h, shifted by calendar years.
    base::Time start = base::Time::Unix(nb + 3600);
    EXPECT_EQ(info.NotAfter.UnixSeconds(), start.AddDate(c.expectYears, 0, 0).UnixSeconds())
        << "years " << c.years;
  }
}

// Fixed clocks make the edge cases repeatable. One year after 29 February 2028 has no such day and
// rolls over to 1 March 2029, while four years later the day exists. Going back an hour from 00:30
// on 1 January crosses into the previous year. With a two-hour offset, 08:00 local is 06:00 UTC,
// so validity starts at 05:00Z.
TEST(SelfSigned, ValidityWindowCalendarRules) {
  struct Case {
    base::Time now;
    int years;
    std::string notBefore, notAfter;
  } cases[] = {
      {base::Time::Date(2028, 2, 29, 12, 0, 0), 1, "2028-02-29T11:00:00Z", "2029-03-01T12:00:00Z"},
      {base::Time::Date(2028, 2, 29, 12, 0, 0), 4, "2028-02-29T11:00:00Z", "2032-02-29T12:00:00Z"},
      {base::Time::Date(2025, 1, 1, 0, 30, 0), 0, "2024-12-31T23:30:00Z", "2026-01-01T00:30:00Z"},
      {base::Time::Date(2025, 6, 1, 8, 0, 0, 0, 2 * 3600), -3, "2025-06-01T05:00:00Z", "2026-06-01T06:00:00Z"},
  };
  for (const auto& c : cases) {
    auto v = validityFor(c.now, c.years);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->NotBefore.Format(), c.notBefore);
    EXPECT_EQ(v->NotAfter.Format(), c.notAfter);
  }
  // 2025 plus 8000 gives the year 10025, beyond the four-digit years that certificate times can
  // hold.
  EXPECT_FALSE(validityFor(base::Time::Date(2025, 1, 1, 0, 0, 0), 8000).ok());
  EXPECT_FALSE(validityFor(base::Time::Date(2025, 1, 1, 0, 0, 0), 2000000000).ok());
  auto g = GenerateP12("Long", "", "pw", 2000000000);
  ASSERT_FALSE(g.ok());
  EXPECT_NE(g.error().message().find("too long"), std::string::npos);
}

TEST(SelfSigned, NameStringTypes) {
  // A three-letter country and non-ASCII names are written as given.
  auto g = GenerateP12WithSubject("pw", 1, 2048, "Zoë 证书", "", "Org_1", "", "", "usa");
  ASSERT_TRUE(g.ok()) << g.error().message();
  P12Info info = InspectCert(g->Cert);
  // The country alone changes on the way: `usa` is read back in capitals.
  EXPECT_EQ(info.Country, "USA");
  EXPECT_EQ(info.CommonName, "Zoë 证书");
  EXPECT_EQ(info.Organization, "Org_1");
  // The explicit length 5 covers `bad`, the space and the byte 0xFF. That byte never occurs in
  // valid UTF-8, so generation must fail.
  auto bad = GenerateP12(std::string("bad \xff", 5), "", "pw", 1);
  EXPECT_FALSE(bad.ok());
}

TEST(SelfSigned, SubjectOrderTrimmingAndOmissions) {
  // After the password, years and bits, the arguments run from common name through unit,
  // organization, city and state to country.
  auto g = GenerateP12WithSubject("pw", 1, 2048, "  Jane Doe ", " Team ", " Org ", " Paris ", " IDF ", " us ");
  ASSERT_TRUE(g.ok());
  P12Info info = InspectCert(g->Cert);
  // RFC 2253 lists the last encoded name first: encoding order is C ST L O OU CN.
  EXPECT_EQ(info.SubjectDN, "CN=Jane Doe,OU=Team,O=Org,L=Paris,ST=IDF,C=US");
  EXPECT_EQ(info.Country, "US");

  // Fields that are blank after trimming are left out, not encoded as empty strings. Even with all
  // of them blank, generation succeeds with an empty subject.
  auto blanks = GenerateP12WithSubject("pw", 1, 2048, "  ", "", "   ", "", "", "");
  ASSERT_TRUE(blanks.ok());
  EXPECT_EQ(InspectCert(blanks->Cert).SubjectDN, "");
  auto noOrg = GenerateP12("Only CN", "  ", "pw", 1);
  ASSERT_TRUE(noOrg.ok());
  EXPECT_EQ(InspectCert(noOrg->Cert).SubjectDN, "CN=Only CN");
}

TEST(SelfSigned, SelfIssuedCodeSigningCertificate) {
  auto g = GenerateP12("Signer", "Org", "pw", 1);
  ASSERT_TRUE(g.ok());
  X509* x = g->Cert.native();
  // X509_NAME_cmp works on a normalized form that ignores differences in case and spacing, so the
  // encoded bytes are compared as well. i2d allocates each buffer because the pointers start as
  // null, and the caller has to free them.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  unsigned char *s = nullptr, *i = nullptr;
  int sl = i2d_X509_NAME(X509_get_subject_name(x), &s);
  int il = i2d_X509_NAME(X509_get_issuer_name(x), &i);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s), sl), std::string(reinterpret_cast<char*>(i), il));
  OPENSSL_free(s);
  OPENSSL_free(i);
  // Verifying with the certificate's own public key proves that it is really self-signed, which
  // matching names alone would not show.
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
  EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
  // The version field counts from zero, so 2 stands for X.509 v3.
  EXPECT_EQ(X509_get_version(x), 2);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_CODE_SIGN));
  EXPECT_EQ(X509_check_ca(x), 0);
  int crit = 0;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, &crit, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_FALSE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  // The flag check above only sees purposes that OpenSSL recognizes. Counting the entries rules
  // out an additional unknown one.
  EXPECT_EQ(sk_ASN1_OBJECT_num(eku), 1);
  EXTENDED_KEY_USAGE_free(eku);
  // Serial below 2^128: at most 32 hex digits.
  EXPECT_LE(SerialHex(g->Cert).size(), 32u);
  // The returned certificate is the one in the file.
  auto d = decodeP12(g->P12, "pw");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Cert.DER(), g->Cert.DER());
  EXPECT_TRUE(d->Key.SamePublic(g->Key));
}

// The environment belongs to the whole process, so the variables are cleared first, to keep the
// caller's shell from deciding the result.
TEST(Settings, PasswordsAndOverrides) {
  unsetenv("VELLUMAR_P12_PASSWORD");
  unsetenv("BRINDLECART_P12_PASSWORD");
  unsetenv("VELLUMAR_P12_LEGACY_PASSWORD");
  unsetenv("BRINDLECART_P12_LEGACY_PASSWORD");
  EXPECT_EQ(DefaultP12Password(), "quorbend");
  EXPECT_EQ(LegacyP12Password(), "kestrimavel");
  setenv("BRINDLECART_P12_PASSWORD", "older", 1);
  EXPECT_EQ(DefaultP12Password(), "older");
  // With both names set, the VELLUMAR_ one wins over the BRINDLECART_ one, and surrounding spaces
  // are trimmed.
  setenv("VELLUMAR_P12_PASSWORD", " newer ", 1);
  EXPECT_EQ(DefaultP12Password(), "newer");
  setenv("VELLUMAR_P12_LEGACY_PASSWORD", "legacy2", 1);
  EXPECT_EQ(LegacyP12Password(), "legacy2");
  // Removes the overrides again, so that tests running later in this process see the defaults.
  unsetenv("VELLUMAR_P12_PASSWORD");
  unsetenv("BRINDLECART_P12_PASSWORD");
  unsetenv("VELLUMAR_P12_LEGACY_PASSWORD");
}

}  // namespace
}  // namespace vellumar::certutil
