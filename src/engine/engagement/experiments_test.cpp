/*
 * Drives the handlers for product-page experiments and their treatments over HTTP and checks
 * reply, stored state and remote traffic together. Tests on PagesDemo work on stored records;
 * those on PagesLive and ExperimentsLive first tell asc how App Store Connect answers, then send
 * requests through h and inspect what asc recorded and what ts holds. Scripted replies are used up
 * in order, and later steps build on the state left by earlier ones, so steps can't be reordered
 * freely. Much of the live part turns on one rule: a 404 from a newer-generation path leads to a
 * second try the older way.
 */
#include <gtest/gtest.h>

#include "base/strings.h"
#include "engine/engagement/experiments_internal.h"
#include "engine/engagement/store_pages_testutil.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeReply;
using fakes::RecordedRequest;

// The app id in this path must equal the AppID that storedExperiment sets, because experiments are
// looked up by app and id together.
constexpr const char* kExps = "/api/account/apps/6400000123/experiments";

// With the default attrs the reply carries nothing but type and id, which lets a test see which
// values the handler fills in by itself.
FakeReply created(std::string type, std::string id, std::string attrs = "{}") {
  return FakeReply::JSON(201, fakes::SingleReply(fakes::ResourceJSON(type, id, attrs)));
}

// ExperimentID stays unset, so a test that finds it filled knows the handler wrote it. The icon is
// non-empty so that clearing it is a visible change.
model::ExperimentTreatment treatment(std::string id) {
  model::ExperimentTreatment t;
  t.ID = id;
  t.Name = "T " + id;
  t.AppIconName = "Icon";
  return t;
}

// Traffic 30 and count 3 differ from the creation defaults of 50 and 2, so a test can tell a kept
// value from a defaulted one. The count is fixed at 3 however many treatments are passed; tests
// use that gap to see when the count starts to follow the list.
model::AppExperiment storedExperiment(std::string id, std::vector<std::string> treatments = {}) {
  model::AppExperiment e;
  e.ID = std::move(id);
  e.AppID = "6400000123";
  e.Name = "Stored";
  e.Platform = "IOS";
  e.TrafficPct = 30;
  e.State = "PREPARE_FOR_SUBMISSION";
  e.TreatmentsCount = 3;
  for (auto& t : treatments) e.Treatments.push_back(treatment(t));
  // A non-zero time, so that the refresh test can see the stored record being replaced and not
  // merged.
  e.CreatedAt = base::Time::Unix(1700000000, 0);
  return e;
}

// The attrs text must be a JSON object, because the parse result is dereferenced straight away.
apple::ASCResource version(std::string id, std::string attrs) {
  apple::ASCResource r;
  r.ID = std::move(id);
  r.Attributes = *json::Parse(attrs)->asObject();
  return r;
}

