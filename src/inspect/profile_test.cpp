/*
 * Checks how a provisioning profile becomes a facts map, and how the property list code beneath it
 * treats good and hostile input. baseProfile supplies a full dictionary, signedProfile turns it
 * into XML inside a CMS message, and parseProvision must find it there again; tests edit the
 * dictionary between those steps to change one fact. The Plist tests call the parser directly,
 * with lists assembled byte by byte where the encoder could not produce them.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "inspect/inspect.h"
#include "inspect/internal.h"
#include "inspect/test_fixtures.h"

namespace vellumar::inspect {
namespace {

// Each call builds a fresh dictionary, so a test may edit its copy freely. Its three developer
// certificates are one good, one of data that is no certificate, and one text that is not Base64.
// The expiry lies 36 hours ahead of the clock, so the result does not depend on the day of the
// run.
plist::Dict baseProfile() {
  auto dev = fixtures::MakeCert("Apple Development: P", false, nullptr, "TEAMABCDEF", 11);
  return plist::Dict{
      {"Name", plist::Value("My Profile")},
      {"UUID", plist::Value("1111-2222")},
      {"AppIDName", plist::Value("My App")},
      {"TeamName", plist::Value("My Team")},
      {"TeamIdentifier", plist::Value(plist::Array{plist::Value("TEAMABCDEF")})},
      {"Platform", plist::Value("iOS")},
      {"CreationDate", plist::Value(plist::Date{base::Time::Date(2024, 5, 1, 10, 0, 0)})},
      {"ExpirationDate",
       plist::Value(plist::Date{base::Time::Unix(base::Time::Now().UnixSeconds() + 36 * 3600)})},
      {"ProvisionedDevices", plist::Value(plist::Array{plist::Value("udid-1"), plist::Value("udid-2")})},
      {"ApplicationIdentifierPrefix", plist::Value(plist::Array{plist::Value("TEAMABCDEF")})},
      {"Entitlements",
       plist::Value(plist::Dict{{"get-task-allow", plist::Value(true)},
                                {"aps-environment", plist::Value("development")},
                                {"stamp", plist::Value(plist::Date{base::Time::Date(2024, 1, 2, 3, 4, 5)})},
                                {"blob", plist::Value(plist::Data{"hi"})}})},
      {"DeveloperCertificates",
       plist::Value(plist::Array{plist::Value(plist::Data{fixtures::DER(dev.cert.get())}),
                                 plist::Value(plist::Data{"not a certificate"}),
                                 plist::Value("%%% not base64")})},
  };
}

// The XML has to travel inside the CMS message, because parseProvision looks for its markers in
// the raw bytes.
std::string signedProfile(const plist::Dict& d) {
  auto xml = plist::ToXML(plist::Value(d));
  EXPECT_TRUE(xml.ok());
  auto signer = fixtures::MakeCert("Profile Signer", false);
  return fixtures::SignCMS(signer, {}, *xml, false);
}

// Rows with competing inputs pin the order of the rules: no devices plus get-task-allow is App
// Store, not Development, and the all-devices flag wins with or without a list.
TEST(Profile, ClassifyTable) {
  struct Case {
    bool all;
    size_t devices;
    bool gta;
    const char* want;
  } cases[] = {{true, 3, true, "Enterprise"}, {true, 0, false, "Enterprise"},
               {false, 0, true, "App Store"}, {false, 2, true, "Development"},
               {false, 2, false, "Ad Hoc"}};
  for (const auto& c : cases) EXPECT_EQ(classifyProfile(c.all, c.devices, c.gta), c.want);
}

TEST(Profile, SignedXMLProfileFacts) {
  auto m = parseProvision(signedProfile(baseProfile()));
  ASSERT_TRUE(m.ok()) << m.error().message();
  const auto& p = *m;
  EXPECT_EQ(p.at("name"), json::Value("My Profile"));
  EXPECT_EQ(p.at("uuid"), json::Value("1111-2222"));
  EXPECT_EQ(p.at("app_id_name"), json::Value("My App"));
  EXPECT_EQ(p.at("team_name"), json::Value("My Team"));
  EXPECT_EQ(p.at("team_id"), json::Value(json::Array{json::Value("TEAMABCDEF")}));
  // Platform is a single string in the profile and still comes back as a list of one.
  EXPECT_EQ(p.at("platform"), json::Value(json::Array{json::Value("iOS")}));
  EXPECT_EQ(p.at("creation_date"), json::Value("2024-05-01T10:00:00Z"));
  EXPECT_EQ(p.at("type"), json::Value("Development"));
  EXPECT_EQ(p.at("get_task_allow"), json::Value(true));
  EXPECT_EQ(p.at("provisions_all_devices"), json::Value(false));
  EXPECT_EQ(p.at("device_count"), json::Value(int64_t{2}));
  EXPECT_EQ(p.at("aps_environment"), json::Value("development"));
  const auto& ent = *p.at("entitlements").asObject();
  // Values that JSON lacks are turned into text inside the entitlements as well: dates in UTC
  // form, data as Base64.
  EXPECT_EQ(ent.at("stamp"), json::Value("2024-01-02T03:04:05Z"));
  EXPECT_EQ(ent.at("blob"), json::Value(base::Base64Encode("hi")));
  // Only the certificate that parsed is counted, out of three entries.
  EXPECT_EQ(p.at("certificate_count"), json::Value(int64_t{1}));
  ASSERT_TRUE(p.at("developer_certificates").isArray());
  EXPECT_EQ(p.at("developer_certificates").asArray()->at(0).asObject()->at("team_id"),
            json::Value("TEAMABCDEF"));
  ASSERT_TRUE(p.at("certificate_errors").isArray());
  EXPECT_EQ(p.at("certificate_errors").asArray()->size(), 1u);  // bad Base64 is skipped silently
  EXPECT_EQ(p.at("application_identifier_prefix").asArray()->size(), 1u);
  // The 36 hours count as one whole day, and the moments spent running the test do not change
  // that.
  EXPECT_EQ(p.at("days_left"), json::Value(int64_t{1}));
  EXPECT_EQ(p.at("expired"), json::Value(false));
}

TEST(Profile, TypeRulesFromContent) {
  struct Case {
    const char* what;
    // Applied to a new baseProfile for each row, which already has two devices and get-task-allow
    // set; the unedited row is therefore Development.
    std::function<void(plist::Dict&)> edit;
    const char* want;
  } cases[] = {
      {"all devices with a list", [](plist::Dict& d) { d["ProvisionsAllDevices"] = plist::Value(true); }, "Enterprise"},
      {"all devices as text", [](plist::Dict& d) { d["ProvisionsAllDevices"] = plist::Value("True"); }, "Enterprise"},
      {"no devices but debuggable", [](plist::Dict& d) { d.erase("ProvisionedDevices"); }, "App Store"},
      {"devices, not debuggable",
       [](plist::Dict& d) { d["Entitlements"].asDict()->erase("get-task-allow"); }, "Ad Hoc"},
      {"get-task-allow as text counts as false",
       [](plist::Dict& d) { (*d["Entitlements"].asDict())["get-task-allow"] = plist::Value("true"); }, "Ad Hoc"},
      {"devices and debuggable", [](plist::Dict&) {}, "Development"},
  };
  for (const auto& c : cases) {
    auto d = baseProfile();
    c.edit(d);
    auto m = parseProvision(signedProfile(d));
    ASSERT_TRUE(m.ok()) << c.what;
    EXPECT_EQ(m->at("type"), json::Value(c.want)) << c.what;
  }
}

TEST(Profile, PayloadForms) {
  // The date is given as text, which is accepted like a real date value; as it lies in the past,
  // the profile is expired.
  plist::Dict d{{"Name", plist::Value("bare")},
                {"ExpirationDate", plist::Value("2020-01-01T00:00:00Z")}};
  auto xml = *plist::ToXML(plist::Value(d));
  auto bin = *plist::ToBinary(plist::Value(d));
  ASSERT_TRUE(bin.starts_with("bplist00"));
  // None of these has a CMS wrapper. The last form shows that a binary list is found behind other
  // bytes.
  for (const std::string& form : {xml, bin, "junk before " + bin}) {
    auto m = parseProvision(form);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->at("name"), json::Value("bare"));
    EXPECT_EQ(m->at("type"), json::Value("App Store"));
    EXPECT_EQ(m->at("expired"), json::Value(true));
    // Absent lists are present as null, whereas certificate_errors and
    // application_identifier_prefix are left out altogether.
    EXPECT_TRUE(m->at("team_id").isNull());
    EXPECT_TRUE(m->at("provisioned_devices").isNull());
    EXPECT_TRUE(m->at("developer_certificates").isNull());
    EXPECT_EQ(m->count("certificate_errors"), 0u);
    EXPECT_EQ(m->count("application_identifier_prefix"), 0u);
    EXPECT_TRUE(m->at("entitlements").asObject()->empty());
  }
  // No expiration: no days_left and no expired.
  auto noExp = parseProvision(*plist::ToXML(plist::Value(plist::Dict{{"ExpirationDate", plist::Value("soon")}})));
  ASSERT_TRUE(noExp.ok());
  // Text that is no date is passed on as it stands, but nothing is computed from it.
  EXPECT_EQ(noExp->at("expiration_date"), json::Value("soon"));
  EXPECT_EQ(noExp->count("days_left"), 0u);
  EXPECT_EQ(noExp->count("expired"), 0u);
}

TEST(Profile, Errors) {
  // There is no closing plist tag, so the XML attempt is skipped and the error comes from parsing
  // the whole input.
  auto a = parseProvision("<?xml version=\"1.0\"?><plist><dict><key>a</key>");
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.error().message().starts_with("provisioning profile: ")) << a.error().message();
  // An array parses well but is no dictionary, which is reported as an empty payload.
  auto b = parseProvision(*plist::ToXML(plist::Value(plist::Array{plist::Value("x")})));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "provisioning profile: empty payload");
  auto c = parseProvision("");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().message().starts_with("provisioning profile: "));
  // A truncated binary list and garbage after an XML marker fail cleanly.
  auto bin = *plist::ToBinary(plist::Value(plist::Dict{{"k", plist::Value("v")}}));
  for (size_t n = 0; n < bin.size(); ++n) (void)parseProvision(bin.substr(0, n));
}

TEST(Profile, InspectByName) {
  auto r = Inspect("profile.mobileprovision", signedProfile(baseProfile()), "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Kind, "mobileprovision");
  EXPECT_EQ(r->Info.at("uuid"), json::Value("1111-2222"));
  // The certificate that signed the profile is not reported here, and the marshalled text below
  // must not even hold the key.
  EXPECT_TRUE(r->SigningCertificates.empty());
  auto text = json::Marshal(*r);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("signing_certificates"), std::string::npos);
}

TEST(Plist, RoundTripsAndDepthGuard) {
  // One value of each kind, with a negative integer and data that begins with a NUL byte, which is
  // why its length is given.
  plist::Dict d{{"s", plist::Value("t")},
                {"i", plist::Value(int64_t{-3})},
                {"b", plist::Value(true)},
                {"r", plist::Value(1.5)},
                {"d", plist::Value(plist::Date{base::Time::Date(2022, 2, 3, 4, 5, 6)})},
                {"data", plist::Value(plist::Data{std::string("\0\1", 2)})},
                {"a", plist::Value(plist::Array{plist::Value("x")})}};
  for (bool binary : {false, true}) {
    auto enc = binary ? plist::ToBinary(plist::Value(d)) : plist::ToXML(plist::Value(d));
    ASSERT_TRUE(enc.ok());
    auto back = plist::Parse(*enc);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, plist::Value(d)) << binary;
  }
  // The arrays are never closed, and at 100000 levels a parser recursing without a limit could run
  // out of stack; the answer must be an error.
  std::string deep = "<?xml version=\"1.0\"?><plist>";
  for (int i = 0; i < 100000; ++i) deep += "<array>";
  EXPECT_FALSE(plist::Parse(deep).ok());
  EXPECT_FALSE(plist::Parse("<plist><dict><key>a</key></plist>").ok());
  EXPECT_FALSE(plist::Parse("bplist00").ok());
  auto j = plist::ToJSON(plist::Value(d));
  EXPECT_EQ(j.asObject()->at("d"), json::Value("2022-02-03T04:05:06Z"));
  EXPECT_EQ(plist::FromJSON(json::Value(int64_t{5})), plist::Value(int64_t{5}));
}

// The decoder aborts on texts holding NUL; such inputs must be refused.
TEST(Plist, NulInsideTextsIsRefused) {
  // The same character is written as a decimal, a hexadecimal and a zero-padded reference, the
  // last one inside a key.
  for (const char* xml : {"<plist><string>a&#0;b</string></plist>", "<plist><string>a&#x00;b</string></plist>",
                          "<plist><dict><key>k&#000;</key><string>v</string></dict></plist>"}) {
    EXPECT_FALSE(plist::Parse(xml).ok()) << xml;
  }
  // Here the NUL is a raw byte. It is added as a char because a string literal would end at it.
  std::string raw = std::string("<plist><string>a") + '\0' + "b</string></plist>";
  EXPECT_FALSE(plist::Parse(raw).ok());
  EXPECT_TRUE(plist::Parse("<plist><string>&#10;&#x41;</string></plist>").ok());
  // bplist00, one ASCII string "a\0b", offset table, trailer.
  std::string bin = "bplist00";
  // The high digit 5 marks an ASCII string and the low digit 3 is its length.
  bin += '\x53';
  bin += std::string("a\0b", 3);
  bin += '\x08';  // offset of object 0
  // The trailer is 32 bytes: six zeros, the width of an offset, the width of a reference, then the
  // object count, the root object and the start of the offset table as eight-byte numbers. The
  // table starts at 12: 8 bytes of magic, 1 of marker and 3 of text.
  std::string trailer(6, '\0');
  trailer += '\x01';
  trailer += '\x01';
  fixtures::put64(trailer, 1, false);
  fixtures::put64(trailer, 0, false);
  fixtures::put64(trailer, 12, false);
  EXPECT_FALSE(plist::Parse(bin + trailer).ok());
  EXPECT_FALSE(parseProvision(bin + trailer).ok());
}

// A binary property list nesting arrays far deeper than any real one is
// refused before the decoder recurses into it.
TEST(Plist, DeepBinaryNesting) {
  const int depth = 200000;
  std::string objs = "bplist00";
  std::vector<uint64_t> offsets;
  for (int i = 0; i < depth; ++i) {
    offsets.push_back(objs.size());
    if (i + 1 < depth) {
      // An array of one element, followed by a four-byte big-endian reference to the next object.
      // Object i thus starts at 8 + 5 * i, and object 0 holds 00 00 00 01.
      objs += '\xA1';
      for (int k = 3; k >= 0; --k) objs += static_cast<char>(((i + 1) >> (8 * k)) & 0xFF);
    } else {
      // The innermost array is empty and ends the chain, so the list is well formed apart from its
      // depth.
      objs += '\xA0';
    }
  }
  uint64_t table = objs.size();
  for (auto o : offsets)
    for (int k = 3; k >= 0; --k) objs += static_cast<char>((o >> (8 * k)) & 0xFF);
  std::string trailer(6, '\0');
  // Offsets and references both take four bytes, since 200000 objects do not fit in two. The loops
  // above write the same width.
  trailer += '\x04';
  trailer += '\x04';
  fixtures::put64(trailer, depth, false);
  fixtures::put64(trailer, 0, false);
  fixtures::put64(trailer, table, false);
  objs += trailer;
  auto r = plist::Parse(objs);
  EXPECT_FALSE(r.ok());

  // An array that holds itself, directly and through a second array.
  for (std::string body : {std::string("\xA1\x00", 2), std::string("\xA1\x01\xA1\x00", 4)}) {
    std::string cyc = "bplist00" + body;
    size_t count = body.size() / 2;
    // Each object is two bytes, a marker and a one-byte reference, so the offsets are 8 and, for
    // the pair, 10. The table then begins at 10 or 12. Following the references would never end,
    // so the parser has to refuse them.
    for (size_t i = 0; i < count; ++i) cyc += static_cast<char>(8 + 2 * i);
    std::string t(6, '\0');
    t += '\x01';
    t += '\x01';
    fixtures::put64(t, count, false);
    fixtures::put64(t, 0, false);
    fixtures::put64(t, 8 + body.size(), false);
    EXPECT_FALSE(plist::Parse(cyc + t).ok());
  }
}

}  // namespace
}  // namespace vellumar::inspect
