// The product-page experiments' rows of the write sweep
// (write_sweep_testutil.h): experiments and their treatments.
#include <gtest/gtest.h>

#include <map>

#include "engine/engagement/engagement_sweep_testutil.h"
#include "engine/write_sweep_testutil.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeASC;

// Also the type named in each treatment's link to its experiment, which childrenOf compares, so
// seeding and reading must use the same constant.
constexpr const char* kExpType = "appStoreVersionExperiments";
constexpr const char* kTrtType = "appStoreVersionExperimentTreatments";

// The part of an experiment that both sides must agree on. State, platform, dates and the
// treatments count are left out, so a difference in those is not reported by compareExperiments.
struct experimentView {
  std::string name;
  int64_t traffic = 0;
  // Keyed by id, so the order in which either side lists its treatments does not matter.
  std::map<std::string, std::string> treatments;  // id -> "name/icon"
  bool operator==(const experimentView&) const = default;
};

// The seeded E1 reads {Icons 50% [T1=Blue/BlueIcon]}; several treatments are joined with commas in
// the order of their ids.
std::string describe(const experimentView& e) {
  std::string t;
  for (const auto& [id, v] : e.treatments) t += (t.empty() ? "" : ",") + id + "=" + v;
  return fmt::format("{{{} {}% [{}]}}", e.name, e.traffic, t);
}

// Store and fake agree on app 100's experiments (names, traffic) and on
// the treatments of each; no name twice on either side.
std::vector<std::string> compareExperiments(const store::State& st, const FakeASC& asc) {
  // Each side is read into a map by experiment id, and the maps are compared at the end. Names are
  // collected in separate lists, because a map by id would not show that two experiments share a
  // name.
  std::vector<std::string> out;
  std::map<std::string, experimentView> stored, remote;
  std::vector<std::string> storedNames, remoteNames;
  for (const auto& e : st.Experiments) {
    if (e.AppID != "100") continue;
    // Noted before local rows are skipped: an "exp_" row has no counterpart at the fake to compare
    // with, but its name still counts as a duplicate when another stored row has it.
    storedNames.push_back(e.Name);
    if (base::HasPrefix(e.ID, "exp_")) continue;
    // Has to be asked before the row goes into the map, where a second row of the same id would
    // silently replace the first.
    if (stored.count(e.ID)) out.push_back("experiment " + e.ID + " stored twice");
    experimentView v{e.Name, e.TrafficPct, {}};
    std::vector<std::string> names;
    for (const auto& t : e.Treatments) {
      v.treatments[t.ID] = t.Name + "/" + t.AppIconName;
      names.push_back(t.Name);
    }
    noteDuplicates(names, "treatment", "in stored experiment " + e.ID, out);
    stored[e.ID] = std::move(v);
  }
  // Only experiments linked to app 100 are read, matching the AppID filter on the stored side, so
  // E9 of app 200 appears in neither map.
  for (const auto& e : childrenOf(asc, kExpType, "apps", "100")) {
    remoteNames.push_back(textOf(e, "name"));
    experimentView v{textOf(e, "name"), numberOf(e, "trafficProportion"), {}};
    std::vector<std::string> names;
    for (const auto& t : childrenOf(asc, kTrtType, kExpType, e.id)) {
      v.treatments[t.id] = textOf(t, "name") + "/" + textOf(t, "appIconName");
      names.push_back(textOf(t, "name"));
    }
    noteDuplicates(names, "treatment", "in experiment " + e.id + " at App Store Connect", out);
    remote[e.id] = std::move(v);
  }
  noteDuplicates(storedNames, "experiment", "in the store", out);
  noteDuplicates(remoteNames, "experiment", "at App Store Connect", out);
  // This pass reports experiments missing from the store and those that differ; the pass after it
  // reports only ids the fake lacks. A mismatch is therefore noted once.
  for (const auto& [id, e] : remote) {
    auto it = stored.find(id);
    if (it == stored.end()) out.push_back("experiment " + id + " is at App Store Connect only");
    else if (!(it->second == e))
      out.push_back(fmt::format("experiment {}: stored {}, at App Store Connect {}", id, describe(it->second), describe(e)));
  }
  for (const auto& [id, e] : stored)
    if (!remote.count(id)) out.push_back("experiment " + id + " is in the store only");
  return out;
}

