/*
 * Checks the bundle name rules and the refresh merge by direct calls, then drives the bundle
 * routes through a Harness whose engine works on a TestStore. The demo test has no remote side;
 * the live ones answer from a fake service picked to suit the account's Mode: "apikey" for App
 * Store Connect, "web" for the portal, "free" for free signing. Route tests compare the reply with
 * the requests the fake recorded and with a snapshot of the store. Fakes, secrets and base URLs
 * have to be in place before the first request, and later steps in a test build on what earlier
 * ones stored.
 */
#include "engine/signing/bundles.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "engine/engine_testutil.h"
#include "fakes/fake_asc.h"
#include "fakes/fake_freesign.h"
#include "fakes/fake_portal.h"
#include "fakes/keys.h"

namespace vellumar::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using model::Bundle;

// The identifier doubles as the name, so a test that expects "com.example.app" as a name is seeing
// the untouched seed. Without `created` the time is zero, which makes the bundle older than any
// refresh start and so droppable by a merge.
Bundle bundle(std::string id, std::string identifier, std::vector<std::string> caps = {}, base::Time created = {}) {
  return Bundle{std::move(id), identifier, identifier, std::move(caps), created};
}

// Keeps the list order, so comparing the result checks positions as well as membership.
std::vector<std::string> idsOf(const std::vector<Bundle>& list) {
  std::vector<std::string> out;
  for (const auto& b : list) out.push_back(b.ID);
  return out;
}

// Each row isolates one rule: "A1" shows that no dot is needed, "a" is one character short,
// "com.example.*" and "com_example" hold characters outside the set, and the padded identifier
// passes because trimming comes before the end checks.
TEST(BundleRules, IdentifierRule) {
  struct Case {
    const char* identifier;
    bool ok;
  } cases[] = {{"com.example.app", true}, {"a-b", true},          {"A1", true},           {" com.example.app ", true},
               {"a", false},              {".com.example", false}, {"com.example.", false}, {"com.example.*", false},
               {"com.exa mple", false},   {"com_example", false},  {"", false},             {"-ab", false}};
  for (const auto& c : cases) EXPECT_EQ(validBundleIdentifier(c.identifier), c.ok) << c.identifier;
}

// Normalising neither checks the catalogue nor removes duplicates: an unknown name is only
// upper-cased, and " icloud" with "icloud" gives ICLOUD twice. Blank entries are dropped after
// trimming, so "  " goes the same way as "".
TEST(BundleRules, CapabilityNames) {
  EXPECT_EQ(normalizeBundleCapabilityType(" sign_in_with_apple "), "APPLE_ID_AUTH");
  EXPECT_EQ(normalizeBundleCapabilityType("Push_Notifications"), "PUSH_NOTIFICATIONS");
  EXPECT_EQ(normalizeBundleCapabilityType("not_in_catalogue"), "NOT_IN_CATALOGUE");
  EXPECT_EQ(normalizeBundleCapabilities({" icloud", "", "  ", "icloud"}),
            (std::vector<std::string>{"ICLOUD", "ICLOUD"}));
}

