// The client against the stateful fake App Store Connect: the calls the app
// catalogue, version and build handlers make, listing across pages,
// included resources, ids as one path segment, injected failures and the
// build that an upload turns into.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "apple/asc_testutil.h"
#include "base/url.h"

namespace vellumar::apple {
namespace {

using fakes::FakeASC;

// The path, or a path under the prefix before a trailing "*".
bool pathIs(const std::string& want, const std::string& got) {
  if (!want.empty() && want.back() == '*') return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
  return want == got;
}

// Fixture for the tests that need stored resources. The fake server, the client that talks to it
// and the context come from ASCTest. Googletest builds a new fixture object for each test, so each
// one seeds what it needs, either through SeedCatalogue or with its own Put calls.
class StatefulASC : public ASCTest {
 protected:
  // An override replaces the base method, so ASCTest::SetUp has to be called by hand. The store is
  // switched on before a test body runs, which lets the body start with Put at once.
  void SetUp() override {
    ASCTest::SetUp();
    fake.EnableState();
  }
  // An app with one version, two builds, a price schedule, price points
  // and an availability.
  void SeedCatalogue() {
    // App 1 owns nearly everything seeded here. App 2 is the contrast: it has one build but no
    // version, price schedule or availability, so tests can check that lists stay within one app
    // and can create a first schedule for it.
    fake.Put("apps", "1", {{"name", "One"}, {"bundleId", "com.example.one"}, {"sku", "ONE"}, {"primaryLocale", "en-US"}});
    fake.Put("apps", "2", {{"name", "Two"}, {"bundleId", "com.example.two"}, {"sku", "TWO"}});
    // Only b1 gets this icon. The newer build b2 has none, so a search for the latest icon of app
    // 1 meets a build without one.
    json::Object icon{{"templateUrl", "https://is1.example/icon/{w}x{h}.{f}"}, {"width", 1024}, {"height", 1024}};
    fake.Put("builds", "b1", {{"version", "7"}, {"uploadedDate", "2026-01-01T00:00:00Z"}, {"iconAssetToken", icon}},
             {{"app", FakeASC::To("apps", "1")}});
    // The upload date is a month after that of b1, so a descending sort on uploadedDate must give
    // b2 and then b1.
    fake.Put("builds", "b2", {{"version", "8"}, {"uploadedDate", "2026-02-01T00:00:00Z"}},
             {{"app", FakeASC::To("apps", "1")}});
    // Belongs to app 2. A build list filtered on app 1 must leave it out, which is why the tests
    // count two builds there and not three.
    fake.Put("builds", "b3", {{"version", "1"}, {"uploadedDate", "2025-12-01T00:00:00Z"}},
             {{"app", FakeASC::To("apps", "2")}});
    // The version starts without a build relationship; tests that need one attach it themselves.
    fake.Put("appStoreVersions", "v1", {{"versionString", "1.0"}, {"platform", "IOS"}, {"appStoreState", "PREPARE_FOR_SUBMISSION"}},
             {{"app", FakeASC::To("apps", "1")}});
    // Linked to the version and not to the app. Its id is the one the tests update and delete.
    fake.Put("appStoreVersionPhasedReleases", "pr1", {{"phasedReleaseState", "INACTIVE"}},
             {{"appStoreVersion", FakeASC::To("appStoreVersions", "v1")}});
    fake.Put("reviewSubmissions", "rs1", {{"state", "READY_FOR_REVIEW"}, {"platform", "IOS"}},
             {{"app", FakeASC::To("apps", "1")}});
    fake.Put("territories", "USA", {{"currency", "USD"}});
    // The point is tied to both an app and a territory, so it can be found by listing the app's
    // points with or without a territory filter.
    fake.Put("appPricePoints", "pp-usa-099", {{"customerPrice", "0.99"}, {"proceeds", "0.7"}},
             {{"app", FakeASC::To("apps", "1")}, {"territory", FakeASC::To("territories", "USA")}});
    // The schedule has no attributes and no manual prices are seeded for it. Listing its manual
    // prices must still succeed, with nothing to return.
    fake.Put("appPriceSchedules", "ps1", {}, {{"app", FakeASC::To("apps", "1")},
                                              {"baseTerritory", FakeASC::To("territories", "USA")}});
    fake.Put("appAvailabilities", "av1", {{"availableInNewTerritories", true}}, {{"app", FakeASC::To("apps", "1")}});
    // Reached through av1, not through the app directly: the territory list is asked for by
    // availability id, while an update goes straight to ta1.
    fake.Put("territoryAvailabilities", "ta1", {{"available", true}},
             {{"appAvailability", FakeASC::To("appAvailabilities", "av1")},
              {"territory", FakeASC::To("territories", "USA")}});
  }

