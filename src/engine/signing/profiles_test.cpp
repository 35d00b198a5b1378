// Provisioning profiles: the refresh merge from App Store Connect and the
// portal (a signed profile inspected for what the entry leaves out), the
// signing-resource refresh, a refresh racing a creation, ensure, rebuild,
// download, delete and the cleanup.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/strings.h"
#include "engine/engine_testutil.h"
#include "engine/signing/signing_testutil.h"
#include "engine/core/envelope.h"
#include "engine/signing/profiles.h"
#include "fakes/fake_asc.h"
#include "fakes/fake_portal.h"
#include "fakes/keys.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// ExpiresAt, CreatedAt, the content and the id lists stay unset, so a test sets them when its
// result depends on them. Platform is "IOS" whatever type is passed, so a Mac profile made here
// differs from the others in Type alone.
model::Profile profile(std::string id, std::string bundle, std::string type = "IOS_APP_STORE") {
  model::Profile p;
  p.ID = std::move(id);
  p.Name = "Profile " + p.ID;
  p.BundleID = std::move(bundle);
  p.Type = std::move(type);
  p.Platform = "IOS";
  p.Status = "ACTIVE";
  p.UUID = "UUID-" + p.ID;
  return p;
}

// Counts from the clock at the moment of the call, and a negative n lies in the past. Whole days
// keep the result on the same side of now however slowly a test runs.
base::Time days(int n) { return base::Time::Now().Add(std::chrono::hours(24 * n)); }

// Empty bundle, certificate, device and profile lists unless a test routes
// them otherwise.
struct LiveASC : testing::LiveASC {
  // The default routes are registered during construction, so a test that wants other replies
  // calls On for the same path afterwards. A path that a test leaves alone answers with an empty
  // list instead of failing the refresh.
  explicit LiveASC(store::State st = {}) : testing::LiveASC(std::move(st)) {
    for (const char* path : {"/v1/bundleIds", "/v1/certificates", "/v1/devices", "/v1/profiles"})
      fake.On("GET", path, [](const fakes::RecordedRequest&) { return fakes::FakeReply::JSON(200, fakes::ListReply({})); });
  }
};

// ---- merge ----

TEST(MergeProfiles, KeepsWhatOnlyThisMachineKnows) {
  // P1 carries every field that the merge can pass on. Its remote counterpart below leaves some of
  // them out and sets others, so both directions are checked on one profile.
  auto stored = profile("P1", "com.example.stored");
  stored.ContentBase64 = "c3RvcmVk";
  stored.BundleIDID = "B1";
  stored.DeviceIDs = {"D1"};
  stored.CertificateIDs = {"C1"};
  stored.CreatedAt = base::Time::Date(2025, 1, 1, 0, 0, 0);
  stored.ExpiresAt = base::Time::Date(2027, 1, 1, 0, 0, 0);
  // Created long before since and absent from the remote list, so the merge drops it.
  auto gone = profile("P0", "com.example.gone");
  gone.CreatedAt = base::Time::Date(2025, 1, 1, 0, 0, 0);
  auto raced = profile("profile_new", "com.example.new");
  base::Time since = base::Time::Date(2026, 6, 1, 0, 0, 0);
  // One second after since is enough to count as created during the refresh. Apple does not list
  // this profile either, so its creation time is all that separates it from the dropped P0.
  raced.CreatedAt = since.Add(std::chrono::seconds(1));

  // No bundle ids, content, certificates or times here, so these come from the stored P1. Name and
  // DeviceIDs are set and therefore win over the stored values.
  auto remote = profile("P1", "");
  remote.Name = "Remote name";
  remote.DeviceIDs = {"D2"};
  // P2 and P3 have no stored profile to fall back on, so their bundle identifier can come only
  // from the bundle list. B9 is not in that list and B2 is.
  auto other = profile("P2", "");
  other.BundleIDID = "B9";
  auto otherKnown = profile("P3", "");
  otherKnown.BundleIDID = "B2";

  // The result follows the remote order and puts the kept local profiles last. Three remote
  // entries plus the raced one make four, and P0 is gone although it stood first in the stored
  // list.
  auto merged = mergeProfiles({gone, stored, raced}, {remote, other, otherKnown},
                              {bundle("B2", "com.example.two", "Two")}, since);
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].ID, "P1");
  EXPECT_EQ(merged[0].Name, "Remote name");
  EXPECT_EQ(merged[0].ContentBase64, "c3RvcmVk");
  EXPECT_EQ(merged[0].BundleID, "com.example.stored");
  EXPECT_EQ(merged[0].BundleIDID, "B1");
  EXPECT_EQ(merged[0].DeviceIDs, std::vector<std::string>{"D2"}) << "a remote list replaces";
  EXPECT_EQ(merged[0].CertificateIDs, std::vector<std::string>{"C1"}) << "an empty one keeps";
  EXPECT_EQ(merged[0].CreatedAt, stored.CreatedAt);
  EXPECT_EQ(merged[0].ExpiresAt, stored.ExpiresAt);
  EXPECT_EQ(merged[1].BundleID, "") << "unknown bundle-ID id";
  EXPECT_EQ(merged[2].BundleID, "com.example.two");
  EXPECT_EQ(merged[3].ID, "profile_new") << "created while the refresh ran";
}

