/*
 * Drives the version routes over HTTP and checks both the reply and what ends up in the store. The
 * demo fixture works on the seeded store alone, while the live one connects the engine to an
 * in-process App Store Connect fake, whose recorded requests and objects show what was sent. Both
 * start from the same seeded state, so a difference in outcome comes from the mode. Tests change
 * the store through Mutate and read it back through snapshots. Ids and positions from the seed are
 * repeated throughout, so a change there reaches many expectations.
 */
#include "engine/apps/versions.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "base/file.h"
#include "engine/apps/listing_testutil.h"
#include "engine/engine_testutil.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeASC;

// The description is built from l.Locale because the locale parameter has already been moved from.
// For "de-DE" it reads "About de-DE", and the live copy test looks for that "About " prefix in
// what was pushed. The screenshot set has the same fixed id in each localization, which lets the
// copy test show that sets are carried over with their ids unchanged.
model::Localization storedLoc(std::string id, std::string locale, std::string name) {
  model::Localization l;
  l.ID = std::move(id);
  l.Locale = std::move(locale);
  l.Name = std::move(name);
  l.Description = "About " + l.Locale;
  model::ScreenshotSet set;
  set.ID = "set_keep1";
  set.DisplayType = "IPHONE_6_7";
  l.ScreenshotSets.push_back(set);
  return l;
}

// Two apps: "100" (live id) with versions 1.2 (platform written iphoneos,
// two localizations) and 1.3 (none), and a local app without platform.
store::State seeded() {
  // Order matters here: tests reach asv12 as Apps[0].Versions[0] and count versions by app index.
  // Each object is filled before its push_back, since push_back stores a copy and later edits to
  // the local variable would not reach the state.
  store::State st;
  model::App a;
  a.ID = "100";
  a.Name = "Shop";
  a.BundleID = "com.example.shop";
  a.Platform = "IOS";
  model::Version v;
  v.ID = "asv12";
  v.AppID = "100";
  v.VersionString = "1.2";
  // Spelled differently from the app's "IOS" on purpose: creating 1.2 for IOS must still answer
  // 409, so the duplicate check has to treat the two spellings as one platform.
  v.Platform = "iphoneos";
  v.State = "PREPARE_FOR_SUBMISSION";
  v.Localizations = {storedLoc("loc_en000001", "en-US", "Shop"), storedLoc("loc_de000001", "de-DE", "Laden")};
  a.Versions.push_back(v);
  // State is left empty and there are no localizations, so this version is the one a submission
  // refuses. The live fixture does not put it on the fake, which makes it the version App Store
  // Connect does not know.
  model::Version bare;
  bare.ID = "ver_13000000";
  bare.AppID = "100";
  bare.VersionString = "1.3";
  bare.Platform = "IOS";
  bare.ReviewDetail = "Please use the demo login";
  a.Versions.push_back(bare);
  st.Apps.push_back(a);
  // With no platform on the app, a creation that names none has nothing to inherit and must fall
  // back to IOS.
  model::App local;
  local.ID = "app_local01";
  local.Name = "Local";
  local.BundleID = "com.example.local";
  model::Version lv;
  lv.ID = "ver_other01";
  lv.AppID = "app_local01";
  lv.VersionString = "0.9";
  lv.Localizations = {storedLoc("loc_x0000001", "fr-FR", "Autre")};
  local.Versions.push_back(lv);
  st.Apps.push_back(local);
  // Path stays empty here. The demo fixture fills it in through addPackages; the live fixture does
  // not, and its tests write the packages they need themselves.
  model::FileRecord ipa;
  ipa.ID = "file_ipa00001";
  ipa.Name = "Shop.ipa";
  ipa.Kind = "ipa";
  st.Files.push_back(ipa);
  // Copied from ipa, so the name is still Shop.ipa and only id and kind differ. A refusal of this
  // record therefore comes from the kind, which is compared with its case: "IPA" is not accepted.
  model::FileRecord upper = ipa;
  upper.ID = "file_upper001";
  upper.Kind = "IPA";
  st.Files.push_back(upper);
  model::FileRecord zip = ipa;
  zip.ID = "file_zip00001";
  zip.Kind = "zip";
  st.Files.push_back(zip);
  return st;
}

// Returns a copy, so the result stays valid after a temporary snapshot passed as st is gone. An
// unknown id gives nullopt; callers that use -> directly rely on the id being there.
std::optional<model::Version> storedVersion(const store::State& st, std::string_view id) {
  auto pos = findVersion(st, id);
  if (!pos) return std::nullopt;
  return st.Apps[pos->app].Versions[pos->version];
}

// Gives the stored file records packages on disk: Shop.ipa (and its
// upper-case twin) for the app's bundle, build 42 of 1.2; a third record
// holding another app's package.
void addPackages(TestStore& ts) {
  // The two packages differ in bundle id and build number. The attachment tests read both out of
  // the package: 42 becomes the build number, and com.example.other causes the refusal.
  std::string shop = ts.dir() + "/files/file_ipa00001_Shop.ipa", other = ts.dir() + "/files/file_other001_Other.ipa";
  // A base::Error that converts to true is a failure, so ASSERT_FALSE means the step succeeded.
  // The directory has to exist before the packages are written into it.
  ASSERT_FALSE(base::MkdirAll(ts.dir() + "/files", 0700));
  writePythonIPA(shop, "com.example.shop", "1.2", "42");
  writePythonIPA(other, "com.example.other", "1.2", "7");
  ASSERT_FALSE(ts->Mutate([&](store::State& st) {
    // Runs before the other app's record is appended, so that record keeps its own path. The zip
    // record gets the Shop package too, which leaves its kind as the reason it is refused.
    for (auto& f : st.Files) f.Path = shop;
    model::FileRecord o;
    o.ID = "file_other001";
    o.Name = "Other.ipa";
    o.Kind = "ipa";
    o.Path = other;
    st.Files.push_back(o);
    return base::Error();
  }));
}