// The traffic here must stay the same as in seedExperiments: it is compared, so a change on one
// side alone would show up as a difference that no route caused.
model::AppExperiment experiment(std::string id, std::string appID, std::string name) {
  model::AppExperiment e;
  e.ID = std::move(id);
  e.AppID = std::move(appID);
  e.Name = std::move(name);
  e.Platform = "IOS";
  e.TrafficPct = 50;
  e.State = "PREPARE_FOR_SUBMISSION";
  return e;
}

// Experiment E1 "Icons" of app 100 with treatment T1 "Blue"; app 200 with
// experiment E9 and its treatment T9.
store::State experimentsState() {
  store::State st = twoAppsState();
  auto e1 = experiment("E1", "100", "Icons");
  // Name and icon match what seedExperiments puts at the fake, so both sides start out with
  // "Blue/BlueIcon" for T1.
  e1.Treatments = {{"T1", "E1", "Blue", "BlueIcon", ""}};
  e1.TreatmentsCount = 1;
  auto e9 = experiment("E9", "200", "Theirs");
  e9.Treatments = {{"T9", "E9", "Red", "", ""}};
  e9.TreatmentsCount = 1;
  st.Experiments = {e1, e9};
  return st;
}

void putTreatment(FakeASC& asc, const std::string& id, const std::string& expID, json::Object attrs) {
  // linksTo goes by the type and id of a link and not by the relationship's name, so childrenOf
  // finds the treatment through this one.
  asc.Put(kTrtType, id, std::move(attrs), json::Object{{"appStoreVersionExperimentV2", FakeASC::To(kExpType, expID)}});
}

void seedExperiments(FakeASC& asc) {
  seedOtherApp(asc);
  // A version still being prepared, which is the one experimentVersionChoice picks if a creation
  // has to take the older generation.
  asc.Put("appStoreVersions", "V100", json::Object{{"versionString", "1.0"}, {"appStoreState", "PREPARE_FOR_SUBMISSION"}},
          json::Object{{"app", FakeASC::To("apps", "100")}});
  // The same two experiments as in experimentsState, one for each app. E9 is there so that a path
  // of app 100 has something foreign to reach for.
  for (auto [id, app, name] : {std::tuple{"E1", "100", "Icons"}, {"E9", "200", "Theirs"}})
    asc.Put(kExpType, id,
            json::Object{{"name", name}, {"trafficProportion", int64_t{50}}, {"platform", "IOS"},
                         {"state", "PREPARE_FOR_SUBMISSION"}},
            json::Object{{"app", FakeASC::To("apps", app)}});
  putTreatment(asc, "T1", "E1", json::Object{{"name", "Blue"}, {"appIconName", "BlueIcon"}});
  putTreatment(asc, "T9", "E9", json::Object{{"name", "Red"}});
}

// Looks under app 100 only, compares the name exactly, and returns the first match; rows that care
// about duplicates use countWith instead.
std::optional<sweepResource> experimentNamed(const FakeASC& asc, std::string_view name) {
  return childWith(asc, kExpType, "apps", "100", "name", name);
}

