/*
 * Checks the catalogue replies, the territory rule, the readiness score, an app's asset records
 * and the route table. Replies are fetched through a Harness over a TestStore, while the territory
 * rule and the readiness table call their functions directly. The readiness cases start from
 * readyState(), where all checks pass, and change parts of it, so the failing keys show what each
 * part governs. Each test makes its own store, so nothing carries over from one test to another.
 */
#include "engine/apps/catalogues.h"

#include <gtest/gtest.h>

#include "engine/apps/readiness.h"
#include "base/strings.h"
#include "engine/core/envelope.h"
#include "engine/core/static_tables.h"
#include "engine/engine_testutil.h"

namespace vellumar::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The parameter is the demo flag of the Harness.
class CatalogueBoth : public ::testing::TestWithParam<bool> {};

TEST_P(CatalogueBoth, RowsAreTheSameInBothModes) {
  TestStore ts;
  Harness h({.store = ts.get(), .demo = GetParam()});
  for (const char* path : {"/api/account/territories", "/api/account/apps/anything/supported-territories"}) {
    // Copies the array out of the reply, which is a temporary and gone after this statement. The
    // app "anything" is not in the empty store, and its rows are still expected.
    auto rows = *h.get(path).data().asArray();
    // Row 0 is "ALL" and 72 territories follow, so the last index is 72.
    ASSERT_EQ(rows.size(), 73u) << path;
    EXPECT_EQ(rows[0]["code"].stringOr(""), "ALL");
    EXPECT_EQ(rows[0]["name"].stringOr(""), "All territories");
    EXPECT_EQ(rows[6]["name"].stringOr(""), "Korea, Republic of");
    EXPECT_EQ(rows[68]["name"].stringOr(""), "Lao People's Democratic Republic");
    EXPECT_EQ(rows[72]["code"].stringOr(""), "UZB");
  }
  auto tiers = *h.get("/api/account/apps/x/price-points").data().asArray();
  ASSERT_EQ(tiers.size(), 16u);
  // "0" takes index 0, so the price n.99 sits at n + 1 up to 9.99: 7.99 is at 8.
  EXPECT_EQ(tiers[8]["price_point"].stringOr(""), "7.99");
  EXPECT_EQ(tiers[9]["price_point"].stringOr(""), "8.99");
  for (auto& t : tiers) {
    EXPECT_EQ(t["currency"].stringOr(""), "USD");
    EXPECT_EQ(t["territory"].stringOr(""), "US");
  }
  auto usage = *h.get("/api/account/data-usage-catalog").data().asArray();
  ASSERT_EQ(usage.size(), 14u);
  EXPECT_EQ(usage[0]["key"].stringOr(""), "NSPrivacyCollectedDataTypeName");
  EXPECT_EQ(usage[13]["title"].stringOr(""), "Performance Data");
}
INSTANTIATE_TEST_SUITE_P(Modes, CatalogueBoth, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Demo" : "Live"; });

// Covers each way through the rule: an alias found after trimming and upper-casing, "ALL", a blank
// input, and codes without an alias, which change in case alone.
TEST(Territories, Normalisation) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{" us ", "USA"}, {"uk", "GBR"}, {"gb", "GBR"}, {"all", "ALL"}, {"usa", "USA"},
               {"xx", "XX"},    {"  ", ""},    {"cn", "CHN"}, {"la", "LAO"}, {"Ab1", "AB1"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeTerritoryCode(c.in), c.want) << c.in;
  // 72 territories need 72 aliases, and GBR has a second one because both "UK" and "GB" lead to
  // it.
  EXPECT_EQ(territoryAliases.size(), 73u);
  // Every territory of the list has exactly one two-letter alias.
  std::map<std::string, int> seen;
  for (const auto& [a2, a3] : territoryAliases) seen[a3]++;
  // Starts at 1 to pass over "ALL", which has no alias. With 71 territories counted once and GBR
  // twice, all 73 aliases are used up, so none leads to a code outside the list.
  for (size_t i = 1; i < territoryList.size(); ++i)
    EXPECT_EQ(seen[territoryList[i].Code], territoryList[i].Code == "GBR" ? 2 : 1) << territoryList[i].Code;
}

