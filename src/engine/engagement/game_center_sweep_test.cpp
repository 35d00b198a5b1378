// Game Center's rows of the write sweep (write_sweep_testutil.h): the
// configuration (switch-on, challenges, new items), single leaderboard and
// achievement edits, and their localizations.
#include <gtest/gtest.h>

#include <map>

#include "engine/engagement/engagement_sweep_testutil.h"
#include "model/ids.h"
#include "engine/write_sweep_testutil.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeASC;

// These strings serve both as the type under which the fake files a resource and as the parent
// type when children are looked up, so the seeding, the comparison and the route checks have to
// use the same ones.
constexpr const char* kDetailType = "gameCenterDetails";
constexpr const char* kLBType = "gameCenterLeaderboards";
constexpr const char* kAchType = "gameCenterAchievements";
constexpr const char* kLBLocType = "gameCenterLeaderboardLocalizations";
constexpr const char* kAchLocType = "gameCenterAchievementLocalizations";

// id -> "name|vendor id|points|localizations"
using itemMap = std::map<std::string, std::string>;

// Takes its list by value and sorts that copy, so the order in which either side keeps its
// localizations makes no difference: "LBL2=fr-fr:Haut" and "LBL1=en-us:Top" come out as
// "LBL1=en-us:Top,LBL2=fr-fr:Haut".
std::string locsText(std::vector<std::string> locs) {
  std::sort(locs.begin(), locs.end());
  return base::Join(locs, ",");
}

// Reduces each item to one text per id on both sides and adds a line to out for each mismatch; no
// line means they agree. The seeded LB1 reads "Top|top|0|LBL1=en-us:Top" at the fake, A1
// "First|first|10|". Sort order is not in the text: the leaderboard update routes check
// scoreSortType themselves.
void compareItems(const std::vector<model::GameCenterItem>& stored, const FakeASC& asc, const std::string& detailID,
                  const char* type, const char* locType, std::vector<std::string>& out) {
  itemMap mine, theirs;
  std::vector<std::string> storedVendors, remoteVendors;
  for (const auto& it : stored) {
    // Collected before the skip below, so an item with a local id still counts when vendor ids are
    // searched for duplicates.
    storedVendors.push_back(it.Reference);
    // An item with a local id has no counterpart to look for; without the skip it would be told as
    // being in the store only.
    if (model::IsLocalGameCenterItemID(it.ID)) continue;
    std::vector<std::string> locs;
    // Localizations with a gcloc_ id are left out for the same reason as local items. The locale
    // is lowercased, so "en-us" and "en-US" give equal texts.
    for (const auto& l : it.Localizations)
      if (!base::HasPrefix(l.ID, "gcloc_")) locs.push_back(l.ID + "=" + base::ToLower(l.Locale) + ":" + l.Name);
    // Has to come before the assignment, which overwrites the first entry and would hide the
    // repeated id.
    if (mine.count(it.ID)) out.push_back(fmt::format("{} {} stored twice", type, it.ID));
    mine[it.ID] = fmt::format("{}|{}|{}|{}", it.Name, it.Reference, it.Points, locsText(locs));
  }
  // With no detail there is no parent to list children of: the remote side stays empty, and each
  // stored item with a remote id is then told as in the store only.
  for (const auto& r : detailID.empty() ? std::vector<sweepResource>{} : childrenOf(asc, type, kDetailType, detailID)) {
    remoteVendors.push_back(textOf(r, "vendorIdentifier"));
    std::vector<std::string> locs, locales;
    for (const auto& l : childrenOf(asc, locType, type, r.id)) {
      locs.push_back(l.id + "=" + base::ToLower(textOf(l, "locale")) + ":" + textOf(l, "name"));
      locales.push_back(base::ToLower(textOf(l, "locale")));
    }
    // The locales were lowercased above, so en-US beside en-us under one item falls together as a
    // duplicate.
    noteDuplicates(locales, "locale", fmt::format("in {} {} at App Store Connect", type, r.id), out);
    // Points are read for achievements only; a leaderboard gets a plain 0. The string_view makes
    // this a comparison of text, not of pointers.
    int64_t points = std::string_view(type) == kAchType ? numberOf(r, "points") : 0;
    theirs[r.id] = fmt::format("{}|{}|{}|{}", textOf(r, "referenceName"), textOf(r, "vendorIdentifier"), points,
                               locsText(locs));
  }
  noteDuplicates(storedVendors, "vendor id", fmt::format("among the stored {}", type), out);
  noteDuplicates(remoteVendors, "vendor id", fmt::format("among the {} at App Store Connect", type), out);
  // This pass covers ids known remotely, whether missing from the store or differing; the pass
  // after it needs to look only for ids the remote side lacks.
  for (const auto& [id, v] : theirs) {
    auto it = mine.find(id);
    if (it == mine.end()) out.push_back(fmt::format("{} {} is at App Store Connect only", type, id));
    else if (it->second != v) out.push_back(fmt::format("{} {}: stored {}, at App Store Connect {}", type, id, it->second, v));
  }
  for (const auto& [id, v] : mine)
    if (!theirs.count(id)) out.push_back(fmt::format("{} {} is in the store only", type, id));
}