// Covers the two pure helpers without a server: which version an older-generation experiment is
// bound to, and which states translate into a started flag.
TEST(ExperimentRules, VersionChoiceAndStartedFlag) {
  // V2 has a blank appStoreState, so its appVersionState decides, and lower case is accepted
  // there. V2 and V3 can both still be edited; V2 wins because it is listed first, while V1 is
  // passed over although it leads the list.
  std::vector<apple::ASCResource> mixed = {version("V1", R"({"appStoreState":"READY_FOR_SALE"})"),
                                           version("V2", R"({"appStoreState":"  ","appVersionState":"developer_rejected"})"),
                                           version("V3", R"({"appStoreState":"PREPARE_FOR_SUBMISSION"})")};
  EXPECT_EQ(experimentVersionChoice(mixed), "V2");
  // With no editable version in the list the first one is taken, here V1. An empty list gives an
  // empty id, which the caller has to treat as no version.
  EXPECT_EQ(experimentVersionChoice({version("V1", R"({"appStoreState":"READY_FOR_SALE"})"),
                                     version("V4", R"({"appStoreState":"REPLACED_WITH_NEW_VERSION"})")}),
            "V1");
  EXPECT_EQ(experimentVersionChoice({}), "");

  struct Case {
    // Matching ignores case and surrounding spaces. An empty optional means the state says nothing
    // about running or stopped, which differs from false: PAUSED must not be reported as stopped.
    const char* state;
    std::optional<bool> want;
  } cases[] = {{"running", true}, {" IN_PROGRESS ", true}, {"Stopped", false}, {"PAUSED", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(experimentStarted(c.state), c.want) << c.state;
}

// Creation replaces unusable numbers with defaults instead of refusing them, while a missing name
// or a wrong JSON type is refused.
TEST_F(PagesDemo, ExperimentCreateSettlesItsValues) {
  struct Case {
    const char* body;
    int64_t traffic, treatments;
    // The rows surround the accepted traffic range: 0, 101 and -5 fall back to 50, while the
    // limits 1 and 100 are kept. A treatments_count of 0 or none becomes 2. Platform names are
    // trimmed and mapped, as in " macos " to MAC_OS, and a blank one becomes IOS.
    const char* platform;
  } cases[] = {{R"({"name":"A","traffic_proportion":0})", 50, 2, "IOS"},
               {R"({"name":"B","traffic_proportion":101,"treatments_count":0})", 50, 2, "IOS"},
               {R"({"name":"C"})", 50, 2, "IOS"},
               {R"({"name":"D","traffic_proportion":1,"treatments_count":3,"platform":"iphoneos"})", 1, 3, "IOS"},
               {R"({"name":"E","traffic_proportion":100,"platform":" macos "})", 100, 2, "MAC_OS"},
               {R"({"name":"F","traffic_proportion":-5,"platform":"  "})", 50, 2, "IOS"}};
  for (const auto& c : cases) {
    auto rep = h.send("POST", kExps, c.body);
    ASSERT_EQ(rep.status, 200) << c.body << ": " << rep.body;
    EXPECT_EQ(rep.data()["traffic_proportion"].numberOr(0), c.traffic) << c.body;
    EXPECT_EQ(rep.data()["treatments_count"].numberOr(0), c.treatments) << c.body;
    EXPECT_EQ(rep.data()["platform"].stringOr(""), c.platform) << c.body;
    EXPECT_EQ(rep.data()["state"].stringOr(""), "PREPARE_FOR_SUBMISSION");
    // The exp_ prefix marks an id made locally. Handlers test for it later to decide whether a
    // record exists at App Store Connect.
    EXPECT_TRUE(base::HasPrefix(rep.data()["id"].stringOr(""), "exp_"));
  }
  // Counted before the refused requests below, so it shows one stored record for each accepted
  // body.
  EXPECT_EQ(ts.snapshot().Experiments.size(), std::size(cases));
  auto blank = h.send("POST", kExps, R"({"name":" ","traffic_proportion":10})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.message(), "name is required");
  // Text where a number belongs fails decoding, so it is a 400 and doesn't fall back to 50 as an
  // out-of-range number does.
  EXPECT_EQ(h.send("POST", kExps, R"({"name":"X","traffic_proportion":"ten"})").status, 400);
  EXPECT_EQ(h.send("POST", "/api/account/apps/nope/experiments", R"({"name":"X"})").message(), "app not found");
  // Covers the whole test: demo mode stores experiments without a single request going out.
  EXPECT_EQ(asc.Requests().size(), 0u);
}

TEST_F(PagesDemo, ExperimentUpdateAndDelete) {
  seed([](store::State& st) { st.Experiments = {storedExperiment("exp_local000")}; });
  std::string one = std::string(kExps) + "/exp_local000";
  // On an update an unusable value means no change. Traffic 0 keeps the stored 30 and does not
  // become the creation default of 50; a count of 0 keeps 3, and a blank name keeps the old one.
  auto same = h.send("PATCH", one, R"({"traffic_proportion":0,"treatments_count":0,"name":"  "})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(same.data()["traffic_proportion"].numberOr(0), 30);
  EXPECT_EQ(same.data()["treatments_count"].numberOr(0), 3);
  EXPECT_EQ(same.data()["name"].stringOr(""), "Stored");
  // The state is trimmed but its case is kept, so " running " is stored as "running" and not
  // turned into an App Store Connect constant.
  auto changed = h.send("PATCH", one, R"({"traffic_proportion":75,"state":" running ","treatments_count":4})");
  EXPECT_EQ(changed.data()["traffic_proportion"].numberOr(0), 75);
  EXPECT_EQ(changed.data()["state"].stringOr(""), "running");
  EXPECT_EQ(changed.data()["treatments_count"].numberOr(0), 4);
  EXPECT_EQ(h.send("PATCH", std::string(kExps) + "/exp_nope", "{}").message(), "experiment not found");
  EXPECT_EQ(h.call("DELETE", one).data()["deleted"].stringOr(""), "exp_local000");
  // The second delete shows that the first one removed the record: in demo mode a missing
  // experiment is an error, not a silent success.
  EXPECT_EQ(h.call("DELETE", one).message(), "experiment not found");
}

// Adds a faked version list to the live fixture, since creating an experiment the older way needs
// a version to bind to.
class ExperimentsLive : public PagesLive {
 protected:
  // Ids follow the position in the list, starting at 1, so the second state belongs to V2. Tests
  // name the expected choice by that id.
  void listVersions(std::vector<std::string> states) {
    std::vector<std::string> res;
    for (size_t i = 0; i < states.size(); i++)
      res.push_back(fakes::ResourceJSON("appStoreVersions", "V" + std::to_string(i + 1),
                                        fmt::format(R"({{"appStoreState":"{}"}})", states[i])));
    // The handler captures the list by value because it runs on later requests, after this
    // function has returned.
    asc.On("GET", "/v1/apps/6400000123/appStoreVersions",
           [res](const RecordedRequest&) { return FakeReply::JSON(200, fakes::ListReply(res)); });
  }
};

TEST_F(ExperimentsLive, CreateFallsBackToTheVersionBoundRequest) {
  // Two versions are editable, V2 and V3. The older request must name V2, the first of them, and
  // not the live V1.
  listVersions({"READY_FOR_SALE", "DEVELOPER_REJECTED", "PREPARE_FOR_SUBMISSION"});
  // A 404 on the newer path is what starts the fallback. The request body is still recorded, so
  // both attempts can be compared below.
  asc.On("POST", "/v2/appStoreVersionExperiments",
         [](const RecordedRequest&) { return FakeReply::JSON(404, errorBody(404, "The path provided does not match")); });
  asc.On("POST", "/v1/appStoreVersionExperiments", [](const RecordedRequest&) {
    return created("appStoreVersionExperiments", "EXP1", R"({"state":"READY_FOR_REVIEW"})");
  });
  // The values are settled before either attempt: the name is trimmed, 101 becomes 50 and iphoneos
  // becomes IOS. The DRAFT state is there to be overruled by the reply.
  auto rep = h.send("POST", kExps, R"({"name":" Icons ","traffic_proportion":101,"platform":"iphoneos","state":"DRAFT"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto v2 = sentBody("POST", "/v2/appStoreVersionExperiments")["data"];
  EXPECT_EQ(v2["attributes"]["name"].stringOr(""), "Icons");
  EXPECT_EQ(v2["attributes"]["platform"].stringOr(""), "IOS");
  EXPECT_EQ(v2["attributes"]["trafficProportion"].numberOr(0), 50);
  EXPECT_EQ(v2["relationships"]["app"]["data"]["id"].stringOr(""), "6400000123");
  // The older request is bound to a version where the newer one is bound to the app, and it must
  // leave out the platform attribute.
  auto v1 = sentBody("POST", "/v1/appStoreVersionExperiments")["data"];
  EXPECT_EQ(v1["relationships"]["appStoreVersion"]["data"]["id"].stringOr(""), "V2");
  EXPECT_EQ(v1["attributes"].find("platform"), nullptr);
  EXPECT_EQ(rep.data()["id"].stringOr(""), "EXP1");
  EXPECT_EQ(rep.data()["state"].stringOr(""), "READY_FOR_REVIEW") << "App Store Connect's state wins";
  // The reply to the creation carries no treatment count, so this is the local default of 2.
  EXPECT_EQ(rep.data()["treatments_count"].numberOr(0), 2);
}

TEST_F(ExperimentsLive, CreateVersionChoiceAndFailures) {
  // Neither version is editable, so the first in the list serves as the fallback.
  listVersions({"READY_FOR_SALE", "READY_FOR_SALE"});
  // The 404 goes to the first creation and the success to the second, so one test sees both the
  // older and the newer way.
  asc.Script("POST", "/v2/appStoreVersionExperiments",
             {FakeReply::JSON(404, errorBody(404, "none")), created("appStoreVersionExperiments", "EXP2")});
  asc.On("POST", "/v1/appStoreVersionExperiments",
         [](const RecordedRequest&) { return created("appStoreVersionExperiments", "EXP-OLD"); });
  auto first = h.send("POST", kExps, R"({"name":"A"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(sentBody("POST", "/v1/appStoreVersionExperiments")["data"]["relationships"]["appStoreVersion"]["data"]["id"]
                .stringOr(""),
            "V1");
  // The older reply has no attributes, so the state falls back to the default and is not left
  // empty.
  EXPECT_EQ(first.data()["state"].stringOr(""), "PREPARE_FOR_SUBMISSION");
  auto newer = h.send("POST", kExps, R"({"name":"B"})");
  EXPECT_EQ(newer.data()["id"].stringOr(""), "EXP2");
  // Still one older request: once the newer path accepts the creation, the older one must not be
  // tried, or there would be two experiments.
  EXPECT_EQ(asc.Count("POST", "/v1/appStoreVersionExperiments"), 1u);

  // No version to fall back to: the 404 is the answer.
  asc.Fail("GET", "/v1/apps/6400000123/appStoreVersions", 500, errorBody(500, "down"));
  // Replaces the script above, so this creation is refused by the newer path while the version
  // list fails with a 500.
  asc.Fail("POST", "/v2/appStoreVersionExperiments", 404, errorBody(404, "none"));
  auto none = h.send("POST", kExps, R"({"name":"C"})");
  // The remote refusal reaches the client as a 502 with the handler's own prefix, and the failed
  // version lookup doesn't hide it. The two checks below show that no older request went out and
  // that no third record was stored.
  EXPECT_EQ(none.status, 502);
  EXPECT_TRUE(base::HasPrefix(none.message(), "App Store Connect 创建优化实验失败：")) << none.message();
  EXPECT_EQ(asc.Count("POST", "/v1/appStoreVersionExperiments"), 1u);
  EXPECT_EQ(ts.snapshot().Experiments.size(), 2u);
}

TEST_F(ExperimentsLive, UpdateSendsTheStartedFlagAndDeleteToleratesGone) {
  // One experiment has a remote id and the other an exp_ id, so the same test shows which of them
  // may cause traffic.
  seed([](store::State& st) { st.Experiments = {storedExperiment("EXP1"), storedExperiment("exp_local000")}; });
  asc.On("PATCH", "/v2/appStoreVersionExperiments/EXP1",
         [](const RecordedRequest&) { return FakeReply::JSON(404, errorBody(404, "older generation")); });
  asc.On("PATCH", "/v1/appStoreVersionExperiments/EXP1", [](const RecordedRequest&) { return FakeReply::Status(200, "{}"); });
  std::string one = std::string(kExps) + "/EXP1";
  auto run = h.send("PATCH", one, R"({"state":"running","traffic_proportion":40})");
  ASSERT_EQ(run.status, 200) << run.body;
  // The whole attribute object is compared, so an extra field would fail. The state goes out as
  // started: true, not as the text "running", which is kept in the local record.
  EXPECT_EQ(sentBody("PATCH", "/v1/appStoreVersionExperiments/EXP1")["data"]["attributes"],
            json::Value(json::Object{{"started", true}, {"trafficProportion", int64_t(40)}}));
  EXPECT_EQ(run.data()["state"].stringOr(""), "running");

  asc.ClearRequests();
  // None of the three bodies leaves an attribute to send: paused has no started flag, traffic 0 is
  // ignored, and treatments_count is a local number.
  for (const char* body : {R"({"state":" paused "})", R"({"traffic_proportion":0})", R"({"treatments_count":5})"}) {
    auto rep = h.send("PATCH", one, body);
    EXPECT_EQ(rep.status, 200) << body;
  }
  EXPECT_EQ(asc.Requests().size(), 0u) << "nothing among those is App Store Connect's";
  auto st = ts.snapshot().Experiments[0];
  EXPECT_EQ(st.State, "paused");
  // Still the 40 from the first update, since the 0 sent in the loop counts as no change.
  EXPECT_EQ(st.TrafficPct, 40);
  EXPECT_EQ(st.TreatmentsCount, 5);
  // STOPPED does have a started flag, so it is the exp_ id alone that keeps this update from being
  // sent.
  h.send("PATCH", std::string(kExps) + "/exp_local000", R"({"state":"STOPPED"})");
  EXPECT_EQ(asc.Requests().size(), 0u);

  // Both generations answer 404. The experiment is already gone there, which is the result the
  // delete wanted, so the call succeeds and the stored record goes too.
  asc.On("DELETE", "/v2/appStoreVersionExperiments/EXP1",
         [](const RecordedRequest&) { return FakeReply::JSON(404, errorBody(404, "none")); });
  asc.On("DELETE", "/v1/appStoreVersionExperiments/EXP1",
         [](const RecordedRequest&) { return FakeReply::JSON(404, errorBody(404, "none")); });
  auto del = h.call("DELETE", one);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(ts.snapshot().Experiments.size(), 1u);
  // The wildcard would answer a stray update with 409, so the 404 expected below can come only
  // from the local lookup.
  asc.Fail("PATCH", "/v2/appStoreVersionExperiments/*", 409, errorBody(409, "running"));
  // An experiment never stored here is refused before anything is sent.
  asc.ClearRequests();
  auto unknown = h.send("PATCH", std::string(kExps) + "/EXP9", R"({"name":"x"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.message(), "experiment not found");
  EXPECT_EQ(remoteCalls(), 0u);
}

TEST_F(ExperimentsLive, RefreshReplacesTheAppsExperiments) {
  // EXP1 carries a treatment, a count of 3 and a creation time, and exp_local000 has no remote
  // counterpart. All of that must be gone after the refresh.
  seed([](store::State& st) { st.Experiments = {storedExperiment("EXP1", {"T1"}), storedExperiment("exp_local000")}; });
  asc.Script("GET", "/v1/apps/6400000123/appStoreVersionExperimentsV2",
             {FakeReply::JSON(404, errorBody(404, "none")),
              FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON(
                                       "appStoreVersionExperiments", "EXP1",
                                       R"({"name":"Remote","trafficProportion":25.9,"state":"IN_REVIEW","startDate":"2026-01-02"})"),
                                                    fakes::ResourceJSON("appStoreVersionExperiments", "EXP2",
                                                                        R"({"platform":"MAC_OS","trafficProportion":"x"})")}))});
  // A plain list still answers the two stored experiments; the 404 in the script must not empty
  // them.
  auto kept = h.get(kExps);
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.data().asArray()->size(), 2u);
  auto fresh = h.get(std::string(kExps) + "?refresh=1");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  auto st = ts.snapshot().Experiments;
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].Name, "Remote");
  // 25.9 is cut to 25, not rounded to 26.
  EXPECT_EQ(st[0].TrafficPct, 25);
  EXPECT_EQ(st[0].State, "IN_REVIEW");
  EXPECT_EQ(st[0].StartDate, "2026-01-02");
  // The remote row replaces the stored one whole: count, treatments and creation time are reset,
  // not carried over from the old EXP1.
  EXPECT_EQ(st[0].TreatmentsCount, 0);
  EXPECT_TRUE(st[0].Treatments.empty());
  EXPECT_EQ(st[0].CreatedAt, base::Time());
  // The second row has no name, no state and text for its traffic. It takes its id as name, the
  // default state and 0, and does not make the refresh fail.
  EXPECT_EQ(st[1].Name, "EXP2");
  EXPECT_EQ(st[1].Platform, "MAC_OS");
  EXPECT_EQ(st[1].TrafficPct, 0);
  EXPECT_EQ(st[1].State, "PREPARE_FOR_SUBMISSION");
}

