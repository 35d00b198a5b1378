#include <gtest/gtest.h>

#include "base/encoding.h"
#include "inspect/inspect.h"
#include "inspect/internal.h"
#include "inspect/test_fixtures.h"
#include "json/value.h"

namespace vellumar::inspect {
namespace {

TEST(DetectKind, Table) {
  const std::string zipHead("PK\x03\x04\x14", 5);
  struct Case {
    std::string name, head, want;
  } cases[] = {
      {"App.IPA", "", "ipa"},
      {"profile.provisionprofile", "", "mobileprovision"},
      {"x.mobileprovision", "", "mobileprovision"},
      {"cert.PFX", "", "p12"},
      {"a.p12", "", "p12"},
      {"key.pem", "-----BEGIN PRIVATE KEY-----", "cer"},
      {"a.cer", "", "cer"}, {"a.der", "", "cer"}, {"a.crt", "", "cer"},
      {"Info.plist", "", "plist"},
      {"Installer.pkg", "", "pkg"},
      {"noext", "xar!", "pkg"},
      {"noext", "xar", "unknown"},
      {"noext", zipHead, "zip"},
      {"noext", std::string("PK\x03\x04", 4), "unknown"},
      {"noext", "", "unknown"},
      {"app.zip", zipHead, "zip"},
      {"app.ipa", "xar!", "ipa"},      // the ending wins over the content
      {"notes.txt", "xar!", "pkg"},
      {"notes.txt", "-----BEGIN CERTIFICATE-----", "unknown"},
      {"X.P\xE2\x84\xAAG", "", "pkg"},  // Kelvin sign lower-cases to k
  };
  for (const auto& c : cases) EXPECT_EQ(DetectKind(c.name, c.head), c.want) << c.name;
}

TEST(ValueReaders, StringsAndSlices) {
  plist::Value date(plist::Date{base::Time::Date(2024, 5, 1, 10, 0, 0)});
  plist::Value dateFrac(plist::Date{base::Time::Date(2024, 5, 1, 10, 0, 0, 500000000)});
  EXPECT_EQ(anyString(&date), "2024-05-01 10:00:00 +0000 UTC");
  EXPECT_EQ(anyString(&dateFrac), "2024-05-01 10:00:00.5 +0000 UTC");
  plist::Value num(int64_t{3});
  EXPECT_EQ(anyString(&num), "");
  EXPECT_EQ(anyString(nullptr), "");

  plist::Value mixed(plist::Array{plist::Value("a"), plist::Value(int64_t{1}), plist::Value("b")});
  auto s = anyStringSlice(&mixed);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (std::vector<std::string>{"a", "b"}));
  plist::Value single("x");
  EXPECT_EQ(*anyStringSlice(&single), std::vector<std::string>{"x"});
  EXPECT_FALSE(anyStringSlice(nullptr));
  EXPECT_FALSE(anyStringSlice(&num));
  plist::Value empty(plist::Array{});
  ASSERT_TRUE(anyStringSlice(&empty));
  EXPECT_TRUE(anyStringSlice(&empty)->empty());