// ---- refresh ----

TEST(ProfileList, RefreshFromAppStoreConnectWithIncludedBundleIDs) {
  store::State st;
  // The stored bundle identifier differs from the one Apple will send, which shows which side
  // wins. The profile "gone" has no creation time and is missing from the reply, so the refresh
  // has to remove it.
  auto stored = profile("P1", "com.example.old");
  stored.ContentBase64 = "a2VlcA==";
  st.Profiles = {profile("gone", "x"), stored};
  LiveASC live(st);
  live.fake.On("GET", "/v1/profiles", [](const fakes::RecordedRequest& r) {
    // The query is compared as one string, so a changed parameter order fails here just as a
    // missing parameter does. The include and fields parts ask for the bundle identifier, which a
    // profile's own relationship does not carry.
    EXPECT_EQ(r.query,
              "limit=200&include=bundleId,certificates,devices&fields[bundleIds]=identifier"
              "&fields[certificates]=serialNumber&fields[devices]=udid&limit[certificates]=50&limit[devices]=50");
    // P1 has no profileContent, so the stored content has to survive. Its relationship names only
    // B1; the identifier itself comes from the included resource in the reply.
    std::string p1 = R"({"type":"profiles","id":"P1","attributes":{"name":"Zelka Store","profileType":"IOS_APP_STORE",)"
                     R"("profileState":"ACTIVE","uuid":"U-1","expirationDate":"2027-02-03T04:05:06.000+0000"},)"
                     R"("relationships":{"bundleId":{"data":{"type":"bundleIds","id":"B1"}},)"
                     R"("certificates":{"data":[{"type":"certificates","id":"C1"}]},"devices":{"data":[]}}})";
    // P2 leaves out name, uuid, state and the bundle relationship to exercise the defaults: the id
    // stands in for name and UUID, the status becomes ACTIVE, and MAC_APP_DEVELOPMENT gives the
    // platform MAC_OS.
    std::string p2 = R"({"type":"profiles","id":"P2","attributes":{"profileType":"MAC_APP_DEVELOPMENT","profileContent":"Ymll"},)"
                     R"("relationships":{"devices":{"data":[{"type":"devices","id":"D1"},{"type":"devices","id":"D2"}]}}})";
    return fakes::FakeReply::JSON(
        200, fakes::ListReply({p1, p2}, "", {fakes::ResourceJSON("bundleIds", "B1", R"({"identifier":"com.example.zelka"})")}));
  });
  auto rep = live.h.get("/api/account/profiles");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // The request has no refresh parameter, yet the first read still goes to Apple because nothing
  // has been cached for this engine.
  EXPECT_EQ(rep.header.Get("X-Cache"), "MISS");
  auto profiles = live.ts.snapshot().Profiles;
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].BundleID, "com.example.zelka");
  EXPECT_EQ(profiles[0].BundleIDID, "B1");
  EXPECT_EQ(profiles[0].UUID, "U-1");
  EXPECT_EQ(profiles[0].ExpiresAt, base::Time::Date(2027, 2, 3, 4, 5, 6));
  EXPECT_EQ(profiles[0].CertificateIDs, std::vector<std::string>{"C1"});
  EXPECT_EQ(profiles[0].ContentBase64, "a2VlcA==") << "the stored content stays";
  EXPECT_EQ(profiles[1].Name, "P2");
  EXPECT_EQ(profiles[1].UUID, "P2");
  EXPECT_EQ(profiles[1].Platform, "MAC_OS");
  EXPECT_EQ(profiles[1].Status, "ACTIVE");
  EXPECT_EQ(profiles[1].DeviceIDs, (std::vector<std::string>{"D1", "D2"}));
  EXPECT_EQ(profiles[1].ContentBase64, "Ymll");
  // P2's content is searched for because it arrived in this very refresh and is stored, as the
  // line above shows, so its absence from the body means the reply leaves it out.
  EXPECT_EQ(rep.body.find("Ymll"), std::string::npos) << "content never leaves in a reply";
}

