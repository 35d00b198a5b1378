// The release steps of the project's store sections against a fake engine:
// the requests each step sends, in order, and the bodies they carry.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "cli/commands_testutil.h"
#include "cli/release.h"
#include "cli/release_plan.h"
#include "cli/store_util.h"

namespace vellumar::cli {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

// Fixture for the step tests. Requests without a scripted reply get 200 and an empty data object,
// so a test scripts only what its step has to read back; an object created against the fallback
// comes back without an ID.
class SectionSteps : public testing::EngineCommandTest {
 protected:
  void SetUp() override {
    EngineCommandTest::SetUp();
    fake.otherwise([](const httplib::Request&) { return Reply{200, R"({"data":{}})"}; });
  }
  // Goes through the project parser, so the YAML keys and their clean-up are tested along with the
  // step. A parse error is recorded but does not stop the test.
  ProjectConfig project(const std::string& yaml) {
    auto [cfg, err] = parseProjectText("vellumar.yaml", yaml);
    EXPECT_FALSE(err) << err.message();
    return cfg;
  }
  Client client() { return newClient(fake.url(), ""); }
  // The requests from index `from` on, as "METHOD /path".
  std::vector<std::string> since(size_t from) {
    // Take from as the number of requests before the step runs; what is left is the step's own.
    // Query strings do not show: the step asks for beta-groups?refresh=1 and the expected line is
    // plain beta-groups.
    auto all = fake.lines();
    return {all.begin() + static_cast<long>(from), all.end()};
  }
  // Writes the parsed body out again, which puts the members in alphabetical order whatever order
  // the step built them in. When a route was used more than once, the latest body is the one
  // compared.
  std::string body(const std::string& methodPath) { return *json::Write(bodyOf(methodPath)); }
};

// --- review information -------------------------------------------------------

TEST_F(SectionSteps, ReviewInfoBodies) {
  // configured is checked apart from the request, because hasReviewInfoConfigured decides in the
  // dispatcher whether the step runs at all. A case that is not configured never calls the step.
  struct Case {
    const char* name;
    std::string yaml;
    bool configured;
    std::string body;  // empty: no write
  };
  const std::vector<Case> cases = {
      {"demo_required false alone", "review_info:\n  demo_required: false\n", true,
       R"({"demo_account_required":false})"},
      {"blank notes fall back to the release notes",
       "review_info:\n  notes: \"   \"\nrelease:\n  notes: \"Tap Start\"\n", true, R"({"notes":"Tap Start"})"},
      {"release notes alone configure the step", "release:\n  notes: \"Log in with the demo\"\n", true,
       R"({"notes":"Log in with the demo"})"},
      {"blank notes alone do not", "review_info:\n  notes: \"  \"\nrelease:\n  notes: \" \"\n", false, ""},
      {"every member", "review_info:\n  contact_email: a@b.c\n  contact_phone: \"+1 555\"\n"
                       "  contact_first_name: Ann\n  contact_last_name: Lee\n  demo_user: demo\n"
                       "  demo_pass: s3cret\n  demo_required: true\n  notes: Hi\n",
       true,
       R"({"contact_email":"a@b.c","contact_first_name":"Ann","contact_last_name":"Lee","contact_phone":"+1 555",)"
       R"("demo_account_name":"demo","demo_account_password":"s3cret","demo_account_required":true,"notes":"Hi"})"},
  };
  for (const auto& c : cases) {
    auto cfg = project(c.yaml);
    EXPECT_EQ(hasReviewInfoConfigured(cfg), c.configured) << c.name;
    if (!c.configured) continue;
    // The cases share one route, so the count taken here is what keeps the requests of earlier
    // cases out of the comparison.
    size_t before = fake.lines().size();
    auto r = runReleaseReviewInfo(client(), "V1", cfg);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, "review-info updated (attachments=0)") << c.name;
    EXPECT_EQ(since(before), std::vector<std::string>{"POST /api/account/versions/V1/review-detail"}) << c.name;
    EXPECT_EQ(body("POST /api/account/versions/V1/review-detail"), c.body) << c.name;
  }
  // Contact values count by length: blanks are configured and go as written.
  ProjectConfig blanks;
  // Set on a bare configuration, so the parser has no part in what happens to the two spaces.
  blanks.ReviewInfo.ContactPhone = "  ";
  ASSERT_TRUE(hasReviewInfoConfigured(blanks));
  ASSERT_TRUE(runReleaseReviewInfo(client(), "V1", blanks).ok());
  EXPECT_EQ(body("POST /api/account/versions/V1/review-detail"), R"({"contact_phone":"  "})");
}