  plist::Value ints(plist::Array{plist::Value(int64_t{1}), plist::Value("2"),
                                 plist::Value(uint64_t{2})});
  EXPECT_EQ(*anyIntSlice(&ints), (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(anyIntSlice(&num));  // a single integer is no list

  EXPECT_EQ(firstNonEmptyString("", "b"), "b");
  EXPECT_EQ(firstNonEmptyString("a", "b"), "a");
  EXPECT_EQ(sortedKeys({"b", "B", "a"}), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(sortedKeys({}).empty());
}

TEST(ValueReaders, AnyBool) {
  struct Case {
    plist::Value v;
    bool want;
  } cases[] = {
      {plist::Value(true), true},   {plist::Value(false), false},
      {plist::Value("TRUE"), true}, {plist::Value("True"), true},
      {plist::Value("yes"), false}, {plist::Value(int64_t{0}), false},
      {plist::Value(int64_t{2}), true}, {plist::Value(uint64_t{1}), false},
      {plist::Value(1.0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(anyBool(&c.v), c.want);
  EXPECT_FALSE(anyBool(nullptr));
}

TEST(ValueReaders, Times) {
  plist::Value offsetText("2024-05-01T10:00:00+08:00");
  EXPECT_EQ(anyTimeString(&offsetText), "2024-05-01T02:00:00Z");
  plist::Value frac("2024-05-01T10:00:00.75Z");
  EXPECT_EQ(anyTimeString(&frac), "2024-05-01T10:00:00Z");
  plist::Value noSeconds("2024-05-01T10:00Z");
  EXPECT_FALSE(timeValue(&noSeconds));
  EXPECT_EQ(anyTimeString(&noSeconds), "2024-05-01T10:00Z");
  plist::Value date(plist::Date{base::Time::Date(2030, 1, 2, 3, 4, 5, 600)});
  EXPECT_EQ(anyTimeString(&date), "2030-01-02T03:04:05Z");
  plist::Value num(int64_t{1});
  EXPECT_EQ(anyTimeString(&num), "");

  base::Time now = base::Time::Date(2025, 1, 1, 0, 0, 0);
  struct Case {
    int64_t hours;
    int64_t want;
  } cases[] = {{36, 1}, {47, 1}, {23, 0}, {-12, 0}, {-36, -1}, {-24 * 10 - 1, -10}};
  for (const auto& c : cases) {
    base::Time t = now.Add(std::chrono::hours(c.hours));
    EXPECT_EQ(daysUntilAt(t, now), c.want) << c.hours;
  }
  EXPECT_EQ(daysUntilAt(std::nullopt, now), 0);
  // Far-off points saturate the way a signed nanosecond span does.
  EXPECT_EQ(daysUntilAt(base::Time::Date(9999, 1, 1, 0, 0, 0), now), 106751);
}

TEST(ValueReaders, CertDERsAndSummaries) {
  auto ca = fixtures::MakeCert("Root", true);
  auto leaf = fixtures::MakeCert("Apple Development: A", false, &ca, "A1B2C3D4E5", 7);
  std::string der = fixtures::DER(leaf.cert.get());
  plist::Value list(plist::Array{
      plist::Value(plist::Data{der}),
      plist::Value("  " + base::Base64Encode(der) + "\n"),
      plist::Value("not base64 !!"),
      plist::Value(plist::Data{"garbage"}),
      plist::Value(plist::Array{plist::Value(plist::Data{fixtures::DER(ca.cert.get())})}),
  });
  EXPECT_EQ(certDERs(&list).size(), 4u);
  auto [maps, errs] = summarizeCerts(&list);
  ASSERT_EQ(maps.size(), 3u);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_FALSE(errs[0].empty());
  const auto& m = *maps[0].asObject();
  EXPECT_EQ(m.at("common_name"), json::Value("Apple Development: A"));
  EXPECT_EQ(m.at("team_id"), json::Value("A1B2C3D4E5"));
  EXPECT_EQ(m.at("serial_no"), json::Value("7"));
  EXPECT_EQ(m.at("sha256"), json::Value(fixtures::SHA256Hex(der)));
  EXPECT_EQ(m.at("issuer"), json::Value("Root"));
  EXPECT_EQ(m.at("key_algorithm"), json::Value("RSA"));
  EXPECT_EQ(m.at("key_exponent"), json::Value(int64_t{65537}));
  EXPECT_EQ(m.at("expired"), json::Value(false));
  for (const char* absent : {"md5", "md5_colon", "locality", "subject_dn", "private_key_pem"})
    EXPECT_EQ(m.count(absent), 0u) << absent;
  EXPECT_EQ(maps[2].asObject()->at("common_name"), json::Value("Root"));
  EXPECT_TRUE(summarizeCertsValue(nullptr).empty());
}

TEST(ValueReaders, Normalize) {
  auto leaf = fixtures::MakeCert("Dev", false);
  plist::Dict inner{{"DeveloperCertificates",
                     plist::Value(plist::Array{plist::Value(plist::Data{fixtures::DER(leaf.cert.get())}),
                                               plist::Value(plist::Data{"bad"})})},
                    {"when", plist::Value(plist::Date{base::Time::Date(2024, 5, 1, 10, 0, 0, 9)})}};
  plist::Dict d{{"date", plist::Value(plist::Date{base::Time::Date(2024, 5, 1, 10, 0, 0)})},
                {"bytes", plist::Value(plist::Data{"\x01\x02\x03"})},
                {"n", plist::Value(int64_t{-5})},
                {"nan", plist::Value(std::nan(""))},
                {"list", plist::Value(plist::Array{plist::Value(plist::Dict(inner))})},
                {"nested", plist::Value(plist::Dict(inner))}};
  json::Object m = normalizeMap(d);
  EXPECT_EQ(m.at("date"), json::Value("2024-05-01T10:00:00Z"));
  EXPECT_EQ(m.at("bytes"), json::Value("AQID"));
  EXPECT_EQ(m.at("n"), json::Value(int64_t{-5}));
  EXPECT_TRUE(m.at("nan").isNull());  // would make the answer unwritable
  const auto& nested = *m.at("nested").asObject();
  EXPECT_EQ(nested.count("DeveloperCertificates"), 0u);
  ASSERT_TRUE(nested.at("developer_certificates").isArray());
  EXPECT_EQ(nested.at("developer_certificates").asArray()->size(), 1u);
  EXPECT_EQ(nested.at("when"), json::Value("2024-05-01T10:00:00Z"));
  const auto& inList = *m.at("list").asArray()->at(0).asObject();
  EXPECT_EQ(inList.at("developer_certificates").asArray()->size(), 1u);
  EXPECT_TRUE(json::Write(json::Value(m)).ok());
}

TEST(ValueReaders, CertInfoMap) {
  certutil::P12Info p;
  p.CommonName = "c";
  p.NotAfter = base::Time::Now().Add(std::chrono::hours(36));
  json::Object m = certInfoMap(p);
  EXPECT_EQ(m.at("has_private_key"), json::Value(false));
  EXPECT_EQ(m.count("key_matched"), 0u);
  EXPECT_EQ(m.count("key_exponent"), 0u);
  EXPECT_EQ(m.count("key_algorithm"), 0u);
  EXPECT_EQ(m.count("private_key_pem"), 0u);
  EXPECT_EQ(m.at("days_left"), json::Value(int64_t{1}));
  EXPECT_EQ(m.at("expired"), json::Value(false));
  p.HasPrivate = true;
  p.KeyMatched = true;
  p.PrivateKeyPEM = "secret";
  p.KeyAlgorithm = "RSA";
  p.KeyExponent = 3;
  p.NotAfter = base::Time::Now().Add(-std::chrono::hours(36));
  m = certInfoMap(p);
  EXPECT_EQ(m.at("key_matched"), json::Value(true));
  EXPECT_EQ(m.at("key_exponent"), json::Value(int64_t{3}));
  EXPECT_EQ(m.at("days_left"), json::Value(int64_t{-1}));
  EXPECT_EQ(m.at("expired"), json::Value(true));
  for (const auto& [k, v] : m) EXPECT_NE(v, json::Value("secret")) << k;
}

}  // namespace
}  // namespace vellumar::inspect