// ---- readiness ----

// A state in which every check of app "A1" passes.
store::State readyState(base::Time now) {
  store::State st;
  model::Bundle b;
  b.Identifier = "com.ready";
  st.Bundles = {b};
  model::Certificate c;
  c.Status = "ISSUED";
  // Relative to the caller's now, which is also handed to evaluateReadiness, so the outcome does
  // not depend on how long the test takes.
  c.ExpiresAt = now.Add(24h);
  st.Certificates = {c};
  model::Profile p;
  p.BundleID = "com.ready";
  p.Status = "ACTIVE";
  p.Type = "IOS_APP_DEVELOPMENT";
  st.Profiles = {p};
  model::App a;
  a.ID = "A1";
  a.Name = "Ready";
  a.BundleID = "com.ready";
  model::Version shipped;
  // The shipped version comes first and has no build, localizations or screenshots. A full score
  // therefore means that the version in preparation was the one judged.
  shipped.State = "READY_FOR_SALE";
  model::Version v;
  v.State = "PREPARE_FOR_SUBMISSION";
  // Must equal the ID of the build below, as this is how the build check finds it.
  v.BuildID = "B1";
  model::Localization l;
  l.Description = "d";
  l.SupportURL = "https://support";
  model::ScreenshotSet set;
  set.Screenshots.resize(1);
  // The first set is empty on purpose: one set with a screenshot is enough.
  l.ScreenshotSets = {model::ScreenshotSet{}, set};
  v.Localizations = {l};
  a.Versions = {shipped, v};
  st.Apps = {a};
  model::Build build;
  build.ID = "B1";
  build.ProcessingState = "VALID";
  // An answer of false is still an answer; leaving the field unset would mean that the question is
  // open.
  build.UsesNonExemptEncryption = false;
  st.Builds = {build};
  model::AppInfo info;
  info.AppID = "A1";
  info.PrivacyPolicyURL = "https://privacy";
  st.AppInfos = {info};
  return st;
}

TEST(Readiness, FixtureTable) {
  base::Time now = base::Time::Now().UTC();
  struct Case {
    const char* name;
    // Gets a fresh readyState() for each row, so unlike the compliance rows of the builds these do
    // not depend on each other.
    std::function<void(store::State&)> change;
    int score;
    std::vector<std::string> failing;
  } cases[] = {
      {"all", [](store::State&) {}, 100, {}},
      {"privacy blank", [](store::State& st) { st.AppInfos[0].PrivacyPolicyURL = "  "; }, 87, {"privacy"}},
      {"only a certificate",
       [&](store::State& st) {
         st = readyState(now);
         // A certificate with neither a status nor an expiry date still passes, which leaves
         // "certs" as the one check that holds.
         st.Certificates[0].Status = "";
         st.Certificates[0].ExpiresAt = {};
         st.Bundles.clear();
         st.Profiles.clear();
         st.Apps[0].Versions.clear();
         st.AppInfos.clear();
       },
       12,
       {"bundle", "profiles", "version", "build", "localizations", "screenshots", "privacy"}},
      {"nothing",
       [](store::State& st) {
         // The expiry date is still ahead, so it is the status that fails the certificate, here in
         // lower case.
         st.Certificates[0].Status = "revoked";
         st.Bundles.clear();
         st.Profiles[0].Status = "Active";
         st.Apps[0].Versions.clear();
         st.AppInfos.clear();
       },
       0,
       {"bundle", "certs", "profiles", "version", "build", "localizations", "screenshots", "privacy"}},
      {"build still processing", [](store::State& st) { st.Builds[0].ProcessingState = "PROCESSING"; }, 87, {"build"}},
      {"compliance pending but answered",
       [](store::State& st) {
         // Only the state differs from the fixture. The stored answer of false settles compliance,
         // whatever the state says.
         st.Builds[0].ComplianceState = "PENDING";
       },
       100,
       {}},
      {"compliance unanswered",
       [](store::State& st) {
         // With the answer gone, PENDING counts and the build check fails.
         st.Builds[0].UsesNonExemptEncryption.reset();
         st.Builds[0].ComplianceState = "PENDING";
       },
       87,
       {"build"}},
      {"unknown build number passes",
       [](store::State& st) {
         // The version now names its build by a number that no stored build has. That passes,
         // whereas a build that is found but still processing fails.
         st.Apps[0].Versions[1].BuildID.clear();
         st.Apps[0].Versions[1].BuildNumber = "77";
       },
       100,
       {}},
      {"support URL of spaces", [](store::State& st) { st.Apps[0].Versions[1].Localizations[0].SupportURL = " "; }, 87,
       {"localizations"}},
      {"expired certificate", [&](store::State& st) { st.Certificates[0].ExpiresAt = now.Add(-1h); }, 87, {"certs"}},
  };
  for (const auto& c : cases) {
    store::State st = readyState(now);
    c.change(st);
    auto rep = evaluateReadiness(st, "A1", now);
    EXPECT_EQ(rep.Score, c.score) << c.name;
    ASSERT_EQ(rep.Checks.size(), 8u) << c.name;
    std::vector<std::string> failing;
    for (const auto& ch : rep.Checks)
      if (!ch.OK) failing.push_back(ch.Key);
    EXPECT_EQ(failing, c.failing) << c.name;
  }
}