class VersionsDemo : public ::testing::Test {
 protected:
  // The harness keeps using the store it gets from ts.get(), so ts is declared first: members are
  // built in declaration order and destroyed in reverse. The packages are written once both exist.
  VersionsDemo() : ts(seeded()), h({.store = ts.get(), .demo = true}) { addPackages(ts); }
  TestStore ts;
  Harness h;
};

// A new version can go on to review: it starts in the state App Store
// Connect gives its own new versions, and the submission takes it.
TEST_F(VersionsDemo, ANewVersionStartsPreparedAndCanBeSubmitted) {
  // copy_from is what makes the later submission possible: it brings asv12's two localizations,
  // and a version with none is refused with 400.
  auto rep = h.send("POST", "/api/account/apps/100/versions", R"({"version_string":"1.9","copy_from":"asv12"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["state"].stringOr(""), "PREPARE_FOR_SUBMISSION");
  std::string id = rep.data()["id"].stringOr("");
  EXPECT_EQ(storedVersion(ts.snapshot(), id)->State, "PREPARE_FOR_SUBMISSION");
  auto sub = h.call("POST", "/api/account/versions/" + id + "/submit");
  ASSERT_EQ(sub.status, 200) << sub.body;
  EXPECT_EQ(storedVersion(ts.snapshot(), id)->State, "WAITING_FOR_REVIEW");
}

TEST_F(VersionsDemo, CreateRefusesAndNormalises) {
  // An empty message means the text is not compared, as for malformed JSON, where only the status
  // counts. The platform is compared for 200 replies only, and shows the normalised form: " macos
  // " with its spaces becomes MAC_OS.
  struct Case {
    std::string app, body;
    int status;
    std::string message, platform;
  } cases[] = {
      {"100", R"({"version_string":"1.2","platform":"IOS"})", 409, "version 1.2 already exists", ""},
      {"100", R"({"version_string":"1.2","platform":"TV_OS"})", 200, "", "TV_OS"},
      {"100", R"({"version_string":"","platform":"IOS"})", 400, "version_string is required", ""},
      {"100", R"({"platform":"IOS"})", 400, "version_string is required", ""},
      {"100", R"({"version_string":7})", 400, "", ""},
      {"100", "{not json", 400, "", ""},
      {"nope", R"({"version_string":"1.0"})", 404, "app not found", ""},
      {"app_local01", R"({"version_string":"1.0"})", 200, "", "IOS"},
      {"100", R"({"version_string":"2.0","platform":" macos "})", 200, "", "MAC_OS"},
  };
  // The cases run in order against one store, so versions made by earlier rows are still there for
  // later ones. The same version string is accepted twice for an app when the platforms differ, as
  // 1.2 for IOS and TV_OS shows.
  for (const auto& c : cases) {
    auto rep = h.send("POST", "/api/account/apps/" + c.app + "/versions", c.body);
    EXPECT_EQ(rep.status, c.status) << c.body << " " << rep.body;
    if (!c.message.empty()) {
      EXPECT_EQ(rep.message(), c.message) << c.body;
    }
    if (c.status == 200) {
      EXPECT_EQ(rep.data()["platform"].stringOr(""), c.platform) << c.body;
    }
  }
  auto st = ts.snapshot();
  // App 100 starts with 1.2 and 1.3 and gains 1.2 for TV_OS and 2.0 for MAC_OS, which makes 4. The
  // local app goes from 1 to 2. A refused row that still stored something would break these
  // counts.
  EXPECT_EQ(st.Apps[0].Versions.size(), 4u);
  EXPECT_EQ(st.Apps[1].Versions.size(), 2u);
}

TEST_F(VersionsDemo, CreateCopiesLocalizationsOfTheSameAppOnly) {
  auto rep = h.send("POST", "/api/account/apps/100/versions",
                    R"({"version_string":"1.4","copy_from":"asv12","copyright":"2026 Shop","build_number":"7"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto v = rep.data();
  EXPECT_TRUE(base::HasPrefix(v["id"].stringOr(""), "ver_"));
  // Four characters of "ver_" plus eight generated ones give 12.
  EXPECT_EQ(v["id"].stringOr("").size(), 12u);
  EXPECT_EQ(v["release_type"].stringOr(""), "MANUAL");
  EXPECT_EQ(v["copyright"].stringOr(""), "2026 Shop");
  EXPECT_EQ(v["build_number"].stringOr(""), "7");
  EXPECT_EQ(v["state"].stringOr(""), "PREPARE_FOR_SUBMISSION");
  auto st = ts.snapshot();
  auto made = storedVersion(st, v["id"].stringOr(""));
  ASSERT_TRUE(made);
  ASSERT_EQ(made->Localizations.size(), 2u);
  auto src = storedVersion(st, "asv12")->Localizations;
  // The copies need ids of their own, as source and copy now sit side by side in the same app.
  // Locale and description are taken over unchanged, in the source's order.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(base::HasPrefix(made->Localizations[i].ID, "loc_"));
    EXPECT_NE(made->Localizations[i].ID, src[i].ID);
    EXPECT_EQ(made->Localizations[i].Locale, src[i].Locale);
    EXPECT_EQ(made->Localizations[i].Description, src[i].Description);
    EXPECT_EQ(made->Localizations[i].ScreenshotSets, src[i].ScreenshotSets) << "sets keep their ids";
  }
  // The first id exists but belongs to the local app, the second exists nowhere. Both are treated
  // alike: the version is created without localizations instead of being refused. The id is also
  // put into the version string, for example "1.5-no-such", so the second creation does not
  // collide with the first.
  for (std::string from : {"ver_other01", "no-such"}) {
    auto other = h.send("POST", "/api/account/apps/100/versions",
                        R"({"version_string":"1.5-)" + from + R"(","copy_from":")" + from + R"("})");
    ASSERT_EQ(other.status, 200) << other.body;
    // A reply without a localizations array counts as zero, so both a missing member and an empty
    // array pass.
    EXPECT_EQ(other.data()["localizations"].asArray() ? other.data()["localizations"].asArray()->size() : 0u, 0u);
  }
}

TEST_F(VersionsDemo, UpdateAppliesGivenMembersOnly) {
  // A member that is present but empty clears the stored text, with state as the exception: an
  // empty state is ignored, so the version does not lose its place in the review flow.
  auto rep = h.send("PATCH", "/api/account/versions/asv12",
                    R"({"state":"","copyright":"","build_number":"","release_type":"","phased_release":null,"review_detail":"notes"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto st = ts.snapshot();
  auto v = storedVersion(st, "asv12");
  EXPECT_EQ(v->State, "PREPARE_FOR_SUBMISSION") << "an empty state changes nothing";
  EXPECT_EQ(v->Copyright, "");
  EXPECT_EQ(v->BuildNumber, "");
  EXPECT_EQ(v->ReleaseType, "");
  EXPECT_EQ(v->ReviewDetail, "notes");
  // Leaves review_detail out, so the "notes" stored by the previous update must still be in the
  // reply. The state is taken as given here, without a check of the transition.
  rep = h.send("PATCH", "/api/account/versions/asv12", R"({"state":"IN_REVIEW","release_type":"AFTER_APPROVAL"})");
  EXPECT_EQ(rep.data()["state"].stringOr(""), "IN_REVIEW");
  EXPECT_EQ(rep.data()["release_type"].stringOr(""), "AFTER_APPROVAL");
  EXPECT_EQ(rep.data()["review_detail"].stringOr(""), "notes");
  EXPECT_EQ(h.send("PATCH", "/api/account/versions/missing", "{}").message(), "version not found");
  // A number where a string belongs is refused with 400 instead of being converted.
  EXPECT_EQ(h.send("PATCH", "/api/account/versions/asv12", R"({"state":5})").status, 400);
  EXPECT_EQ(h.get("/api/account/versions/missing").status, 404);
  EXPECT_EQ(h.get("/api/account/apps/nope/versions").message(), "app not found");
  auto list = h.get("/api/account/apps/100/versions");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.data().asArray()->size(), 2u);
  EXPECT_FALSE(list.header.Has("X-Cache")) << "demo reads refresh nothing";
}

TEST_F(VersionsDemo, SubmitAndAttach) {
  // This version has an empty state but one localization, and the localization is what the demo
  // submission asks for.
  auto none = h.call("POST", "/api/account/versions/ver_other01/submit");
  EXPECT_EQ(none.status, 200);
  auto refused = h.call("POST", "/api/account/versions/ver_13000000/submit");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.message(), "at least one localization is required before submission");
  EXPECT_EQ(h.call("POST", "/api/account/versions/missing/submit").status, 404);

  auto rep = h.call("POST", "/api/account/versions/asv12/submit");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto d = rep.data();
  EXPECT_EQ(d["mode"].stringOr(""), "demo");
  // The fallback "x" tells a missing member from an empty one: the demo reply must contain
  // submission_id, and it must be empty.
  EXPECT_EQ(d["submission_id"].stringOr("x"), "");
  EXPECT_EQ(d["submitted"].boolOr(false), true);
  EXPECT_EQ(d["app"].stringOr(""), "Shop");
  EXPECT_EQ(d["version"]["state"].stringOr(""), "WAITING_FOR_REVIEW");
  // The demo submission overwrites the review detail with this text. A live submission leaves the
  // stored detail alone, which the live test checks.
  EXPECT_EQ(d["version"]["review_detail"].stringOr(""), "Submitted via Vellumar");
  // Already waiting: submitted again.
  EXPECT_EQ(h.call("POST", "/api/account/versions/asv12/submit").status, 200);

  // The rows show which source wins. A file alone gives the file id as build id and 42 from its
  // package; build_id and build_number in the request override both. A given file is checked even
  // when a build_id comes with it, as the zip row shows.
  struct Case {
    std::string body;
    int status;
    std::string message, buildID, buildNumber;
  } cases[] = {
      {"{}", 400, "file_id or build_id is required", "", ""},
      {R"({"file_id":"file_missing"})", 404, "file not found", "", ""},
      {R"({"file_id":"file_upper001"})", 400, "only .ipa or .pkg files can be attached as a build", "", ""},
      {R"({"file_id":"file_zip00001","build_id":"b9"})", 400, "only .ipa or .pkg files can be attached as a build", "", ""},
      {R"({"file_id":"file_ipa00001"})", 200, "", "file_ipa00001", "42"},
      {R"({"file_id":"file_ipa00001","build_id":"b77","build_number":"77"})", 200, "", "b77", "77"},
      {R"({"file_id":"file_other001"})", 400,
       R"(file "Other.ipa" holds bundle id "com.example.other", not the app's "com.example.shop")", "", ""},
      {R"({"build_id":"b78"})", 200, "", "b78", ""},
      {R"({"build_id":"upload_1234abcd"})", 200, "", "upload_1234abcd", ""},
  };
  // All rows attach to the same version, so each success overwrites the one before. After "b77"
  // with number "77", attaching "b78" without a number must leave the number empty, not 77.
  for (const auto& c : cases) {
    auto a = h.send("POST", "/api/account/versions/asv12/build", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.message(), c.message);
    }
    // Refused rows carry no expected build, and the version still holds whatever the last accepted
    // row stored, so there is nothing to compare.
    if (c.status != 200) continue;
    auto v = storedVersion(ts.snapshot(), "asv12");
    EXPECT_EQ(v->BuildID, c.buildID) << c.body;
    EXPECT_EQ(v->BuildNumber, c.buildNumber) << c.body;
  }
  EXPECT_EQ(h.send("POST", "/api/account/versions/missing/build", R"({"build_id":"b"})").status, 404);
}

