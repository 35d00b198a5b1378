#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "certutil/certutil.h"
#include "certutil/certutil_testutil.h"
#include "testutil/shell.h"

namespace vellumar::certutil {
namespace {

using testing::CommandResult;
using testing::RunCommand;

// Files made by the openssl tool once for the whole suite: a CA pair, a
// second CA, an issued leaf, and PKCS#12 exports of many kinds.
class P12Read : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_POSIX_SHELL(); }
  static void SetUpTestSuite() {
    dir_ = new std::string(testutil::NewTestDir("p12read"));
    SKIP_WITHOUT_POSIX_SHELL();  // the files come from the openssl tool through sh
    const char* script =
        "set -e\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj '/CN=Test CA' -days 2\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca2.key -out ca2.pem -subj '/CN=Second CA' -days 2\n"
        "cat ca.pem ca2.pem > chain.pem\n"
        "openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=Leaf Cert/OU=A1B2C3D4E5'\n"
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2\n"
        "openssl x509 -in leaf.pem -outform DER -out leaf.der\n"
        "X='openssl pkcs12 -export -inkey leaf.key -in leaf.pem'\n"
        "$X -passout pass:pw -out modern.p12\n"
        "$X -legacy -passout pass:pw -out legacy.p12\n"
        "$X -certfile chain.pem -passout pass:pw -out chain.p12\n"
        "$X -passout pass: -out empty.p12\n"
        "$X -certpbe AES-128-CBC -keypbe AES-192-CBC -macalg sha512 -passout pass:pw -out aes.p12\n"
        "$X -certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES -macalg sha1 -passout pass:pw -out des3.p12\n"
        "$X -legacy -certpbe PBE-SHA1-RC2-128 -keypbe PBE-SHA1-RC2-40 -passout pass:pw -out rc2.p12\n"
        "$X -certpbe NONE -keypbe NONE -passout pass:pw -out plain.p12\n"
        "$X -nomac -passout pass: -out nomac.p12\n"
        "$X -nokeys -passout pass:pw -out nokey.p12\n"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -out ec.pem -subj '/CN=EC' -days 2\n"
        "openssl pkcs12 -export -inkey ec.key -in ec.pem -passout pass:pw -out ec.p12\n"
        "openssl req -x509 -newkey ed25519 -nodes -keyout ed.key -out ed.pem -subj '/CN=Ed' -days 2\n"
        "openssl pkcs12 -export -inkey ed.key -in ed.pem -passout pass:pw -out ed.p12\n";
    std::ofstream(*dir_ + "/make.sh") << script;
    CommandResult r = RunCommand("cd '" + *dir_ + "' && sh make.sh");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
  }
  static std::string File(const std::string& name) {
    std::ifstream f(*dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static std::string* dir_;
};
std::string* P12Read::dir_ = nullptr;

TEST_F(P12Read, OpensFilesOfCommonTools) {
  struct Case {
    const char* file;
    const char* password;
  } cases[] = {
      {"modern.p12", "pw"}, {"legacy.p12", "pw"}, {"chain.p12", "pw"},  {"empty.p12", ""},
      {"aes.p12", "pw"},    {"des3.p12", "pw"},   {"rc2.p12", "pw"},    {"plain.p12", "pw"},
      {"nomac.p12", ""},
  };
  std::string leaf = File("leaf.der");
  ASSERT_FALSE(leaf.empty());
  for (const auto& c : cases) {
    auto d = decodeP12(File(c.file), c.password);
    ASSERT_TRUE(d.ok()) << c.file << ": " << d.error().message();
    EXPECT_EQ(d->Cert.DER(), leaf) << c.file << " must yield the leaf, not a CA";
    EXPECT_TRUE(keyMatchesCert(d->Key, d->Cert)) << c.file;
  }
}

TEST_F(P12Read, WrongPasswordIsToldApartFromDamage) {
  for (const char* file : {"modern.p12", "legacy.p12", "chain.p12", "empty.p12"}) {
    auto d = decodeP12(File(file), "not-the-password");
    ASSERT_FALSE(d.ok()) << file;
    EXPECT_TRUE(base::Is(d.error(), ErrIncorrectPassword)) << file << ": " << d.error().message();
    EXPECT_TRUE(base::HasPrefix(d.error().message(), "decode p12: ")) << d.error().message();
  }
  std::string good = File("modern.p12");
  struct Case {
    const char* name;
    std::string data;
  } damaged[] = {
      {"empty", ""},
      {"garbage", std::string(300, '\x5a')},
      {"truncated", good.substr(0, good.size() / 2)},
      {"trailing", good + "xx"},
      {"certificate instead", File("leaf.der")},
  };
  for (const auto& c : damaged) {
    auto d = decodeP12(c.data, "pw");
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_FALSE(base::Is(d.error(), ErrIncorrectPassword)) << c.name << ": " << d.error().message();
    EXPECT_TRUE(base::HasPrefix(d.error().message(), "decode p12: ")) << d.error().message();
  }
}

TEST_F(P12Read, FilesWithoutKeyOrMacRules) {
  auto noKey = decodeP12(File("nokey.p12"), "pw");
  ASSERT_FALSE(noKey.ok());
  // The single-certificate reading, tried second, gives the message.
  EXPECT_EQ(noKey.error().message(), "decode p12: pkcs12: expected exactly two safe bags, found 1");
  EXPECT_FALSE(base::Is(noKey.error(), ErrIncorrectPassword));
  // Without a MAC only the empty password is accepted.
  auto nomac = decodeP12(File("nomac.p12"), "pw");
  ASSERT_FALSE(nomac.ok());
  EXPECT_NE(nomac.error().message().find("no MAC"), std::string::npos) << nomac.error().message();
}

TEST_F(P12Read, KeyKindsAndKeyMatching) {
  auto ec = ParseP12(File("ec.p12"), "pw");
  ASSERT_TRUE(ec.ok()) << ec.error().message();
  EXPECT_EQ(ec->KeyAlgorithm, "ECDSA");
  EXPECT_EQ(ec->KeyBits, 256);
  EXPECT_EQ(ec->KeyExponent, 0);
  EXPECT_TRUE(ec->HasPrivate);
  EXPECT_TRUE(ec->KeyMatched);

  // Ed25519 keys are read but never reported as matching.
  auto ed = ParseP12(File("ed.p12"), "pw");
  ASSERT_TRUE(ed.ok()) << ed.error().message();
  EXPECT_EQ(ed->KeyAlgorithm, "Ed25519");
  EXPECT_EQ(ed->KeyBits, 256);
  EXPECT_TRUE(ed->HasPrivate);
  EXPECT_FALSE(ed->KeyMatched);
  EXPECT_TRUE(base::HasPrefix(ed->PrivateKeyPEM, "-----BEGIN PRIVATE KEY-----\n"));

  auto leafKey = crypto::Key::ParsePrivate(File("leaf.key"));
  auto caKey = crypto::Key::ParsePrivate(File("ca.key"));
  auto ecKey = crypto::Key::ParsePrivate(File("ec.key"));
  auto edKey = crypto::Key::ParsePrivate(File("ed.key"));
  auto leaf = crypto::Certificate::Parse(File("leaf.pem"));
  auto ecCert = crypto::Certificate::Parse(File("ec.pem"));
  auto edCert = crypto::Certificate::Parse(File("ed.pem"));
  ASSERT_TRUE(leafKey.ok() && caKey.ok() && ecKey.ok() && edKey.ok() && leaf.ok() && ecCert.ok() && edCert.ok());
  struct Case {
    const char* name;
    const crypto::Key& key;
    const crypto::Certificate& cert;
    bool match;
  } cases[] = {
      {"rsa same", *leafKey, *leaf, true},    {"rsa other", *caKey, *leaf, false},
      {"ec same", *ecKey, *ecCert, true},     {"ec vs rsa cert", *ecKey, *leaf, false},
      {"rsa vs ec cert", *leafKey, *ecCert, false}, {"ed25519", *edKey, *edCert, false},
  };
  for (const auto& c : cases) EXPECT_EQ(keyMatchesCert(c.key, c.cert), c.match) << c.name;
  EXPECT_FALSE(keyMatchesCert(crypto::Key(), *leaf));
}

TEST_F(P12Read, CSRVerifiesAndIssuedCertificateIsPacked) {
  auto csr = GenerateCSR("  Req Name  ", " ");
  ASSERT_TRUE(csr.ok()) << csr.error().message();
  EXPECT_TRUE(base::HasPrefix(csr->PEM, "-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_EQ(csr->Key.bits(), 2048);
  std::ofstream(*dir_ + "/r.csr") << csr->PEM;
  auto verify = RunCommand("cd '" + *dir_ + "' && openssl req -verify -noout -subject -nameopt RFC2253 -in r.csr");
  ASSERT_EQ(verify.status, 0) << verify.output;
  EXPECT_NE(verify.output.find("verify OK"), std::string::npos) << verify.output;
  EXPECT_NE(verify.output.find("subject=CN=Req Name\n"), std::string::npos) << verify.output;

  auto withOrg = GenerateCSR("Name", " Org ");
  ASSERT_TRUE(withOrg.ok());
  std::ofstream(*dir_ + "/o.csr") << withOrg->PEM;
  auto subj = RunCommand("cd '" + *dir_ + "' && openssl req -verify -noout -subject -nameopt RFC2253 -in o.csr");
  EXPECT_NE(subj.output.find("subject=CN=Name,O=Org\n"), std::string::npos) << subj.output;

  // Apple's part played by the test CA.
  auto issue = RunCommand("cd '" + *dir_ +
                          "' && openssl x509 -req -in r.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                          "-days 2 -outform DER -out issued.der");
  ASSERT_EQ(issue.status, 0) << issue.output;
  std::string der = File("issued.der");
  auto packed = P12FromKeyAndCert(csr->Key, der, "issued-pw");
  ASSERT_TRUE(packed.ok()) << packed.error().message();
  EXPECT_EQ(packed->Cert.DER(), der);
  auto back = decodeP12(packed->P12, "issued-pw");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Cert.DER(), der);
  EXPECT_TRUE(back->Key.SamePublic(csr->Key));

  auto mismatch = P12FromKeyAndCert(withOrg->Key, der, "pw");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "issued certificate does not match generated private key");
  auto garbage = P12FromKeyAndCert(csr->Key, "not der", "pw");
  ASSERT_FALSE(garbage.ok());
  EXPECT_TRUE(base::HasPrefix(garbage.error().message(), "parse issued certificate: "));
}

std::string encodeP12(PKCS12* p12) {
  unsigned char* buf = nullptr;
  int n = i2d_PKCS12(p12, &buf);
  std::string out(reinterpret_cast<char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(buf);
  return out;
}

TEST(P12ReadCrafted, EmptyPasswordKeyedAsNoBytes) {
  auto g = GenerateP12("NoBytes", "", "x", 1);
  ASSERT_TRUE(g.ok());
  // A null password keys the MAC from no bytes at all, as some tools do.
  PKCS12* p12 = PKCS12_create(nullptr, nullptr, g->Key.native(), g->Cert.native(), nullptr,
                              NID_aes_256_cbc, NID_aes_256_cbc, 2048, 2048, 0);
  ASSERT_NE(p12, nullptr);
  std::string data = encodeP12(p12);
  PKCS12_free(p12);
  auto d = decodeP12(data, "");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->Cert.DER(), g->Cert.DER());
  EXPECT_TRUE(base::Is(decodeP12(data, "x").error(), ErrIncorrectPassword));
}

// A key and a second bag that is no certificate: the single-certificate
// reading finds its two bags but no certificate.
TEST(P12ReadCrafted, KeyWithoutCertificateIsNotFound) {
  auto g = GenerateP12("NoCert", "", "pw", 1);
  ASSERT_TRUE(g.ok());
  STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
  ASSERT_NE(PKCS12_add_key(&bags, g->Key.native(), 0, 2048, NID_aes_256_cbc, "pw"), nullptr);
  const unsigned char secret[] = "not a certificate";
  ASSERT_NE(PKCS12_add_secret(&bags, NID_pkcs7_data, secret, sizeof secret - 1), nullptr);
  STACK_OF(PKCS7)* safes = nullptr;
  ASSERT_NE(PKCS12_add_safe(&safes, bags, -1, 0, nullptr), 0);
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  ASSERT_NE(p12, nullptr);
  ASSERT_EQ(PKCS12_set_mac(p12, "pw", 2, nullptr, 0, 2048, EVP_sha256()), 1);
  std::string data = encodeP12(p12);
  PKCS12_free(p12);

  auto d = decodeP12(data, "pw");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "decode p12: certificate not found");
  EXPECT_FALSE(base::Is(d.error(), ErrIncorrectPassword));
  EXPECT_FALSE(ParseP12(data, "pw").ok());
  EXPECT_FALSE(ExportP12Key(data, "pw", "private").ok());
}

// A file whose key bag is under PBES2 with the given PRF and cipher, whose
// certificate content is under PBES2 with the given cipher, with the given
// MAC digest.
std::string craftPBES2(const GeneratedP12& g, int prf, const EVP_CIPHER* cipher, int certCipher,
                       const EVP_MD* mac, const std::string& pw) {
  const int pwlen = static_cast<int>(pw.size());
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(g.Key.native());
  X509_ALGOR* alg = PKCS5_pbe2_set_iv(cipher, 2048, nullptr, 0, nullptr, prf);
  X509_SIG* sig = p8 && alg ? PKCS8_set0_pbe(pw.c_str(), pwlen, p8, alg) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!sig) {
    X509_ALGOR_free(alg);
    return {};
  }
  STACK_OF(PKCS12_SAFEBAG)* keyBags = sk_PKCS12_SAFEBAG_new_null();
  sk_PKCS12_SAFEBAG_push(keyBags, PKCS12_SAFEBAG_create0_pkcs8(sig));
  STACK_OF(PKCS12_SAFEBAG)* certBags = sk_PKCS12_SAFEBAG_new_null();
  sk_PKCS12_SAFEBAG_push(certBags, PKCS12_SAFEBAG_create_cert(g.Cert.native()));
  STACK_OF(PKCS7)* safes = nullptr;
  PKCS12_add_safe(&safes, certBags, certCipher, 2048, pw.c_str());
  PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr);
  sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  if (!p12) return {};
  std::string out;
  if (PKCS12_set_mac(p12, pw.c_str(), pwlen, nullptr, 0, 2048, mac) == 1) out = encodeP12(p12);
  PKCS12_free(p12);
  return out;
}

