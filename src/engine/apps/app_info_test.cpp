/*
 * Checks app information at two levels: the pure rules on hand-made resources, and the read and
 * PATCH endpoints through a Harness over a stored state. Both endpoint fixtures start from the one
 * app that appState() builds. The demo fixture looks at replies and stored records, while the live
 * one puts a stateful FakeASC behind the same endpoints and also compares the requests it
 * recorded, in order. The store and the fake keep their changes between the steps of a test, so
 * later steps there build on earlier ones and cannot be reordered freely.
 */
#include "engine/apps/app_info.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "engine/engine_testutil.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using apple::ASCResource;
using fakes::FakeASC;

// Builds a resource from its parts. A value in rels is a whole relationship object, as FakeASC::To
// and FakeASC::ToMany return, not a bare id.
ASCResource res(std::string type, std::string id, json::Object attrs = {},
                std::map<std::string, json::Value> rels = {}) {
  ASCResource r;
  r.Type = std::move(type);
  r.ID = std::move(id);
  r.Attributes = std::move(attrs);
  r.Relationships = std::move(rels);
  return r;
}

TEST(AppInfoRules, PickTheEditableRecord) {
  struct Case {
    std::vector<ASCResource> infos;
    // The id of the record expected to be picked; empty stands for no pick at all, the case of the
    // empty list.
    std::string want;
  } cases[] = {
      {{}, ""},
      {{res("appInfos", "live", {{"appStoreState", "READY_FOR_SALE"}}),
        res("appInfos", "edit", {{"appStoreState", "PREPARE_FOR_SUBMISSION"}})},
       "edit"},
      {{res("appInfos", "a", {{"appStoreState", "READY_FOR_SALE"}}), res("appInfos", "b", {{"state", "READY_FOR_SALE"}})},
       "a"},
      {{res("appInfos", "a", {{"appStoreState", "READY_FOR_SALE"}}), res("appInfos", "b", {{"state", " rejected "}})},
       "b"},
      // A state of another kind counts as absent; the blank one gives way.
      {{res("appInfos", "a", {{"appStoreState", 3}, {"state", "READY_FOR_SALE"}}),
        res("appInfos", "b", {{"appStoreState", " "}, {"state", "waiting_for_review"}})},
       "b"},
  };
  for (const auto& c : cases) {
    auto got = pickAppInfoResource(c.infos);
    EXPECT_EQ(got ? got->ID : "", c.want);
  }
}

TEST(AppInfoRules, LocalizationsOfTheRecord) {
  // The relationship names l2 before l1 while the list below holds l1 first, so the result shows
  // which of the two orders is kept. l3 is in the list but not named, and the category is of
  // another type.
  json::Value two = FakeASC::ToMany("appInfoLocalizations", {"l2", "l1"});
  std::vector<ASCResource> included = {res("appInfoLocalizations", "l1"), res("appCategories", "GAMES"),
                                       res("appInfoLocalizations", "l2"), res("appInfoLocalizations", "l3")};
  auto named = filterAppInfoLocalizations(res("appInfos", "a", {}, {{"appInfoLocalizations", two}}), included);
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].ID, "l1") << "list order, not relationship order";
  EXPECT_EQ(named[1].ID, "l2");
  // Three relationship shapes that yield no ids: null, an empty array and a text. The filter then
  // goes by type alone, so of the four resources the three localizations pass and the category is
  // still dropped.
  for (json::Value rel : {json::Value(json::Object{{"data", nullptr}}), json::Value(json::Object{{"data", json::Array{}}}),
                          json::Value(json::Object{{"data", "odd"}})}) {
    auto all = filterAppInfoLocalizations(res("appInfos", "a", {}, {{"appInfoLocalizations", rel}}), included);
    EXPECT_EQ(all.size(), 3u);
  }
}