  // A client call, and the method and path of the last request it makes.
  struct Call {
    // Used only as the trace text, so that a failure inside the shared loop tells which entry
    // caused it.
    std::string name;
    // Takes the client and context as arguments, so an entry holds no reference to the fixture.
    // The returned error is false on success.
    std::function<base::Error(const ASC&, const base::Context&)> call;
    // The path may end in "*", for resources whose id the store makes up during the call and the
    // table can't know beforehand.
    std::string method, path;
  };
  // Each call succeeds against the store and ends in the request it names.
  void expectEach(const std::vector<Call>& calls) {
    // All entries run in order against one store that is not reset between them, so an entry sees
    // what earlier ones created, changed or deleted. A failed ASSERT returns from this helper
    // only: the remaining entries are skipped, but the calling test goes on after it.
    for (const auto& call : calls) {
      SCOPED_TRACE(call.name);
      // Without this, a call that sent nothing would be judged by the request of the entry before
      // it, and the check for an empty list could not catch it.
      fake.ClearRequests();
      auto err = call.call(client, ctx);
      ASSERT_FALSE(err) << err.message();
      auto got = fake.Requests();
      ASSERT_FALSE(got.empty());
      // Only the last request is compared, since some calls send several. An upsert that is given
      // a locale, for example, has to learn the resource id before it can patch that resource.
      EXPECT_EQ(got.back().method, call.method);
      EXPECT_TRUE(pathIs(call.path, got.back().path)) << got.back().path;
    }
  }
};

// Every call the catalogue, version and build handlers make, each against
// the seeded store: it succeeds and its last request is the one named.
TEST_F(StatefulASC, CatalogueVersionAndBuildCalls) {
  SeedCatalogue();
  // The order of the entries matters. CreateOrUpdateReviewDetail makes the review detail that the
  // next two entries read and patch, and since the store picked its id, the patch path ends in
  // "*". Likewise pr1 is updated before it is deleted, and rs1 is submitted before it is
  // cancelled. A new entry that deletes something belongs after the last one that uses it.
  const std::vector<Call> calls = {
      {"ListApps", CALL(c.ListApps(ctx)), "GET", "/v1/apps"},
      {"GetApp", CALL(c.GetApp(ctx, "1")), "GET", "/v1/apps/1"},
      {"UpdateApp", CALL(c.UpdateApp(ctx, "1", json::Object{{"contentRightsDeclaration", "DOES_NOT_USE_THIRD_PARTY_CONTENT"}})), "PATCH", "/v1/apps/1"},
      {"ListRecentBuildsWithApp", CALL(c.ListRecentBuildsWithApp(ctx, 50)), "GET", "/v1/builds"},
      {"LatestBuildIconForApp", CALL(c.LatestBuildIconForApp(ctx, "1")), "GET", "/v1/builds"},
      {"ListBuildsWithIncluded", CALL(c.ListBuildsWithIncluded(ctx, "1")), "GET", "/v1/builds"},
      {"ListBuilds", CALL(c.ListBuilds(ctx, "1")), "GET", "/v1/builds"},
      {"UpdateBuildCompliance", CALL(c.UpdateBuildCompliance(ctx, "b1", false)), "PATCH", "/v1/builds/b1"},
      {"ListAppStoreVersions", CALL(c.ListAppStoreVersions(ctx, "1")), "GET", "/v1/apps/1/appStoreVersions"},
      {"ListAppStoreVersionsDetailed", CALL(c.ListAppStoreVersionsDetailed(ctx, "1")), "GET", "/v1/apps/1/appStoreVersions"},
      {"CreateAppStoreVersion", CALL(c.CreateAppStoreVersion(ctx, "1", "1.1", "ios", "MANUAL")), "POST", "/v1/appStoreVersions"},
      {"UpdateAppStoreVersion", CALL(c.UpdateAppStoreVersion(ctx, "v1", json::Object{{"copyright", "2026"}})), "PATCH", "/v1/appStoreVersions/v1"},
      {"AttachBuildToVersion", CALL(c.AttachBuildToVersion(ctx, "v1", "b2")), "PATCH", "/v1/appStoreVersions/v1/relationships/build"},
      {"CreatePhasedRelease", CALL(c.CreatePhasedRelease(ctx, "v1", "")), "POST", "/v1/appStoreVersionPhasedReleases"},
      {"UpdatePhasedRelease", CALL(c.UpdatePhasedRelease(ctx, "pr1", "ACTIVE")), "PATCH", "/v1/appStoreVersionPhasedReleases/pr1"},
      {"DeletePhasedRelease", CALL(c.DeletePhasedRelease(ctx, "pr1")), "DELETE", "/v1/appStoreVersionPhasedReleases/pr1"},
      {"CreateOrUpdateReviewDetail", CALL(c.CreateOrUpdateReviewDetail(ctx, "v1", "notes")), "POST", "/v1/appStoreReviewDetails"},
      {"GetAppStoreVersionReviewDetail", CALL(c.GetAppStoreVersionReviewDetail(ctx, "v1")), "GET", "/v1/appStoreVersions/v1/appStoreReviewDetail"},
      {"UpsertReviewDetailFull", CALL(c.UpsertReviewDetailFull(ctx, "v1", json::Object{{"contactEmail", "a@example.com"}})), "PATCH", "/v1/appStoreReviewDetails/*"},
      {"ListAppStoreVersionLocalizations", CALL(c.ListAppStoreVersionLocalizations(ctx, "v1")), "GET", "/v1/appStoreVersions/v1/appStoreVersionLocalizations"},
      {"CreateAppStoreVersionLocalization", CALL(c.CreateAppStoreVersionLocalization(ctx, "v1", "en-US", nullptr)), "POST", "/v1/appStoreVersionLocalizations"},
      {"ListReviewSubmissions", CALL(c.ListReviewSubmissions(ctx, "1")), "GET", "/v1/apps/1/reviewSubmissions"},
      {"CreateReviewSubmission", CALL(c.CreateReviewSubmission(ctx, "1", "IOS")), "POST", "/v1/reviewSubmissions"},
      {"AddReviewSubmissionItem", CALL(c.AddReviewSubmissionItem(ctx, "rs1", "v1")), "POST", "/v1/reviewSubmissionItems"},
      {"ListReviewSubmissionItems", CALL(c.ListReviewSubmissionItems(ctx, "rs1")), "GET", "/v1/reviewSubmissions/rs1/items"},
      {"SubmitReview", CALL(c.SubmitReview(ctx, "rs1")), "PATCH", "/v1/reviewSubmissions/rs1"},
      {"CancelReviewSubmission", CALL(c.CancelReviewSubmission(ctx, "rs1")), "PATCH", "/v1/reviewSubmissions/rs1"},
      {"CreateVersionReleaseRequest", CALL(c.CreateVersionReleaseRequest(ctx, "v1")), "POST", "/v1/appStoreVersionReleaseRequests"},
      {"ListAppInfos", CALL(c.ListAppInfos(ctx, "1")), "GET", "/v1/apps/1/appInfos"},
      {"ListAppPricePoints", CALL(c.ListAppPricePoints(ctx, "1", "usa")), "GET", "/v3/apps/1/appPricePoints"},
      {"GetAppPriceSchedule", CALL(c.GetAppPriceSchedule(ctx, "1")), "GET", "/v1/apps/1/appPriceSchedule"},
      {"ListManualPrices", CALL(c.ListManualPrices(ctx, "ps1")), "GET", "/v1/appPriceSchedules/ps1/manualPrices"},
      {"CreateAppPriceSchedule", CALL(c.CreateAppPriceSchedule(ctx, "2", "USA", "pp-usa-099")), "POST", "/v1/appPriceSchedules"},
      {"GetAppAvailabilityV2", CALL(c.GetAppAvailabilityV2(ctx, "1")), "GET", "/v1/apps/1/appAvailabilityV2"},
      {"ListTerritoryAvailabilities", CALL(c.ListTerritoryAvailabilities(ctx, "av1")), "GET", "/v2/appAvailabilities/av1/territoryAvailabilities"},
      {"UpdateTerritoryAvailability", CALL(c.UpdateTerritoryAvailability(ctx, "ta1", json::Object{{"available", false}})), "PATCH", "/v1/territoryAvailabilities/ta1"},
      {"CreateAppAvailabilityV2WithOptions", CALL(c.CreateAppAvailabilityV2WithOptions(ctx, "2", true, true, false, "", {"USA"})), "POST", "/v2/appAvailabilities"},
      {"ListCustomerReviews", CALL(c.ListCustomerReviews(ctx, "1", "", "ALL")), "GET", "/v1/apps/1/customerReviews"},
      {"ListBetaGroups", CALL(c.ListBetaGroups(ctx, "1")), "GET", "/v1/betaGroups"},
      {"ListIAPsV2", CALL(c.ListIAPsV2(ctx, "1")), "GET", "/v1/apps/1/inAppPurchasesV2"},
      {"ListCustomProductPages", CALL(c.ListCustomProductPages(ctx, "1")), "GET", "/v1/apps/1/appCustomProductPages"},
      {"ListAppExperiments", CALL(c.ListAppExperiments(ctx, "1")), "GET", "/v1/apps/1/appStoreVersionExperimentsV2"},
  };
  // Success here means that the store accepted the call and the last path matched. What the calls
  // leave in the store is checked in the tests further down.
  expectEach(calls);
}

// The calls of the business and listing handlers, against the store.
TEST_F(StatefulASC, BusinessAndListingCalls) {
  // Has to come first in meaning as well as in place: the resources added below point at app 1,
  // version v1, build b1 and territory USA from this seed.
  SeedCatalogue();
  auto to = [](std::string_view t, std::string_view id) { return FakeASC::To(t, id); };
  // Start of a chain: shot1 belongs to set1, set1 to loc1, and loc1 to version v1. The screenshot
  // calls below enter it at different levels.
  fake.Put("appStoreVersionLocalizations", "loc1", {{"locale", "en-US"}}, {{"appStoreVersion", to("appStoreVersions", "v1")}});
  fake.Put("appScreenshotSets", "set1", {{"screenshotDisplayType", "APP_IPHONE_67"}},
           {{"appStoreVersionLocalization", to("appStoreVersionLocalizations", "loc1")}});
  fake.Put("appScreenshots", "shot1", {{"fileName", "a.png"}}, {{"appScreenshotSet", to("appScreenshotSets", "set1")}});
  fake.Put("appInfos", "ai1", {}, {{"app", to("apps", "1")}});
  fake.Put("appInfoLocalizations", "ail1", {{"locale", "en-US"}}, {{"appInfo", to("appInfos", "ai1")}});
  // Has no relationship at all, which is enough because the call below addresses it by its own id.
  fake.Put("ageRatingDeclarations", "ard1", {});
  // The resource type is inAppPurchases, while the relationships pointing at it are named
  // inAppPurchaseV2. The two names must not be swapped when more data is added.
  fake.Put("inAppPurchases", "iap1", {{"productId", "coins"}}, {{"app", to("apps", "1")}});
  // Stored as "en-US" while the upsert below asks for "EN-us" and must end in a PATCH of iapl1, so
  // the locale has to be matched without regard to case.
  fake.Put("inAppPurchaseLocalizations", "iapl1", {{"locale", "en-US"}, {"name", "Coins"}},
           {{"inAppPurchaseV2", to("inAppPurchases", "iap1")}});
  fake.Put("inAppPurchasePricePoints", "ipp1", {{"customerPrice", "0.99"}},
           {{"inAppPurchaseV2", to("inAppPurchases", "iap1")}, {"territory", to("territories", "USA")}});
  fake.Put("subscriptionGroups", "sg1", {{"referenceName", "Plus"}}, {{"app", to("apps", "1")}});
  fake.Put("subscriptions", "sub1", {{"name", "Monthly"}}, {{"group", to("subscriptionGroups", "sg1")}});
  fake.Put("betaGroups", "bg1", {{"name", "Friends"}}, {{"app", to("apps", "1")}});
  // A tester can be in several groups, so the link is a to-many list, here with one member.
  // Removing the tester from bg1 edits this list and leaves the tester in place.
  fake.Put("betaTesters", "bt1", {{"email", "t@example.com"}}, {{"betaGroups", FakeASC::ToMany("betaGroups", {"bg1"})}});
  // The text "old" is there to be overwritten: the check after the calls expects "new" on this
  // same id.
  fake.Put("betaBuildLocalizations", "bbl1", {{"locale", "en-US"}, {"whatsNew", "old"}}, {{"build", to("builds", "b1")}});
  fake.Put("customerReviews", "cr1", {{"rating", 5}}, {{"app", to("apps", "1")}});
  // Because version v1 already has this detail, attachments can be listed and uploaded under a
  // known id, unlike in the test above where the detail is created on the way.
  fake.Put("appStoreReviewDetails", "rd1", {{"notes", "n"}}, {{"appStoreVersion", to("appStoreVersions", "v1")}});
  fake.Put("appStoreReviewAttachments", "ra1", {{"fileName", "a.pdf"}}, {{"appStoreReviewDetail", to("appStoreReviewDetails", "rd1")}});
  fake.Put("gameCenterDetails", "gcd1", {{"challengeEnabled", false}}, {{"app", to("apps", "1")}});
  // Leaderboard and achievement both hang on gcd1, and each gets one "en-US" localization. The
  // upserts below use that for both outcomes: "en-US" on the leaderboard finds lbl1 and patches
  // it, while "fr-FR" on the achievement finds no match and creates a second one.
  fake.Put("gameCenterLeaderboards", "lb1", {{"referenceName", "High"}}, {{"gameCenterDetail", to("gameCenterDetails", "gcd1")}});
  fake.Put("gameCenterAchievements", "ach1", {{"referenceName", "First"}}, {{"gameCenterDetail", to("gameCenterDetails", "gcd1")}});
  fake.Put("gameCenterLeaderboardLocalizations", "lbl1", {{"locale", "en-US"}}, {{"gameCenterLeaderboard", to("gameCenterLeaderboards", "lb1")}});
  fake.Put("gameCenterAchievementLocalizations", "achl1", {{"locale", "en-US"}}, {{"gameCenterAchievement", to("gameCenterAchievements", "ach1")}});
  fake.Put("appCustomProductPages", "cpp1", {{"name", "Spring"}}, {{"app", to("apps", "1")}});
  // Middle level of the page, version, localization chain. Localizations are listed and created
  // under the version id cppv1, not under the page id cpp1.
  fake.Put("appCustomProductPageVersions", "cppv1", {}, {{"appCustomProductPage", to("appCustomProductPages", "cpp1")}});
  fake.Put("appCustomProductPageLocalizations", "cppl1", {{"locale", "en-US"}},
           {{"appCustomProductPageVersion", to("appCustomProductPageVersions", "cppv1")}});
  // Tied to the app here, while the treatment below points back through a relationship named
  // appStoreVersionExperimentV2.
  fake.Put("appStoreVersionExperiments", "exp1", {{"name", "Icons"}}, {{"app", to("apps", "1")}});
  fake.Put("appStoreVersionExperimentTreatments", "trt1", {{"name", "Blue"}},
           {{"appStoreVersionExperimentV2", to("appStoreVersionExperiments", "exp1")}});
  // Both upload calls below end in a PATCH on the asset just created, whose id comes from the
  // store, hence the "*" in their paths. The screenshot sent is 100 bytes, more than the 64 given
  // here; the attachment is 3 bytes, less than that.
  fake.EnableAssetUploads("appScreenshots", 64);
  fake.EnableAssetUploads("appStoreReviewAttachments", 64);
  // Shared by several update and upsert entries. Being static, it can be named inside a lambda
  // without a capture, which an ordinary local could not.
  static const json::Object name{{"name", "N"}};
  // Deletions come after the last use of what they delete, and children go before parents: lbl1
  // before lb1, cppl1 before cpp1, trt1 before exp1. Moving one up would make a later entry ask
  // for a resource that is gone. The API version in each path is part of the check, as the same
  // kind of resource can be served under both: an in-app purchase is patched under /v2, its
  // localization under /v1.
  const std::vector<Call> calls = {
      {"UpdateAppStoreVersionLocalization", CALL(c.UpdateAppStoreVersionLocalization(ctx, "loc1", json::Object{{"keywords", "k"}})), "PATCH", "/v1/appStoreVersionLocalizations/loc1"},
      {"ListScreenshotSets", CALL(c.ListScreenshotSets(ctx, "loc1")), "GET", "/v1/appStoreVersionLocalizations/loc1/appScreenshotSets"},
      {"ListScreenshotSetsWithScreenshots", CALL(c.ListScreenshotSetsWithScreenshots(ctx, "loc1")), "GET", "/v1/appStoreVersionLocalizations/loc1/appScreenshotSets"},
      {"CreateScreenshotSet", CALL(c.CreateScreenshotSet(ctx, "loc1", "IPHONE_6_5")), "POST", "/v1/appScreenshotSets"},
      {"UploadScreenshot", CALL(c.UploadScreenshot(ctx, "set1", "b.png", UploadSource::Bytes(std::string(100, 'p')))), "PATCH", "/v1/appScreenshots/*"},
      {"DeleteScreenshot", CALL(c.DeleteScreenshot(ctx, "shot1")), "DELETE", "/v1/appScreenshots/shot1"},
      {"CreateAppInfoLocalization", CALL(c.CreateAppInfoLocalization(ctx, "ai1", "de-DE", nullptr)), "POST", "/v1/appInfoLocalizations"},
      {"UpdateAppInfoLocalization", CALL(c.UpdateAppInfoLocalization(ctx, "ail1", json::Object{{"subtitle", nullptr}})), "PATCH", "/v1/appInfoLocalizations/ail1"},
      {"UpdateAppInfoCategories", CALL(c.UpdateAppInfoCategories(ctx, "ai1", "GAMES", "")), "PATCH", "/v1/appInfos/ai1"},
      {"UpdateAgeRatingDeclaration", CALL(c.UpdateAgeRatingDeclaration(ctx, "ard1", json::Object{{"gambling", false}})), "PATCH", "/v1/ageRatingDeclarations/ard1"},
      {"CreateIAPV2", CALL(c.CreateIAPV2(ctx, "1", "gems", "Gems", "CONSUMABLE", "")), "POST", "/v2/inAppPurchases"},
      {"UpdateIAPV2", CALL(c.UpdateIAPV2(ctx, "iap1", name)), "PATCH", "/v2/inAppPurchases/iap1"},
      {"ListIAPLocalizations", CALL(c.ListIAPLocalizations(ctx, "iap1")), "GET", "/v2/inAppPurchases/iap1/inAppPurchaseLocalizations"},
      {"UpsertIAPLocalization", CALL(c.UpsertIAPLocalization(ctx, "iap1", "EN-us", "Coins!", "")), "PATCH", "/v1/inAppPurchaseLocalizations/iapl1"},
      {"ListIAPPricePoints", CALL(c.ListIAPPricePoints(ctx, "iap1", "USA")), "GET", "/v2/inAppPurchases/iap1/pricePoints"},
      {"SetIAPPriceSchedule", CALL(c.SetIAPPriceSchedule(ctx, "iap1", "USA", "ipp1")), "POST", "/v1/inAppPurchasePriceSchedules"},
      {"DeleteIAPV2", CALL(c.DeleteIAPV2(ctx, "iap1")), "DELETE", "/v2/inAppPurchases/iap1"},
      {"ListSubscriptionGroups", CALL(c.ListSubscriptionGroups(ctx, "1")), "GET", "/v1/apps/1/subscriptionGroups"},
      {"CreateSubscriptionGroup", CALL(c.CreateSubscriptionGroup(ctx, "1", "Pro")), "POST", "/v1/subscriptionGroups"},
      {"UpdateSubscription", CALL(c.UpdateSubscription(ctx, "sub1", name)), "PATCH", "/v1/subscriptions/sub1"},
      {"DeleteSubscription", CALL(c.DeleteSubscription(ctx, "sub1")), "DELETE", "/v1/subscriptions/sub1"},
      {"CreateBetaGroup", CALL(c.CreateBetaGroup(ctx, "1", "Team", true, false, 0, true)), "POST", "/v1/betaGroups"},
      {"AddBetaTester", CALL(c.AddBetaTester(ctx, "bg1", "n@example.com", "N", "")), "POST", "/v1/betaTesters"},
      {"RemoveBetaTesterFromGroup", CALL(c.RemoveBetaTesterFromGroup(ctx, "bg1", "bt1")), "DELETE", "/v1/betaGroups/bg1/relationships/betaTesters"},
      {"AddBuildToBetaGroup", CALL(c.AddBuildToBetaGroup(ctx, "bg1", "b1")), "POST", "/v1/betaGroups/bg1/relationships/builds"},
      {"DeleteBetaGroup", CALL(c.DeleteBetaGroup(ctx, "bg1")), "DELETE", "/v1/betaGroups/bg1"},
      {"ListBetaBuildLocalizations", CALL(c.ListBetaBuildLocalizations(ctx, "b1")), "GET", "/v1/builds/b1/betaBuildLocalizations"},
      {"UpsertBetaBuildLocalization", CALL(c.UpsertBetaBuildLocalization(ctx, "b1", "en-us", "new")), "PATCH", "/v1/betaBuildLocalizations/bbl1"},
      {"SubmitBetaAppReview", CALL(c.SubmitBetaAppReview(ctx, "b1")), "POST", "/v1/betaAppReviewSubmissions"},
      {"RespondCustomerReview", CALL(c.RespondCustomerReview(ctx, "cr1", "Thanks")), "POST", "/v1/customerReviewResponses"},
      {"ListReviewAttachments", CALL(c.ListReviewAttachments(ctx, "rd1")), "GET", "/v1/appStoreReviewDetails/rd1/appStoreReviewAttachments"},
      {"UploadReviewAttachment", CALL(c.UploadReviewAttachment(ctx, "rd1", "b.pdf", UploadSource::Bytes("pdf"))), "PATCH", "/v1/appStoreReviewAttachments/*"},
      {"GetGameCenterDetail", CALL(c.GetGameCenterDetail(ctx, "1")), "GET", "/v1/apps/1/gameCenterDetail"},
      {"CreateGameCenterDetail", CALL(c.CreateGameCenterDetail(ctx, "2", true)), "POST", "/v1/gameCenterDetails"},
      {"UpdateGameCenterDetail", CALL(c.UpdateGameCenterDetail(ctx, "gcd1", true)), "PATCH", "/v1/gameCenterDetails/gcd1"},
      {"CreateGameCenterLeaderboard", CALL(c.CreateGameCenterLeaderboard(ctx, "gcd1", "Low", "low", "ASC")), "POST", "/v1/gameCenterLeaderboards"},
      {"CreateGameCenterAchievement", CALL(c.CreateGameCenterAchievement(ctx, "gcd1", "Second", "second", 0)), "POST", "/v1/gameCenterAchievements"},
      {"ListGameCenterLeaderboardLocalizations", CALL(c.ListGameCenterLeaderboardLocalizations(ctx, "lb1")), "GET", "/v1/gameCenterLeaderboards/lb1/localizations"},
      {"UpsertGameCenterLeaderboardLocalization", CALL(c.UpsertGameCenterLeaderboardLocalization(ctx, "lb1", "en-US", name)), "PATCH", "/v1/gameCenterLeaderboardLocalizations/lbl1"},
      {"ListGameCenterAchievementLocalizations", CALL(c.ListGameCenterAchievementLocalizations(ctx, "ach1")), "GET", "/v1/gameCenterAchievements/ach1/localizations"},
      {"UpsertGameCenterAchievementLocalization", CALL(c.UpsertGameCenterAchievementLocalization(ctx, "ach1", "fr-FR", name)), "POST", "/v1/gameCenterAchievementLocalizations"},
      {"DeleteGameCenterLeaderboardLocalization", CALL(c.DeleteGameCenterLeaderboardLocalization(ctx, "lbl1")), "DELETE", "/v1/gameCenterLeaderboardLocalizations/lbl1"},
      {"DeleteGameCenterAchievementLocalization", CALL(c.DeleteGameCenterAchievementLocalization(ctx, "achl1")), "DELETE", "/v1/gameCenterAchievementLocalizations/achl1"},
      {"DeleteGameCenterLeaderboard", CALL(c.DeleteGameCenterLeaderboard(ctx, "lb1")), "DELETE", "/v1/gameCenterLeaderboards/lb1"},
      {"DeleteGameCenterAchievement", CALL(c.DeleteGameCenterAchievement(ctx, "ach1")), "DELETE", "/v1/gameCenterAchievements/ach1"},
      {"CreateCustomProductPage", CALL(c.CreateCustomProductPage(ctx, "1", "Summer")), "POST", "/v1/appCustomProductPages"},
      {"UpdateCustomProductPage", CALL(c.UpdateCustomProductPage(ctx, "cpp1", json::Object{{"visible", true}})), "PATCH", "/v1/appCustomProductPages/cpp1"},
      {"ListCustomProductPageVersions", CALL(c.ListCustomProductPageVersions(ctx, "cpp1")), "GET", "/v1/appCustomProductPages/cpp1/appCustomProductPageVersions"},
      {"CreateCustomProductPageVersion", CALL(c.CreateCustomProductPageVersion(ctx, "cpp1", " app://x ")), "POST", "/v1/appCustomProductPageVersions"},
      {"ListCustomProductPageLocalizations", CALL(c.ListCustomProductPageLocalizations(ctx, "cppv1")), "GET", "/v1/appCustomProductPageVersions/cppv1/appCustomProductPageLocalizations"},
      {"CreateCustomProductPageLocalization", CALL(c.CreateCustomProductPageLocalization(ctx, "cppv1", "de-DE", "Hallo")), "POST", "/v1/appCustomProductPageLocalizations"},
      {"patchResource", CALL(c.patchResource(ctx, "appCustomProductPageLocalizations", "cppl1", json::Object{{"promotionalText", "Hi"}})), "PATCH", "/v1/appCustomProductPageLocalizations/cppl1"},
      {"DeleteCustomProductPageLocalization", CALL(c.DeleteCustomProductPageLocalization(ctx, "cppl1")), "DELETE", "/v1/appCustomProductPageLocalizations/cppl1"},
      {"DeleteCustomProductPage", CALL(c.DeleteCustomProductPage(ctx, "cpp1")), "DELETE", "/v1/appCustomProductPages/cpp1"},
      {"CreateAppExperiment", CALL(c.CreateAppExperiment(ctx, "1", "", "Colors", "ios", 0)), "POST", "/v2/appStoreVersionExperiments"},
      {"UpdateAppExperiment", CALL(c.UpdateAppExperiment(ctx, "exp1", name)), "PATCH", "/v2/appStoreVersionExperiments/exp1"},
      {"ListExperimentTreatments", CALL(c.ListExperimentTreatments(ctx, "exp1")), "GET", "/v2/appStoreVersionExperiments/exp1/appStoreVersionExperimentTreatments"},
      {"CreateExperimentTreatment", CALL(c.CreateExperimentTreatment(ctx, "exp1", "Red", "")), "POST", "/v1/appStoreVersionExperimentTreatments"},
      {"DeleteExperimentTreatment", CALL(c.DeleteExperimentTreatment(ctx, "trt1")), "DELETE", "/v1/appStoreVersionExperimentTreatments/trt1"},
      {"DeleteAppExperiment", CALL(c.DeleteAppExperiment(ctx, "exp1")), "DELETE", "/v2/appStoreVersionExperiments/exp1"},
  };
  expectEach(calls);
  // The calls above were judged by their paths; from here on the store itself is read. "en-us" had
  // to reach the existing "en-US" text, which went from "old" to "new".
  EXPECT_EQ(fake.Find("betaBuildLocalizations", "bbl1")->attributes.at("whatsNew"), json::Value("new"));
  // Went from "Coins" to "Coins!" in place, so the upsert did not add a second localization for
  // the same locale.
  EXPECT_EQ(fake.Find("inAppPurchaseLocalizations", "iapl1")->attributes.at("name"), json::Value("Coins!"));
  // The tester is still stored, with an empty group list instead of a missing relationship.
  EXPECT_EQ(fake.Find("betaTesters", "bt1")->relationships.at("betaGroups"), FakeASC::ToMany("betaGroups", {}));
  EXPECT_FALSE(fake.Find("appStoreVersionExperiments", "exp1").has_value());
  // Two existed for a while: achl1 from the seed and the "fr-FR" one from the upsert. Deleting
  // achl1 must leave exactly the created one.
  auto achLocs = fake.All("gameCenterAchievementLocalizations");
  ASSERT_EQ(achLocs.size(), 1u);
  EXPECT_EQ(achLocs[0].attributes.at("locale"), json::Value("fr-FR"));
  // "N" is the shared attribute object passed to the upsert, so creating sends the caller's
  // attributes along with the locale.
  EXPECT_EQ(achLocs[0].attributes.at("name"), json::Value("N"));
}

TEST_F(StatefulASC, CreatedAndChangedResourcesAreReadBack) {
  SeedCatalogue();
  // The platform is passed as "iphoneos" on purpose: the version must come back with "IOS", so the
  // client has to translate it before sending.
  auto v = client.CreateAppStoreVersion(ctx, "1", " 2.0 ", "iphoneos", "AFTER_APPROVAL");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_FALSE(v->ID.empty());
  // The answer to the creation already carries the link to the app, so a caller needs no second
  // read to get it.
  EXPECT_EQ(v->RelID("app"), "1");
  // These calls return an error that is false on success, so ASSERT_FALSE means the call worked.
  // Both act on the id the store has just handed out.
  ASSERT_FALSE(client.AttachBuildToVersion(ctx, v->ID, "b2"));
  ASSERT_FALSE(client.UpdateAppStoreVersion(ctx, v->ID, json::Object{{"copyright", "2026 Example"}}));

  auto versions = client.ListAppStoreVersionsDetailed(ctx, "1");
  ASSERT_TRUE(versions.ok()) << versions.error().message();
  // The seeded v1 and the created version. The store lists v1 first, so index 1 below is the new
  // one; the size check also guards that index.
  ASSERT_EQ(versions->Data.size(), 2u);
  const ASCResource& created = versions->Data[1];
  EXPECT_EQ(created.AttrString("platform"), "IOS");
  EXPECT_EQ(created.AttrString("copyright"), "2026 Example");
  EXPECT_EQ(created.AttrString("releaseType"), "AFTER_APPROVAL");
  // Set by the separate attach call, not by the creation, so this shows that the relationship
  // change was stored and is returned by the list.
  EXPECT_EQ(created.RelID("build"), "b2");
  // The included build appears once although two versions could name it.
  size_t builds = 0;
  // The comparison gives a bool, which adds 0 or 1 to the count.
  for (const auto& r : versions->Included) builds += r.Type == "builds";
  EXPECT_EQ(builds, 1u);
  // App 2 has no versions: an empty list is a success with zero entries, not an error.
  EXPECT_EQ(client.ListAppStoreVersions(ctx, "2")->size(), 0u);

  // No review detail yet: the first call creates, the second patches.
  EXPECT_TRUE(IsASCStatus(client.GetAppStoreVersionReviewDetail(ctx, "v1").error(), 404));
  // Success alone would not tell creating from patching. The single stored detail with the text
  // "second" does: two creations would leave two details, and a lost patch would leave "first".
  ASSERT_FALSE(client.CreateOrUpdateReviewDetail(ctx, "v1", "first"));
  ASSERT_FALSE(client.CreateOrUpdateReviewDetail(ctx, "v1", "second"));
  auto details = fake.All("appStoreReviewDetails");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].attributes.at("notes"), json::Value("second"));