// Compares the whole body for an unknown app, so it also shows that the "app" field is left out
// there. Without app_id the reply is about "Ready", the one app stored.
TEST(Readiness, RouteAnswersKeysHintsAndTheEmptyReply) {
  base::Time now = base::Time::Now().UTC();
  TestStore ts(readyState(now));
  Harness h({.store = ts.get(), .demo = true});
  EXPECT_EQ(h.get("/api/account/readiness?app_id=nope").body, R"({"data":{"score":0,"checks":[]}})" "\n");
  auto rep = h.get("/api/account/readiness");
  ASSERT_EQ(rep.status, 200);
  auto d = rep.data();
  EXPECT_EQ(d["app"].stringOr(""), "Ready");
  EXPECT_EQ(d["score"].numberOr(-1), 100);
  auto checks = *d["checks"].asArray();
  const char* keys[] = {"bundle", "version", "localizations"};
  EXPECT_EQ(checks[0]["key"].stringOr(""), keys[0]);
  EXPECT_EQ(checks[4]["title"].stringOr(""), "Valid build & export compliance");
  EXPECT_EQ(checks[7]["hint"].stringOr(""), "Set Privacy Policy URL under App Info.");
  // Looks at the raw text: the ampersand is escaped in the body, while the parsed title above has
  // it as a plain character.
  EXPECT_TRUE(base::Contains(rep.body, R"("title":"Valid build \u0026 export compliance")"));
}

// ---- asset records ----