TEST(AppInfoRules, AgeRatingFromAppStoreConnect) {
  model::AgeRating start = defaultAgeRating();
  // Starting from true means that a false result below must come from the attributes. The last row
  // relies on it the other way round: the flag stays true because nothing usable was read.
  start.SeventeenPlus = true;
  struct Case {
    json::Object attrs;
    bool seventeen;
  } overrides[] = {
      {{{"ageRatingOverride", "NONE"}, {"ageRatingOverrideV2", "EIGHTEEN_PLUS"}}, false},
      {{{"ageRatingOverride", " seventeen_plus "}}, true},
      {{{"ageRatingOverride", "  "}, {"ageRatingOverrideV2", "EIGHTEEN_PLUS"}}, true},
      {{{"ageRatingOverrideV2", "NINE_PLUS"}, {"seventeenPlus", true}}, false},
      {{{"seventeenPlus", false}}, false},
      {{{"seventeenPlus", "yes"}}, true},  // not a flag: the value stays
  };
  for (const auto& c : overrides)
    EXPECT_EQ(mapAgeRatingFromASC(res("ageRatingDeclarations", "d", c.attrs), start).SeventeenPlus, c.seventeen);

  // The same two levels are given once under later names of their rows and once under the first
  // names. Both ratings must come out equal, as the names lead to the same members.
  auto oldNames = mapAgeRatingFromASC(
      res("ageRatingDeclarations", "d",
          {{"alcoholTobaccoOrDrugUse", "INFREQUENT_OR_MILD"}, {"medicalOrTreatmentInfo", "FREQUENT_OR_INTENSE"}}),
      defaultAgeRating());
  auto newNames = mapAgeRatingFromASC(res("ageRatingDeclarations", "d",
                                          {{"alcoholTobaccoOrDrugUseOrReferences", "INFREQUENT_OR_MILD"},
                                           {"medicalOrTreatmentInformation", "FREQUENT_OR_INTENSE"}}),
                                      defaultAgeRating());
  EXPECT_EQ(oldNames, newNames);
  EXPECT_EQ(newNames.AlcoholTobaccoOrDrugUse, "INFREQUENT_OR_MILD");
  // Two names of one row are present with different levels. The lookup follows the order of the
  // row, not that of the attributes, so the second name of the row beats the third and the NONE is
  // not read.
  auto both = mapAgeRatingFromASC(res("ageRatingDeclarations", "d",
                                      {{"alcoholTobaccoOrDrugUse", "NONE"},
                                       {"alcoholTobaccoOrDrugUseOrControlledSubstances", "FREQUENT_OR_INTENSE"},
                                       {"kidsAgeBand", "SIX_TO_EIGHT"},
                                       {"gambling", true},
                                       {"violenceRealistic", ""}}),
                                  defaultAgeRating());
  EXPECT_EQ(both.AlcoholTobaccoOrDrugUse, "FREQUENT_OR_INTENSE") << "the earlier name wins";
  EXPECT_EQ(both.KidsAgeBand, "SIX_TO_EIGHT");
  EXPECT_TRUE(both.Gambling);
  EXPECT_EQ(both.ViolenceRealistic, "NONE") << "an empty text is no value";
}

TEST(AppInfoRules, MergeAndSendAgeRating) {
  model::AgeRating stored = defaultAgeRating();
  stored.KidsAgeBand = "FIVE_AND_UNDER";
  // The stored flags are set to true because incoming leaves its own at their initial false; only
  // then does the merge show that the incoming side wins.
  stored.Gambling = stored.UnrestrictedWebAccess = stored.SeventeenPlus = true;
  stored.Contests = "INFREQUENT_OR_MILD";
  model::AgeRating incoming;
  incoming.ViolenceRealistic = "FREQUENT_OR_INTENSE";
  incoming.Contests = "   ";
  auto merged = mergeAgeRating(stored, incoming);
  EXPECT_EQ(merged.ViolenceRealistic, "FREQUENT_OR_INTENSE");
  EXPECT_EQ(merged.Contests, "INFREQUENT_OR_MILD") << "a blank level keeps the stored one";
  // incoming has no text for this level, so the stored default survives.
  EXPECT_EQ(merged.HorrorOrFearThemes, "NONE");
  EXPECT_EQ(merged.KidsAgeBand, "") << "the band always comes from the incoming record";
  EXPECT_FALSE(merged.Gambling || merged.UnrestrictedWebAccess || merged.SeventeenPlus);

  // Blank texts are put into the merged rating to show the two ways of sending them: the band
  // becomes null, while the level is missing from the attributes.
  merged.KidsAgeBand = "  ";
  merged.SeventeenPlus = true;
  merged.MatureOrSuggestiveThemes = " ";
  auto attrs = ageRatingAttributes(merged);
  EXPECT_TRUE(attrs.at("kidsAgeBand").isNull());
  EXPECT_EQ(attrs.at("ageRatingOverride").stringOr(""), "SEVENTEEN_PLUS");
  EXPECT_EQ(attrs.at("violenceRealistic").stringOr(""), "FREQUENT_OR_INTENSE");
  // The level is sent under the first name of its row, although the declaration can be read under
  // others too.
  EXPECT_EQ(attrs.at("alcoholTobaccoOrDrugUseOrReferences").stringOr(""), "NONE");
  EXPECT_EQ(attrs.at("medicalOrTreatmentInformation").stringOr(""), "NONE");
  EXPECT_EQ(attrs.count("matureOrSuggestiveThemes"), 0u);
  // The fallback is true, so a value that is not a boolean would fail here instead of passing as
  // false.
  EXPECT_EQ(attrs.at("gambling").boolOr(true), false);
  merged.KidsAgeBand = " NINE_TO_ELEVEN ";
  EXPECT_EQ(ageRatingAttributes(merged).at("kidsAgeBand").stringOr(""), "NINE_TO_ELEVEN");
}