// One project meets two replies: first the version lists both files, then the read fails. The last
// part uses a file that does not exist.
TEST_F(SectionSteps, ReviewAttachmentsSkipWhatTheVersionHolds) {
  // The project names its files by relative path, so they are made in the working directory.
  std::ofstream("login.png") << "png";
  std::ofstream("flow.pdf") << "pdf";
  fs::create_directories("docs");
  // The second path takes a detour through docs, so it can match the engine's flow.pdf only by its
  // last component. No contact field is set, hence no POST to review-detail below.
  auto cfg = project("review_info:\n  attachments: [login.png, docs/../flow.pdf]\n");
  fake.reply("GET /api/account/versions/V1/review-detail", 200,
             R"({"data":{"attachments":[{"file_name":"login.png"},{"file_name":"flow.pdf"}]}})");
  size_t before = fake.lines().size();
  auto all = runReleaseReviewInfo(client(), "V1", cfg);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(*all, "review-info updated (attachments=0)");
  EXPECT_EQ(since(before), std::vector<std::string>{"GET /api/account/versions/V1/review-detail"});

  // The read fails: every file is uploaded.
  fake.reply("GET /api/account/versions/V1/review-detail", 500, R"({"code":"X","error":"e","message":"e"})");
  before = fake.lines().size();
  auto up = runReleaseReviewInfo(client(), "V1", cfg);
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_EQ(*up, "review-info updated (attachments=2)");
  // Two files give two uploads to the same route, and the count in the text follows the uploads.
  EXPECT_EQ(since(before), (std::vector<std::string>{"GET /api/account/versions/V1/review-detail",
                                                     "POST /api/account/versions/V1/review-attachments",
                                                     "POST /api/account/versions/V1/review-attachments"}));

  // A missing file fails the step before anything of it is sent.
  auto gone = runReleaseReviewInfo(client(), "V1", project("review_info:\n  attachments: [nowhere.png]\n"));
  // The scripted read still answers 500, so nowhere.png cannot pass as already present and its
  // upload is attempted.
  EXPECT_FALSE(gone.ok());
}

// --- TestFlight -------------------------------------------------------------------

