/*
 * Runs the lookup, creation, update, submission and cancelling of versions, both syncs and the
 * build attachment against a fake App Store Connect. The VersionsLive fixture connects a live
 * engine with an API key account to the fake; a test sets replies by method and path, calls the
 * engine functions directly, then checks the result, the stored state and the requests recorded.
 * Request counts matter as much as results, since a repeated call must not create or upload a
 * thing twice. Setting a reply for the same path again replaces the earlier one, and ClearRequests
 * restarts the counts, so the order of these calls within a test matters. The last test uses the
 * fake's stateful mode, where an upload itself turns into a build.
 */
#include "engine/apps/app_services.h"
#include "engine/apps/version_remote.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include <fmt/format.h>

#include "base/strings.h"
#include "engine/core/envelope.h"
#include "engine/core/static_tables.h"
#include "engine/apps/listing_testutil.h"
#include "engine/engine_testutil.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeReply;
using fakes::RecordedRequest;
using fakes::ResourceJSON;

// A resource text with relationships added ({"name": "type/id"}).
std::string withRels(std::string res, std::vector<std::pair<std::string, std::string>> rels) {
  // Works on text: the closing brace is cut off, the relationships are appended and the object is
  // closed again, so res must be a JSON object that ends in its brace and has no relationships
  // yet. The pair appStoreVersion and "appStoreVersions/vi" becomes a member appStoreVersion whose
  // data has type appStoreVersions and id vi.
  res.pop_back();
  res += R"(,"relationships":{)";
  for (size_t i = 0; i < rels.size(); ++i) {
    // The value must contain a slash; without one the whole text would end up as both type and id.
    auto slash = rels[i].second.find('/');
    res += fmt::format(R"({}"{}":{{"data":{{"type":"{}","id":"{}"}}}})", i ? "," : "", rels[i].first,
                       rels[i].second.substr(0, slash), rels[i].second.substr(slash + 1));
  }
  // One brace closes the relationships, the other the resource cut open above.
  return res + "}}";
}

// The included resources are what the syncs resolve relationships against: a relationship whose
// target is not among them yields only its id.
FakeReply list(std::vector<std::string> data, std::vector<std::string> included = {}) {
  return FakeReply::JSON(200, fakes::ListReply(data, "", included));
}

// The id is the one in the fake's paths and serves as the remote app id without a lookup, so no
// extra request enters the counts.
model::App app100() {
  model::App a;
  a.ID = "100";
  a.BundleID = "com.a";
  a.Platform = "IOS";
  return a;
}

model::Version storedVersion(std::string id, std::string vs) { return liveAppVersion(std::move(id), std::move(vs)); }

class VersionsLive : public ::testing::Test {
 protected:
  // The members are built in the order they are declared: ts has to come before h, which takes its
  // pointer, and asc before both, so that it is still there while they are torn down. initial() is
  // static because it runs before the fixture is complete.
  VersionsLive() : ts(initial()), h({.store = ts.get(), .demo = false}) {
    connectLive(ts, h, asc);
  }
  static store::State initial() {
    store::State st;
    addActiveAccount(st, "acct1", std::string(model::kModeAPIKey));
    return st;
  }
  void listVersions(std::vector<std::string> data, std::vector<std::string> included = {}) {
    // Captures copies, because the handler runs long after these parameters are gone. A second
    // call in a test replaces the listing.
    asc.On("GET", "/v1/apps/100/appStoreVersions", [=](const RecordedRequest&) { return list(data, included); });
  }
  base::Context ctx = base::Context::Background();
  fakes::FakeASC asc;
  TestStore ts;
  Harness h;
};