TEST(ProfileList, RefreshFromThePortalInspectsTheSignedProfile) {
  fakes::FakePortal fake;
  fake.AddTeam("T1", "Team One");
  std::string signedProfile = readTestdata("adhoc_signed.mobileprovision");
  fake.http().On("POST", std::string(fakes::FakePortal::kPath) + "/account/ios/profile/listProvisioningProfiles.action",
                 [&](const fakes::RecordedRequest&) {
                   json::Value v;
                   json::Value e;
                   // The entry has no UUID, expiry or device list, so the values expected below
                   // can come only from the encoded profile. The distribution method has odd case
                   // and outer spaces, and must still end up as IOS_APP_ADHOC.
                   e["provisioningProfileId"] = "PP1";
                   e["name"] = "Zelka Ad Hoc";
                   e["distributionMethod"] = " Ad_Hoc ";
                   e["encodedProfile"] = base::Base64Encode(signedProfile);
                   v["provisioningProfiles"].push_back(e);
                   // The second entry uses other keys for its id and platform and has no encoded
                   // profile. It checks the path where nothing can be inspected.
                   json::Value bare;
                   bare["id"] = "PP2";
                   bare["status"] = "Invalid";
                   bare["proProPlatform"] = "macos";
                   v["provisioningProfiles"].push_back(bare);
                   v["resultCode"] = 0;
                   return fakes::FakeReply::JSON(200, json::Write(v).value());
                 });
  store::State st;
  addActiveAccount(st, "web", std::string(model::kModeWeb));
  TestStore ts(st);
  // The secret is stored under the same account id that was made active. The web account's session
  // is the fake's cookie, so a mismatch in either would make the portal call fail.
  ts.setSecret("web", "", fake.SessionCookie);
  Harness h({.store = ts.get(), .demo = false});
  // The engine is pointed at the fake before the first request, because the GET below triggers the
  // portal refresh at once.
  h.eng->PortalBaseURL = fake.BaseURL();
  auto rep = h.get("/api/account/profiles");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto profiles = ts.snapshot().Profiles;
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].ID, "PP1");
  EXPECT_EQ(profiles[0].UUID, "9E8D7C6B-5A49-4382-9170-AABBCCDDEEFF") << "from the content";
  EXPECT_EQ(profiles[0].ExpiresAt, base::Time::Date(2027, 1, 10, 8, 0, 0));
  EXPECT_EQ(profiles[0].DeviceIDs,
            (std::vector<std::string>{"00008120-001A2B3C4D5E6F70", "0123456789ABCDEF0123456789ABCDEF01234567"}));
  EXPECT_EQ(profiles[0].Type, "IOS_APP_ADHOC");
  // Decoding gives back the exact bytes that were served, so inspecting the profile has not
  // altered what is stored.
  EXPECT_EQ(base::Base64Decode(profiles[0].ContentBase64).value(), signedProfile);
  EXPECT_EQ(profiles[1].UUID, "PP2") << "neither entry nor content has one";
  EXPECT_EQ(profiles[1].Platform, "MAC_OS");
  // The portal's spelling is kept as sent and is not raised to upper case.
  EXPECT_EQ(profiles[1].Status, "Invalid");
  // With no date in the entry and no content to read one from, the expiry stays the zero time.
  EXPECT_TRUE(profiles[1].ExpiresAt.IsZero());
}

TEST(ProfileList, RefreshFailureKeepsTheStoredList) {
  store::State st;
  st.Profiles = {profile("P1", "x")};
  LiveASC live(st);
  live.fake.On("GET", "/v1/profiles", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(500, R"({"errors":[{"detail":"down"}]})");
  });
  auto rep = live.h.get("/api/account/profiles");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "Apple 描述文件同步失败：")) << rep.message();
  // P1 has no creation time, so merging an empty remote list would have dropped it. One remaining
  // profile therefore shows that a failed fetch writes nothing.
  EXPECT_EQ(live.ts.snapshot().Profiles.size(), 1u);
}

// Certificates and profiles both fail. The slot order is bundles, certificates, devices, profiles,
// so the certificate error is reported even if the profile request happens to fail sooner.
TEST(SigningResources, FirstErrorInSlotOrder) {
  LiveASC live;
  live.fake.On("GET", "/v1/certificates", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(500, R"({"errors":[{"detail":"certificates down"}]})");
  });
  live.fake.On("GET", "/v1/profiles", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(500, R"({"errors":[{"detail":"profiles down"}]})");
  });
  // Ensure refreshes the signing resources before it looks for a usable profile, which is why a
  // failing list shows up as the answer to this request.
  auto rep = live.h.send("POST", "/api/account/profiles/ensure", R"({"bundle_id":"com.example.zelka"})");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "同步 Apple 签名资源失败：")) << rep.message();
  EXPECT_TRUE(base::Contains(rep.message(), "certificates down")) << rep.message();
  EXPECT_EQ(live.fake.Count("GET", "/v1/profiles"), 1u) << "the other refreshes still ran";
  EXPECT_EQ(live.fake.Count("GET", "/v1/devices"), 1u);
  EXPECT_EQ(live.fake.Count("GET", "/v1/bundleIds"), 1u);
}