  ASSERT_FALSE(client.DeletePhasedRelease(ctx, "pr1"));
  EXPECT_FALSE(fake.Find("appStoreVersionPhasedReleases", "pr1").has_value());
  // Deleting what is already gone is reported to the caller as a 404 and is not quietly taken as
  // done.
  auto again = client.DeletePhasedRelease(ctx, "pr1");
  EXPECT_TRUE(IsASCStatus(again, 404)) << again.message();
}

TEST_F(StatefulASC, ListsFilterSortAndFollowPages) {
  SeedCatalogue();
  // Combines filter, page size, order and include in one query. Two builds match app 1, so limit=1
  // splits them over two pages, and the minus sign puts the February build b2 before the January
  // build b1.
  auto recent = client.DoListAll(ctx, "/v1/builds?filter[app]=1&limit=1&sort=-uploadedDate&include=app");
  ASSERT_TRUE(recent.ok()) << recent.error().message();
  ASSERT_EQ(recent->Data.size(), 2u);
  EXPECT_EQ(recent->Data[0].ID, "b2");
  EXPECT_EQ(recent->Data[1].ID, "b1");
  // Both builds name app 1, and each sits on its own page, so the merged list must hold that app
  // once and not once per page.
  ASSERT_EQ(recent->Included.size(), 1u);
  EXPECT_EQ(recent->Included[0].ID, "1");
  // Two matches at one per page take exactly two requests; no extra one is sent to find out that
  // the list has ended.
  EXPECT_EQ(fake.Count("GET", "/v1/builds"), 2u);

  // Comma-separated filter values are alternatives. One of them matches app 2 and the other
  // matches nothing, which is no error.
  auto byBundle = client.DoListAll(ctx, "/v1/apps?filter[bundleId]=com.example.two,com.example.none");
  ASSERT_TRUE(byBundle.ok());
  ASSERT_EQ(byBundle->Data.size(), 1u);
  EXPECT_EQ(byBundle->Data[0].ID, "2");
  // Separate filters must hold together. Version v1 is both 1.0 and IOS.
  auto byVersion = client.DoListAll(ctx, "/v1/apps/1/appStoreVersions?filter[versionString]=1.0&filter[platform]=IOS");
  ASSERT_TRUE(byVersion.ok());
  EXPECT_EQ(byVersion->Data.size(), 1u);
  auto usa = client.ListAppPricePoints(ctx, "1", "usa");
  ASSERT_TRUE(usa.ok());
  EXPECT_EQ(usa->size(), 1u);
  // The territory was passed as "usa" and must go out as "USA". The whole query is compared, so
  // the page size and the order of the parameters count too.
  EXPECT_EQ(fake.Requests("GET", "/v3/apps/1/appPricePoints").back().query, "limit=200&filter[territory]=USA");
}