TEST_F(VersionsLive, FindsByStringAndPlatformAndCreatesWhenAsked) {
  // The macOS version comes first on purpose: a match by version string alone would return vm.
  listVersions({ResourceJSON("appStoreVersions", "vm", R"({"versionString":"1.0","platform":"MAC_OS"})"),
                ResourceJSON("appStoreVersions", "vi", R"({"versionString":"1.0"})")});
  asc.On("POST", "/v1/appStoreVersions", [](const RecordedRequest&) {
    return FakeReply::JSON(201, fakes::SingleReply(ResourceJSON("appStoreVersions", "vnew", "{}")));
  });
  // The third argument says whether a version that is not found may be created. A local id cannot
  // match a remote one, so the string and platform decide.
  auto found = remoteVersion(*h.eng, ctx, false, app100(), storedVersion("ver_aaaa", "1.0"));
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->version.ID, "vi") << "a version without platform fits any";
  // An id that looks remote but is no longer listed falls back to the version string as well.
  auto stale = remoteVersion(*h.eng, ctx, false, app100(), storedVersion("gone-remote-id", "1.0"));
  EXPECT_EQ(stale->version.ID, "vi");
  auto tv = storedVersion("ver_bbbb", "2.0");
  auto missing = remoteVersion(*h.eng, ctx, false, app100(), tv);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "App Store Connect 中未找到版本 2.0");
  EXPECT_EQ(asc.Count("POST", "/v1/appStoreVersions"), 0u);
  // A release type of only spaces counts as none, so the create has to send MANUAL.
  tv.ReleaseType = "  ";
  auto made = remoteVersion(*h.eng, ctx, true, app100(), tv);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->version.ID, "vnew");
  auto body = json::Parse(asc.Requests("POST", "/v1/appStoreVersions")[0].body);
  EXPECT_EQ((*body)["data"]["attributes"]["releaseType"].stringOr(""), "MANUAL");
  EXPECT_EQ((*body)["data"]["attributes"]["platform"].stringOr(""), "IOS");
  // Local ids mean nothing to App Store Connect and must not appear in any request target, whether
  // for a lookup or a create.
  for (const auto& r : asc.Requests()) EXPECT_FALSE(base::Contains(r.target, "ver_")) << r.target;

  // A create of a string App Store Connect already lists (a retry after a
  // lost reply, or one made on the website) adopts it and sends nothing.
  asc.ClearRequests();
  auto again = remoteVersion(*h.eng, ctx, true, app100(), storedVersion("ver_cccc", "1.0"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->version.ID, "vi");
  EXPECT_FALSE(again->created);
  EXPECT_EQ(asc.Count("POST", "/v1/appStoreVersions"), 0u);
}

TEST_F(VersionsLive, UpdateMakesOnlyTheRequestsItNeeds) {
  listVersions({ResourceJSON("appStoreVersions", "vi", R"({"versionString":"1.0","appStoreState":"PREPARE_FOR_SUBMISSION"})")});
  asc.On("POST", "/v1/appStoreVersionPhasedReleases", [](const RecordedRequest&) {
    return FakeReply::JSON(201, fakes::SingleReply(ResourceJSON("appStoreVersionPhasedReleases", "ph1", "{}")));
  });
  auto ver = storedVersion("ver_a", "1.0");
  // With no field, no phased release value and no notes there is nothing to change, so not even
  // the version is looked up.
  ASSERT_FALSE(updateVersionFullRemote(*h.eng, ctx, {}, std::nullopt, std::nullopt, app100(), ver));
  EXPECT_TRUE(asc.Requests().empty());
  // Blank notes clear the notes a detail holds: a read finds none to clear.
  ASSERT_FALSE(updateVersionFullRemote(*h.eng, ctx, {}, std::nullopt, std::string("  "), app100(), ver));
  EXPECT_EQ(asc.Requests().size(), 2u) << "the version lookup and the review detail's read";
  for (const auto& rq : asc.Requests()) EXPECT_EQ(rq.method, "GET");
  asc.ClearRequests();
  // An empty string is a value, unlike nullopt: App Store Connect is asked, but no write follows
  // because there is no phased release.
  ASSERT_FALSE(updateVersionFullRemote(*h.eng, ctx, {}, std::string(""), std::nullopt, app100(), ver));
  EXPECT_EQ(asc.Requests().size(), 2u) << "two listings, nothing else";
  asc.ClearRequests();
  ASSERT_FALSE(
      updateVersionFullRemote(*h.eng, ctx, {}, std::string("PHASED_RELEASE"), std::nullopt, app100(), ver));
  auto posts = asc.Requests("POST", "/v1/appStoreVersionPhasedReleases");
  ASSERT_EQ(posts.size(), 1u);
  // PHASED_RELEASE is the stored marker and is not sent as a state; the new phased release starts
  // INACTIVE.
  EXPECT_EQ(json::Value(*json::Parse(posts[0].body))["data"]["attributes"]["phasedReleaseState"].stringOr(""), "INACTIVE");
}

