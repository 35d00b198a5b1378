/*
 * Sends requests to the build list and export-compliance routes through a Harness over a
 * TestStore, then checks both the reply and the stored state. BuildsDemo runs with demo on and no
 * fake attached; BuildsLive connects a FakeASC, so its tests can also count what was sent. Both
 * start from withBuilds(), where app 100 has a numbered build and an upload placeholder and app
 * 200 has one build. Requests inside a test build on each other: stored answers and the fake's
 * request log carry over to the next step unless cleared.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "engine/commerce/app_ops_testutil.h"
#include "engine/engine_testutil.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeASC;

// One Build object is pushed three times, so a field that is not reassigned carries over:
// "b-other" keeps number 41, VALID and PENDING from "b-1". Number 41 thus exists in both apps, and
// a lookup by number has to match the app too.
store::State withBuilds() {
  store::State st;
  model::App a;
  a.ID = "100";
  a.BundleID = "com.example.shop";
  st.Apps.push_back(a);
  model::App other;
  other.ID = "200";
  st.Apps.push_back(other);
  model::Build b;
  b.ID = "b-1";
  b.AppID = "100";
  b.BuildNumber = "41";
  b.ProcessingState = "VALID";
  b.ComplianceState = "PENDING";
  st.Builds.push_back(b);
  b.ID = "b-other";
  b.AppID = "200";
  st.Builds.push_back(b);
  // A placeholder for an upload that has no App Store Connect id yet. Live mode refuses a
  // compliance answer for it; demo mode changes it in the store.
  b.ID = "upload_1234abcd";
  b.AppID = "100";
  b.BuildNumber = "42";
  b.ComplianceState = "";
  st.Builds.push_back(b);
  return st;
}

// Returns a copy, so the result stays usable when st is a temporary snapshot. Both app and id must
// match; nullopt means the app has no such build.
std::optional<model::Build> build(const store::State& st, std::string_view app, std::string_view id) {
  for (const auto& b : st.Builds)
    if (b.AppID == app && b.ID == id) return b;
  return std::nullopt;
}

class BuildsDemo : public ::testing::Test {
 protected:
  BuildsDemo() : ts(withBuilds()), h({.store = ts.get(), .demo = true}) {}
  // Declared before h, whose constructor takes its pointer: members are built in this order and
  // destroyed in reverse, so the store outlives the harness.
  TestStore ts;
  Harness h;
};

// The rows run in order against one store, and later rows rely on earlier ones. True gives
// APPROVED and false gives EXEMPT, but a state in the body wins: "  exempt " is trimmed and
// upper-cased to EXEMPT although the flag is true. The fifth row sends a state alone and keeps the
// false of the fourth. Notes that are absent or empty leave the stored "only notes" in place.
TEST_F(BuildsDemo, ComplianceAnswers) {
  struct Case {
    std::string bid, body;
    // nullopt stands for a question not answered yet, which differs from an answer of false.
    std::optional<bool> flag;
    std::string state, notes;
  } cases[] = {
      {"b-1", R"({"compliance_notes":"only notes"})", std::nullopt, "PENDING", "only notes"},
      {"b-1", R"({"uses_non_exempt_encryption":true})", true, "APPROVED", "only notes"},
      {"b-1", R"({"uses_non_exempt_encryption":true,"compliance_state":"  exempt "})", true, "EXEMPT", "only notes"},
      {"41", R"({"uses_non_exempt_encryption":false,"compliance_notes":""})", false, "EXEMPT", "only notes"},
      {"b-1", R"({"compliance_state":"custom_state"})", false, "CUSTOM_STATE", "only notes"},
      // A placeholder is changed locally in demo mode.
      {"upload_1234abcd", R"({})", std::nullopt, "EXEMPT", ""},
  };
  for (const auto& c : cases) {
    auto rep = h.send("POST", "/api/account/apps/100/builds/" + c.bid + "/compliance", c.body);
    ASSERT_EQ(rep.status, 200) << c.body << rep.body;
    // "41" is a build number, so the answer must land on "b-1", and the reply must carry that id
    // and not the path's text.
    std::string id = c.bid == "41" ? "b-1" : c.bid;
    auto b = build(ts.snapshot(), "100", id);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->UsesNonExemptEncryption, c.flag) << c.body;
    EXPECT_EQ(b->ComplianceState, c.state) << c.body;
    EXPECT_EQ(b->ComplianceNotes, c.notes) << c.body;
    EXPECT_EQ(rep.data()["id"].stringOr(""), id);
  }
  // "b-other" also has number 41, so the row that names the build by number would show up here if
  // the match ignored the app.
  EXPECT_EQ(build(ts.snapshot(), "200", "b-other")->ComplianceState, "PENDING") << "other apps untouched";
}

// An id the app does not hold is recorded as a new build in demo mode. The blank build_number
// falls back to the id, and platform and processing state get defaults.
TEST_F(BuildsDemo, UnknownBuildIsRecordedAndErrorsAreClear) {
  // Taken before the request, so it is a lower bound for the UploadedAt set while the request is
  // handled.
  auto before = base::Time::Now();
  auto rep = h.send("POST", "/api/account/apps/100/builds/b-new/compliance",
                    R"({"uses_non_exempt_encryption":false,"version":"1.2","build_number":"  "})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto b = build(ts.snapshot(), "100", "b-new");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->BuildNumber, "b-new");
  EXPECT_EQ(b->Version, "1.2");
  EXPECT_EQ(b->Platform, "IOS");
  EXPECT_EQ(b->ProcessingState, "VALID");
  EXPECT_EQ(b->ComplianceState, "EXEMPT");
  EXPECT_FALSE(b->UploadedAt.Before(before));
  EXPECT_EQ(b->ExpiresAt, b->UploadedAt.AddDate(0, 3, 0));
  EXPECT_EQ(ts.snapshot().Builds.back().ID, "b-new");

  EXPECT_EQ(h.send("POST", "/api/account/apps/nope/builds/b-1/compliance", "{}").message(), "app not found");
  EXPECT_EQ(h.send("POST", "/api/account/apps/100/builds/b-1/compliance", R"({"uses_non_exempt_encryption":"yes"})").status,
            400);
  auto list = h.get("/api/account/apps/100/builds");
  ASSERT_EQ(list.status, 200);
  // The two builds withBuilds() gives app 100 and the recorded "b-new" make three; the build of
  // app 200 is left out.
  EXPECT_EQ(list.data().asArray()->size(), 3u);
  // Demo mode answers from the store, so the header that tells how a live listing was obtained is
  // absent.
  EXPECT_FALSE(list.header.Has("X-Cache"));
  auto none = h.get("/api/account/apps/200/builds");
  EXPECT_EQ(none.data().asArray()->size(), 1u);
  EXPECT_EQ(h.get("/api/account/apps/nope/builds").status, 404);
}

class BuildsLive : public ::testing::Test {
 protected:
  BuildsLive() : ts(initial()), h({.store = ts.get(), .demo = false}) {
    connectLive(ts, h, asc);
    asc.EnableState();
    asc.Put("apps", "100", {{"bundleId", "com.example.shop"}});
    // The fake holds "b-1" alone and nothing for the placeholder, which is why a refreshed list
    // later comes back with one build.
    asc.Put("builds", "b-1", {{"version", "41"}, {"processingState", "VALID"}}, {{"app", FakeASC::To("apps", "100")}});
  }
  // Static because it runs in the initializer of ts, before the fixture is complete.
  static store::State initial() {
    store::State st = withBuilds();
    addActiveAccount(st, "acct1", std::string(model::kModeAPIKey));
    return st;
  }
  // The member order matters: the harness is destroyed first, while the fake and the store it was
  // connected to still exist.
  FakeASC asc;
  TestStore ts;
  Harness h;
};

TEST_F(BuildsLive, ComplianceGoesToAppStoreConnectFirst) {
  auto notes = h.send("POST", "/api/account/apps/100/builds/b-1/compliance", R"({"compliance_notes":"n"})");
  ASSERT_EQ(notes.status, 200);
  EXPECT_TRUE(asc.Requests().empty()) << "no answer to send";

  // The second id is not in the store at all, so its 409 rests on the form of the id and not on a
  // stored placeholder.
  for (std::string bid : {"upload_1234abcd", "build_00aa11bb"}) {
    auto rep = h.send("POST", "/api/account/apps/100/builds/" + bid + "/compliance", R"({"uses_non_exempt_encryption":false})");
    EXPECT_EQ(rep.status, 409) << bid;
    EXPECT_EQ(rep.message(), "该构建仍在 Apple 处理中，请先刷新构建列表获取正式 Build ID 后再提交合规声明");
  }
  EXPECT_TRUE(asc.Requests().empty());

  auto ok = h.send("POST", "/api/account/apps/100/builds/b-1/compliance", R"({"uses_non_exempt_encryption":true})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(asc.Find("builds", "b-1")->attributes["usesNonExemptEncryption"].boolOr(false));
  EXPECT_EQ(build(ts.snapshot(), "100", "b-1")->ComplianceState, "APPROVED");

  // A remote refusal becomes a 502 and must leave the store alone: the answer stays the true of
  // the request before, not the false sent here.
  asc.Fail("PATCH", "/v1/builds/b-1", 409, FakeASC::ErrorBody(409, "STATE_ERROR", "expired"));
  auto bad = h.send("POST", "/api/account/apps/100/builds/b-1/compliance", R"({"uses_non_exempt_encryption":false})");
  EXPECT_EQ(bad.status, 502);
  EXPECT_TRUE(base::HasPrefix(bad.message(), "App Store Connect 更新出口合规状态失败：")) << bad.message();
  EXPECT_EQ(build(ts.snapshot(), "100", "b-1")->UsesNonExemptEncryption, std::optional<bool>(true));

  // A build not stored yet is changed only when App Store Connect holds it
  // for this app: another app's build is refused, and nothing is sent.
  asc.Put("builds", "b-foreign", {{"version", "7"}, {"processingState", "VALID"}}, {{"app", FakeASC::To("apps", "200")}});
  asc.Put("builds", "b-mine", {{"version", "43"}, {"processingState", "VALID"}}, {{"app", FakeASC::To("apps", "100")}});
  asc.ClearRequests();
  auto foreign = h.send("POST", "/api/account/apps/100/builds/b-foreign/compliance", R"({"uses_non_exempt_encryption":true})");
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_EQ(foreign.message(), "build not found");
  // Counts PATCH alone, since finding out which app holds the build may itself take reads.
  EXPECT_EQ(asc.Count("PATCH", "/v1/builds/b-foreign"), 0u);
  EXPECT_FALSE(build(ts.snapshot(), "100", "b-foreign"));
  auto mine = h.send("POST", "/api/account/apps/100/builds/b-mine/compliance", R"({"uses_non_exempt_encryption":true})");
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_TRUE(asc.Find("builds", "b-mine")->attributes["usesNonExemptEncryption"].boolOr(false));
  EXPECT_EQ(build(ts.snapshot(), "100", "b-mine")->UsesNonExemptEncryption, std::optional<bool>(true));
}

// A path id that no build can have is refused before anything is sent or
// stored: it would become a stored build and, live, part of an App Store
// Connect address. Texts of the body take their caps.
TEST_F(BuildsLive, ImplausibleBuildIDsAndOverlongTextsAreRefusedUnsent) {
  // The whole state file is compared at the end, so a write anywhere in the state shows, not just
  // one to the builds.
  const std::string before = stateFile(ts);
  struct Case {
    // body is spliced in behind the encryption answer, so it is either empty or starts with a
    // comma. The text rows go just past a cap or well past it: 257 characters against 256, 65537
    // bytes against 65536.
    std::string bid, body, message;
  } cases[] = {
      {"..%2F..%2Fstate.json", "", "invalid build id"},
      // Dot segments and NUL never reach the route (the server refuses
      // such paths); empty means any such refusal.
      {"%2E%2E", "", ""},
      {"..", "", ""},
      {"b-1%00", "", ""},
      {"...", "", "invalid build id"},
      {std::string(5000, 'b'), "", "invalid build id"},
      {std::string(65, '1'), "", "invalid build id"},
      {"b%201", "", "invalid build id"},
      {"b-1%3Bx", "", "invalid build id"},
      {"b-1%0A", "", "invalid build id"},
      {"%E6%9E%84%E5%BB%BA", "", "invalid build id"},
      {"b-1", R"(,"version":")" + std::string(257, 'v') + R"(")", "version is too long: 257 characters, at most 256"},
      {"b-new", R"(,"build_number":")" + std::string(300, '9') + R"(")",
       "build_number is too long: 300 characters, at most 256"},
      {"b-1", R"(,"compliance_notes":")" + std::string(65537, 'n') + R"(")",
       "compliance_notes is too long: 65537 bytes, at most 65536"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because one of the ids is 5000 long.
    SCOPED_TRACE(c.bid.substr(0, 40));
    // Each request carries a real encryption answer, so a bad id that slipped through would have
    // something to send and store.
    auto rep = h.send("POST", "/api/account/apps/100/builds/" + c.bid + "/compliance",
                      R"({"uses_non_exempt_encryption":true)" + c.body + "}");
    EXPECT_EQ(rep.status, 400) << rep.body;
    if (!c.message.empty()) EXPECT_EQ(rep.message(), c.message);
  }
  EXPECT_TRUE(asc.Requests().empty());
  EXPECT_EQ(stateFile(ts), before);
  // The forms builds have pass: an id, a build number, an id of the engine.
  for (std::string bid : {"b-1", "41", "1.0.3"}) {
    // "1.0.3" is held by neither the store nor the fake and still gets 200, with notes and no
    // encryption answer in the body.
    auto rep = h.send("POST", "/api/account/apps/100/builds/" + bid + "/compliance", R"({"compliance_notes":"n"})");
    EXPECT_EQ(rep.status, 200) << bid << ": " << rep.body;
  }
}

// App Store Connect knows a build by its id: a path naming the build
// number sends the id of the stored build with that number.
TEST_F(BuildsLive, ComplianceByNumberSendsTheMatchedBuildsID) {
  auto rep = h.send("POST", "/api/account/apps/100/builds/41/compliance", R"({"uses_non_exempt_encryption":true})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(asc.Count("PATCH", "/v1/builds/b-1"), 1u);
  // A PATCH addressed by number would name a build the fake does not have.
  EXPECT_EQ(asc.Count("PATCH", "/v1/builds/41"), 0u);
  EXPECT_TRUE(asc.Find("builds", "b-1")->attributes["usesNonExemptEncryption"].boolOr(false));
  EXPECT_EQ(rep.data()["id"].stringOr(""), "b-1");
  EXPECT_EQ(build(ts.snapshot(), "100", "b-1")->UsesNonExemptEncryption, std::optional<bool>(true));

  // The number of an upload still processing names a placeholder, and an
  // app that is not stored cannot keep the answer: both refused unsent.
  asc.ClearRequests();
  std::string before = stateFile(ts);
  // 42 resolves to "upload_1234abcd", so the refusal must follow the matched build's id, not the
  // harmless look of the number in the path.
  auto placeholder = h.send("POST", "/api/account/apps/100/builds/42/compliance", R"({"uses_non_exempt_encryption":false})");
  EXPECT_EQ(placeholder.status, 409);
  EXPECT_EQ(placeholder.message(), "该构建仍在 Apple 处理中，请先刷新构建列表获取正式 Build ID 后再提交合规声明");
  // The fake does hold "b-1", so it is the missing app in the store that has to stop this request
  // before anything is sent.
  auto noApp = h.send("POST", "/api/account/apps/999/builds/b-1/compliance", R"({"uses_non_exempt_encryption":false})");
  EXPECT_EQ(noApp.status, 404);
  EXPECT_EQ(noApp.message(), "app not found");
  EXPECT_TRUE(asc.Requests().empty());
  EXPECT_EQ(stateFile(ts), before);
}

TEST_F(BuildsLive, ListRefreshesAtMostEvery30Seconds) {
  auto first = h.get("/api/account/apps/100/builds");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header.Get("X-Cache"), "MISS");
  auto data = first.data();
  auto ids = data.asArray();
  ASSERT_EQ(ids->size(), 1u) << "the listing replaces the stored builds and placeholders";
  // The fake's build has no compliance state, so PENDING can only have come from the stored build
  // that the listing replaced.
  EXPECT_EQ((*ids)[0]["compliance_state"].stringOr(""), "PENDING") << "the compliance answer is kept";
  EXPECT_EQ(h.get("/api/account/apps/100/builds").header.Get("X-Cache"), "HIT");
  EXPECT_EQ(h.get("/api/account/apps/100/builds?refresh=1").header.Get("X-Cache"), "BYPASS");
  // MISS and BYPASS each fetched once and HIT fetched nothing, which makes two.
  EXPECT_EQ(asc.Count("GET", "/v1/builds"), 2u);
  asc.Fail("GET", "/v1/builds", 500, "", -1);
  // Needs refresh=1: a plain request this soon could be answered from the cache and never meet the
  // failure.
  auto failed = h.get("/api/account/apps/100/builds?refresh=1");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 拉取构建列表失败：")) << failed.message();
}

}  // namespace
}  // namespace vellumar::engine