TEST_F(StatefulASC, PagesAreReadToTheEnd) {
  // Five apps with ids 100 to 104, so order can be checked by id after the pages are joined.
  for (int i = 0; i < 5; i++) fake.Put("apps", std::to_string(100 + i), {{"name", "App " + std::to_string(i)}});
  auto three = client.DoListAll(ctx, "/v1/apps?limit=2");
  ASSERT_TRUE(three.ok()) << three.error().message();
  ASSERT_EQ(three->Data.size(), 5u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(three->Data[static_cast<size_t>(i)].ID, std::to_string(100 + i));
  auto pages = fake.Requests("GET", "/v1/apps");
  // Five apps at two per page make pages of 2, 2 and 1.
  ASSERT_EQ(pages.size(), 3u);
  // The fake's cursor is the number of items already returned: 2 after the first page, 4 after the
  // second. The limit must be carried along on each following request.
  EXPECT_EQ(pages[1].query, "limit=2&cursor=2");
  EXPECT_EQ(pages[2].query, "limit=2&cursor=4");

  // Adds 25 more apps, for 30 in all. Requests are cleared next so that the count at the end
  // covers only the second listing.
  for (int i = 5; i < 30; i++) fake.Put("apps", std::to_string(100 + i), {});
  fake.ClearRequests();
  // Past the 25 pages a list used to stop at, as if whole.
  auto all = client.DoListAll(ctx, "/v1/apps?limit=1");
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->Data.size(), 30u);
  // One request per app at limit=1. A lower number would mean that the listing stopped early, a
  // higher one that it asked again past the end.
  EXPECT_EQ(fake.Count("GET", "/v1/apps"), 30u);
}

