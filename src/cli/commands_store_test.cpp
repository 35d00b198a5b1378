// What each store-management command line sends to the engine.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "cli/commands.h"
#include "cli/commands_testutil.h"

namespace vellumar::cli {
namespace {

using testing::Reply;

// One row of a request table, pairing a command line with the request it must end with. Rows are
// filled by position, and request and body are both strings, so swapping those two fields would
// still compile while giving the existing rows the wrong meaning.
struct RequestCase {
  // Holds the words after the program name, one element per argument. "f 1" is therefore a single
  // id containing a space, and "" is a real but empty value, which several commands treat
  // differently from a flag that was left out.
  Args argv;
  // Written in its percent-encoded form, because the comparison is made on the raw target. The
  // channel "c/1" must appear as c%2F1, so that its slash does not split the path into another
  // segment, and the password "a&b" must appear as a%26b, so that it does not start a second query
  // parameter.
  std::string request;  // "METHOD /path?query" as sent
  // Since empty turns the check off, a row cannot use it to demand that no body was sent. A row
  // that expects an empty JSON object has to say {} explicitly, as "udid new" does.
  std::string body;     // expected JSON body; empty: not looked at
};

// Fixture for the tests below. The base class supplies run() and the recording fake engine, and
// this class adds a catch-all reply and the table runner. The fake keeps its requests for the
// whole test, so code that runs several commands has to compare counts or look at the end of the
// list to tell one command's traffic from another's.
class StoreCommands : public testing::EngineCommandTest {
 protected:
  // googletest calls this before each test, on a fresh fixture object, so the fallback reply has
  // to be installed here to be in place for all of them.
  void SetUp() override {
    EngineCommandTest::SetUp();
    // The handler ignores the request and reports success with an empty data object. That lets a
    // table name any path without registering it, but it also means these tests pin down what is
    // sent and not how a filled reply is shown.
    fake.otherwise([](const httplib::Request&) { return Reply{200, R"({"data":{}})"}; });
  }
  // Runs the rows in order against the same fake and checks the newest request after each one. A
  // fatal ASSERT returns from this helper and so skips the remaining rows, while a failed EXPECT
  // lets the next row run. The tests make this call their last statement, so nothing after it
  // depends on the table having finished.
  void expectRequests(const std::vector<RequestCase>& cases) {
    for (const auto& c : cases) {
      // Serves purely as a label in failure messages. Joining with spaces loses the argument
      // boundaries, so "f 1" looks like two words and an empty argument shows up as a doubled or
      // trailing space.
      std::string line = base::Join(c.argv, " ");
      // Taken before the command runs, because requests from earlier rows are still in the list.
      // Without this count, a command that sent nothing would be judged against the previous row's
      // request.
      size_t before = fake.requests().size();
      auto r = run(c.argv);
      // Fatal, because the request left behind by a failed command says little about the row. The
      // joined line and the error text identify which row broke.
      ASSERT_FALSE(r.err) << line << ": " << r.err.message();
      // Held in a local because the reference taken from it below must stay valid until the row is
      // done, even if requests() returns a temporary.
      auto all = fake.requests();
      // Must come before back(), which is undefined on an empty vector. The test is for more
      // requests than before, not for exactly one more, so a command that makes several calls
      // passes here.
      ASSERT_GT(all.size(), before) << line;
      // The final request is the one compared. Any earlier request made by the same command goes
      // unchecked, so a row describes how a command ends rather than its full traffic.
      const auto& last = all.back();
      // An exact text match, so the order of query parameters counts: the ratings row needs
      // rating=5 before territory=USA. It is not fatal, so a wrong path still lets the body be
      // checked and both differences be reported.
      EXPECT_EQ(last.method + " " + last.target, c.request) << line;
      if (!c.body.empty()) {
        // The sent and the expected text go through the same parser and writer, so spacing in the
        // table does not matter. Value types still do: points must be the number 10, while
        // build_number must be the string "7".
        auto got = json::Parse(last.body);
        auto want = json::Parse(c.body);
        // Checks the table's own JSON first, so a typo in a row is reported as such and not as a
        // fault in the command. Both ok() checks have to come before the dereferences in the
        // comparison.
        ASSERT_TRUE(want.ok()) << c.body;
        ASSERT_TRUE(got.ok()) << line << ": " << last.body;
        // Compares the rewritten text rather than the parsed values, so a mismatch prints both
        // documents in readable form.
        EXPECT_EQ(*json::Write(*got), *json::Write(*want)) << line;
      }
    }
  }
};

// Several of these commands read or write depending on which flags are present, not on their
// values. "settings network" alone is a GET, yet adding --proxy with an empty string is a PUT that
// sends an empty proxy. Code that tested the value for emptiness instead of asking whether the
// flag was given would break that row.
TEST_F(StoreCommands, FileDeviceAndSettingsRequests) {
  // Optional fields of "push send" go out as empty strings instead of being left out. Exporting a
  // private key sends the password even when it is empty, whereas exporting a public key has no
  // password field. The --export-pub row puts the flag before the file id, so flags and positional
  // arguments must be accepted in either order.
  expectRequests({
      {{"files", "list"}, "GET /api/files", ""},
      {{"files", "delete", "f 1", "--yes"}, "DELETE /api/files/f%201", ""},
      {{"push", "channels"}, "GET /api/account/push/channels", ""},
      {{"push", "send", "--channel", "c/1"}, "POST /api/account/push/channels/c%2F1/send",
       R"({"title":"","body":"","device_id":""})"},
      {{"push", "send", "--channel", "c", "--title", "T", "--device", "d"}, "POST /api/account/push/channels/c/send",
       R"({"title":"T","body":"","device_id":"d"})"},
      {{"push", "history", "--channel", "c"}, "GET /api/account/push/channels/c/history", ""},
      {{"settings", "network"}, "GET /api/settings/network", ""},
      {{"settings", "network", "--proxy", ""}, "PUT /api/settings/network/proxy", R"({"proxy":""})"},
      {{"settings", "network", "--proxy=http://p:3128"}, "PUT /api/settings/network/proxy",
       R"({"proxy":"http://p:3128"})"},
      {{"settings", "advanced"}, "GET /api/settings/advanced", ""},
      {{"udid", "new"}, "POST /api/local/udid-sessions", "{}"},
      {{"inspect", "f1"}, "GET /api/files/f1/inspect", ""},
      {{"inspect", "f1", "--password", "a&b"}, "GET /api/files/f1/inspect?password=a%26b", ""},
      {{"inspect", "f1", "--export-priv"}, "POST /api/files/f1/export-key", R"({"kind":"private","password":""})"},
      {{"inspect", "--export-pub", "f1"}, "POST /api/files/f1/export-key", R"({"kind":"public"})"},
      {{"install", "f1"}, "GET /api/files/f1/install", ""},
      {{"build", "info", "f1"}, "GET /api/files/f1/info", ""},
  });
}

// Create and update follow opposite rules. Create fills in defaults, such as en-US and IOS, and
// sends unset fields as empty strings, though company_name appears only when given. Update sends
// just the flags that were typed: none gives {}, and an empty --status gives {"status":""}. When
// --bundle and --bundle-id are both present, the latter wins, so b and c.x yield c.x.
TEST_F(StoreCommands, AppBuildVersionAndReviewRequests) {
  // An id given as a flag frees its positional slot for the next value: "attach V F" and "attach
  // --version V F" both read F as the file. Compliance inverts its flag, so --exempt=false becomes
  // uses_non_exempt_encryption true, while --state replaces that field altogether. Rows that
  // submit or cancel carry --yes, since there is no one to answer a prompt.
  expectRequests({
      {{"app"}, "GET /api/account/apps", ""},
      {{"apps", "show", "A"}, "GET /api/account/apps/A", ""},
      {{"app", "create", "--name", "N", "--bundle", "b", "--bundle-id", "c.x", "--sku", "S"}, "POST /api/account/apps",
       R"({"name":"N","bundle_id":"c.x","sku":"S","primary_locale":"en-US","platform":"IOS"})"},
      {{"app", "create", "--name", "N", "--company-name", "Co"}, "POST /api/account/apps",
       R"({"name":"N","bundle_id":"","sku":"","primary_locale":"en-US","platform":"IOS","company_name":"Co"})"},
      {{"app", "update", "A"}, "PATCH /api/account/apps/A", "{}"},
      {{"app", "update", "A", "--status", ""}, "PATCH /api/account/apps/A", R"({"status":""})"},
      {{"app", "info", "A"}, "GET /api/account/apps/A/info", ""},
      {{"app", "info", "A", "--update"}, "PATCH /api/account/apps/A/info", "{}"},
      {{"app", "info", "--app", "A", "--subtitle", "", "--category", "GAMES"}, "PATCH /api/account/apps/A/info",
       R"({"subtitle":"","primary_category":"GAMES"})"},
      {{"app", "ratings", "--app", "A", "--rating", "5", "--territory", "USA"},
       "GET /api/account/apps/A/reviews?rating=5&territory=USA", ""},
      {{"app", "reviews", "A"}, "GET /api/account/apps/A/reviews", ""},
      {{"app", "ratings", "reply", "A", "R1", "thanks"}, "POST /api/account/apps/A/reviews/R1/response",
       R"({"response_body":"thanks"})"},
      {{"app", "ratings", "--app", "A", "reply", "R1", "thanks"}, "POST /api/account/apps/A/reviews/R1/response",
       R"({"response_body":"thanks"})"},
      {{"build", "list", "A"}, "GET /api/account/apps/A/builds", ""},
      {{"builds", "compliance", "A", "B"}, "POST /api/account/apps/A/builds/B/compliance",
       R"({"uses_non_exempt_encryption":false})"},
      {{"build", "compliance", "A", "B", "--state", "EXEMPT"}, "POST /api/account/apps/A/builds/B/compliance",
       R"({"compliance_state":"EXEMPT"})"},
      {{"build", "compliance", "A", "B", "--exempt=false", "--notes", "n"},
       "POST /api/account/apps/A/builds/B/compliance", R"({"uses_non_exempt_encryption":true,"compliance_notes":"n"})"},
      {{"build", "compliance", "--app", "A", "--build", "B", "X"}, "POST /api/account/apps/A/builds/B/compliance", ""},
      {{"version", "list", "--app", "A"}, "GET /api/account/apps/A/versions", ""},
      {{"version", "get", "V"}, "GET /api/account/versions/V", ""},
      {{"version", "update", "V", "--build", "7", "--review-notes", "hi"}, "PATCH /api/account/versions/V",
       R"({"build_number":"7","review_detail":"hi"})"},
      {{"version", "localizations", "V"}, "GET /api/account/versions/V/localizations", ""},
      {{"version", "localizations", "V", "--locale", "en-US", "--name", "N", "--whats-new", ""},
       "POST /api/account/versions/V/localizations", R"({"locale":"en-US","name":"N","whats_new":""})"},
      {{"version", "submit", "V", "--yes"}, "POST /api/account/versions/V/submit", "{}"},
      {{"versions", "cancel-review", "--version", "V", "--yes"}, "POST /api/account/versions/V/cancel-review", "{}"},
      {{"version", "attach", "V", "F", "--build", "3"}, "POST /api/account/versions/V/build",
       R"({"file_id":"F","build_number":"3"})"},
      {{"version", "attach", "V", "--file", "F"}, "POST /api/account/versions/V/build",
       R"({"file_id":"F","build_number":""})"},
      {{"version", "attach", "--version", "V", "F"}, "POST /api/account/versions/V/build",
       R"({"file_id":"F","build_number":""})"},
      {{"review", "readiness", "A&B"}, "GET /api/account/readiness?app_id=A%26B", ""},
      {{"review", "info", "V"}, "GET /api/account/versions/V/review-detail", ""},
      {{"review", "info", "V", "--demo-required"}, "POST /api/account/versions/V/review-detail",
       R"({"demo_account_required":true})"},
      {{"review", "info", "V", "--contact-email", "e@x", "--demo-pass", "pw"},
       "POST /api/account/versions/V/review-detail", R"({"contact_email":"e@x","demo_account_password":"pw"})"},
      {{"review", "submit", "V", "--yes"}, "POST /api/account/versions/V/submit", "{}"},
      {{"review", "cancel", "V", "--yes"}, "POST /api/account/versions/V/cancel-review", "{}"},
  });
}

// Here too the supplied values choose between reading and writing. "beta-notes" with just an app
// and a build is a GET, but --notes or trailing text makes it a PUT. "iap price" lists price
// points until --price is added. A bare name does not have that effect on subscription groups:
// "subscription-group --app A Premium" still lists, and the word create is needed to send the
// name.
TEST_F(StoreCommands, TestFlightPurchasePricingPrivacyRequests) {
  // Territory lists are split at commas and trimmed, so "USA, CHN" becomes two clean codes, and
  // available_in_new_territories is true unless --new-territories=false is given. The default base
  // territory is USA for in-app purchases but US for app pricing, so the two cannot share one
  // constant. Prices travel as strings, which keeps "4.99" exactly as typed.
  expectRequests({
      {{"testflight", "groups", "A"}, "GET /api/account/apps/A/beta-groups", ""},
      {{"testflight", "list", "--app", "A"}, "GET /api/account/apps/A/beta-groups", ""},
      {{"testflight", "create-group", "--app", "A", "--name", "G"}, "POST /api/account/apps/A/beta-groups",
       R"({"name":"G","type":"EXTERNAL","public_link_enabled":false})"},
      {{"testflight", "delete-group", "A", "G", "--yes"}, "DELETE /api/account/apps/A/beta-groups/G", ""},
      {{"testflight", "delete-group", "--app", "A", "G", "--yes"}, "DELETE /api/account/apps/A/beta-groups/G", ""},
      {{"testflight", "add-tester", "--app", "A", "--group", "G", "--email", "t@x"},
       "POST /api/account/apps/A/beta-groups/G/testers", R"({"email":"t@x","first_name":"","last_name":""})"},
      {{"testflight", "remove-tester", "--app", "A", "--group", "G", "--tester", "T", "--yes"},
       "DELETE /api/account/apps/A/beta-groups/G/testers/T", ""},
      {{"testflight", "whats-new", "--version", "V", "--text", ""}, "POST /api/account/versions/V/localizations",
       R"({"locale":"en-US","whats_new":""})"},
      {{"testflight", "whats-new", "--version", "V", "new text"}, "POST /api/account/versions/V/localizations",
       R"({"locale":"en-US","whats_new":"new text"})"},
      {{"testflight", "beta-notes", "A", "--build", "B"}, "GET /api/account/apps/A/builds/B/beta-notes", ""},
      {{"testflight", "beta-notes", "--app", "A", "--build", "B", "--notes", "x", "--locale", "de-DE"},
       "PUT /api/account/apps/A/builds/B/beta-notes", R"({"locale":"de-DE","whats_new":"x"})"},
      {{"testflight", "beta-notes", "--app", "A", "--build", "B", "pos text"},
       "PUT /api/account/apps/A/builds/B/beta-notes", R"({"locale":"en-US","whats_new":"pos text"})"},
      {{"testflight", "beta-submit", "A", "B"}, "POST /api/account/apps/A/builds/B/beta-submit", "{}"},
      {{"testflight", "distribute", "--app", "A", "--group", "G", "--build", "B"},
       "POST /api/account/apps/A/beta-groups/G/distribute", R"({"build_id":"B"})"},
      {{"iap", "list", "A"}, "GET /api/account/apps/A/iaps", ""},
      {{"iap", "create", "--app", "A", "--product-id", "p1"}, "POST /api/account/apps/A/iaps",
       R"({"product_id":"p1","reference_name":"","type":"CONSUMABLE","price_point":"0.99"})"},
      {{"iap", "update", "--app", "A", "--id", "I", "--state", "READY"}, "PATCH /api/account/apps/A/iaps/I",
       R"({"state":"READY"})"},
      {{"iap", "update", "A", "I"}, "PATCH /api/account/apps/A/iaps/I", "{}"},
      {{"iap", "delete", "A", "I", "--yes"}, "DELETE /api/account/apps/A/iaps/I", ""},
      {{"iap", "price", "A", "I"}, "GET /api/account/apps/A/iaps/I/price-points?territory=USA", ""},
      {{"iap", "price", "--app", "A", "I"}, "GET /api/account/apps/A/iaps/I/price-points?territory=USA", ""},
      {{"iap", "price", "--app", "A", "--id", "I", "X"}, "GET /api/account/apps/A/iaps/I/price-points?territory=USA", ""},
      {{"iap", "price", "A", "I", "--price", "1.99"}, "PUT /api/account/apps/A/iaps/I/price",
       R"({"price_point":"1.99","territory":"USA","base_territory":"USA"})"},
      {{"iap", "localizations", "A", "I"}, "GET /api/account/apps/A/iaps/I/localizations", ""},
      {{"iap", "localization", "set", "A", "I", "--locale", "en-US", "--name", "N"},
       "PUT /api/account/apps/A/iaps/I/localizations", R"({"locale":"en-US","name":"N","description":""})"},
      {{"iap", "subscription-group", "--app", "A", "Premium"}, "GET /api/account/apps/A/subscription-groups", ""},
      {{"iap", "subscription-groups", "create", "--app", "A", "Premium"}, "POST /api/account/apps/A/subscription-groups",
       R"({"reference_name":"Premium"})"},
      {{"pricing", "show", "A"}, "GET /api/account/apps/A/price", ""},
      {{"pricing", "set", "--app", "A", "--price", "4.99"}, "PUT /api/account/apps/A/price",
       R"({"price_point":"4.99","currency":"USD","base_territory":"US"})"},
      {{"pricing", "points", "A"}, "GET /api/account/apps/A/price-points", ""},
      {{"pricing", "territories", "A"}, "GET /api/account/apps/A/supported-territories", ""},
      {{"pricing", "availability", "--app", "A"}, "GET /api/account/apps/A/availability", ""},
      {{"pricing", "availability", "--app", "A", "--territories", "USA, CHN"}, "PUT /api/account/apps/A/availability",
       R"({"available_in_new_territories":true,"territories":["USA","CHN"]})"},
      {{"pricing", "availability", "--app", "A", "--territories", "USA", "--new-territories=false"},
       "PUT /api/account/apps/A/availability", R"({"available_in_new_territories":false,"territories":["USA"]})"},
      {{"privacy", "show", "A"}, "GET /api/account/apps/A/data-usages", ""},
      {{"privacy", "set", "--app", "A"}, "PUT /api/account/apps/A/data-usages", R"({"collected":false,"tracking":false})"},
      {{"privacy", "catalog"}, "GET /api/account/data-usage-catalog", ""},
      {{"privacy", "unpublish", "A"}, "POST /api/account/apps/A/privacy/unpublish", "{}"},
  });
}

// Boolean flags have three states here: absent, true and false. "enable" sends enabled true unless
// --enabled=false overrides it, and challenges is sent only if typed. An explicit false still
// counts as a change, so "show" with --challenges=false becomes a PUT instead of a GET.
TEST_F(StoreCommands, GameCenterRequests) {
  // The localize forms pick their method from the flags: --loc-id gives DELETE, --locale with
  // --name gives PUT, and neither gives GET. Flags that do not fit the item kind are dropped
  // without an error: --points is missing from the leaderboard update, and --before-desc from the
  // leaderboard localization. For plain "localize", the --leaderboard flag itself selects the kind
  // of item.
  expectRequests({
      {{"game-center", "A"}, "GET /api/account/apps/A/game-center", ""},
      {{"game-center", "enable", "--app", "A"}, "PUT /api/account/apps/A/game-center", R"({"enabled":true})"},
      {{"game-center", "enable", "--app", "A", "--enabled=false", "--challenges"},
       "PUT /api/account/apps/A/game-center", R"({"enabled":false,"challenges":true})"},
      {{"game-center", "update", "--app", "A"}, "PUT /api/account/apps/A/game-center", "{}"},
      {{"game-center", "show", "--app", "A", "--challenges=false"}, "PUT /api/account/apps/A/game-center",
       R"({"challenges":false})"},
      {{"game-center", "achievements", "update", "--app", "A", "--id", "X", "--name", "N"},
       "PATCH /api/account/apps/A/game-center/achievements/X", R"({"name":"N"})"},
      {{"game-center", "achievements", "update", "--app", "A", "--id", "X", "--name", "N", "--points", "10"},
       "PATCH /api/account/apps/A/game-center/achievements/X", R"({"name":"N","points":10})"},
      {{"game-center", "leaderboard-update", "--app", "A", "--leaderboard", "L", "--sort-order", "SMALLER_IS_BETTER",
        "--points", "5"},
       "PATCH /api/account/apps/A/game-center/leaderboards/L", R"({"sort_order":"SMALLER_IS_BETTER"})"},
      {{"game-center", "leaderboards", "delete", "A", "X", "--yes"},
       "DELETE /api/account/apps/A/game-center/leaderboards/X", ""},
      {{"game-center", "achievement-localize", "--app", "A", "--achievement", "X", "--loc-id", "L", "--yes"},
       "DELETE /api/account/apps/A/game-center/achievements/X/localizations/L", ""},
      {{"game-center", "leaderboard-localize", "--app", "A", "--id", "X"},
       "GET /api/account/apps/A/game-center/leaderboards/X/localizations", ""},
      {{"game-center", "localize", "--app", "A", "--leaderboard", "X", "--locale", "en-US", "--name", "N",
        "--formatter-suffix", "pts", "--before-desc", "ignored"},
       "PUT /api/account/apps/A/game-center/leaderboards/X/localizations",
       R"({"locale":"en-US","name":"N","formatter_suffix":"pts"})"},
      {{"game-center", "achievement-localize", "--app", "A", "--id", "X", "--locale", "en-US", "--name", "N",
        "--after-desc", "done"},
       "PUT /api/account/apps/A/game-center/achievements/X/localizations",
       R"({"locale":"en-US","name":"N","after_earned_description":"done"})"},
  });
}

// Id lists can come from three places, in a fixed order of preference. --screenshot-ids beats
// --ids, so x and z give z, and --ids beats positional ids, so "x,y" with a trailing a gives x and
// y. Positional ids may be separate words or one comma list. Values are trimmed, which turns " a0
// " into a0 and makes a blank --slot fall back to --type.
TEST_F(StoreCommands, MediaPageAndTestRequests) {
  // An unknown "custom-page" action lists the pages rather than failing. Its localization form
  // with --name but no action word patches the page itself, not a localization. Zero traffic is
  // sent when a page test is created but dropped on update, giving {}, while 100 is sent in both
  // senses of a real change. Placing an asset on a custom page adds slot_type header by default;
  // placing it on a version does not.
  expectRequests({
      {{"metadata", "translate", "--version", "V", "--to", "de-DE, fr-FR", "--fields", "name"},
       "POST /api/account/versions/V/localizations/translate",
       R"({"source_locale":"","target_locales":["de-DE","fr-FR"],"fields":["name"],"overwrite":false,"translations":{}})"},
      {{"screenshot", "list", "L"}, "GET /api/account/version-localizations/L/screenshot-sets", ""},
      {{"asset", "list", "--localization", "L"}, "GET /api/account/version-localizations/L/screenshot-sets", ""},
      {{"screenshot", "copy", "L", "--to", "a,b"}, "POST /api/account/version-localizations/L/screenshots/copy",
       R"({"target_locale_ids":["a","b"],"display_types":[]})"},
      {{"screenshot", "reorder", "--localization", "L", "a", "b", "c"},
       "PUT /api/account/version-localizations/L/screenshots/reorder", R"({"screenshot_ids":["a","b","c"]})"},
      {{"screenshot", "reorder", "--localization", "L", "a,b,c"},
       "PUT /api/account/version-localizations/L/screenshots/reorder", R"({"screenshot_ids":["a","b","c"]})"},
      {{"screenshot", "reorder", "L", "--ids", "x,y", "a", "--set", "S"},
       "PUT /api/account/version-localizations/L/screenshots/reorder", R"({"screenshot_ids":["x","y"],"set_id":"S"})"},
      {{"screenshot", "reorder", "L", "--ids", "x", "--screenshot-ids", "z"},
       "PUT /api/account/version-localizations/L/screenshots/reorder", R"({"screenshot_ids":["z"]})"},
      {{"screenshot", "delete", "L", "S", "--yes"}, "DELETE /api/account/version-localizations/L/screenshots/S", ""},
      {{"preview-video", "list", "L"}, "GET /api/account/version-localizations/L/preview-sets", ""},
      {{"preview-videos", "reorder", "L", "--preview-ids", "p1,p2", "--display-type", "T"},
       "PUT /api/account/version-localizations/L/previews/reorder", R"({"preview_ids":["p1","p2"],"display_type":"T"})"},
      {{"preview-video", "delete", "L", "P", "--yes"}, "DELETE /api/account/version-localizations/L/previews/P", ""},
      {{"preview-video", "delete", "--localization", "L", "--id", "P", "--yes"},
       "DELETE /api/account/version-localizations/L/previews/P", ""},
      {{"asset", "specs", "A", "--type", "screenshot"}, "GET /api/account/apps/A/assets/specs?type=screenshot", ""},
      {{"asset", "library", "--app", "A"}, "GET /api/account/apps/A/assets", ""},
      {{"asset", "add", "--app", "A", "--name", "icon.png"}, "POST /api/account/apps/A/assets",
       R"({"name":"icon.png","kind":"ICON","locale":"","dimensions":"","url":""})"},
      {{"asset", "remove", "A", "X", "--yes"}, "DELETE /api/account/apps/A/assets/X", ""},
      {{"asset", "place", "--app", "A", "--version", "V", "--asset-ids", "a1, a2"}, "POST /api/account/apps/A/assets/place",
       R"({"asset_ids":["a1","a2"],"version_id":"V"})"},
      {{"asset", "place", "--app", "A", "--version", "V", "--asset-id", " a0 ", "--replace", "--slot", " ", "--type",
        "header"},
       "POST /api/account/apps/A/assets/place", R"({"asset_ids":["a0"],"version_id":"V","replace":true,"slot_type":"header"})"},
      {{"custom-page", "--app", "A"}, "GET /api/account/apps/A/custom-pages", ""},
      {{"custom-page", "whatever", "--app", "A"}, "GET /api/account/apps/A/custom-pages", ""},
      {{"custom-page", "create", "--app", "A", "--name", "N", "--visible=false"}, "POST /api/account/apps/A/custom-pages",
       R"({"name":"N","url":"","locale":"","notes":"","visible":false})"},
      {{"custom-page", "create", "--app", "A", "--name", "N"}, "POST /api/account/apps/A/custom-pages",
       R"({"name":"N","url":"","locale":"","notes":""})"},
      {{"custom-page", "update", "--app", "A", "P", "--name", "X"}, "PATCH /api/account/apps/A/custom-pages/P",
       R"({"name":"X"})"},
      {{"custom-page", "update", "A", "P", "--notes", ""}, "PATCH /api/account/apps/A/custom-pages/P", R"({"notes":""})"},
      {{"custom-page", "delete", "--app", "A", "--id", "P", "--yes"}, "DELETE /api/account/apps/A/custom-pages/P", ""},
      {{"custom-page", "localization", "--app", "A", "--id", "P", "update", "L", "--promotional-text", "t"},
       "PATCH /api/account/apps/A/custom-pages/P/localizations/L", R"({"promotional_text":"t"})"},
      {{"custom-page", "localization", "--app", "A", "--id", "P", "--name", "X"},
       "PATCH /api/account/apps/A/custom-pages/P", R"({"name":"X"})"},
      {{"custom-page", "localization", "--app", "A", "--id", "P"}, "GET /api/account/apps/A/custom-pages/P/localizations",
       ""},
      {{"custom-page", "localization", "--app", "A", "--id", "P", "create", "--locale", "de-DE"},
       "POST /api/account/apps/A/custom-pages/P/localizations", R"({"locale":"de-DE","promotional_text":""})"},
      {{"custom-page", "place", "--app", "A", "--id", "P", "--asset-id", "x"}, "POST /api/account/apps/A/assets/place",
       R"({"asset_ids":["x"],"custom_page_id":"P","slot_type":"header"})"},
      {{"page-test", "list", "--app", "A"}, "GET /api/account/apps/A/experiments", ""},
      {{"page-test", "create", "--app", "A", "--name", "N", "--traffic", "0"}, "POST /api/account/apps/A/experiments",
       R"({"name":"N","traffic_proportion":0})"},
      {{"page-test", "update", "--app", "A", "--id", "E", "--traffic", "0"}, "PATCH /api/account/apps/A/experiments/E",
       "{}"},
      {{"page-test", "update", "--app", "A", "--id", "E", "--traffic", "100", "--state", ""},
       "PATCH /api/account/apps/A/experiments/E", R"({"traffic_proportion":100,"state":""})"},
      {{"page-test", "start", "--app", "A", "E"}, "PATCH /api/account/apps/A/experiments/E", R"({"state":"RUNNING"})"},
      {{"page-test", "stop", "A", "E"}, "PATCH /api/account/apps/A/experiments/E", R"({"state":"STOPPED"})"},
      {{"page-test", "delete", "--app", "A", "--id", "E", "--yes"}, "DELETE /api/account/apps/A/experiments/E", ""},
      {{"page-test", "treatments", "--app", "A", "--id", "E"}, "GET /api/account/apps/A/experiments/E/treatments", ""},
      {{"page-test", "treatment", "--app", "A", "--id", "E", "create", "--name", "T"},
       "POST /api/account/apps/A/experiments/E/treatments", R"({"name":"T","app_icon_name":""})"},
      {{"page-test", "treatments", "--app", "A", "--id", "E", "update", "--treatment-id", "T", "--app-icon", "i"},
       "PATCH /api/account/apps/A/experiments/E/treatments/T", R"({"app_icon_name":"i"})"},
  });
}

// Bad command lines fail with exit 2 and the named message, before any
// request.
TEST_F(StoreCommands, UsageErrorsSendNothing) {
  // Has no field for the exit code, because the loop below holds all rows to the same one.
  struct Case {
    Args argv;
    // Compared in full, so quotes, full-width brackets and spacing are part of what the row fixes.
    // Rewording a message in a command means editing its row here as well.
    std::string message;
  };
  // Where several things are missing, a row also fixes which is reported first. "asset place" asks
  // for a version or page before it asks for an asset, and "page-test treatments delete" asks for
  // --id before --treatment. An alias reports under the main name, so "wait-build" gives the
  // "build wait" message. "iap price set" without --price is an error, although "iap price"
  // without it is a valid listing.
  std::vector<Case> cases = {
      {{"files"}, "用法: files list|download|delete"},
      {{"files", "rename"}, "unknown files action \"rename\""},
      {{"files", "download"}, "用法: files download <id> -o file"},
      {{"push", "send"}, "--channel is required"},
      {{"settings", "proxy"}, "unknown settings action \"proxy\""},
      {{"udid"}, "用法: udid new"},
      {{"udid", "list"}, "用法: udid new"},
      {{"upload"}, "用法: upload <file> [--inspect] [--wait]"},
      {{"inspect", "f", "--export-pub", "--export-priv"}, "--export-pub 与 --export-priv 不能同时指定"},
      {{"install", "f", "--usb"}, "install --usb 需要 --udid <udid>"},
      {{"install", "--bogus", "f"}, "flag provided but not defined: -bogus"},
      {{"app", "get"}, "app get 需要 <app_id>"},
      {{"app", "frob"}, "app 支持 list|get|create|update|info|ratings"},
      {{"app", "ratings", "reply", "--app", "A", "R"}, "app ratings reply 需要 --app <app_id> --review <review_id> --body <text>"},
      {{"app", "ratings"}, "app ratings list 需要 --app <app_id>"},
      {{"build"}, "build 支持 list|get|upload|wait|compliance|info"},
      {{"build", "wait"}, "build wait 需要 --app <app_id>"},
      {{"wait-build"}, "build wait 需要 --app <app_id>"},
      {{"versions"}, "版本命令需要子命令: list|get|create|update|localizations|submit|publish|cancel-review|attach"},
      {{"version", "frob"}, "version 支持 list|get|create|update|localizations|submit|publish|cancel-review|attach"},
      {{"version", "create", "--app", "A"}, "version create 需要 --app <app_id> --version <version_string>"},
      {{"version", "publish"}, "version publish 需要 <version_string|version_id>"},
      {{"review"}, "review readiness 需要 --app"},
      {{"review", "attachment", "--version", "V"}, "review attachment 需要 --version <version_id> --file <path>"},
      {{"testflight"}, "testflight groups 需要 --app"},
      {{"testflight", "add-tester", "A", "G", "e@x"}, "testflight add-tester 需要 --app --group --email"},
      {{"testflight", "whats-new"}, "testflight whats-new 需要 --version 或 --app"},
      {{"iap"}, "iap 支持 list|create|update|delete|localization|price|screenshot|subscription-group"},
      {{"iap", "create", "--app", "A"}, "iap create 需要 --app 与 --product-id"},
      {{"iap", "price", "set", "A", "I"}, "iap price set 需要 --price <price_point>"},
      {{"iap", "localization", "A", "I", "--locale", "en"}, "iap localization set 需要 --locale 与 --name"},
      {{"iap", "subscription-group", "create", "A"}, "iap subscription-group create 需要 --name <reference_name>"},
      {{"pricing"}, "pricing 需要 --app"},
      {{"pricing", "--app", "A"}, "pricing 支持 show|set|points|territories|availability"},
      {{"privacy", "set"}, "privacy set 需要 --app"},
      {{"privacy", "frob", "--app", "A"}, "privacy 支持 show|set|publish|unpublish|catalog"},
      {{"game-center"}, "game-center 需要 --app"},
      {{"game-center", "localize", "--app", "A"}, "game-center localize 需要 --leaderboard <id> 或 --achievement <id>"},
      {{"game-center", "leaderboards", "delete", "--app", "A"}, "game-center leaderboards delete 需要 --id <item_id>"},
      {{"game-center", "leaderboard-localize", "--app", "A", "--id", "X", "--locale", "en-US"},
       "game-center localize 需要 --locale 与 --name"},
      {{"game-center", "achievement-localize", "--app", "A", "--id", "X", "--delete"},
       "删除 Game Center 本地化需要 --loc-id <loc_id>"},
      {{"metadata"}, "用法: metadata export|import|translate|validate"},
      {{"metadata", "frob"}, "metadata 支持 export|import|translate|validate"},
      {{"metadata", "export"}, "metadata export 需要 --version <version_id>"},
      {{"metadata", "translate", "--version", "V"}, "metadata translate 需要 --version 与 --to"},
      {{"screenshot"}, "用法: screenshot list|upload|copy|reorder|delete"},
      {{"screenshot", "upload", "L"}, "screenshot upload 需要 <localization_id> <file>"},
      {{"screenshot", "reorder", "--localization", "L"}, "screenshot reorder 需要 --localization <loc_id> --ids <id1,id2,...>"},
      {{"preview"}, "preview 需要 --version <version_id>"},
      {{"preview-video", "frob"}, "preview-video 支持 list|upload|delete|reorder"},
      {{"asset"}, "用法: asset icon <png> | specs|upload|place | list|copy|delete | library|add|remove"},
      {{"asset", "icon"}, "asset icon 需要图标文件"},
      {{"asset", "place", "--app", "A"}, "需要 --version <version_id> 或 --custom-page <page_id>"},
      {{"asset", "place", "--app", "A", "--version", "V", "--custom-page", "P", "--asset-id", "x"},
       "--version 与 --custom-page 不能同时指定"},
      {{"asset", "place", "--app", "A", "--version", "V"}, "需要指定 --asset-id / --asset-ids 或上传文件 (--file / <file>)"},
      {{"asset", "upload", "--app", "A"}, "asset upload 需要 --app <app_id> --file <path>（或 <app_id> <file>）"},
      {{"custom-page"}, "custom-page 需要 --app <app_id>"},
      {{"custom-page", "create", "--app", "A"}, "custom-page create 需要 --name"},
      {{"custom-page", "update", "--app", "A"}, "custom-page update 需要 --id <page_id>"},
      {{"custom-page", "localization", "--app", "A", "create"}, "custom-page localization create 需要 --id <page_id>"},
      {{"page-test", "list"}, "page-test list 需要 --app <app_id>"},
      {{"page-test", "create", "--app", "A"}, "page-test create 需要 --name"},
      {{"page-test", "treatments", "--app", "A", "delete"}, "page-test treatments delete 需要 --id <experiment_id>"},
      {{"page-test", "treatments", "--app", "A", "--id", "E", "delete"},
       "page-test treatments delete 需要 --treatment <treatment_id>"},
  };
  // Uses EXPECT throughout, so one wrong message does not hide the results of the rows after it.
  for (const auto& c : cases) {
    size_t before = fake.requests().size();
    auto r = run(c.argv);
    std::string line = base::Join(c.argv, " ");
    EXPECT_EQ(r.exit, 2) << line << ": " << r.err.message();
    EXPECT_EQ(r.err.message(), c.message) << line;
    // Demands an unchanged count, where the request tables accept any increase. This catches a
    // command that contacts the engine first and notices the missing argument afterwards, which
    // the exit code and message alone would not reveal.
    EXPECT_EQ(fake.requests().size(), before) << line;
  }
}

// Covers two ways of not confirming. With no --yes and no answer the command ends with 2, like a
// usage error; with the answer "n" it ends with 130, so a caller can tell a declined prompt from a
// missing confirmation.
TEST_F(StoreCommands, DestructiveCommandsNeedConfirmation) {
  // These are forms that reach the engine in the request tables once --yes is added. Submitting a
  // version is included although it deletes nothing, so the rule is not limited to DELETE
  // requests.
  for (Args argv : std::vector<Args>{{"files", "delete", "f"},
                                     {"version", "submit", "V"},
                                     {"iap", "delete", "A", "I"},
                                     {"asset", "remove", "A", "X"},
                                     {"page-test", "delete", "--app", "A", "--id", "E"}}) {
    auto r = run(argv);
    EXPECT_EQ(r.exit, 2) << base::Join(argv, " ");
    // Runs the same command again, this time supplying "n" and a newline as its input.
    auto refused = run(argv, "n\n", true);
    EXPECT_EQ(refused.exit, 130) << base::Join(argv, " ");
  }
  // Checked once at the end, because the list covers the whole test: if it is empty, none of the
  // ten runs, two for each of the five commands, sent anything.
  EXPECT_TRUE(fake.requests().empty());
}

// Help words print the command's usage line and succeed.
TEST_F(StoreCommands, HelpWordsPrintUsage) {
  struct Case {
    // The word typed need not be the one printed: "versions" is answered with the usage of
    // "version", so plural forms resolve to the main name before the text is built.
    std::string word, usage;
  };
  // This text differs from the usage errors above, which leave out the program name and the
  // trailing [flags]. For "files", help prints the longer line, while the bare command fails with
  // the short one. The final newline is part of the expected output.
  std::vector<Case> cases = {
      {"files", "用法: vellumar files list|download|delete [flags]\n"},
      {"app", "用法: vellumar app list|get|create|update|info|ratings [flags]\n"},
      {"versions", "用法: vellumar version list|get|create|update|localizations|submit|publish|cancel-review|attach [flags]\n"},
      {"pricing", "用法: vellumar pricing show|set|points|territories|availability [flags]\n"},
      {"metadata", "用法: vellumar metadata export|import|translate|validate [flags]\n"},
      {"page-test", "用法: vellumar page-test check|list|create|update|delete|start|stop|treatments --app <app_id> [flags]\n"},
  };
  for (const auto& c : cases) {
    auto r = run({c.word, "help"});
    EXPECT_FALSE(r.err) << c.word;
    // Compares the whole output, so an extra line before or after the usage text would fail the
    // row.
    EXPECT_EQ(r.out, c.usage) << c.word;
  }
}

}  // namespace
}  // namespace vellumar::cli