// The PBES2 and MAC variants that other tools and Apple's services write.
TEST(P12ReadCrafted, PBES2VariantsOpen) {
  auto g = GenerateP12("Variants", "", "x", 1);
  ASSERT_TRUE(g.ok());
  struct Case {
    const char* name;
    int prf;
    const EVP_CIPHER* cipher;
    int certCipher;
    const EVP_MD* mac;
  } cases[] = {
      // HMAC-SHA-1 is the PRF left unnamed in the parameters.
      {"sha1 prf, aes-128, sha1 mac", NID_hmacWithSHA1, EVP_aes_128_cbc(), NID_aes_128_cbc, EVP_sha1()},
      {"sha512 prf, aes-192, sha512 mac", NID_hmacWithSHA512, EVP_aes_192_cbc(), NID_aes_192_cbc, EVP_sha512()},
      {"sha256 prf, aes-256, sha256 mac", NID_hmacWithSHA256, EVP_aes_256_cbc(), NID_aes_256_cbc, EVP_sha256()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = craftPBES2(*g, c.prf, c.cipher, c.certCipher, c.mac, "variant pw");
    ASSERT_FALSE(data.empty());
    auto d = decodeP12(data, "variant pw");
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->Cert.DER(), g->Cert.DER());
    EXPECT_TRUE(d->Key.SamePublic(g->Key));
    EXPECT_TRUE(base::Is(decodeP12(data, "other").error(), ErrIncorrectPassword));
  }
}

