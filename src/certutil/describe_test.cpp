#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/strings.h"
#include "certutil/certutil.h"
#include "certutil/describe.h"
#include "certutil/certutil_testutil.h"
#include "json/record.h"

namespace vellumar::certutil {
namespace {

struct Attr {
  const char* type;  // short name or dotted OID
  std::string value;
  bool sameRDN = false;  // joins the previous attribute's RDN
};

// A certificate with exactly the given subject, serial and validity,
// self-signed by key.
crypto::Certificate MakeCert(const std::vector<Attr>& subject, const crypto::Key& key,
                             const char* serialDec, base::Time notBefore, base::Time notAfter,
                             const char* issuerCN = "Issuer CA") {
  X509* x = X509_new();
  X509_set_version(x, 2);
  BIGNUM* bn = nullptr;
  BN_dec2bn(&bn, serialDec);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_NAME* name = X509_NAME_new();
  for (const auto& a : subject)
    EXPECT_EQ(X509_NAME_add_entry_by_txt(name, a.type, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(a.value.data()),
                                         static_cast<int>(a.value.size()), -1, a.sameRDN ? -1 : 0),
              1)
        << a.type;
  X509_set_subject_name(x, name);
  X509_NAME_free(name);
  X509_NAME* issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(issuerCN),
                             -1, -1, 0);
  X509_set_issuer_name(x, issuer);
  X509_NAME_free(issuer);
  // Set from text: Windows' gmtime stops at year 3000, and these reach 9999.
  auto asn1 = [](base::Time t) {
    std::string s = t.UTC().Format();  // whole seconds here: 9999-12-31T23:59:59Z
    std::erase_if(s, [](char c) { return c == '-' || c == ':' || c == 'T'; });
    return s;
  };
  ASN1_TIME_set_string_X509(X509_getm_notBefore(x), asn1(notBefore).c_str());
  ASN1_TIME_set_string_X509(X509_getm_notAfter(x), asn1(notAfter).c_str());
  X509_set_pubkey(x, key.native());
  const EVP_MD* md = key.type() == crypto::KeyType::Ed25519 ? nullptr : EVP_sha256();
  EXPECT_GT(X509_sign(x, key.native(), md), 0);
  return crypto::Certificate::Adopt(x);
}

const base::Time kStart = base::Time::Date(2025, 1, 2, 3, 4, 5);
const base::Time kEnd = base::Time::Date(2026, 1, 2, 3, 4, 5);

class Describe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ec_ = new crypto::Key(crypto::Key::GenerateEC("P-256").value());
  }
  static void TearDownTestSuite() { delete ec_; }
  static crypto::Key* ec_;
};
crypto::Key* Describe::ec_ = nullptr;

TEST_F(Describe, TeamIDOrgUnitAndNameParts) {
  struct Case {
    std::vector<Attr> subject;
    std::string team, ou, org;
  } cases[] = {
      {{{"OU", "Engineering"}, {"OU", "A1B2C3D4E5"}, {"CN", "x"}}, "A1B2C3D4E5", "Engineering", ""},
      {{{"OU", "ABCDEFGHI"}}, "", "ABCDEFGHI", ""},
      {{{"OU", "ABCDEFGHIJK"}, {"O", "Org One"}, {"O", "Org Two"}}, "", "ABCDEFGHIJK", "Org One"},
      {{{"CN", "only"}}, "", "", ""},
  };
  for (const auto& c : cases) {
    auto cert = MakeCert(c.subject, *ec_, "1", kStart, kEnd);
    P12Info info = InspectCert(cert);
    EXPECT_EQ(info.TeamID, c.team);
    EXPECT_EQ(info.OrgUnit, c.ou);
    EXPECT_EQ(info.Organization, c.org);
    CertSummary s = SummarizeCertAt(cert, kStart);
    EXPECT_EQ(s.TeamID, c.team);
    auto summaryJSON = json::Marshal(s).value();
    auto infoJSON = json::Marshal(info).value();
    EXPECT_EQ(summaryJSON.find("\"team_id\"") != std::string::npos, !c.team.empty()) << summaryJSON;
    EXPECT_NE(infoJSON.find("\"team_id\":"), std::string::npos) << infoJSON;
    if (c.org.empty()) {
      EXPECT_EQ(summaryJSON.find("\"organization\""), std::string::npos) << summaryJSON;
      EXPECT_NE(infoJSON.find("\"organization\":\"\""), std::string::npos) << infoJSON;
    }
  }
}

