/*
 * Checks the Game Center endpoints of the engine by sending requests through h and then looking at
 * three places: the answer, the requests recorded by the fake App Store Connect, and a snapshot of
 * the store. The demo tests expect changes to stay in the store with nothing sent; the live ones
 * script the fake's replies first and check what is sent, what is stored after a failure and what
 * is refused before sending. Ids with a local prefix (lb_, ach_, gcloc_) mark what App Store
 * Connect does not know, and decide whether a request goes out. The last tests run against a fake
 * that keeps state, to show that retries and parallel changes make nothing twice.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"
#include "engine/engagement/game_center_internal.h"
#include "engine/engagement/store_pages_testutil.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeReply;
using fakes::RecordedRequest;

// The app id in both paths must be the one storeConfig uses, otherwise the seeded configuration
// belongs to another app than the requests.
constexpr const char* kApp = "/api/account/apps/6400000123";
constexpr const char* kDetailPath = "/v1/apps/6400000123/gameCenterDetail";

// The reply carries type and id but no attributes, so a name or vendor id found in the store
// afterwards cannot have come from it.
FakeReply created(std::string type, std::string id) {
  return FakeReply::JSON(201, fakes::SingleReply(fakes::ResourceJSON(type, id)));
}

// The reference may be left out, as for the local leaderboard of storeConfig, which has no vendor
// id.
model::GameCenterItem gcItem(std::string id, std::string name, std::string reference = "") {
  model::GameCenterItem it;
  it.ID = std::move(id);
  it.Name = std::move(name);
  it.Reference = std::move(reference);
  return it;
}

// A stored configuration of the remote app: one remote and one local
// leaderboard, one remote achievement.
void storeConfig(store::State& st) {
  model::GameCenterConfig c;
  c.AppID = "6400000123";
  c.Enabled = true;
  auto lb = gcItem("L1", "High", "high");
  lb.SortOrder = "HIGH_TO_LOW";
  model::GameCenterLocalization en;
  // L1 is a remote leaderboard with a localization known only here. The last delete of the remote
  // localization test relies on this mix.
  en.ID = "gcloc_aaaa0000";
  en.Locale = "en-US";
  en.Name = "High";
  // Set so that the upsert test can see it vanish when the localization is replaced whole.
  en.FormatterSuffix = "pts";
  lb.Localizations = {en};
  // The lb_ prefix makes the second leaderboard a local one: edits and deletes of it send nothing,
  // even live.
  c.Leaderboards = {lb, gcItem("lb_local000", "Local")};
  auto ach = gcItem("A1", "First", "first");
  // The points the item tests expect to find again after an edit that must not take effect.
  ach.Points = 5;
  c.Achievements = {ach};
  st.GameCenters = {c};
}

TEST(GameCenterRules, VendorIDsAndSortOrders) {
  // Without a reference the name is trimmed, lowercased and its spaces turned into underscores,
  // one for one: the two spaces in "Daily  Best Run" give two underscores. A reference of blanks
  // alone counts as none.
  EXPECT_EQ(gameCenterVendorID("", " Top Score "), "top_score");
  EXPECT_EQ(gameCenterVendorID(" Mine ", "Top Score"), " Mine ") << "a given reference is used as sent";
  EXPECT_EQ(gameCenterVendorID("  ", "Daily  Best Run"), "daily__best_run");

  // The remote scoreSortType decides if it reads ASC or DESC, whatever its case and outer spaces.
  // Otherwise the submissionType is taken as it stands, leading space included, and with neither
  // the answer is HIGH_TO_LOW. The number 7 counts as no sort type.
  struct Case {
    const char* attrs;
    const char* want;
  } refresh[] = {{R"({"scoreSortType":"asc "})", "LOW_TO_HIGH"},
                 {R"({"scoreSortType":"DESC"})", "HIGH_TO_LOW"},
                 {R"({"submissionType":"MOST_RECENT_SCORE"})", "MOST_RECENT_SCORE"},
                 {R"({"scoreSortType":"SIDEWAYS","submissionType":" CUMULATIVE"})", " CUMULATIVE"},
                 {R"({"scoreSortType":7})", "HIGH_TO_LOW"},
                 {R"({})", "HIGH_TO_LOW"}};
  for (const auto& c : refresh) {
    apple::ASCResource res;
    // The parse result is used without a check, so the text in each row has to be a valid JSON
    // object.
    res.Attributes = *json::Parse(c.attrs)->asObject();
    EXPECT_EQ(gameCenterSortOrderFromRemote(res), c.want) << c.attrs;
  }
  // The other direction, from an edit to what is sent. An empty result means there is no
  // scoreSortType for the value, as with MOST_RECENT_SCORE; the live update test shows that
  // nothing is sent then.
  struct Edit {
    const char* sort;
    const char* want;
  } edits[] = {{"larger_is_better", "DESC"}, {" smaller_is_better ", "ASC"}, {"LOW_TO_HIGH", "ASC"},
               {"high_to_low", "DESC"},      {"MOST_RECENT_SCORE", ""},        {"", ""}};
  for (const auto& e : edits) EXPECT_EQ(gameCenterScoreSortType(e.sort), e.want) << e.sort;
}

TEST_F(PagesDemo, GameCenterConfigurationIsStoredAsSent) {
  // Reading an app without a configuration answers a full, switched-off one but must not store it,
  // hence the check of the snapshot.
  auto empty = h.get(std::string(kApp) + "/game-center");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // The fallback is the opposite of what is expected, here and in similar checks below, so a
  // missing field fails the test instead of passing as false.
  EXPECT_FALSE(empty.data()["enabled"].boolOr(true));
  EXPECT_EQ(empty.data()["leaderboards"].asArray()->size(), 0u);
  EXPECT_EQ(empty.data()["achievements"].asArray()->size(), 0u);
  EXPECT_TRUE(ts.snapshot().GameCenters.empty());

  // Three kinds of item in one body: without an id, with an id of its own, and with a blank name.
  // In the demo all three are stored.
  auto put = h.send("PUT", std::string(kApp) + "/game-center",
                    R"({"enabled":true,"leaderboards":[{"name":"Top Score","localizations":[{"locale":"en-US","name":"Top"}]},)"
                    R"({"id":"L7","name":"Kept"}],"achievements":[{"name":" ","points":0}]})");
  ASSERT_EQ(put.status, 200) << put.body;
  auto st = ts.snapshot();
  ASSERT_EQ(st.GameCenters.size(), 1u);
  const auto& c = st.GameCenters[0];
  EXPECT_TRUE(c.Enabled);
  ASSERT_EQ(c.Leaderboards.size(), 2u);
  EXPECT_TRUE(base::HasPrefix(c.Leaderboards[0].ID, "lb_")) << c.Leaderboards[0].ID;
  // A made-up id is the prefix and eight more characters: 3 + 8 = 11.
  EXPECT_EQ(c.Leaderboards[0].ID.size(), 11u);
  EXPECT_EQ(c.Leaderboards[0].Localizations.size(), 1u) << "localizations are kept as sent";
  EXPECT_EQ(c.Leaderboards[1].ID, "L7");
  EXPECT_TRUE(base::HasPrefix(c.Achievements.at(0).ID, "ach_"));
  EXPECT_EQ(nth(put.data()["achievements"], 0).find("points"), nullptr) << "0 points are left out";

  // Absent and empty differ: this body names neither enabled nor a list, and all of them stay,
  // while the explicit [] that follows empties the leaderboards and leaves the achievements.
  auto keep = h.send("PUT", std::string(kApp) + "/game-center", R"({"challenges":true})");
  EXPECT_EQ(keep.data()["leaderboards"].asArray()->size(), 2u) << "an absent list keeps the stored one";
  EXPECT_TRUE(keep.data()["enabled"].boolOr(false));
  auto cleared = h.send("PUT", std::string(kApp) + "/game-center", R"({"leaderboards":[]})");
  EXPECT_EQ(cleared.data()["leaderboards"].asArray()->size(), 0u);
  EXPECT_EQ(cleared.data()["achievements"].asArray()->size(), 1u);
  // Counts over the whole test so far: neither the reads nor the three changes reached App Store
  // Connect.
  EXPECT_EQ(asc.Requests().size(), 0u);

  EXPECT_EQ(h.get("/api/account/apps/nope/game-center").status, 404);
  // The body is valid and empty, so the 404 can only be about the app.
  auto missing = h.send("PUT", "/api/account/apps/nope/game-center", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.message(), "app not found");
  // A text where a boolean belongs is refused and not read as true.
  EXPECT_EQ(h.send("PUT", std::string(kApp) + "/game-center", R"({"enabled":"yes"})").status, 400);
}

TEST_F(PagesLive, GameCenterPutEnablesAndCreatesItemsWithVendorIDs) {
  // The 404 says the app has no detail yet. The body below leaves enabled out, so the new items
  // alone must cause the detail to be made.
  asc.On("GET", kDetailPath, [](const RecordedRequest&) {
    return FakeReply::JSON(404, errorBody(404, "There is no resource of type 'gameCenterDetails'"));
  });
  asc.On("POST", "/v1/gameCenterDetails", [](const RecordedRequest&) { return created("gameCenterDetails", "GCD1"); });
  asc.On("POST", "/v1/gameCenterLeaderboards",
         [](const RecordedRequest&) { return created("gameCenterLeaderboards", "LB-REMOTE"); });
  asc.On("POST", "/v1/gameCenterAchievements",
         [](const RecordedRequest&) { return created("gameCenterAchievements", "ACH-REMOTE"); });
  // Each item tests one rule: a name to be trimmed with a sort order to translate, a remote id,
  // zero points, and a blank name.
  auto rep = h.send("PUT", std::string(kApp) + "/game-center",
                    R"({"leaderboards":[{"name":" Top Score ","sort_order":"LOW_TO_HIGH"},{"id":"L9","name":"Remote"}],)"
                    R"("achievements":[{"name":"First Win","points":0},{"name":"  "}]})");
  ASSERT_EQ(rep.status, 200) << rep.body;

  auto detail = sentBody("POST", "/v1/gameCenterDetails");
  EXPECT_EQ(detail["data"]["relationships"]["app"]["data"]["id"].stringOr(""), "6400000123");
  ASSERT_EQ(asc.Count("POST", "/v1/gameCenterLeaderboards"), 1u) << "an item with a remote id sends nothing";
  auto lb = sentBody("POST", "/v1/gameCenterLeaderboards")["data"];
  EXPECT_EQ(lb["attributes"]["referenceName"].stringOr(""), "Top Score");
  EXPECT_EQ(lb["attributes"]["vendorIdentifier"].stringOr(""), "top_score");
  EXPECT_EQ(lb["attributes"]["scoreSortType"].stringOr(""), "ASC");
  // Neither this nor the formatter is in the body; the engine fills them in for a new leaderboard.
  EXPECT_EQ(lb["attributes"]["submissionType"].stringOr(""), "BEST_SCORE");
  EXPECT_EQ(lb["attributes"]["defaultFormatter"].stringOr(""), "INTEGER");
  // The link uses the id from the reply to the detail's creation, so the detail has to be made
  // before its items.
  EXPECT_EQ(lb["relationships"]["gameCenterDetail"]["data"]["id"].stringOr(""), "GCD1");
  ASSERT_EQ(asc.Count("POST", "/v1/gameCenterAchievements"), 1u) << "a blank name creates nothing";
  auto ach = sentBody("POST", "/v1/gameCenterAchievements")["data"]["attributes"];
  // The body's 0 points are not sent as they are: the request carries 10.
  EXPECT_EQ(ach["points"].numberOr(0), 10);
  EXPECT_EQ(ach["vendorIdentifier"].stringOr(""), "first_win");

  auto c = ts.snapshot().GameCenters.at(0);
  EXPECT_TRUE(c.Enabled) << "the detail made just now is Game Center switched on";
  // A detail made just now holds no L9: the store claims nothing App Store
  // Connect lacks.
  ASSERT_EQ(c.Leaderboards.size(), 1u);
  EXPECT_EQ(c.Leaderboards[0].ID, "LB-REMOTE");
  EXPECT_EQ(c.Leaderboards[0].Reference, "top_score");
  EXPECT_EQ(c.Leaderboards[0].Name, "Top Score") << "stored as App Store Connect holds it";
  // The achievement with the blank name was not sent but is not lost either: it is stored second,
  // under a local ach_ id.
  ASSERT_EQ(c.Achievements.size(), 2u);
  EXPECT_EQ(c.Achievements[0].ID, "ACH-REMOTE");
  EXPECT_EQ(c.Achievements[0].Points, 0);
  EXPECT_TRUE(base::HasPrefix(c.Achievements[1].ID, "ach_"));
}

TEST_F(PagesLive, GameCenterPutWithoutDetail_EnabledFalseCreatesNothing) {
  asc.On("GET", kDetailPath, [](const RecordedRequest&) { return FakeReply::JSON(404, errorBody(404, "none")); });
  // With enabled false and no detail there is nothing to hang a leaderboard from, so the new one
  // is kept in the store under a local lb_ id and the request still succeeds.
  auto rep = h.send("PUT", std::string(kApp) + "/game-center", R"({"enabled":false,"leaderboards":[{"name":"Top"}]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(asc.Count("POST", "/v1/gameCenterDetails"), 0u);
  EXPECT_EQ(asc.Count("POST", "/v1/gameCenterLeaderboards"), 0u);
  EXPECT_FALSE(rep.data()["enabled"].boolOr(true));
  EXPECT_TRUE(base::HasPrefix(nth(rep.data()["leaderboards"], 0)["id"].stringOr(""), "lb_"));
}

TEST_F(PagesLive, GameCenterChallengesSwitch) {
  asc.On("GET", kDetailPath, [](const RecordedRequest&) {
    return FakeReply::JSON(200, fakes::SingleReply(fakes::ResourceJSON("gameCenterDetails", "GCD1", R"({"challengeEnabled":false})")));
  });
  // The wish is compared with the detail just read, not sent blindly: challenges are off there
  // already.
  auto same = h.send("PUT", std::string(kApp) + "/game-center", R"({"challenges":false})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(asc.Count("PATCH", "/v1/gameCenterDetails/GCD1"), 0u) << "already as asked";

  asc.Fail("PATCH", "/v1/gameCenterDetails/GCD1", 409, errorBody(409, "challenges cannot be changed now"));
  // A refused switch is told, with App Store Connect's status; the rest of
  // the change is stored and challenges stay as App Store Connect has them.
  auto conflict = h.send("PUT", std::string(kApp) + "/game-center", R"({"challenges":true,"enabled":false})");
  ASSERT_EQ(conflict.status, 502) << conflict.body;
  // The answer's own status is 502, and the status App Store Connect gave is passed on in
  // apple_status.
  EXPECT_EQ(conflict.json()["apple_status"].numberOr(0), 409);
  // The unchanged wish above sent none, so this is the one refused request; it is not tried again.
  EXPECT_EQ(asc.Count("PATCH", "/v1/gameCenterDetails/GCD1"), 1u);
  EXPECT_EQ(sentBody("PATCH", "/v1/gameCenterDetails/GCD1")["data"]["attributes"]["challengeEnabled"].boolOr(false), true);
  // Despite the 502 a configuration is stored, with enabled false from the body but without the
  // refused challenges. Enabled therefore differs from App Store Connect, where the detail still
  // exists.
  ASSERT_EQ(ts.snapshot().GameCenters.size(), 1u);
  EXPECT_FALSE(ts.snapshot().GameCenters[0].Challenges);
  EXPECT_FALSE(ts.snapshot().GameCenters[0].Enabled) << "until the next refresh";

  // A server error is told with the same status as the refusal; the message says which step
  // failed.
  asc.Fail("PATCH", "/v1/gameCenterDetails/GCD1", 500, errorBody(500, "boom"));
  auto failed = h.send("PUT", std::string(kApp) + "/game-center", R"({"challenges":true})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 更新 Game Center 失败：")) << failed.message();
}

TEST_F(PagesLive, GameCenterPutFailuresStoreNothing) {
  // The cases follow the order in which the engine calls App Store Connect: read the detail, make
  // it, make leaderboards, make achievements. An empty keptLeaderboard means the failure came
  // before anything was made, so nothing may be stored.
  struct Case {
    const char* name;
    std::function<void(fakes::FakeASC&)> arrange;
    const char* prefix;
    const char* keptLeaderboard;  // made on App Store Connect before the failure
  } cases[] = {
      {"detail read", [](fakes::FakeASC& a) { a.Fail("GET", kDetailPath, 500, errorBody(500, "down")); },
       "App Store Connect 查询 Game Center 失败：", ""},
      {"detail create",
       [](fakes::FakeASC& a) {
         a.Fail("GET", kDetailPath, 404, errorBody(404, "none"));
         a.Fail("POST", "/v1/gameCenterDetails", 403, errorBody(403, "not allowed"));
       },
       "App Store Connect 启用 Game Center 失败：", ""},
      {"leaderboard create",
       [](fakes::FakeASC& a) {
         a.Fail("POST", "/v1/gameCenterLeaderboards", 409, errorBody(409, "vendor id taken"));
       },
       "App Store Connect 创建排行榜失败：", ""},
      {"achievement create",
       [](fakes::FakeASC& a) {
         a.Fail("POST", "/v1/gameCenterAchievements", 422, errorBody(422, "points too high"));
       },
       "App Store Connect 创建成就失败：", "LB1"},
  };
  // The good replies apply wherever a case arranges no failure. A failure must not outlast its
  // case: the third one needs the detail read to answer GCD1 again after the first two made it
  // fail.
  asc.On("GET", kDetailPath, [](const RecordedRequest&) {
    return FakeReply::JSON(200, fakes::SingleReply(fakes::ResourceJSON("gameCenterDetails", "GCD1")));
  });
  asc.On("POST", "/v1/gameCenterLeaderboards", [](const RecordedRequest&) { return created("gameCenterLeaderboards", "LB1"); });
  // The order matters, because the store is shared by all cases. Only the last one leaves a
  // configuration behind; placed earlier, it would break the checks that nothing is stored.
  for (const auto& c : cases) {
    c.arrange(asc);
    auto rep = h.send("PUT", std::string(kApp) + "/game-center",
                      R"({"leaderboards":[{"name":"Top"}],"achievements":[{"name":"Win","points":5}]})");
    EXPECT_EQ(rep.status, 502) << c.name << ": " << rep.body;
    EXPECT_TRUE(base::HasPrefix(rep.message(), c.prefix)) << c.name << ": " << rep.message();
    auto kept = ts.snapshot().GameCenters;
    if (!*c.keptLeaderboard) {
      EXPECT_TRUE(kept.empty()) << c.name;
      continue;
    }
    // The leaderboard was made before the achievement failed, so the store has to know its remote
    // id and vendor id. The achievement that failed is not stored, not even under a local id.
    ASSERT_EQ(kept.size(), 1u) << c.name;
    ASSERT_EQ(kept[0].Leaderboards.size(), 1u);
    EXPECT_EQ(kept[0].Leaderboards[0].ID, c.keptLeaderboard);
    EXPECT_EQ(kept[0].Leaderboards[0].Reference, "top");
    EXPECT_TRUE(kept[0].Achievements.empty());
  }
}

TEST_F(PagesLive, GameCenterRefreshReplacesTheStoredConfiguration) {
  // The seeded configuration differs from the reply in sort order, points, a localization and a
  // local leaderboard, so whatever survives the refresh by mistake is seen.
  seed(storeConfig);
  // As App Store Connect answers it: links, relationships and meta around
  // the attributes, and included resources of a type nobody asked for.
  static constexpr const char* kDetailReply = R"({
  "data" : {
    "type" : "gameCenterDetails",
    "id" : "GCD1",
    "attributes" : { "arcadeEnabled" : false, "challengeEnabled" : true },
    "relationships" : {
      "gameCenterLeaderboards" : {
        "meta" : { "paging" : { "total" : 3, "limit" : 50 } },
        "data" : [ { "type" : "gameCenterLeaderboards", "id" : "L1" }, { "type" : "gameCenterLeaderboards", "id" : "L2" },
                   { "type" : "gameCenterLeaderboards", "id" : "L3" } ],
        "links" : { "self" : "https://api.example/v1/gameCenterDetails/GCD1/relationships/gameCenterLeaderboards" }
      }
    },
    "links" : { "self" : "https://api.example/v1/gameCenterDetails/GCD1" }
  },
  "included" : [ {
    "type" : "gameCenterLeaderboards", "id" : "L1",
    "attributes" : { "defaultFormatter" : "INTEGER", "referenceName" : "High", "vendorIdentifier" : "high",
                     "submissionType" : "BEST_SCORE", "scoreSortType" : "asc ", "archived" : false },
    "relationships" : { "localizations" : { "links" : { "related" : "https://api.example/v1/gameCenterLeaderboards/L1/localizations" } } },
    "links" : { "self" : "https://api.example/v1/gameCenterLeaderboards/L1" }
  }, {
    "type" : "gameCenterLeaderboards", "id" : "L2",
    "attributes" : { "referenceName" : null, "submissionType" : "MOST_RECENT_SCORE" }
  }, {
    "type" : "gameCenterLeaderboards", "id" : "L3",
    "attributes" : { "referenceName" : "  ", "vendorIdentifier" : "v3" }
  }, {
    "type" : "gameCenterAchievements", "id" : "A1",
    "attributes" : { "referenceName" : "First", "vendorIdentifier" : "first", "points" : 25.9, "showBeforeEarned" : true }
  }, {
    "type" : "gameCenterAchievementReleases", "id" : "R1", "attributes" : { "live" : true }
  } ],
  "links" : { "self" : "https://api.example/v1/apps/6400000123/gameCenterDetail" }
})";
  // The included resources each bring an oddity: a sort type in lower case with a space, a null
  // name, a blank name, fractional points, and a release that is neither leaderboard nor
  // achievement and must be passed over.
  asc.On("GET", kDetailPath, [](const RecordedRequest&) { return FakeReply::JSON(200, kDetailReply); });
  auto rep = h.get(std::string(kApp) + "/game-center?refresh=1");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_FALSE(rep.header.Get("X-Cache").empty());
  auto reqs = asc.Requests("GET", kDetailPath);
  // The detail is read once, and both lists come with it by way of include.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(base::Contains(reqs[0].query, "include=gameCenterLeaderboards,gameCenterAchievements")) << reqs[0].query;
  auto c = ts.snapshot().GameCenters.at(0);
  EXPECT_TRUE(c.Enabled);
  EXPECT_TRUE(c.Challenges);
  // Three come from the reply, L1 to L3. The refresh replaces the list and does not merge it, so
  // lb_local000 goes.
  ASSERT_EQ(c.Leaderboards.size(), 3u) << "the local leaderboard does not survive";
  EXPECT_EQ(c.Leaderboards[0].SortOrder, "LOW_TO_HIGH");
  // The reply has only a link to L1's localizations, so the stored English one goes with the old
  // item.
  EXPECT_TRUE(c.Leaderboards[0].Localizations.empty());
  EXPECT_EQ(c.Leaderboards[1].SortOrder, "MOST_RECENT_SCORE");
  // A null or blank name falls back to the vendor id and then to the id. L2 has neither name nor
  // vendor id; L3 has a blank name and the vendor id v3.
  EXPECT_EQ(c.Leaderboards[1].Name, "L2") << "named by its id";
  EXPECT_EQ(c.Leaderboards[2].Name, "v3");
  // L3 has neither a sort type nor a submission type, which gives the default.
  EXPECT_EQ(c.Leaderboards[2].SortOrder, "HIGH_TO_LOW");
  ASSERT_EQ(c.Achievements.size(), 1u);
  // 25.9 is cut to 25, not rounded to 26.
  EXPECT_EQ(c.Achievements[0].Points, 25);
}

TEST_F(PagesLive, GameCenterRefreshWithoutDetailKeepsTheStoredOne) {
  seed(storeConfig);
  // A 404 for the detail is not an error when reading: the stored configuration is answered as it
  // was, the local leaderboard included.
  asc.On("GET", kDetailPath, [](const RecordedRequest&) { return FakeReply::JSON(404, errorBody(404, "none")); });
  auto rep = h.get(std::string(kApp) + "/game-center");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["leaderboards"].asArray()->size(), 2u);
  // App Store Connect was asked once although the request had no refresh parameter and a
  // configuration was stored.
  EXPECT_EQ(asc.Count("GET", kDetailPath), 1u);

  // Unlike the 404, a server error during a requested refresh is reported; the stored
  // configuration is not passed off as fresh.
  asc.Fail("GET", kDetailPath, 500, errorBody(500, "down"));
  auto failed = h.get(std::string(kApp) + "/game-center?refresh=true");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 同步 Game Center 失败：")) << failed.message();
}

// ---- single items and their localizations ----

TEST_F(PagesDemo, GameCenterItemEdits) {
  seed(storeConfig);
  std::string lb = std::string(kApp) + "/game-center/leaderboards/";
  // Three rules in one edit: the sort order is trimmed but keeps its wording, a blank name is
  // ignored, and the reference may change here because no App Store Connect is involved.
  auto upd = h.send("PATCH", lb + "L1", R"({"sort_order":" larger_is_better ","name":"  ","reference":" hi "})");
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(upd.data()["sort_order"].stringOr(""), "larger_is_better") << "trimmed, not normalised";
  EXPECT_EQ(upd.data()["name"].stringOr(""), "High") << "a blank name changes nothing";
  EXPECT_EQ(upd.data()["reference"].stringOr(""), "hi");

  std::string ach = std::string(kApp) + "/game-center/achievements/";
  // Zero, negative and absent points all leave the stored 5 alone; only a positive number such as
  // the 40 below is taken. The edits run on the same item, so one that took effect would show in
  // the next round too.
  for (const char* body : {R"({"points":0})", R"({"points":-3})", "{}"}) {
    auto rep = h.send("PATCH", ach + "A1", body);
    ASSERT_EQ(rep.status, 200) << body;
    EXPECT_EQ(rep.data()["points"].numberOr(0), 5) << body;
  }
  EXPECT_EQ(h.send("PATCH", ach + "A1", R"({"points":40})").data()["points"].numberOr(0), 40);

  auto none = h.send("PATCH", lb + "L404", "{}");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.message(), "leaderboard not found");
  // L1 exists, but as a leaderboard. The lookup stays within the kind named in the path, and the
  // message names that kind.
  EXPECT_EQ(h.send("PATCH", ach + "L1", "{}").message(), "achievement not found");

  auto delMissing = h.call("DELETE", lb + "L404");
  EXPECT_EQ(delMissing.status, 404);
  auto del = h.call("DELETE", lb + "lb_local000");
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.data()["deleted"].stringOr(""), "lb_local000");
  // Of the two seeded leaderboards L1 is left; the failed delete of L404 removed nothing.
  EXPECT_EQ(ts.snapshot().GameCenters[0].Leaderboards.size(), 1u);
  EXPECT_EQ(asc.Requests().size(), 0u);
  // storeConfig sets no UpdatedAt, so the default time still being there shows that no edit
  // stamped it.
  EXPECT_EQ(ts.snapshot().GameCenters[0].UpdatedAt, base::Time()) << "item edits leave updated_at alone";
}

TEST_F(PagesDemo, GameCenterLocalizationUpsertMatchesLocalesWithoutCase) {
  seed(storeConfig);
  std::string locs = std::string(kApp) + "/game-center/leaderboards/L1/localizations";
  // " EN-us " is trimmed and matched against the stored en-US without regard to case. What is then
  // stored is the sent spelling, "EN-us".
  auto first = h.send("PUT", locs, R"({"locale":" EN-us ","name":" Highest ","formatter_override":"INTEGER"})");
  ASSERT_EQ(first.status, 200) << first.body;
  std::string id1 = first.data()["id"].stringOr("");
  EXPECT_TRUE(base::HasPrefix(id1, "gcloc_"));
  EXPECT_NE(id1, "gcloc_aaaa0000");
  auto stored = ts.snapshot().GameCenters[0].Leaderboards[0].Localizations;
  ASSERT_EQ(stored.size(), 1u) << "replaced, not added";
  EXPECT_EQ(stored[0].Locale, "EN-us");
  EXPECT_EQ(stored[0].Name, "Highest");
  EXPECT_EQ(stored[0].FormatterSuffix, "") << "replaced whole: the suffix is gone";
  // Matches the "EN-us" of the first upsert in turn. As the id changes with each replacement, one
  // remembered from an earlier answer no longer names the localization.
  auto second = h.send("PUT", locs, R"({"locale":"en-us","name":"H"})");
  EXPECT_NE(second.data()["id"].stringOr(""), id1) << "a new local id each time";
  // No stored locale matches fr-FR, so this one is added beside the English one and makes two.
  auto fr = h.send("PUT", locs, R"({"locale":"fr-FR","name":"Haut"})");
  EXPECT_EQ(ts.snapshot().GameCenters[0].Leaderboards[0].Localizations.size(), 2u);

  auto list = h.get(locs);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.data().asArray()->size(), 2u);
  EXPECT_EQ(h.get(std::string(kApp) + "/game-center/leaderboards/L404/localizations").status, 404);

  // One body lacks the name, the other has a locale of blanks, which after trimming is as good as
  // none. Both get the same message.
  for (const char* body : {R"({"locale":"en-US"})", R"({"name":"x","locale":"  "})"}) {
    auto bad = h.send("PUT", locs, body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.message(), "locale and name are required");
  }
  auto missing = h.send("PUT", std::string(kApp) + "/game-center/achievements/A404/localizations",
                        R"({"locale":"en-US","name":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.message(), "achievement not found");

  std::string frID = fr.data()["id"].stringOr("");
  // Deletes by the id the upsert answered; the English localization has to be the one that stays.
  auto del = h.call("DELETE", locs + "/" + frID);
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(ts.snapshot().GameCenters[0].Leaderboards[0].Localizations.size(), 1u);
  // As for a custom page's localization: an id never stored is named.
  auto nowhere = h.call("DELETE", locs + "/gcloc_nowhere0");
  EXPECT_EQ(nowhere.status, 404);
  EXPECT_EQ(nowhere.message(), "localization not found");
}

TEST_F(PagesLive, GameCenterItemUpdateSendsOnlyWhatAppStoreConnectKeeps) {
  seed(storeConfig);
  std::string lb = std::string(kApp) + "/game-center/leaderboards/";
  // The wildcard accepts an update of any leaderboard, L77 included. Where the test sees no
  // request, it is the engine that held it back.
  asc.On("PATCH", "/v1/gameCenterLeaderboards/*", [](const RecordedRequest& r) {
    // "/v1/gameCenterLeaderboards/" is 27 characters long, so what follows is the id: for L1 the
    // reply names L1.
    return FakeReply::JSON(200, fakes::SingleReply(fakes::ResourceJSON("gameCenterLeaderboards", r.path.substr(27))));
  });
  // App Store Connect keeps the vendor id: a new one is refused, not
  // stored here only.
  auto refOnly = h.send("PATCH", lb + "L1", R"({"reference":" new-ref "})");
  ASSERT_EQ(refOnly.status, 409) << refOnly.body;
  EXPECT_EQ(asc.Requests().size(), 0u) << "the reference is never sent";
  EXPECT_EQ(ts.snapshot().GameCenters[0].Leaderboards[0].Reference, "high");

  // One edit, two forms: App Store Connect gets DESC, while the store and the answer keep
  // "larger_is_better". The name is trimmed before it is sent.
  auto sorted = h.send("PATCH", lb + "L1", R"({"sort_order":"larger_is_better","name":" Highest "})");
  ASSERT_EQ(sorted.status, 200) << sorted.body;
  auto attrs = sentBody("PATCH", "/v1/gameCenterLeaderboards/L1")["data"]["attributes"];
  EXPECT_EQ(attrs["scoreSortType"].stringOr(""), "DESC");
  EXPECT_EQ(attrs["referenceName"].stringOr(""), "Highest");
  EXPECT_EQ(sorted.data()["sort_order"].stringOr(""), "larger_is_better");

  // Clears the record so that the zero counts below speak only of the edits that follow.
  asc.ClearRequests();
  auto recent = h.send("PATCH", lb + "L1", R"({"sort_order":"MOST_RECENT_SCORE"})");
  EXPECT_EQ(asc.Requests().size(), 0u) << "no score sort type for it, so nothing to send";
  EXPECT_EQ(recent.data()["sort_order"].stringOr(""), "MOST_RECENT_SCORE");

  // A local leaderboard is unknown to App Store Connect, so the rename succeeds in the store
  // alone.
  auto local = h.send("PATCH", lb + "lb_local000", R"({"name":"Renamed"})");
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(asc.Requests().size(), 0u);

  auto notStored = h.send("PATCH", lb + "L77", R"({"name":"Elsewhere"})");
  EXPECT_EQ(notStored.status, 404);
  EXPECT_EQ(notStored.message(), "leaderboard not found");
  EXPECT_EQ(asc.Count("PATCH", "/v1/gameCenterLeaderboards/L77"), 0u) << "never stored: nothing sent";

  asc.Fail("PATCH", "/v1/gameCenterAchievements/A1", 409, errorBody(409, "live achievement"));
  // App Store Connect is asked first and the store changed only after it agrees: the refused 50
  // leaves the stored points at 5.
  auto failed = h.send("PATCH", std::string(kApp) + "/game-center/achievements/A1", R"({"points":50})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 更新成就失败：")) << failed.message();
  EXPECT_EQ(ts.snapshot().GameCenters[0].Achievements[0].Points, 5);
}

TEST_F(PagesLive, GameCenterItemDeletesAndRemoteLocalizations) {
  seed(storeConfig);
  // This reply would give a 404 too. The message and the count of zero show that the answer comes
  // from the engine's own lookup and that nothing was sent.
  asc.On("DELETE", "/v1/gameCenterLeaderboards/*",
         [](const RecordedRequest&) { return FakeReply::JSON(404, errorBody(404, "gone")); });
  // Never stored under the app: refused before anything is sent.
  auto gone = h.call("DELETE", std::string(kApp) + "/game-center/leaderboards/L404");
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_EQ(gone.message(), "leaderboard not found");
  EXPECT_EQ(asc.Count("DELETE", "/v1/gameCenterLeaderboards/L404"), 0u);
  // A failed delete must leave the achievement in the store, as it still exists at App Store
  // Connect.
  asc.Fail("DELETE", "/v1/gameCenterAchievements/A1", 500, errorBody(500, "down"));
  auto failed = h.call("DELETE", std::string(kApp) + "/game-center/achievements/A1");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 删除成就失败：")) << failed.message();
  EXPECT_EQ(ts.snapshot().GameCenters[0].Achievements.size(), 1u);

  // A remote item's localizations come from App Store Connect, stored or not.
  asc.On("GET", "/v1/gameCenterLeaderboards/L9/localizations", [](const RecordedRequest&) {
    // The suffix is a number on purpose: the localization is still listed, just without that
    // field.
    return FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON("gameCenterLeaderboardLocalizations", "LOC1",
                                                                      R"({"locale":"ja","name":"高","formatterSuffix":7})")}));
  });
  // Reading is looser than writing: L9 is not in the store and its localizations are listed all
  // the same, whereas the upsert and the delete below refuse it.
  auto list = h.get(std::string(kApp) + "/game-center/leaderboards/L9/localizations");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.data().asArray()->size(), 1u);
  EXPECT_EQ(nth(list.data(), 0)["id"].stringOr(""), "LOC1");
  EXPECT_EQ(nth(list.data(), 0).find("formatter_suffix"), nullptr) << "a non-text attribute counts as absent";
  // A local leaderboard's localizations can come only from the store, so nothing is asked.
  auto local = h.get(std::string(kApp) + "/game-center/leaderboards/lb_local000/localizations");
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(asc.Count("GET", "/v1/gameCenterLeaderboards/lb_local000/localizations"), 0u);

  // Upsert on an item the store does not have under the app: refused
  // before anything is sent.
  asc.On("PATCH", "/v1/gameCenterLeaderboardLocalizations/LOC1", [](const RecordedRequest&) {
    return FakeReply::JSON(200, fakes::SingleReply(fakes::ResourceJSON("gameCenterLeaderboardLocalizations", "LOC1")));
  });
  // Kept to compare the configurations as a whole, so that a stray change anywhere in them is
  // noticed, not just one to L9.
  auto before = ts.snapshot().GameCenters;
  // The list request for L9 is on record by now and would spoil the count of zero below.
  asc.ClearRequests();
  auto up = h.send("PUT", std::string(kApp) + "/game-center/leaderboards/L9/localizations",
                   R"({"locale":"en-us","name":"New","formatter_override":"DECIMAL","formatter_suffix":""})");
  EXPECT_EQ(up.status, 404) << up.body;
  EXPECT_EQ(up.message(), "leaderboard not found");
  EXPECT_EQ(asc.Requests().size(), 0u);
  EXPECT_EQ(ts.snapshot().GameCenters, before);

  // The arranged failure is a 404 as well, so the status alone proves nothing; the message and the
  // count tell that the delete never left the engine.
  asc.Fail("DELETE", "/v1/gameCenterLeaderboardLocalizations/LOC1", 404, errorBody(404, "gone"));
  // L9 is not stored under the app: nothing is sent.
  auto delLoc = h.call("DELETE", std::string(kApp) + "/game-center/leaderboards/L9/localizations/LOC1");
  EXPECT_EQ(delLoc.status, 404);
  EXPECT_EQ(delLoc.message(), "leaderboard not found");
  EXPECT_EQ(asc.Count("DELETE", "/v1/gameCenterLeaderboardLocalizations/LOC1"), 0u);
  // L1 is remote but this localization has a local id. The id of the localization decides: it is
  // removed from the store and nothing is sent.
  auto delLocal = h.call("DELETE", std::string(kApp) + "/game-center/leaderboards/L1/localizations/gcloc_aaaa0000");
  EXPECT_EQ(delLocal.status, 200);
  EXPECT_EQ(asc.Count("DELETE", "/v1/gameCenterLeaderboardLocalizations/gcloc_aaaa0000"), 0u);
  EXPECT_TRUE(ts.snapshot().GameCenters[0].Leaderboards[0].Localizations.empty());
}

// Against the stateful fake, which refuses a second detail and a second
// item of one vendor id as App Store Connect does.
class GameCenterAtFake : public PagesLive {
 protected:
  // The rules are what make a second detail or vendor id fail here. The app is put into the fake
  // under the id the requests use, since a detail is linked to it.
  GameCenterAtFake() {
    asc.ModelBusinessRules();
    asc.Put("apps", "6400000123", json::Object{{"bundleId", "com.example.remote"}});
  }
  using pairs = std::set<std::pair<std::string, std::string>>;
  // Pairs of id and vendor id in a set, so the store and the fake compare equal whatever the order
  // of their lists.
  static pairs itemsOf(const std::vector<model::GameCenterItem>& items) {
    pairs out;
    for (const auto& it : items) out.emplace(it.ID, it.Reference);
    return out;
  }
  // Takes all resources of the type without asking for their app, which works because the fake
  // holds just one app. A resource without a vendorIdentifier would make at() fail.
  pairs atFake(std::string_view type) const {
    pairs out;
    for (const auto& r : asc.All(type)) out.emplace(r.id, r.attributes.at("vendorIdentifier").stringOr(""));
    return out;
  }
  // The stored configuration holds what App Store Connect has, no more.
  void agree() {
    // Compares one snapshot with the fake, so it must run when no request is under way. The ASSERT
    // leaves only this function: after a failure the calling test goes on.
    auto st = ts.snapshot();
    ASSERT_EQ(st.GameCenters.size(), 1u);
    const auto& cfg = st.GameCenters[0];
    EXPECT_EQ(cfg.Enabled, !asc.All("gameCenterDetails").empty());
    EXPECT_EQ(itemsOf(cfg.Leaderboards), atFake("gameCenterLeaderboards"));
    EXPECT_EQ(itemsOf(cfg.Achievements), atFake("gameCenterAchievements"));
  }
};

TEST_F(GameCenterAtFake, ARetryAfterAFailureMakesNoSecondItem) {
  // The items have no ids, and the same body is sent three times. The engine can recognise what it
  // made before only by the vendor ids top_score, speed and first_win.
  const std::string body =
      R"({"leaderboards":[{"name":"Top Score"},{"name":"Speed","sort_order":"LOW_TO_HIGH"}],)"
      R"("achievements":[{"name":"First Win","points":5}]})";
  asc.Fail("POST", "/v1/gameCenterAchievements", 500, errorBody(500, "busy"));
  auto rep = h.send("PUT", std::string(kApp) + "/game-center", body);
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 创建成就失败：")) << rep.message();
  // Holds after the failure as well: the detail and both leaderboards were made and must be
  // stored, the achievement is on neither side.
  agree();
  EXPECT_TRUE(ts.snapshot().GameCenters[0].Enabled) << "the detail made is Game Center switched on";

  // The first round makes the missing achievement; the second finds everything made and must
  // create nothing more.
  for (int i = 0; i < 2; ++i) {
    auto again = h.send("PUT", std::string(kApp) + "/game-center", body);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_TRUE(again.data()["enabled"].boolOr(false));
    agree();
  }
  // The counts cover all three changes: one detail and two leaderboards from the first, none from
  // the later ones.
  EXPECT_EQ(asc.Count("POST", "/v1/gameCenterDetails"), 1u);
  EXPECT_EQ(asc.Count("POST", "/v1/gameCenterLeaderboards"), 2u);
  EXPECT_EQ(asc.Count("POST", "/v1/gameCenterAchievements"), 2u) << "the failed one and its retry";
  EXPECT_EQ(atFake("gameCenterLeaderboards").size(), 2u);
  // The fake chose the id, so it is read from there; the point is that exactly one achievement
  // exists, with the vendor id first_win.
  EXPECT_EQ(atFake("gameCenterAchievements"), (pairs{{asc.All("gameCenterAchievements")[0].id, "first_win"}}));
}

TEST_F(GameCenterAtFake, ParallelChangesCarryingOneNewItemMakeItOnce) {
  // Holds the creating requests open for a few milliseconds, so that the four changes overlap and
  // each could find the item not yet made.
  asc.Delay("POST", "/v1/*", std::chrono::milliseconds(2), std::chrono::milliseconds(20), 4);
  std::vector<int> status(4);
  // Each call writes its own slot of a vector sized beforehand, so the results need no lock.
  together(4, [&](int i) {
    status[i] = h.send("PUT", std::string(kApp) + "/game-center", R"({"leaderboards":[{"name":"Top Score"}]})").status;
  });
  // The changes that come second must succeed too, by taking up the item already made, not by
  // failing on its vendor id.
  for (int s : status) EXPECT_EQ(s, 200);
  EXPECT_EQ(asc.Count("POST", "/v1/gameCenterDetails"), 1u);
  EXPECT_EQ(asc.Count("POST", "/v1/gameCenterLeaderboards"), 1u);
  agree();
}

}  // namespace
}  // namespace vellumar::engine