store::State appState() {
  store::State st;
  model::App a;
  a.ID = "100";
  a.Name = "Shop";
  a.BundleID = "com.example.shop";
  a.SKU = "SHOP1";
  // A blank locale, so that the default record has to supply en-US by itself.
  a.PrimaryLocale = "  ";
  // The app is a year old, which leaves a clear gap between its creation time and the time a PATCH
  // stamps on the record.
  a.CreatedAt = base::Time::Now().AddDate(-1, 0, 0);
  model::Version v;
  v.ID = "asv12";
  v.VersionString = "1.2";
  a.Versions.push_back(v);
  st.Apps.push_back(a);
  return st;
}

class AppInfoDemo : public ::testing::Test {
 protected:
  // The harness is handed the store's pointer, so ts has to be declared, and thereby constructed,
  // before h.
  AppInfoDemo() : ts(appState()), h({.store = ts.get(), .demo = true}) {}
  TestStore ts;
  Harness h;
};

TEST_F(AppInfoDemo, ReadGivesTheDefaultWithoutStoringIt) {
  auto rep = h.get("/api/account/apps/100/info");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto d = rep.data();
  EXPECT_EQ(d["name"].stringOr(""), "Shop");
  EXPECT_EQ(d["sku"].stringOr(""), "SHOP1");
  EXPECT_EQ(d["primary_locale"].stringOr(""), "en-US");
  EXPECT_EQ(d["primary_category"].stringOr(""), "UTILITIES");
  EXPECT_EQ(d["content_rights"].stringOr(""), "DOES_NOT_USE_THIRD_PARTY_CONTENT");
  // Counts the levels by their value: the twelve rows of kLevels each default to NONE, and neither
  // the flags nor the empty band adds to the count.
  int none = 0;
  for (const auto& [k, v] : *d["age_rating"].asObject())
    if (v.stringOr("") == "NONE") ++none;
  EXPECT_EQ(none, 12);
  auto st = ts.snapshot();
  // The two fallbacks differ on purpose: if both sides lacked a text, "" against "x" would still
  // fail.
  EXPECT_EQ(d["updated_at"].stringOr(""), json::ToValue(st.Apps[0].CreatedAt).value().stringOr("x"));
  EXPECT_TRUE(st.AppInfos.empty());
  EXPECT_EQ(h.get("/api/account/apps/nope/info").message(), "app not found");
}