TEST_F(SectionSteps, TestFlightRequestSequences) {
  // detail is the text the step returns, requests the exact order of what it sends. Both are
  // compared in full, so an extra read fails a case as much as a missing write.
  struct Case {
    const char* name;
    std::string yaml;
    std::string groups;
    std::string detail;
    std::vector<std::string> requests;
  };
  const std::string app = "/api/account/apps/A1";
  // B7 has no scripted notes, so its read comes back without any and the notes are sent. B8 has
  // notes, and its cases turn on whether they and the group's build list agree with the project.
  const std::vector<Case> cases = {
      {"notes only, no group", "build: \"B7\"\ntestflight:\n  whats_new: Try it\n", R"({"data":[]})",
       "testflight beta-notes",
       {"GET " + app + "/builds/B7/beta-notes", "PUT " + app + "/builds/B7/beta-notes", "GET " + app + "/beta-groups"}},
      // A re-run finds the notes and the build in its group: nothing is sent.
      {"notes and group in place", "build: \"B8\"\ntestflight:\n  whats_new: \"Try it \"\n  groups: [QA]\n",
       R"({"data":[{"id":"G1","name":"QA","distributed_build_ids":["B0","B8"]}]})",
       "testflight already in place (beta-notes, group:G1)",
       {"GET " + app + "/builds/B8/beta-notes", "GET " + app + "/beta-groups"}},
      {"group in place, notes changed", "build: \"B8\"\ntestflight:\n  whats_new: Try this\n  groups: [QA]\n",
       R"({"data":[{"id":"G1","name":"QA","distributed_build_ids":["B8"]}]})",
       "testflight beta-notes; already in place: group:G1",
       {"GET " + app + "/builds/B8/beta-notes", "PUT " + app + "/builds/B8/beta-notes", "GET " + app + "/beta-groups"}},
      {"first group of the engine", "build: \"B7\"\n", R"({"data":[{"id":"G1","name":"QA"},{"id":"G2"}]})",
       "testflight group:G1", {"GET " + app + "/beta-groups", "POST " + app + "/beta-groups/G1/distribute"}},
      {"configured group by name in other case", "build: \"B7\"\ntestflight:\n  groups: [\"  external testers \"]\n",
       R"({"data":[{"id":"G1","name":"QA"},{"id":"G2","name":"External Testers"}]})", "testflight group:G2",
       {"GET " + app + "/beta-groups", "POST " + app + "/beta-groups/G2/distribute"}},
      {"beta submit alone", "build: \"B7\"\ntestflight:\n  submit_beta: true\n", R"({"data":[]})",
       "testflight beta-submit", {"GET " + app + "/beta-groups", "POST " + app + "/builds/B7/beta-submit"}},
      {"nothing to do", "build: \"B7\"\n", R"({"data":[]})", "skipped (no beta group)",
       {"GET " + app + "/beta-groups"}},
  };
  // No case sets a locale, so en-US is the entry compared. "Try it" equals the project's "Try it "
  // once trimmed, but not "Try this".
  fake.reply("GET " + app + "/builds/B8/beta-notes", 200,
             R"({"data":{"build_id":"B8","notes":{"en-US":"Try it","de-DE":"Probier es"}}})");
  for (const auto& c : cases) {
    // A new reply for the same route takes the place of the former one, so each case sees its own
    // groups.
    fake.reply("GET " + app + "/beta-groups", 200, c.groups);
    size_t before = fake.lines().size();
    // The empty state leaves the choice of the build to the project's number.
    auto r = runReleaseTestFlight(client(), "A1", project(c.yaml), releaseState{});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.detail) << c.name;
    EXPECT_EQ(since(before), c.requests) << c.name;
  }
  EXPECT_EQ(body("PUT " + app + "/builds/B7/beta-notes"), R"({"locale":"en-US","whats_new":"Try it"})");
  EXPECT_EQ(body("POST " + app + "/beta-groups/G2/distribute"), R"({"build_id":"B7"})");
  EXPECT_EQ(body("POST " + app + "/builds/B7/beta-submit"), "{}");

  // The checkpoint's build wins over the project's number when it stands
  // for that number; a checkpoint build of another (or of no recorded)
  // number is stale and the project's wins. Without either the app's first
  // build is taken, and with no build at all nothing is sent.
  releaseState st;
  st.BuildID = "UP1";
  // This equals the project's build "7" in the next call, so UP1 is sent. Once the number is
  // cleared, the project's B7 wins over UP1; a project without a build then gets UP1 again.
  st.BuildNumber = "7";
  fake.reply("GET " + app + "/beta-groups", 200, R"({"data":[{"id":"G1"}]})");
  auto fromState = runReleaseTestFlight(client(), "A1", project("build: \"7\"\n"), st);
  ASSERT_TRUE(fromState.ok());
  EXPECT_EQ(body("POST " + app + "/beta-groups/G1/distribute"), R"({"build_id":"UP1"})");
  st.BuildNumber.clear();
  ASSERT_TRUE(runReleaseTestFlight(client(), "A1", project("build: \"B7\"\n"), st).ok());
  EXPECT_EQ(body("POST " + app + "/beta-groups/G1/distribute"), R"({"build_id":"B7"})");
  ASSERT_TRUE(runReleaseTestFlight(client(), "A1", project(""), st).ok());
  EXPECT_EQ(body("POST " + app + "/beta-groups/G1/distribute"), R"({"build_id":"UP1"})");
  // Neither the state nor the project names a build here, so this list is the last source. The
  // single GET expected below shows that the step stops before reading the groups.
  fake.reply("GET " + app + "/builds", 200, R"({"data":[]})");
  size_t before = fake.lines().size();
  auto none = runReleaseTestFlight(client(), "A1", project("primary_locale: de-DE\n"), releaseState{});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "skipped (no build_id)");
  EXPECT_EQ(since(before), std::vector<std::string>{"GET " + app + "/builds"});
}