TEST(BundleMerge, SourcesWithAndWithoutCapabilities) {
  base::Time created = base::Time::Date(2026, 1, 1, 0, 0, 0);
  base::Time start = base::Time::Date(2026, 6, 1, 0, 0, 0);
  // One stored bundle for each path through the merge: B1 matches by id, bundle_0000aaaa only by
  // identifier in another case, B3 is unlisted and older than `start`, and bundle_new00000 is
  // unlisted but created one second after it.
  std::vector<Bundle> stored = {bundle("B1", "com.example.one", {"ICLOUD"}, created),
                                bundle("bundle_0000aaaa", "com.Example.Two", {"PUSH_NOTIFICATIONS"}, created),
                                bundle("B3", "com.example.gone", {}, created),
                                bundle("bundle_new00000", "com.example.new", {}, start.Add(1s))};
  std::vector<Bundle> remote = {bundle("B1", "com.example.one"), bundle("B2", "com.example.two"),
                                bundle("B4", "com.example.four")};
  auto portal = mergeBundles(stored, remote, false, start);
  // The remote order comes first and the surviving local bundle follows it. bundle_0000aaaa
  // reappears as B2, because a match by identifier takes Apple's id while keeping the stored
  // capabilities and creation time.
  EXPECT_EQ(idsOf(portal), (std::vector<std::string>{"B1", "B2", "B4", "bundle_new00000"}))
      << "dropped when not listed, unless created since the refresh started";
  EXPECT_EQ(portal[0].Capabilities, (std::vector<std::string>{"ICLOUD"}));
  EXPECT_EQ(portal[1].Capabilities, (std::vector<std::string>{"PUSH_NOTIFICATIONS"})) << "matched by identifier";
  EXPECT_EQ(portal[1].Identifier, "com.example.two") << "Apple's identifier";
  EXPECT_EQ(portal[0].CreatedAt, created);
  EXPECT_TRUE(portal[2].CreatedAt.IsZero());
  // The same inputs can be used again, since the merge takes `stored` by const reference and its
  // own copy of `remote`. Only the flag differs: B1's empty remote list now counts as an answer
  // and replaces ICLOUD.
  auto asc = mergeBundles(stored, remote, true, start);
  EXPECT_TRUE(asc[0].Capabilities.empty()) << "App Store Connect's empty list wins";
}

// ---- demo ----

TEST(BundlesDemo, CreateGetUpdateDelete) {
  store::State st;
  st.Bundles = {bundle("B1", "com.example.app")};
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = true});

  auto bad = h.send("POST", "/api/account/bundles", R"({"identifier":"com.example.*"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.message(), "invalid bundle identifier: use reverse-DNS, e.g. com.company.app");
  EXPECT_EQ(h.send("POST", "/api/account/bundles", R"({"identifier":1})").status, 400);
  // The identifier is trimmed and then compared without regard to case, so this clashes with the
  // stored com.example.app. The message repeats the trimmed text in the case the caller used.
  auto dup = h.send("POST", "/api/account/bundles", R"({"identifier":" com.Example.App "})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.message(), "bundle identifier already exists: com.Example.App");

  // Covers three defaults at once: the identifier is trimmed, the absent name falls back to it,
  // and the capabilities are normalised, which turns the alias into APPLE_ID_AUTH and drops the
  // empty entry.
  auto made = h.send("POST", "/api/account/bundles",
                     R"({"identifier":" org.new.app ","capabilities":[" sign_in_with_apple ","push_notifications",""]})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto rec = made.data();
  std::string id = rec["id"].stringOr("");
  EXPECT_TRUE(base::HasPrefix(id, "bundle_")) << id;
  EXPECT_EQ(rec["identifier"].stringOr(""), "org.new.app");
  EXPECT_EQ(rec["name"].stringOr(""), "org.new.app");
  EXPECT_NE(made.body.find(R"("capabilities":["APPLE_ID_AUTH","PUSH_NOTIFICATIONS"])"), std::string::npos);
  // With no capabilities in the request the reply still carries an empty array, not null, so a
  // client can iterate over it without a check.
  auto plain = h.send("POST", "/api/account/bundles", R"({"identifier":"org.plain","name":"Plain"})");
  EXPECT_NE(plain.body.find(R"("capabilities":[])"), std::string::npos) << plain.body;

  EXPECT_EQ(h.get("/api/account/bundles/" + id).data()["identifier"].stringOr(""), "org.new.app");
  EXPECT_EQ(h.get("/api/account/bundles/nope").message(), "bundle not found");
  // B1 and the two bundles made above; the refused requests added nothing.
  EXPECT_EQ(h.get("/api/account/bundles").data().asArray()->size(), 3u);

  auto blank = h.send("PUT", "/api/account/bundles/" + id, R"({"name":"  "})");
  ASSERT_EQ(blank.status, 200);
  EXPECT_EQ(blank.data()["name"].stringOr(""), "  ") << "a blank name is stored as sent";
  EXPECT_EQ(blank.data()["capabilities"].asArray()->size(), 2u) << "absent capabilities stay";
  // Null means "not given", just like an absent key, so both names stay. Only a real array
  // replaces the list, and an empty one, as sent next, clears it.
  auto cleared = h.send("PUT", "/api/account/bundles/" + id, R"({"capabilities":null})");
  EXPECT_EQ(cleared.data()["capabilities"].asArray()->size(), 2u) << "null capabilities stay";
  cleared = h.send("PUT", "/api/account/bundles/" + id, R"({"capabilities":[]})");
  EXPECT_TRUE(cleared.data()["capabilities"].asArray()->empty());
  EXPECT_EQ(h.send("PUT", "/api/account/bundles/nope", "{}").status, 404);
  EXPECT_EQ(h.send("PUT", "/api/account/bundles/" + id, "[").status, 400);

  // The empty Error returned by the callback means success, hence ASSERT_FALSE. P1 and P3 point at
  // B1 and P2 does not, so the deletion below has to filter the profiles and not merely list them.
  ASSERT_FALSE(ts->Mutate([](store::State& s) {
    model::Profile a, b, c;
    a.ID = "P1";
    a.BundleIDID = "B1";
    b.ID = "P2";
    b.BundleIDID = "other";
    c.ID = "P3";
    c.BundleIDID = "B1";
    s.Profiles = {a, b, c};
    return base::Error();
  }));
  auto del = h.call("DELETE", "/api/account/bundles/B1");
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"data":{"deleted":"B1","linked_profiles":["P1","P3"]}})" "\n");
  EXPECT_EQ(ts.snapshot().Profiles.size(), 3u) << "profiles are not changed";
  // A bundle without profiles reports null and not an empty array. Clients have to accept both
  // forms of linked_profiles.
  auto lone = h.call("DELETE", "/api/account/bundles/" + id);
  EXPECT_EQ(lone.body, R"({"data":{"deleted":")" + id + R"(","linked_profiles":null}})" "\n");
  EXPECT_EQ(h.call("DELETE", "/api/account/bundles/B1").status, 404);

  auto caps = h.get("/api/account/bundle-capabilities");
  ASSERT_EQ(caps.status, 200);
  ASSERT_EQ(caps.data().asArray()->size(), 14u);
  EXPECT_TRUE(base::HasPrefix(caps.body, R"({"data":[{"description":"Receive remote notifications through APNs.",)"
                                         R"("key":"PUSH_NOTIFICATIONS","title":"Push Notifications"},)"));
}

