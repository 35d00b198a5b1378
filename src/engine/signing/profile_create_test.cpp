// Profile creation: the App Store Connect path with its certificate and
// device choice, the portal path, free provisioning, and the local payload
// against a golden file (also read by libplist).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/encoding.h"
#include "base/strings.h"
#include "certutil/certutil.h"
#include "engine/engine_testutil.h"
#include "engine/signing/signing_testutil.h"
#include "engine/core/envelope.h"
#include "engine/signing/profiles.h"
#include "fakes/fake_asc.h"
#include "fakes/fake_freesign.h"
#include "fakes/fake_portal.h"
#include "fakes/keys.h"
#include "plist/property_list.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The enabled flag goes through model::SetDeviceEnabled, not a field assignment, so a device
// switched off here has the same form as one the engine disables. Only the local tests use this
// builder; the tests against the fakes describe their devices as JSON.
model::Device device(std::string id, std::string udid, std::string platform, bool enabled = true) {
  model::Device d;
  d.ID = std::move(id);
  d.UDID = std::move(udid);
  d.Platform = std::move(platform);
  model::SetDeviceEnabled(d, enabled);
  return d;
}

// ---- App Store Connect ----

struct ASCCreation : ::testing::Test {
  // Handlers are registered before a test body runs, and a test can override one later, as the
  // error test does for the POST. The POST handler captures this, so the fixture has to stay at
  // its address while requests are served.
  ASCCreation() : live(initial()) {
    // The wanted identifier comes second and in upper case. A lookup that took the first row would
    // yield RB0, and one that compared case would find nothing.
    live.fake.On("GET", "/v1/bundleIds", [](const fakes::RecordedRequest&) {
      return fakes::FakeReply::JSON(
          200, fakes::ListReply({fakes::ResourceJSON("bundleIds", "RB0", R"({"identifier":"com.example.other"})"),
                                 fakes::ResourceJSON("bundleIds", "RB1", R"({"identifier":"COM.EXAMPLE.ZELKA"})")}));
    });
    // Each row rules out one shortcut. C-expired comes first, C-dev and C-push outlast the
    // distribution certificates but have the wrong type, and C2027a and C2027b share an expiry
    // date to settle how ties are broken. C-dev2 has no expiry at all and still has to be usable.
    live.fake.On("GET", "/v1/certificates", [](const fakes::RecordedRequest&) {
      auto cert = [](const char* id, const char* type, const char* expires) {
        return fakes::ResourceJSON("certificates", id,
                                   fmt::format(R"({{"certificateType":"{}","expirationDate":"{}"}})", type, expires));
      };
      return fakes::FakeReply::JSON(
          200, fakes::ListReply({cert("C-expired", "IOS_DISTRIBUTION", "2024-01-01T00:00:00.000+0000"),
                                 cert("C2026", "IOS_DISTRIBUTION", "2026-12-31T00:00:00.000+0000"),
                                 cert("C2027a", "DISTRIBUTION", "2027-03-01T00:00:00.000+0000"),
                                 cert("C2027b", "IOS_DISTRIBUTION", "2027-03-01T00:00:00.000+0000"),
                                 cert("C-dev", "IOS_DEVELOPMENT", "2028-01-01T00:00:00.000+0000"),
                                 cert("C-dev2", "DEVELOPMENT", ""),
                                 cert("C-push", "APPLE_PUSH", "2029-01-01T00:00:00.000+0000")}));
    });
    // One device for each filter outcome: plain iOS, no platform, disabled, and Mac. The ids
    // differ from the UDIDs so that a test can tell which of the two was matched and which was
    // sent.
    live.fake.On("GET", "/v1/devices", [](const fakes::RecordedRequest&) {
      auto dev = [](const char* id, const char* udid, const char* platform, const char* status) {
        return fakes::ResourceJSON("devices", id,
                                   fmt::format(R"({{"udid":"{}","platform":"{}","status":"{}"}})", udid, platform, status));
      };
      return fakes::FakeReply::JSON(200, fakes::ListReply({dev("D-ios", "U-IOS", "IOS", "ENABLED"),
                                                           dev("D-blank", "U-BLANK", "", "ENABLED"),
                                                           dev("D-off", "U-OFF", "IOS", "DISABLED"),
                                                           dev("D-mac", "U-MAC", "MAC_OS", "ENABLED")}));
    });
    // The body is recorded before the reply is built, so the tests check what the engine sent and
    // not merely what it returned.
    live.fake.On("POST", "/v1/profiles", [this](const fakes::RecordedRequest& r) {
      posted.push_back(bodyOf(r));
      return fakes::FakeReply::JSON(
          201, fakes::SingleReply(fakes::ResourceJSON("profiles", "NEW1",
                                                      R"({"profileContent":"Ymll","uuid":"U-NEW","expirationDate":"2027-12-01T00:00:00Z"})")));
    });
  }
  // Two stored bundles share one identifier, so only the name and the id show which one was
  // picked. It is static because it runs while the first member is still being initialised.
  static store::State initial() {
    store::State st;
    st.Bundles = {bundle("B0", "com.example.zelka", "First"), bundle("B1", "com.example.zelka", "Zelka")};
    return st;
  }
  LiveASC live;
  // One entry for each profile request that reached this fixture's handler, in order of arrival. A
  // test with three successful creations therefore reads posted[0] to posted[2].
  std::vector<json::Value> posted;
};