// A refresh whose list was fetched before a profile was created must not
// drop that profile when it writes its merge.
TEST(ProfileList, RefreshRacingACreationKeepsTheNewProfile) {
  store::State st;
  st.Bundles = {bundle("B1", "com.example.zelka", "Zelka")};
  LiveASC live(st);
  // mu guards both flags. listing tells the test that the refresh has reached Apple, and release
  // lets the held reply go out.
  std::mutex mu;
  std::condition_variable cv;
  bool listing = false, release = false;
  // Signals that the refresh is under way, then holds back a reply that is empty whatever happens
  // meanwhile. Waiting gives up the lock, so the test can set release. The ten-second limit lets a
  // broken run end in a failure instead of hanging.
  live.fake.On("GET", "/v1/profiles", [&](const fakes::RecordedRequest&) {
    std::unique_lock lock(mu);
    listing = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return release; });
    return fakes::FakeReply::JSON(200, fakes::ListReply({}));
  });
  // Apple's id is RB1 while the store knows the bundle as B1. The shared identifier is what links
  // the two when the creation names B1.
  live.fake.On("GET", "/v1/bundleIds", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON("bundleIds", "RB1", R"({"identifier":"com.example.zelka"})")}));
  });
  // The creation request names no certificate, so it has to find a distribution certificate in
  // this list for the default App Store type.
  live.fake.On("GET", "/v1/certificates", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON(
                                           "certificates", "C1", R"({"certificateType":"IOS_DISTRIBUTION"})")}));
  });
  live.fake.On("POST", "/v1/profiles", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(201, fakes::SingleReply(fakes::ResourceJSON(
                                           "profiles", "NEW1", R"({"name":"Zelka App Store","profileContent":"Ymll"})")));
  });
  // Needs its own thread because the call does not return until the listing is released, and the
  // creation must run in between.
  std::thread refresh([&] {
    auto rep = live.h.get("/api/account/profiles?refresh=1");
    EXPECT_EQ(rep.status, 200) << rep.body;
  });
  {
    // The creation may start only once the refresh is inside its listing. Started earlier, it
    // could finish before the refresh began and the race would not be tested.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return listing; }));
  }
  // Runs to its end while the refresh is still held, so the new profile is stored before the
  // refresh writes its merge.
  auto created = live.h.send("POST", "/api/account/profiles", R"({"bundle_id_id":"B1"})");
  {
    // Changed under mu so that the handler cannot test the flag, miss the notification and then
    // sleep until its time limit.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Joined before the next ASSERT, whose early return with a joinable thread would end the process
  // through std::terminate. The join also guarantees that the merge is written before the snapshot
  // is read.
  refresh.join();
  ASSERT_EQ(created.status, 200) << created.body;
  auto profiles = live.ts.snapshot().Profiles;
  // Apple's list was empty, so NEW1 can be here only because the merge keeps profiles created
  // after the refresh started.
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].ID, "NEW1");
  EXPECT_EQ(profiles[0].ContentBase64, "Ymll");
}

// ---- ensure, rebuild, download, delete ----

TEST(ProfileEnsure, ReusesAUsableProfileOnly) {
  store::State st;
  st.Bundles = {bundle("B1", "com.example.zelka", "Zelka")};
  auto tomorrow = profile("P-tomorrow", "com.example.zelka");
  tomorrow.ExpiresAt = days(1);
  auto yesterday = profile("P-yesterday", "com.example.zelka");
  yesterday.ExpiresAt = days(-1);
  // An empty status together with an unset expiry. It belongs to another bundle so that it cannot
  // satisfy the requests for com.example.zelka.
  auto unset = profile("P-unset", "com.example.other");
  unset.Status = "";
  {
    // The expired profile stands first, so taking the first match by bundle alone would return the
    // wrong one.
    st.Profiles = {yesterday, tomorrow};
    TestStore ts(st);
    Harness h({.store = ts.get(), .demo = true});
    auto rep = h.send("POST", "/api/account/profiles/ensure", R"({"bundle_id":"com.example.zelka"})");
    ASSERT_EQ(rep.status, 200) << rep.body;
    // The fallback value is the opposite of what is expected, so a missing "created" member fails
    // the check instead of passing unnoticed. The other boolean checks here work the same way.
    EXPECT_FALSE(rep.data()["created"].boolOr(true));
    EXPECT_EQ(rep.data()["profile"]["id"].stringOr(""), "P-tomorrow");
    EXPECT_EQ(ts.snapshot().Profiles.size(), 2u);
    // Exact type comparison: a lower-case type is another type.
    rep = h.send("POST", "/api/account/profiles/ensure", R"({"bundle_id":"com.example.zelka","type":"ios_app_store"})");
    ASSERT_EQ(rep.status, 200) << rep.body;
    EXPECT_TRUE(rep.data()["created"].boolOr(false));
    EXPECT_EQ(rep.data()["profile"]["type"].stringOr(""), "ios_app_store");
  }
  // Now the only profile of com.example.zelka is expired, so the next ensure has to create one.
  st.Profiles = {yesterday, unset};
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = true});
  auto rep = h.send("POST", "/api/account/profiles/ensure", R"({"bundle_id_id":"B1"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_TRUE(rep.data()["created"].boolOr(false));
  // The body gives neither name nor type. The type falls back to IOS_APP_STORE and the name is
  // built from the bundle name and the type's title: "Zelka" and "Ios App Store".
  EXPECT_EQ(rep.data()["profile"]["name"].stringOr(""), "Zelka Ios App Store");
  auto profiles = ts.snapshot().Profiles;
  ASSERT_EQ(profiles.size(), 3u) << "the expired profile stays";
  EXPECT_EQ(profiles[0].ID, "P-yesterday");
  rep = h.send("POST", "/api/account/profiles/ensure", R"({"bundle_id":"com.example.other"})");
  EXPECT_FALSE(rep.data()["created"].boolOr(true)) << "an empty status counts as active";
  rep = h.send("POST", "/api/account/profiles/ensure", R"({"type":"IOS_APP_STORE"})");
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.message(), "bundle_id_id or bundle_id is required");
}