// A request's id never changes which remote path is asked: "/", "?", "#",
// "%" and ".." stay inside one segment and name the resource stored under
// exactly that id.
TEST_F(StatefulASC, IdsAreOnePathSegment) {
  // Gives the builds collection something to answer with, so that an id such as "../builds" which
  // climbed out of /v1/apps would meet real data there.
  fake.Put("builds", "b1", {}, {{"app", FakeASC::To("apps", "1")}});
  // Each id would change the request if pasted in raw: a slash adds a segment, "?" starts a query,
  // "#" cuts off the rest. "%2F..%2Fbuilds" looks already escaped and must be escaped again, or
  // the server would decode it into slashes. "100%" ends in a percent sign with no digits after
  // it.
  for (std::string id : {"a/b", "x?include=secret", "%2F..%2Fbuilds", "../builds", "h#frag", "sp ace", "100%"}) {
    SCOPED_TRACE(id);
    fake.Put("apps", id, {{"name", id}});
    fake.ClearRequests();
    auto app = client.GetApp(ctx, id);
    ASSERT_TRUE(app.ok()) << app.error().message();
    // The store is keyed by the plain id, so getting the same text back shows that escaping and
    // decoding cancel out exactly.
    EXPECT_EQ(app->ID, id);
    auto got = fake.Requests();
    ASSERT_EQ(got.size(), 1u);
    // The recorded path is compared in its escaped form, because a decoded path could not tell one
    // segment holding a slash from two segments.
    EXPECT_EQ(got[0].path, "/v1/apps/" + base::PathEscape(id));
    // An unescaped "x?include=secret" would leave "include=secret" here.
    EXPECT_EQ(got[0].query, "");

    fake.ClearRequests();
    (void)client.UpdateAppStoreVersion(ctx, id, json::Object{});
    // No version is stored under this id, so the result of the call is ignored; only the path it
    // asked for matters. The same holds for the review submission below.
    EXPECT_EQ(fake.Requests()[0].path, "/v1/appStoreVersions/" + base::PathEscape(id));
    fake.ClearRequests();
    (void)client.SubmitReview(ctx, id);
    EXPECT_EQ(fake.Requests()[0].path, "/v1/reviewSubmissions/" + base::PathEscape(id));
  }
}

