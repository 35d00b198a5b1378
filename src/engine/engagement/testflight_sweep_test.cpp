// The TestFlight family's rows of the write sweep (write_sweep_testutil.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/write_sweep_testutil.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeASC;

// What the fake holds for a group under rel: its stored linkage, or else
// the resources of childType that link back to it; only ones that exist.
std::vector<FakeASC::Resource> members(const FakeASC& asc, const FakeASC::Resource& g, const std::string& rel,
                                       const std::string& childType) {
  std::vector<FakeASC::Resource> out;
  auto linked = [&](const json::Value& r, const std::string& type, const std::string& id) {
    const json::Value* data = r.find("data");
    auto one = [&](const json::Value& d) {
      return d.find("type") && d.find("id") && d.find("type")->stringOr("") == type && d.find("id")->stringOr("") == id;
    };
    if (data && data->isObject()) return one(*data);
    if (data && data->asArray())
      return std::any_of(data->asArray()->begin(), data->asArray()->end(), one);
    return false;
  };
  if (auto it = g.relationships.find(rel); it != g.relationships.end()) {
    const json::Value* data = it->second.find("data");
    for (const auto& d : data && data->asArray() ? *data->asArray() : json::Array{})
      if (auto r = asc.Find(childType, d.find("id") ? d.find("id")->stringOr("") : "")) out.push_back(*r);
    return out;
  }
  for (const auto& r : asc.All(childType))
    for (const auto& [name, v] : r.relationships)
      if (linked(v, g.type, g.id)) {
        out.push_back(r);
        break;
      }
  return out;
}

struct groupView {
  std::string name;
  std::map<std::string, std::string> testers;  // id -> e-mail, lower case
  std::set<std::string> builds;
  bool operator==(const groupView&) const = default;
};

std::string describe(const groupView& g) {
  std::string t, b;
  for (const auto& [id, mail] : g.testers) t += (t.empty() ? "" : ",") + id + "=" + mail;
  for (const auto& id : g.builds) b += (b.empty() ? "" : ",") + id;
  return fmt::format("{{name {}, testers [{}], builds [{}]}}", g.name, t, b);
}

// Duplicates within one side: two groups of one name, one address twice in a group.
void duplicates(const std::map<std::string, groupView>& side, const char* where, std::vector<std::string>& out) {
  std::map<std::string, int> names;
  for (const auto& [id, g] : side) {
    if (++names[g.name] == 2) out.push_back(fmt::format("two groups named {} {}", g.name, where));
    std::map<std::string, int> mails;
    for (const auto& [tid, mail] : g.testers)
      if (++mails[mail] == 2) out.push_back(fmt::format("{} twice in group {} {}", mail, id, where));
  }
}

std::vector<std::string> compareTestFlight(const store::State& st, const FakeASC& asc) {
  std::map<std::string, groupView> stored, remote;
  for (const auto& g : st.BetaGroups) {
    if (g.AppID != "100") continue;
    groupView v{g.Name, {}, {g.DistributedBuildIDs.begin(), g.DistributedBuildIDs.end()}};
    for (const auto& t : g.Testers) v.testers[t.ID] = base::ToLower(t.Email);
    if (stored.count(g.ID)) return {"group " + g.ID + " stored twice"};
    stored[g.ID] = std::move(v);
  }
  for (const auto& g : asc.All("betaGroups")) {
    if (linkedID(g.relationships.count("app") ? g.relationships.at("app") : json::Value()) != "100") continue;
    groupView v;
    auto name = g.attributes.find("name");
    v.name = name == g.attributes.end() ? "" : name->second.stringOr("");
    for (const auto& t : members(asc, g, "betaTesters", "betaTesters")) {
      auto mail = t.attributes.find("email");
      v.testers[t.id] = base::ToLower(mail == t.attributes.end() ? "" : mail->second.stringOr(""));
    }
    for (const auto& b : members(asc, g, "builds", "builds")) v.builds.insert(b.id);
    remote[g.id] = std::move(v);
  }
  std::vector<std::string> out;
  duplicates(stored, "in the store", out);
  duplicates(remote, "at App Store Connect", out);
  for (const auto& [id, g] : remote) {
    auto it = stored.find(id);
    if (it == stored.end()) out.push_back("group " + id + " is at App Store Connect only");
    else if (!(it->second == g))
      out.push_back(fmt::format("group {}: stored {}, at App Store Connect {}", id, describe(it->second), describe(g)));
  }
  for (const auto& [id, g] : stored)
    if (!remote.count(id)) out.push_back("group " + id + " is in the store only");
  return out;
}

