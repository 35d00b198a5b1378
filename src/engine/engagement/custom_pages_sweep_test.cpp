// The custom product pages' rows of the write sweep (write_sweep_testutil.h):
// pages, pages made from a version, and the page localizations that hang
// from a page version.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "engine/engagement/engagement_sweep_testutil.h"
#include "engine/write_sweep_testutil.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeASC;

constexpr const char* kPageType = "appCustomProductPages";
constexpr const char* kVersionType = "appCustomProductPageVersions";
constexpr const char* kLocType = "appCustomProductPageLocalizations";

// An empty id counts as local too, so a page whose version the store has not learnt is handled
// like one with a local version.
bool isLocal(std::string_view id, std::string_view prefix) { return id.empty() || base::HasPrefix(id, prefix); }

// Holds just what the comparison checks on both sides; the defaulted operator compares both
// members.
struct pageView {
  std::string name;
  bool visible = true;
  bool operator==(const pageView&) const = default;
};

// Localizations of one page version at the fake: id -> "locale=text".
std::map<std::string, std::string> remoteLocs(const FakeASC& asc, const std::string& versionID) {
  std::map<std::string, std::string> out;
  for (const auto& l : childrenOf(asc, kLocType, kVersionType, versionID))
    out[l.id] = textOf(l, "locale") + "=" + textOf(l, "promotionalText");
  return out;
}

// Renders a map for failure messages: PL1 with "en-US=Hello" gives "[PL1:en-US=Hello]", and an
// empty map "[]".
std::string describe(const std::map<std::string, std::string>& m) {
  std::string s;
  for (const auto& [k, v] : m) s += (s.empty() ? "" : ",") + k + ":" + v;
  return "[" + s + "]";
}

// Store and fake agree on the pages of app 100: ids, names, visibility, one
// version at most per page, and the localizations under the version the
// store names.
std::vector<std::string> compareCustomPages(const store::State& st, const FakeASC& asc) {
  // An empty result means agreement; each difference adds one sentence, and the walk goes on after
  // a difference so that all of them are reported together.
  std::vector<std::string> out;
  std::map<std::string, pageView> stored, remote;
  std::vector<std::string> storedNames, remoteNames;
  for (const auto& p : st.CustomPages) {
    if (p.AppID != "100") continue;
    // Collected before local pages are skipped, so a local page sharing its name with a remote one
    // is reported as a duplicate.
    storedNames.push_back(p.Name);
    if (isLocal(p.ID, "cpp_")) continue;
    if (stored.count(p.ID)) out.push_back("page " + p.ID + " stored twice");
    stored[p.ID] = {p.Name, p.Visible};
  }
  for (const auto& p : childrenOf(asc, kPageType, "apps", "100")) {
    remoteNames.push_back(textOf(p, "name"));
    // A page without the flag counts as visible, the same default the engine uses when it reads
    // one.
    remote[p.id] = {textOf(p, "name"), flagOf(p, "visible", true)};
    auto versions = childrenOf(asc, kVersionType, kPageType, p.id);
    // A second version points to a repeated request that made a new one instead of finding the
    // first.
    if (versions.size() > 1) out.push_back(fmt::format("page {} has {} versions at App Store Connect", p.id, versions.size()));
    for (const auto& v : versions) {
      std::vector<std::string> locales;
      for (const auto& l : childrenOf(asc, kLocType, kVersionType, v.id)) locales.push_back(textOf(l, "locale"));
      noteDuplicates(locales, "locale", "in page version " + v.id + " at App Store Connect", out);
    }
  }
  noteDuplicates(storedNames, "page name", "in the store", out);
  noteDuplicates(remoteNames, "page name", "at App Store Connect", out);
  // This loop finds pages the store lacks and pages whose name or visibility differ; the next one
  // only needs to look for ids missing at the fake.
  for (const auto& [id, p] : remote) {
    auto it = stored.find(id);
    if (it == stored.end()) out.push_back("page " + id + " is at App Store Connect only");
    else if (!(it->second == p))
      out.push_back(fmt::format("page {}: stored {}/{}, at App Store Connect {}/{}", id, it->second.name,
                                it->second.visible, p.name, p.visible));
  }
  for (const auto& [id, p] : stored)
    if (!remote.count(id)) out.push_back("page " + id + " is in the store only");
  for (const auto& p : st.CustomPages) {
    // Local pages have no counterpart to compare, and pages absent from the fake were reported
    // above.
    if (p.AppID != "100" || isLocal(p.ID, "cpp_") || !remote.count(p.ID)) continue;
    std::map<std::string, std::string> mine;
    for (const auto& l : p.Localizations)
      if (!isLocal(l.ID, "cpploc_")) mine[l.ID] = l.Locale + "=" + l.PromotionalText;
    // With a known version the check is strict: the version must exist and belong to this page,
    // and its localizations must equal the stored ones in both directions.
    if (!isLocal(p.VersionID, "cppver_")) {
      auto v = asc.Find(kVersionType, p.VersionID);
      if (!v || !linksTo(*v, kPageType, p.ID)) {
        out.push_back("page " + p.ID + " names version " + p.VersionID + ", which App Store Connect lacks");
        continue;
      }
      auto theirs = remoteLocs(asc, p.VersionID);
      if (theirs != mine)
        out.push_back(fmt::format("page {} localizations: stored {}, at App Store Connect {}", p.ID, describe(mine),
                                  describe(theirs)));
    } else {
      // Without a known version only the stored localizations are looked up. Remote ones the store
      // does not know are accepted, because there is no stored version to hold them against.
      for (const auto& [id, text] : mine)
        if (!asc.Find(kLocType, id)) out.push_back("localization " + id + " is in the store only");
    }
  }
  return out;
}