TEST_F(VersionsLive, SubmitReusesItsOwnPlatformsSubmissionAndAddsTheItemOnce) {
  listVersions({ResourceJSON("appStoreVersions", "vi", R"({"versionString":"1.0","platform":"IOS"})")});
  // These flags let the fake's listings follow the writes, so the second round sees what the first
  // one made.
  std::atomic<bool> created{false}, added{false};
  asc.On("GET", "/v1/apps/100/reviewSubmissions", [&](const RecordedRequest&) {
    // Open for additions but for macOS, so the iOS version must not join it. The submission made
    // later is listed with spaces and in lower case, which shows that states are compared trimmed
    // and without regard to case.
    std::vector<std::string> subs{ResourceJSON("reviewSubmissions", "s-mac", R"({"state":"READY_FOR_REVIEW","platform":"MAC_OS"})")};
    if (created) subs.push_back(ResourceJSON("reviewSubmissions", "s-new", R"({"state":" ready_for_review ","platform":"IOS"})"));
    return list(subs);
  });
  asc.On("POST", "/v1/reviewSubmissions", [&](const RecordedRequest&) {
    created = true;
    return FakeReply::JSON(201, fakes::SingleReply(ResourceJSON("reviewSubmissions", "s-new", "{}")));
  });
  asc.On("GET", "/v1/reviewSubmissions/s-new/items", [&](const RecordedRequest&) {
    if (!added) return list({});
    return list({withRels(ResourceJSON("reviewSubmissionItems", "it1", "{}"), {{"appStoreVersion", "appStoreVersions/vi"}})});
  });
  asc.On("POST", "/v1/reviewSubmissionItems", [&](const RecordedRequest&) {
    added = true;
    return FakeReply::JSON(201, fakes::SingleReply(ResourceJSON("reviewSubmissionItems", "it1", "{}")));
  });
  asc.On("PATCH", "/v1/reviewSubmissions/s-new", [](const RecordedRequest&) {
    return FakeReply::JSON(200, fakes::SingleReply(ResourceJSON("reviewSubmissions", "s-new", "{}")));
  });
  // The first round creates s-new, adds the item and submits. The second finds both and only
  // submits again, as the fake keeps the state ready for review. That gives one create, one item
  // and two PATCH requests.
  for (int i = 0; i < 2; ++i) {
    auto res = submitVersionRemote(*h.eng, ctx, app100(), storedVersion("ver_a", "1.0"));
    ASSERT_FALSE(res.err) << res.err.message();
    EXPECT_EQ(res.submissionID, "s-new");
    EXPECT_FALSE(res.adopted) << "submitted by this call";
  }
  EXPECT_EQ(asc.Count("POST", "/v1/reviewSubmissions"), 1u);
  EXPECT_EQ(asc.Count("POST", "/v1/reviewSubmissionItems"), 1u);
  EXPECT_EQ(asc.Count("PATCH", "/v1/reviewSubmissions/s-new"), 2u);

  // From here the last step fails although the submission and its item exist.
  asc.On("PATCH", "/v1/reviewSubmissions/s-new", [](const RecordedRequest&) {
    return FakeReply::JSON(409, R"({"errors":[{"detail":"not ready"}]})");
  });
  auto failed = submitVersionRemote(*h.eng, ctx, app100(), storedVersion("ver_a", "1.0"));
  EXPECT_TRUE(failed.err);
  EXPECT_EQ(failed.submissionID, "s-new") << "the id comes with a late failure";
}