// The group named name of app 100 at the fake, if any.
std::optional<FakeASC::Resource> remoteGroup(const FakeASC& asc, std::string_view name) {
  for (const auto& g : asc.All("betaGroups"))
    if (g.attributes.count("name") && g.attributes.at("name").stringOr("") == name) return g;
  return std::nullopt;
}

bool groupHasTester(const FakeASC& asc, const std::string& gid, std::string_view email) {
  auto g = asc.Find("betaGroups", gid);
  if (!g) return false;
  for (const auto& t : members(asc, *g, "betaTesters", "betaTesters"))
    if (t.attributes.count("email") && base::EqualFold(t.attributes.at("email").stringOr(""), email)) return true;
  return false;
}

model::BetaTester tester(std::string id, std::string email) {
  model::BetaTester t;
  t.ID = std::move(id);
  t.Email = std::move(email);
  t.State = "INVITED";
  return t;
}

// Group g1 "Friends" of app 100 with testers t1 and t2, on both sides;
// build b1 of the app at App Store Connect.
store::State testFlightState() {
  store::State st = liveAppState();
  model::BetaGroup g;
  g.ID = "g1";
  g.AppID = "100";
  g.Name = "Friends";
  g.Type = "EXTERNAL";
  g.Testers = {tester("t1", "a@example.com"), tester("t2", "b@example.com")};
  st.BetaGroups = {g};
  return st;
}

void seedTestFlight(FakeASC& asc) {
  asc.Put("betaGroups", "g1", json::Object{{"name", "Friends"}, {"isInternalGroup", false}},
          json::Object{{"app", FakeASC::To("apps", "100")}});
  for (auto [id, mail] : {std::pair{"t1", "a@example.com"}, {"t2", "b@example.com"}})
    asc.Put("betaTesters", id, json::Object{{"email", mail}, {"state", "INVITED"}},
            json::Object{{"betaGroups", FakeASC::ToMany("betaGroups", {"g1"})}});
  asc.Put("builds", "b1", json::Object{{"version", "7"}}, json::Object{{"app", FakeASC::To("apps", "100")}});
}

// Group g60 of app 100 with 60 testers at App Store Connect, read into the
// store by a refresh through the engine (as the console's list does).
void sixtyTesters(sweepWorld& w) {
  w.asc.Put("betaGroups", "g60", json::Object{{"name", "Crowd"}, {"isInternalGroup", false}},
            json::Object{{"app", FakeASC::To("apps", "100")}});
  for (int i = 1; i <= 60; i++)
    w.asc.Put("betaTesters", fmt::format("c{}", i), json::Object{{"email", fmt::format("crowd{}@example.com", i)}},
              json::Object{{"betaGroups", FakeASC::ToMany("betaGroups", {"g60"})}});
  auto rep = w.h.get("/api/account/apps/100/beta-groups?refresh=1");
  EXPECT_EQ(rep.status, 200) << rep.body;
}

// Group g1 deleted on the website, with its testers.
void deleteG1(sweepWorld& w) {
  w.asc.Remove("betaGroups", "g1");
  w.asc.Remove("betaTesters", "t1");
  w.asc.Remove("betaTesters", "t2");
}