// ---- treatments ----

TEST_F(PagesDemo, TreatmentsFollowTheirCount) {
  // The first experiment plans 3 treatments but has none; the second has exactly 3. They show the
  // count being replaced and being reduced.
  seed([](store::State& st) {
    st.Experiments = {storedExperiment("exp_local000"), storedExperiment("exp_three000", {"trt_1", "trt_2", "trt_3"})};
  });
  std::string trts = std::string(kExps) + "/exp_local000/treatments";
  EXPECT_EQ(h.send("POST", trts, R"({"name":" "})").message(), "name is required");
  EXPECT_EQ(h.send("POST", std::string(kExps) + "/exp_nope/treatments", R"({"name":"x"})").message(),
            "experiment not found");
  auto made = h.send("POST", trts, R"({"name":" Blue ","app_icon_name":" BlueIcon "})");
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = made.data()["id"].stringOr("");
  EXPECT_TRUE(base::HasPrefix(id, "trt_"));
  EXPECT_EQ(made.data()["experiment_id"].stringOr(""), "exp_local000");
  EXPECT_EQ(made.data()["app_icon_name"].stringOr(""), "BlueIcon");
  // The planned 3 becomes 1 as soon as one real treatment exists.
  EXPECT_EQ(ts.snapshot().Experiments[0].TreatmentsCount, 1) << "the list's length replaces the planned count";

  // A blank name is no change, but an empty icon is: it clears the stored icon, and the reply then
  // leaves the field out.
  auto same = h.send("PATCH", trts + "/" + id, R"({"name":"  "})");
  EXPECT_EQ(same.data()["name"].stringOr(""), "Blue");
  auto cleared = h.send("PATCH", trts + "/" + id, R"({"app_icon_name":""})");
  EXPECT_EQ(cleared.data().find("app_icon_name"), nullptr);
  EXPECT_EQ(h.send("PATCH", trts + "/trt_nope", "{}").message(), "treatment not found");
  EXPECT_EQ(h.get(trts).data().asArray()->size(), 1u);

  EXPECT_EQ(h.call("DELETE", trts + "/" + id).status, 200);
  EXPECT_EQ(ts.snapshot().Experiments[0].TreatmentsCount, 1) << "deleting the last keeps the count";
  // Removing one of three leaves a non-empty list, so here the count does follow it, from 3 to 2.
  EXPECT_EQ(h.call("DELETE", std::string(kExps) + "/exp_three000/treatments/trt_2").status, 200);
  EXPECT_EQ(ts.snapshot().Experiments[1].TreatmentsCount, 2);
  // The treatment is gone already and its trt_ id rules out a remote delete, so this is a 404.
  auto nowhere = h.call("DELETE", trts + "/" + id);
  EXPECT_EQ(nowhere.status, 404);
  EXPECT_EQ(nowhere.message(), "treatment not found");
}