TEST_F(VersionsDemo, PublishAndCancelStateMachine) {
  // The last field has two uses: for a 200 row it is the state the version must reach, otherwise
  // it is the exact refusal message. States are matched with their case, so "in_review" is refused
  // although "IN_REVIEW" can be published.
  struct Case {
    std::string route, from;
    int status;
    std::string to;
  } cases[] = {
      {"publish", "IN_REVIEW", 200, "READY_FOR_SALE"},
      {"publish", "WAITING_FOR_REVIEW", 200, "READY_FOR_SALE"},
      {"publish", "PENDING_DEVELOPER_RELEASE", 200, "READY_FOR_SALE"},
      {"publish", "READY_FOR_SALE", 200, "READY_FOR_SALE"},
      {"publish", "PREPARE_FOR_SUBMISSION", 400, "version state PREPARE_FOR_SUBMISSION cannot be published"},
      {"publish", "in_review", 400, "version state in_review cannot be published"},
      {"publish", "", 400, "version state  cannot be published"},
      {"cancel-review", "WAITING_FOR_REVIEW", 200, "PREPARE_FOR_SUBMISSION"},
      {"cancel-review", "IN_REVIEW", 200, "PREPARE_FOR_SUBMISSION"},
      {"cancel-review", "PENDING_DEVELOPER_RELEASE", 200, "PREPARE_FOR_SUBMISSION"},
      {"cancel-review", "PREPARE_FOR_SUBMISSION", 400,
       "version state PREPARE_FOR_SUBMISSION has no active review to cancel"},
      {"cancel-review", "READY_FOR_SALE", 400, "version state READY_FOR_SALE has no active review to cancel"},
  };
  for (const auto& c : cases) {
    // Writes the starting state straight into the store, so that a row does not depend on where
    // the previous one left the version.
    ASSERT_FALSE(ts->Mutate([&](store::State& st) {
      st.Apps[0].Versions[0].State = c.from;
      return base::Error();
    }));
    auto rep = h.call("POST", "/api/account/versions/asv12/" + c.route);
    EXPECT_EQ(rep.status, c.status) << c.route << " " << c.from << " " << rep.body;
    std::string now = storedVersion(ts.snapshot(), "asv12")->State;
    if (c.status == 200) {
      EXPECT_EQ(now, c.to);
      auto d = rep.data();
      EXPECT_EQ(d["version"]["state"].stringOr(""), c.to);
      if (c.route == "publish") {
        EXPECT_TRUE(d["published"].boolOr(false));
        // Only a live publication has a release request to name, so in demo mode the member is
        // absent, not empty.
        EXPECT_EQ(d.find("release_request_id"), nullptr);
      } else {
        EXPECT_TRUE(d["cancelled"].boolOr(false));
        // With -1 as fallback, a missing member fails the check; the reply must state 0
        // explicitly.
        EXPECT_EQ(d["remote_canceled"].numberOr(-1), 0);
      }
    } else {
      EXPECT_EQ(rep.message(), c.to);
      EXPECT_EQ(now, c.from) << "a refusal stores nothing";
    }
  }
  EXPECT_EQ(h.call("POST", "/api/account/versions/missing/publish").message(), "version not found");
  EXPECT_EQ(h.call("POST", "/api/account/versions/missing/cancel-review").status, 404);
}