sweepFamily testFlightFamily() {
  sweepFamily f;
  f.name = "testflight";
  f.state = testFlightState;
  f.seed = seedTestFlight;
  f.compare = compareTestFlight;
  const std::string base = "/api/account/apps/100/beta-groups";
  f.routes = {
      {"group create", "POST", base, R"({"name":"Sweep"})",
       [](const FakeASC& asc) { return remoteGroup(asc, "Sweep").has_value(); }},
      {"group delete", "DELETE", base + "/g1", "", [](const FakeASC& asc) { return !asc.Find("betaGroups", "g1"); },
       nullptr, 404},
      {"tester add", "POST", base + "/g1/testers", R"({"email":"new@example.com","first_name":"New"})",
       [](const FakeASC& asc) { return groupHasTester(asc, "g1", "new@example.com"); }},
      {"tester remove", "DELETE", base + "/g1/testers/t1", "",
       [](const FakeASC& asc) { return !groupHasTester(asc, "g1", "a@example.com"); }, nullptr, 404},
      {"distribute", "POST", base + "/g1/distribute", R"({"build_id":"b1"})",
       [](const FakeASC& asc) {
         auto g = asc.Find("betaGroups", "g1");
         if (!g) return false;
         auto bs = members(asc, *g, "builds", "builds");
         return std::any_of(bs.begin(), bs.end(), [](const FakeASC::Resource& b) { return b.id == "b1"; });
       }},
      // Removed on the website, still in the store: adding it again must
      // reach App Store Connect.
      {"tester re-add after a remote removal", "POST", base + "/g1/testers", R"({"email":"b@example.com"})",
       [](const FakeASC& asc) { return groupHasTester(asc, "g1", "b@example.com"); },
       [](sweepWorld& w) {
         w.asc.Remove("betaTesters", "t2");
         auto st = w.ts.snapshot();
         EXPECT_EQ(st.BetaGroups.at(0).Testers.size(), 2u);
       }},
      // The 55th of 60: App Store Connect includes only 50 per group.
      {"tester add already in a 60-tester group", "POST", base + "/g60/testers", R"({"email":"crowd55@example.com"})",
       [](const FakeASC& asc) { return groupHasTester(asc, "g60", "crowd55@example.com"); }, sixtyTesters},
      {"tester remove from a 60-tester group", "DELETE", base + "/g60/testers/c58", "",
       [](const FakeASC& asc) { return !groupHasTester(asc, "g60", "crowd58@example.com"); }, sixtyTesters, 404},
      // Made on the website under the name asked for: adopted, not refused.
      {"group create of a name made on the website", "POST", base, R"({"name":"Web"})",
       [](const FakeASC& asc) { return asc.All("betaGroups").size() == 2 && remoteGroup(asc, "Web").has_value(); },
       [](sweepWorld& w) {
         w.asc.Put("betaGroups", "g-web", json::Object{{"name", "Web"}, {"isInternalGroup", false}},
                   json::Object{{"app", FakeASC::To("apps", "100")}});
       }},
      // A colleague's internal group of the name asked for as an external
      // one with a public link: refused, nothing sent, nothing changed.
      {"group create of a name a colleague holds as another kind", "POST", base,
       R"({"name":"Web","public_link_enabled":true})",
       [](const FakeASC& asc) {
         auto g = remoteGroup(asc, "Web");
         return asc.All("betaGroups").size() == 2 && g && g->attributes.at("isInternalGroup").boolOr(false) &&
                asc.Count("POST", "/v1/betaGroups") == 0;
       },
       [](sweepWorld& w) {
         w.asc.Put("betaGroups", "g-web", json::Object{{"name", "Web"}, {"isInternalGroup", true}},
                   json::Object{{"app", FakeASC::To("apps", "100")}});
         // As the console lists it.
         auto rep = w.h.get("/api/account/apps/100/beta-groups?refresh=1");
         EXPECT_EQ(rep.status, 200) << rep.body;
       },
       0, 409},
      // A tester the account knows (another app's) joins through the
      // group's relationship; the address in another letter case.
      {"tester add of a tester another app has", "POST", base + "/g1/testers", R"({"email":"Known@Example.com"})",
       [](const FakeASC& asc) {
         return groupHasTester(asc, "g1", "known@example.com") && asc.All("betaTesters").size() == 3;
       },
       [](sweepWorld& w) {
         w.asc.Put("apps", "200", json::Object{{"bundleId", "com.example.other"}});
         w.asc.Put("betaGroups", "g-other", json::Object{{"name", "Other"}}, json::Object{{"app", FakeASC::To("apps", "200")}});
         w.asc.Put("betaTesters", "t-known", json::Object{{"email", "known@example.com"}},
                   json::Object{{"betaGroups", FakeASC::ToMany("betaGroups", {"g-other"})}});
       }},
      // Already in the group in another letter case: adopted.
      {"tester add in another letter case", "POST", base + "/g1/testers", R"({"email":"A@EXAMPLE.COM"})",
       [](const FakeASC& asc) { return asc.All("betaTesters").size() == 2; }},
      // Deleted on the website: the stored group goes, the answer is 404.
      {"tester add to a group deleted on the website", "POST", base + "/g1/testers", R"({"email":"late@example.com"})",
       [](const FakeASC& asc) { return !asc.Find("betaGroups", "g1"); }, deleteG1, 0, 404},
      {"distribute to a group deleted on the website", "POST", base + "/g1/distribute", R"({"build_id":"b1"})",
       [](const FakeASC& asc) { return !asc.Find("betaGroups", "g1"); }, deleteG1, 0, 404},
  };
  return f;
}

TEST(WriteSweep, TestFlight) { expectAllHeld(runSweep(testFlightFamily())); }

}  // namespace
}  // namespace vellumar::engine