// Each row gives a request and a check of the fake after it. Some rows also have a step that
// changes the fake beforehand, standing for work done on the website that the store has not seen.
sweepFamily experimentsFamily() {
  sweepFamily f;
  f.name = "experiments";
  f.state = experimentsState;
  f.seed = seedExperiments;
  f.compare = compareExperiments;
  // App 100 is fixed in the path, also for the rows that name E9 or T9, which belong elsewhere.
  const std::string base = "/api/account/apps/100/experiments";
  f.routes = {
      {"experiment create", "POST", base, R"({"name":"Colors","traffic_proportion":30})",
       [](const FakeASC& asc) {
         // 30 and not 50, because 50 is what the handler uses when no valid traffic is given and
         // would not prove that the request's value was sent.
         auto e = experimentNamed(asc, "Colors");
         return e && numberOf(*e, "trafficProportion") == 30;
       }},
      {"experiment update", "PATCH", base + "/E1", R"({"name":"Icons 2","traffic_proportion":40})",
       [](const FakeASC& asc) {
         auto e = asc.Find(kExpType, "E1");
         return e && textOf(*e, "name") == "Icons 2" && numberOf(*e, "trafficProportion") == 40;
       }},
      {"experiment start", "PATCH", base + "/E1", R"({"state":"RUNNING"})",
       [](const FakeASC& asc) {
         // State is not part of the compared view, so this flag is what shows that RUNNING was
         // sent as started. With a fallback of false, a missing flag fails the check.
         auto e = asc.Find(kExpType, "E1");
         return e && flagOf(*e, "started", false);
       }},
      {"experiment delete", "DELETE", base + "/E1", "", [](const FakeASC& asc) { return !asc.Find(kExpType, "E1"); },
       nullptr, 404},
      // Another app's experiment under this app's path: refused, nothing sent.
      {"experiment delete of another app's experiment", "DELETE", base + "/E9", "",
       [](const FakeASC& asc) { return asc.Find(kExpType, "E9").has_value() && asc.Requests().empty(); }, nullptr, 0,
       404},
      {"treatment create", "POST", base + "/E1/treatments", R"({"name":"Green","app_icon_name":"GreenIcon"})",
       [](const FakeASC& asc) { return countWith(asc, kTrtType, kExpType, "E1", "name", "Green") == 1; }},
      {"treatment update", "PATCH", base + "/E1/treatments/T1", R"({"name":"Navy","app_icon_name":""})",
       [](const FakeASC& asc) {
         // The empty icon name in the request has to clear BlueIcon and not count as absent.
         // textOf returns "" for a missing attribute too, so either form passes.
         auto t = asc.Find(kTrtType, "T1");
         return t && textOf(*t, "name") == "Navy" && textOf(*t, "appIconName").empty();
       }},
      {"treatment delete", "DELETE", base + "/E1/treatments/T1", "",
       [](const FakeASC& asc) { return !asc.Find(kTrtType, "T1"); }, nullptr, 404},
      // Another experiment's treatment under this one's path.
      {"treatment delete of another experiment's treatment", "DELETE", base + "/E1/treatments/T9", "",
       [](const FakeASC& asc) { return asc.Find(kTrtType, "T9").has_value(); }, nullptr, 0, 404},
      // Renamed on the website: a traffic change keeps the new name.
      {"experiment update after a rename on the website", "PATCH", base + "/E1", R"({"traffic_proportion":40})",
       [](const FakeASC& asc) {
         // The request names only the traffic, so only that is sent and "Web" survives at the
         // fake. The store learns the name from the answer, and the comparison of both sides would
         // fail if it kept "Icons".
         auto e = asc.Find(kExpType, "E1");
         return e && textOf(*e, "name") == "Web" && numberOf(*e, "trafficProportion") == 40;
       },
       [](sweepWorld& w) {
         // Changes the fake alone: the stored E1 is still called "Icons" when the request arrives.
         w.asc.Put(kExpType, "E1",
                   json::Object{{"name", "Web"}, {"trafficProportion", int64_t{50}}, {"platform", "IOS"},
                                {"state", "PREPARE_FOR_SUBMISSION"}},
                   json::Object{{"app", FakeASC::To("apps", "100")}});
       }},
      // Made on the website under the name asked for: adopted, not made twice.
      {"experiment create of a name made on the website", "POST", base, R"({"name":"Web test"})",
       [](const FakeASC& asc) { return countWith(asc, kExpType, "apps", "100", "name", "Web test") == 1; },
       [](sweepWorld& w) {
         // Can be adopted because the request names no traffic, so the 50 is not compared, and an
         // experiment without a platform matches any.
         w.asc.Put(kExpType, "E-web", json::Object{{"name", "Web test"}, {"trafficProportion", int64_t{50}}},
                   json::Object{{"app", FakeASC::To("apps", "100")}});
       }},
      // A colleague's 50 % experiment of the name asked for at 20 %:
      // refused, nothing sent, its traffic stays.
      {"experiment create of a name a colleague runs at another traffic", "POST", base,
       R"({"name":"Screens","traffic_proportion":20})",
       [](const FakeASC& asc) {
         // 50 is not the 20 asked for, so the adoption rule refuses it. The two counts show that
         // neither a second experiment was sent nor the colleague's changed.
         auto e = asc.Find(kExpType, "E-web");
         return e && numberOf(*e, "trafficProportion") == 50 && asc.Count("POST", "/v2/appStoreVersionExperiments") == 0 &&
                asc.Count("PATCH", "/v2/appStoreVersionExperiments/E-web") == 0;
       },
       [](sweepWorld& w) {
         w.asc.Put(kExpType, "E-web", json::Object{{"name", "Screens"}, {"trafficProportion", int64_t{50}}, {"platform", "IOS"}},
                   json::Object{{"app", FakeASC::To("apps", "100")}});
       },
       0, 409},
      // The same traffic as asked: adopted, nothing sent.
      {"experiment create of a name a colleague runs at that traffic", "POST", base,
       R"({"name":"Screens","traffic_proportion":50})",
       [](const FakeASC& asc) {
         return countWith(asc, kExpType, "apps", "100", "name", "Screens") == 1 &&
                asc.Count("PATCH", "/v2/appStoreVersionExperiments/E-web") == 0;
       },
       [](sweepWorld& w) {
         w.asc.Put(kExpType, "E-web", json::Object{{"name", "Screens"}, {"trafficProportion", int64_t{50}}, {"platform", "IOS"}},
                   json::Object{{"app", FakeASC::To("apps", "100")}});
       }},
      {"experiment create of a name held twice", "POST", base, R"({"name":"Twice"})",
       [](const FakeASC& asc) {
         // Still exactly two: the refusal neither adds a third nor removes one.
         return countWith(asc, kExpType, "apps", "100", "name", "Twice") == 2 &&
                asc.Count("POST", "/v2/appStoreVersionExperiments") == 0;
       },
       [](sweepWorld& w) {
         // Both would pass the adoption rule on their own, as no traffic is named and neither has
         // a platform. What leads to the 409 is that there are two of them.
         for (const char* id : {"E-t1", "E-t2"})
           w.asc.Put(kExpType, id, json::Object{{"name", "Twice"}, {"trafficProportion", int64_t{50}}},
                     json::Object{{"app", FakeASC::To("apps", "100")}});
       },
       0, 409},
      {"treatment create of a name made on the website", "POST", base + "/E1/treatments", R"({"name":"Web"})",
       [](const FakeASC& asc) { return countWith(asc, kTrtType, kExpType, "E1", "name", "Web") == 1; },
       [](sweepWorld& w) { putTreatment(w.asc, "T-web", "E1", json::Object{{"name", "Web"}}); }},
      {"treatment delete of a treatment deleted on the website", "DELETE", base + "/E1/treatments/T1", "",
       [](const FakeASC& asc) { return !asc.Find(kTrtType, "T1"); },
       [](sweepWorld& w) { w.asc.Remove(kTrtType, "T1"); }, 404},
  };
  return f;
}

// The family runs whole and is not split through partOf, so a row added to experimentsFamily needs
// no change here.
TEST(WriteSweep, Experiments) { expectAllHeld(runSweep(experimentsFamily())); }

}  // namespace
}  // namespace vellumar::engine