// Live mode against the stateful fake, which holds app 100 with version
// 1.2 (remote id asv12), its editable app info and one open review
// submission.
class VersionsLiveHandlers : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: the fake, the store, then the harness that uses
  // the store. initial() is static because it runs while the fixture is still being built.
  VersionsLiveHandlers() : ts(initial()), h({.socket = true, .store = ts.get(), .demo = false}) {
    connectLive(ts, h, asc);
    h.start();
    asc.EnableState();
    asc.Put("apps", "100", {{"bundleId", "com.example.shop"}, {"name", "Shop"}});
    // The same id is used in the store and on the fake, so updates and submissions of asv12 reach
    // an existing remote object. Version 1.3 is only in the store.
    asc.Put("appStoreVersions", "asv12",
            {{"versionString", "1.2"}, {"platform", "IOS"}, {"appStoreState", "PREPARE_FOR_SUBMISSION"}},
            {{"app", FakeASC::To("apps", "100")}});
    asc.Put("appInfos", "ai1", {{"appStoreState", "PREPARE_FOR_SUBMISSION"}}, {{"app", FakeASC::To("apps", "100")}});
  }
  static store::State initial() {
    store::State st = seeded();
    addActiveAccount(st, "acct1", std::string(model::kModeAPIKey));
    return st;
  }
  // Lists the requests the fake has recorded since the last ClearRequests, as "METHOD path". An
  // empty list shows that the engine did not contact App Store Connect.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : asc.Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  FakeASC asc;
  TestStore ts;
  Harness h;
};