TEST_F(AppInfoDemo, ChangesApplyMemberByMember) {
  // A change with no members still stores a record, and its UpdatedAt moves on from the app's
  // creation time that the unsaved default shows.
  auto empty = h.send("PATCH", "/api/account/apps/100/info", "{}");
  ASSERT_EQ(empty.status, 200) << empty.body;
  auto st = ts.snapshot();
  ASSERT_EQ(st.AppInfos.size(), 1u) << "the default record is created";
  EXPECT_TRUE(st.AppInfos[0].UpdatedAt.After(st.Apps[0].CreatedAt));

  // Prepares values for the next request to act on: a subtitle to clear, a locale given with
  // blanks around it, and an age band that the next age rating leaves out.
  ASSERT_EQ(h.send("PATCH", "/api/account/apps/100/info",
                   R"({"name":"   ","subtitle":"Sub","primary_locale":" de-DE ","age_rating":{"kids_age_band":"SIX_TO_EIGHT"}})")
                .status,
            200);
  auto rep = h.send("PATCH", "/api/account/apps/100/info",
                    R"({"name":"  New Shop ","subtitle":"","copyright":"2026","primary_category":null,
                        "age_rating":{"violence_realistic":"FREQUENT_OR_INTENSE","contests":"  "}})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto d = rep.data();
  EXPECT_EQ(d["name"].stringOr(""), "New Shop");
  EXPECT_EQ(d["subtitle"].stringOr("x"), "");
  EXPECT_EQ(d["primary_locale"].stringOr(""), "de-DE");
  EXPECT_EQ(d["primary_category"].stringOr(""), "UTILITIES") << "null is not given";
  EXPECT_EQ(d["age_rating"]["violence_realistic"].stringOr(""), "FREQUENT_OR_INTENSE");
  EXPECT_EQ(d["age_rating"]["contests"].stringOr(""), "NONE");
  // The second age rating did not name the band, and mergeAgeRating takes the band from the
  // incoming side, so the stored SIX_TO_EIGHT is gone from the reply.
  EXPECT_EQ(d["age_rating"].find("kids_age_band"), nullptr);
  st = ts.snapshot();
  // Name and primary locale are held twice, on the app and on its information record; a change has
  // to reach both.
  EXPECT_EQ(st.Apps[0].Name, "New Shop");
  EXPECT_EQ(st.Apps[0].PrimaryLocale, "de-DE");
  EXPECT_EQ(st.AppInfos.size(), 1u);

  // Three refusals: an unknown app is 404 even with a valid body, while an age rating of the wrong
  // type and a body that is not JSON are both 400.
  EXPECT_EQ(h.send("PATCH", "/api/account/apps/nope/info", "{}").status, 404);
  EXPECT_EQ(h.send("PATCH", "/api/account/apps/100/info", R"({"age_rating":"x"})").status, 400);
  EXPECT_EQ(h.send("PATCH", "/api/account/apps/100/info", "[").status, 400);
}

// Live: app 100 on the stateful fake with a live and an editable app info,
// the editable one with an English localization and an age rating.
class AppInfoLive : public ::testing::Test {
 protected:
  AppInfoLive() : ts(initial()), h({.store = ts.get(), .demo = false}) {
    connectLive(ts, h, asc);
    asc.EnableState();
    asc.Put("apps", "100", {{"name", "Remote Shop"}, {"primaryLocale", "en-GB"}, {"bundleId", "com.example.shop"}});
    // BOOKS here and the violence level of ard-live are marks of the wrong record: the refresh
    // test expects GAMES and NONE, so reading either of these would show.
    asc.Put("appInfos", "ai-live", {{"appStoreState", "READY_FOR_SALE"}},
            {{"app", FakeASC::To("apps", "100")}, {"primaryCategory", FakeASC::To("appCategories", "BOOKS")}});
    asc.Put("ageRatingDeclarations", "ard-live", {{"violenceRealistic", "FREQUENT_OR_INTENSE"}});
    asc.Put("ageRatingDeclarations", "ard1", {{"gambling", true}, {"ageRatingOverride", "SEVENTEEN_PLUS"}});
    asc.Put("appInfos", "ai1", {{"appStoreState", "PREPARE_FOR_SUBMISSION"}},
            {{"app", FakeASC::To("apps", "100")},
             {"primaryCategory", FakeASC::To("appCategories", "GAMES")},
             {"secondaryCategory", FakeASC::To("appCategories", "FOOD")},
             {"ageRatingDeclaration", FakeASC::To("ageRatingDeclarations", "ard1")}});
    asc.Put("appInfoLocalizations", "ail-fr", {{"locale", "fr-FR"}, {"name", "Boutique"}},
            {{"appInfo", FakeASC::To("appInfos", "ai1")}});
    // The locale is written in another case than the app's en-GB, and the French localization was
    // put before it, so the match must ignore case and cannot just take the first one.
    asc.Put("appInfoLocalizations", "ail-gb", {{"locale", "EN-gb"}, {"name", "Shop GB"}, {"subtitle", "Buy"}, {"privacyPolicyUrl", "https://p.example"}},
            {{"appInfo", FakeASC::To("appInfos", "ai1")}});
    asc.Put("appStoreVersions", "asv-live", {{"versionString", "1.1"}, {"appStoreState", "READY_FOR_SALE"}},
            {{"app", FakeASC::To("apps", "100")}});
    asc.Put("appStoreVersions", "asv12", {{"versionString", "1.2"}, {"appVersionState", "PREPARE_FOR_SUBMISSION"}},
            {{"app", FakeASC::To("apps", "100")}});
  }
  static store::State initial() {
    store::State st = appState();
    addActiveAccount(st, "acct1", std::string(model::kModeAPIKey));
    model::AppInfo old;
    old.AppID = "100";
    old.Copyright = "2020 Kept";
    st.AppInfos.push_back(old);
    return st;
  }
  // Method and path of the recorded requests, in the order the fake kept them; the bodies are
  // looked at separately where a test needs them.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : asc.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Members are destroyed in reverse order, so the fake outlives the store and the harness that
  // were connected to it.
  FakeASC asc;
  TestStore ts;
  Harness h;
};