// ---- live, App Store Connect ----

class BundlesLive : public ::testing::Test {
 protected:
  // Registers the default replies for calls that change something; a test adds the reads it needs.
  // The create reply names NEW1 whatever was sent, so a test can tell Apple's id from a locally
  // made one.
  BundlesLive() : ts(state()), h({.store = ts.get(), .demo = false}) {
    connectLive(ts, h, fake);
    fake.On("POST", "/v1/bundleIds", [](const fakes::RecordedRequest&) {
      return fakes::FakeReply::JSON(201, fakes::SingleReply(fakes::ResourceJSON("bundleIds", "NEW1")));
    });
    fake.On("POST", "/v1/bundleIdCapabilities", [](const fakes::RecordedRequest&) {
      return fakes::FakeReply::JSON(201, fakes::SingleReply(fakes::ResourceJSON("bundleIdCapabilities", "capN")));
    });
    fake.On("DELETE", "/v1/bundleIdCapabilities/*", [](const fakes::RecordedRequest&) { return fakes::FakeReply::Status(204); });
    fake.On("DELETE", "/v1/bundleIds/*", [](const fakes::RecordedRequest&) { return fakes::FakeReply::Status(204); });
    fake.On("PATCH", "/v1/bundleIds/*", [](const fakes::RecordedRequest&) {
      return fakes::FakeReply::JSON(200, fakes::SingleReply(fakes::ResourceJSON("bundleIds", "X")));
    });
  }
  // The bundle that gets replaced, OLD, sits in the middle, so a replacement in place can be told
  // from a removal followed by an append.
  static store::State state() {
    store::State st;
    model::Account a;
    a.ID = "acct1";
    a.Mode = "apikey";
    a.KeyID = "K1";
    a.IssuerID = "I1";
    st.Accounts = {a};
    st.ActiveAccountID = "acct1";
    st.Bundles = {bundle("B0", "com.example.zero"), bundle("OLD", "com.example.app", {"ICLOUD"}),
                  bundle("B2", "com.example.two")};
    return st;
  }
  // The calls that changed capabilities, in order ("+TYPE" enabled, "-id" disabled).
  std::vector<std::string> capabilityCalls() {
    // Reads the fake's log, so enables and disables come out in the order they were sent. An
    // enable also names its bundle, as in "+GAME_CENTER@NEW1", taken from the request body; a
    // disable path holds only the capability record's id, as in "-cap2".
    std::vector<std::string> out;
    for (const auto& r : fake.Requests()) {
      if (r.method == "POST" && r.path == "/v1/bundleIdCapabilities") {
        auto v = json::Parse(r.body);
        out.push_back("+" + (*v)["data"]["attributes"]["capabilityType"].stringOr("") + "@" +
                      (*v)["data"]["relationships"]["bundleId"]["data"]["id"].stringOr(""));
      } else if (r.method == "DELETE" && base::HasPrefix(r.path, "/v1/bundleIdCapabilities/")) {
        out.push_back("-" + r.path.substr(std::string("/v1/bundleIdCapabilities/").size()));
      }
    }
    return out;
  }
  // Sets what Apple reports as enabled for one bundle, as pairs of record id and type. The reply
  // captures `res` by value because it runs after this function has returned. A later call for the
  // same bundle takes over from the earlier one.
  void current(const std::string& bundleID, const std::vector<std::pair<std::string, std::string>>& caps) {
    std::vector<std::string> res;
    for (const auto& [id, type] : caps)
      res.push_back(fakes::ResourceJSON("bundleIdCapabilities", id, R"({"capabilityType":")" + type + "\"}"));
    fake.On("GET", "/v1/bundleIds/" + bundleID + "/bundleIdCapabilities",
            [res](const fakes::RecordedRequest&) { return fakes::FakeReply::JSON(200, fakes::ListReply(res)); });
  }
  // The order of these members matters: `h` is built from `ts`, so the store has to be constructed
  // first, and it is destroyed only after the harness that uses it.
  fakes::FakeASC fake;
  TestStore ts;
  Harness h;
};