TEST_F(StatefulASC, InjectedFailuresCountDownAndFallBack) {
  SeedCatalogue();
  // The last argument is how many matching requests fail. Once both are used up, the store answers
  // again.
  fake.Fail("GET", "/v1/apps/1", 500, FakeASC::ErrorBody(500, "INTERNAL_ERROR", "try later"), 2);
  // Each GetApp uses up exactly one of the two failures. If the client retried a 500 by itself,
  // the first call would consume both and the second would succeed.
  for (int i = 0; i < 2; i++) {
    auto r = client.GetApp(ctx, "1");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsASCStatus(r.error(), 500));
    // The message names method, path and status, followed by text from the response body, so a log
    // line alone shows which call failed and why.
    EXPECT_NE(r.error().message().find("asc GET /v1/apps/1: HTTP 500: "), std::string::npos);
    EXPECT_NE(r.error().message().find("try later"), std::string::npos);
  }
  EXPECT_TRUE(client.GetApp(ctx, "1").ok());

  // The newer price-point path is missing: the older one is read.
  fake.Fail("GET", "/v3/*", 404, "", -1);
  // Leaves just the requests of the price point call, so the two paths can be checked by position.
  fake.ClearRequests();
  // With an empty territory the list is not narrowed, and the seeded point is still the only one.
  auto points = client.ListAppPricePoints(ctx, "1", "");
  ASSERT_TRUE(points.ok()) << points.error().message();
  EXPECT_EQ(points->size(), 1u);
  auto got = fake.Requests();
  // One refused request and one fallback, in that order. The caller sees a plain success with the
  // point from the older path and no trace of the 404.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/v3/apps/1/appPricePoints");
  EXPECT_EQ(got[1].path, "/v1/apps/1/appPricePoints");

  // A 409 on creation reaches the caller with the fake's error body.
  fake.Fail("POST", "/v1/reviewSubmissionItems", 409, FakeASC::ErrorBody(409, "ENTITY_ERROR", "item exists"));
  // No count was given for this failure, and it applies once: the same call with the same
  // arguments succeeds a few lines down.
  auto dup = client.AddReviewSubmissionItem(ctx, "rs1", "v1");
  EXPECT_TRUE(IsASCStatus(dup, 409));
  EXPECT_NE(dup.message().find("item exists"), std::string::npos);
  EXPECT_FALSE(client.AddReviewSubmissionItem(ctx, "rs1", "v1"));

  // A body of the wrong type is refused as the service does.
  json::Value wrong = ascCreate("apps", nullptr, nullptr);
  // The body declares type "apps" but is posted to the builds collection. Do is used directly,
  // since it lets the test pair a path with a body that doesn't fit it.
  EXPECT_TRUE(IsASCStatus(client.Do(ctx, "POST", "/v1/builds", &wrong), 409));
}