TEST_F(PagesLive, TreatmentListFromAppStoreConnect) {
  seed([](store::State& st) { st.Experiments = {storedExperiment("EXP1", {"T1", "T2"})}; });
  std::string trts = std::string(kExps) + "/EXP1/treatments";
  // The newer listing path refuses on both calls, so the rows come from the older one.
  asc.On("GET", "/v2/appStoreVersionExperiments/EXP1/appStoreVersionExperimentTreatments",
         [](const RecordedRequest&) { return FakeReply::JSON(404, errorBody(404, "none")); });
  asc.Script("GET", "/v1/appStoreVersionExperiments/EXP1/appStoreVersionExperimentTreatments",
             {FakeReply::JSON(200, fakes::ListReply({fakes::ResourceJSON("appStoreVersionExperimentTreatments", "R1",
                                                                         R"({"name":"Red","appIconName":"RedIcon","promotedDate":"2026-02-01"})"),
                                                    fakes::ResourceJSON("appStoreVersionExperimentTreatments", "R2",
                                                                        R"({"name":" "})")})),
              FakeReply::JSON(404, errorBody(404, "none"))});
  // The listing replaces T1 and T2 with R1 and R2 in the store. R2 has a blank name and shows its
  // id instead.
  auto listed = h.get(trts);
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto e = ts.snapshot().Experiments[0];
  ASSERT_EQ(e.Treatments.size(), 2u);
  EXPECT_EQ(e.Treatments[0].PromotedDate, "2026-02-01");
  EXPECT_EQ(e.Treatments[0].ExperimentID, "EXP1");
  EXPECT_EQ(e.Treatments[1].Name, "R2");
  EXPECT_EQ(e.TreatmentsCount, 2);

  // With both generations answering 404 the list is empty, not an error. The count drops to 0
  // here, unlike a delete of the last treatment, which keeps it.
  auto gone = h.get(trts);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.data().asArray()->size(), 0u);
  EXPECT_TRUE(ts.snapshot().Experiments[0].Treatments.empty());
  EXPECT_EQ(ts.snapshot().Experiments[0].TreatmentsCount, 0);
  EXPECT_EQ(h.get(std::string(kExps) + "/EXP9/treatments").message(), "experiment not found");
}