TEST(ProfileEnsure, FreeAccountWithoutTypeIsRefused) {
  store::State st;
  addActiveAccount(st, "free", std::string(model::kModeFree));
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = false});
  // Every back end points at the loopback address, so a change in the account handling cannot make
  // this test call real servers.
  h.eng->FreesignBaseURL = "http://127.0.0.1:9";
  h.eng->ASCBaseURL = "http://127.0.0.1:9";
  h.eng->PortalBaseURL = "http://127.0.0.1:9";
  // The refresh of a free account without a session fails first.
  auto rep = h.send("POST", "/api/account/profiles/ensure", R"({"bundle_id":"com.example.zelka"})");
  EXPECT_EQ(rep.status, 400) << rep.body;
}

TEST(ProfileRebuild, NameRuleAndMissingBundle) {
  store::State st;
  st.Bundles = {bundle("B1", "com.example.zelka", "Zelka")};
  // The bundle identifier is empty but the bundle id is known, so the rebuild can look up
  // com.example.zelka in the stored bundles. The orphan has neither, which leaves nothing to
  // rebuild from.
  auto old = profile("P1", "");
  old.BundleIDID = "B1";
  old.Name = "Old name";
  old.Type = "IOS_APP_ADHOC";
  auto orphan = profile("P2", "");
  st.Profiles = {old, orphan};
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = true});
  struct Case {
    std::string body, name;
  };
  // A rebuild gives the profile a new id, so each round must address the id returned by the round
  // before.
  std::string id = "P1";
  // The order matters: a blank name and an empty body both keep the current name, so "Old name"
  // must last through two rebuilds before the third replaces it. " New " is trimmed to "New".
  for (const Case& c : {Case{R"({"name":"   "})", "Old name"}, Case{"", "Old name"}, Case{R"({"name":" New "})", "New"}}) {
    auto rep = h.send("POST", "/api/account/profiles/" + id + "/rebuild", c.body);
    ASSERT_EQ(rep.status, 200) << c.body << rep.body;
    EXPECT_EQ(rep.data()["name"].stringOr(""), c.name) << c.body;
    EXPECT_EQ(rep.data()["bundle_id"].stringOr(""), "com.example.zelka");
    EXPECT_EQ(rep.data()["type"].stringOr(""), "IOS_APP_ADHOC");
    EXPECT_NE(rep.data()["id"].stringOr(""), id);
    id = rep.data()["id"].stringOr("");
  }
  // The orphan and the latest rebuilt profile make two. Three rebuilds that only added would have
  // left five.
  EXPECT_EQ(ts.snapshot().Profiles.size(), 2u) << "each rebuild replaces its profile";
  auto rep = h.send("POST", "/api/account/profiles/P2/rebuild", "");
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.message(), "profile is missing bundle_id");
  rep = h.send("POST", "/api/account/profiles/nope/rebuild", "");
  EXPECT_EQ(rep.status, 404);
  EXPECT_EQ(rep.message(), "profile not found");
  rep = h.send("POST", "/api/account/profiles/P2/rebuild", "{bad");
  EXPECT_EQ(rep.status, 400);
}

TEST(ProfileDownload, FileNameAndContentErrors) {
  store::State st;
  auto named = profile("P1", "x");
  named.Name = "My App Store";
  named.ContentBase64 = base::Base64Encode("<plist>bytes</plist>");
  // Content of spaces alone counts as missing and gives 409, not a decoding error.
  auto empty = profile("P2", "x");
  empty.ContentBase64 = "   ";
  auto blank = profile("P3", "x");
  blank.ContentBase64 = "====";
  auto broken = profile("P4", "x");
  broken.ContentBase64 = "not base64!";
  st.Profiles = {named, empty, blank, broken};
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = true});
  auto rep = h.get("/api/account/profiles/P1/download");
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "<plist>bytes</plist>");
  EXPECT_EQ(rep.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(rep.header.Get("Content-Disposition"), "attachment; filename=\"My_App_Store.mobileprovision\"");
  rep = h.get("/api/account/profiles/P2/download");
  EXPECT_EQ(rep.status, 409);
  EXPECT_EQ(rep.message(), "该描述文件暂无可下载的 .mobileprovision 载荷，请点击同步刷新或在开发者后台重新生成");
  // Here content is present but cannot be decoded, which is answered with 500 to set it apart from
  // the 409 for missing content.
  rep = h.get("/api/account/profiles/P4/download");
  EXPECT_EQ(rep.status, 500);
  rep = h.get("/api/account/profiles/nope/download");
  EXPECT_EQ(rep.status, 404);
}