TEST_F(StatefulASC, GateHoldsAFanOutUntilItIsAtItsWidth) {
  SeedCatalogue();
  // The width of 6 equals the number of threads started below. The two have to be changed
  // together: with fewer threads than the gate's width, it could not fill.
  fake.GateAPI("GET", "/v1/apps/*", 6, std::chrono::seconds(20));
  // Six threads may add to it at the same time, hence the atomic. The verdict is left to the main
  // thread after the joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  // Capturing by reference is sound only because every thread is joined before these locals go out
  // of scope.
  for (int i = 0; i < 6; i++)
    workers.emplace_back([&] {
      if (!client.GetApp(ctx, "1").ok()) failures++;
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  // Exactly six: all of them were held at once, and the test started no more. If the client let
  // its calls through one at a time, this would stay below six.
  EXPECT_EQ(fake.MaxInFlight("GET", "/v1/apps/*"), 6);
  // Counts API requests of any path, so only a lower bound is asked for.
  EXPECT_GE(fake.APIMaxInFlight(), 6);
  // All calls have returned by now, so a number above zero would be a request that was counted in
  // but not out.
  EXPECT_EQ(fake.APIInFlight(), 0);
}

// An uploaded package becomes a build (here: one the second listing after
// the upload shows, still processing), with its version on the linked
// pre-release version; the upload operations carry the Host header the fake
// asked for.
TEST_F(StatefulASC, UploadedPackageTurnsIntoABuildOnTheSecondLookup) {
  SeedCatalogue();
  // One build listing passes without the new build and the next one shows it. This and the
  // settings below have to be in place before UploadIPA runs.
  fake.BuildLookupsBeforeVisible = 1;
  fake.UploadedBuildState = "PROCESSING";
  // Upload pieces are at most 1000 bytes, so the 2500-byte file written below goes up as 1000,
  // 1000 and 500.
  fake.EnableBuildUploads(1000);
  // Headers the fake lists for each upload operation, which the client has to send as given. Host
  // is the telling one, as it replaces what would otherwise follow from the address.
  fake.OperationHeaders = {{"Content-Type", "application/octet-stream"}, {"Host", "upload.fake.example"}};
  std::string path = fakes::TestTempDir("state-upload") + "/App.ipa";
  {
    // O_TRUNC empties a file that is already there, so the size is exactly what is written next.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string bytes(2500, 'x');
    // write returns a signed count, so the size is cast to compare like with like. A short write
    // would change the number of pieces and is caught here.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  auto id = client.UploadIPA(ctx, "1", "3.0", "31", "ios", path);
  ASSERT_TRUE(id.ok()) << id.error().message();
  auto uploads = fake.All("buildUploads");
  ASSERT_EQ(uploads.size(), 1u);
  // The returned id is that of the upload resource, not of the build, which gets its own entry and
  // is looked up by its number below.
  EXPECT_EQ(uploads[0].id, *id);
  // Only the requests under /upload/ are looked at; ordinary API requests keep their own Host. The
  // loop alone would pass if there were none, but the count of three pieces after it rules that
  // out.
  for (const auto& r : fake.Requests())
    if (r.path.rfind("/upload/", 0) == 0) EXPECT_EQ(r.Header("Host"), "upload.fake.example");
  EXPECT_EQ(fake.ChunksAccepted(), 3);

  // Uses up the one listing that hides the build: just b1 and b2 are there, since b3 belongs to
  // app 2.
  auto first = client.ListBuildsWithIncluded(ctx, "1");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Data.size(), 2u);
  auto second = client.ListBuildsWithIncluded(ctx, "1");
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->Data.size(), 3u);
  // Points into the result held by second, so it is valid as long as that result is. The build is
  // searched for by its number, so its place in the list doesn't matter.
  const ASCResource* built = nullptr;
  for (const auto& b : second->Data)
    if (b.AttrString("version") == "31") built = &b;
  // Must be an ASSERT: the lines after it dereference the pointer.
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->AttrString("processingState"), "PROCESSING");
  EXPECT_EQ(built->RelID("app"), "1");
  // Follows the build's relationship into the included resources. Type and id are both compared,
  // as an id by itself does not say which kind of resource it names.
  const ASCResource* pre = nullptr;
  for (const auto& r : second->Included)
    if (r.Type == "preReleaseVersions" && r.ID == built->RelID("preReleaseVersion")) pre = &r;
  ASSERT_NE(pre, nullptr);
  // The two version strings given to UploadIPA end up in different places: "31" on the build
  // itself, "3.0" on the linked pre-release version.
  EXPECT_EQ(pre->AttrString("version"), "3.0");
}

}  // namespace
}  // namespace vellumar::apple