// QA exists and Nobody does not. The notes go out first, but G1 must not get the build, because
// the names are resolved before the first distribution.
TEST_F(SectionSteps, TestFlightMissingGroupIsNotFoundAfterTheNotes) {
  fake.reply("GET /api/account/apps/A1/beta-groups", 200, R"({"data":[{"id":"G1","name":"QA"}]})");
  auto cfg = project("build: \"B7\"\nprimary_locale: ja\ntestflight:\n  whats_new: New\n  groups: [QA, Nobody]\n");
  auto r = runReleaseTestFlight(client(), "A1", cfg, releaseState{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ExitCode(r.error()), 3);
  EXPECT_EQ(r.error().message(), "未找到 TestFlight 分组 \"Nobody\"");
  EXPECT_EQ(count("PUT /api/account/apps/A1/builds/B7/beta-notes"), 1);
  // The section names no locale, so the project's primary one, ja, is used.
  EXPECT_EQ(body("PUT /api/account/apps/A1/builds/B7/beta-notes"), R"({"locale":"ja","whats_new":"New"})");
  EXPECT_EQ(count("POST /api/account/apps/A1/beta-groups/G1/distribute"), 0);
}

// --- Game Center -----------------------------------------------------------------

TEST_F(SectionSteps, GameCenterMatchesByReferenceAndFillsDefaults) {
  const std::string gc = "/api/account/apps/A1/game-center";
  // L1 is called "old" here, so the project's "Top Score" can find it only by reference: the
  // derived top_score equals TOP_SCORE apart from letter case. The member extra is one the step
  // does not know.
  fake.reply("GET " + gc, 200,
             R"({"data":{"enabled":true,"leaderboards":[{"id":"L1","reference":"TOP_SCORE","name":"old",)"
             R"("sort_order":"SMALLER_IS_BETTER","extra":1}],"achievements":[{"id":"H1","reference":"first","points":25}]}})");
  // This reply supplies the IDs for the localizations. L2 is new in it, while ghost_board and
  // second_win are absent.
  fake.reply("PUT " + gc, 200,
             R"({"data":{"leaderboards":[{"id":"L1","reference":"TOP_SCORE"},{"id":"L2","reference":"speed"}],)"
             R"("achievements":[{"id":"H1","reference":"first"}]}})");
  // The leaderboards give no reference, so each is derived from the name. The first achievement
  // sets no points and the second sets -3, which counts as not set.
  auto cfg = project(
      "game_center:\n"
      "  leaderboards:\n"
      "    - name: Top Score\n"
      "      localizations:\n"
      "        - locale: en-US\n          name: Top\n          formatter_suffix: pts\n"
      "    - name: Speed\n"
      "      localizations:\n"
      "        - locale: en-US\n          name: Fast\n"
      "    - name: Ghost Board\n"
      "      localizations:\n"
      "        - locale: en-US\n          name: Nobody\n"
      "  achievements:\n"
      "    - name: First\n      reference: first\n"
      "    - name: Second Win\n      points: -3\n");
  size_t before = fake.lines().size();
  auto r = runReleaseGameCenter(client(), "A1", cfg);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The ghost leaderboard is included in the 3, since the text counts configured entries.
  EXPECT_EQ(*r, "gamecenter synced (leaderboards=3, achievements=2)");
  // The ghost leaderboard got no ID back: its localizations are passed over.
  EXPECT_EQ(since(before), (std::vector<std::string>{"GET " + gc, "PUT " + gc,
                                                     "PUT " + gc + "/leaderboards/L1/localizations",
                                                     "PUT " + gc + "/leaderboards/L2/localizations"}));
  // What the merge must keep shows in L1: extra, the ID, the reference in capitals and the old
  // sort order, with only the name changed. First keeps its 25 points, and Second Win gets the 10
  // of a new achievement. Both new leaderboards get the default order.
  EXPECT_EQ(body("PUT " + gc),
            R"({"achievements":[{"id":"H1","name":"First","points":25,"reference":"first"},)"
            R"({"name":"Second Win","points":10,"reference":"second_win"}],"enabled":true,)"
            R"("leaderboards":[{"extra":1,"id":"L1","name":"Top Score","reference":"TOP_SCORE","sort_order":"SMALLER_IS_BETTER"},)"
            R"({"name":"Speed","reference":"speed","sort_order":"LARGER_IS_BETTER"},)"
            R"({"name":"Ghost Board","reference":"ghost_board","sort_order":"LARGER_IS_BETTER"}]})");
  EXPECT_EQ(body("PUT " + gc + "/leaderboards/L1/localizations"),
            R"({"formatter_suffix":"pts","locale":"en-US","name":"Top"})");

  // enabled: false alone sends neither list.
  auto off = runReleaseGameCenter(client(), "A1", project("game_center:\n  enabled: false\n"));
  ASSERT_TRUE(off.ok());
  // The engine still lists a leaderboard and an achievement at this point. Neither is echoed,
  // because a list is merged only when the project has entries for it.
  EXPECT_EQ(body("PUT " + gc), R"({"enabled":false})");
}

// --- in-app purchases ------------------------------------------------------------

TEST_F(SectionSteps, PurchasesCreatedWithoutAPriceGetTheDefault) {
  const std::string app = "/api/account/apps/A1";
  fake.reply("GET " + app + "/subscription-groups", 200, R"({"data":[{"id":"S1","reference_name":"Premium"}]})");
  // The product ID in capitals has to match com.shop.coins. Its screenshot is a non-empty object,
  // so the configured shot.png is not uploaded in the first run.
  fake.reply("GET " + app + "/iaps", 200,
             R"({"data":[{"id":"I1","product_id":"COM.SHOP.COINS","review_screenshot":{"id":"rs"}}]})");
  int made = 0;
  // Each creation gets the next ID, N1 then N2, so the later routes tell the two purchases apart.
  // The counter also shows at the end whether the second run created anything.
  fake.on("POST " + app + "/iaps", [&made](const httplib::Request&) {
    return Reply{200, "{\"data\":{\"id\":\"N" + std::to_string(++made) + "\"}}"};
  });
  std::ofstream("shot.png") << "png";
  auto cfg = project(
      "iap:\n"
      "  subscription_groups: [premium, Family]\n"
      "  products:\n"
      "    - product_id: com.shop.coins\n      screenshot: shot.png\n"
      "    - product_id: com.shop.free\n"
      "    - product_id: com.shop.gems\n      price: \"2.99\"\n      display_name: Gems\n"
      "      localizations:\n        - locale: en-US\n          name: Gems\n");
  size_t before = fake.lines().size();
  auto r = runReleaseIAP(client(), "A1", cfg);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "iap synced (created=2, reused=1)");
  // I1 gets no request of its own: it has no price or localizations configured and holds a
  // screenshot. N1 gets no price write either, since its default went with the creation. N2 gets
  // both its price and its localizations.
  EXPECT_EQ(since(before),
            (std::vector<std::string>{"GET " + app + "/subscription-groups", "POST " + app + "/subscription-groups",
                                      "GET " + app + "/iaps", "POST " + app + "/iaps", "POST " + app + "/iaps",
                                      "PUT " + app + "/iaps/N2/price", "PUT " + app + "/iaps/N2/localizations"}));
  EXPECT_EQ(body("POST " + app + "/subscription-groups"), R"({"reference_name":"Family"})");
  auto reqs = fakeRequests();
  std::vector<std::string> creates;
  // body() shows one body per route, so the two creations are picked out of the whole request log,
  // in the order they were sent.
  for (const auto& q : reqs) {
    if (q.method == "POST" && q.path == app + "/iaps") creates.push_back(q.body);
  }
  ASSERT_EQ(creates.size(), 2u);
  // Nothing but the product ID was configured: it fills both names, and price, territory and type
  // take their defaults.
  EXPECT_EQ(*json::Write(*json::Parse(creates[0])),
            R"({"description":"","display_name":"com.shop.free","price_point":"0.99","product_id":"com.shop.free",)"
            R"("reference_name":"com.shop.free","territory":"USA","type":"CONSUMABLE"})");
  // The display name Gems also serves as the reference name, since none is given.
  EXPECT_EQ(*json::Write(*json::Parse(creates[1])),
            R"({"description":"","display_name":"Gems","price_point":"2.99","product_id":"com.shop.gems",)"
            R"("reference_name":"Gems","territory":"USA","type":"CONSUMABLE"})");
  EXPECT_EQ(body("PUT " + app + "/iaps/N2/price"), R"({"base_territory":"USA","price_point":"2.99","territory":"USA"})");
  EXPECT_EQ(body("PUT " + app + "/iaps/N2/localizations"),
            R"({"localizations":[{"description":"","locale":"en-US","name":"Gems"}]})");

  // Run again over what the engine now holds: nothing is created.
  fake.reply("GET " + app + "/subscription-groups", 200,
             R"({"data":[{"reference_name":"Premium"},{"reference_name":"family"}]})");
  // None of the three entries has a review_screenshot, which is the one difference that matters to
  // I1 in this run.
  fake.reply("GET " + app + "/iaps", 200,
             R"({"data":[{"id":"I1","product_id":"com.shop.coins"},{"id":"N1","product_id":"com.shop.free"},)"
             R"({"id":"N2","product_id":"com.shop.gems"}]})");
  auto again = runReleaseIAP(client(), "A1", cfg);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "iap synced (created=0, reused=3)");
  // The counter still stands at 2, both from the first run.
  EXPECT_EQ(made, 2);
  // This time the coins have no review screenshot yet: it is uploaded.
  EXPECT_EQ(count("POST " + app + "/iaps/I1/screenshot"), 1);
}