TEST(P12ReadCrafted, HostileIterationCountIsRefusedBeforeWork) {
  auto g = GenerateP12("Iter", "", "pw", 1);
  ASSERT_TRUE(g.ok());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(g->P12.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(g->P12.size()));
  ASSERT_NE(p12, nullptr);
  const ASN1_INTEGER* iter = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12);
  ASSERT_NE(iter, nullptr);
  ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(iter), 2000000000L);
  std::string data = encodeP12(p12);
  PKCS12_free(p12);
  auto d = decodeP12(data, "pw");
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().message().find("iteration count"), std::string::npos) << d.error().message();
  EXPECT_FALSE(base::Is(d.error(), ErrIncorrectPassword));
}

TEST(P12Parse, GeneratedFileDescribesKey) {
  auto g = GenerateP12("Parse Me", "Org", "pw", 1);
  ASSERT_TRUE(g.ok());
  auto info = ParseP12(g->P12, "pw");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_TRUE(info->HasPrivate);
  EXPECT_TRUE(info->KeyMatched);
  EXPECT_TRUE(base::HasPrefix(info->PrivateKeyPEM, "-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(base::HasSuffix(info->PrivateKeyPEM, "-----END PRIVATE KEY-----\n"));
  EXPECT_EQ(info->CommonName, "Parse Me");
  EXPECT_EQ(info->SHA1, FingerprintSHA1(g->Cert.DER()));
  auto wrong = ParseP12(g->P12, "nope");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(base::Is(wrong.error(), ErrIncorrectPassword));
}

TEST(P12Export, KindsAndFileNames) {
  auto g = GenerateP12("Apple Distribution: A/B (X)", "", "pw", 1);
  ASSERT_TRUE(g.ok());
  struct Case {
    const char* kind;
    const char* file;
    const char* pemType;
  } cases[] = {
      {" Public ", "Apple_Distribution__A_B_(X).public.pem", "PUBLIC KEY"},
      {"", "Apple_Distribution__A_B_(X).public.pem", "PUBLIC KEY"},
      {"PRIVATE", "Apple_Distribution__A_B_(X).private.pem", "PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    auto e = ExportP12Key(g->P12, "pw", c.kind);
    ASSERT_TRUE(e.ok()) << c.kind << ": " << e.error().message();
    EXPECT_EQ(e->FileName, c.file);
    EXPECT_TRUE(base::HasPrefix(e->PEM, std::string("-----BEGIN ") + c.pemType + "-----\n")) << e->PEM;
  }
  auto pub = ExportP12Key(g->P12, "pw", "public");
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(pub->PEM, PublicKeyPEM(g->Cert));
  // The message shows the kind exactly as given, before trimming and case folding.
  struct Bad {
    const char* kind;
    const char* message;
  } bad[] = {
      {"both", "unsupported key kind \"both\", expected public or private"},
      {" Both\t", "unsupported key kind \" Both\\t\", expected public or private"},
      {"pub", "unsupported key kind \"pub\", expected public or private"},
  };
  for (const auto& c : bad) {
    auto e = ExportP12Key(g->P12, "pw", c.kind);
    ASSERT_FALSE(e.ok()) << c.kind;
    EXPECT_EQ(e.error().message(), c.message);
  }
  auto wrong = ExportP12Key(g->P12, "bad", "public");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(base::Is(wrong.error(), ErrIncorrectPassword));

  auto noName = GenerateP12("", "Org", "pw", 1);
  ASSERT_TRUE(noName.ok());
  auto e = ExportP12Key(noName->P12, "pw", "public");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->FileName, "certificate.public.pem");
}

TEST(P12Export, SanitizeFileName) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a/b\\c:d e  ", "a_b_c_d_e"},
      {std::string("x\0y", 3), "xy"},
      {"tab\tinside", "tab\tinside"},
      {"Zoë 证书", "Zoë_证书"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeFileName(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vellumar::certutil

namespace vellumar::certutil {
namespace {

// The operations keep no state: many threads at once each get their own
// consistent results.
TEST(Concurrency, ParallelGenerateAndDecode) {
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &good] {
      std::string pw = "pw" + std::to_string(i);
      auto g = GenerateP12("Thread " + std::to_string(i), "", pw, 1);
      if (!g.ok()) return;
      auto d = decodeP12(g->P12, pw);
      auto w = decodeP12(g->P12, "other");
      if (d.ok() && d->Cert.DER() == g->Cert.DER() && !w.ok() && base::Is(w.error(), ErrIncorrectPassword) &&
          InspectCert(d->Cert).CommonName == "Thread " + std::to_string(i))
        ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads);
}

}  // namespace
}  // namespace vellumar::certutil