TEST_F(AppInfoLive, RefreshReadsTheEditableRecord) {
  auto rep = h.get("/api/account/apps/100/info");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.header.Get("X-Cache"), "MISS");
  auto d = rep.data();
  EXPECT_EQ(d["primary_locale"].stringOr(""), "en-GB");
  EXPECT_EQ(d["primary_category"].stringOr(""), "GAMES");
  EXPECT_EQ(d["name"].stringOr(""), "Shop GB") << "the primary locale's localization, any case";
  EXPECT_EQ(d["subtitle"].stringOr(""), "Buy");
  EXPECT_EQ(d["privacy_policy_url"].stringOr(""), "https://p.example");
  EXPECT_EQ(d["copyright"].stringOr(""), "2020 Kept") << "no version has a copyright";
  EXPECT_TRUE(d["age_rating"]["gambling"].boolOr(false));
  EXPECT_TRUE(d["age_rating"]["seventeen_plus"].boolOr(false));
  // ard1 holds a flag and an override but no level, so the level comes from the defaults and not
  // from the other declaration.
  EXPECT_EQ(d["age_rating"]["violence_realistic"].stringOr(""), "NONE");
  auto st = ts.snapshot();
  EXPECT_EQ(st.Apps[0].Name, "Shop GB");
  EXPECT_EQ(st.AppInfos.size(), 1u);
  // A second read right after the first is answered from the kept refresh, without asking App
  // Store Connect again.
  EXPECT_EQ(h.get("/api/account/apps/100/info").header.Get("X-Cache"), "HIT");
}

TEST_F(AppInfoLive, FullChangeMakesItsRequestsInOrder) {
  auto rep = h.send("PATCH", "/api/account/apps/100/info", R"({
      "name":" Shop 2 ","subtitle":" ","primary_locale":"en-GB","primary_category":"GAMES",
      "secondary_category":"","content_rights":"USES_THIRD_PARTY_CONTENT","privacy_policy_url":"",
      "privacy_choices_url":"https://c.example ","copyright":"2026 Shop",
      "age_rating":{"violence_realistic":"INFREQUENT_OR_MILD","kids_age_band":""}})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "GET /v1/apps/100/appInfos",
                         "PATCH /v1/appInfos/ai1",
                         "PATCH /v1/appInfoLocalizations/ail-gb",
                         "PATCH /v1/ageRatingDeclarations/ard1",
                         "PATCH /v1/apps/100",
                         "GET /v1/apps/100/appStoreVersions",
                         "PATCH /v1/appStoreVersions/asv12",
                     }));
  auto loc = json::Parse(asc.Requests("PATCH", "/v1/appInfoLocalizations/ail-gb")[0].body).value();
  auto la = *loc["data"]["attributes"].asObject();
  EXPECT_EQ(la.at("name").stringOr(""), "Shop 2");
  EXPECT_TRUE(la.at("subtitle").isNull()) << "cleared, as it held text";
  EXPECT_TRUE(la.at("privacyPolicyUrl").isNull());
  EXPECT_EQ(la.at("privacyChoicesUrl").stringOr(""), "https://c.example");
  auto age = json::Parse(asc.Requests("PATCH", "/v1/ageRatingDeclarations/ard1")[0].body).value();
  EXPECT_EQ(age["data"]["attributes"]["violenceRealistic"].stringOr(""), "INFREQUENT_OR_MILD");
  // An empty band in the request reaches App Store Connect as null, as ageRatingAttributes writes
  // it.
  EXPECT_TRUE(age["data"]["attributes"]["kidsAgeBand"].isNull());
  EXPECT_EQ(asc.Find("appStoreVersions", "asv12")->attributes["copyright"].stringOr(""), "2026 Shop");
  EXPECT_EQ(asc.Find("apps", "100")->attributes["contentRightsDeclaration"].stringOr(""), "USES_THIRD_PARTY_CONTENT");
  auto cats = json::Parse(asc.Requests("PATCH", "/v1/appInfos/ai1")[0].body).value();
  // The empty secondary category is sent as a relationship whose data is null; the record held
  // FOOD before.
  EXPECT_TRUE(cats["data"]["relationships"]["secondaryCategory"]["data"].isNull());
  auto st = ts.snapshot();
  EXPECT_EQ(st.AppInfos[0].Name, "Shop 2");
  EXPECT_EQ(st.AppInfos[0].Copyright, "2026 Shop");
}

