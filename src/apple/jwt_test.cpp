#include "apple/jwt.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "fakes/keys.h"
#include "json/value.h"

namespace vellumar::apple {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> parts(const std::string& tok) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    auto dot = tok.find('.', start);
    out.push_back(tok.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string decodePart(const std::string& p) {
  auto d = base::Base64URLDecode(p);
  return d.ok() ? *d : "<bad base64>";
}

TEST(ParseP8, AcceptsOnlyPKCS8P256) {
  std::string good = fakes::GenerateECPKCS8();
  struct Case {
    std::string name, pem, wantPrefix;
  } cases[] = {
      {"plain", good, ""},
      {"leading comment and blank lines", "# exported key\n\n\n" + good, ""},
      {"later blocks ignored", good + fakes::GenerateRSAPKCS8(), ""},
      {"no block", "nothing here", "invalid .p8: no PEM block"},
      {"legacy EC block", fakes::GenerateECLegacyPEM(),
       "invalid .p8: expected PKCS#8 PRIVATE KEY block, got \"EC PRIVATE KEY\""},
      {"rsa", fakes::GenerateRSAPKCS8(), "p8 key is not ECDSA"},
      {"p384", fakes::GenerateECPKCS8("secp384r1"), "p8 key must use the P-256 curve, got P-384"},
      {"garbage", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "invalid .p8: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = ParseP8(c.pem);
    if (c.wantPrefix.empty()) {
      ASSERT_TRUE(k.ok()) << k.error().message();
      EXPECT_EQ(k->bits(), 256);
      continue;
    }
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().message().substr(0, c.wantPrefix.size()), c.wantPrefix) << k.error().message();
  }
  // The decoder's own error stays reachable below the message.
  auto g = ParseP8("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  ASSERT_FALSE(g.ok());
  EXPECT_FALSE(g.error().Unwrap().ok());
  EXPECT_GT(g.error().message().size(), std::string("invalid .p8: ").size());
}

TEST(ParseP8, ErrorsNeverCarryKeyMaterial) {
  std::string pem = fakes::GenerateECPKCS8("secp384r1");
  auto k = ParseP8(pem);
  ASSERT_FALSE(k.ok());
  auto b = pem.find('\n') + 1;
  std::string firstLine = pem.substr(b, 20);
  EXPECT_EQ(k.error().message().find(firstLine), std::string::npos);
}

TEST(Token, LayoutClaimsAndSignature) {
  Key key{"KEY123", "issuer-uuid", fakes::GenerateECPKCS8()};
  std::string pub = fakes::PublicKeyOf(key.PrivateKeyPEM);
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + 700ms;

  auto tok = key.Token(0s, kASCAudience, now);
  ASSERT_TRUE(tok.ok()) << tok.error().message();
  auto p = parts(*tok);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(decodePart(p[0]), R"({"alg":"ES256","kid":"KEY123","typ":"JWT"})");
  EXPECT_EQ(decodePart(p[1]),
            R"({"aud":"appstoreconnect-v1","exp":1700001200,"iat":1700000000,"iss":"issuer-uuid"})");
  EXPECT_EQ(decodePart(p[2]).size(), 64u);
  EXPECT_EQ(p[0].find('='), std::string::npos);
  EXPECT_TRUE(fakes::VerifyES256(*tok, pub));

  auto five = key.Token(5min, "", now);
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(decodePart(parts(*five)[1]), R"({"aud":"","exp":1700000300,"iat":1700000000,"iss":"issuer-uuid"})");

  // Same second, same key: only the signature differs.
  auto again = key.Token(0s, kASCAudience, now);
  ASSERT_TRUE(again.ok());
  auto q = parts(*again);
  EXPECT_EQ(p[0], q[0]);
  EXPECT_EQ(p[1], q[1]);
  EXPECT_NE(p[2], q[2]);

  // A token does not verify under another key.
  EXPECT_FALSE(fakes::VerifyES256(*tok, fakes::PublicKeyOf(fakes::GenerateECPKCS8())));
}

TEST(SignES256, SignatureIsAlwaysFixedWidth) {
  auto key = ParseP8(fakes::GenerateECPKCS8());
  ASSERT_TRUE(key.ok());
  std::string pub = key->PublicKeyPEM();
  // Among many signatures some r or s have leading zero bytes; every one
  // must still be 64 bytes and verify.
  for (int i = 0; i < 300; i++) {
    auto t = SignES256(*key, {{"alg", "ES256"}}, {{"n", i}, {"s", "<&>"}});
    ASSERT_TRUE(t.ok());
    auto p = parts(*t);
    ASSERT_EQ(decodePart(p[2]).size(), 64u);
    ASSERT_TRUE(fakes::VerifyES256(*t, pub));
    if (i == 0) { EXPECT_EQ(decodePart(p[1]), "{\"n\":0,\"s\":\"\\u003c\\u0026\\u003e\"}"); }
  }
}

TEST(SignES256, UnwritableValueFails) {
  auto key = ParseP8(fakes::GenerateECPKCS8());
  ASSERT_TRUE(key.ok());
  auto t = SignES256(*key, {{"alg", "ES256"}}, {{"bad", std::numeric_limits<double>::infinity()}});
  EXPECT_FALSE(t.ok());
}

}  // namespace
}  // namespace vellumar::apple