// The engine holds com.old, which matches COM.OLD, so 3 of the 4 products are new. The text names
// the default price only for those without one: com.c has 1.99 and is left out, and com.b keeps
// its own territory, JPN.
TEST_F(SectionSteps, DryRunNamesTheDefaultPriceOfNewPurchases) {
  auto cfg = project("iap:\n  products:\n    - product_id: com.a\n    - product_id: com.b\n      territory: JPN\n"
                     "    - product_id: com.c\n      price: \"1.99\"\n    - product_id: COM.OLD\n");
  DryRunContext ctx;
  // The context is filled by hand, so the plan works from this list of purchases instead of one
  // read from the engine.
  ctx.engineOK = true;
  ctx.appID = "A1";
  ctx.iaps = *json::Parse(R"([{"product_id":"com.old"}])")->asArray();
  auto p = planDryRunStep(ctx, "iap", {"iap"}, cfg, "", releaseState{});
  EXPECT_EQ(p.Action, "create");
  EXPECT_EQ(p.Detail, "would create 3 IAP(s) and sync 4 total; default price: com.a 0.99 USA, com.b 0.99 JPN");
}

// --- pricing and privacy ------------------------------------------------------------

TEST_F(SectionSteps, PricingAndPrivacyBodies) {
  const std::string app = "/api/account/apps/A1";
  // requests shows which of the two calls went out, bodies what they carried. The first two cases
  // set no availability field, so only the price call may appear.
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> requests;
    std::vector<std::pair<std::string, std::string>> bodies;
  };
  // In the last case price_point "2" beats price "1", and available: false has to reach the body
  // although it is false.
  const std::vector<Case> cases = {
      {"price alone", "pricing:\n  price: \"4.99\"\n", {"PUT " + app + "/price"},
       {{"PUT " + app + "/price", R"({"price_point":"4.99"})"}}},
      {"territory alone sets the base", "pricing:\n  territory: CHN\n", {"PUT " + app + "/price"},
       {{"PUT " + app + "/price", R"({"base_territory":"CHN"})"}}},
      {"price point wins, availability too",
       "pricing:\n  price: \"1\"\n  price_point: \"2\"\n  currency: EUR\n  available: false\n"
       "  territories: [USA, JPN]\n  release_date: \"2027-01-01\"\n",
       {"PUT " + app + "/price", "PUT " + app + "/availability"},
       {{"PUT " + app + "/price", R"({"currency":"EUR","price_point":"2"})"},
        {"PUT " + app + "/availability",
         R"({"available":false,"release_date":"2027-01-01","territories":["USA","JPN"]})"}}},
  };
  for (const auto& c : cases) {
    size_t before = fake.lines().size();
    auto r = runReleasePricing(client(), "A1", project(c.yaml));
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, "pricing updated");
    EXPECT_EQ(since(before), c.requests) << c.name;
    for (const auto& [mp, b] : c.bodies) EXPECT_EQ(body(mp), b) << c.name;
  }

  size_t before = fake.lines().size();
  // tracking and publish are both set to false, which is not the same as leaving them out: the
  // first is sent, the second leads to unpublish.
  auto p = runReleasePrivacy(client(), "A1",
                             project("privacy:\n  tracking: false\n  publish: false\n  items:\n"
                                     "    - category: EMAIL_ADDRESS\n      purposes: [APP_FUNCTIONALITY]\n"
                                     "      linked_to_user: true\n    - category: CRASH_DATA\n"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, "privacy updated");
  // The usages have to come before the change of publication.
  EXPECT_EQ(since(before),
            (std::vector<std::string>{"PUT " + app + "/data-usages", "POST " + app + "/privacy/unpublish"}));
  // collected is not set and so is absent. CRASH_DATA names only its category: its purposes go as
  // null and both flags as false.
  EXPECT_EQ(body("PUT " + app + "/data-usages"),
            R"({"items":[{"category":"EMAIL_ADDRESS","linked_to_user":true,"purposes":["APP_FUNCTIONALITY"],)"
            R"("used_for_tracking":false},{"category":"CRASH_DATA","linked_to_user":false,"purposes":null,)"
            R"("used_for_tracking":false}],"tracking":false})");
  EXPECT_EQ(body("POST " + app + "/privacy/unpublish"), "{}");
}