TEST_F(Describe, SubjectDNInRFC2253Form) {
  struct Case {
    std::vector<Attr> subject;
    std::string dn;
  } cases[] = {
      {{{"C", "US"}, {"ST", "CA"}, {"L", "Cupertino"}, {"O", "Org"}, {"OU", "Unit"}, {"CN", "Name"}},
       "CN=Name,OU=Unit,O=Org,L=Cupertino,ST=CA,C=US"},
      {{{"CN", "a,b"}, {"O", "+x;y<z>\"q\\"}}, "O=\\+x\\;y\\<z\\>\\\"q\\\\,CN=a\\,b"},
      {{{"CN", " lead#trail "}, {"OU", "#hash"}}, "OU=\\#hash,CN=\\ lead#trail\\ "},
      {{{"1.2.3.4", "xyz"}, {"CN", "n"}}, "CN=n,1.2.3.4=#0c0378797a"},
      {{{"CN", "a"}, {"OU", "b", true}, {"O", "c"}}, "O=c,CN=a+OU=b"},
      {{{"street", "1 Main"}, {"postalCode", "12345"}, {"serialNumber", "S1"}},
       "SERIALNUMBER=S1,POSTALCODE=12345,STREET=1 Main"},
  };
  for (const auto& c : cases) {
    auto cert = MakeCert(c.subject, *ec_, "1", kStart, kEnd);
    EXPECT_EQ(InspectCert(cert).SubjectDN, c.dn);
  }
}

TEST_F(Describe, SerialNumbers) {
  struct Case {
    const char* dec;
    std::string hex;
  } cases[] = {{"171", "AB"}, {"10", "A"}, {"0", "0"}, {"-5", "-5"},
               {"340282366920938463463374607431768211455", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}};
  for (const auto& c : cases) {
    auto cert = MakeCert({{"CN", "s"}}, *ec_, c.dec, kStart, kEnd);
    EXPECT_EQ(InspectCert(cert).SerialNo, c.hex) << c.dec;
  }
}

TEST_F(Describe, KeyDetailsByKind) {
  auto rsa = crypto::Key::GenerateRSA(2048).value();
  auto ed = crypto::Key::GenerateEd25519().value();
  auto p384 = crypto::Key::GenerateEC("P-384").value();
  struct Case {
    const crypto::Key* key;
    std::string alg;
    int bits;
    int64_t exp;
  } cases[] = {{&rsa, "RSA", 2048, 65537}, {ec_, "ECDSA", 256, 0}, {&p384, "ECDSA", 384, 0}, {&ed, "Ed25519", 256, 0}};
  for (const auto& c : cases) {
    auto cert = MakeCert({{"CN", "k"}}, *c.key, "1", kStart, kEnd);
    P12Info info = InspectCert(cert);
    EXPECT_EQ(info.KeyAlgorithm, c.alg);
    EXPECT_EQ(info.KeyBits, c.bits) << c.alg;
    EXPECT_EQ(info.KeyExponent, c.exp) << c.alg;
    EXPECT_TRUE(base::HasPrefix(info.PublicKeyPEM, "-----BEGIN PUBLIC KEY-----\n"));
    EXPECT_TRUE(base::HasSuffix(info.PublicKeyPEM, "-----END PUBLIC KEY-----\n"));
    auto json = json::Marshal(SummarizeCertAt(cert, kStart)).value();
    EXPECT_EQ(json.find("\"key_exponent\"") != std::string::npos, c.exp != 0) << json;
  }
  EXPECT_EQ(certKeyDetails(crypto::Key()).Algorithm, "");
}

