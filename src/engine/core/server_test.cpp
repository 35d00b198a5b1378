/*
 * Exercises the engine through its public surface: the route table, the cross-origin policy,
 * console files, the install hand-off, start and stop, environment settings and demo mode.
 * Parameterised tests run once with requests handed over in process and once over a socket, with
 * Harness hiding the difference behind call(). The lifecycle tests build a Server directly on port
 * 0 and read the port the system chose from ListenAddr. The embedded console tree is shared by the
 * whole process, so a test that registers one clears it again.
 */
#include "engine/core/server.h"
#include "engine/engine_testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "engine/core/envelope.h"
#include "json/value.h"
#include "testutil/temp_dir.h"
#include "net/test_http_client.h"
#include "store/store.h"

namespace vellumar::engine {
namespace {

using namespace std::chrono_literals;

using namespace testing;

// The parameter is true when requests travel over a socket and false when they are handed to the
// handler in process. A test body is written once and has to hold for both.
class EngineBoth : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Transport, EngineBoth, ::testing::Values(false, true), transportName);

// Pins the complete route table, then checks which row a request lands on. Adding, renaming or
// moving a route means changing the list here too.
TEST(RouteTable, RegistersEveryPatternInTableOrder) {
  // The harness is not started: New has already filled the table, so it can be read without a
  // listener.
  Harness h;
  // Family by family, in the order the families first appear in the table.
  const std::vector<std::string> want = {
      // process
      "GET /api/health", "GET /api/vellumar/version", "GET /api/brindlecart/version", "POST /api/shutdown",
      "GET /api/upload/limits",
      // accounts
      "GET /api/identity", "GET /api/accounts", "POST /api/accounts/{id}/activate", "DELETE /api/accounts/{id}",
      "GET /api/account", "POST /api/logout",
      // teams and Apple status
      "GET /api/account/apple/status", "GET /api/account/teams", "POST /api/account/teams/{id}/activate",
      // remote-sync cache
      "POST /api/account/cache/clear",
      // API keys
      "GET /api/account/apikeys", "POST /api/account/apikeys/create", "POST /api/account/apikeys/import",
      "GET /api/account/apikeys/export", "DELETE /api/account/apikeys",
      // sign-in and two-factor
      "POST /api/login", "POST /api/2fa/trigger", "POST /api/2fa/submit",
      // in-memory log
      "GET /api/logs", "DELETE /api/logs",
      // settings
      "GET /api/settings/mode", "POST /api/settings/mode", "PUT /api/settings/mode", "GET /api/settings/network",
      "PUT /api/settings/network/proxy", "GET /api/settings/network/proxy/test", "GET /api/settings/agreements",
      "PUT /api/settings/agreements", "GET /api/settings/advanced", "PUT /api/settings/advanced",
      // egress check
      "GET /api/settings/network/egress",
      // fallback accounts (registerAuthRoutes)
      "POST /api/account/fallback", "PUT /api/accounts/{id}/fallback",
      // certificates
      "GET /api/account/cert-types", "GET /api/account/cert-identifiers", "GET /api/account/certs",
      "POST /api/account/certs", "GET /api/account/certs/{id}/download", "POST /api/account/certs/{id}/cloud",
      "DELETE /api/account/certs/{id}",
      // profile types
      "GET /api/account/profile-types",
      // provisioning profiles
      "GET /api/account/profiles", "POST /api/account/profiles", "POST /api/account/profiles/cleanup",
      "POST /api/account/profiles/ensure", "POST /api/account/profiles/{id}/rebuild",
      "GET /api/account/profiles/{id}/download", "DELETE /api/account/profiles/{id}",
      // test devices
      "GET /api/account/devices", "POST /api/account/devices", "POST /api/account/devices/batch",
      "POST /api/account/devices/import", "POST /api/account/devices/reset",
      "POST /api/account/devices/reset-permission", "PATCH /api/account/devices/{id}",
      "DELETE /api/account/devices/{id}",
      // bundle IDs
      "GET /api/account/bundle-capabilities", "GET /api/account/bundles", "POST /api/account/bundles",
      "GET /api/account/bundles/{id}", "PUT /api/account/bundles/{id}", "DELETE /api/account/bundles/{id}",
      // apps
      "GET /api/account/apps", "POST /api/account/apps", "GET /api/account/apps/{id}",
      "PATCH /api/account/apps/{id}",
      // price, availability, beta groups and testers
      "GET /api/account/apps/{id}/price", "PUT /api/account/apps/{id}/price",
      "GET /api/account/apps/{id}/availability", "PUT /api/account/apps/{id}/availability",
      "GET /api/account/apps/{id}/beta-groups", "POST /api/account/apps/{id}/beta-groups",
      "DELETE /api/account/apps/{id}/beta-groups/{gid}", "POST /api/account/apps/{id}/beta-groups/{gid}/testers",
      "DELETE /api/account/apps/{id}/beta-groups/{gid}/testers/{tid}",
      "POST /api/account/apps/{id}/beta-groups/{gid}/distribute",
      // readiness and catalogues
      "GET /api/account/readiness",
      // version localizations and screenshots
      "GET /api/account/versions/{id}/localizations", "POST /api/account/versions/{id}/localizations",
      "GET /api/account/version-localizations/{id}/screenshot-sets",
      "POST /api/account/version-localizations/{id}/screenshots",
      "DELETE /api/account/version-localizations/{lid}/screenshots/{sid}",
      "GET /api/account/screenshots/{id}/file",
      // screenshot and preview order, app previews
      "PUT /api/account/version-localizations/{locId}/screenshots/reorder",
      "GET /api/account/version-localizations/{locId}/preview-sets",
      "POST /api/account/version-localizations/{locId}/previews",
      "DELETE /api/account/version-localizations/{locId}/previews/{pid}",
      "POST /api/account/version-localizations/{locId}/previews/reorder",
      "PUT /api/account/version-localizations/{locId}/previews/reorder",
      "GET /api/account/previews/{id}/file",
      "GET /api/account/territories",
      "GET /api/account/apps/{id}/supported-territories", "GET /api/account/apps/{id}/price-points",
      "GET /api/account/data-usage-catalog",
      // in-app purchases
      "GET /api/account/apps/{id}/iaps", "POST /api/account/apps/{id}/iaps",
      "PATCH /api/account/apps/{id}/iaps/{iid}", "DELETE /api/account/apps/{id}/iaps/{iid}",
      // app asset records
      "GET /api/account/apps/{id}/assets", "POST /api/account/apps/{id}/assets",
      "DELETE /api/account/apps/{id}/assets/{aid}",
      // versions, submission, publication, app info and builds
      "GET /api/account/apps/{id}/versions", "POST /api/account/apps/{id}/versions",
      "GET /api/account/versions/{id}", "PATCH /api/account/versions/{id}",
      "POST /api/account/versions/{id}/submit", "POST /api/account/versions/{id}/build",
      "POST /api/account/versions/{id}/publish", "POST /api/account/versions/{id}/cancel-review",
      "GET /api/account/apps/{id}/info", "PATCH /api/account/apps/{id}/info",
      "GET /api/account/apps/{id}/builds", "POST /api/account/apps/{id}/builds/{bid}/compliance",
      // file store, inspection, install links, local devices and UDID sessions
      "GET /api/files", "POST /api/files", "GET /api/files/{id}/download", "DELETE /api/files/{id}",
      "GET /api/files/{id}/inspect", "GET /api/files/{id}/info", "POST /api/files/{id}/export-key",
      "GET /api/files/{id}/install", "GET /api/files/{id}/install-options", "GET /api/local/lan-addresses",
      "GET /api/local/idevices", "GET /api/local/udid-sessions", "POST /api/local/udid-sessions",
      "DELETE /api/local/udid-sessions", "GET /api/local/udid-sessions/{id}",
      "POST /api/local/udid-sessions/{id}/complete", "POST /api/local/udid-sessions/{id}/cancel",
      "DELETE /api/local/udid-sessions/{id}",
      // install preflight and USB install
      "POST /api/files/{id}/install-preflight", "POST /api/files/{id}/install-usb",
      // push console
      "GET /api/account/push/eligible-certs", "POST /api/account/push/unlock-cert",
      "GET /api/account/push/channels", "POST /api/account/push/channels",
      "DELETE /api/account/push/channels/{id}", "GET /api/account/push/channels/{id}/devices",
      "POST /api/account/push/channels/{id}/devices", "DELETE /api/account/push/channels/{id}/devices/{did}",
      "POST /api/account/push/channels/{id}/send", "GET /api/account/push/channels/{id}/history",
      "POST /api/account/push/register", "POST /api/push/register",
      // privacy labels
      "GET /api/account/apps/{id}/data-usages", "PUT /api/account/apps/{id}/data-usages",
      "POST /api/account/apps/{id}/privacy/publish", "POST /api/account/apps/{id}/privacy/unpublish",
      // Game Center
      "GET /api/account/apps/{id}/game-center", "PUT /api/account/apps/{id}/game-center",
      // custom product pages
      "GET /api/account/apps/{id}/custom-pages", "POST /api/account/apps/{id}/custom-pages",
      "PATCH /api/account/apps/{id}/custom-pages/{pid}", "DELETE /api/account/apps/{id}/custom-pages/{pid}",
      // product-page experiments
      "GET /api/account/apps/{id}/experiments", "POST /api/account/apps/{id}/experiments",
      "PATCH /api/account/apps/{id}/experiments/{eid}", "DELETE /api/account/apps/{id}/experiments/{eid}",
      // store listing metadata: the archive, translation, screenshot copy
      "GET /api/account/versions/{id}/metadata/export", "POST /api/account/versions/{id}/metadata/import",
      "POST /api/account/versions/{id}/localizations/translate",
      "POST /api/account/version-localizations/{id}/screenshots/copy",
      // listing extensions: purchase extras and subscription groups
      "GET /api/account/apps/{id}/iaps/{iapId}/localizations", "PUT /api/account/apps/{id}/iaps/{iapId}/localizations",
      "GET /api/account/apps/{id}/iaps/{iapId}/price-points", "PUT /api/account/apps/{id}/iaps/{iapId}/price",
      "POST /api/account/apps/{id}/iaps/{iapId}/screenshot", "GET /api/account/apps/{id}/subscription-groups",
      "POST /api/account/apps/{id}/subscription-groups",
      // customer reviews
      "GET /api/account/apps/{id}/reviews", "POST /api/account/apps/{id}/reviews/{rid}/response",
      // App Review details
      "GET /api/account/versions/{id}/review-detail", "POST /api/account/versions/{id}/review-detail",
      "POST /api/account/versions/{id}/review-attachments",
      // TestFlight build notes
      "GET /api/account/apps/{id}/builds/{bid}/beta-notes", "PUT /api/account/apps/{id}/builds/{bid}/beta-notes",
      "POST /api/account/apps/{id}/builds/{bid}/beta-submit",
      // listing extensions: Game Center edits
      "PATCH /api/account/apps/{id}/game-center/leaderboards/{lbid}",
      "DELETE /api/account/apps/{id}/game-center/leaderboards/{lbid}",
      "GET /api/account/apps/{id}/game-center/leaderboards/{lbid}/localizations",
      "PUT /api/account/apps/{id}/game-center/leaderboards/{lbid}/localizations",
      "DELETE /api/account/apps/{id}/game-center/leaderboards/{lbid}/localizations/{locId}",
      "PATCH /api/account/apps/{id}/game-center/achievements/{achid}",
      "DELETE /api/account/apps/{id}/game-center/achievements/{achid}",
      "GET /api/account/apps/{id}/game-center/achievements/{achid}/localizations",
      "PUT /api/account/apps/{id}/game-center/achievements/{achid}/localizations",
      "DELETE /api/account/apps/{id}/game-center/achievements/{achid}/localizations/{locId}",
      // listing extensions: custom pages from a version
      "POST /api/account/apps/{id}/custom-pages/from-version",
      "GET /api/account/apps/{id}/custom-pages/{pid}/localizations",
      "POST /api/account/apps/{id}/custom-pages/{pid}/localizations",
      "PATCH /api/account/apps/{id}/custom-pages/{pid}/localizations/{lid}",
      "DELETE /api/account/apps/{id}/custom-pages/{pid}/localizations/{lid}",
      // listing extensions: experiment treatments
      "GET /api/account/apps/{id}/experiments/{eid}/treatments",
      "POST /api/account/apps/{id}/experiments/{eid}/treatments",
      "PATCH /api/account/apps/{id}/experiments/{eid}/treatments/{tid}",
      "DELETE /api/account/apps/{id}/experiments/{eid}/treatments/{tid}",
      // listing extensions: translation settings
      "GET /api/settings/translate", "PUT /api/settings/translate",
      // the asset library
      "GET /api/account/apps/{id}/assets/specs", "GET /api/account/apps/{id}/assets/library",
      "GET /api/account/apps/{id}/assets/placements", "POST /api/account/apps/{id}/assets/upload",
      "POST /api/account/apps/{id}/assets/place", "GET /api/account/apps/{id}/assets/{aid}/file",
      // install mount and console entry
      "/install/", "/"};
  // Whole vectors are compared, so a row in another place fails just as a missing or extra one
  // does.
  EXPECT_EQ(h.eng->Mux.Patterns(), want);
  // Each row gives a request and the pattern it must land on. HEAD is served by the GET row. A
  // known path with a method that has no row falls to "/", the catch-all. One word can be a
  // literal for one method and an id for another: POST devices/reset has its own row, while PATCH
  // devices/reset matches {id} with the value "reset".
  struct Case {
    const char* method;
    const char* path;
    const char* pattern;
  } cases[] = {{"GET", "/api/vellumar/version", "GET /api/vellumar/version"},
               {"GET", "/api/brindlecart/version", "GET /api/brindlecart/version"},
               {"HEAD", "/api/health", "GET /api/health"},
               {"PUT", "/api/health", "/"},
               {"PATCH", "/api/account/bundles/b1", "/"},
               {"PUT", "/api/account/bundles/b1", "PUT /api/account/bundles/{id}"},
               {"GET", "/api/account/certs/c1/download", "GET /api/account/certs/{id}/download"},
               {"GET", "/install/ca.cer", "/install/"},
               {"DELETE", "/api/logs", "DELETE /api/logs"},
               {"PUT", "/api/accounts/a1/fallback", "PUT /api/accounts/{id}/fallback"},
               {"DELETE", "/api/accounts/a1", "DELETE /api/accounts/{id}"},
               {"PUT", "/api/accounts/a1", "/"},
               {"HEAD", "/api/settings/mode", "GET /api/settings/mode"},
               {"GET", "/api/account/apikeys/export", "GET /api/account/apikeys/export"},
               {"POST", "/api/account/teams/T1/activate", "POST /api/account/teams/{id}/activate"},
               {"GET", "/api/login", "/"},
               {"POST", "/api/account/devices/reset", "POST /api/account/devices/reset"},
               {"PATCH", "/api/account/devices/reset", "PATCH /api/account/devices/{id}"},
               {"POST", "/api/account/profiles/cleanup", "POST /api/account/profiles/cleanup"},
               {"POST", "/api/account/profiles/p1/rebuild", "POST /api/account/profiles/{id}/rebuild"},
               {"GET", "/api/account/apps/A/iaps/P/localizations", "GET /api/account/apps/{id}/iaps/{iapId}/localizations"},
               {"POST", "/api/account/apps/A/iaps/P", "/"},
               {"PATCH", "/api/account/apps/A/iaps/P", "PATCH /api/account/apps/{id}/iaps/{iid}"},
               {"POST", "/api/account/apps/a1/custom-pages/from-version",
                "POST /api/account/apps/{id}/custom-pages/from-version"},
               {"PATCH", "/api/account/apps/a1/custom-pages/from-version", "PATCH /api/account/apps/{id}/custom-pages/{pid}"},
               {"POST", "/api/account/apps/a1/game-center/leaderboards/lb1", "/"},
               {"PUT", "/api/account/apps/a1/game-center/achievements/ach1/localizations",
                "PUT /api/account/apps/{id}/game-center/achievements/{achid}/localizations"},
               {"GET", "/api/account/apps/a1/assets/library", "GET /api/account/apps/{id}/assets/library"},
               {"DELETE", "/api/account/apps/a1/assets/library", "DELETE /api/account/apps/{id}/assets/{aid}"},
               {"GET", "/api/account/apps/a1/assets/asset_1/file", "GET /api/account/apps/{id}/assets/{aid}/file"},
               {"DELETE", "/api/account/version-localizations/l1/previews/reorder",
                "DELETE /api/account/version-localizations/{locId}/previews/{pid}"},
               {"POST", "/api/account/version-localizations/l1/previews/reorder",
                "POST /api/account/version-localizations/{locId}/previews/reorder"},
               {"GET", "/apps/42", "/"}};
  for (const auto& c : cases) EXPECT_EQ(h.eng->Mux.Match(c.method, c.path), c.pattern) << c.method << " " << c.path;
}

// Bodies are compared byte for byte here, so key order and the closing newline are part of what
// clients can rely on.
TEST_P(EngineBoth, ProcessRoutes) {
  Harness h({.socket = GetParam()});
  // Set before start(), so no request reads the field while it changes. At 5.5 seconds the reply
  // says 5 as long as it comes within the next half second.
  h.eng->StartedAt = base::Time::Now().Add(-std::chrono::milliseconds(5500));
  h.start();
  auto health = h.call("GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header.Get("Content-Type"), "application/json; charset=utf-8");
  auto hv = health.json()["data"];
  EXPECT_EQ(hv["status"].stringOr(""), "ok");
  EXPECT_EQ(hv["mode"].stringOr(""), "demo");
  EXPECT_EQ(hv["version"].stringOr(""), "20261202");
  EXPECT_EQ(hv["uptime_seconds"].numberOr(-1), 5);  // whole seconds, fraction cut off

  auto head = h.call("HEAD", "/api/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  // The two paths are separate rows in the table and must give the same body. 9891 is the default
  // install port.
  for (const char* path : {"/api/vellumar/version", "/api/brindlecart/version"}) {
    auto v = h.call("GET", path);
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.body, "{\"data\":{\"commit\":\"local\",\"install_port\":9891,\"mode\":\"demo\",\"version\":\"20261202\"}}\n")
        << path;
  }
  // A wrong method on a known path, an unknown path and an install path with nothing to serve it
  // all give the same plain 404. No 405 is sent, because the catch-all row takes the request.
  struct Miss {
    const char* method;
    const char* path;
  } misses[] = {{"PUT", "/api/health"}, {"GET", "/api/nothing/here"}, {"PATCH", "/api/account/bundles/b1"},
                {"POST", "/api/logs"}, {"GET", "/install/ca.cer"}};
  for (const auto& m : misses) {
    auto r = h.call(m.method, m.path);
    EXPECT_EQ(r.status, 404) << m.method << " " << m.path;
    EXPECT_EQ(r.body, "404 page not found\n") << m.method << " " << m.path;
  }
  // The mount is registered as "/install/", so the path without its slash is redirected there, and
  // the query string has to survive.
  auto redirect = h.call("GET", "/install?x=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header.Get("Location"), "/install/?x=1");

  // The default limit: 1024 MiB times 1048576 is 1073741824 bytes.
  auto limits = h.call("GET", "/api/upload/limits");
  EXPECT_EQ(limits.body, "{\"data\":{\"max_bytes\":1073741824,\"max_mb\":1024}}\n");
}

// Sends paths that are malformed or step out of the console folder: plain and encoded parent
// steps, encoded and raw backslashes, an encoded NUL and a broken escape.
TEST_P(EngineBoth, BadInputGets4xxNotAFile) {
  std::string ui = tempDir("ui");
  writeFile(ui + "/index.html", "<html>console</html>");
  std::string secretDir = tempDir("secret");
  writeFile(secretDir + "/secret.txt", "private");
  Harness h({.socket = GetParam(), .demo = true, .ui = ui});
  h.start();
  for (const char* target : {"/../secret.txt", "/%2e%2e/%2e%2e/etc/passwd", "/assets/..%5c..%5csecret.txt",
                             "/a%00.html", "/%zz", "/a\\b"}) {
    auto r = h.call("GET", target);
    // The range is checked and not one status, so it does not matter which layer turns the request
    // down. What counts is that it is a client error and carries no file content.
    EXPECT_GE(r.status, 400) << target;
    EXPECT_LT(r.status, 500) << target;
    EXPECT_EQ(r.body.find("private"), std::string::npos);
  }
}

TEST_P(EngineBoth, LogsRoutes) {
  Harness h({.socket = GetParam()});
  h.start();
  // The log keeps 300 entries, so the 301st pushes out event 0. Odd numbers go to "upload" and
  // even ones to "engine", which leaves 150 of each among events 1 to 300.
  for (int i = 0; i < 301; i++) h.eng->addLog("info", i % 2 ? "upload" : "engine", "event {}", i);
  auto logs = h.eng->logsCopy();
  ASSERT_EQ(logs.size(), 300u);
  EXPECT_EQ(logs.front().Message, "event 1");  // the oldest was dropped
  EXPECT_EQ(logs.back().Message, "event 300");
  EXPECT_EQ(logs.back().Level, "info");
  auto t = base::Time::Parse(logs.back().Time);
  EXPECT_TRUE(t.ok()) << logs.back().Time;
  EXPECT_EQ(logs.back().Time.find('.'), std::string::npos);  // whole seconds

  // The query decodes to " UPLOAD ", so the filter has to trim the scope and ignore its case to
  // find the 150 entries.
  auto upload = h.call("GET", "/api/logs?scope=%20UPLOAD%20");
  auto data = upload.json()["data"];
  ASSERT_TRUE(data.isArray());
  EXPECT_EQ(data.asArray()->size(), 150u);
  EXPECT_EQ((*data.asArray())[0]["scope"].stringOr(""), "upload");
  EXPECT_EQ(upload.body.find("{\"data\":[{\"time\":"), 0u);  // keys in table order

  // Clearing leaves an empty array rather than null, and neither the DELETE nor the GET after it
  // adds an entry of its own.
  auto cleared = h.call("DELETE", "/api/logs");
  EXPECT_EQ(cleared.body, "{\"data\":{\"cleared\":true}}\n");
  EXPECT_EQ(h.call("GET", "/api/logs").body, "{\"data\":[]}\n");
}

// One request and what must come of it: the status, whether the reply carries the cross-origin
// headers, and whether the route behind the policy ran. A header value may hold "{port}", since
// the port is not known when the table is written.
struct CorsCase {
  const char* name;
  const char* method;
  const char* path;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  bool corsHeaders;
  bool reachesHandler;
};

class CorsBoth : public ::testing::TestWithParam<std::tuple<bool, CorsCase>> {};

TEST_P(CorsBoth, Policy) {
  auto [live, c] = GetParam();
  Harness h({.socket = live});
  // Atomic because over a socket the handler runs on a server thread while the test reads the
  // count on its own.
  std::atomic<int> hits{0};
  // A route of the test's own, added before start() so that the table does not change while
  // requests are served. It counts its calls, which shows whether the policy let a request
  // through.
  h.eng->route("GET /test/hit", [&](net::ResponseWriter& w, net::Request&) {
    hits++;
    writeData(w, 200, json::Value("hit"));
  });
  h.start();
  auto r = h.call(c.method, c.path, c.headers);
  EXPECT_EQ(r.status, c.status) << c.name;
  std::string origin;
  for (const auto& [k, v] : c.headers)
    if (k == "Origin") origin = v;
  if (c.corsHeaders) {
    size_t pos;
    while ((pos = origin.find("{port}")) != std::string::npos) origin.replace(pos, 6, std::to_string(h.port()));
    EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), origin) << c.name;
    // The reply depends on the request's Origin, and Vary tells caches not to reuse it for another
    // one.
    EXPECT_EQ(r.header.Get("Vary"), "Origin") << c.name;
    EXPECT_EQ(r.header.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(r.header.Get("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-Vellumar-Fallback-Account");
    // A browser hides reply headers outside its short built-in list from cross-origin scripts
    // unless they are named here.
    EXPECT_EQ(r.header.Get("Access-Control-Expose-Headers"), "X-P12-Password, Content-Disposition, X-Cache");
    // In seconds: a browser may reuse the preflight answer for up to one day.
    EXPECT_EQ(r.header.Get("Access-Control-Max-Age"), "86400");
  } else {
    EXPECT_FALSE(r.header.Has("Access-Control-Allow-Origin")) << c.name;
  }
  if (c.status == 403 || c.status == 204) { EXPECT_TRUE(r.body.empty()) << c.name; }
  // A refusal has to stop the request before the handler, not just withhold the reply, or a
  // changing route would still take effect. Preflights are answered by the policy itself and do
  // not reach the route either.
  EXPECT_EQ(hits.load(), c.reachesHandler ? 1 : 0) << c.name;
}

// Host and Origin are judged separately. Host must be localhost, an IP literal or the engine's own
// listen host; an Origin, when there is one, must also match the host and port being asked. So
// "rebinding host with its origin" gets 403 although its two headers agree, because the host name
// itself is not accepted. A preflight without an Origin gets 204 but no cross-origin headers.
const CorsCase kCorsCases[] = {
    {"no origin", "GET", "/test/hit", {}, 200, false, true},
    {"same origin", "GET", "/test/hit", {{"Origin", "http://127.0.0.1:{port}"}}, 200, true, true},
    {"case-insensitive", "GET", "/test/hit",
     {{"Host", "LOCALHOST:{port}"}, {"Origin", "http://localhost:{port}"}}, 200, true, true},
    {"other site", "GET", "/test/hit", {{"Origin", "https://evil.example"}}, 403, false, false},
    {"other port", "GET", "/test/hit", {{"Origin", "http://127.0.0.1:1"}}, 403, false, false},
    {"opaque origin", "GET", "/test/hit", {{"Origin", "null"}}, 403, false, false},
    {"preflight trusted", "OPTIONS", "/test/hit", {{"Origin", "http://127.0.0.1:{port}"}}, 204, true, false},
    {"preflight without origin", "OPTIONS", "/api/anything", {}, 204, false, false},
    {"preflight other site", "OPTIONS", "/test/hit", {{"Origin", "https://evil.example"}}, 403, false, false},
    {"rebinding host", "GET", "/test/hit", {{"Host", "evil.example:{port}"}}, 403, false, false},
    {"rebinding host with its origin", "GET", "/test/hit",
     {{"Host", "evil.example:{port}"}, {"Origin", "http://evil.example:{port}"}}, 403, false, false},
    {"lookalike host", "GET", "/test/hit", {{"Host", "localhost.evil.example"}}, 403, false, false},
    {"ipv6 literal", "GET", "/test/hit", {{"Host", "[::1]:{port}"}}, 200, false, true},
    {"localhost", "GET", "/test/hit", {{"Host", "localhost:{port}"}}, 200, false, true},
};

// Every case runs on both transports: 14 rows times 2 gives 28 tests.
INSTANTIATE_TEST_SUITE_P(Table, CorsBoth, ::testing::Combine(::testing::Values(false, true), ::testing::ValuesIn(kCorsCases)),
                         [](const auto& info) {
                           // GoogleTest takes only letters, digits and underscores in a parameter
                           // name, so the other characters of the case name are replaced: "no
                           // origin" over a socket becomes "Live_no_origin".
                           std::string n = std::string(std::get<0>(info.param) ? "Live_" : "InProcess_") +
                                           std::get<1>(info.param).name;
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(Cors, PrivateNetworkAndListenHost) {
  Harness h;
  auto r = h.call("OPTIONS", "/api/health",
                  {{"Origin", "http://127.0.0.1:8480"}, {"Access-Control-Request-Private-Network", "TRUE"}});
  // The private-network header is matched without regard to case, so "TRUE" counts, and the reply
  // always spells it "true". The plain preflight below shows that it is sent only when asked for.
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Private-Network"), "true");
  auto plain = h.call("OPTIONS", "/api/health", {{"Origin", "http://127.0.0.1:8480"}});
  EXPECT_FALSE(plain.header.Has("Access-Control-Allow-Private-Network"));

  // An engine told to listen on a host name accepts that name in Host, with or without the port
  // and in any case, besides IP literals. The comparison is of the whole name:
  // "studio.lan.evil.example" begins with it and is still refused.
  auto named = Server::New(nullptr, true, "studio.lan:8480", "/nonexistent-ui");
  EXPECT_TRUE(named->trustedHost("studio.lan:8480"));
  EXPECT_TRUE(named->trustedHost("STUDIO.LAN"));
  EXPECT_TRUE(named->trustedHost("192.168.1.20:8480"));
  EXPECT_FALSE(named->trustedHost("studio.lan.evil.example"));
  // The name is accepted because of the listen address alone; an engine listening elsewhere
  // refuses it.
  EXPECT_FALSE(h.eng->trustedHost("studio.lan:8480"));
  // Requests handed over in process without any Host pass.
  auto bare = net::ServeInProcess(h.eng->Handler(), "GET", "/api/health");
  EXPECT_EQ(bare.status, 200);
}

TEST_P(EngineBoth, ConsoleFolder) {
  std::string ui = tempDir("ui");
  ::mkdir((ui + "/assets").c_str(), 0700);
  writeFile(ui + "/index.html", "<html>v1</html>");
  writeFile(ui + "/logo.svg", "<svg/>");
  writeFile(ui + "/assets/index-abc123.js", "export{}");
  // An embedded tree is there too: the folder with index.html wins.
  RegisterEmbeddedUI(net::OwnedMemFS({{"index.html", "<html>embedded</html>"}}));
  Harness h({.socket = GetParam(), .demo = true, .ui = ui});
  // The harness has built its engine by now, and that engine holds its own reference to the tree.
  // Clearing the registration here keeps the tree from later tests without taking it from this
  // one.
  RegisterEmbeddedUI(nullptr);
  h.start();
  auto root = h.call("GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "<html>v1</html>");
  EXPECT_EQ(root.header.Get("Content-Type"), "text/html; charset=utf-8");
  // No file has this name, so the console page is sent with status 200. An unknown path under
  // /api/, checked further down, gets a 404 instead, so a client does not receive HTML where it
  // expects JSON.
  auto deep = h.call("GET", "/apps/42");
  EXPECT_EQ(deep.status, 200);
  EXPECT_EQ(deep.body, "<html>v1</html>");
  auto js = h.call("GET", "/assets/index-abc123.js");
  EXPECT_EQ(js.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  // Files under /assets/ may be kept for 31536000 seconds, which is 365 days, and need no recheck.
  // logo.svg sits beside index.html and gets no such header.
  EXPECT_EQ(js.header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  auto logo = h.call("GET", "/logo.svg");
  EXPECT_EQ(logo.status, 200);
  EXPECT_FALSE(logo.header.Has("Cache-Control"));
  auto api = h.call("GET", "/api/unknown");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, "404 page not found\n");
  // Read from disk on every request.
  writeFile(ui + "/index.html", "<html>v2</html>");
  EXPECT_EQ(h.call("GET", "/").body, "<html>v2</html>");
  // Asked for by its file name, the page answers with a redirect and not with its content.
  EXPECT_EQ(h.call("GET", "/index.html").status, 301);
}

// Console files are looked up once per request; what is no file of the
// console (missing, a folder, a way out of it) opens the console page and
// is never marked for good, and a file still answers its conditionals and
// ranges.
TEST_P(EngineBoth, ConsoleFilesFallBackUncachedAndAnswerConditionals) {
  std::string ui = tempDir("ui");
  std::string outside = tempDir("outside");
  ::mkdir((ui + "/assets").c_str(), 0700);
  ::mkdir((ui + "/assets/sub").c_str(), 0700);
  writeFile(ui + "/index.html", "<html>console</html>");
  writeFile(ui + "/assets/app.js", "export const a = 1;\n");
  writeFile(outside + "/secret.txt", "top secret");
#ifndef _WIN32  // links need privileges on Windows: there both names are simply missing
  // Two links inside the folder whose target lies outside it, one absolute and one relative. Both
  // names exist on disk, so a plain existence check would serve them; they have to be treated like
  // the missing file.
  ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), (ui + "/assets/leak.js").c_str()), 0);
  std::string rel = std::filesystem::relative(outside + "/secret.txt", ui + "/assets").string();
  ASSERT_EQ(::symlink(rel.c_str(), (ui + "/assets/rel.js").c_str()), 0);
#endif
  Harness h({.socket = GetParam(), .demo = true, .ui = ui});
  h.start();

  for (const char* target : {"/assets/missing-abc123.js", "/assets/leak.js", "/assets/rel.js"}) {
    SCOPED_TRACE(target);
    auto rep = h.call("GET", target);
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, "<html>console</html>");
    // The page is standing in for a script here. If it were marked immutable, a browser would keep
    // the HTML under the script's address even after the real file had been put in place.
    EXPECT_FALSE(rep.header.Has("Cache-Control"));
  }
  // Names that try to leave the folder are refused or open the console.
  for (const char* target : {"/assets/..%2f..%2foutside%2fsecret.txt", "/assets/%2e%2e/%2e%2e/outside/secret.txt",
                             "/assets/a%00b.js", "/assets/a%5cb.js", "/assets/./app.js/..%2f..%2f" }) {
    SCOPED_TRACE(target);
    auto rep = h.call("GET", target);
    // The targets are caught at different points, so either the console page or a 4xx is accepted.
    // The fixed part is in the two checks that follow.
    EXPECT_TRUE(rep.body == "<html>console</html>" || (rep.status >= 400 && rep.status < 500)) << rep.status;
    // "secret" is in the file's text and also in some of the targets, so an error reply that
    // repeated such a target would fail here too.
    EXPECT_EQ(rep.body.find("secret"), std::string::npos);
    EXPECT_FALSE(base::Contains(rep.header.Get("Cache-Control"), "immutable"));
  }
  // A folder under assets is no file to keep either.
  auto folder = h.call("GET", "/assets/sub");
  EXPECT_FALSE(base::Contains(folder.header.Get("Cache-Control"), "immutable"));

  auto js = h.call("GET", "/assets/app.js");
  ASSERT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "export const a = 1;\n");
  // The script is 19 characters and a newline, 20 bytes in all. The range and HEAD checks below
  // count on this length.
  EXPECT_EQ(js.header.Get("Content-Length"), "20");
  EXPECT_EQ(js.header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  std::string modified = js.header.Get("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // Sends back the server's own timestamp, so the file counts as unchanged and the answer is 304
  // with no body.
  auto again = h.call("GET", "/assets/app.js", {{"If-Modified-Since", modified}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  // Both ends of a byte range are included, so 7-11 is five bytes. "export" and the space take up
  // 0 to 6, which makes those five "const".
  auto part = h.call("GET", "/assets/app.js", {{"Range", "bytes=7-11"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "const");
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 7-11/20");
  // HEAD reports the length a GET would have, with an empty body.
  auto head = h.call("HEAD", "/assets/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header.Get("Content-Length"), "20");
}

// Covers the console without a folder on disk: first with an embedded tree, then with nothing at
// all.
TEST_P(EngineBoth, EmbeddedTreeAndPlaceholder) {
  RegisterEmbeddedUI(net::OwnedMemFS({{"index.html", "<html>embedded</html>"}, {"assets/a.css", "a{}"}}));
  {
    // Built while the tree is registered and gone at the end of this block. The second harness is
    // built after the registration is cleared, so it starts without a tree.
    Harness h({.socket = GetParam()});
    h.start();
    EXPECT_EQ(h.call("GET", "/login").body, "<html>embedded</html>");
    EXPECT_EQ(h.call("GET", "/assets/a.css").header.Get("Content-Type"), "text/css; charset=utf-8");
  }
  RegisterEmbeddedUI(nullptr);
  Harness h({.socket = GetParam()});
  h.start();
  // With no console files, "/" still answers 200 with a built-in page saying that the UI has not
  // been built and linking to the health check. Other paths do not fall back to that page:
  // "/login", which opened the console above, is now a 404.
  auto page = h.call("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<h1>Vellumar 韦拉姆引擎</h1>"), std::string::npos);
  EXPECT_NE(page.body.find("UI 尚未构建。"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/api/health\">健康检查</a>"), std::string::npos);
  auto login = h.call("GET", "/login");
  EXPECT_EQ(login.status, 404);
  EXPECT_EQ(login.body, "404 page not found\n");
}

// Stands in for the LAN install server. It counts starts and stops, and its Start fails each time,
// so a test can see that the engine carries on regardless. ServeHTTP writes back the method, the
// path and the prefix header it received, which lets a test read exactly what the engine handed
// over.
class FakeInstall : public InstallHost {
 public:
  base::Error Start() override {
    started++;
    return base::Error::New("port range taken");
  }
  void Stop() override { stopped++; }
  int Port() const override { return 9900; }
  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(r.Method + " " + r.Path + " " + r.Header.Get("X-Install-Prefix"));
  }
  std::atomic<int> started{0}, stopped{0};
};

TEST_P(EngineBoth, InstallHandOff) {
  Harness h({.socket = GetParam()});
  auto install = std::make_shared<FakeInstall>();
  h.eng->SetInstallServer(install);
  h.start();
  // Only the engine's Start starts the install server, and the in-process harness serves without
  // it: one start over a socket, none in process. The hand-off below works in both.
  EXPECT_EQ(install->started.load(), GetParam() ? 1 : 0);  // its failure is only logged
  // The mount's prefix is cut from the path, so "/install/ca.cer" arrives as "/ca.cer". The prefix
  // header is set by the engine, so the value a client sends in it must not get through.
  auto r = h.call("GET", "/install/ca.cer", {{"X-Install-Prefix", "/forged"}});
  EXPECT_EQ(r.body, "GET /ca.cer /install");
  EXPECT_EQ(h.call("POST", "/install/udid/AB12").body, "POST /udid/AB12 /install");
  EXPECT_EQ(h.call("GET", "/install/").body, "GET / /install");
  auto v = h.call("GET", "/api/vellumar/version").json()["data"];
  // The version reply takes the port from the plugged-in server, 9900, and not the default 9891.
  EXPECT_EQ(v["install_port"].numberOr(0), 9900);
}

TEST(EngineLifecycle, SecondStartOnOneAddressFails) {
  auto a = Server::New(nullptr, true, "127.0.0.1:0", "/nonexistent-ui");
  // An Error tests true when it holds a failure, so ASSERT_FALSE on Start or Stop means that the
  // call succeeded.
  ASSERT_FALSE(a->Start());
  auto install = std::make_shared<FakeInstall>();
  // Port 0 let the system pick a free port for the first engine. ListenAddr gives the address it
  // really got, so the second engine is certain to ask for one that is in use.
  auto b = Server::New(nullptr, true, a->ListenAddr(), "/nonexistent-ui");
  b->SetInstallServer(install);
  auto err = b->Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("address already in use"), std::string::npos) << err.message();
  // Start listens before it starts the install server, so a taken port leaves nothing running that
  // would need stopping.
  EXPECT_EQ(install->started.load(), 0);
  EXPECT_FALSE(a->Stop(base::Context::Background().WithTimeout(5s)));
}

TEST(EngineLifecycle, StopReturnsWithinDeadlineWithAnIdleConnection) {
  auto eng = Server::New(nullptr, true, "127.0.0.1:0", "/nonexistent-ui");
  auto install = std::make_shared<FakeInstall>();
  eng->SetInstallServer(install);
  ASSERT_FALSE(eng->Start());
  std::string addr = eng->ListenAddr();
  int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  // HTTP/1.1 keeps a connection open after its reply. This one is answered and then left idle, so
  // Stop has to close it instead of waiting for the client until the deadline.
  net::testing::RawConn idle(port);
  ASSERT_TRUE(idle.send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(idle.read().status, 200);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(eng->Stop(base::Context::Background().WithTimeout(2s)));
  // Finishing inside the limit shows that Stop did not sit out its two seconds; waitClosed then
  // checks that the client's side saw the connection end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // Checked while the engine is alive: its destructor calls Stop again, which stops the install
  // server a second time.
  EXPECT_EQ(install->stopped.load(), 1);
  EXPECT_TRUE(idle.waitClosed(5s));
}

// A request still running when Stop gives up has its context cancelled, so
// the calls it makes on the client's behalf end as well.
TEST(EngineLifecycle, StopCancelsTheContextsOfRunningRequests) {
  auto eng = Server::New(nullptr, true, "127.0.0.1:0", "/nonexistent-ui");
  std::atomic<bool> entered{false}, cancelled{false};
  ASSERT_FALSE(eng->Mux.Handle("GET /api/test/wait", [&](net::ResponseWriter& w, net::Request& r) {
    entered = true;
    // Blocks until the request's context ends. Nothing else releases this handler, so it finishes
    // only if the engine cancels that context.
    r.Ctx.Wait();
    cancelled = base::Is(r.Ctx.Err(), base::ErrCanceled);
    (void)w.Write("ended");
  }));
  ASSERT_FALSE(eng->Start());
  std::string addr = eng->ListenAddr();
  int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  net::testing::RawConn c(port);
  ASSERT_TRUE(c.send("GET /api/test/wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // The test waits until the handler is running, since a Stop before that would have no request to
  // cancel. The ten-second bound turns a lost request into a failure instead of a hang.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!entered && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(entered.load());
  // The handler outlasts the 100 ms on purpose. Stop reports its own deadline, while the request
  // sees ErrCanceled: the two errors belong to different contexts.
  auto err = eng->Stop(base::Context::Background().WithTimeout(100ms));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.message();
  // Cancelling does not cut the connection at once: the handler can still write its reply. It sets
  // cancelled before it writes, so once the body has been read the flag below is settled.
  auto rep = c.read();
  EXPECT_EQ(rep.body, "ended");
  EXPECT_TRUE(cancelled.load());
}

TEST(EngineLifecycle, ShutdownRouteAnswersThenStops) {
  auto eng = Server::New(nullptr, true, "127.0.0.1:0", "/nonexistent-ui");
  ASSERT_FALSE(eng->Start());
  std::string addr = eng->ListenAddr();
  int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  auto rep = net::testing::Fetch(port, "POST", "/api/shutdown");
  // The reply has to reach the client before the engine goes down, so the route answers first and
  // leaves the stop to a background task.
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "{\"data\":{\"stopping\":true}}\n");
  // Served no more once the delayed stop has run.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool stopped = false;
  // Probes with a new connection each round. The engine counts as stopped when the connection is
  // refused, or when it opens but brings no answer within a second. "Connection: close" keeps the
  // probes themselves from leaving idle connections behind.
  while (std::chrono::steady_clock::now() < deadline && !stopped) {
    net::testing::RawConn c(port);
    stopped = !c.connected();
    if (!stopped) {
      c.send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      stopped = !c.read(false, 1s).ok;
    }
  }
  EXPECT_TRUE(stopped);
}

TEST(EngineLifecycle, StopIsReportedOnceWhoeverStops) {
  auto eng = Server::New(nullptr, true, "127.0.0.1:0", "/nonexistent-ui");
  std::mutex mu;
  std::condition_variable cv;
  int reported = 0;
  // Runs on the thread that stops the engine, here the background task of the shutdown route, so
  // the count is changed under mu and the waiting test is woken.
  eng->SetOnStopped([&] {
    std::lock_guard lock(mu);
    ++reported;
    cv.notify_all();
  });
  ASSERT_FALSE(eng->Start());
  std::string addr = eng->ListenAddr();
  int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  EXPECT_EQ(net::testing::Fetch(port, "POST", "/api/shutdown").status, 200);
  {
    // The block frees mu before the Stop below. A hook called a second time would run on this
    // thread and lock mu itself, so holding it would hang the test instead of failing it.
    std::unique_lock lock(mu);
    // The predicate also covers a hook that ran before the wait began; its notification alone
    // would have been missed.
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return reported > 0; }));
  }
  // The host's own Stop afterwards reports nothing new.
  EXPECT_FALSE(eng->Stop(base::Context::Background().WithTimeout(5s)));
  std::lock_guard lock(mu);
  EXPECT_EQ(reported, 1);
}

TEST(EngineSettings, EnvironmentOverrides) {
  EnvGuard env;
  // Each setting is looked up under its VELLUMAR_ name first and under the BRINDLECART_ name when
  // that one is blank. Spaces alone count as blank, as the portal address shows, and so does an
  // empty value, as the upload limit shows.
  env.Set("VELLUMAR_ASC_BASE_URL", "  https://asc.test///  ");
  env.Set("VELLUMAR_PORTAL_BASE_URL", "   ");
  env.Set("BRINDLECART_PORTAL_BASE_URL", "https://portal.test/");
  env.Set("VELLUMAR_UPLOAD_MAX_MB", "");
  env.Set("BRINDLECART_UPLOAD_MAX_MB", "2048");
  auto eng = Server::New(nullptr, true, "127.0.0.1:0", "");
  EXPECT_EQ(eng->ASCBaseURL, "https://asc.test");
  EXPECT_EQ(eng->PortalBaseURL, "https://portal.test");
  EXPECT_EQ(eng->IDMSABaseURL, "");
  // 2048 times 1048576 is 2147483648, one more than a signed 32-bit integer holds, so the limit
  // has to stay 64 bits wide all the way.
  EXPECT_EQ(eng->UploadMax, 2147483648);

  env.Set("VELLUMAR_UPLOAD_MAX_MB", "100");
  // The limit is read in New, so the new value needs a new engine; the one built above keeps its
  // 2048 MiB.
  auto hundred = Server::New(nullptr, true, "127.0.0.1:0", "");
  auto rep = net::ServeInProcess(hundred->Handler(), "GET", "/api/upload/limits");
  EXPECT_EQ(rep.body, "{\"data\":{\"max_bytes\":104857600,\"max_mb\":100}}\n");

  // Shifting left by 20 multiplies by 1048576. Leading spaces and a plus sign are accepted, and
  // text after the digits is ignored, so "  +7x" means 7 MiB. The row of twenty nines leaves the
  // loop at its thirteenth digit, where the value first passes the largest whole MiB count that
  // fits in bytes, 8796093022207.
  struct Case {
    const char* text;
    int64_t bytes;
  } cases[] = {{"512", 512LL << 20}, {"512MB", 512LL << 20}, {"  +7x", 7LL << 20}, {"0", kDefaultUploadMax},
               {"-5", kDefaultUploadMax}, {"abc", kDefaultUploadMax}, {"", kDefaultUploadMax},
               {"99999999999999999999", kDefaultUploadMax}};
  for (const auto& c : cases) EXPECT_EQ(parseUploadMax(c.text), c.bytes) << c.text;

  // The install port of the version reply: digits in range, else the default
  // (a 20-digit value used to overflow on the way).
  for (auto [text, port] : {std::pair{"9900", 9900}, {"99999999999999999999", 9891}, {"65535", 9891},
                            {"0", 9891}, {"12a", 9891}, {"", 9891}}) {
    // One engine serves all rows, so the port must be read for each request, unlike the upload
    // limit. The rules are stricter too: the whole text has to be digits, so "12a" gives the
    // default where the upload limit would read 12. The engine has no store and so no install
    // server, which leaves the setting to decide.
    env.Set("VELLUMAR_INSTALL_PORT", text);
    env.Set("BRINDLECART_INSTALL_PORT", nullptr);
    auto v = net::ServeInProcess(hundred->Handler(), "GET", "/api/vellumar/version");
    auto got = json::Parse(v.body);
    ASSERT_TRUE(got.ok()) << v.body;
    EXPECT_EQ((*got)["data"]["install_port"].numberOr(0), port) << text;
  }
}

// Each byte gives two digits, so 16 bytes make 32. Two draws of 128 random bits are practically
// certain to differ, and asking for no bytes succeeds with an empty string.
TEST(EngineSettings, RandomHex) {
  auto a = randomHex(16);
  auto b = randomHex(16);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(randomHex(0).value(), "");
}

// A data folder with a hand-written state document, so no demo seed runs.
std::unique_ptr<store::Store> openStore(const std::string& stateJSON) {
  std::string dir = tempDir("enginestore");
  writeFile(dir + "/state.json", stateJSON);
  ::chmod((dir + "/state.json").c_str(), 0600);
  auto st = store::Open(dir);
  // GoogleTest's ASSERT macros work only in functions that return void. A failure is therefore
  // recorded here, null is returned, and the caller has to check the pointer before using it.
  EXPECT_TRUE(st.ok()) << st.error().message();
  return st.ok() ? std::move(st).value() : nullptr;
}

TEST(DemoMode, ResolveDemoMode) {
  EnvGuard env;
  // Makes a store whose settings are the given JSON object. "{}" leaves the demo choice unset,
  // which differs from a stored false: it falls through to demo mode.
  auto stored = [](const char* settings) {
    return openStore(std::string("{\"accounts\":[],\"settings\":") + settings + "}");
  };
  auto live = stored("{\"demo_mode\":false}");
  auto demo = stored("{\"demo_mode\":true}");
  auto undecided = stored("{}");
  ASSERT_TRUE(live && demo && undecided);
  // vel and brc are the values of the two environment names, and null means not set. value counts
  // only where explicitSet is true. For example, "true" with the live store is neither "0" nor
  // "1", so the stored false decides; with the undecided store the same text ends at the default,
  // true.
  struct Case {
    const char* vel;
    const char* brc;
    store::Store* st;
    bool explicitSet, value, want;
  } cases[] = {
      {nullptr, nullptr, live.get(), true, true, true},  // explicit wins over everything
      {"1", nullptr, live.get(), true, false, false},
      {"0", nullptr, demo.get(), false, false, false},
      {"1", nullptr, live.get(), false, false, true},
      {"  0 ", nullptr, demo.get(), false, false, false},  // trimmed
      {"", "0", demo.get(), false, false, false},          // legacy twin when blank
      {"true", nullptr, live.get(), false, false, false},  // only "0" and "1" count
      {"true", nullptr, undecided.get(), false, false, true},
      {nullptr, nullptr, nullptr, false, false, true},
      {nullptr, nullptr, demo.get(), false, false, true},
  };
  for (const auto& c : cases) {
    // Both names are set on each round, null included, so nothing is left over from the row
    // before.
    env.Set("VELLUMAR_DEMO", c.vel);
    env.Set("BRINDLECART_DEMO", c.brc);
    EXPECT_EQ(ResolveDemoMode(c.st, c.explicitSet, c.value), c.want)
        << (c.vel ? c.vel : "-") << " " << (c.brc ? c.brc : "-") << " explicit=" << c.explicitSet;
  }
}

// Switches one running engine to demo mode and back, and checks that the user's own account comes
// through both changes.
TEST(DemoMode, SetDemoAddsAndStripsFixtures) {
  auto st = openStore(
      "{\"accounts\":[{\"id\":\"acct_demo\",\"mode\":\"apikey\"},{\"id\":\"acct_mine\",\"mode\":\"apikey\"}],"
      "\"active_account_id\":\"acct_mine\",\"settings\":{\"demo_mode\":false}}");
  ASSERT_TRUE(st);
  auto eng = Server::New(st.get(), true, "127.0.0.1:0", "");
  // The mode comes from the argument given to New; the false stored in the settings does not
  // override it.
  EXPECT_TRUE(eng->IsDemo());
  // Demo account present but no app: the seed's collections are added.
  ASSERT_FALSE(eng->SetDemo(true));
  // Going to demo saves the choice and adds the seed's apps, but leaves the user's account as the
  // active one.
  auto on = st->Snapshot();
  EXPECT_TRUE(on.Settings.DemoMode.value_or(false));
  EXPECT_FALSE(on.Apps.empty());
  EXPECT_EQ(on.ActiveAccountID, "acct_mine");
  auto health = net::ServeInProcess(eng->Handler(), "GET", "/api/health");
  EXPECT_NE(health.body.find("\"mode\":\"demo\""), std::string::npos);

  ASSERT_FALSE(eng->SetDemo(false));
  EXPECT_FALSE(eng->IsDemo());
  auto off = st->Snapshot();
  // Leaving demo mode stores a definite false. An empty setting would not do, since
  // ResolveDemoMode takes that as demo at the next start.
  EXPECT_EQ(off.Settings.DemoMode, std::optional<bool>(false));
  ASSERT_EQ(off.Accounts.size(), 1u);
  EXPECT_EQ(off.Accounts[0].ID, "acct_mine");
  // rfind with position 0 can match only at the very start, so the result is 0 exactly when the ID
  // begins with "app_demo".
  for (const auto& a : off.Apps) EXPECT_NE(a.ID.rfind("app_demo", 0), 0u) << a.ID;
  // The same engine reports the new mode at once, without being built again.
  health = net::ServeInProcess(eng->Handler(), "GET", "/api/health");
  EXPECT_NE(health.body.find("\"mode\":\"live\""), std::string::npos);
}

TEST(DemoMode, AFailedStripIsLogged) {
  std::string dir = tempDir("enginestrip");
  // The demo account gives New something to strip. Without it the callback would report no change,
  // and there would be no save to fail.
  writeFile(dir + "/state.json", "{\"accounts\":[{\"id\":\"acct_demo\",\"mode\":\"apikey\"}]}");
  ::chmod((dir + "/state.json").c_str(), 0600);
  auto st = store::Open(dir);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // No save can succeed now: a folder with something in it stands where the
  // state file goes (the folder itself cannot go while the store holds its
  // lock file, on Windows).
  std::filesystem::remove(dir + "/state.json");
  std::filesystem::create_directories(dir + "/state.json/kept");
  // New still returns an engine when the strip cannot be saved, so the log is the one place where
  // the failure shows.
  auto eng = Server::New(st->get(), false, "127.0.0.1:0", "");
  auto logs = eng->logsCopy();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Level, "error");
  // Just the prefix is compared, because the rest is the store's own error text.
  EXPECT_EQ(logs[0].Message.rfind("strip demo fixtures: ", 0), 0u) << logs[0].Message;
}

TEST(DemoMode, NewInLiveModeStripsDemoFixtures) {
  auto st = openStore(
      "{\"accounts\":[{\"id\":\"acct_demo\",\"mode\":\"apikey\"},{\"id\":\"acct_mine\",\"mode\":\"apikey\"}],"
      "\"active_account_id\":\"acct_demo\"}");
  ASSERT_TRUE(st);
  auto demo = Server::New(st.get(), true, "127.0.0.1:0", "");
  EXPECT_EQ(st->Snapshot().Accounts.size(), 2u);  // demo mode adds and removes nothing here
  // Built over the same store while the demo engine still exists. The constructor alone does the
  // stripping; Start is not called.
  auto live = Server::New(st.get(), false, "127.0.0.1:0", "");
  auto s = st->Snapshot();
  ASSERT_EQ(s.Accounts.size(), 1u);
  EXPECT_EQ(s.Accounts[0].ID, "acct_mine");
  // The active account was the demo one. Once it is stripped the setting is emptied, and acct_mine
  // is not made active in its place.
  EXPECT_EQ(s.ActiveAccountID, "");
}

}  // namespace
}  // namespace vellumar::engine
