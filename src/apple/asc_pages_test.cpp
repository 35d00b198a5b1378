/*
 * Pins down what the App Store Connect client sends and returns for Game Center, custom product
 * pages, store experiments and a few list calls with older endpoints. The tests share one pattern:
 * script replies on the fake server, call the client, then read back the recorded requests and the
 * result. Table rows hold deferred calls, so the same loop can run many operations. Recorded
 * requests pile up during a test, so a loop that indexes them clears them before the next call.
 * Beyond plain request shapes, the tests cover defaults, the move to an older endpoint, a retry
 * with another relationship name, and update-or-create by locale.
 */
#include "apple/asc.h"
#include "apple/asc_testutil.h"

namespace vellumar::apple {
namespace {

using fakes::FakeReply;
using fakes::RecordedRequest;

using Pages = ASCTest;

// Whole targets and bodies are compared as text, so query order, key order and escaping all count.
// Keys come out alphabetically in these bodies, whatever order the caller used. The empty last
// column belongs to the GET and DELETE rows, which carry no body.
TEST_F(Pages, RequestShapes) {
  // The predicate singles out the one GET in the table that reads a single resource; the other
  // GETs read lists.
  AnswerEverything(fake, [](const std::string& p) { return p.ends_with("/gameCenterDetail"); });
  // Several rows come in pairs to fix how blanks and ranges are treated. A deep link and an icon
  // name are trimmed, and left out when blank, while reference names, treatment names and
  // promotional text keep their outer spaces. Blank promotional text is dropped on creation, but
  // an empty string is sent on update, which lets a caller clear it. Traffic 0 and 150 both become
  // 50, while 100 is kept. An empty platform becomes IOS and "macos" becomes MAC_OS.
  std::vector<Shape> shapes = {
      {"GetGameCenterDetail", CALL(c.GetGameCenterDetail(ctx, "A1")), "GET",
       "/v1/apps/A1/gameCenterDetail?include=gameCenterLeaderboards,gameCenterAchievements&limit[gameCenterLeaderboards]=50&limit[gameCenterAchievements]=50",
       ""},
      {"CreateGameCenterDetail", CALL(c.CreateGameCenterDetail(ctx, "A1", true)), "POST", "/v1/gameCenterDetails",
       R"({"data":{"relationships":{"app":{"data":{"id":"A1","type":"apps"}}},"type":"gameCenterDetails"}})"},
      {"UpdateGameCenterDetail", CALL(c.UpdateGameCenterDetail(ctx, "GC1", false)), "PATCH", "/v1/gameCenterDetails/GC1",
       R"({"data":{"attributes":{"challengeEnabled":false},"id":"GC1","type":"gameCenterDetails"}})"},
      {"CreateGameCenterLeaderboard", CALL(c.CreateGameCenterLeaderboard(ctx, "GC1", " Ref ", "vid", "cumulative")),
       "POST", "/v1/gameCenterLeaderboards",
       R"({"data":{"attributes":{"defaultFormatter":"INTEGER","referenceName":" Ref ","scoreSortType":"DESC","submissionType":"MOST_RECENT_SCORE","vendorIdentifier":"vid"},"relationships":{"gameCenterDetail":{"data":{"id":"GC1","type":"gameCenterDetails"}}},"type":"gameCenterLeaderboards"}})"},
      {"CreateGameCenterAchievement", CALL(c.CreateGameCenterAchievement(ctx, "GC1", "R", "v", 25)), "POST",
       "/v1/gameCenterAchievements",
       R"({"data":{"attributes":{"points":25,"referenceName":"R","repeatable":false,"showBeforeEarned":true,"vendorIdentifier":"v"},"relationships":{"gameCenterDetail":{"data":{"id":"GC1","type":"gameCenterDetails"}}},"type":"gameCenterAchievements"}})"},
      {"UpdateGameCenterLeaderboard",
       CALL(c.UpdateGameCenterLeaderboard(ctx, "LB1", json::Object{{"referenceName", "R2"}, {"scoreSortType", "ASC"}})),
       "PATCH", "/v1/gameCenterLeaderboards/LB1",
       R"({"data":{"attributes":{"referenceName":"R2","scoreSortType":"ASC"},"id":"LB1","type":"gameCenterLeaderboards"}})"},
      {"DeleteGameCenterLeaderboard", CALL(c.DeleteGameCenterLeaderboard(ctx, "LB1")), "DELETE",
       "/v1/gameCenterLeaderboards/LB1", ""},
      {"ListGameCenterLeaderboardLocalizations", CALL(c.ListGameCenterLeaderboardLocalizations(ctx, "LB1")), "GET",
       "/v1/gameCenterLeaderboards/LB1/localizations?limit=50", ""},
      {"DeleteGameCenterLeaderboardLocalization", CALL(c.DeleteGameCenterLeaderboardLocalization(ctx, "LL1")), "DELETE",
       "/v1/gameCenterLeaderboardLocalizations/LL1", ""},
      {"UpdateGameCenterAchievement", CALL(c.UpdateGameCenterAchievement(ctx, "AC1", json::Object{{"points", 5}})),
       "PATCH", "/v1/gameCenterAchievements/AC1",
       R"({"data":{"attributes":{"points":5},"id":"AC1","type":"gameCenterAchievements"}})"},
      {"DeleteGameCenterAchievement", CALL(c.DeleteGameCenterAchievement(ctx, "AC1")), "DELETE",
       "/v1/gameCenterAchievements/AC1", ""},
      {"ListGameCenterAchievementLocalizations", CALL(c.ListGameCenterAchievementLocalizations(ctx, "AC1")), "GET",
       "/v1/gameCenterAchievements/AC1/localizations?limit=50", ""},
      {"DeleteGameCenterAchievementLocalization", CALL(c.DeleteGameCenterAchievementLocalization(ctx, "AL1")), "DELETE",
       "/v1/gameCenterAchievementLocalizations/AL1", ""},
      {"ListCustomProductPages", CALL(c.ListCustomProductPages(ctx, "A1")), "GET",
       "/v1/apps/A1/appCustomProductPages?limit=200", ""},
      {"CreateCustomProductPage", CALL(c.CreateCustomProductPage(ctx, "A1", "Spring")), "POST",
       "/v1/appCustomProductPages",
       R"({"data":{"attributes":{"name":"Spring"},"relationships":{"app":{"data":{"id":"A1","type":"apps"}}},"type":"appCustomProductPages"}})"},
      {"UpdateCustomProductPage", CALL(c.UpdateCustomProductPage(ctx, "CP1", json::Object{{"visible", true}})), "PATCH",
       "/v1/appCustomProductPages/CP1",
       R"({"data":{"attributes":{"visible":true},"id":"CP1","type":"appCustomProductPages"}})"},
      {"DeleteCustomProductPage", CALL(c.DeleteCustomProductPage(ctx, "CP1")), "DELETE", "/v1/appCustomProductPages/CP1",
       ""},
      {"ListCustomProductPageVersions", CALL(c.ListCustomProductPageVersions(ctx, "CP1")), "GET",
       "/v1/appCustomProductPages/CP1/appCustomProductPageVersions?limit=50", ""},
      {"CreateCustomProductPageVersion blank link", CALL(c.CreateCustomProductPageVersion(ctx, "CP1", "   ")), "POST",
       "/v1/appCustomProductPageVersions",
       R"({"data":{"relationships":{"appCustomProductPage":{"data":{"id":"CP1","type":"appCustomProductPages"}}},"type":"appCustomProductPageVersions"}})"},
      {"CreateCustomProductPageVersion link", CALL(c.CreateCustomProductPageVersion(ctx, "CP1", " app://x?a=1&b ")),
       "POST", "/v1/appCustomProductPageVersions",
       R"({"data":{"attributes":{"deepLink":"app://x?a=1\u0026b"},"relationships":{"appCustomProductPage":{"data":{"id":"CP1","type":"appCustomProductPages"}}},"type":"appCustomProductPageVersions"}})"},
      {"ListCustomProductPageLocalizations", CALL(c.ListCustomProductPageLocalizations(ctx, "CV1")), "GET",
       "/v1/appCustomProductPageVersions/CV1/appCustomProductPageLocalizations?limit=50", ""},
      {"CreateCustomProductPageLocalization text",
       CALL(c.CreateCustomProductPageLocalization(ctx, "CV1", "en-US", " Spring sale ")), "POST",
       "/v1/appCustomProductPageLocalizations",
       R"({"data":{"attributes":{"locale":"en-US","promotionalText":" Spring sale "},"relationships":{"appCustomProductPageVersion":{"data":{"id":"CV1","type":"appCustomProductPageVersions"}}},"type":"appCustomProductPageLocalizations"}})"},
      {"CreateCustomProductPageLocalization blank", CALL(c.CreateCustomProductPageLocalization(ctx, "CV1", "en-US", "  ")),
       "POST", "/v1/appCustomProductPageLocalizations",
       R"({"data":{"attributes":{"locale":"en-US"},"relationships":{"appCustomProductPageVersion":{"data":{"id":"CV1","type":"appCustomProductPageVersions"}}},"type":"appCustomProductPageLocalizations"}})"},
      {"UpdateCustomProductPageLocalization empty", CALL(c.UpdateCustomProductPageLocalization(ctx, "CL1", "")), "PATCH",
       "/v1/appCustomProductPageLocalizations/CL1",
       R"({"data":{"attributes":{"promotionalText":""},"id":"CL1","type":"appCustomProductPageLocalizations"}})"},
      {"DeleteCustomProductPageLocalization", CALL(c.DeleteCustomProductPageLocalization(ctx, "CL1")), "DELETE",
       "/v1/appCustomProductPageLocalizations/CL1", ""},
      {"ListAppExperiments", CALL(c.ListAppExperiments(ctx, "A1")), "GET",
       "/v1/apps/A1/appStoreVersionExperimentsV2?limit=200", ""},
      {"CreateAppExperiment traffic 0", CALL(c.CreateAppExperiment(ctx, "A1", "V1", "Test", "macos", 0)), "POST",
       "/v2/appStoreVersionExperiments",
       R"({"data":{"attributes":{"name":"Test","platform":"MAC_OS","trafficProportion":50},"relationships":{"app":{"data":{"id":"A1","type":"apps"}}},"type":"appStoreVersionExperiments"}})"},
      {"CreateAppExperiment traffic 150", CALL(c.CreateAppExperiment(ctx, "A1", "", "T", "", 150)), "POST",
       "/v2/appStoreVersionExperiments",
       R"({"data":{"attributes":{"name":"T","platform":"IOS","trafficProportion":50},"relationships":{"app":{"data":{"id":"A1","type":"apps"}}},"type":"appStoreVersionExperiments"}})"},
      {"CreateAppExperiment traffic 100", CALL(c.CreateAppExperiment(ctx, "A1", "", "T", "ios", 100)), "POST",
       "/v2/appStoreVersionExperiments",
       R"({"data":{"attributes":{"name":"T","platform":"IOS","trafficProportion":100},"relationships":{"app":{"data":{"id":"A1","type":"apps"}}},"type":"appStoreVersionExperiments"}})"},
      {"UpdateAppExperiment", CALL(c.UpdateAppExperiment(ctx, "E1", json::Object{{"state", "STOPPED"}})), "PATCH",
       "/v2/appStoreVersionExperiments/E1",
       R"({"data":{"attributes":{"state":"STOPPED"},"id":"E1","type":"appStoreVersionExperiments"}})"},
      {"DeleteAppExperiment", CALL(c.DeleteAppExperiment(ctx, "E1")), "DELETE", "/v2/appStoreVersionExperiments/E1", ""},
      {"ListExperimentTreatments", CALL(c.ListExperimentTreatments(ctx, "E1")), "GET",
       "/v2/appStoreVersionExperiments/E1/appStoreVersionExperimentTreatments?limit=50", ""},
      {"CreateExperimentTreatment", CALL(c.CreateExperimentTreatment(ctx, "E1", " B ", " Icon2 ")), "POST",
       "/v1/appStoreVersionExperimentTreatments",
       R"({"data":{"attributes":{"appIconName":"Icon2","name":" B "},"relationships":{"appStoreVersionExperimentV2":{"data":{"id":"E1","type":"appStoreVersionExperiments"}}},"type":"appStoreVersionExperimentTreatments"}})"},
      {"CreateExperimentTreatment no icon", CALL(c.CreateExperimentTreatment(ctx, "E1", "B", "  ")), "POST",
       "/v1/appStoreVersionExperimentTreatments",
       R"({"data":{"attributes":{"name":"B"},"relationships":{"appStoreVersionExperimentV2":{"data":{"id":"E1","type":"appStoreVersionExperiments"}}},"type":"appStoreVersionExperimentTreatments"}})"},
      {"UpdateExperimentTreatment", CALL(c.UpdateExperimentTreatment(ctx, "T1", json::Object{{"name", "B2"}})), "PATCH",
       "/v1/appStoreVersionExperimentTreatments/T1",
       R"({"data":{"attributes":{"name":"B2"},"id":"T1","type":"appStoreVersionExperimentTreatments"}})"},
      {"DeleteExperimentTreatment", CALL(c.DeleteExperimentTreatment(ctx, "T1")), "DELETE",
       "/v1/appStoreVersionExperimentTreatments/T1", ""},
  };
  ExpectShapes(fake, client, ctx, shapes);
}

// One order word decides two attributes, and a non-positive point value is replaced by a default.
// Both rules are checked on the body that was sent, not on the returned resource.
TEST_F(Pages, LeaderboardAndAchievementDefaults) {
  AnswerEverything(fake);
  struct Case {
    // The two decisions are separate. " asc " still gives ASC, so the sort direction ignores outer
    // spaces, and words it does not take as ascending, the empty one included, give DESC. Only the
    // exact words "cumulative" and "most_recent_score" in this table give MOST_RECENT_SCORE; the
    // rest give BEST_SCORE.
    std::string sort, submission, scoreSort;
  } boards[] = {
      {"cumulative", "MOST_RECENT_SCORE", "DESC"}, {"low_to_high", "BEST_SCORE", "ASC"},
      {"most_recent_score", "MOST_RECENT_SCORE", "DESC"}, {"", "BEST_SCORE", "DESC"},
      {" asc ", "BEST_SCORE", "ASC"}, {"smaller_is_better", "BEST_SCORE", "ASC"},
      // the submission test takes the order untrimmed
      {" cumulative ", "BEST_SCORE", "DESC"}, {"HIGH_TO_LOW", "BEST_SCORE", "DESC"},
  };
  for (const auto& c : boards) {
    SCOPED_TRACE(c.sort);
    // The body is read from request 0 below, so requests left from the previous case would make
    // each later case check the first one's body.
    fake.ClearRequests();
    ASSERT_TRUE(client.CreateGameCenterLeaderboard(ctx, "GC1", "R", "v", c.sort).ok());
    const std::string body = fake.Requests().at(0).body;
    EXPECT_NE(body.find(R"("scoreSortType":")" + c.scoreSort + "\""), std::string::npos) << body;
    EXPECT_NE(body.find(R"("submissionType":")" + c.submission + "\""), std::string::npos) << body;
  }
  // Zero and negative values turn into 10, while 1 goes through unchanged, so the smallest value
  // kept is 1.
  std::pair<int64_t, std::string> points[] = {{0, "10"}, {-5, "10"}, {25, "25"}, {1, "1"}};
  for (const auto& [p, want] : points) {
    fake.ClearRequests();
    ASSERT_TRUE(client.CreateGameCenterAchievement(ctx, "GC1", "R", "v", p).ok());
    // The trailing comma ends the number. Without it, the search for 1 would also accept a body
    // holding 10. It can be relied on because referenceName sorts after points and so follows it
    // in the body.
    EXPECT_NE(fake.Requests().at(0).body.find(R"("points":)" + want + ","), std::string::npos) << p;
  }
}

// --- fallbacks -------------------------------------------------------------------

struct Fallback {
  std::string name;
  // Takes the client and context as arguments, so the table can be built outside the fixture. Only
  // the error comes back; tests that care about the returned resource make the call directly.
  std::function<base::Error(const ASC&, const base::Context&)> call;
  // Both paths are stored without a query. olderQuery is what the second request must carry, and
  // it is empty for the writes.
  std::string method, newer, older, olderQuery;
};

// Each entry pairs an operation with the path tried first and the path used after a 404. The older
// path is not just a version swap in each case: the in-app purchase localizations move from a path
// under the purchase to a flat collection, with the purchase id I1 passed as a filter. The price
// point entry also shows "usa" being sent as USA. CreateAppExperiment is given a version id
// because its older form cannot be sent without one.
std::vector<Fallback> fallbacks() {
  return {
      {"ListAppPricePoints", CALL(c.ListAppPricePoints(ctx, "A1", "usa")), "GET", "/v3/apps/A1/appPricePoints",
       "/v1/apps/A1/appPricePoints", "limit=200&filter[territory]=USA"},
      {"ListIAPLocalizations", CALL(c.ListIAPLocalizations(ctx, "I1")), "GET",
       "/v2/inAppPurchases/I1/inAppPurchaseLocalizations", "/v1/inAppPurchaseLocalizations",
       "filter[inAppPurchaseV2]=I1&limit=200"},
      {"ListExperimentTreatments", CALL(c.ListExperimentTreatments(ctx, "E1")), "GET",
       "/v2/appStoreVersionExperiments/E1/appStoreVersionExperimentTreatments",
       "/v1/appStoreVersionExperiments/E1/appStoreVersionExperimentTreatments", "limit=50"},
      {"UpdateAppExperiment", CALL(c.UpdateAppExperiment(ctx, "E1", json::Object{{"name", "N"}})), "PATCH",
       "/v2/appStoreVersionExperiments/E1", "/v1/appStoreVersionExperiments/E1", ""},
      {"DeleteAppExperiment", CALL(c.DeleteAppExperiment(ctx, "E1")), "DELETE", "/v2/appStoreVersionExperiments/E1",
       "/v1/appStoreVersionExperiments/E1", ""},
      {"CreateAppExperiment", CALL(c.CreateAppExperiment(ctx, "A1", "V1", "N", "ios", 30)), "POST",
       "/v2/appStoreVersionExperiments", "/v1/appStoreVersionExperiments", ""},
  };
}

// Runs each of the six operations through each of the six scenarios, 36 combinations in all. Only
// a 404 leads to the older path; 403, 409 and 500 are returned at once, so a refusal or server
// failure is not hidden by a second attempt.
TEST_F(Pages, OlderGenerationFallbacks) {
  const FakeReply okList = FakeReply::JSON(200, R"({"data":[]})");
  const FakeReply okOne = FakeReply::JSON(200, R"({"data":{"type":"t","id":"X"}})");
  struct Scenario {
    std::string name;
    int newer, older;  // 0 = success
    // The number of requests expected in total: 1 when the newer path settles the outcome, 2 when
    // the older one is also tried.
    size_t requests;
    std::string errFrom;  // "", "newer" or "older"
  } scenarios[] = {
      {"newer answers", 0, 0, 1, ""},      {"404 then older answers", 404, 0, 2, ""},
      {"404 twice", 404, 404, 2, "older"}, {"403 stops", 403, 0, 1, "newer"},
      {"500 stops", 500, 0, 1, "newer"},   {"409 stops", 409, 0, 1, "newer"},
  };
  for (const auto& f : fallbacks()) {
    for (const auto& s : scenarios) {
      SCOPED_TRACE(f.name + ": " + s.name);
      fake.ClearRequests();
      // The GET entries are all list calls and need an array under data; the writes get a single
      // resource.
      const FakeReply& ok = f.method == "GET" ? okList : okOne;
      fake.Script(f.method, f.newer, {s.newer ? FakeReply::JSON(s.newer, "newer says no") : ok});
      // The older path is scripted even where it must not be reached, so an unwanted second
      // attempt shows up in the request count below.
      fake.Script(f.method, f.older, {s.older ? FakeReply::JSON(s.older, "older says no") : ok});
      auto err = f.call(client, ctx);
      auto all = fake.Requests();
      // This has to be an ASSERT, because the checks below index into the list and would read past
      // its end if a request were absent.
      ASSERT_EQ(all.size(), s.requests);
      EXPECT_EQ(all[0].path, f.newer);
      if (s.requests == 2) {
        EXPECT_EQ(all[1].method, f.method);
        EXPECT_EQ(all[1].path, f.older);
        EXPECT_EQ(all[1].query, f.olderQuery);
      }
      if (s.errFrom.empty()) {
        EXPECT_FALSE(err) << err.message();
      } else {
        ASSERT_TRUE(err);
        // The message must carry the reply text and the path of the request that decided the
        // outcome. After two 404s that is the older one, so the first error is dropped.
        EXPECT_NE(err.message().find(s.errFrom + " says no"), std::string::npos) << err.message();
        EXPECT_NE(err.message().find(s.errFrom == "older" ? f.older : f.newer), std::string::npos) << err.message();
      }
    }
  }
}

// Covers what the table above leaves out: the bodies sent to the older path. An update repeats its
// body unchanged, while a creation has to build a different one.
TEST_F(Pages, FallbackBodies) {
  fake.Script("PATCH", "/v2/appStoreVersionExperiments/E1", {FakeReply::JSON(404, "{}")});
  fake.Script("PATCH", "/v1/appStoreVersionExperiments/E1", {FakeReply::Status(204)});
  // An error converts to true when something failed, so false here means that the 204 from the
  // older path counts as success.
  ASSERT_FALSE(client.UpdateAppExperiment(ctx, "E1", json::Object{{"name", "N"}}));
  auto patches = fake.Requests();
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[1].target, "/v1/appStoreVersionExperiments/E1");
  EXPECT_EQ(patches[1].body, patches[0].body) << "the same request goes to the older path";