TEST_F(VersionsLiveHandlers, CreateWithCopyPushesEveryCopiedLocalization) {
  auto rep = h.send("POST", "/api/account/apps/100/versions",
                    R"({"version_string":"1.4","copy_from":"asv12","copyright":"2026 Shop"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // The fixture already holds asv12, so the new version is read from the end of the list; the
  // version string checked next confirms that it is the right one.
  auto made = asc.All("appStoreVersions").back();
  EXPECT_EQ(made.attributes["versionString"].stringOr(""), "1.4");
  EXPECT_EQ(rep.data()["id"].stringOr(""), made.id) << "a live version takes its remote id";
  EXPECT_EQ(made.attributes["copyright"].stringOr(""), "2026 Shop");
  std::vector<std::string> locales;
  for (const auto& l : asc.All("appStoreVersionLocalizations")) {
    locales.push_back(l.attributes.at("locale").stringOr(""));
    EXPECT_TRUE(base::HasPrefix(l.attributes.at("description").stringOr(""), "About "));
  }
  // Localizations are pushed in stored order, hence en-US before de-DE.
  EXPECT_EQ(locales, (std::vector<std::string>{"en-US", "de-DE"}));
  std::vector<std::string> names;
  // The name does not go with the description: descriptions are sent as version localizations,
  // names as localizations of the app info. The fixture's ai1 is there to receive them.
  for (const auto& l : asc.All("appInfoLocalizations")) names.push_back(l.attributes.at("name").stringOr(""));
  EXPECT_EQ(names, (std::vector<std::string>{"Shop", "Laden"}));
  // Ids with the "loc_" prefix are made locally and mean nothing to App Store Connect, so they
  // must not appear in a request body.
  for (const auto& r : asc.Requests()) EXPECT_FALSE(base::Contains(r.body, "loc_")) << r.body;
}

TEST_F(VersionsLiveHandlers, CreateFailuresAndLocalizationPushFailure) {
  // Already on App Store Connect (a retry after a lost reply, or made on
  // the website): adopted, nothing made twice.
  auto dup = h.send("POST", "/api/account/apps/100/versions", R"({"version_string":"1.2"})");
  EXPECT_EQ(dup.status, 200) << dup.body;
  EXPECT_EQ(dup.data()["id"].stringOr(""), "asv12");
  EXPECT_EQ(asc.Count("POST", "/v1/appStoreVersions"), 0u);
  // The adopted version replaces or updates the stored asv12 instead of being added next to it, so
  // the count stays at 1.2 and 1.3.
  EXPECT_EQ(ts.snapshot().Apps[0].Versions.size(), 2u);
  // A refused localization is answered naming what was done; the version
  // stays stored, and no localization App Store Connect lacks is.
  asc.Fail("POST", "/v1/appStoreVersionLocalizations", 409, FakeASC::ErrorBody(409, "ENTITY_ERROR", "bad locale"));
  // asv12 brings two locales and the first push is the one refused, so exactly one POST is
  // expected: the second locale must not be tried.
  auto rep = h.send("POST", "/api/account/apps/100/versions", R"({"version_string":"1.6","copy_from":"asv12"})");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 创建版本失败：")) << rep.message();
  EXPECT_TRUE(base::Contains(rep.body, "created version 1.6")) << rep.body;
  EXPECT_EQ(asc.Count("POST", "/v1/appStoreVersionLocalizations"), 1u) << "later locales are not pushed";
  auto st = ts.snapshot();
  // The two seeded versions plus 1.6. The remote version exists by the time the localization
  // fails, so dropping it locally would leave the store out of step with App Store Connect.
  ASSERT_EQ(st.Apps[0].Versions.size(), 3u);
  EXPECT_EQ(st.Apps[0].Versions.back().ID, asc.All("appStoreVersions").back().id);
  EXPECT_TRUE(st.Apps[0].Versions.back().Localizations.empty());
}

TEST_F(VersionsLiveHandlers, UpdatePushesOnlyRemoteFieldsAndStoresNothingOnFailure) {
  auto quiet = h.send("PATCH", "/api/account/versions/asv12", R"({"build_number":"9","state":"IN_REVIEW"})");
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  EXPECT_TRUE(calls().empty()) << "build number and state are never sent";
  EXPECT_EQ(h.send("PATCH", "/api/account/versions/missing", R"({"copyright":"c"})").status, 404);
  EXPECT_TRUE(calls().empty());

  asc.Fail("PATCH", "/v1/appStoreVersions/asv12", 409, FakeASC::ErrorBody(409, "STATE_ERROR", "not editable"));
  auto bad = h.send("PATCH", "/api/account/versions/asv12", R"({"copyright":"2027","release_type":"AFTER_APPROVAL"})");
  EXPECT_EQ(bad.status, 502);
  EXPECT_TRUE(base::HasPrefix(bad.message(), "App Store Connect 更新版本失败：")) << bad.message();
  // Neither field may be stored after the refusal: the remote update has to succeed before the
  // store changes, or the two would disagree.
  auto v = storedVersion(ts.snapshot(), "asv12");
  EXPECT_EQ(v->Copyright, "");
  EXPECT_EQ(v->ReleaseType, "");

  auto ok = h.send("PATCH", "/api/account/versions/asv12", R"({"copyright":"","release_type":"AFTER_APPROVAL"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto remote = asc.Find("appStoreVersions", "asv12");
  EXPECT_EQ(remote->attributes["copyright"].stringOr("x"), "") << "an empty copyright is sent";
  EXPECT_EQ(remote->attributes["releaseType"].stringOr(""), "AFTER_APPROVAL");
}

TEST_F(VersionsLiveHandlers, SubmitReusesTheOpenSubmission) {
  asc.Put("reviewSubmissions", "rs-open", {{"state", "READY_FOR_REVIEW"}, {"platform", "IOS"}},
          {{"app", FakeASC::To("apps", "100")}});
  auto rep = h.call("POST", "/api/account/versions/asv12/submit");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto d = rep.data();
  EXPECT_EQ(d["mode"].stringOr(""), "live");
  EXPECT_EQ(d["submission_id"].stringOr(""), "rs-open");
  EXPECT_EQ(d["version"]["state"].stringOr(""), "WAITING_FOR_REVIEW");
  EXPECT_EQ(d["version"]["review_detail"].stringOr(""), "") << "live submission keeps the review detail";
  // The open submission is reused, so none is created, but the version still has to be added to it
  // as one item.
  EXPECT_EQ(asc.Count("POST", "/v1/reviewSubmissions"), 0u);
  EXPECT_EQ(asc.Count("POST", "/v1/reviewSubmissionItems"), 1u);

  auto refused = h.call("POST", "/api/account/versions/ver_13000000/submit");
  EXPECT_EQ(refused.status, 400) << refused.body;
  asc.ClearRequests();
  asc.Fail("PATCH", "/v1/reviewSubmissions/*", 409, FakeASC::ErrorBody(409, "STATE_ERROR", "locked"), -1);
  // The first submission left the version in WAITING_FOR_REVIEW. Setting it back lets the last
  // check show that a failed submission does not store the new state.
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    st.Apps[0].Versions[0].State = "PREPARE_FOR_SUBMISSION";
    return base::Error();
  }));
  auto failed = h.call("POST", "/api/account/versions/asv12/submit");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 提交审核失败：")) << failed.message();
  EXPECT_EQ(storedVersion(ts.snapshot(), "asv12")->State, "PREPARE_FOR_SUBMISSION");
}