TEST_F(Describe, DaysLeftAndExpiry) {
  auto cert = MakeCert({{"CN", "d"}}, *ec_, "1", kStart, kEnd);
  struct Case {
    int64_t hoursBeforeEnd;  // negative: after the end
    int64_t days;
    bool expired;
  } cases[] = {{47, 1, false}, {23, 0, false}, {0, 0, false}, {-23, 0, true},
               {-36, -1, true}, {-48, -2, true}, {24 * 365, 365, false}};
  for (const auto& c : cases) {
    base::Time now = base::Time::Unix(kEnd.UnixSeconds() - c.hoursBeforeEnd * 3600);
    CertSummary s = SummarizeCertAt(cert, now);
    EXPECT_EQ(s.DaysLeft, c.days) << c.hoursBeforeEnd;
    EXPECT_EQ(s.Expired, c.expired) << c.hoursBeforeEnd;
  }
  // One second past the end is expired.
  EXPECT_TRUE(SummarizeCertAt(cert, base::Time::Unix(kEnd.UnixSeconds() + 1)).Expired);
  // Far validity ends do not overflow.
  auto far = MakeCert({{"CN", "far"}}, *ec_, "1", kStart, base::Time::Date(9999, 12, 31, 23, 59, 59));
  EXPECT_GT(SummarizeCertAt(far, kStart).DaysLeft, 2900000);
}

TEST_F(Describe, SummaryJSONLayout) {
  auto cert = MakeCert({{"O", "Org"}, {"OU", "A1B2C3D4E5"}, {"CN", "Dev"}}, *ec_, "171", kStart, kEnd, "WWDR");
  CertSummary s = SummarizeCertAt(cert, kEnd);
  EXPECT_EQ(s.Issuer, "WWDR");
  EXPECT_EQ(s.NotBefore.Format(), "2025-01-02T03:04:05Z");
  std::string json = json::Marshal(s).value();
  const char* order[] = {"common_name", "organization", "organizational_unit", "team_id", "serial_no",
                         "not_before", "not_after", "days_left", "expired", "md5", "md5_colon", "sha1",
                         "sha1_colon", "sha256", "sha256_colon", "key_bits", "key_algorithm",
                         "public_key_pem", "issuer"};
  size_t pos = 0;
  for (const char* key : order) {
    size_t at = json.find(std::string("\"") + key + "\":", pos);
    ASSERT_NE(at, std::string::npos) << key << " in " << json;
    pos = at;
  }
  EXPECT_NE(json.find("\"not_after\":\"2026-01-02T03:04:05Z\""), std::string::npos);
  EXPECT_NE(json.find("\"serial_no\":\"AB\""), std::string::npos);
}

class Fingerprints : public testing::TempDir {};

TEST_F(Fingerprints, EqualOpenSSLToolOutput) {
  auto g = GenerateP12("Fingerprint", "Org", "pw", 1);
  ASSERT_TRUE(g.ok());
  Write("c.der", g->Cert.DER());
  P12Info info = InspectCert(g->Cert);
  struct Case {
    const char* flag;
    std::string hex, colon;
    size_t len;
  } cases[] = {{"-md5", info.MD5, info.MD5Colon, 32},
               {"-sha1", info.SHA1, info.SHA1Colon, 40},
               {"-sha256", info.SHA256, info.SHA256Colon, 64}};
  for (const auto& c : cases) {
    auto r = Sh(std::string("openssl x509 -inform DER -in c.der -noout -fingerprint ") + c.flag);
    ASSERT_EQ(r.status, 0) << r.output;
    std::string tool = std::string(base::TrimSpace(r.output.substr(r.output.find('=') + 1)));
    EXPECT_EQ(c.colon, tool) << c.flag;
    EXPECT_EQ(c.hex.size(), c.len);
    EXPECT_EQ(c.hex, base::ToLower(base::ReplaceAll(tool, ":", "")));
  }
  EXPECT_EQ(info.SHA1Colon.size(), 59u);
  // The serial text of the tool and ours agree too (ours without leading zeros).
  auto serial = Sh("openssl x509 -inform DER -in c.der -noout -serial");
  std::string toolSerial(base::TrimSpace(serial.output.substr(serial.output.find('=') + 1)));
  size_t nz = toolSerial.find_first_not_of('0');
  EXPECT_EQ(info.SerialNo, toolSerial.substr(nz == std::string::npos ? toolSerial.size() - 1 : nz));
}

TEST(FormatColonHex, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {{"ab12cd", "AB:12:CD"}, {"abc", "AB:C"}, {"a", "A"}, {"", ""}, {"  ab ", "AB"}, {"ABCD", "AB:CD"}};
  for (const auto& c : cases) EXPECT_EQ(FormatColonHex(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vellumar::certutil