  fake.ClearRequests();
  fake.Script("POST", "/v2/appStoreVersionExperiments", {FakeReply::JSON(404, "newer")});
  fake.Script("POST", "/v1/appStoreVersionExperiments", {FakeReply::JSON(201, R"({"data":{"type":"appStoreVersionExperiments","id":"E9"}})")});
  // The spaces around V1 are deliberate: the id is sent exactly as given. The older body links the
  // experiment to that version instead of the app and has no platform attribute.
  auto made = client.CreateAppExperiment(ctx, "A1", " V1 ", "N", "ios", 30);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->ID, "E9");
  EXPECT_EQ(fake.Requests("POST", "/v1/appStoreVersionExperiments").at(0).body,
            R"({"data":{"attributes":{"name":"N","trafficProportion":30},"relationships":{"appStoreVersion":{"data":{"id":" V1 ","type":"appStoreVersions"}}},"type":"appStoreVersionExperiments"}})");

  // Without a version there is nothing to hang an older experiment on.
  fake.ClearRequests();
  // A version made only of spaces counts as absent. The replies scripted above still apply after
  // ClearRequests, so the newer path answers 404 again, and that error is returned after a single
  // request.
  auto none = client.CreateAppExperiment(ctx, "A1", "  ", "N", "ios", 30);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "asc POST /v2/appStoreVersionExperiments: HTTP 404: newer");
  EXPECT_EQ(fake.Requests().size(), 1u);
}