// A new engine has stored none of the version's localizations yet (a fresh
// CI runner): App Store Connect's decide whether it may be submitted.
TEST_F(VersionsLiveHandlers, SubmitReadsTheLocalizationsAFreshEngineLacks) {
  // Removes only the stored localizations. The fake has none for asv12 either, so the first
  // submission is refused, and the zero counts show it stops before a submission or an item is
  // created.
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    for (auto& v : st.Apps[0].Versions)
      if (v.ID == "asv12") v.Localizations.clear();
    return base::Error();
  }));
  auto none = h.call("POST", "/api/account/versions/asv12/submit");
  EXPECT_EQ(none.status, 400) << none.body;
  EXPECT_EQ(none.message(), "at least one localization is required before submission");
  EXPECT_EQ(asc.Count("POST", "/v1/reviewSubmissions"), 0u);
  EXPECT_EQ(asc.Count("POST", "/v1/reviewSubmissionItems"), 0u);

  asc.Put("appStoreVersionLocalizations", "loc-en", {{"locale", "en-US"}, {"description", "A shop."}},
          {{"appStoreVersion", FakeASC::To("appStoreVersions", "asv12")}});
  auto rep = h.call("POST", "/api/account/versions/asv12/submit");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["version"]["state"].stringOr(""), "WAITING_FOR_REVIEW");
  // The localization read from App Store Connect is written to the store, not just counted for the
  // check.
  EXPECT_EQ(storedVersion(ts.snapshot(), "asv12")->Localizations.size(), 1u) << "App Store Connect's are kept";
  EXPECT_EQ(asc.Count("POST", "/v1/reviewSubmissionItems"), 1u);
}