// The identifier equals OLD's apart from case. Here that is no conflict as in demo mode: Apple
// accepts the creation, and the new record takes over OLD's slot with the id NEW1.
TEST_F(BundlesLive, CreateReplacesInPlaceAndSetsCapabilities) {
  current("NEW1", {{"capX", "ICLOUD"}});
  auto made = h.send("POST", "/api/account/bundles",
                     R"({"identifier":"com.Example.App","name":"App","platform":"macos","capabilities":["icloud","game_center","sign_in_with_apple"]})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.data()["id"].stringOr(""), "NEW1");
  auto post = fake.Requests("POST", "/v1/bundleIds");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].body, R"({"data":{"attributes":{"identifier":"com.Example.App","name":"App","platform":"MAC_OS"},"type":"bundleIds"}})");
  // Apple already reports ICLOUD on the new App ID, so just the two missing capabilities are
  // enabled. The store still gets all three, in the order requested.
  EXPECT_EQ(capabilityCalls(), (std::vector<std::string>{"+GAME_CENTER@NEW1", "+APPLE_ID_AUTH@NEW1"}));
  auto st = ts.snapshot();
  EXPECT_EQ(idsOf(st.Bundles), (std::vector<std::string>{"B0", "NEW1", "B2"})) << "replaced in place";
  EXPECT_EQ(st.Bundles[1].Capabilities, (std::vector<std::string>{"ICLOUD", "GAME_CENTER", "APPLE_ID_AUTH"}));
  EXPECT_FALSE(st.Bundles[1].CreatedAt.IsZero());
}