TEST(ProfileDownload, LiveFetchesMissingContentOnce) {
  store::State st;
  // Stored without content, so the first download has to ask Apple for it.
  st.Profiles = {profile("P1", "x")};
  LiveASC live(st);
  live.fake.On("GET", "/v1/profiles/P1", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(200, fakes::SingleReply(fakes::ResourceJSON("profiles", "P1", R"({"profileContent":" Ymll "})")));
  });
  auto rep = live.h.get("/api/account/profiles/P1/download");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.body, "bie");
  // Stored without the spaces that surrounded it in Apple's reply. The next download is served
  // from this copy, which keeps the request count at one.
  EXPECT_EQ(live.ts.snapshot().Profiles[0].ContentBase64, "Ymll");
  EXPECT_EQ(live.h.get("/api/account/profiles/P1/download").status, 200);
  EXPECT_EQ(live.fake.Count("GET", "/v1/profiles/P1"), 1u);
}

TEST(ProfileDelete, AppleFirstThenLocal) {
  store::State st;
  st.Profiles = {profile("P1", "x"), profile("P2", "x")};
  LiveASC live(st);
  live.fake.On("DELETE", "/v1/profiles/P1", [](const fakes::RecordedRequest&) { return fakes::FakeReply::Status(204); });
  live.fake.On("DELETE", "/v1/profiles/P2", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(409, R"({"errors":[{"detail":"in use"}]})");
  });
  auto rep = live.h.call("DELETE", "/api/account/profiles/P1");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(base::TrimSpaceCopy(rep.body), R"({"data":{"deleted":"P1"}})");
  rep = live.h.call("DELETE", "/api/account/profiles/P2");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 删除描述文件失败："));
  // Apple refused to delete P2, so its local entry stays; of the two profiles only P1 is gone.
  EXPECT_EQ(live.ts.snapshot().Profiles.size(), 1u);
  // P9 lacks the "profile_" prefix, so the deletion goes to Apple first and succeeds there. Only
  // the local removal afterwards finds nothing.
  live.fake.On("DELETE", "/v1/profiles/P9", [](const fakes::RecordedRequest&) { return fakes::FakeReply::Status(204); });
  rep = live.h.call("DELETE", "/api/account/profiles/P9");
  EXPECT_EQ(rep.status, 404) << "deleted at Apple, but not stored here";
}

TEST(ProfileDelete, ALocalProfileMakesNoAppleCall) {
  store::State st;
  st.Profiles = {profile("profile_1a2b3c4d", "x")};
  LiveASC live(st);
  auto rep = live.h.call("DELETE", "/api/account/profiles/profile_1a2b3c4d");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_TRUE(live.ts.snapshot().Profiles.empty());
  // The list covers every request the fake received, so a refresh before the deletion would fail
  // the test as well.
  EXPECT_TRUE(live.fake.Requests().empty()) << "Apple never knew a local id";
}

TEST(ProfileDelete, FreeAccountRemovesOnlyLocally) {
  store::State st;
  addActiveAccount(st, "free", std::string(model::kModeFree));
  // P1 does not look like a local id, so it is the account's mode and not the prefix that keeps
  // this deletion away from Apple.
  st.Profiles = {profile("P1", "x")};
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = false});
  auto rep = h.call("DELETE", "/api/account/profiles/P1");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_TRUE(ts.snapshot().Profiles.empty());
}

// ---- cleanup ----