TEST_F(VersionsLiveHandlers, AttachRefusesPlaceholdersAndTakesRemoteNumbers) {
  // One id for each prefix localBuildID recognises. Demo mode accepts "upload_1234abcd" because
  // nothing is sent there; live mode answers 409.
  for (std::string id : {"upload_1234abcd", "build_5678efgh"}) {
    auto rep = h.send("POST", "/api/account/versions/asv12/build", R"({"build_id":")" + id + R"("})");
    EXPECT_EQ(rep.status, 409) << id;
    EXPECT_TRUE(base::Contains(rep.message(), "Build ID")) << rep.message();
  }
  EXPECT_TRUE(calls().empty()) << "a placeholder never reaches App Store Connect";
  // On a build, "version" holds the build number. The request below claims 41 and the fake says
  // 42, so the stored number shows which one was used. "b-remote" has neither placeholder prefix
  // and is passed on.
  asc.Put("builds", "b-remote", {{"version", "42"}, {"processingState", "VALID"}}, {{"app", FakeASC::To("apps", "100")}});
  auto rep = h.send("POST", "/api/account/versions/asv12/build", R"({"build_id":"b-remote","build_number":"41"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["build_id"].stringOr(""), "b-remote");
  EXPECT_EQ(rep.data()["build_number"].stringOr(""), "42") << "App Store Connect's number wins";
  EXPECT_EQ(asc.Count("PATCH", "/v1/appStoreVersions/asv12/relationships/build"), 1u);
}

// A live creation stores the state App Store Connect gave the version (the
// fake starts its new versions as App Store Connect does).
TEST_F(VersionsLiveHandlers, CreateStoresTheRemoteState) {
  auto rep = h.send("POST", "/api/account/apps/100/versions", R"({"version_string":"1.8"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  std::string id = rep.data()["id"].stringOr("");
  auto remote = asc.Find("appStoreVersions", id);
  ASSERT_TRUE(remote);
  std::string want = remote->attributes["appStoreState"].stringOr("");
  EXPECT_EQ(want, "PREPARE_FOR_SUBMISSION");
  // Compared with the fake's own value, so the state has to come from the remote version and not
  // from a constant that happens to match.
  EXPECT_EQ(rep.data()["state"].stringOr(""), want);
  EXPECT_EQ(storedVersion(ts.snapshot(), id)->State, want);
}

// The package the file store handed to App Store Connect is never sent a
// second time: while App Store Connect has not listed its build, and while
// the build is still processing, the attachment answers that there is no
// build yet; once processed, it is attached. The build number is the
// package's CFBundleVersion.
TEST_F(VersionsLiveHandlers, AttachByFileReusesTheFileStoresUpload) {
  asc.EnableBuildUploads(1 << 20);
  // Together these two settings give the loop below its two phases: the first build lookup finds
  // nothing, the next finds a build that is still processing.
  asc.UploadedBuildState = "PROCESSING";
  asc.BuildLookupsBeforeVisible = 1;
  std::string ipa = ts.dir() + "/Shop-build.ipa";
  writePythonIPA(ipa, "com.example.shop", "1.2", "42");
  auto bytes = base::ReadFile(ipa);
  ASSERT_TRUE(bytes.ok());
  // Goes through the file store's own route, which uploads the package to App Store Connect. The
  // non-empty asc_upload_id and the single build upload confirm that before the attachment is
  // tried.
  auto up = h.call("POST", "/api/files", formHeaders(), multipartForm({{"file", "Shop-build.ipa", *bytes}}));
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_FALSE(up.data()["asc_upload_id"].stringOr("").empty()) << up.body;
  std::string fileID = up.data()["file"]["id"].stringOr("");
  ASSERT_EQ(asc.Count("POST", "/v1/buildUploads"), 1u);
  const std::string attach = R"({"file_id":")" + fileID + R"("})";

  // Looks for the quoted key "build" in the serialised relationships, so a longer key that merely
  // contains the word does not match. If the version itself is missing the result is false, and
  // the check fails instead of passing by accident.
  auto noBuildRelationship = [&] {
    auto v = asc.Find("appStoreVersions", "asv12");
    return v && !base::Contains(json::Marshal(json::Value(v->relationships)).value_or(""), "\"build\"");
  };
  // Not listed yet (the file store's placeholder is stored), then listed
  // but processing: no second upload, nothing stored, nothing attached.
  for (const char* phase : {"not listed", "processing"}) {
    SCOPED_TRACE(phase);
    auto rep = h.send("POST", "/api/account/versions/asv12/build", attach);
    EXPECT_EQ(rep.status, 502) << rep.body;
    EXPECT_EQ(rep.message(),
              "App Store Connect 关联构建失败：App Store Connect 中尚无可用构建 42，请等待 Apple 处理完成后再关联版本");
    EXPECT_EQ(asc.Count("POST", "/v1/buildUploads"), 1u);
    EXPECT_EQ(storedVersion(ts.snapshot(), "asv12")->BuildID, "");
    EXPECT_TRUE(noBuildRelationship());
  }
  auto builds = asc.All("builds");
  ASSERT_EQ(builds.size(), 1u);
  // All() returned copies, so changing the attribute alone has no effect on the fake; the Put that
  // follows writes the processed build back under the same id.
  builds[0].attributes["processingState"] = json::Value("VALID");
  asc.Put("builds", builds[0].id, builds[0].attributes, builds[0].relationships);

  auto rep = h.send("POST", "/api/account/versions/asv12/build", attach);
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["build_id"].stringOr(""), builds[0].id);
  EXPECT_EQ(rep.data()["build_number"].stringOr(""), "42");
  // Still the one upload made by the file store: three attachment requests later, the package has
  // not been sent again.
  EXPECT_EQ(asc.Count("POST", "/v1/buildUploads"), 1u);
  auto stored = storedVersion(ts.snapshot(), "asv12");
  EXPECT_EQ(stored->BuildID, builds[0].id);
  EXPECT_EQ(stored->BuildNumber, "42");
  auto remote = asc.Find("appStoreVersions", "asv12");
  ASSERT_TRUE(remote);
  EXPECT_EQ(json::Value(remote->relationships)["build"]["data"]["id"].stringOr(""), builds[0].id);

  // A package of another app is refused before App Store Connect hears of it.
  std::string other = ts.dir() + "/Other.ipa";
  writePythonIPA(other, "com.example.other", "1.2", "43");
  ASSERT_FALSE(ts->Mutate([&](store::State& st) {
    model::FileRecord f;
    f.ID = "file_other001";
    f.Name = "Other.ipa";
    f.Kind = "ipa";
    f.Path = other;
    st.Files.push_back(f);
    return base::Error();
  }));
  // Empties the request log, so that the check on calls() covers only the refused attachment and
  // not the uploads and lookups before it.
  asc.ClearRequests();
  auto refused = h.send("POST", "/api/account/versions/asv12/build", R"({"file_id":"file_other001"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.message(), R"(file "Other.ipa" holds bundle id "com.example.other", not the app's "com.example.shop")");
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(storedVersion(ts.snapshot(), "asv12")->BuildID, builds[0].id);
}

TEST_F(VersionsLiveHandlers, PublishAndCancelLive) {
  // Version 1.3 is stored locally but absent on the fake, so the live publication fails, and its
  // empty state must stay as it was.
  auto missing = h.call("POST", "/api/account/versions/ver_13000000/publish");
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.message(), "App Store Connect 手动发布失败：App Store Connect 中未找到版本 1.3");
  EXPECT_EQ(storedVersion(ts.snapshot(), "ver_13000000")->State, "");

  // asv12 is still in PREPARE_FOR_SUBMISSION, a state from which demo mode refuses to publish. In
  // live mode the stored state does not block the request; App Store Connect's answer counts.
  auto pub = h.call("POST", "/api/account/versions/asv12/publish");
  ASSERT_EQ(pub.status, 200) << pub.body;
  EXPECT_FALSE(pub.data()["release_request_id"].stringOr("").empty());
  EXPECT_EQ(storedVersion(ts.snapshot(), "asv12")->State, "READY_FOR_SALE") << "live stores whatever it was";

  // Nothing is under review on the fake, yet the call succeeds with 0 and moves the stored state
  // back from READY_FOR_SALE. Demo mode would refuse this state.
  auto none = h.call("POST", "/api/account/versions/asv12/cancel-review");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.data()["remote_canceled"].numberOr(-1), 0);
  EXPECT_EQ(storedVersion(ts.snapshot(), "asv12")->State, "PREPARE_FOR_SUBMISSION");

  // Of the three submissions, the waiting one and the one in review are cancelled; the completed
  // one is left out, which gives 2.
  asc.Put("reviewSubmissions", "rs-wait", {{"state", "WAITING_FOR_REVIEW"}}, {{"app", FakeASC::To("apps", "100")}});
  asc.Put("reviewSubmissions", "rs-in", {{"state", "IN_REVIEW"}}, {{"app", FakeASC::To("apps", "100")}});
  asc.Put("reviewSubmissions", "rs-done", {{"state", "COMPLETE"}}, {{"app", FakeASC::To("apps", "100")}});
  auto two = h.call("POST", "/api/account/versions/asv12/cancel-review");
  ASSERT_EQ(two.status, 200) << two.body;
  EXPECT_EQ(two.data()["remote_canceled"].numberOr(-1), 2);
}

TEST_F(VersionsLiveHandlers, ConcurrentReadersShareOneRefresh) {
  constexpr int kReaders = 16;
  // Sized before the threads start, so each thread writes its own element and needs no lock. A
  // reader that never got a reply leaves 0, which fails the check for 200.
  std::vector<int> status(kReaders);
  std::vector<std::thread> readers;
  // i is captured by value because the loop changes it while the threads run; a reference could
  // make two readers write the same slot.
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&, i] { status[i] = h.get("/api/account/versions/asv12").status; });
  for (auto& t : readers) t.join();
  for (int s : status) EXPECT_EQ(s, 200);
  // Reading one version refreshes the whole version list of its app, and 16 simultaneous readers
  // have to cause a single such request.
  EXPECT_EQ(asc.Count("GET", "/v1/apps/100/appStoreVersions"), 1u);
  // Relies on coming within the 30 seconds of kVersionsFreshness. The forced read after it skips
  // the cache and brings the remote count from 1 to 2.
  auto again = h.get("/api/account/versions/asv12");
  EXPECT_EQ(again.header.Get("X-Cache"), "HIT");
  auto forced = h.get("/api/account/versions/asv12?refresh=true");
  EXPECT_EQ(forced.header.Get("X-Cache"), "BYPASS");
  EXPECT_EQ(asc.Count("GET", "/v1/apps/100/appStoreVersions"), 2u);
}

}  // namespace
}  // namespace vellumar::engine