// The request names no type, so the store type applies. Dropping the expired, development and push
// certificates leaves C2026, C2027a and C2027b; the 2027 date beats 2026, and of the two equal
// dates the one listed first stays.
TEST_F(ASCCreation, StoreProfileTakesTheFirstLatestCertificate) {
  auto rep = live.h.send("POST", "/api/account/profiles", R"({"bundle_id":"com.example.zelka"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(relIDs(posted[0], "certificates"), std::vector<std::string>{"C2027a"});
  // A store profile carries no devices, and the count below shows that the device list is not even
  // fetched.
  EXPECT_EQ(relIDs(posted[0], "devices"), std::vector<std::string>{});
  EXPECT_EQ(posted[0]["data"]["relationships"]["bundleId"]["data"]["id"].stringOr(""), "RB1") << "any case";
  EXPECT_EQ(posted[0]["data"]["attributes"]["name"].stringOr(""), "Zelka Ios App Store") << "the later bundle names it";
  EXPECT_EQ(live.fake.Count("GET", "/v1/devices"), 0u);
  auto d = rep.data();
  EXPECT_EQ(d["id"].stringOr(""), "NEW1");
  // The answer refers to the bundle by its id in the local store, B1, while the request to Apple
  // used the resource id RB1. Mixing the two up would break later lookups.
  EXPECT_EQ(d["bundle_id_id"].stringOr(""), "B1");
  EXPECT_EQ(d["uuid"].stringOr(""), "U-NEW");
  EXPECT_EQ(d["expires_at"].stringOr(""), "2027-12-01T00:00:00Z");
  // The fake's reply has no state attribute, so ACTIVE is filled in by the engine.
  EXPECT_EQ(d["status"].stringOr(""), "ACTIVE");
  auto stored = live.ts.snapshot().Profiles;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ContentBase64, "Ymll");
}

