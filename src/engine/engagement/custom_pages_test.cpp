/*
 * Drives the custom product page routes of the engine through a request harness and checks what
 * comes back, what is sent to a fake App Store Connect and what ends up stored. The demo cases
 * work on stored state, while the live cases first register answers on the fake, then send
 * requests and compare the reply, the recorded calls and a snapshot of the store. Answers have to
 * be registered before the request that needs them. Recorded calls pile up until they are cleared
 * and scripted answers are used up in turn, so counts, indexes and IDs depend on the order of
 * steps within a case. The last group runs against a fake that keeps its own pages, so both sides
 * can be compared as sets.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <tuple>

#include "base/strings.h"
#include "engine/engagement/store_pages_testutil.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeReply;
using fakes::RecordedRequest;

// The app id in this path is repeated in the fake's routes, the seeded pages and the expected
// links, so a change here has to be made in those literals too.
constexpr const char* kPages = "/api/account/apps/6400000123/custom-pages";

// attrs is raw JSON text put into the resource as it stands. The default gives a resource with no
// attributes, so a value such as a page's link must then come from the engine and not from the
// reply.
FakeReply created(std::string type, std::string id, std::string attrs = "{}") {
  return FakeReply::JSON(201, fakes::SingleReply(fakes::ResourceJSON(type, id, attrs)));
}

// The ID is built before locale is moved into the struct. Swapping the two lines would build it
// from a moved-from string. For "en-US" the ID is "loc_en-US".
model::Localization versionLoc(std::string locale, std::string promo) {
  model::Localization l;
  l.ID = "loc_" + locale;
  l.Locale = std::move(locale);
  l.PromotionalText = std::move(promo);
  return l;
}

// Version "VER-R1" (1.2) of the remote app with two stored localizations.
void storeVersion(store::State& st) {
  model::Version v;
  v.ID = "VER-R1";
  v.VersionString = "1.2";
  v.Platform = "IOS";
  // The French entry has a locale but no text. It still counts as a localization, so a copy of
  // this version is expected to have two entries, not one.
  v.Localizations = {versionLoc("en-US", "Stored EN"), versionLoc("fr-FR", "")};
  // Replaces the whole version list of the first app, so the fixture's state must already hold at
  // least one app.
  st.Apps[0].Versions = {v};
}

// Fills every field that a later case checks for being kept or reset. Because each call with the
// same arguments gives an equal page, comparing a snapshot with storedPage("CPP1") proves that
// nothing in that page changed. The ID passed in matters: those starting with "cpp_" are treated
// as local pages, others such as "CPP1" as pages App Store Connect holds. The version ID has the
// local "cppver_" form in both cases.
model::CustomProductPage storedPage(std::string id, std::string appID = "6400000123") {
  model::CustomProductPage p;
  p.ID = std::move(id);
  p.AppID = std::move(appID);
  p.Name = "Stored";
  p.Visible = true;
  p.State = "READY_FOR_REVIEW";
  p.Locale = "en-US";
  p.Notes = "keep me";
  p.VersionID = "cppver_00000000";
  p.Localizations = {{"cpploc_11111111", "en-US", "Hello"}};
  return p;
}

TEST_F(PagesDemo, CustomPagesCreateUpdateDelete) {
  // Three spaces trim down to an empty name, which is refused just like a missing one.
  auto bad = h.send("POST", kPages, R"({"name":"   "})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.message(), "name is required");
  // Creation trims the name but returns the locale with its spaces, while the PATCH further down
  // trims the locale as well. The two expectations differ on purpose and shouldn't be evened out
  // in only one place.
  auto made = h.send("POST", kPages, R"({"name":"  Summer  ","locale":" en-GB ","notes":" n "})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto page = made.data();
  std::string id = page["id"].stringOr("");
  EXPECT_TRUE(base::HasPrefix(id, "cpp_")) << id;
  EXPECT_EQ(page["name"].stringOr(""), "Summer");
  EXPECT_EQ(page["url"].stringOr(""), "https://store.example/app/6400000123?ppid=" + id);
  EXPECT_TRUE(page["visible"].boolOr(false));
  EXPECT_EQ(page["state"].stringOr(""), "READY_FOR_REVIEW");
  EXPECT_EQ(page["locale"].stringOr(""), " en-GB ");
  auto given = h.send("POST", "/api/account/apps/app_local001/custom-pages",
                      R"({"name":"Given","url":" https://x.example/p ","visible":false,"state":"DRAFT"})");
  EXPECT_EQ(given.data()["url"].stringOr(""), " https://x.example/p ");
  // The fallback is the opposite of the expected value, here and in similar checks below. If the
  // field were absent, boolOr would give true and the check would fail instead of passing by
  // accident.
  EXPECT_FALSE(given.data()["visible"].boolOr(true));
  EXPECT_EQ(given.data()["state"].stringOr(""), "DRAFT");
  auto local = h.send("POST", "/api/account/apps/app_local001/custom-pages", R"({"name":"Local link"})");
  EXPECT_TRUE(base::HasPrefix(local.data()["url"].stringOr(""), "https://store.example/app/app_local001?ppid=cpp_"));

  // Each field has its own rule for blank input. A blank name keeps the old one, so "Summer"
  // stays; an empty url is stored as empty; empty notes disappear from the reply altogether.
  auto upd = h.send("PATCH", std::string(kPages) + "/" + id,
                    R"({"name":"  ","url":"","locale":"  de-DE ","state":" LIVE ","notes":"","visible":false})");
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(upd.data()["name"].stringOr(""), "Summer");
  // With "x" as fallback this passes only if url is present as an empty string; a dropped field
  // would give "x".
  EXPECT_EQ(upd.data()["url"].stringOr("x"), "");
  EXPECT_EQ(upd.data()["locale"].stringOr(""), "de-DE");
  EXPECT_EQ(upd.data()["state"].stringOr(""), "LIVE");
  EXPECT_EQ(upd.data().find("notes"), nullptr);
  EXPECT_FALSE(upd.data()["visible"].boolOr(true));

  auto list = h.get(kPages);
  ASSERT_EQ(list.status, 200);
  // Three pages have been created by now, two of them under app_local001, so a list that ignored
  // the app would have three entries.
  EXPECT_EQ(list.data().asArray()->size(), 1u) << "only this app's pages";
  EXPECT_EQ(h.get("/api/account/apps/nope/custom-pages").status, 404);
  auto missingApp = h.send("POST", "/api/account/apps/nope/custom-pages", R"({"name":"x"})");
  EXPECT_EQ(missingApp.status, 404);
  EXPECT_EQ(missingApp.message(), "app not found");
  EXPECT_EQ(h.send("PATCH", std::string(kPages) + "/cpp_nope0000", "{}").message(), "custom page not found");

  auto del = h.call("DELETE", std::string(kPages) + "/" + id);
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.data()["deleted"].stringOr(""), id);
  auto again = h.call("DELETE", std::string(kPages) + "/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.message(), "custom page not found");
  // Demo mode handles all of the above from the store: creating, changing, listing and deleting
  // pages makes no call to App Store Connect.
  EXPECT_EQ(asc.Requests().size(), 0u);
}

TEST_F(PagesLive, CustomPageCreateUsesAppStoreConnectIDsAndLinks) {
  // Needed for the app_local001 request below. That app has only a local id, so its App Store
  // Connect id is looked up by bundle id and comes back as 6400000999, which must then appear in
  // both the link and the relationship sent.
  asc.On("GET", "/v1/apps", [](const RecordedRequest&) {
    return FakeReply::JSON(
        200, fakes::ListReply({fakes::ResourceJSON("apps", "6400000999", R"({"bundleId":"com.example.local"})")}));
  });
  // One answer is used per creation, in this order, so the three POSTs below get CPP1, CPP2 and
  // CPP3. Only CPP2 brings a link of its own. Adding or moving a POST shifts every later ID.
  asc.Script("POST", "/v1/appCustomProductPages",
             {created("appCustomProductPages", "CPP1"),
              created("appCustomProductPages", "CPP2", R"({"url":"https://apps.example/custom/CPP2"})"),
              created("appCustomProductPages", "CPP3")});
  asc.On("PATCH", "/v1/appCustomProductPages/*", [](const RecordedRequest&) { return FakeReply::Status(200, "{}"); });

  auto plain = h.send("POST", kPages, R"({"name":" Summer "})");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.data()["id"].stringOr(""), "CPP1");
  // The reply had no url, so the link is built from the app's App Store Connect id and the page
  // id. It has "id" in front of the app number, which the demo links lack.
  EXPECT_EQ(plain.data()["url"].stringOr(""), "https://store.example/app/id6400000123?ppid=CPP1");
  auto sent = sentBody("POST", "/v1/appCustomProductPages")["data"];
  EXPECT_EQ(sent["attributes"]["name"].stringOr(""), "Summer");
  EXPECT_EQ(sent["relationships"]["app"]["data"]["id"].stringOr(""), "6400000123");
  EXPECT_EQ(asc.Count("PATCH", "/v1/appCustomProductPages/*"), 0u) << "visible by default: no second call";

  auto theirs = h.send("POST", kPages, R"({"name":"Theirs","url":"https://mine.example"})");
  EXPECT_EQ(theirs.data()["url"].stringOr(""), "https://apps.example/custom/CPP2") << "App Store Connect's link wins";

  auto hidden = h.send("POST", "/api/account/apps/app_local001/custom-pages", R"({"name":"Hidden","visible":false})");
  ASSERT_EQ(hidden.status, 200) << hidden.body;
  EXPECT_EQ(hidden.data()["url"].stringOr(""), "https://store.example/app/id6400000999?ppid=CPP3");
  // The index counts from zero over all recorded POSTs, so 2 picks the third creation, the hidden
  // page.
  EXPECT_EQ(sentBody("POST", "/v1/appCustomProductPages", 2)["data"]["relationships"]["app"]["data"]["id"].stringOr(""),
            "6400000999");
  // Hiding a page takes two steps: it is created first, then switched off with a PATCH on the ID
  // just received. That is why a failure can strike between the two, as tried below.
  auto patches = asc.Requests("PATCH", "/v1/appCustomProductPages/CPP3");
  ASSERT_EQ(patches.size(), 1u);
  auto vis = json::Parse(patches[0].body);
  // Compares the whole attributes object, so sending the name or another field along with visible
  // would fail here.
  EXPECT_EQ((*vis)["data"]["attributes"], json::Value(json::Object{{"visible", false}}));
  EXPECT_EQ(ts.snapshot().CustomPages.size(), 3u);

  // Creation succeeds and the switch fails. The caller gets a 502, yet the page exists remotely,
  // so it joins the three stored ones as the fourth, with Visible still true although false was
  // asked for. Dropping it would leave a remote page the store knows nothing about.
  asc.Fail("PATCH", "/v1/appCustomProductPages/*", 409, errorBody(409, "cannot hide"));
  asc.Script("POST", "/v1/appCustomProductPages", {created("appCustomProductPages", "CPP4")});
  auto failed = h.send("POST", kPages, R"({"name":"Hidden too","visible":false})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 更新自定产品页可见性失败：")) << failed.message();
  auto kept = ts.snapshot().CustomPages;
  ASSERT_EQ(kept.size(), 4u) << "the page made stays on App Store Connect, so it is stored";
  EXPECT_EQ(kept[3].ID, "CPP4");
  EXPECT_TRUE(kept[3].Visible) << "as App Store Connect has it";
  asc.Fail("POST", "/v1/appCustomProductPages", 403, errorBody(403, "no"));
  auto refused = h.send("POST", kPages, R"({"name":"No"})");
  EXPECT_TRUE(base::HasPrefix(refused.message(), "App Store Connect 创建自定产品页失败：")) << refused.message();
}

TEST_F(PagesLive, CustomPageUpdateAndDeleteReachAppStoreConnectOnlyForItsPages) {
  seed([](store::State& st) { st.CustomPages = {storedPage("CPP1"), storedPage("cpp_local000")}; });
  asc.On("PATCH", "/v1/appCustomProductPages/*", [](const RecordedRequest&) { return FakeReply::Status(200, "{}"); });
  // url, locale, state and notes are stored here only. A PATCH with just these fields succeeds
  // without a single call, even for a page App Store Connect holds.
  auto localOnly = h.send("PATCH", std::string(kPages) + "/CPP1", R"({"url":"u","locale":"l","state":"S","notes":"n"})");
  ASSERT_EQ(localOnly.status, 200) << localOnly.body;
  EXPECT_EQ(asc.Requests().size(), 0u);
  // Only name and visible travel, the name already trimmed.
  auto both = h.send("PATCH", std::string(kPages) + "/CPP1", R"({"name":" New ","visible":false})");
  ASSERT_EQ(both.status, 200);
  EXPECT_EQ(sentBody("PATCH", "/v1/appCustomProductPages/CPP1")["data"]["attributes"],
            json::Value(json::Object{{"name", "New"}, {"visible", false}}));
  h.send("PATCH", std::string(kPages) + "/cpp_local000", R"({"name":"Local"})");
  EXPECT_EQ(asc.Count("PATCH", "/v1/appCustomProductPages/cpp_local000"), 0u);
  // A page never stored under the app: refused before anything is sent.
  auto remoteOnly = h.send("PATCH", std::string(kPages) + "/CPP9", R"({"visible":true})");
  EXPECT_EQ(remoteOnly.status, 404);
  EXPECT_EQ(asc.Count("PATCH", "/v1/appCustomProductPages/CPP9"), 0u);

  // A 404 on deletion means the page is already gone, which is the wanted result, so the request
  // succeeds and the stored page is removed too.
  asc.On("DELETE", "/v1/appCustomProductPages/CPP1", [](const RecordedRequest&) {
    return FakeReply::JSON(404, errorBody(404, "already gone"));
  });
  auto del = h.call("DELETE", std::string(kPages) + "/CPP1");
  ASSERT_EQ(del.status, 200) << del.body;
  // This answer would let a deletion succeed, so the zero count below shows that the request was
  // refused for lack of a stored page and not because the fake turned it down.
  asc.On("DELETE", "/v1/appCustomProductPages/CPP9", [](const RecordedRequest&) { return FakeReply::Status(204); });
  auto notHere = h.call("DELETE", std::string(kPages) + "/CPP9");
  EXPECT_EQ(notHere.status, 404);
  EXPECT_EQ(asc.Count("DELETE", "/v1/appCustomProductPages/CPP9"), 0u);
  h.call("DELETE", std::string(kPages) + "/cpp_local000");
  EXPECT_EQ(asc.Count("DELETE", "/v1/appCustomProductPages/cpp_local000"), 0u);
  EXPECT_TRUE(ts.snapshot().CustomPages.empty());
  // Starts again with a single page, as the deletions above emptied the list. Any failure like
  // this 500, unlike a 404, must leave the stored page in place.
  seed([](store::State& st) { st.CustomPages = {storedPage("CPP5")}; });
  asc.Fail("DELETE", "/v1/appCustomProductPages/*", 500, errorBody(500, "down"));
  auto failed = h.call("DELETE", std::string(kPages) + "/CPP5");
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 删除自定产品页失败：")) << failed.message();
  EXPECT_EQ(ts.snapshot().CustomPages.size(), 1u) << "kept while App Store Connect holds it";
}

TEST_F(PagesLive, CustomPagesRefreshReplacesTheAppsPages) {
  // The order matters for the checks below: the other app's page sits between two pages of this
  // app, one of them local.
  seed([](store::State& st) {
    st.CustomPages = {storedPage("CPP1"), storedPage("OTHER", "app_local001"), storedPage("cpp_local000")};
  });
  // Used up one per listing: a 404, a list of two pages, then an empty list. The plain GET takes
  // the first, so it asks App Store Connect even without the refresh parameter.
  asc.Script("GET", "/v1/apps/6400000123/appCustomProductPages",
             {FakeReply::JSON(404, errorBody(404, "none")),
              FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON("appCustomProductPages", "CPP1",
                                                                         R"({"name":"Remote","visible":false})"),
                                                    fakes::ResourceJSON("appCustomProductPages", "CPP7",
                                                                        R"({"name":" ","url":"https://a.example/7"})")})),
              FakeReply::JSON(200, fakes::ListReply({}))});
  auto unchanged = h.get(kPages);
  ASSERT_EQ(unchanged.status, 200) << unchanged.body;
  EXPECT_EQ(unchanged.data().asArray()->size(), 2u) << "a 404 list leaves the pages";

  auto fresh = h.get(std::string(kPages) + "?refresh=1");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  auto st = ts.snapshot();
  // Traced through: CPP1 and cpp_local000 belong to this app and are taken out, OTHER stays, then
  // the two listed pages are appended. The result is OTHER, CPP1, CPP7. A local page does not
  // survive a refresh that succeeds.
  ASSERT_EQ(st.CustomPages.size(), 3u);
  EXPECT_EQ(st.CustomPages[0].ID, "OTHER") << "other apps' pages keep their place";
  const auto& p1 = st.CustomPages[1];
  EXPECT_EQ(p1.Name, "Remote");
  EXPECT_FALSE(p1.Visible);
  // The state is derived from visibility: visible false gives INACTIVE, while CPP7, which has no
  // visible attribute, counts as visible and gives ACTIVE.
  EXPECT_EQ(p1.State, "INACTIVE");
  EXPECT_EQ(p1.URL, "https://store.example/app/id6400000123?ppid=CPP1");
  // The refreshed page is built anew, not merged with the stored CPP1, so notes, locale, version
  // and localizations held only here are lost.
  EXPECT_TRUE(p1.Locale.empty() && p1.Notes.empty() && p1.VersionID.empty() && p1.Localizations.empty());
  EXPECT_EQ(p1.CreatedAt, base::Time());
  // The remote name was a single space. A blank name falls back to the page's ID.
  EXPECT_EQ(st.CustomPages[2].Name, "CPP7");
  EXPECT_EQ(st.CustomPages[2].State, "ACTIVE");
  EXPECT_EQ(st.CustomPages[2].URL, "https://a.example/7");

  // An empty list with status 200 is a real answer and clears this app's pages, leaving only OTHER
  // in the store. The 404 in the first step was not taken that way.
  auto emptied = h.get(std::string(kPages) + "?refresh=true");
  EXPECT_EQ(emptied.data().asArray()->size(), 0u);
  EXPECT_EQ(ts.snapshot().CustomPages.size(), 1u);

  asc.Fail("GET", "/v1/apps/6400000123/appCustomProductPages", 500, errorBody(500, "down"));
  auto failed = h.get(std::string(kPages) + "?refresh=1");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 同步自定产品页失败：")) << failed.message();
  EXPECT_EQ(h.get("/api/account/apps/nope/custom-pages").status, 404);
  EXPECT_EQ(asc.Count("GET", "/v1/apps/nope/appCustomProductPages"), 0u);
}

// ---- pages made from a version, page localizations ----

TEST_F(PagesDemo, CustomPageFromVersionCopiesTheStoredTexts) {
  seed(storeVersion);
  std::string from = std::string(kPages) + "/from-version";
  // Each row is a request body with its expected answer. In the last row the version id has spaces
  // around it: it is compared as given, not trimmed, so it matches no version and gives 404
  // instead of finding VER-R1.
  struct Bad {
    const char* body;
    int status;
    const char* message;
  } bad[] = {{R"({"from_version_id":"VER-R1"})", 400, "name is required"},
             {R"({"name":"P"})", 400, "from_version_id is required"},
             {R"({"name":"P","from_version_id":" VER-R1 "})", 404, "source version not found"}};
  for (const auto& b : bad) {
    auto rep = h.send("POST", from, b.body);
    EXPECT_EQ(rep.status, b.status) << b.body;
    EXPECT_EQ(rep.message(), b.message) << b.body;
  }
  auto none = h.send("POST", "/api/account/apps/nope/custom-pages/from-version", R"({"name":"P","from_version_id":"V"})");
  EXPECT_EQ(none.message(), "app not found");

  auto rep = h.send("POST", from, R"({"name":" From 1.2 ","from_version_id":"VER-R1"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto p = rep.data();
  EXPECT_TRUE(base::HasPrefix(p["id"].stringOr(""), "cpp_"));
  EXPECT_TRUE(base::HasPrefix(p["version_id"].stringOr(""), "cppver_"));
  EXPECT_EQ(p["from_version_id"].stringOr(""), "VER-R1");
  EXPECT_EQ(p["state"].stringOr(""), "PREPARE_FOR_SUBMISSION");
  EXPECT_EQ(p["locale"].stringOr(""), "en-US") << "the app's primary locale";
  ASSERT_EQ(p["localizations"].asArray()->size(), 2u);
  // The copies get fresh IDs of the page's own kind. Keeping "loc_en-US" would tie the page's text
  // to that of the version.
  EXPECT_TRUE(base::HasPrefix(nth(p["localizations"], 0)["id"].stringOr(""), "cpploc_"));
  EXPECT_EQ(nth(p["localizations"], 0)["promotional_text"].stringOr(""), "Stored EN");
  EXPECT_EQ(nth(p["localizations"], 1)["locale"].stringOr(""), "fr-FR");
  EXPECT_EQ(asc.Requests().size(), 0u);
  EXPECT_EQ(ts.snapshot().CustomPages.size(), 1u);
}

TEST_F(PagesDemo, CustomPageLocalizations) {
  // The seeded page already has one localization, en-US, so the list below has two entries after
  // "ja" is added.
  seed([](store::State& st) { st.CustomPages = {storedPage("cpp_local000")}; });
  std::string locs = std::string(kPages) + "/cpp_local000/localizations";
  auto bad = h.send("POST", locs, R"({"locale":"  "})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.message(), "locale is required");
  EXPECT_EQ(h.send("POST", std::string(kPages) + "/cpp_nope/localizations", R"({"locale":"en"})").message(),
            "custom page not found");
  auto made = h.send("POST", locs, R"({"locale":" ja ","promotional_text":" 夏 "})");
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = made.data()["id"].stringOr("");
  EXPECT_TRUE(base::HasPrefix(id, "cpploc_"));
  EXPECT_EQ(made.data()["locale"].stringOr(""), "ja");
  EXPECT_EQ(made.data()["promotional_text"].stringOr(""), "夏");
  EXPECT_EQ(ts.snapshot().CustomPages[0].VersionID, "cppver_00000000") << "a local page keeps its version id";

  auto upd = h.send("PATCH", locs + "/" + id, R"({})");
  ASSERT_EQ(upd.status, 200);
  EXPECT_EQ(upd.data().find("promotional_text"), nullptr) << "an absent text empties it";
  EXPECT_EQ(h.send("PATCH", locs + "/cpploc_nope0000", "{}").message(), "custom page localization not found");
  auto list = h.get(locs);
  EXPECT_EQ(list.data().asArray()->size(), 2u);
  auto del = h.call("DELETE", locs + "/" + id);
  EXPECT_EQ(del.status, 200);
  auto nowhere = h.call("DELETE", locs + "/" + id);
  EXPECT_EQ(nowhere.status, 404);
  EXPECT_EQ(nowhere.message(), "custom page localization not found");
}

// Registers a default path for making a page from a version: the page is CPP1, it has no version
// yet, so PV1 is made, and its localizations are numbered PL1, PL2 and so on. The texts of the
// source version have no default here; each case decides whether reading them works. A case can
// register the same route again to replace a default.
class CustomPageFromVersionLive : public PagesLive {
 protected:
  CustomPageFromVersionLive() {
    seed(storeVersion);
    asc.On("POST", "/v1/appCustomProductPages", [](const RecordedRequest&) { return created("appCustomProductPages", "CPP1"); });
    asc.On("GET", "/v1/appCustomProductPages/CPP1/appCustomProductPageVersions",
           [](const RecordedRequest&) { return FakeReply::JSON(200, fakes::ListReply({})); });
    asc.On("POST", "/v1/appCustomProductPageVersions",
           [](const RecordedRequest&) { return created("appCustomProductPageVersions", "PV1"); });
    // The lambda holds this, so the fixture must outlive the requests. made_ is declared further
    // down but is already zero here, since default member initializers run before the
    // constructor's body. The first localization is therefore PL1.
    asc.On("POST", "/v1/appCustomProductPageLocalizations", [this](const RecordedRequest&) {
      return created("appCustomProductPageLocalizations", "PL" + std::to_string(++made_));
    });
    asc.On("GET", "/v1/apps/6400000123/appStoreVersions", [](const RecordedRequest&) {
      return FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON("appStoreVersions", "VER-R1",
                                                                        R"({"versionString":"1.2","platform":"IOS"})")}));
    });
  }
  std::atomic<int> made_{0};
  std::string from = std::string(kPages) + "/from-version";
};

TEST_F(CustomPageFromVersionLive, CopiesAppStoreConnectsLocalizations) {
  // Three entries for three outcomes: one complete, one without a locale, which is skipped, and
  // one with a null text, which is copied without any text. These locales differ from the stored
  // en-US and fr-FR, so the result shows which source was used.
  asc.On("GET", "/v1/appStoreVersions/VER-R1/appStoreVersionLocalizations", [](const RecordedRequest&) {
    return FakeReply::JSON(
        200, fakes::ListReply({fakes::ResourceJSON("appStoreVersionLocalizations", "R1", R"({"locale":"en-GB","promotionalText":"Remote GB"})"),
                               fakes::ResourceJSON("appStoreVersionLocalizations", "R2", R"({"promotionalText":"no locale"})"),
                               fakes::ResourceJSON("appStoreVersionLocalizations", "R3", R"({"locale":"it","promotionalText":null})")}));
  });
  auto rep = h.send("POST", from, R"({"name":"Copy","from_version_id":"VER-R1","deep_link":" app://summer "})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["id"].stringOr(""), "CPP1");
  EXPECT_EQ(rep.data()["version_id"].stringOr(""), "PV1");
  EXPECT_EQ(sentBody("POST", "/v1/appCustomProductPageVersions")["data"]["attributes"]["deepLink"].stringOr(""),
            "app://summer");
  auto reqs = asc.Requests("GET", "/v1/appStoreVersions/VER-R1/appStoreVersionLocalizations");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "limit=200");
  ASSERT_EQ(asc.Count("POST", "/v1/appCustomProductPageLocalizations"), 2u) << "only those with a locale";
  auto first = sentBody("POST", "/v1/appCustomProductPageLocalizations")["data"];
  EXPECT_EQ(first["attributes"]["locale"].stringOr(""), "en-GB");
  EXPECT_EQ(first["attributes"]["promotionalText"].stringOr(""), "Remote GB");
  EXPECT_EQ(first["relationships"]["appCustomProductPageVersion"]["data"]["id"].stringOr(""), "PV1");
  // The null text leaves the attribute out of the request altogether; it is not sent as an empty
  // string.
  EXPECT_EQ(sentBody("POST", "/v1/appCustomProductPageLocalizations", 1)["data"]["attributes"].find("promotionalText"),
            nullptr);
  auto locs = ts.snapshot().CustomPages.at(0).Localizations;
  ASSERT_EQ(locs.size(), 2u);
  EXPECT_EQ(locs[0].ID, "PL1");
  EXPECT_EQ(locs[1].Locale, "it");
}

TEST_F(CustomPageFromVersionLive, FallsBackToTheStoredLocalizations) {
  // Failing to read the source texts is not fatal: the localizations stored with the version are
  // copied in their place and the request still succeeds.
  asc.Fail("GET", "/v1/appStoreVersions/VER-R1/appStoreVersionLocalizations", 500, errorBody(500, "down"));
  // The page already has a version on App Store Connect: the deep link has nowhere to go.
  asc.On("GET", "/v1/appCustomProductPages/CPP1/appCustomProductPageVersions", [](const RecordedRequest&) {
    return FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON("appCustomProductPageVersions", "PV-OLD")}));
  });
  auto rep = h.send("POST", from, R"({"name":"Copy","from_version_id":"VER-R1","deep_link":"app://x"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["version_id"].stringOr(""), "PV-OLD");
  EXPECT_EQ(asc.Count("POST", "/v1/appCustomProductPageVersions"), 0u);
  auto locs = ts.snapshot().CustomPages.at(0).Localizations;
  ASSERT_EQ(locs.size(), 2u);
  EXPECT_EQ(locs[0].PromotionalText, "Stored EN");
  EXPECT_EQ(locs[1].Locale, "fr-FR");

  // Writing the copies is different from reading them: when App Store Connect refuses a
  // localization, the whole request fails with 502 and the store still holds just one page.
  asc.Fail("POST", "/v1/appCustomProductPageLocalizations", 409, errorBody(409, "duplicate locale"));
  auto failed = h.send("POST", from, R"({"name":"Again","from_version_id":"VER-R1"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 克隆自定产品页本地化失败：")) << failed.message();
  EXPECT_EQ(ts.snapshot().CustomPages.size(), 1u);
}

TEST_F(PagesLive, CustomPageLocalizationListStoresTheVersion) {
  seed([](store::State& st) { st.CustomPages = {storedPage("CPP1"), storedPage("CPP2")}; });
  // A 404 for the version list is read as "no version yet". The reply is an empty list, though the
  // stored page has a localization, and that one is not wiped.
  asc.On("GET", "/v1/appCustomProductPages/CPP1/appCustomProductPageVersions",
         [](const RecordedRequest&) { return FakeReply::JSON(404, errorBody(404, "none")); });
  auto none = h.get(std::string(kPages) + "/CPP1/localizations");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.data().asArray()->size(), 0u);
  EXPECT_EQ(ts.snapshot().CustomPages[0], storedPage("CPP1")) << "no version: the page stays as it was";

  // With several versions listed, the first one is taken, so PV2 is stored and its localizations
  // are read; PV3 is passed over.
  asc.On("GET", "/v1/appCustomProductPages/CPP2/appCustomProductPageVersions", [](const RecordedRequest&) {
    return FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON("appCustomProductPageVersions", "PV2"),
                                                  fakes::ResourceJSON("appCustomProductPageVersions", "PV3")}));
  });
  // The second answer is a 404 for the localizations of a known version. Here it does count as an
  // empty list, so the stored entry L1 is cleared, unlike the 404 for the versions above.
  asc.Script("GET", "/v1/appCustomProductPageVersions/PV2/appCustomProductPageLocalizations",
             {FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON("appCustomProductPageLocalizations", "L1",
                                                                         R"({"locale":"en-US","promotionalText":"Hi"})")})),
              FakeReply::JSON(404, errorBody(404, "none"))});
  auto listed = h.get(std::string(kPages) + "/CPP2/localizations");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(nth(listed.data(), 0)["id"].stringOr(""), "L1");
  auto p2 = ts.snapshot().CustomPages[1];
  EXPECT_EQ(p2.VersionID, "PV2");
  ASSERT_EQ(p2.Localizations.size(), 1u);
  EXPECT_EQ(p2.Localizations[0].PromotionalText, "Hi");
  auto emptied = h.get(std::string(kPages) + "/CPP2/localizations");
  EXPECT_EQ(emptied.data().asArray()->size(), 0u);
  EXPECT_TRUE(ts.snapshot().CustomPages[1].Localizations.empty());
}

TEST_F(PagesLive, CustomPageLocalizationCreateFindsOrMakesTheVersion) {
  seed([](store::State& st) { st.CustomPages = {storedPage("CPP1")}; });
  std::string locs = std::string(kPages) + "/CPP1/localizations";
  // Makes the fake consistent: its version list stays empty until a version has been posted, then
  // names PV9. The handlers capture this flag by reference, so it has to live as long as requests
  // are sent.
  std::atomic<bool> versionMade{false};
  asc.On("GET", "/v1/appCustomProductPages/CPP1/appCustomProductPageVersions", [&](const RecordedRequest&) {
    std::vector<std::string> listed;
    if (versionMade) listed.push_back(fakes::ResourceJSON("appCustomProductPageVersions", "PV9"));
    return FakeReply::JSON(200, fakes::ListReply(listed));
  });
  asc.On("POST", "/v1/appCustomProductPageVersions", [&](const RecordedRequest&) {
    versionMade = true;
    return created("appCustomProductPageVersions", "PV9");
  });
  asc.On("POST", "/v1/appCustomProductPageLocalizations",
         [](const RecordedRequest&) { return created("appCustomProductPageLocalizations", "PL9"); });
  // A listing that fails says nothing of the version App Store Connect may
  // hold: nothing is made on it, and nothing stored changes.
  asc.Fail("GET", "/v1/appCustomProductPages/CPP1/appCustomProductPageVersions", 500, errorBody(500, "flaky"));
  auto flaky = h.send("POST", locs, R"({"locale":"en-GB","promotional_text":"  "})");
  EXPECT_EQ(flaky.status, 502) << flaky.body;
  EXPECT_TRUE(base::HasPrefix(flaky.message(), "App Store Connect 创建自定产品页版本失败：")) << flaky.message();
  EXPECT_EQ(asc.Count("POST", "/v1/appCustomProductPageVersions"), 0u);
  EXPECT_EQ(asc.Count("POST", "/v1/appCustomProductPageLocalizations"), 0u);
  EXPECT_EQ(ts.snapshot().CustomPages[0], storedPage("CPP1"));

  // Resets the recorded calls so that the counts below cover only this request. The failure set up
  // above is spent, so the listing is answered by the handler again.
  asc.ClearRequests();
  auto rep = h.send("POST", locs, R"({"locale":"en-GB","promotional_text":"  "})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["id"].stringOr(""), "PL9");
  EXPECT_EQ(asc.Count("GET", "/v1/appCustomProductPages/CPP1/appCustomProductPageVersions"), 1u)
      << "the stored cppver_ id is not used";
  // Without a deep link the version is sent with no attributes object at all.
  EXPECT_EQ(sentBody("POST", "/v1/appCustomProductPageVersions")["data"].find("attributes"), nullptr);
  EXPECT_EQ(sentBody("POST", "/v1/appCustomProductPageLocalizations")["data"]["attributes"].find("promotionalText"),
            nullptr);
  auto p = ts.snapshot().CustomPages[0];
  EXPECT_EQ(p.VersionID, "PV9");
  // The seeded en-US text and the new en-GB one. Adding a localization keeps those already stored.
  EXPECT_EQ(p.Localizations.size(), 2u);

  // Now App Store Connect lists the version: it takes the next one.
  asc.ClearRequests();
  h.send("POST", locs, R"({"locale":"fr-FR","promotional_text":"Été"})");
  EXPECT_EQ(asc.Count("POST", "/v1/appCustomProductPageVersions"), 0u);
  EXPECT_EQ(sentBody("POST", "/v1/appCustomProductPageLocalizations")["data"]["relationships"]
                    ["appCustomProductPageVersion"]["data"]["id"]
                        .stringOr(""),
            "PV9");

  asc.On("PATCH", "/v1/appCustomProductPageLocalizations/PL9", [](const RecordedRequest&) {
    return FakeReply::JSON(200, fakes::SingleReply(fakes::ResourceJSON("appCustomProductPageLocalizations", "PL9")));
  });
  // An update passes the text on with its spaces, both to App Store Connect and into the reply,
  // whereas creating a localization trims it.
  auto upd = h.send("PATCH", locs + "/PL9", R"({"promotional_text":" New "})");
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(sentBody("PATCH", "/v1/appCustomProductPageLocalizations/PL9")["data"]["attributes"]["promotionalText"]
                .stringOr(""),
            " New ");
  EXPECT_EQ(upd.data()["promotional_text"].stringOr(""), " New ");

  asc.On("DELETE", "/v1/appCustomProductPageLocalizations/PL404",
         [](const RecordedRequest&) { return FakeReply::JSON(404, errorBody(404, "gone")); });
  // Neither stored nor listed under the page's version: nothing is sent.
  auto del = h.call("DELETE", locs + "/PL404");
  EXPECT_EQ(del.status, 404);
  EXPECT_EQ(del.message(), "custom page localization not found");
  EXPECT_EQ(asc.Count("DELETE", "/v1/appCustomProductPageLocalizations/PL404"), 0u);
}

// Against the stateful fake, which refuses a second page of one name as
// App Store Connect does.
class CustomPagesAtFake : public PagesLive {
 protected:
  CustomPagesAtFake() {
    asc.ModelBusinessRules();
    asc.Put("apps", "6400000123", json::Object{{"bundleId", "com.example.remote"}});
  }
  using rows = std::set<std::tuple<std::string, std::string, bool>>;  // id, name, visible
  // Rows go into a set, so two sides holding the same pages in a different order compare equal.
  // Each row has id, name and visibility, the values that both sides must agree on; notes and
  // other local fields are left out.
  rows stored() const {
    rows out;
    for (const auto& p : ts.snapshot().CustomPages) out.emplace(p.ID, p.Name, p.Visible);
    return out;
  }
  rows atFake() const {
    rows out;
    for (const auto& p : asc.All("appCustomProductPages")) {
      auto v = p.attributes.find("visible");
      // A page without a visible attribute counts as visible, matching how the engine treats a
      // page created without one.
      out.emplace(p.id, p.attributes.at("name").stringOr(""), v == p.attributes.end() || v->second.boolOr(true));
    }
    return out;
  }
};

TEST_F(CustomPagesAtFake, ARetryAfterAFailedVisibilitySwitchMakesNoSecondPage) {
  asc.Fail("PATCH", "/v1/appCustomProductPages/*", 500, errorBody(500, "busy"));
  // The name has spaces around it, so the retry can find the existing page only if it looks for
  // the trimmed "Spring".
  const char* body = R"({"name":" Spring ","visible":false,"notes":"for the sale"})";
  auto rep = h.send("POST", kPages, body);
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 更新自定产品页可见性失败：")) << rep.message();
  ASSERT_EQ(atFake().size(), 1u);
  // After the failed switch both sides hold one row with visible true. The store follows what App
  // Store Connect has, not what was asked for.
  EXPECT_EQ(stored(), atFake());

  // The retry finds the page by name and only repeats the visibility switch. The recorded calls
  // were not cleared, so a count of one POST covers both attempts.
  auto again = h.send("POST", kPages, body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(asc.Count("POST", "/v1/appCustomProductPages"), 1u);
  EXPECT_FALSE(again.data()["visible"].boolOr(true));
  EXPECT_EQ(again.data()["id"].stringOr(""), asc.All("appCustomProductPages")[0].id);
  EXPECT_EQ(again.data()["notes"].stringOr(""), "for the sale");
  EXPECT_EQ(stored(), atFake());
  // Needed besides the comparison above, which would also hold if both sides were still visible.
  EXPECT_FALSE(std::get<2>(*atFake().begin()));

  // Once more: the page is looked up, and nothing is left to change.
  asc.ClearRequests();
  ASSERT_EQ(h.send("POST", kPages, body).status, 200);
  for (const auto& req : asc.Requests()) EXPECT_EQ(req.method, "GET") << req.path;
  EXPECT_EQ(stored(), atFake());
}

TEST_F(CustomPagesAtFake, ParallelCreationsOfOneNameMakeOnePage) {
  // Slows the creation down so that the four requests overlap. Without the delay they could finish
  // one after another and the case would say little about parallel calls.
  asc.Delay("POST", "/v1/appCustomProductPages", std::chrono::milliseconds(2), std::chrono::milliseconds(20), 6);
  std::vector<Reply> got(4);
  // got is sized beforehand and each call writes only its own element, so the vector needs no
  // lock.
  together(4, [&](int i) { got[i] = h.send("POST", kPages, R"({"name":"Summer"})"); });
  ASSERT_EQ(asc.All("appCustomProductPages").size(), 1u);
  // Losing the race is no error for the caller: all four get a 200 with the ID of the one page
  // made.
  for (const auto& rep : got) {
    ASSERT_EQ(rep.status, 200) << rep.body;
    EXPECT_EQ(rep.data()["id"].stringOr(""), asc.All("appCustomProductPages")[0].id);
  }
  EXPECT_EQ(stored(), atFake());
}

}  // namespace
}  // namespace vellumar::engine