namespace vellumar::engine {
namespace {

using namespace testing;

TEST_F(VersionsDemo, TextsOverTheirCapsAreRefusedNamingTheField) {
  // Kept to compare the whole state file after the refusals: a text over its cap must be turned
  // down before anything is written, for creation and update alike.
  std::string before = stateFile(ts);
  struct {
    const char* method;
    std::string path, body, message;
  } cases[] = {
      {"POST", "/api/account/apps/100/versions", R"({"version_string":")" + std::string(60000, '1') + R"("})",
       "version_string is too long: 60000 characters, at most 256"},
      {"POST", "/api/account/apps/100/versions", R"({"version_string":"2.0","copyright":")" + std::string(257, 'c') + R"("})",
       "copyright is too long: 257 characters, at most 256"},
      {"PATCH", "/api/account/versions/asv12", R"({"build_number":")" + std::string(300, '7') + R"("})",
       "build_number is too long: 300 characters, at most 256"},
      {"PATCH", "/api/account/versions/asv12", R"({"review_detail":")" + std::string(65537, 'r') + R"("})",
       "review_detail is too long: 65537 bytes, at most 65536"},
  };
  // The short fields are capped in characters, review_detail in bytes. The inputs are plain ASCII,
  // where both counts agree, so 257 letters are one character over and 65537 are one byte over.
  for (const auto& c : cases) {
    auto rep = h.send(c.method, c.path, c.body);
    EXPECT_EQ(rep.status, 400) << c.message;
    EXPECT_EQ(rep.message(), c.message);
  }
  EXPECT_EQ(stateFile(ts), before);
  // Exactly 65536 bytes, one fewer than the refused text, so the cap itself is still allowed.
  auto notes = h.send("PATCH", "/api/account/versions/asv12", R"({"review_detail":")" + std::string(65536, 'r') + R"("})");
  EXPECT_EQ(notes.status, 200) << "long notes up to the cap are kept";
}

}  // namespace
}  // namespace vellumar::engine