TEST_F(AppInfoLive, SmallChangesSendOnlyWhatTheyNeed) {
  struct Case {
    std::string body;
    std::vector<std::string> calls;
  } cases[] = {
      // Only a secondary category, and a record without a primary one.
      {R"({"secondary_category":"FOOD"})", {"GET /v1/apps/100/appInfos"}},
      // A blank subtitle where the localization has none: nothing to send.
      {R"({"subtitle":"","primary_locale":"fr-FR"})", {"GET /v1/apps/100/appInfos", "PATCH /v1/apps/100"}},
      // A new locale with a name gets its localization, looked up again
      // just before it is made.
      {R"({"name":"Tienda","primary_locale":"es-ES"})",
       {"GET /v1/apps/100/appInfos", "GET /v1/apps/100/appInfos", "POST /v1/appInfoLocalizations",
        "PATCH /v1/apps/100"}},
      {R"({"primary_locale":"it"})", {"GET /v1/apps/100/appInfos", "PATCH /v1/apps/100"}},
  };
  // Puts ai1 again with the app as its one relationship, so that the cases meet a record without
  // categories.
  asc.Put("appInfos", "ai1", {{"appStoreState", "PREPARE_FOR_SUBMISSION"}}, {{"app", FakeASC::To("apps", "100")}});
  // The cases share one fake and one store, so a locale set by one case is the starting point of
  // the next. The recorded requests are cleared each time, which keeps a list of calls to its own
  // case.
  for (const auto& c : cases) {
    asc.ClearRequests();
    auto rep = h.send("PATCH", "/api/account/apps/100/info", c.body);
    EXPECT_EQ(rep.status, 200) << c.body << rep.body;
    EXPECT_EQ(calls(), c.calls) << c.body;
  }
  // The newest localization is still the Spanish one: the last case changed the locale to "it"
  // without a name, and that made none.
  auto made = asc.All("appInfoLocalizations").back();
  EXPECT_EQ(made.attributes["locale"].stringOr(""), "es-ES");
  EXPECT_EQ(made.attributes["name"].stringOr(""), "Tienda");
}

TEST_F(AppInfoLive, RefusedChangeStoresNothingAndSuccessForgetsTheReads) {
  auto before = ts.snapshot();
  // The change carries a name and a locale, and it is the request to the app itself that is
  // refused. The caller gets a 502 with the engine's prefix, not the 409 the fake answered.
  asc.Fail("PATCH", "/v1/apps/100", 409, FakeASC::ErrorBody(409, "ENTITY_ERROR", "locale"));
  auto rep = h.send("PATCH", "/api/account/apps/100/info", R"({"name":"X","primary_locale":"ja"})");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 更新应用信息失败：")) << rep.message();
  auto after = ts.snapshot();
  EXPECT_EQ(after.AppInfos, before.AppInfos);
  EXPECT_EQ(after.Apps, before.Apps);
  EXPECT_EQ(h.send("PATCH", "/api/account/apps/nope/info", "{}").message(), "app not found");

  ASSERT_EQ(h.get("/api/account/apps/100/info").status, 200);
  size_t reads = asc.Count("GET", "/v1/apps/100");
  ASSERT_EQ(h.send("PATCH", "/api/account/apps/100/info", R"({"copyright":"c"})").status, 200);
  auto again = h.get("/api/account/apps/100/info");
  EXPECT_EQ(again.header.Get("X-Cache"), "MISS");
  EXPECT_EQ(asc.Count("GET", "/v1/apps/100"), reads + 1);

  asc.Fail("GET", "/v1/apps/100", 500, "", -1);
  // refresh=1 forces a new read; without it the read kept a moment ago could answer and hide the
  // failure.
  auto failed = h.get("/api/account/apps/100/info?refresh=1");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 同步应用信息失败：")) << failed.message();
}

}  // namespace
}  // namespace vellumar::engine