TEST_F(PagesLive, TreatmentCreateRetriesWithTheOlderRelationship) {
  // An experiment of the older generation: App Store Connect has it under /v1/.
  asc.On("GET", "/v1/appStoreVersionExperiments/EXP1", [](const RecordedRequest&) {
    return FakeReply::JSON(200, fakes::SingleReply(fakes::ResourceJSON("appStoreVersionExperiments", "EXP1")));
  });
  // Each of these statuses can mean that the newer relationship was refused. The experiment is
  // seeded afresh per round, so the count of 1 isn't left over from the round before.
  for (int status : {404, 409, 422}) {
    seed([](store::State& st) { st.Experiments = {storedExperiment("EXP1")}; });
    // Restarts the recording, so that indexes 0 and 1 below are the two attempts of this round.
    asc.ClearRequests();
    asc.Script("POST", "/v1/appStoreVersionExperimentTreatments",
               {FakeReply::JSON(status, errorBody(status, "relationship appStoreVersionExperimentV2 is not valid")),
                created("appStoreVersionExperimentTreatments", "TR" + std::to_string(status))});
    auto rep = h.send("POST", std::string(kExps) + "/EXP1/treatments", R"({"name":"Green","app_icon_name":"  "})");
    ASSERT_EQ(rep.status, 200) << status << ": " << rep.body;
    EXPECT_EQ(rep.data()["id"].stringOr(""), "TR" + std::to_string(status));
    ASSERT_EQ(asc.Count("POST", "/v1/appStoreVersionExperimentTreatments"), 2u) << status;
    // The retry must swap the relationship, not add to it: the second body names the experiment
    // under the older key and no longer has the newer one.
    auto first = sentBody("POST", "/v1/appStoreVersionExperimentTreatments", 0)["data"];
    auto second = sentBody("POST", "/v1/appStoreVersionExperimentTreatments", 1)["data"];
    EXPECT_EQ(first["relationships"]["appStoreVersionExperimentV2"]["data"]["id"].stringOr(""), "EXP1");
    EXPECT_EQ(second["relationships"]["appStoreVersionExperiment"]["data"]["id"].stringOr(""), "EXP1");
    EXPECT_EQ(second["relationships"].find("appStoreVersionExperimentV2"), nullptr);
    EXPECT_EQ(second["attributes"].find("appIconName"), nullptr) << "a blank icon is not sent";
    EXPECT_EQ(ts.snapshot().Experiments[0].TreatmentsCount, 1) << status;
  }
  asc.ClearRequests();
  // A 500 says nothing about the relationship, so it has to be reported after one attempt.
  asc.Script("POST", "/v1/appStoreVersionExperimentTreatments", {FakeReply::JSON(500, errorBody(500, "down"))});
  auto failed = h.send("POST", std::string(kExps) + "/EXP1/treatments", R"({"name":"Green"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 创建实验方案失败：")) << failed.message();
  EXPECT_EQ(asc.Count("POST", "/v1/appStoreVersionExperimentTreatments"), 1u) << "no retry for other failures";
}