// Here the retry goes to the same path, not an older one. The first body names the relationship
// appStoreVersionExperimentV2 and the second appStoreVersionExperiment. Unlike the path fallback,
// 409 and 422 trigger it as well as 404.
TEST_F(Pages, TreatmentRelationshipRetry) {
  struct Case {
    int status;
    bool retried;
  } cases[] = {{404, true}, {409, true}, {422, true}, {400, false}, {403, false}, {500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake.ClearRequests();
    // Replies are served in order: the refusal first, then the 201. Script must also replace what
    // was set before, since the 400 case leaves its 201 unused and the 403 case still expects its
    // own refusal first.
    fake.Script("POST", "/v1/appStoreVersionExperimentTreatments",
                {FakeReply::JSON(c.status, "refused"),
                 FakeReply::JSON(201, R"({"data":{"type":"appStoreVersionExperimentTreatments","id":"T9"}})")});
    auto got = client.CreateExperimentTreatment(ctx, "E1", "B", "");
    auto all = fake.Requests();
    ASSERT_EQ(all.size(), c.retried ? 2u : 1u);
    EXPECT_NE(all[0].body.find(R"("appStoreVersionExperimentV2":)"), std::string::npos);
    if (c.retried) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->ID, "T9");
      // Only the relationship key differs from the first attempt. The linked resource keeps the
      // type appStoreVersionExperiments.
      EXPECT_EQ(all[1].body,
                R"({"data":{"attributes":{"name":"B"},"relationships":{"appStoreVersionExperiment":{"data":{"id":"E1","type":"appStoreVersionExperiments"}}},"type":"appStoreVersionExperimentTreatments"}})");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(IsASCStatus(got.error(), c.status));
    }
  }
  // A second refusal is the result.
  fake.ClearRequests();
  fake.Script("POST", "/v1/appStoreVersionExperimentTreatments",
              {FakeReply::JSON(409, "first"), FakeReply::JSON(422, "second")});
  // The 409 causes the single retry. The 422 would qualify for another, but none follows, and its
  // text replaces that of the first refusal.
  auto twice = client.CreateExperimentTreatment(ctx, "E1", "B", "");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "asc POST /v1/appStoreVersionExperimentTreatments: HTTP 422: second");
  EXPECT_EQ(fake.Requests().size(), 2u);
}