TEST_F(VersionsLive, SubmitCountsASentSubmissionHoldingTheVersionAsDone) {
  listVersions({ResourceJSON("appStoreVersions", "vi", R"({"versionString":"1.0","platform":"IOS"})")});
  struct Case {
    const char* name;
    const char* state;
    const char* platform;
    const char* holds;  // the version the sent submission's item names
    bool reused;
  };
  // A sent submission is adopted only if its state is waiting or in review, its platform fits and
  // its item names this version. The second case has a blank platform, which fits, and a state
  // with spaces in lower case; each of the last three breaks one condition.
  std::vector<Case> cases = {
      {"waiting with this version", "WAITING_FOR_REVIEW", "IOS", "vi", true},
      {"in review with this version", " in_review ", "", "vi", true},
      {"waiting with another version", "WAITING_FOR_REVIEW", "IOS", "other", false},
      {"another platform's", "WAITING_FOR_REVIEW", "MAC_OS", "vi", false},
      {"finished review", "COMPLETE", "IOS", "vi", false},
  };
  for (const auto& c : cases) {
    asc.ClearRequests();
    // The replies are set anew in each round because they hold a reference to the case, which
    // lives for that round only.
    asc.On("GET", "/v1/apps/100/reviewSubmissions", [&](const RecordedRequest&) {
      return list({ResourceJSON("reviewSubmissions", "s-sent",
                                fmt::format(R"({{"state":"{}","platform":"{}"}})", c.state, c.platform))});
    });
    asc.On("GET", "/v1/reviewSubmissions/s-sent/items", [&](const RecordedRequest&) {
      return list({withRels(ResourceJSON("reviewSubmissionItems", "it1", "{}"),
                            {{"appStoreVersion", std::string("appStoreVersions/") + c.holds}})});
    });
    // App Store Connect refuses a second open submission.
    asc.On("POST", "/v1/reviewSubmissions", [](const RecordedRequest&) {
      return FakeReply::JSON(409, R"({"errors":[{"status":"409","detail":"already has an open review submission"}]})");
    });
    auto res = submitVersionRemote(*h.eng, ctx, app100(), storedVersion("ver_a", "1.0"));
    if (c.reused) {
      EXPECT_FALSE(res.err) << c.name << ": " << res.err.message();
      EXPECT_EQ(res.submissionID, "s-sent") << c.name;
      EXPECT_TRUE(res.adopted) << c.name << ": told it was there before";
    } else {
      // Nothing was adopted, so a create was tried and the 409 above became the error; the count
      // of one POST below confirms the attempt.
      EXPECT_TRUE(res.err) << c.name;
    }
    EXPECT_EQ(asc.Count("POST", "/v1/reviewSubmissions"), c.reused ? 0u : 1u) << c.name;
    EXPECT_EQ(asc.Count("POST", "/v1/reviewSubmissionItems"), 0u) << c.name;
    // An adopted submission was sent already, so submitting it again would be wrong.
    EXPECT_EQ(asc.Count("PATCH", "/v1/reviewSubmissions/s-sent"), 0u) << c.name;
  }
}

TEST_F(VersionsLive, CancelCountsWaitingAndRunningReviewsOfEveryPlatform) {
  asc.On("GET", "/v1/apps/100/reviewSubmissions", [](const RecordedRequest&) {
    // Submission a waits and c is in review, so two are cancelled even though a is for macOS and c
    // has no platform. b was never sent and has nothing to cancel.
    return list({ResourceJSON("reviewSubmissions", "a", R"({"state":"WAITING_FOR_REVIEW","platform":"MAC_OS"})"),
                 ResourceJSON("reviewSubmissions", "b", R"({"state":"READY_FOR_REVIEW"})"),
                 ResourceJSON("reviewSubmissions", "c", R"({"state":"in_review"})")});
  });
  asc.On("PATCH", "/v1/reviewSubmissions/*", [](const RecordedRequest&) { return FakeReply::JSON(200, "{}"); });
  auto res = cancelReviewRemote(*h.eng, ctx, app100());
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(res.cancelled, 2);
  EXPECT_EQ(asc.Count("PATCH", "/v1/reviewSubmissions/b"), 0u);
}