TEST_F(ASCCreation, RequestedCertificatesAndDevices) {
  // Only an expired and an incompatible certificate named: the automatic
  // choice applies; an ad hoc profile takes iOS devices and those without
  // platform, named by id or UDID.
  auto rep = live.h.send("POST", "/api/account/profiles",
                         R"({"bundle_id_id":"B1","type":"IOS_APP_ADHOC","certificate_ids":["C-expired","C-dev","nope"],)"
                         R"("device_ids":["D-ios","U-BLANK","U-MAC","D-off"],"name":"  "})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // C-expired is out of date, C-dev is a development certificate, and nope does not exist. With no
  // requested certificate left, the choice is the same as for a request that names none.
  EXPECT_EQ(relIDs(posted[0], "certificates"), std::vector<std::string>{"C2027a"});
  // D-ios is matched by id and U-BLANK by UDID, and both are sent as resource ids. U-MAC fails on
  // platform and D-off on its status, so naming a device does not override the filters.
  EXPECT_EQ(relIDs(posted[0], "devices"), (std::vector<std::string>{"D-ios", "D-blank"}));
  // A name of nothing but spaces counts as missing. The generated one joins the bundle name and
  // the type in title case: Zelka and IOS_APP_ADHOC give Zelka Ios App Adhoc.
  EXPECT_EQ(posted[0]["data"]["attributes"]["name"].stringOr(""), "Zelka Ios App Adhoc");

  rep = live.h.send("POST", "/api/account/profiles",
                    R"({"bundle_id":"com.example.zelka","type":"IOS_APP_DEVELOPMENT","certificate_ids":["C2027b","C-dev"]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // C2027b is a distribution certificate and is dropped without an error. One usable certificate
  // in the request is enough to keep the automatic choice from applying.
  EXPECT_EQ(relIDs(posted[1], "certificates"), std::vector<std::string>{"C-dev"}) << "the compatible one requested";

  rep = live.h.send("POST", "/api/account/profiles", R"({"bundle_id":"com.example.zelka","type":"MAC_APP_DEVELOPMENT"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // IOS_DEVELOPMENT does not serve a Mac profile, but the general DEVELOPMENT type does. C-dev2 is
  // therefore chosen although its expiry is empty, so a blank date must not be read as expired.
  EXPECT_EQ(relIDs(posted[2], "certificates"), std::vector<std::string>{"C-dev2"});
  // Without device_ids every suitable device is taken. D-blank is missing here: on this path a
  // device without platform counts for iOS but not for Mac, unlike in local creation.
  EXPECT_EQ(relIDs(posted[2], "devices"), std::vector<std::string>{"D-mac"});
  EXPECT_EQ(rep.data()["platform"].stringOr(""), "MAC_OS");
}

TEST_F(ASCCreation, ErrorsAreAnswered400AndStoreNothing) {
  struct Case {
    std::string body, message;
  };
  // The bodies fail at different stages: no bundle named, an id the store does not know, an
  // identifier Apple does not list, and JSON cut off after the colon. Messages are compared in
  // full, so changing a text means changing it here too.
  const Case cases[] = {
      {R"({"type":"IOS_APP_STORE"})", "bundle_id_id or bundle_id is required"},
      {R"({"bundle_id_id":"unknown"})", "bundle identifier not found"},
      {R"({"bundle_id":"com.example.missing"})", "App Store Connect 中未找到 Bundle ID com.example.missing"},
      {R"({"bundle_id":)", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto rep = live.h.send("POST", "/api/account/profiles", c.body);
    EXPECT_EQ(rep.status, 400) << c.body << rep.body;
    EXPECT_EQ(rep.message(), c.message) << c.body;
  }
  // Checked once after the loop, which covers all the cases: none left a stored profile and none
  // got as far as the POST.
  EXPECT_TRUE(live.ts.snapshot().Profiles.empty());
  EXPECT_TRUE(posted.empty());

  // This takes the place of the fixture's successful handler, so the next request passes every
  // check and fails only at the last step.
  live.fake.On("POST", "/v1/profiles", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(409, R"({"errors":[{"detail":"Multiple profiles found with the name"}]})");
  });
  auto rep = live.h.send("POST", "/api/account/profiles", R"({"bundle_id":"com.example.zelka"})");
  // Apple's 409 is not passed through as the status; the caller gets 400 with Apple's detail
  // inside the message. The profile must be stored only after Apple has accepted it.
  EXPECT_EQ(rep.status, 400) << "Apple's own failure";
  EXPECT_TRUE(base::Contains(rep.message(), "Multiple profiles found")) << rep.message();
  EXPECT_TRUE(live.ts.snapshot().Profiles.empty());
}

TEST(ProfileCreate, NotSignedInIs401) {
  TestStore ts;
  // With demo off and no active account there is nothing to create the profile with, and the
  // engine must not fall back to local creation. The local tests below switch demo on for that.
  Harness h({.store = ts.get(), .demo = false});
  auto rep = h.send("POST", "/api/account/profiles", R"({"bundle_id":"com.example.zelka"})");
  EXPECT_EQ(rep.status, 401) << rep.body;
}

// ---- portal ----

TEST(PortalCreation, FirstDistributionCertificateAndDevicesByClass) {
  // The fake is declared before the harness and so outlives it. The handlers capture the local
  // helpers by reference, which holds because requests are sent only within this test.
  fakes::FakePortal fake;
  fake.AddTeam("T1", "Team One");
  fake.AddAppID("APP9", "com.example.zelka", "Zelka");
  std::string base = fakes::FakePortal::kPath;
  // Wraps a list in the envelope the portal client expects: the array under its own member name,
  // next to a resultCode of 0 for success.
  auto answer = [](const char* member, json::Array list) {
    json::Value v;
    v[member] = json::Value(std::move(list));
    v["resultCode"] = 0;
    return fakes::FakeReply::JSON(200, json::Write(v).value());
  };
  // Builds an object whose values are all strings. Leaving a key out is how the lists below
  // describe incomplete records.
  auto obj = [](std::initializer_list<std::pair<const char*, const char*>> kv) {
    json::Object o;
    for (auto [k, v] : kv) o[k] = std::string(v);
    return json::Value(std::move(o));
  };
  // The third record has no identifier and has to be skipped, or it would be the first
  // distribution certificate. DIST1 gives its identifier as id and DEV2 as serialNumber, so the
  // fallback keys are covered too.
  fake.http().On("POST", base + "/account/ios/certificate/listCertRequests.action", [&](const fakes::RecordedRequest&) {
    return answer("certRequests",
                  {obj({{"certificateId", "PUSH1"}, {"certificateType", "APS Production"}, {"types", "PUSH"}}),
                   obj({{"certificateId", "DEV1"}, {"certificateType", "IOS_DEVELOPMENT"}}),
                   obj({{"certificateType", "IOS_DISTRIBUTION"}}),
                   obj({{"id", "DIST1"}, {"certificateType", "IOS_DISTRIBUTION"}}),
                   obj({{"certificateId", "DIST2"}, {"certificateType", "IOS_DISTRIBUTION"}}),
                   obj({{"serialNumber", "DEV2"}, {"certificateType", "DEVELOPMENT"}})});
  });
  // PD-blank uses id and udid in place of deviceId and deviceNumber and has no platform. U-NOID
  // has no identifier to put in the form, so it can never be selected.
  fake.http().On("POST", base + "/account/ios/device/listDevices.action", [&](const fakes::RecordedRequest&) {
    return answer("devices", {obj({{"deviceId", "PD-ios"}, {"deviceNumber", "U-IOS"}, {"devicePlatform", "ios"}}),
                              obj({{"deviceId", "PD-mac"}, {"deviceNumber", "U-MAC"}, {"devicePlatform", "macos"}}),
                              obj({{"deviceId", "PD-off"}, {"deviceNumber", "U-OFF"}, {"status", "disabled"}}),
                              obj({{"id", "PD-blank"}, {"udid", "U-BLANK"}}),
                              obj({{"deviceNumber", "U-NOID"}})});
  });
  store::State st;
  addActiveAccount(st, "web", std::string(model::kModeWeb));
  st.Bundles = {bundle("B1", "com.example.zelka", "Zelka")};
  TestStore ts(st);
  // In web mode the account's secret is the session cookie. It has to be the fake's own, and the
  // base URL has to be set before the first request, or the calls would not reach the fake with a
  // valid session.
  ts.setSecret("web", "", fake.SessionCookie);
  Harness h({.store = ts.get(), .demo = false});
  h.eng->PortalBaseURL = fake.BaseURL();

  auto rep = h.send("POST", "/api/account/profiles", R"({"bundle_id":"COM.example.zelka","type":"IOS_APP_ADHOC"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto form = fake.LastForm("/account/ios/profile/createProvisioningProfile.action");
  // A distribution profile takes a single certificate: DIST1 is the first with an identifier, and
  // DIST2 is left out.
  EXPECT_EQ(form["certificateIds"], std::vector<std::string>{"DIST1"});
  // No devices were requested, so every enabled one of the iOS class goes in, including the one
  // without platform.
  EXPECT_EQ(form["deviceIds"], (std::vector<std::string>{"PD-ios", "PD-blank"}));
  EXPECT_EQ(form["appIdId"], std::vector<std::string>{"APP9"});
  // The portal lookup ignores case and finds APP9, but the store is searched for the exact
  // spelling. With no stored bundle to supply Zelka, the name starts with the identifier as typed.
  EXPECT_EQ(form["provisioningProfileName"], std::vector<std::string>{"COM.example.zelka Ios App Adhoc"});
  auto d = rep.data();
  EXPECT_TRUE(base::HasPrefix(d["id"].stringOr(""), "PROF"));
  // The fallback is x, so a missing member would fail; the id has to be present and empty.
  EXPECT_EQ(d["bundle_id_id"].stringOr("x"), "") << "no stored bundle has exactly this identifier";
  EXPECT_EQ(d["bundle_id"].stringOr(""), "COM.example.zelka");
  auto stored = ts.snapshot().Profiles;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_FALSE(stored[0].ContentBase64.empty());
  EXPECT_EQ(stored[0].CertificateIDs, std::vector<std::string>{"DIST1"});

  rep = h.send("POST", "/api/account/profiles",
               R"({"bundle_id_id":"B1","type":"IOS_APP_DEVELOPMENT","device_ids":["U-BLANK","PD-mac"]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  form = fake.LastForm("/account/ios/profile/createProvisioningProfile.action");
  // Development differs from distribution: all development certificates are included, in list
  // order, not just the first.
  EXPECT_EQ(form["certificateIds"], (std::vector<std::string>{"DEV1", "DEV2"}));
  // The UDID U-BLANK is translated to the portal's own id, and PD-mac is dropped because the
  // profile is for iOS.
  EXPECT_EQ(form["deviceIds"], std::vector<std::string>{"PD-blank"});

  rep = h.send("POST", "/api/account/profiles", R"({"bundle_id":"com.example.unknown"})");
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.message(), "Portal 中未找到 Bundle ID com.example.unknown，请先在开发者后台创建 App ID");
  rep = h.send("POST", "/api/account/profiles", R"({"bundle_id":"com.example.zelka","type":"MAC_APP_DIRECT"})");
  EXPECT_EQ(rep.status, 200) << "a distribution certificate is taken for any non-development type";
}

// ---- free provisioning ----

TEST(FreeCreation, SevenDayDevelopmentProfileAndStoreTypeRefused) {
  fakes::FakeFreeSign fake;
  fake.AddAppID("FAPP1", "com.example.zelka");
  // The service sends no expiry.
  fake.http().On("POST", std::string(fakes::FakeFreeSign::kPath) + "/ios/downloadTeamProvisioningProfile.action",
                 [](const fakes::RecordedRequest&) {
                   // The profile content travels as plist data, not as base64 text, so the engine
                   // has to encode it before storing it.
                   plist::Dict p{{"provisioningProfileId", "FPROF1"},
                                 {"UUID", "F-UUID"},
                                 {"encodedProfile", plist::Data{"free-profile"}}};
                   plist::Dict reply{{"provisioningProfile", p}, {"resultCode", 0}};
                   return fakes::FakeReply{200, plist::ToXML(plist::Value(reply)).value(), "text/x-xml-plist", {}};
                 });
  store::State st;
  addActiveAccount(st, "free", std::string(model::kModeFree));
  TestStore ts(st);
  ts.setSecret("free", "", fake.SessionCookie);
  Harness h({.store = ts.get(), .demo = false});
  h.eng->FreesignBaseURL = fake.BaseURL();

  // No type is given here either, but a free account defaults to development, whereas the App
  // Store Connect path defaults to the store type.
  auto rep = h.send("POST", "/api/account/profiles", R"({"bundle_id":"com.example.zelka"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto d = rep.data();
  EXPECT_EQ(d["id"].stringOr(""), "FPROF1");
  EXPECT_EQ(d["type"].stringOr(""), "IOS_APP_DEVELOPMENT");
  EXPECT_EQ(d["name"].stringOr(""), "iOS Team Provisioning Profile") << "the name the client hands back";
  auto created = base::Time::Parse(d["created_at"].stringOr("")).value();
  auto expires = base::Time::Parse(d["expires_at"].stringOr("")).value();
  // Since the reply has no expiry, the engine derives one from the creation time: 7 days of 86400
  // seconds make 604800. One second of difference is tolerated.
  EXPECT_NEAR(static_cast<double>(expires.UnixSeconds() - created.UnixSeconds()), 604800.0, 1.0);
  EXPECT_EQ(base::Base64Decode(ts.snapshot().Profiles[0].ContentBase64).value(), "free-profile");

  // The same bundle succeeded above, so only the explicit store type can cause this refusal. The
  // message starts with the shared error text and ends with the type, and the earlier profile
  // remains the only one stored.
  rep = h.send("POST", "/api/account/profiles", R"({"bundle_id":"com.example.zelka","type":"IOS_APP_STORE"})");
  EXPECT_EQ(rep.status, 403);
  EXPECT_TRUE(base::HasPrefix(rep.message(), errFreeUnsupported.message())) << rep.message();
  EXPECT_TRUE(base::HasSuffix(rep.message(), "不支持 IOS_APP_STORE")) << rep.message();
  EXPECT_EQ(ts.snapshot().Profiles.size(), 1u);
}

// ---- local creation and payload ----

TEST(ProfilePayload, MatchesTheGoldenFileAndParses) {
  // The time is passed in and not read from the clock, which makes the dates in the payload
  // reproducible.
  base::Time now = base::Time::Date(2026, 12, 15, 10, 0, 0);
  std::string payload = buildProfilePayload("6F1C2B9A-3D4E-4F50-8A6B-7C8D9E0F1A2B", "Zelka & <Beta> \"it's\"",
                                            "com.example.zelka", "ios_app_development", "IOS", now.AddDate(1, 0, 0),
                                            {kUDID24, kUDID40}, {std::string("\x30\x03\x02\x01\x01", 5), "",
                                                                 std::string("\x30\x03\x02\x01\x02", 5)},
                                            now);
  // The comparison is byte for byte, so indentation, key order and escaping all count. A
  // deliberate change of format needs a matching change to the golden file.
  EXPECT_EQ(payload, readTestdata("golden_profile_payload.plist"));
  auto parsed = plist::Parse(payload);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  auto j = plist::ToJSON(*parsed);
  // Reading the name back unchanged shows that the ampersand, the angle brackets and both kinds of
  // quotes survive escaping and parsing.
  EXPECT_EQ(j["Name"].stringOr(""), "Zelka & <Beta> \"it's\"");
  EXPECT_EQ(j["UUID"].stringOr(""), "6F1C2B9A-3D4E-4F50-8A6B-7C8D9E0F1A2B");

  // No devices: the member is left out; no certificates: an empty array.
  std::string bare = buildProfilePayload("", "N", "b", "IOS_APP_STORE", "IOS", now, {}, {}, now);
  EXPECT_FALSE(base::Contains(bare, "ProvisionedDevices"));
  EXPECT_TRUE(base::Contains(bare, "  <key>DeveloperCertificates</key><array>\n  </array>\n"));
  EXPECT_TRUE(base::Contains(bare, "<key>get-task-allow</key><false/>"));
  EXPECT_TRUE(plist::Parse(bare).ok());
}

TEST(LocalCreation, DevicesCertificatesAndPayload) {
  store::State st;
  st.Bundles = {bundle("B1", "com.example.zelka", "Zelka & Co")};
  // These cover the device filters: plain iOS, no platform, disabled, and Mac. Only D1 and D2
  // qualify for an iOS profile.
  st.Devices = {device("D1", kUDID24, "IOS"), device("D2", kUDID40, ""), device("D3", "OFF-UDID", "IOS", false),
                device("D4", "MAC-UDID", "MAC_OS")};
  auto dev = certutil::GenerateP12("Apple Development: Zelka", "Zelka", "right", 1).value();
  model::Certificate devCert;
  devCert.ID = "C-dev";
  devCert.Type = "IOS_DEVELOPMENT";
  devCert.Platform = "IOS";
  devCert.Status = "ISSUED";
  devCert.P12Base64 = base::Base64Encode(dev.P12);
  devCert.Password = "right";
  // Copied once all the fields are set, so this certificate holds the same P12 and differs only in
  // id and password. Anything added to devCert further down would be missing from it.
  auto wrong = devCert;
  wrong.ID = "C-wrong";
  wrong.Password = "wrong";
  // The last two have neither a status nor a P12. A missing status does not rule a certificate
  // out, and a missing P12 only means that it adds nothing to the payload.
  model::Certificate revoked, universal, iosDist;
  revoked.ID = "C-revoked";
  revoked.Type = "IOS_DISTRIBUTION";
  revoked.Platform = "IOS";
  revoked.Status = "REVOKED";
  universal.ID = "C-universal";
  universal.Type = "DISTRIBUTION";
  universal.Platform = "UNIVERSAL";
  iosDist.ID = "C-ios";
  iosDist.Type = "IOS_DISTRIBUTION";
  iosDist.Platform = "IOS";
  st.Certificates = {devCert, wrong, revoked, universal, iosDist};
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = true});

  auto rep = h.send("POST", "/api/account/profiles", R"({"bundle_id_id":"B1","type":"IOS_APP_ADHOC"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto d = rep.data();
  // Local profiles list devices by UDID, not by store id, in the order of the store.
  EXPECT_EQ(json::Write(d["device_ids"]).value(), "[\"" + kUDID24 + "\",\"" + kUDID40 + "\"]");
  // C-revoked comes first in the store but is skipped, which leaves C-universal as the first
  // usable distribution certificate. As on the portal, just one is taken.
  EXPECT_EQ(json::Write(d["certificate_ids"]).value(), R"(["C-universal"])");
  EXPECT_EQ(d["name"].stringOr(""), "Zelka & Co Ios App Adhoc");
  EXPECT_EQ(d["bundle_id"].stringOr(""), "com.example.zelka");
  auto payload = base::Base64Decode(ts.snapshot().Profiles.back().ContentBase64).value();
  // The name is escaped only inside the XML payload; the JSON answer above keeps the plain
  // ampersand.
  EXPECT_TRUE(base::Contains(payload, "<string>Zelka &amp; Co Ios App Adhoc</string>"));
  EXPECT_TRUE(base::Contains(payload, "<key>get-task-allow</key><false/>"));
  EXPECT_TRUE(base::Contains(payload, "<string>" + kUDID40 + "</string>"));

  rep = h.send("POST", "/api/account/profiles",
               R"({"bundle_id":"com.example.zelka","type":"IOS_APP_STORE","device_ids":["x"]})");
  // The requested device is ignored without an error, because a store profile has no device list.
  EXPECT_EQ(json::Write(rep.data()["device_ids"]).value(), "[]") << rep.body;
  payload = base::Base64Decode(ts.snapshot().Profiles.back().ContentBase64).value();
  EXPECT_FALSE(base::Contains(payload, "ProvisionedDevices"));

  rep = h.send("POST", "/api/account/profiles", R"({"bundle_id":"com.example.zelka","type":"MAC_APP_DEVELOPMENT"})");
  // Here the device without platform also counts for Mac, so kUDID40 appears next to MAC-UDID.
  EXPECT_EQ(json::Write(rep.data()["device_ids"]).value(), "[\"" + kUDID40 + "\",\"MAC-UDID\"]");

  // A development profile takes every development certificate; only the one
  // whose password opens it reaches the payload.
  rep = h.send("POST", "/api/account/profiles", R"({"bundle_id":"com.example.zelka","type":"IOS_APP_DEVELOPMENT"})");
  EXPECT_EQ(json::Write(rep.data()["certificate_ids"]).value(), R"(["C-dev","C-wrong"])");
  payload = base::Base64Decode(ts.snapshot().Profiles.back().ContentBase64).value();
  EXPECT_TRUE(base::Contains(payload, "<data>" + base::Base64Encode(dev.Cert.DER()) + "</data>"));
  size_t certs = 0;
  // Each search starts one character past the previous match; without that step find would return
  // the same position for ever. A count of 1 shows that C-wrong added no entry, not even an empty
  // one.
  for (size_t pos = 0; (pos = payload.find("<data>", pos)) != std::string::npos; pos++) certs++;
  EXPECT_EQ(certs, 1u);
  EXPECT_TRUE(base::Contains(payload, "<key>get-task-allow</key><true/>"));
  // Four requests, four profiles. This also covers the later creations, whose status is not
  // asserted on its own.
  EXPECT_EQ(ts.snapshot().Profiles.size(), 4u);
}

TEST(LocalCreation, FallbackCertificateWhenNoneMatches) {
  store::State st;
  model::Certificate devOnly;
  devOnly.ID = "C-dev";
  devOnly.Type = "IOS_DEVELOPMENT";
  devOnly.Platform = "IOS";
  st.Certificates = {devOnly};
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = true});
  // The default store type calls for a distribution certificate and the store holds none. Local
  // creation then uses the development certificate and does not fail, and with no stored bundle
  // the name is built from the identifier.
  auto rep = h.send("POST", "/api/account/profiles", R"({"bundle_id":"com.example.zelka"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(json::Write(rep.data()["certificate_ids"]).value(), R"(["C-dev"])");
  EXPECT_EQ(rep.data()["name"].stringOr(""), "com.example.zelka Ios App Store");
}

}  // namespace
}  // namespace vellumar::engine