// The App ID itself is created, and then reading its capabilities fails with 500. The handler
// answers 502 and leaves the store at its three bundles, so a record is written only after the
// capability step succeeds.
TEST_F(BundlesLive, FailedCapabilityStepStoresNothing) {
  fake.On("GET", "/v1/bundleIds/NEW1/bundleIdCapabilities",
          [](const fakes::RecordedRequest&) { return fakes::FakeReply::JSON(500, R"({"errors":[]})"); });
  auto made = h.send("POST", "/api/account/bundles", R"({"identifier":"org.x.y","capabilities":["icloud"]})");
  EXPECT_EQ(made.status, 502);
  EXPECT_TRUE(base::HasPrefix(made.message(), "App Store Connect 配置 Bundle 能力失败：")) << made.message();
  EXPECT_EQ(ts.snapshot().Bundles.size(), 3u);
}

TEST_F(BundlesLive, UpdateEnablesTheMissingAndDisablesTheExtra) {
  // Wanted are PUSH_NOTIFICATIONS and GAME_CENTER twice. cap1 matches and stays, GAME_CENTER is
  // enabled once despite the duplicate, and cap2 and cap3 are disabled by record id after the
  // enable. The stored list keeps the duplicate, since it is the normalised request and not the
  // result of the comparison.
  current("B2", {{"cap1", "PUSH_NOTIFICATIONS"}, {"cap2", "ICLOUD"}, {"cap3", " maps "}});
  auto rep = h.send("PUT", "/api/account/bundles/B2", R"({"name":" Two ","capabilities":["push_notifications","Game_Center","game_center"]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["name"].stringOr(""), " Two ") << "stored as sent";
  auto patch = fake.Requests("PATCH", "/v1/bundleIds/B2");
  ASSERT_EQ(patch.size(), 1u);
  // Apple gets the trimmed name "Two", while the store keeps " Two " with its spaces.
  EXPECT_EQ(patch[0].body, R"({"data":{"attributes":{"name":"Two"},"id":"B2","type":"bundleIds"}})");
  EXPECT_EQ(capabilityCalls(), (std::vector<std::string>{"+GAME_CENTER@B2", "-cap2", "-cap3"}));
  EXPECT_EQ(ts.snapshot().Bundles[2].Capabilities,
            (std::vector<std::string>{"PUSH_NOTIFICATIONS", "GAME_CENTER", "GAME_CENTER"}));

  // Empties the log so that the next check sees only the calls of the next request.
  fake.ClearRequests();
  current("B2", {{"cap1", "PUSH_NOTIFICATIONS"}});
  auto none = h.send("PUT", "/api/account/bundles/B2", R"({"capabilities":[]})");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(capabilityCalls(), (std::vector<std::string>{"-cap1"}));
  EXPECT_TRUE(ts.snapshot().Bundles[2].Capabilities.empty());

  fake.ClearRequests();
  auto nothing = h.send("PUT", "/api/account/bundles/B2", "{}");
  ASSERT_EQ(nothing.status, 200);
  EXPECT_TRUE(fake.Requests().empty()) << "an empty body sends nothing";

  auto unknown = h.send("PUT", "/api/account/bundles/ZZ", R"({"name":"n"})");
  EXPECT_EQ(unknown.status, 404) << "renamed at Apple, unknown here";
  EXPECT_EQ(fake.Count("PATCH", "/v1/bundleIds/ZZ"), 1u);
}

TEST_F(BundlesLive, RefreshReadsIncludedCapabilities) {
  std::string one = R"({"data":{"id":"c1"}})";
  // The relationship lists c2, c1, c9 while the included records come as c1, c2, c9. The expected
  // ICLOUD, PUSH_NOTIFICATIONS shows that the relationship decides the order, and that c9 is
  // dropped for its empty type. B5 has no relationship and a numeric name.
  fake.On("GET", "/v1/bundleIds", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(
        200, fakes::ListReply(
                 {R"({"type":"bundleIds","id":"OLD","attributes":{"identifier":"com.example.app","name":"App"},)"
                  R"("relationships":{"bundleIdCapabilities":{"data":[{"type":"bundleIdCapabilities","id":"c2"},{"type":"bundleIdCapabilities","id":"c1"},{"type":"bundleIdCapabilities","id":"c9"}]}}})",
                  fakes::ResourceJSON("bundleIds", "B5", R"({"identifier":"org.five","name":7})")},
                 "",
                 {fakes::ResourceJSON("bundleIdCapabilities", "c1", R"({"capabilityType":" push_notifications "})"),
                  fakes::ResourceJSON("bundleIdCapabilities", "c2", R"({"capabilityType":"ICLOUD"})"),
                  fakes::ResourceJSON("bundleIdCapabilities", "c9", R"({"capabilityType":""})")}));
  });
  auto rep = h.get("/api/account/bundles");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.header.Get("X-Cache"), "MISS");
  EXPECT_EQ(fake.Requests("GET", "/v1/bundleIds")[0].query,
            "limit=200&include=bundleIdCapabilities&limit[bundleIdCapabilities]=50");
  auto st = ts.snapshot();
  // B0 and B2 are gone: Apple did not list them, and their zero creation time is before the start
  // of the refresh.
  ASSERT_EQ(idsOf(st.Bundles), (std::vector<std::string>{"OLD", "B5"}));
  EXPECT_EQ(st.Bundles[0].Capabilities, (std::vector<std::string>{"ICLOUD", "PUSH_NOTIFICATIONS"}));
  EXPECT_EQ(st.Bundles[1].Name, "org.five") << "a name that is not text counts as empty";
  // The first read filled the cache, so this one is served from it; refresh=true goes past the
  // cache even while it is fresh.
  EXPECT_EQ(h.get("/api/account/bundles").header.Get("X-Cache"), "HIT");
  EXPECT_EQ(h.get("/api/account/bundles?refresh=true").header.Get("X-Cache"), "BYPASS");
}