model::Localization versionLoc(std::string id, std::string locale, std::string text) {
  model::Localization l;
  l.ID = std::move(id);
  l.Locale = std::move(locale);
  l.PromotionalText = std::move(text);
  return l;
}

// Visible and ACTIVE go together, as they do in a row the engine builds from a visible remote
// page.
model::CustomProductPage page(std::string id, std::string appID, std::string name) {
  model::CustomProductPage p;
  p.ID = std::move(id);
  p.AppID = std::move(appID);
  p.Name = std::move(name);
  p.Visible = true;
  p.State = "ACTIVE";
  return p;
}

// App 100 with version VER1 (1.0) and its two texts; page P1 "Spring" with
// version PV1 and localization PL1; page P3 "Autumn", whose version PV3
// the store has not learnt; app 200 with its page P9.
store::State customPagesState() {
  store::State st = twoAppsState();
  model::Version v;
  v.ID = "VER1";
  v.VersionString = "1.0";
  v.Platform = "IOS";
  v.Localizations = {versionLoc("L-EN", "en-US", "Spring sale"), versionLoc("L-FR", "fr-FR", "Soldes")};
  st.Apps[0].Versions = {v};
  auto p1 = page("P1", "100", "Spring");
  // Only P1 gets its version id. P3 keeps an empty one, so the comparison takes the lenient branch
  // for it until the store learns PV3.
  p1.VersionID = "PV1";
  p1.Localizations = {{"PL1", "en-US", "Hello"}};
  st.CustomPages = {p1, page("P3", "100", "Autumn"), page("P9", "200", "Other")};
  return st;
}