TEST(AppAssets, CreateListDelete) {
  // Demo is off and no App Store Connect is connected, yet the requests succeed, as asset records
  // are kept in the store.
  store::State st;
  st.Apps.resize(2);
  st.Apps[0].ID = "A1";
  st.Apps[1].ID = "A2";
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = false});
  // No assets give an empty array, not null.
  EXPECT_EQ(h.get("/api/account/apps/A1/assets").body, R"({"data":[]})" "\n");
  auto one = h.send("POST", "/api/account/apps/A1/assets", R"({"name":" Icon ","kind":" art ","locale":" en ","size":5})");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.data()["name"].stringOr(""), "Icon");
  // The name is trimmed, the kind is upper-cased with its spaces kept, and the locale stays as
  // sent.
  EXPECT_EQ(one.data()["kind"].stringOr(""), " ART ");
  EXPECT_EQ(one.data()["locale"].stringOr(""), " en ");
  std::string id = one.data()["id"].stringOr("");
  EXPECT_TRUE(base::HasPrefix(id, "asset_"));
  auto two = h.send("POST", "/api/account/apps/A1/assets", R"({"name":"Icon"})");
  // A missing kind becomes "ICON". The name repeats that of the first asset, which is allowed: the
  // ids tell them apart.
  EXPECT_EQ(two.data()["kind"].stringOr(""), "ICON");
  EXPECT_NE(two.data()["id"].stringOr(""), id);
  EXPECT_EQ(h.get("/api/account/apps/A1/assets").data().asArray()->size(), 2u);

  struct Case {
    const char* method;
    std::string path;
    const char* body;
    int status;
    // A null pointer means that the status alone is checked.
    const char* message;
  } cases[] = {
      {"GET", "/api/account/apps/A9/assets", "", 404, "app not found"},
      {"POST", "/api/account/apps/A9/assets", R"({"name":"x"})", 404, "app not found"},
      {"POST", "/api/account/apps/A1/assets", R"({"name":"  "})", 400, "name is required"},
      {"POST", "/api/account/apps/A1/assets", R"({"name":"x","size":"big"})", 400, nullptr},
      {"DELETE", "/api/account/apps/A2/assets/" + id, "", 404, "asset not found"},
  };
  for (const auto& c : cases) {
    auto rep = h.send(c.method, c.path, c.body);
    EXPECT_EQ(rep.status, c.status) << c.path << " " << c.body;
    if (c.message) EXPECT_EQ(rep.message(), c.message);
  }
  // Runs after the attempt through app A2, so its success also shows that the 404 left the record
  // in place.
  auto del = h.send("DELETE", "/api/account/apps/A1/assets/" + id, "");
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.data()["deleted"].stringOr(""), id);
  EXPECT_EQ(ts.snapshot().AppAssets.size(), 1u);
}

// ---- the route table of this family ----

TEST(AppRoutes, MethodAndPathTable) {
  TestStore ts;
  Harness h({.store = ts.get(), .demo = true});
  struct Case {
    const char* method;
    const char* path;
    // "/" is what Match gives when no route of the table fits, also for a known path with the
    // wrong method. HEAD is served by the GET pattern, and "price-points" directly below apps is
    // taken as an app id.
    const char* pattern;
  } cases[] = {
      {"GET", "/api/account/apps", "GET /api/account/apps"},
      {"POST", "/api/account/apps", "POST /api/account/apps"},
      {"DELETE", "/api/account/apps", "/"},
      {"GET", "/api/account/apps/123", "GET /api/account/apps/{id}"},
      {"PATCH", "/api/account/apps/123", "PATCH /api/account/apps/{id}"},
      {"PUT", "/api/account/apps/123", "/"},
      {"HEAD", "/api/account/apps/123", "GET /api/account/apps/{id}"},
      {"GET", "/api/account/apps/123/price-points", "GET /api/account/apps/{id}/price-points"},
      {"GET", "/api/account/apps/123/supported-territories", "GET /api/account/apps/{id}/supported-territories"},
      {"GET", "/api/account/territories", "GET /api/account/territories"},
      {"GET", "/api/account/data-usage-catalog", "GET /api/account/data-usage-catalog"},
      {"GET", "/api/account/readiness", "GET /api/account/readiness"},
      {"POST", "/api/account/readiness", "/"},
      {"GET", "/api/account/apps/123/assets", "GET /api/account/apps/{id}/assets"},
      {"POST", "/api/account/apps/123/assets", "POST /api/account/apps/{id}/assets"},
      {"DELETE", "/api/account/apps/123/assets/asset_1", "DELETE /api/account/apps/{id}/assets/{aid}"},
      {"GET", "/api/account/apps/123/assets/asset_1", "/"},
      {"GET", "/api/account/apps/price-points", "GET /api/account/apps/{id}"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.eng->Mux.Match(c.method, c.path), c.pattern) << c.method << " " << c.path;
  // A decoded "%2F" stays inside one path value.
  auto rep = h.get("/api/account/apps/a%2Fassets");
  EXPECT_EQ(rep.status, 404);
  EXPECT_EQ(rep.message(), "app not found");
}

}  // namespace
}  // namespace vellumar::engine