TEST_F(BundlesLive, DeleteAtAppleFirst) {
  // An id this account never stored is refused before Apple hears of it.
  auto rep = h.call("DELETE", "/api/account/bundles/NOT_HERE");
  EXPECT_EQ(rep.status, 404);
  EXPECT_EQ(fake.Count("DELETE", "/v1/bundleIds/NOT_HERE"), 0u);
  // Replaces the fixture's 204 for the same pattern. Apple's refusal becomes a 502 and the bundle
  // stays stored, because the local removal waits for the remote one to succeed.
  fake.On("DELETE", "/v1/bundleIds/*", [](const fakes::RecordedRequest&) { return fakes::FakeReply::Status(409, "{}"); });
  auto failed = h.call("DELETE", "/api/account/bundles/B0");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 删除 Bundle ID 失败："));
  EXPECT_EQ(ts.snapshot().Bundles.size(), 3u);
}

// A web account has no API key to rename with, so a real name is refused and the stored one stays.
// A name that trims to nothing is not sent to Apple, so the same account may submit it.
TEST(BundlesNoKey, UpdateNeedsAnAPIKey) {
  store::State st;
  model::Account a;
  a.ID = "w";
  a.Mode = "web";
  st.Accounts = {a};
  st.ActiveAccountID = "w";
  st.Bundles = {bundle("B1", "com.example.app")};
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = false});
  auto rep = h.send("PUT", "/api/account/bundles/B1", R"({"name":"New"})");
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(ts.snapshot().Bundles[0].Name, "com.example.app");
  auto blank = h.send("PUT", "/api/account/bundles/B1", R"({"name":"  "})");
  EXPECT_EQ(blank.status, 200) << "a blank name needs no remote call";
}

}  // namespace
}  // namespace vellumar::engine