namespace vellumar::apple {
namespace {

// Runs without the fixture: the lookup is queried with a plain HTTP client, so the test owns its
// fake and has to switch on the store itself.
TEST(FakeAppLookup, AnswersTheKnownIdsOfTheCountry) {
  fakes::FakeASC fake;
  fake.EnableState();
  fake.ServeAppLookup();
  // Stored without a country and found for "us" below, whereas 222 is marked "cn". Id 333, asked
  // for later, is not stored at all.
  fake.Put("appLookup", "111", {{"artworkUrl512", "https://is1.example/111/512x512bb.jpg"}});
  fake.Put("appLookup", "222", {{"artworkUrl100", "https://is1.example/222/100x100bb.jpg"}, {"country", "cn"}});
  auto http = net::NewClient(std::chrono::seconds(10), "");
  ASSERT_TRUE(http.ok());
  // Uses EXPECT because ASSERT only works in functions that return void, and this one returns a
  // value. A failed request or an unreadable body gives a null JSON value.
  auto get = [&](const std::string& query) {
    net::ClientRequest req;
    // The query is appended as it stands, so callers escape it themselves: "%2C" below is the
    // comma between ids.
    req.url = fake.BaseURL() + "/lookup?" + query;
    auto res = http->Do(base::Context::Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? json::Parse(res->body).value_or(json::Value()) : json::Value();
  };
  // Three ids, one answer: 222 belongs to another country and 333 is unknown. Both are left out
  // without an error.
  auto us = get("id=111%2C222%2C333&country=us");
  EXPECT_EQ(us.find("resultCount")->numberOr(-1), 1);
  // The comparison is on the written JSON text. The trackId was not among the stored attributes:
  // the fake adds it from the id, as a number and not as a string.
  EXPECT_EQ(json::Write(*us.find("results")).value(),
            R"([{"artworkUrl512":"https://is1.example/111/512x512bb.jpg","trackId":111}])");
  // The country is stored as "cn" and asked for as "CN", so case must not matter.
  auto cn = get("id=222&country=CN");
  EXPECT_EQ(cn.find("results")->asArray()->size(), 1u);
  EXPECT_EQ(fake.Count("GET", "/lookup"), 2u);
}

}  // namespace
}  // namespace vellumar::apple

namespace vellumar::apple {
namespace {

// By default the listing right after an upload shows the new build, valid
// and not expired, as a build attachment expects it.
TEST_F(StatefulASC, UploadedBuildIsListedNextByDefault) {
  // Seeds a single app instead of the whole catalogue, so the list of builds starts empty and the
  // uploaded one is alone in it.
  fake.Put("apps", "1", {{"bundleId", "com.example.one"}});
  // The limit is far above the four bytes of the file, so the package goes up in one piece.
  fake.EnableBuildUploads(4096);
  std::string path = fakes::TestTempDir("state-upload-next") + "/App.ipa";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The length is given explicitly, so exactly four bytes are written and the terminating zero
    // of the literal is not.
    ASSERT_EQ(::write(fd, "PK\x03\x04", 4), 4);
    ::close(fd);
  }
  // Shows that the build seen later comes from the upload. It runs before the upload, so it does
  // not take the place of the first listing after it.
  auto before = client.ListBuildsWithIncluded(ctx, "1");
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(before->Data.empty());
  ASSERT_TRUE(client.UploadIPA(ctx, "1", "2.0", "20", "IOS", path).ok());
  auto after = client.ListBuildsWithIncluded(ctx, "1");
  ASSERT_TRUE(after.ok());
  // The first listing after the upload already has the build. In the test above, setting
  // BuildLookupsBeforeVisible to 1 delays it by one listing.
  ASSERT_EQ(after->Data.size(), 1u);
  EXPECT_EQ(after->Data[0].AttrString("version"), "20");
  EXPECT_EQ(after->Data[0].AttrString("processingState"), "VALID");
  // The first half of the pair is the value, false because the build has not expired.
  EXPECT_EQ(after->Data[0].AttrBool("expired"), std::make_pair(false, true));
  // The stored bytes are compared with the file's content, built with an explicit length, so a
  // lost or extra byte would show.
  EXPECT_EQ(fake.Uploaded("file-1"), std::string("PK\x03\x04", 4));
}

}  // namespace
}  // namespace vellumar::apple