// --- locale upsert ---------------------------------------------------------------

TEST_F(Pages, LocaleUpsert) {
  const std::string list = "/v1/gameCenterLeaderboards/LB1/localizations";
  const std::string locs = "/v1/gameCenterLeaderboardLocalizations";
  // Record order matters here. L1 and L2 both match "en-us" once case is ignored, so the first
  // must win. L3 has a number as its locale, which reads as an empty string and therefore matches
  // an empty locale. L4 needs case folding outside ASCII to match "åland".
  auto listed = FakeReply::JSON(
      200, fakes::ListReply({fakes::ResourceJSON("gameCenterLeaderboardLocalizations", "L0", R"({"locale":"fr-FR"})"),
                             fakes::ResourceJSON("gameCenterLeaderboardLocalizations", "L1", R"({"locale":"en-US","name":"old"})"),
                             fakes::ResourceJSON("gameCenterLeaderboardLocalizations", "L2", R"({"locale":"EN-us"})"),
                             fakes::ResourceJSON("gameCenterLeaderboardLocalizations", "L3", R"({"locale":7})"),
                             fakes::ResourceJSON("gameCenterLeaderboardLocalizations", "L4", R"({"locale":"ÅLAND"})")}));
  // Holds no locale on purpose: a creation must add the requested one, while an update must send
  // these attributes as they are.
  const json::Object attrs{{"formatterSuffix", " pts"}, {"name", "Top"}};
  struct Case {
    std::string name, locale;
    FakeReply listReply, patchReply;
    // An empty wantBody means the body is not compared. A non-empty wantErr ends the case early,
    // so the other expectations are then not looked at, even if filled in.
    std::string wantMethod, wantPath, wantBody, wantID, wantName, wantErr;
  } cases[] = {
      {"case-folded match, first only", "en-us", listed,
       FakeReply::JSON(200, R"({"data":{"type":"gameCenterLeaderboardLocalizations","id":"L1","attributes":{"name":"Top"}}})"),
       "PATCH", locs + "/L1",
       R"({"data":{"attributes":{"formatterSuffix":" pts","name":"Top"},"id":"L1","type":"gameCenterLeaderboardLocalizations"}})",
       "L1", "Top", ""},
      {"empty reply keeps the listed record", "EN-US", listed, FakeReply::Status(204), "PATCH", locs + "/L1", "", "L1",
       "old", ""},
      {"empty locale matches a record without one", "", listed, FakeReply::Status(204), "PATCH", locs + "/L3", "", "L3",
       "", ""},
      {"folding beyond ASCII", "åland", listed, FakeReply::Status(204), "PATCH", locs + "/L4", "", "L4", "", ""},
      {"no match creates", "de-DE", listed, FakeReply::Status(204), "POST", locs,
       R"({"data":{"attributes":{"formatterSuffix":" pts","locale":"de-DE","name":"Top"},"relationships":{"gameCenterLeaderboard":{"data":{"id":"LB1","type":"gameCenterLeaderboards"}}},"type":"gameCenterLeaderboardLocalizations"}})",
       "N1", "", ""},
      {"404 list creates", "en-US", FakeReply::JSON(404, "{}"), FakeReply::Status(204), "POST", locs, "", "N1", "", ""},
      {"500 list ends it", "en-US", FakeReply::JSON(500, "boom"), FakeReply::Status(204), "", "", "", "", "",
       "asc GET /v1/gameCenterLeaderboards/LB1/localizations?limit=50: HTTP 500: boom"},
      {"failed update is not followed by a creation", "en-US", listed, FakeReply::JSON(409, "conflict"), "PATCH",
       locs + "/L1", "", "", "", "asc PATCH /v1/gameCenterLeaderboardLocalizations/L1: HTTP 409: conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearRequests();
    fake.Script("GET", list, {c.listReply});
    // The wildcard answers an update of whichever record the client picks, so a wrong choice fails
    // on the path check below.
    fake.Script("PATCH", locs + "/*", {c.patchReply});
    // Scripted for each case, so a creation that should not happen would succeed and be counted.
    fake.Script("POST", locs, {FakeReply::JSON(201, R"({"data":{"type":"gameCenterLeaderboardLocalizations","id":"N1"}})")});
    auto got = client.UpsertGameCenterLeaderboardLocalization(ctx, "LB1", c.locale, attrs);
    auto all = fake.Requests();
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantErr);
      // Neither a failed list nor a failed update may end in a creation, which could add a second
      // record for the same locale. A 404 on the list is different: it is treated as an empty
      // list.
      EXPECT_EQ(fake.Count("POST", locs), 0u);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    // A successful upsert is exactly two requests: the list, then one write.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].method, c.wantMethod);
    EXPECT_EQ(all[1].path, c.wantPath);
    if (!c.wantBody.empty()) EXPECT_EQ(all[1].body, c.wantBody);
    EXPECT_EQ(got->ID, c.wantID);
    // The result is taken from the server's reply, not from the attributes sent. A creation sends
    // the name "Top", but N1 comes back without attributes, so its name is empty. After a 204
    // update the listed record is returned, still with the name "old".
    EXPECT_EQ(got->AttrString("name"), c.wantName);
  }

  // The caller's own locale entry wins in a creation.
  fake.ClearRequests();
  fake.Script("GET", "/v1/gameCenterAchievements/AC1/localizations", {FakeReply::JSON(200, R"({"data":[]})")});
  fake.Script("POST", "/v1/gameCenterAchievementLocalizations",
              {FakeReply::JSON(201, R"({"data":{"type":"gameCenterAchievementLocalizations","id":"N2"}})")});
  // The argument says en-US and the attributes say xx-XX. The locale argument only fills in a
  // missing entry, so xx-XX is sent. The empty list makes sure that the creation path is taken.
  ASSERT_TRUE(client.UpsertGameCenterAchievementLocalization(ctx, "AC1", "en-US",
                                                             json::Object{{"locale", "xx-XX"}, {"name", "N"}})
                  .ok());
  EXPECT_EQ(fake.Requests("POST", "/v1/gameCenterAchievementLocalizations").at(0).body,
            R"({"data":{"attributes":{"locale":"xx-XX","name":"N"},"relationships":{"gameCenterAchievement":{"data":{"id":"AC1","type":"gameCenterAchievements"}}},"type":"gameCenterAchievementLocalizations"}})");
}