namespace vellumar::engine {
namespace {

// Seeds one bundle whose local id, B1, differs from the ids the fakes hand out, so a refresh has
// to match it by identifier. `mode` selects the service the engine talks to.
store::State webAccount(std::string mode) {
  store::State st;
  model::Account a;
  a.ID = "acct1";
  a.Mode = std::move(mode);
  a.TeamID = "T1";
  st.Accounts = {a};
  st.ActiveAccountID = "acct1";
  st.Bundles = {bundle("B1", "com.example.app", {"ICLOUD"})};
  return st;
}

TEST(BundlesPortal, ListCreateDeleteWithoutCapabilities) {
  fakes::FakePortal portal;
  // Upper case and no name: the refresh has to match B1 without regard to case, take over the id
  // APPX and fill the name from the identifier.
  portal.AddAppID("APPX", "COM.EXAMPLE.APP", "");
  TestStore ts(webAccount("web"));
  ts.setSecret("acct1", "", portal.SessionCookie);
  Harness h({.store = ts.get(), .demo = false});
  h.eng->PortalBaseURL = portal.BaseURL();

  ASSERT_EQ(h.get("/api/account/bundles").status, 200);
  auto st = ts.snapshot();
  ASSERT_EQ(st.Bundles.size(), 1u);
  EXPECT_EQ(st.Bundles[0].ID, "APPX");
  EXPECT_EQ(st.Bundles[0].Name, "COM.EXAMPLE.APP") << "the identifier stands in for a missing name";
  EXPECT_EQ(st.Bundles[0].Capabilities, (std::vector<std::string>{"ICLOUD"})) << "kept: the portal lists none";

  // The portal creates the App ID without capabilities, so the requested ones are kept in the
  // local record, which is appended at the end.
  auto made = h.send("POST", "/api/account/bundles", R"({"identifier":"org.new","name":"New","capabilities":["icloud"]})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_TRUE(base::HasPrefix(made.data()["id"].stringOr(""), "APP")) << made.body;
  auto form = portal.LastForm("/account/ios/identifiers/addAppId.action");
  EXPECT_EQ(form["identifier"], (std::vector<std::string>{"org.new"}));
  EXPECT_EQ(form["type"], (std::vector<std::string>{"explicit"}));
  EXPECT_EQ(ts.snapshot().Bundles.back().Capabilities, (std::vector<std::string>{"ICLOUD"}))
      << "stored here only";

  // Works because the list call above replaced B1 with APPX; the portal is asked to delete by its
  // own id.
  auto del = h.call("DELETE", "/api/account/bundles/APPX");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(portal.LastForm("/account/ios/identifiers/deleteAppId.action")["appIdId"], (std::vector<std::string>{"APPX"}));
}

// Follows the portal's path with the free-signing fake: the refresh turns B1 into F1 and keeps
// ICLOUD, since this source lists no capabilities either.
TEST(BundlesFree, AppIDsOfThePersonalTeam) {
  fakes::FakeFreeSign free;
  free.AddAppID("F1", "com.example.app");
  TestStore ts(webAccount("free"));
  ts.setSecret("acct1", "", free.SessionCookie);
  Harness h({.store = ts.get(), .demo = false});
  h.eng->FreesignBaseURL = free.BaseURL();

  ASSERT_EQ(h.get("/api/account/bundles").status, 200);
  auto st = ts.snapshot();
  ASSERT_EQ(st.Bundles.size(), 1u);
  EXPECT_EQ(st.Bundles[0].ID, "F1");
  EXPECT_EQ(st.Bundles[0].Capabilities, (std::vector<std::string>{"ICLOUD"}));

  auto made = h.send("POST", "/api/account/bundles", R"({"identifier":"org.free.app"})");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(free.LastRequest("/ios/addAppId.action").count("identifier"), 1u);
  // Uses the id from the creation reply, so the deletion also shows that the new bundle was stored
  // under the id the client was given.
  auto del = h.call("DELETE", "/api/account/bundles/" + made.data()["id"].stringOr(""));
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(free.Calls("/ios/deleteAppId.action"), 1u);
}

}  // namespace
}  // namespace vellumar::engine