TEST(ProfileCleanup, DemoDryRunListsTheExpiredProfileAndChangesNothing) {
  store::State st;
  st.Bundles = {bundle("B1", "com.example.zelka", "Zelka")};
  std::string content = base::Base64Encode("<plist></plist>");
  // All five have readable plist content and a registered bundle. Only P2 expires in the past,
  // three days ago against thirty days ahead for the others, so its expiry is the single problem
  // to be found.
  for (int i = 0; i < 5; i++) {
    auto p = profile(fmt::format("P{}", i), "com.example.zelka");
    p.ContentBase64 = content;
    p.ExpiresAt = days(i == 2 ? -3 : 30);
    st.Profiles.push_back(p);
  }
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = true});
  auto rep = h.send("POST", "/api/account/profiles/cleanup", R"({"dry_run":true})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto d = rep.data();
  EXPECT_TRUE(d["dry_run"].boolOr(false));
  EXPECT_EQ(d["checked"].numberOr(0), 5);
  ASSERT_EQ(d["issues"].asArray()->size(), 1u);
  auto issue = (*d["issues"].asArray())[0];
  EXPECT_EQ(issue["id"].stringOr(""), "P2");
  EXPECT_EQ(json::Write(issue["problems"]).value(), R"(["已过期"])");
  EXPECT_EQ(json::Write(d["removed"]).value(), "[]");
  EXPECT_EQ(json::Write(d["rebuilt"]).value(), "[]");
  EXPECT_EQ(json::Write(d["errors"]).value(), "[]");
  // Compares whole profiles and their order, so a dry run that changed even one field would be
  // noticed.
  EXPECT_EQ(ts.snapshot().Profiles, st.Profiles);

  // Applied with rebuild: the expired profile is replaced by a local one.
  rep = h.send("POST", "/api/account/profiles/cleanup", R"({"rebuild":true})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_FALSE(rep.data()["dry_run"].boolOr(true));
  EXPECT_EQ(json::Write(rep.data()["removed"]).value(), R"(["P2"])");
  ASSERT_EQ(rep.data()["rebuilt"].asArray()->size(), 1u);
  auto profiles = ts.snapshot().Profiles;
  // Five less the removed P2 plus its replacement. The replacement is appended, so it is the last
  // entry, and it keeps the old name under a new local id.
  ASSERT_EQ(profiles.size(), 5u);
  EXPECT_TRUE(base::HasPrefix(profiles.back().ID, "profile_"));
  EXPECT_EQ(profiles.back().Name, "Profile P2");
}

TEST(ProfileProblems, Table) {
  store::State snap;
  snap.Bundles = {bundle("B1", "com.example.zelka", "Zelka")};
  model::Certificate valid, noExpiry;
  valid.ID = "C-valid";
  valid.ExpiresAt = days(100);
  noExpiry.ID = "C-unset";
  snap.Certificates = {valid, noExpiry};
  model::Device d1, d2, mac, off;
  d1.ID = "D1";
  d1.UDID = "00008120-001A2B3C4D5E6F70";
  d1.Platform = "IOS";
  d1.Enabled = true;
  // The copies keep d1's platform and Enabled flag, so each device states only what differs. With
  // d2 there are two enabled iOS devices that a development profile has to cover.
  d2 = d1;
  d2.ID = "D2";
  d2.UDID = "0123456789ABCDEF0123456789ABCDEF01234567";
  mac = d1;
  mac.ID = "M1";
  mac.UDID = "M-UDID";
  mac.Platform = "MAC_OS";
  // Still has Enabled set and shares d1's UDID; the id and the DISABLED status are its only
  // differences.
  off = d1;
  off.ID = "D3";
  off.Status = "DISABLED";
  snap.Devices = {d1, d2, mac, off};
  // Built once and shared by all rows, since the index holds a fixed time and lookups that the
  // checks only read.
  auto idx = newProfileProblemIndex(base::Time::Now(), snap);
  std::string plist = base::Base64Encode("<plist/>");

  struct Case {
    std::string what;
    model::Profile p;
    bool demo;
    std::vector<std::string> want;
  };
  // Starts from a profile without problems and lets f break one thing, so the expected texts come
  // from that change. The type is a separate argument because it decides whether devices are
  // checked and against which class.
  auto with = [&](std::function<void(model::Profile&)> f, std::string type = "IOS_APP_STORE") {
    auto p = profile("P", "com.example.zelka", type);
    p.ContentBase64 = plist;
    f(p);
    return p;
  };
  // The first row leaves the expiry unset and expects no problems, so a zero time does not count
  // as expired. In the certificate row two unusable references or one give the same single text.
  // The lower-case UDID row shows two rules side by side: coverage of enabled devices ignores
  // case, while the lookup of referenced devices does not.
  std::vector<Case> cases = {
      {"clean", with([](model::Profile&) {}), true, {}},
      {"invalid and expired", with([](model::Profile& p) {
         // Expiry is reported before status, whatever order they are set in. The type is a
         // development one and no devices are listed, yet no device problem is expected: an empty
         // list is not measured against the enabled devices.
         p.Status = "INVALID";
         p.ExpiresAt = days(-30);
       }, "IOS_APP_DEVELOPMENT"),
       true, {"已过期", "状态为 INVALID"}},
      {"unregistered bundle", with([](model::Profile& p) { p.BundleID = "com.other"; }), false, {"Bundle ID 未注册"}},
      {"live, no bundle, no content", with([](model::Profile& p) {
         p.BundleID = "";
         p.ContentBase64 = "";
       }), false, {}},
      {"demo, no bundle, no content", with([](model::Profile& p) {
         // The same profile as in the row above, now in demo mode, where a missing bundle and
         // missing content are both reported.
         p.BundleID = "";
         p.ContentBase64 = "";
       }), true, {"Bundle ID 未注册", "缺少 mobileprovision 内容"}},
      {"broken content", with([](model::Profile& p) { p.ContentBase64 = "%%%"; }), false, {"mobileprovision 内容损坏"}},
      {"not a plist", with([](model::Profile& p) { p.ContentBase64 = base::Base64Encode("hello"); }), false,
       {"mobileprovision 不是有效 plist"}},
      {"certificates", with([](model::Profile& p) { p.CertificateIDs = {"C-valid", "C-unset", "C-gone"}; }), false,
       {"引用的证书不存在或已过期"}},
      {"one of two enabled devices", with([](model::Profile& p) { p.DeviceIDs = {"D1"}; }, "IOS_APP_DEVELOPMENT"),
       false, {"missing_enabled_devices"}},
      {"UDID in lower case covers but is unknown",
       with([&](model::Profile& p) { p.DeviceIDs = {"D1", base::ToLower(d2.UDID)}; }, "IOS_APP_DEVELOPMENT"), false,
       {"引用的设备不存在"}},
      {"mac profile", with([](model::Profile& p) { p.DeviceIDs = {"M-UDID"}; }, "MAC_APP_DEVELOPMENT"), false, {}},
  };
  // The whole list is compared, so an extra text or another order fails too, and the row's
  // description names it in the output.
  for (const auto& c : cases) EXPECT_EQ(profileProblemsIndexed(idx, c.demo, c.p), c.want) << c.what;
}

TEST(ProfileCleanup, LiveApplyRecordsAFailingRebuild) {
  store::State st;
  LiveASC live(st);
  // Far enough back to be expired on any clock, which makes both profiles candidates for the
  // cleanup.
  std::string expired = "2020-01-01T00:00:00.000+0000";
  live.fake.On("GET", "/v1/bundleIds", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(
        200, fakes::ListReply({fakes::ResourceJSON("bundleIds", "RB1", R"({"identifier":"com.example.a","name":"App A"})"),
                               fakes::ResourceJSON("bundleIds", "RB2", R"({"identifier":"com.example.b","name":"App B"})")}));
  });
  live.fake.On("GET", "/v1/certificates", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON(
                                           "certificates", "C1", R"({"certificateType":"IOS_DISTRIBUTION","serialNumber":"01"})")}));
  });
  // The store starts empty, so PA and PB reach it only through the refresh that the cleanup runs
  // first. Each points at its own bundle, so the two rebuilds can be told apart.
  live.fake.On("GET", "/v1/profiles", [&](const fakes::RecordedRequest&) {
    auto item = [&](const std::string& id, const std::string& bundleRes) {
      return R"({"type":"profiles","id":")" + id + R"(","attributes":{"name":"Old )" + id +
             R"(","profileType":"IOS_APP_STORE","expirationDate":")" + expired +
             R"(","profileContent":"PHBsaXN0Lz4="},"relationships":{"bundleId":{"data":{"type":"bundleIds","id":")" +
             bundleRes + R"("}}}})";
    };
    return fakes::FakeReply::JSON(
        200, fakes::ListReply({item("PA", "RB1"), item("PB", "RB2")}, "",
                              {fakes::ResourceJSON("bundleIds", "RB1", R"({"identifier":"com.example.a"})"),
                               fakes::ResourceJSON("bundleIds", "RB2", R"({"identifier":"com.example.b"})")}));
  });
  live.fake.On("DELETE", "/v1/profiles/*", [](const fakes::RecordedRequest&) { return fakes::FakeReply::Status(204); });
  // The rebuild sends the old name, which is how the fake picks out PB and fails it. The reply for
  // the other names no bundle, so the stored identifier has to come from the profile being
  // rebuilt.
  live.fake.On("POST", "/v1/profiles", [](const fakes::RecordedRequest& r) {
    auto body = bodyOf(r);
    if (body["data"]["attributes"]["name"].stringOr("") == "Old PB")
      return fakes::FakeReply::JSON(409, R"({"errors":[{"detail":"duplicate name"}]})");
    return fakes::FakeReply::JSON(201, fakes::SingleReply(fakes::ResourceJSON("profiles", "NEWA", R"({"profileContent":"PHBsaXN0Lz4="})")));
  });
  auto rep = live.h.send("POST", "/api/account/profiles/cleanup", R"({"rebuild":true})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto d = rep.data();
  // PB is listed as removed although its rebuild fails: the deletion is not undone when the
  // creation that follows it goes wrong.
  EXPECT_EQ(json::Write(d["removed"]).value(), R"(["PA","PB"])");
  ASSERT_EQ(d["rebuilt"].asArray()->size(), 1u);
  EXPECT_EQ((*d["rebuilt"].asArray())[0]["id"].stringOr(""), "NEWA");
  ASSERT_EQ(d["errors"].asArray()->size(), 1u);
  // The error text starts with the profile's name, so one failure among many can be traced to its
  // profile.
  EXPECT_TRUE(base::HasPrefix((*d["errors"].asArray())[0].stringOr(""), "Old PB: ")) << rep.body;
  EXPECT_EQ(live.fake.Count("DELETE", "/v1/profiles/PA"), 1u);
  EXPECT_EQ(live.fake.Count("DELETE", "/v1/profiles/PB"), 1u);
  // The preload fetched each list once for both creations.
  EXPECT_EQ(live.fake.Count("GET", "/v1/certificates"), 2u) << "one refresh, one preload";
  EXPECT_EQ(live.fake.Count("GET", "/v1/devices"), 1u) << "store profiles need no device preload";
  auto profiles = live.ts.snapshot().Profiles;
  // Two profiles removed and one rebuilt leave one, so PB is gone both at Apple and here.
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].ID, "NEWA");
  EXPECT_EQ(profiles[0].BundleID, "com.example.a");
}

}  // namespace
}  // namespace vellumar::engine