// ---- syncs ----

TEST_F(VersionsLive, BuildSyncDropsPlaceholdersAndKeepsCompliance) {
  // Two builds of app 999 stand on either side of app 100's. The sync must keep them in their
  // order and put the listed builds after them.
  model::Build other, placeholder, known;
  other.ID = "o1";
  other.AppID = "999";
  placeholder.ID = "upload_file1";
  placeholder.AppID = "100";
  known.ID = "b2";
  known.AppID = "100";
  known.Version = "0.9";
  known.ComplianceState = "EXEMPT";
  known.ComplianceNotes = "notes";
  // Beta notes are not among the fields the sync carries over, so they are expected to be gone
  // afterwards.
  known.BetaNotes = {{"en-US", "try it"}};
  model::Build other2 = other;
  other2.ID = "o2";
  ASSERT_FALSE(ts->Mutate([&](store::State& st) {
    st.Apps = {app100()};
    st.Builds = {other, placeholder, known, other2};
    return base::Error();
  }));
  asc.On("GET", "/v1/builds", [](const RecordedRequest& r) {
    EXPECT_TRUE(base::Contains(r.query, "filter[app]=100")) << r.query;
    // b1 has no version or platform of its own, they come from the included preReleaseVersions
    // resource. b2 comes without attributes, so each value checked for it is a default or taken
    // from the stored build.
    return list({withRels(ResourceJSON("builds", "b1",
                                       R"({"version":"7","processingState":"PROCESSING","usesNonExemptEncryption":false,)"
                                       R"("uploadedDate":"2026-01-02T03:04:05.000+0100","iconAssetToken":{"templateUrl":"https://i/{w}x{h}.{f}","width":100,"height":100}})"),
                          {{"preReleaseVersion", "preReleaseVersions/p1"}}),
                 ResourceJSON("builds", "b2", "{}")},
                {ResourceJSON("preReleaseVersions", "p1", R"({"version":"1.2","platform":"IPHONE_OS"})")});
  });
  ASSERT_FALSE(syncBuildsRemote(*h.eng, ctx, app100()));
  auto st = ts.snapshot();
  // Four again, but not the same four: the placeholder is gone and b1 is new.
  ASSERT_EQ(st.Builds.size(), 4u);
  EXPECT_EQ(st.Builds[0].ID, "o1");
  EXPECT_EQ(st.Builds[1].ID, "o2");
  EXPECT_EQ(st.Builds[2].ID, "b1");
  EXPECT_EQ(st.Builds[2].Version, "1.2");
  EXPECT_EQ(st.Builds[2].BuildNumber, "7");
  EXPECT_EQ(st.Builds[2].Platform, "IPHONE_OS");
  EXPECT_EQ(st.Builds[2].ProcessingState, "PROCESSING");
  EXPECT_EQ(st.Builds[2].UsesNonExemptEncryption, std::optional<bool>(false));
  // 03:04:05 at +0100 is 02:04:05 in UTC.
  EXPECT_EQ(st.Builds[2].UploadedAt.Format(), "2026-01-02T02:04:05Z");
  EXPECT_EQ(st.Builds[3].ID, "b2");
  EXPECT_EQ(st.Builds[3].Version, "0.9") << "from the stored build";
  // With neither of the two version attributes present, the build number falls back to the build's
  // id.
  EXPECT_EQ(st.Builds[3].BuildNumber, "b2");
  EXPECT_EQ(st.Builds[3].ProcessingState, "VALID");
  EXPECT_EQ(st.Builds[3].ComplianceState, "EXEMPT");
  EXPECT_EQ(st.Builds[3].ComplianceNotes, "notes");
  // An answer App Store Connect did not give stays unset, which is not the same as the false
  // stored for b1.
  EXPECT_FALSE(st.Builds[3].UsesNonExemptEncryption.has_value());
  EXPECT_TRUE(st.Builds[3].BetaNotes.empty());
  // b1's template filled with its width and height. The app takes the first icon that is not blank
  // in listing order.
  EXPECT_EQ(st.Apps[0].IconURL, "https://i/100x100.png");

  // A failed listing returns before the Mutate, so the builds stay exactly as the last sync left
  // them.
  asc.On("GET", "/v1/builds", [](const RecordedRequest&) { return FakeReply::JSON(500, "{}"); });
  EXPECT_TRUE(syncBuildsRemote(*h.eng, ctx, app100()));
  EXPECT_EQ(ts.snapshot().Builds, st.Builds);
}

TEST_F(VersionsLive, VersionSyncKeepsLocalIDsLocalizationsAndUnlistedVersions) {
  model::App a = app100();
  model::Version local = storedVersion("ver_loc00001", "1.0");
  local.Localizations.resize(1);
  local.Localizations[0].ID = "loc_1";
  local.Localizations[0].ScreenshotSets.resize(1);
  local.Copyright = "2026 Me";
  // Not in the listing, but kept because its id is local: it counts as never sent, whatever its
  // state says.
  model::Version unlisted = storedVersion("ver_old00001", "0.1");
  unlisted.State = "DEVELOPER_REMOVED_FROM_SALE";
  a.Versions = {local, unlisted};
  ASSERT_FALSE(ts->Mutate([&](store::State& st) {
    st.Apps = {a};
    return base::Error();
  }));
  // The platform is in lower case to show that the pairing ignores case. The build, the phased
  // release and the review detail are read through the included resources.
  listVersions({withRels(ResourceJSON("appStoreVersions", "v1",
                                      R"({"versionString":"1.0","platform":"ios","appStoreState":"WAITING_FOR_REVIEW","releaseType":"AFTER_APPROVAL"})"),
                         {{"build", "builds/b7"}, {"appStoreVersionPhasedRelease", "appStoreVersionPhasedReleases/ph"},
                          {"appStoreReviewDetail", "appStoreReviewDetails/rd"}})},
               {ResourceJSON("builds", "b7", R"({"version":"77","iconUrl":"http://is7.example/i.png"})"),
                ResourceJSON("appStoreVersionPhasedReleases", "ph", R"({"phasedReleaseState":"COMPLETE"})"),
                ResourceJSON("appStoreReviewDetails", "rd", R"({"notes":"call me"})")});
  ASSERT_FALSE(syncVersionsRemote(*h.eng, ctx, "100"));
  auto st = ts.snapshot();
  ASSERT_EQ(st.Apps[0].Versions.size(), 2u);
  const auto& v = st.Apps[0].Versions[0];
  // The stored local id replaces v1, so links to the version keep working after the sync.
  EXPECT_EQ(v.ID, "ver_loc00001");
  EXPECT_EQ(v.State, "WAITING_FOR_REVIEW");
  EXPECT_EQ(v.ReleaseType, "AFTER_APPROVAL");
  EXPECT_EQ(v.Platform, "ios");
  EXPECT_EQ(v.BuildID, "b7");
  EXPECT_EQ(v.BuildNumber, "77");
  // That a phased release exists is what counts; its COMPLETE state is not looked at.
  EXPECT_EQ(v.PhasedRelease, "PHASED_RELEASE");
  EXPECT_EQ(v.ReviewDetail, "call me");
  EXPECT_EQ(v.Copyright, "2026 Me");
  ASSERT_EQ(v.Localizations.size(), 1u);
  EXPECT_EQ(v.Localizations[0].ID, "loc_1");
  EXPECT_EQ(v.Localizations[0].ScreenshotSets.size(), 1u);
  EXPECT_EQ(st.Apps[0].Versions[1].ID, "ver_old00001");
  // Taken from the first version after the merge; listed versions come before the kept local ones.
  EXPECT_EQ(st.Apps[0].Status, "WAITING_FOR_REVIEW");
  // The icon comes from the included build, with its http address turned into https.
  EXPECT_EQ(st.Apps[0].IconURL, "https://is7.example/i.png");

  // An empty listing removes neither version, since both carry local ids now. A version stored
  // under its remote id would be dropped as deleted on the website.
  listVersions({});
  ASSERT_FALSE(syncVersionsRemote(*h.eng, ctx, "100"));
  EXPECT_EQ(ts.snapshot().Apps[0].Versions.size(), 2u);
  // An app that is not in the store is no error; the sync returns before any request.
  EXPECT_FALSE(syncVersionsRemote(*h.eng, ctx, "not-stored"));
}

// ---- build attachment ----

// An IPA made by Python's zipfile and plistlib (not our own writer).
std::string pythonIPA(const std::string& dir, const std::string& version, const std::string& build) {
  std::string path = dir + "/App.ipa";
  writePythonIPA(path, "com.a", version, build);
  return path;
}

TEST_F(VersionsLive, AttachUploadsTheStoredPackageAndFindsTheBuildOnTheSecondLookup) {
  // The version is on App Store Connect (attaching never makes one).
  listVersions({ResourceJSON("appStoreVersions", "vi", R"({"versionString":"1.0","platform":"IOS"})"),
                ResourceJSON("appStoreVersions", "v-made", R"({"versionString":"1.2","platform":"IOS"})")});
  asc.EnableBuildUploads(1 << 20);
  asc.On("GET", "/v1/builds", [this](const RecordedRequest&) {
    // Until an upload is created only build 41 is listed, which does not match the package's 42,
    // so the first lookup finds nothing and the package has to be sent.
    if (asc.Count("POST", "/v1/buildUploads") == 0)
      return list({ResourceJSON("builds", "old", R"({"version":"41","processingState":"VALID"})")});
    return list({ResourceJSON("builds", "bnew", R"({"version":"42","cfBundleShortVersionString":"1.2","processingState":"VALID"})")});
  });
  asc.On("PATCH", "/v1/appStoreVersions/v-made/relationships/build", [](const RecordedRequest&) {
    return FakeReply::Status(204);
  });
  std::string dir = tempDir("attach");
  model::FileRecord file;
  file.ID = "file_1";
  file.Name = "App.ipa";
  file.Path = pythonIPA(dir, "1.2", "42");
  // The spaces are trimmed before the string is compared with App Store Connect's and used for the
  // upload.
  auto ver = storedVersion("ver_new00001", " 1.2 ");
  // Neither a build id nor a number is given, so 42 has to be read from the package. The stored
  // version supplies 1.2.
  auto got = attachBuildRemote(*h.eng, ctx, "", "", &file, app100(), ver);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->buildID, "bnew");
  EXPECT_EQ(got->buildNumber, "42");
  EXPECT_EQ(asc.Count("GET", "/v1/builds"), 2u);
  auto uploads = asc.Requests("POST", "/v1/buildUploads");
  ASSERT_EQ(uploads.size(), 1u);
  auto attrs = json::Value(*json::Parse(uploads[0].body))["data"]["attributes"];
  EXPECT_EQ(attrs["cfBundleShortVersionString"].stringOr(""), "1.2");
  EXPECT_EQ(attrs["cfBundleVersion"].stringOr(""), "42");
  // The path names v-made, so the build went to the version whose string is 1.2 and not to the
  // first one listed.
  auto attach = asc.Requests("PATCH", "/v1/appStoreVersions/v-made/relationships/build");
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_TRUE(base::Contains(attach[0].body, R"("id":"bnew")")) << attach[0].body;
  (void)base::RemoveAll(dir);
}

TEST_F(VersionsLive, AttachFailures) {
  listVersions({ResourceJSON("appStoreVersions", "vi", R"({"versionString":"1.0"})")});
  asc.On("GET", "/v1/builds", [](const RecordedRequest&) {
    // Both carry number 9, yet neither can be attached: p is still being processed and e has
    // expired.
    return list({ResourceJSON("builds", "p", R"({"version":"9","processingState":"PROCESSING"})"),
                 ResourceJSON("builds", "e", R"({"version":"9","expired":true})")});
  });
  auto ver = storedVersion("ver_x", "1.0");
  // Without a file there is nothing to upload, so the first lookup decides and the message names
  // the wanted number.
  auto none = attachBuildRemote(*h.eng, ctx, "", "9", nullptr, app100(), ver);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "App Store Connect 中尚无可用构建 9，请等待 Apple 处理完成后再关联版本");

  std::string dir = tempDir("attach-bad");
  model::FileRecord file;
  file.Name = "App.ipa";
  file.Path = pythonIPA(dir, "", "");
  auto blank = storedVersion("ver_x", "");
  // The version is looked up before the package is read. A listed version with an empty string
  // lets the call get past that step to the check for version and build number.
  listVersions({ResourceJSON("appStoreVersions", "vi", R"({"versionString":""})")});
  auto bad = attachBuildRemote(*h.eng, ctx, "", "", &file, app100(), blank);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "上传 IPA 需要有效的 version 与 build 号");
  // The refusal comes before anything is written: no upload and no attachment.
  EXPECT_EQ(asc.Count("POST", "/v1/buildUploads"), 0u);
  EXPECT_EQ(asc.Count("PATCH", "/v1/appStoreVersions/vi/relationships/build"), 0u);
  (void)base::RemoveAll(dir);
}

}  // namespace
}  // namespace vellumar::engine