// Mirrors the stored pages under the same ids, names and visibility, so a sweep starts from
// agreement and a later difference comes from the request. PV3 is the deliberate exception, known
// to the fake only.
void seedCustomPages(FakeASC& asc) {
  seedOtherApp(asc);
  asc.Put(kPageType, "P1", json::Object{{"name", "Spring"}, {"visible", true}},
          json::Object{{"app", FakeASC::To("apps", "100")}});
  asc.Put(kVersionType, "PV1", {}, json::Object{{"appCustomProductPage", FakeASC::To(kPageType, "P1")}});
  asc.Put(kLocType, "PL1", json::Object{{"locale", "en-US"}, {"promotionalText", "Hello"}},
          json::Object{{"appCustomProductPageVersion", FakeASC::To(kVersionType, "PV1")}});
  asc.Put(kPageType, "P3", json::Object{{"name", "Autumn"}, {"visible", true}},
          json::Object{{"app", FakeASC::To("apps", "100")}});
  asc.Put(kVersionType, "PV3", {}, json::Object{{"appCustomProductPage", FakeASC::To(kPageType, "P3")}});
  asc.Put(kPageType, "P9", json::Object{{"name", "Other"}, {"visible", true}},
          json::Object{{"app", FakeASC::To("apps", "200")}});
  asc.Put("appStoreVersions", "VER1", json::Object{{"versionString", "1.0"}, {"platform", "IOS"}},
          json::Object{{"app", FakeASC::To("apps", "100")}});
  // The ids VL1 and VL2 differ from the stored L-EN and L-FR. That does not disturb the
  // comparison, which looks at page localizations and not at those of app versions.
  for (auto [id, locale, text] : {std::tuple{"VL1", "en-US", "Spring sale"}, {"VL2", "fr-FR", "Soldes"}})
    asc.Put("appStoreVersionLocalizations", id, json::Object{{"locale", locale}, {"promotionalText", text}},
            json::Object{{"appStoreVersion", FakeASC::To("appStoreVersions", "VER1")}});
}

// The page of app 100 named name at the fake, if any.
std::optional<sweepResource> pageNamed(const FakeASC& asc, std::string_view name) {
  return childWith(asc, kPageType, "apps", "100", "name", name);
}

// Whether the page's one version holds a localization of locale with text.
bool pageHasText(const FakeASC& asc, const std::string& pageID, std::string_view locale, std::string_view text) {
  // Demands exactly one version, so text sitting in a second version made by a repeated request
  // does not pass.
  auto versions = childrenOf(asc, kVersionType, kPageType, pageID);
  if (versions.size() != 1) return false;
  auto l = childWith(asc, kLocType, kVersionType, versions[0].id, "locale", locale);
  return l && textOf(*l, "promotionalText") == text;
}

// Takes the version and the localization out by hand together with the page, so no orphan is left.
// PL1 is the only seeded page localization, so any found after this was made by the request under
// test.
void dropP1(sweepWorld& w) {
  w.asc.Remove(kPageType, "P1");
  w.asc.Remove(kVersionType, "PV1");
  w.asc.Remove(kLocType, "PL1");
}