// Store and fake agree on app 100's Game Center: switched on, challenges,
// every leaderboard and achievement with its localizations.
std::vector<std::string> compareGameCenter(const store::State& st, const FakeASC& asc) {
  std::vector<std::string> out;
  const model::GameCenterConfig* cfg = nullptr;
  for (const auto& c : st.GameCenters)
    if (c.AppID == "100") {
      // A second configuration is a finding of its own; the comparison then goes on with the last
      // one found.
      if (cfg) out.push_back("two configurations of app 100");
      cfg = &c;
    }
  auto details = childrenOf(asc, kDetailType, "apps", "100");
  if (details.size() > 1) out.push_back("two Game Center details of app 100 at App Store Connect");
  // An empty id stands for Game Center switched off from here on. With two details the first is
  // compared, the surplus one having been noted already.
  std::string detailID = details.empty() ? "" : details[0].id;
  bool storedOn = cfg && cfg->Enabled;
  // No stored configuration and a stored one with Enabled false both count as off, so either
  // agrees with a missing detail.
  if (storedOn != !detailID.empty())
    out.push_back(fmt::format("Game Center stored {}, at App Store Connect {}", storedOn ? "on" : "off",
                              detailID.empty() ? "off" : "on"));
  // Compared only when both sides exist. Where one is missing, the on/off check above has the say.
  if (cfg && !detailID.empty() && cfg->Challenges != flagOf(details[0], "challengeEnabled", false))
    out.push_back(fmt::format("challenges stored {}, at App Store Connect {}", cfg->Challenges,
                              flagOf(details[0], "challengeEnabled", false)));
  // Stands in for the lists of a missing configuration, so that anything found remotely is still
  // reported. Being a named const vector, it lets the conditional below bind by reference without
  // copying the stored list.
  static const std::vector<model::GameCenterItem> none;
  compareItems(cfg ? cfg->Leaderboards : none, asc, detailID, kLBType, kLBLocType, out);
  compareItems(cfg ? cfg->Achievements : none, asc, detailID, kAchType, kAchLocType, out);
  return out;
}

// Sets only what leaderboards and achievements share; sort order, points and localizations are the
// caller's to add.
model::GameCenterItem item(std::string id, std::string name, std::string vendor) {
  model::GameCenterItem it;
  it.ID = std::move(id);
  it.Name = std::move(name);
  it.Reference = std::move(vendor);
  return it;
}

// App 100 with Game Center on (detail D1, challenges off), leaderboard LB1
// "Top" with its English localization LBL1, achievement A1 "First"; app 200
// with its own detail D9 and leaderboard LB9.
store::State gameCenterState() {
  // Ids, names, vendor ids and points here must match those in seedGameCenter, because
  // compareItems pairs items by id and then compares the texts. A change to one of the two belongs
  // in the other as well.
  store::State st = twoAppsState();
  model::GameCenterConfig c;
  c.AppID = "100";
  c.Enabled = true;
  auto lb = item("LB1", "Top", "top");
  // The store's word for what putLeaderboard gives the fake as "DESC".
  lb.SortOrder = "HIGH_TO_LOW";
  model::GameCenterLocalization l;
  l.ID = "LBL1";
  l.Locale = "en-US";
  l.Name = "Top";
  lb.Localizations = {l};
  auto ach = item("A1", "First", "first");
  ach.Points = 10;
  c.Leaderboards = {lb};
  c.Achievements = {ach};
  // compareGameCenter looks at app 100 only. This configuration is here for the route that names
  // LB9 under app 100's path.
  model::GameCenterConfig theirs;
  theirs.AppID = "200";
  theirs.Enabled = true;
  theirs.Leaderboards = {item("LB9", "Theirs", "theirs")};
  st.GameCenters = {c, theirs};
  return st;
}