namespace vellumar::engine {
namespace {

// Against the stateful fake: the committed upload becomes a build that the
// second lookup finds and attaches; one still processing is not attached
// and the answer asks to wait for Apple.
TEST_F(VersionsLive, StatefulFakeUploadIsFoundOnTheSecondLookup) {
  // The two rounds differ only in the state the uploaded build ends up in, and share everything up
  // to the second lookup.
  for (const char* state : {"VALID", "PROCESSING"}) {
    asc.EnableState();
    asc.EnableBuildUploads(1 << 20);
    asc.UploadedBuildState = state;
    asc.ClearRequests();
    // Each state on an App Store Connect of its own: an upload of this build
    // left by the last round would be adopted, not sent again.
    for (const char* type : {"builds", "buildUploads", "buildUploadFiles"})
      for (const auto& b : asc.All(type)) asc.Remove(type, b.id);
    asc.Put("apps", "100", json::Object{{"bundleId", "com.a"}});
    // The link to the app is needed, because a version is found through the app's own listing.
    asc.Put("appStoreVersions", "v1", json::Object{{"versionString", "1.2"}, {"platform", "IOS"}},
            json::Object{{"app", fakes::FakeASC::To("apps", "100")}});
    std::string dir = tempDir("attach-state");
    model::FileRecord file;
    file.Name = "App.ipa";
    file.Path = pythonIPA(dir, "1.2", "42");
    auto got = attachBuildRemote(*h.eng, ctx, "", "", &file, app100(), storedVersion("ver_s", "1.2"));
    EXPECT_EQ(asc.Count("POST", "/v1/buildUploads"), 1u) << state;
    // One lookup before the upload and one after it. The call does not poll until processing is
    // done, so a build still processing ends in the error below.
    EXPECT_EQ(asc.Count("GET", "/v1/builds"), 2u) << state;
    ASSERT_EQ(asc.All("builds").size(), 1u) << state;
    // The fake chooses the id, so it is read back here.
    std::string buildID = asc.All("builds")[0].id;
    if (std::string(state) == "VALID") {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->buildID, buildID);
      EXPECT_EQ(got->buildNumber, "42");
      auto v = asc.Find("appStoreVersions", "v1");
      ASSERT_TRUE(v);
      // Looks at the relationship the fake now holds, which shows that the attachment took effect
      // and was not merely requested.
      EXPECT_TRUE(base::Contains(json::Marshal(json::Value(v->relationships)).value_or(""), buildID));
    } else {
      ASSERT_FALSE(got.ok());
      // The second lookup sees build 42 but skips it as not processed, so there is no build to
      // attach and no PATCH is sent.
      EXPECT_EQ(got.error().message(), "App Store Connect 中尚无可用构建 42，请等待 Apple 处理完成后再关联版本");
      EXPECT_EQ(asc.Count("PATCH", "/v1/appStoreVersions/v1/relationships/build"), 0u);
    }
    (void)base::RemoveAll(dir);
  }
}

}  // namespace
}  // namespace vellumar::engine