// --- custom product pages -----------------------------------------------------------

TEST_F(SectionSteps, CustomPagesReuseCreateAndPlace) {
  // The three pages take three ways: SUMMER matches the engine's Summer and is reused, Winter is
  // made from version 2.0, and Spring is created plainly.
  const std::string app = "/api/account/apps/A1";
  fake.reply("GET " + app + "/custom-pages", 200, R"({"data":[{"id":"P1","name":"Summer"}]})");
  fake.reply("GET " + app + "/versions", 200, R"({"data":[{"id":"V9","version_string":"2.0"}]})");
  fake.reply("POST " + app + "/custom-pages/from-version", 200, R"({"data":{"id":"P2"}})");
  fake.reply("POST " + app + "/custom-pages", 200, R"({"data":{"id":"P3"}})");
  // EN-us has to count as the project's en-US, so that localization is patched, while fr-FR is
  // created.
  fake.reply("GET " + app + "/custom-pages/P1/localizations", 200, R"({"data":[{"id":"L1","locale":"EN-us"}]})");
  for (const char* f : {"h.png", "s1.png", "s2.png", "p.mp4", "proj.png"}) std::ofstream(f) << "x";
  auto cfg = project(
      "version: \"3.0\"\n"
      "assets:\n  header: proj.png\n"
      "custom_pages:\n"
      "  - name: SUMMER\n"
      "    localizations:\n"
      "      - locale: en-US\n        promotional_text: Hot\n      - locale: fr-FR\n"
      "  - name: Winter\n    from_version: \"2.0\"\n    deep_link: app://w\n    screenshots: [s1.png, s2.png]\n"
      "    previews: [p.mp4]\n"
      "  - name: Spring\n    deep_link: app://s\n    visible: true\n");
  size_t before = fake.lines().size();
  auto r = runReleaseCustomPages(client(), "A1", "V1", cfg);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Four files in three placements: proj.png for the first page, then s1.png and s2.png together,
  // then p.mp4.
  EXPECT_EQ(*r, "custom-pages synced (created=2, reused=1, assets=4)");
  // The versions are read only once Winter needs one, after the first page is finished. Winter's
  // screenshots and previews are separate placements, and Spring, having no files, gets none.
  EXPECT_EQ(since(before),
            (std::vector<std::string>{"GET " + app + "/custom-pages",
                                      "GET " + app + "/custom-pages/P1/localizations",
                                      "PATCH " + app + "/custom-pages/P1/localizations/L1",
                                      "POST " + app + "/custom-pages/P1/localizations",
                                      "POST " + app + "/assets/place",  // the project header, first page only
                                      "GET " + app + "/versions",
                                      "POST " + app + "/custom-pages/from-version",
                                      "POST " + app + "/assets/place",
                                      "POST " + app + "/assets/place",
                                      "POST " + app + "/custom-pages"}));
  EXPECT_EQ(body("PATCH " + app + "/custom-pages/P1/localizations/L1"), R"({"promotional_text":"Hot"})");
  // A localization without text is created with an empty one rather than without the member.
  EXPECT_EQ(body("POST " + app + "/custom-pages/P1/localizations"), R"({"locale":"fr-FR","promotional_text":""})");
  // "2.0" is no ID, so it was looked up in the version list and became V9.
  EXPECT_EQ(body("POST " + app + "/custom-pages/from-version"),
            R"({"deep_link":"app://w","from_version_id":"V9","locale":"","name":"Winter","notes":"","url":""})");
  // Spring sets a deep link, yet the body has none: it is sent only when a page is made from a
  // version.
  EXPECT_EQ(body("POST " + app + "/custom-pages"),
            R"({"locale":"","name":"Spring","notes":"","url":"","visible":true})");
  // SUMMER sets no field of the page itself, only localizations, so the page is not patched.
  EXPECT_EQ(count("PATCH " + app + "/custom-pages/P1"), 0);

  // "current" names the release's version; without one it goes as it is.
  fake.reply("GET " + app + "/custom-pages", 200, R"({"data":[]})");
  auto cur = project("custom_pages:\n  - name: Now\n    from_version: current\n");
  // The engine lists only "2.0", so "current" matches no entry and the ID given to the step is
  // used.
  ASSERT_TRUE(runReleaseCustomPages(client(), "A1", "V1", cur).ok());
  EXPECT_EQ(bodyOf("POST " + app + "/custom-pages/from-version").find("from_version_id")->stringOr(""), "V1");
  ASSERT_TRUE(runReleaseCustomPages(client(), "A1", "", cur).ok());
  EXPECT_EQ(bodyOf("POST " + app + "/custom-pages/from-version").find("from_version_id")->stringOr(""), "current");
}

// The page has a header that would be placed next. Localizations are written before assets, so the
// refused locale must end the step with no placement sent.
TEST_F(SectionSteps, CustomPageWithABlankLocaleFailsBeforeItsAssets) {
  const std::string app = "/api/account/apps/A1";
  fake.reply("GET " + app + "/custom-pages", 200, R"({"data":[]})");
  fake.reply("POST " + app + "/custom-pages", 200, R"({"data":{"id":"P3"}})");
  fake.reply("GET " + app + "/custom-pages/P3/localizations", 200, R"({"data":[]})");
  fake.reply("POST " + app + "/custom-pages/P3/localizations", 400,
             R"({"code":"BAD_REQUEST","error":"locale is required","message":"locale is required"})");
  std::ofstream("h.png") << "x";
  // The project file drops such an entry; a configuration made otherwise
  // still reaches the engine, which refuses it.
  auto cfg = project("custom_pages:\n  - name: X\n    header: h.png\n");
  // A single space matches no localization of the page, so the step tries to create it and gets
  // the 400.
  cfg.CustomPages[0].Localizations.push_back(CustomPageLocConfig{" ", "P", "", {}, {}, {}});
  auto r = runReleaseCustomPages(client(), "A1", "", cfg);
  ASSERT_FALSE(r.ok());
  // The engine's own message reaches the caller unchanged.
  EXPECT_EQ(r.error().message(), "locale is required");
  EXPECT_EQ(count("POST " + app + "/assets/place"), 0);
}

// --- through the driver ----------------------------------------------------------------

TEST_F(SectionSteps, DriverResolvesTheTargetAndSkipsWhatIsNotConfigured) {
  // Runs the whole command on a project file in the working directory. Of the five steps only
  // review-info and pricing have a section; gamecenter and privacy have none, and testflight is
  // switched off.
  std::ofstream("vellumar.yaml") << "bundle_id: com.example.shop\nversion: \"2.1\"\n"
                                    "review_info:\n  notes: Hello\n"
                                    "pricing:\n  price: \"0.99\"\n"
                                    "release:\n  steps: [review-info, gamecenter, pricing, privacy, testflight]\n"
                                    "  testflight: false\n";
  // The project gives a bundle ID and a version string, not IDs. These two replies let the driver
  // turn them into A1 and V1.
  fake.reply("GET /api/account/apps", 200, R"({"data":[{"id":"A1","bundle_id":"com.example.shop"}]})");
  fake.reply("GET /api/account/apps/A1/versions", 200, R"({"data":[{"id":"V1","version_string":"2.1"}]})");
  auto r = run({"--json", "release"});
  ASSERT_FALSE(r.err) << r.err.message() << r.out;
  // Read back from disk, so this checks what a later run would find, including the IDs resolved on
  // the way.
  auto st = loadReleaseState(".vellumar/release-state.json");
  EXPECT_EQ(st.VersionID, "V1");
  EXPECT_EQ(st.AppID, "A1");
  EXPECT_EQ(st.Steps["review-info"].Detail, "review-info updated (attachments=0)");
  EXPECT_EQ(st.Steps["gamecenter"].Detail, "skipped (not configured)");
  EXPECT_EQ(st.Steps["pricing"].Detail, "pricing updated");
  EXPECT_EQ(st.Steps["privacy"].Detail, "skipped (not configured)");
  // The step reports a bare "skipped" here, because it was switched off rather than left without a
  // section.
  EXPECT_EQ(st.Steps["testflight"].Detail, "skipped");
  EXPECT_EQ(body("POST /api/account/versions/V1/review-detail"), R"({"notes":"Hello"})");

  // An engine failure mid-step fails it with the engine's code; the next
  // run resumes there.
  fake.reply("PUT /api/account/apps/A1/price", 502,
             R"({"code":"UPSTREAM_ERROR","error":"apple down","message":"apple down"})");
  // Pricing was done in the first run; --from makes it run again, now against the failing route.
  auto failed = run({"--json", "release", "--from", "pricing"});
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(loadReleaseState(".vellumar/release-state.json").Steps["pricing"].Status, "failed");
  fake.reply("PUT /api/account/apps/A1/price", 200, R"({"data":{}})");
  // No --from this time: the stored state leads the run back to the failed step, whose status must
  // turn to done.
  auto resumed = run({"--json", "release"});
  ASSERT_FALSE(resumed.err) << resumed.err.message();
  EXPECT_EQ(loadReleaseState(".vellumar/release-state.json").Steps["pricing"].Status, "done");
}

}  // namespace
}  // namespace vellumar::cli