// Looks at replies rather than requests: a 404 for the detail reaches the caller as an error with
// its status intact, not as an empty result.
TEST_F(Pages, GameCenterDetailAndPatchReplies) {
  fake.Script("GET", "/v1/apps/A1/gameCenterDetail", {FakeReply::JSON(404, "off")});
  auto off = client.GetGameCenterDetail(ctx, "A1");
  ASSERT_FALSE(off.ok());
  EXPECT_TRUE(IsASCStatus(off.error(), 404));

  // Updates that answer with an error only still fail on a reply they
  // cannot read.
  fake.Script("PATCH", "/v1/gameCenterLeaderboards/LB1", {FakeReply::JSON(200, "{nope")});
  // True means an error was returned: the status is 200, but the body is not valid JSON.
  EXPECT_TRUE(client.UpdateGameCenterLeaderboard(ctx, "LB1", json::Object{}));
  fake.Script("PATCH", "/v1/gameCenterLeaderboards/LB1", {FakeReply::Status(204)});
  // A 204 has no body to read, so the same call now succeeds.
  EXPECT_FALSE(client.UpdateGameCenterLeaderboard(ctx, "LB1", json::Object{}));
  fake.Script("PATCH", "/v1/appStoreVersionExperimentTreatments/T1", {FakeReply::Status(204)});
  // Unlike the locale upsert, this call has no listed record to fall back on, so even the id T1
  // that was passed in is not filled in.
  auto t = client.UpdateExperimentTreatment(ctx, "T1", json::Object{{"name", "x"}});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->ID, "") << "an empty reply gives an empty resource";
}

}  // namespace
}  // namespace vellumar::apple