// Writes the whole resource with its link to the detail. The rename route calls it again for LB1
// with another name, so whatever the leaderboard must keep has to be passed again.
void putLeaderboard(FakeASC& asc, const std::string& id, const std::string& detail, const std::string& name,
                    const std::string& vendor) {
  asc.Put(kLBType, id,
          json::Object{{"referenceName", name}, {"vendorIdentifier", vendor}, {"scoreSortType", "DESC"},
                       {"submissionType", "BEST_SCORE"}},
          json::Object{{"gameCenterDetail", FakeASC::To(kDetailType, detail)}});
}

// The fake's half of gameCenterState. A value that differs between the two shows up in
// compareGameCenter as a difference no route has caused.
void seedGameCenter(FakeASC& asc) {
  seedOtherApp(asc);
  asc.Put(kDetailType, "D1", json::Object{{"challengeEnabled", false}}, json::Object{{"app", FakeASC::To("apps", "100")}});
  putLeaderboard(asc, "LB1", "D1", "Top", "top");
  asc.Put(kLBLocType, "LBL1", json::Object{{"locale", "en-US"}, {"name", "Top"}},
          json::Object{{"gameCenterLeaderboard", FakeASC::To(kLBType, "LB1")}});
  asc.Put(kAchType, "A1", json::Object{{"referenceName", "First"}, {"vendorIdentifier", "first"}, {"points", int64_t{10}}},
          json::Object{{"gameCenterDetail", FakeASC::To(kDetailType, "D1")}});
  // LB9 hangs from D9, not D1, so listing the children of app 100's detail does not bring it up.
  asc.Put(kDetailType, "D9", json::Object{{"challengeEnabled", false}}, json::Object{{"app", FakeASC::To("apps", "200")}});
  putLeaderboard(asc, "LB9", "D9", "Theirs", "theirs");
}

// Leaderboards LBX1 … LBX60 ("Board n", vendor id "lbn") beside LB1 at App
// Store Connect, read into the store by a refresh through the engine (which
// brings no localizations: LB1's goes on both sides).
void sixtyLeaderboards(sweepWorld& w) {
  // Left in place, LBL1 would make LB1 differ after the refresh: "Top|top|0|" in the store against
  // "Top|top|0|LBL1=en-us:Top" at the fake.
  w.asc.Remove(kLBLocType, "LBL1");
  // With LB1 this makes 61 leaderboards under D1, more than the 50 that come included with the
  // detail. The two routes about the 55th depend on that.
  for (int i = 1; i <= 60; i++)
    putLeaderboard(w.asc, fmt::format("LBX{}", i), "D1", fmt::format("Board {}", i), fmt::format("lb{}", i));
  auto rep = w.h.get("/api/account/apps/100/game-center?refresh=1");
  EXPECT_EQ(rep.status, 200) << rep.body;
}

// The console's body for the configuration with every leaderboard of
// sixtyLeaderboards but the 55th, and the 55th added again as new (its
// vendor id App Store Connect has).
std::string sixtyBody() {
  // LB1 comes first without a comma, so each later entry can begin with one. In the format text
  // doubled braces give single ones and {0} is used three times: i = 7 gives id "LBX7", name
  // "Board 7" and reference "lb7".
  std::string items = R"({"id":"LB1","name":"Top","reference":"top","sort_order":"HIGH_TO_LOW"})";
  for (int i = 1; i <= 60; i++) {
    if (i == 55) continue;
    items += fmt::format(R"(,{{"id":"LBX{0}","name":"Board {0}","reference":"lb{0}","sort_order":"HIGH_TO_LOW"}})", i);
  }
  // The empty id marks the item as new although the fake holds LBX55 with vendor id lb55. The
  // route passes only if exactly one leaderboard has that vendor id afterwards.
  items += R"(,{"id":"","name":"Board 55","reference":"lb55"})";
  return R"({"leaderboards":[)" + items + "]}";
}

// Game Center switched off at App Store Connect and in the store.
void withoutGameCenter(sweepWorld& w) {
  // Tries each id under each type, nine removals of which three name a seeded resource: LB1 as a
  // leaderboard, A1 as an achievement and LBL1 as a localization. App 200's D9 and LB9 stay.
  for (const char* id : {"LB1", "A1", "LBL1"})
    for (const char* type : {kLBType, kAchType, kLBLocType}) w.asc.Remove(type, id);
  w.asc.Remove(kDetailType, "D1");
  // The store has to forget the configuration too, or it would say on where the fake says off. An
  // empty error returned from the callback means the change goes through.
  EXPECT_FALSE(w.ts->Mutate([](store::State& st) {
    std::erase_if(st.GameCenters, [](const model::GameCenterConfig& c) { return c.AppID == "100"; });
    return base::Error();
  }));
}