TEST_F(PagesLive, TreatmentUpdateAndDelete) {
  // A treatment with a trt_ id can sit inside a live experiment, so the treatment's own id has to
  // be checked before an update is sent.
  seed([](store::State& st) { st.Experiments = {storedExperiment("EXP1", {"T1", "trt_local0"})}; });
  std::string trts = std::string(kExps) + "/EXP1/treatments";
  asc.On("PATCH", "/v1/appStoreVersionExperimentTreatments/T1", [](const RecordedRequest&) {
    return FakeReply::JSON(200, fakes::SingleReply(fakes::ResourceJSON("appStoreVersionExperimentTreatments", "T1")));
  });
  // A blank name leaves nothing to change, so the handler succeeds without a request.
  auto blank = h.send("PATCH", trts + "/T1", R"({"name":" "})");
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(asc.Requests().size(), 0u);
  auto icon = h.send("PATCH", trts + "/T1", R"({"app_icon_name":""})");
  ASSERT_EQ(icon.status, 200) << icon.body;
  // An empty icon is sent on an update because it clears the old one, while a creation leaves a
  // blank icon out.
  EXPECT_EQ(sentBody("PATCH", "/v1/appStoreVersionExperimentTreatments/T1")["data"]["attributes"],
            json::Value(json::Object{{"appIconName", ""}}));
  EXPECT_EQ(ts.snapshot().Experiments[0].Treatments[0].AppIconName, "");
  h.send("PATCH", trts + "/trt_local0", R"({"name":"L"})");
  EXPECT_EQ(asc.Count("PATCH", "/v1/appStoreVersionExperimentTreatments/trt_local0"), 0u);

  // A delete of T404 that did go out would meet this handler and be counted, which makes the zero
  // below meaningful.
  asc.On("DELETE", "/v1/appStoreVersionExperimentTreatments/T404",
         [](const RecordedRequest&) { return FakeReply::JSON(404, errorBody(404, "none")); });
  // Neither stored nor listed under the experiment: nothing is sent.
  auto nowhere = h.call("DELETE", trts + "/T404");
  EXPECT_EQ(nowhere.status, 404);
  EXPECT_EQ(nowhere.message(), "treatment not found");
  EXPECT_EQ(asc.Count("DELETE", "/v1/appStoreVersionExperimentTreatments/T404"), 0u);
  asc.Fail("DELETE", "/v1/appStoreVersionExperimentTreatments/T1", 409, errorBody(409, "running"));
  auto failed = h.call("DELETE", trts + "/T1");
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 删除实验方案失败：")) << failed.message();
  // When App Store Connect refuses the delete, the stored list must stay as it was, or it would no
  // longer match what exists there.
  EXPECT_EQ(ts.snapshot().Experiments[0].Treatments.size(), 2u);
}

}  // namespace
}  // namespace vellumar::engine