namespace vellumar::cli {
namespace {

// Only a look-up that answered "not there" may lead to a creation: an
// answer that cannot be read, or no answer at all, fails the step.
TEST_F(SectionSteps, AppAndVersionLookupsThatDoNotAnswerCreateNothing) {
  std::ofstream("vellumar.yaml") << "bundle_id: com.example.shop\nsku: SHOP1\nversion: \"3.0\"\n"
                                    "release:\n  steps: [app, version]\n";
  // The first case leaves versions empty, as the run already fails on the list of apps.
  struct Case {
    const char* name;
    std::string apps, versions;
  };
  // Both replies have status 200 but data of the wrong kind, an object and a string where a list
  // belongs. Read leniently they would pass for empty lists, and the run would go on to create
  // what it did not find.
  const std::vector<Case> cases = {
      {"apps list is no list", R"({"data":{"apps":[]}})", ""},
      {"versions list is no list", R"({"data":[{"id":"A1","bundle_id":"com.example.shop"}]})",
       R"({"data":"soon"})"},
  };
  for (const auto& c : cases) {
    fake.reply("GET /api/account/apps", 200, c.apps);
    fake.reply("GET /api/account/apps/A1/versions", 200, c.versions);
    // Removes the stored state, so that no case continues from what an earlier one recorded.
    fs::remove_all(".vellumar");
    auto r = run({"release"});
    EXPECT_TRUE(r.err) << c.name;
    // The count covers the whole test so far, so a creation in one case also fails the cases after
    // it.
    EXPECT_EQ(count("POST /api/account/apps"), 0) << c.name;
    EXPECT_EQ(count("POST /api/account/apps/A1/versions"), 0) << c.name;
  }
  // The engine stopped: a transport failure, exit 9, and nothing made.
  std::ofstream("vellumar.yaml") << "bundle_id: com.example.shop\nsku: SHOP1\nversion: \"3.0\"\n"
                                    "engine: http://127.0.0.1:" << testing::freePort() << "\nrelease:\n  steps: [app]\n";
  fs::remove_all(".vellumar");
  // This run calls cli::Run directly instead of the fixture's helper, so the options are reset and
  // the output captured by hand. The engine address then comes from the project file, which names
  // a port nobody listens on.
  opts = Options{};
  CaptureIO io;
  auto err = cli::Run({"release"});
  EXPECT_EQ(ExitCode(err), 9) << err.message();
  // The failure has to be recorded even though no reply came at all.
  EXPECT_EQ(loadReleaseState(".vellumar/release-state.json").Steps["app"].Status, "failed");
}

}  // namespace
}  // namespace vellumar::cli