// Asks for exactly one detail, so a route that made a second one fails the check even with
// challenges on.
bool detailChallenges(const FakeASC& asc) {
  auto d = childrenOf(asc, kDetailType, "apps", "100");
  return d.size() == 1 && flagOf(d[0], "challengeEnabled", false);
}

// Gives the sweep its starting state on both sides, the comparison, and the table of writes. A row
// holds name, method, path, body and a check of the fake; some add a step that arranges the world
// first.
sweepFamily gameCenterFamily() {
  sweepFamily f;
  f.name = "game center";
  f.state = gameCenterState;
  f.seed = seedGameCenter;
  f.compare = compareGameCenter;
  const std::string base = "/api/account/apps/100/game-center";
  // The names are more than labels: configurationRoute decides by words in them which of the two
  // tests runs a row.
  f.routes = {
      {"switch on with challenges and a leaderboard", "PUT", base,
       R"({"enabled":true,"challenges":true,"leaderboards":[{"name":"High","sort_order":"LOW_TO_HIGH"}]})",
       [](const FakeASC& asc) {
         // The fake picks the new detail's id, so it is looked up; the size is checked before d[0]
         // is used. The body gives no reference, so the vendor id comes from the name: "High"
         // becomes "high".
         auto d = childrenOf(asc, kDetailType, "apps", "100");
         return d.size() == 1 && detailChallenges(asc) && countWith(asc, kLBType, kDetailType, d[0].id, "vendorIdentifier", "high") == 1;
       },
       withoutGameCenter},
      {"challenges on", "PUT", base, R"({"challenges":true})", detailChallenges},
      {"new leaderboard and achievement", "PUT", base,
       R"({"leaderboards":[{"id":"LB1","name":"Top","reference":"top","sort_order":"HIGH_TO_LOW",)"
       R"("localizations":[{"id":"LBL1","locale":"en-US","name":"Top"}]},{"name":"Weekly Best"}],)"
       R"("achievements":[{"id":"A1","name":"First","reference":"first","points":10},{"name":"Second","points":20}]})",
       [](const FakeASC& asc) {
         // LB1 and A1 are sent again with their ids because a list in the body replaces the stored
         // one. The new items have no reference: "Weekly Best" becomes "weekly_best" and "Second"
         // becomes "second".
         return countWith(asc, kLBType, kDetailType, "D1", "vendorIdentifier", "weekly_best") == 1 &&
                countWith(asc, kAchType, kDetailType, "D1", "vendorIdentifier", "second") == 1;
       }},
      {"leaderboard update", "PATCH", base + "/leaderboards/LB1", R"({"name":"Top 2","sort_order":"ASC"})",
       [](const FakeASC& asc) {
         auto lb = asc.Find(kLBType, "LB1");
         return lb && textOf(*lb, "referenceName") == "Top 2" && textOf(*lb, "scoreSortType") == "ASC";
       }},
      {"achievement update", "PATCH", base + "/achievements/A1", R"({"points":50})",
       [](const FakeASC& asc) {
         auto a = asc.Find(kAchType, "A1");
         return a && numberOf(*a, "points") == 50;
       }},
      {"leaderboard delete", "DELETE", base + "/leaderboards/LB1", "",
       [](const FakeASC& asc) { return !asc.Find(kLBType, "LB1"); }, nullptr, 404},
      {"achievement delete", "DELETE", base + "/achievements/A1", "",
       [](const FakeASC& asc) { return !asc.Find(kAchType, "A1"); }, nullptr, 404},
      // Another app's leaderboard under this app's path: refused, nothing sent.
      {"leaderboard delete of another app's leaderboard", "DELETE", base + "/leaderboards/LB9", "",
       [](const FakeASC& asc) { return asc.Find(kLBType, "LB9").has_value(); }, nullptr, 0, 404},
      {"leaderboard localization of a new locale", "PUT", base + "/leaderboards/LB1/localizations",
       R"({"locale":"fr-FR","name":"Meilleur"})",
       [](const FakeASC& asc) {
         auto l = childWith(asc, kLBLocType, kLBType, "LB1", "locale", "fr-FR");
         return l && textOf(*l, "name") == "Meilleur";
       }},
      {"leaderboard localization of a stored locale", "PUT", base + "/leaderboards/LB1/localizations",
       R"({"locale":"en-us","name":"Top!"})",
       [](const FakeASC& asc) {
         // The body says en-us where LBL1 has en-US. The locale must match whatever its case:
         // LBL1's name changes, and the count shows that no second English localization was added.
         auto l = childWith(asc, kLBLocType, kLBType, "LB1", "locale", "en-US", true);
         return l && textOf(*l, "name") == "Top!" && countWith(asc, kLBLocType, kLBType, "LB1", "locale", "en-us", true) == 1;
       }},
      {"leaderboard localization delete", "DELETE", base + "/leaderboards/LB1/localizations/LBL1", "",
       [](const FakeASC& asc) { return !asc.Find(kLBLocType, "LBL1"); }, nullptr, 404},
      {"achievement localization", "PUT", base + "/achievements/A1/localizations",
       R"({"locale":"de-DE","name":"Erster","before_earned_description":"Vorher","after_earned_description":"Nachher"})",
       [](const FakeASC& asc) {
         auto l = childWith(asc, kAchLocType, kAchType, "A1", "locale", "de-DE");
         return l && textOf(*l, "name") == "Erster" && textOf(*l, "afterEarnedDescription") == "Nachher";
       }},
      // App Store Connect includes 50 leaderboards with the detail.
      {"edit the 55th of 60 leaderboards", "PATCH", base + "/leaderboards/LBX55", R"({"name":"Fifty-five"})",
       [](const FakeASC& asc) {
         auto lb = asc.Find(kLBType, "LBX55");
         return lb && textOf(*lb, "referenceName") == "Fifty-five";
       },
       sixtyLeaderboards},
      {"add again the 55th of 60 leaderboards", "PUT", base, sixtyBody(),
       [](const FakeASC& asc) { return countWith(asc, kLBType, kDetailType, "D1", "vendorIdentifier", "lb55") == 1; },
       sixtyLeaderboards},
      // Switched on at App Store Connect already: nothing to send.
      {"challenges on when App Store Connect has them on", "PUT", base, R"({"challenges":true})", detailChallenges,
       [](sweepWorld& w) {
         // Only the fake is changed, so the store starts out behind. The route must leave it with
         // challenges on as well, since compareGameCenter compares the two.
         w.asc.Put(kDetailType, "D1", json::Object{{"challengeEnabled", true}},
                   json::Object{{"app", FakeASC::To("apps", "100")}});
       }},
      // Renamed on the website: a sort order change keeps the new name.
      {"leaderboard update after a rename on the website", "PATCH", base + "/leaderboards/LB1",
       R"({"sort_order":"ASC"})",
       [](const FakeASC& asc) {
         // The body carries no name. Sending the stored "Top" along with the sort order would undo
         // the rename, and the comparison wants "Web Top" in the store too.
         auto lb = asc.Find(kLBType, "LB1");
         return lb && textOf(*lb, "referenceName") == "Web Top" && textOf(*lb, "scoreSortType") == "ASC";
       },
       [](sweepWorld& w) { putLeaderboard(w.asc, "LB1", "D1", "Web Top", "top"); }},
      // Deleted on the website: the stored leaderboard goes, the answer is 404.
      {"leaderboard update of one deleted on the website", "PATCH", base + "/leaderboards/LB1", R"({"name":"Top 2"})",
       [](const FakeASC& asc) { return !asc.Find(kLBType, "LB1"); },
       [](sweepWorld& w) {
         // The localization goes along with its leaderboard, so nothing of LB1 is left at the
         // fake.
         w.asc.Remove(kLBType, "LB1");
         w.asc.Remove(kLBLocType, "LBL1");
       },
       0, 404},
  };
  return f;
}

// The configuration as a whole (switch, challenges, new items) apart from
// the edits of one item and its localizations.
bool configurationRoute(std::string_view name) {
  // "challenges" catches both challenge routes, and "add again" parts the configuration with the
  // 55th leaderboard from the edit of it. A new route whose name has none of these words lands
  // among the items.
  return name.find("switch on") != std::string_view::npos || name.find("challenges") != std::string_view::npos ||
         name.find("new leaderboard") != std::string_view::npos || name.find("add again") != std::string_view::npos;
}

// This test and the next use the predicate and its negation, so a route belongs to exactly one of
// them and none is dropped.
TEST(WriteSweep, GameCenter) {
  expectAllHeld(runSweep(partOf(gameCenterFamily(), "game center", configurationRoute)));
}

TEST(WriteSweep, GameCenterItems) {
  expectAllHeld(runSweep(
      partOf(gameCenterFamily(), "game center items", [](std::string_view n) { return !configurationRoute(n); })));
}

}  // namespace
}  // namespace vellumar::engine