sweepFamily customPagesFamily() {
  // Each route gives a name, the request and a check on the fake that tells whether the intended
  // result holds. An optional function then alters the world, as a change on the website would,
  // and a closing 404 or 409 in the last position is the refusal the route expects.
  sweepFamily f;
  f.name = "custom pages";
  f.state = customPagesState;
  f.seed = seedCustomPages;
  f.compare = compareCustomPages;
  const std::string base = "/api/account/apps/100/custom-pages";
  f.routes = {
      {"page create", "POST", base, R"({"name":"Summer"})",
       [](const FakeASC& asc) { return pageNamed(asc, "Summer").has_value(); }},
      {"hidden page create", "POST", base, R"({"name":"Hidden","visible":false})",
       [](const FakeASC& asc) {
         // The default of true makes a page without the flag fail, so the hidden state must really
         // have been written.
         auto p = pageNamed(asc, "Hidden");
         return p && !flagOf(*p, "visible", true);
       }},
      {"page update", "PATCH", base + "/P1", R"({"name":"Spring 2","visible":false})",
       [](const FakeASC& asc) {
         auto p = asc.Find(kPageType, "P1");
         return p && textOf(*p, "name") == "Spring 2" && !flagOf(*p, "visible", true);
       }},
      {"page delete", "DELETE", base + "/P1", "", [](const FakeASC& asc) { return !asc.Find(kPageType, "P1"); },
       nullptr, 404},
      // Another app's page under this app's path: refused, nothing sent.
      {"page delete of another app's page", "DELETE", base + "/P9", "",
       [](const FakeASC& asc) { return asc.Find(kPageType, "P9").has_value() && asc.Count("DELETE", "/v1/appCustomProductPages/P9") == 0; },
       nullptr, 0, 404},
      {"page from a version", "POST", base + "/from-version", R"({"name":"From 1.0","from_version_id":"VER1"})",
       [](const FakeASC& asc) {
         // The name alone is not enough: both texts of VER1 have to arrive, or a creation that
         // stopped halfway would pass.
         auto p = pageNamed(asc, "From 1.0");
         return p && pageHasText(asc, p->id, "en-US", "Spring sale") && pageHasText(asc, p->id, "fr-FR", "Soldes");
       }},
      {"localization create", "POST", base + "/P1/localizations", R"({"locale":"fr-FR","promotional_text":"Bonjour"})",
       [](const FakeASC& asc) { return pageHasText(asc, "P1", "fr-FR", "Bonjour"); }},
      // The store never learnt PV3: the page keeps its one version.
      {"localization create under a version only App Store Connect knows", "POST", base + "/P3/localizations",
       R"({"locale":"de-DE","promotional_text":"Hallo"})",
       [](const FakeASC& asc) { return pageHasText(asc, "P3", "de-DE", "Hallo"); }},
      {"localization update", "PATCH", base + "/P1/localizations/PL1", R"({"promotional_text":"Hi"})",
       [](const FakeASC& asc) {
         // Looks PL1 up by id, so the text must be changed in place and not put into a new
         // localization.
         auto l = asc.Find(kLocType, "PL1");
         return l && textOf(*l, "promotionalText") == "Hi";
       }},
      {"localization delete", "DELETE", base + "/P1/localizations/PL1", "",
       [](const FakeASC& asc) { return !asc.Find(kLocType, "PL1"); }, nullptr, 404},
      // Renamed on the website: a visibility change keeps the new name.
      {"page update after a rename on the website", "PATCH", base + "/P1", R"({"visible":false})",
       [](const FakeASC& asc) {
         auto p = asc.Find(kPageType, "P1");
         return p && textOf(*p, "name") == "Web name" && !flagOf(*p, "visible", true);
       },
       [](sweepWorld& w) {
         // Puts P1 again with another name while the store still says "Spring", so a request that
         // sent the stored name along would undo the rename.
         w.asc.Put(kPageType, "P1", json::Object{{"name", "Web name"}, {"visible", true}},
                   json::Object{{"app", FakeASC::To("apps", "100")}});
       }},
      {"page delete of a page deleted on the website", "DELETE", base + "/P1", "",
       [](const FakeASC& asc) { return !asc.Find(kPageType, "P1"); }, dropP1, 404},
      // Deleted on the website: the stored page goes, the answer is 404.
      {"localization create on a page deleted on the website", "POST", base + "/P1/localizations",
       R"({"locale":"fr-FR","promotional_text":"Bonjour"})",
       [](const FakeASC& asc) { return !asc.Find(kPageType, "P1") && asc.All(kLocType).empty(); }, dropP1, 0, 404},
      // Made on the website under the name asked for: adopted, not refused.
      {"page create of a name made on the website", "POST", base, R"({"name":"Web page"})",
       [](const FakeASC& asc) { return countWith(asc, kPageType, "apps", "100", "name", "Web page") == 1; },
       [](sweepWorld& w) {
         // The store does not know P-web, so it is not taken for a page of an earlier attempt. It
         // is adopted because the request names no visibility and either one is then acceptable.
         w.asc.Put(kPageType, "P-web", json::Object{{"name", "Web page"}, {"visible", true}},
                   json::Object{{"app", FakeASC::To("apps", "100")}});
       }},
      // A colleague's visible page of the name asked for hidden: refused,
      // nothing sent, the colleague's page stays visible.
      {"hidden page create of a name a colleague shows", "POST", base, R"({"name":"Shown","visible":false})",
       [](const FakeASC& asc) {
         // Here the default is false, so the page must still be marked visible explicitly. The two
         // zero counts show that neither a new page nor a change to the colleague's was sent.
         auto p = pageNamed(asc, "Shown");
         return p && flagOf(*p, "visible", false) && asc.Count("POST", "/v1/appCustomProductPages") == 0 &&
                asc.Count("PATCH", "/v1/appCustomProductPages/P-web") == 0;
       },
       [](sweepWorld& w) {
         // The page is shown and the request asks for hidden; the values differ, so adoption is
         // refused and the answer is 409.
         w.asc.Put(kPageType, "P-web", json::Object{{"name", "Shown"}, {"visible", true}},
                   json::Object{{"app", FakeASC::To("apps", "100")}});
       },
       0, 409},
      // Already hidden, as asked: adopted, nothing sent.
      {"hidden page create of a name a colleague hides", "POST", base, R"({"name":"Shy","visible":false})",
       [](const FakeASC& asc) {
         // One page of the name rules out a second creation, and the missing PATCH shows that the
         // page was taken as it stood.
         return countWith(asc, kPageType, "apps", "100", "name", "Shy") == 1 &&
                asc.Count("PATCH", "/v1/appCustomProductPages/P-web") == 0;
       },
       [](sweepWorld& w) {
         // Its visibility of false equals the one asked for, which is what lets a page not made
         // here be adopted.
         w.asc.Put(kPageType, "P-web", json::Object{{"name", "Shy"}, {"visible", false}},
                   json::Object{{"app", FakeASC::To("apps", "100")}});
       }},
      // Two pages of the name (made before App Store Connect refused
      // duplicates): which one is meant is not for the engine to guess.
      {"page create of a name held twice", "POST", base, R"({"name":"Twice"})",
       [](const FakeASC& asc) {
         // Both pages must still be there and no third may have been sent.
         return countWith(asc, kPageType, "apps", "100", "name", "Twice") == 2 &&
                asc.Count("POST", "/v1/appCustomProductPages") == 0;
       },
       [](sweepWorld& w) {
         // Both are visible and the request names no visibility, so either one alone could be
         // adopted; it is their number that leads to the refusal.
         for (const char* id : {"P-t1", "P-t2"})
           w.asc.Put(kPageType, id, json::Object{{"name", "Twice"}, {"visible", true}},
                     json::Object{{"app", FakeASC::To("apps", "100")}});
       },
       0, 409},
      // The page asked for is on the second page of the app's list.
      {"page create found on a later page of the list", "POST", base, R"({"name":"Page 205"})",
       [](const FakeASC& asc) { return countWith(asc, kPageType, "apps", "100", "name", "Page 205") == 1; },
       [](sweepWorld& w) {
         // The name asked for belongs to the last page seeded. A lookup that stopped after the
         // first page of the list would miss it and try to create the name again.
         for (int i = 1; i <= 205; i++)
           w.asc.Put(kPageType, fmt::format("P-many{}", i), json::Object{{"name", fmt::format("Page {}", i)}, {"visible", true}},
                     json::Object{{"app", FakeASC::To("apps", "100")}});
         // Brings the seeded pages into the store first. Without this the comparison would report
         // the 204 pages the request does not touch as being at App Store Connect only.
         auto rep = w.h.get("/api/account/apps/100/custom-pages?refresh=1");
         EXPECT_EQ(rep.status, 200) << rep.body;
       }},
  };
  return f;
}

// Texts: a page made from a version and the localizations of a page.
bool textRoute(std::string_view name) {
  // Sorts by the route's name, so the wording counts: "localization create" and "page from a
  // version" are texts, "page create" is not. A new text route needs one of the two phrases to
  // land in the right test.
  return name.find("localization") != std::string_view::npos || name.find("from a version") != std::string_view::npos;
}

TEST(WriteSweep, CustomPages) {
  // Takes the routes textRoute rejects, and the test below those it accepts, so each route of the
  // family runs in exactly one of the two.
  expectAllHeld(runSweep(partOf(customPagesFamily(), "custom pages", [](std::string_view n) { return !textRoute(n); })));
}

TEST(WriteSweep, CustomPageTexts) {
  expectAllHeld(runSweep(partOf(customPagesFamily(), "custom page texts", textRoute)));
}

}  // namespace
}  // namespace vellumar::engine
