// The media family's rows of the write sweep (write_sweep_testutil.h):
// screenshots and previews uploaded, copied, deleted and reordered, with
// App Store Connect's sets compared item by item, in order, against the
// stored ones after every reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "apple/asc_media.h"
#include "base/file.h"
#include "engine/apps/listing_files.h"
#include "engine/apps/listing_testutil.h"
#include "engine/core/display_types.h"
#include "engine/media/asset_library.h"
#include "engine/write_sweep_testutil.h"
#include "testutil/images.h"
#include "testutil/shell.h"
#include "testutil/temp_dir.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using fakes::FakeASC;

// Distinct images made by Python's zlib (once per size): three 6.7-inch
// screenshots, the first turned on its side as a fourth, and two
// search-result artworks of a custom product page.
std::string shotA() { return testutil::PythonPNG(1290, 2796); }
std::string shotB() { return testutil::PythonPNG(1320, 2868); }
std::string shotC() { return testutil::PythonPNG(1260, 2736); }
std::string shotD() { return testutil::PythonPNG(2796, 1290); }
std::string artSquare() { return testutil::PythonPNG(1024, 1024); }
std::string artWide() { return testutil::PythonPNG(1200, 675); }
// An MP4 is not looked into before it is sent: any bytes of the right name.
const std::string kClip(3000, '\x42');

std::string shotType() { return normalDisplayType("IPHONE_67"); }

// md5sum runs once per fixture: the sweep asks for these after every reply.
const std::string& sumOf(const std::string& bytes) {
  static std::mutex mu;
  static std::map<std::string, std::string> sums;
  std::lock_guard lock(mu);
  auto it = sums.find(bytes);
  if (it == sums.end()) it = sums.emplace(bytes, md5sumOf(bytes)).first;
  return it->second;
}

model::Screenshot storedShot(const std::string& id, const std::string& name, const std::string& bytes,
                             std::string_view route) {
  model::Screenshot s;
  s.ID = id;
  s.FileName = name;
  s.Size = static_cast<int64_t>(bytes.size());
  s.State = "COMPLETE";
  s.URL = std::string(route) + id + "/file";
  s.SourceFileChecksum = sumOf(bytes);
  return s;
}

json::Object remoteItem(const std::string& name, const std::string& bytes) {
  return json::Object{{"fileName", name},
                      {"fileSize", static_cast<int64_t>(bytes.size())},
                      {"sourceFileChecksum", sumOf(bytes)},
                      {"assetDeliveryState", json::Object{{"state", "COMPLETE"}}}};
}

// Version 1.0 ("asv1") with en-US ("L_EN": two screenshots and a preview
// of 6.7 inches) and de-DE ("L_DE": nothing yet), known to App Store
// Connect under the same ids.
store::State mediaState() {
  store::State st = liveAppState();
  model::Version v = liveAppVersion("asv1", "1.0");
  v.State = "PREPARE_FOR_SUBMISSION";
  model::Localization en = storedLocalization("L_EN", "en-US");
  en.ScreenshotSets.push_back(model::ScreenshotSet{
      "set_en67", shotType(),
      {storedShot("S1", "one.png", shotA(), model::kScreenshotRoutePrefix),
       storedShot("S2", "two.png", shotB(), model::kScreenshotRoutePrefix)}});
  en.PreviewSets.push_back(
      model::PreviewSet{"pset_en67", shotType(), {storedShot("P1", "p.mp4", kClip, model::kPreviewRoutePrefix)}});
  v.Localizations.push_back(std::move(en));
  v.Localizations.push_back(storedLocalization("L_DE", "de-DE"));
  st.Apps[0].Versions.push_back(std::move(v));
  model::CustomProductPage page;
  page.ID = "cpp1";
  page.AppID = "100";
  page.Name = "Spring";
  st.CustomPages.push_back(std::move(page));
  return st;
}

void seedMedia(FakeASC& asc) {
  // Two operations per file: the chunk calls are swept like the others,
  // and a few of them show what a cut upload leaves.
  asc.EnableAssetUploads("appScreenshots",
                         static_cast<int64_t>(std::max({shotA().size(), shotB().size(), shotC().size()})) / 2 + 1);
  asc.EnableAssetUploads("appPreviews", 2048);
  asc.EnableAssetUploads("appAssets", static_cast<int64_t>(std::max(shotC().size(), shotD().size())) / 2 + 1);
  asc.Put("appCustomProductPages", "cpp1", {{"name", "Spring"}}, {{"app", FakeASC::To("apps", "100")}});
  asc.Put("appStoreVersions", "asv1", {{"versionString", "1.0"}, {"platform", "IOS"}},
          {{"app", FakeASC::To("apps", "100")}});
  for (auto [id, locale] : {std::pair{"L_EN", "en-US"}, std::pair{"L_DE", "de-DE"}})
    asc.Put("appStoreVersionLocalizations", id, {{"locale", locale}},
            {{"appStoreVersion", FakeASC::To("appStoreVersions", "asv1")}});
  asc.Put("appScreenshotSets", "SET_EN", {{"screenshotDisplayType", "APP_IPHONE_67"}},
          {{"appStoreVersionLocalization", FakeASC::To("appStoreVersionLocalizations", "L_EN")}});
  asc.Put("appScreenshots", "S1", remoteItem("one.png", shotA()),
          {{"appScreenshotSet", FakeASC::To("appScreenshotSets", "SET_EN")}});
  asc.Put("appScreenshots", "S2", remoteItem("two.png", shotB()),
          {{"appScreenshotSet", FakeASC::To("appScreenshotSets", "SET_EN")}});
  asc.Put("appPreviewSets", "PSET_EN", {{"previewType", apple::ASCPreviewType(shotType())}},
          {{"appStoreVersionLocalization", FakeASC::To("appStoreVersionLocalizations", "L_EN")}});
  asc.Put("appPreviews", "P1", remoteItem("p.mp4", kClip), {{"appPreviewSet", FakeASC::To("appPreviewSets", "PSET_EN")}});
}

// The items of a set at the fake in the order it lists them: the order
// set by a reorder first, then items linking back that it does not name.
std::vector<FakeASC::Resource> itemsAt(const FakeASC& asc, const FakeASC::Resource& set, const std::string& type) {
  std::vector<FakeASC::Resource> out;
  std::set<std::string> named;
  if (auto rel = set.relationships.find(type); rel != set.relationships.end()) {
    const json::Value* data = rel->second.find("data");
    for (const auto& d : data && data->asArray() ? *data->asArray() : json::Array{})
      if (auto r = asc.Find(type, d.find("id") ? d.find("id")->stringOr("") : ""); r && named.insert(r->id).second)
        out.push_back(*r);
  }
  const std::string back = type == "appPreviews" ? "appPreviewSet" : "appScreenshotSet";
  for (const auto& r : asc.All(type))
    if (r.relationships.count(back) && linkedID(r.relationships.at(back)) == set.id && !named.contains(r.id))
      out.push_back(r);
  return out;
}

using setKey = std::tuple<std::string, std::string, std::string>;  // kind, localization, App Store Connect type

std::string describe(const setKey& k) { return std::get<0>(k) + " " + std::get<1>(k) + "/" + std::get<2>(k); }

std::vector<std::string> compareMedia(const store::State& st, const FakeASC& asc) {
  std::vector<std::string> out;
  std::map<setKey, std::vector<std::string>> stored, remote;
  std::set<setKey> storedSets;  // empty ones too
  for (const auto& v : st.Apps[0].Versions)
    for (const auto& l : v.Localizations) {
      auto add = [&](const std::string& kind, const std::string& type, const std::vector<model::Screenshot>& items) {
        storedSets.insert({kind, l.ID, type});
        auto& ids = stored[{kind, l.ID, type}];
        if (!ids.empty() && !items.empty()) out.push_back("two stored sets " + describe({kind, l.ID, type}));
        for (const auto& i : items) ids.push_back(i.ID);
      };
      for (const auto& s : l.ScreenshotSets) add("screenshots", apple::ASCDisplayType(s.DisplayType), s.Screenshots);
      for (const auto& s : l.PreviewSets) add("previews", apple::ASCPreviewType(s.DisplayType), s.Previews);
    }
  for (auto [kind, setType, itemType, attr] :
       {std::tuple{"screenshots", "appScreenshotSets", "appScreenshots", "screenshotDisplayType"},
        std::tuple{"previews", "appPreviewSets", "appPreviews", "previewType"}}) {
    for (const auto& set : asc.All(setType)) {
      setKey key{kind, linkedID(set.relationships.count("appStoreVersionLocalization")
                                    ? set.relationships.at("appStoreVersionLocalization")
                                    : json::Value()),
                 set.attributes.count(attr) ? set.attributes.at(attr).stringOr("") : ""};
      if (remote.count(key)) out.push_back("two sets at App Store Connect " + describe(key));
      // A set App Store Connect made is stored as soon as it is there, an
      // empty one too (a step after it may fail).
      if (!storedSets.contains(key)) out.push_back("set at App Store Connect not stored: " + describe(key));
      auto& ids = remote[key];
      std::set<std::string> sums;
      for (const auto& item : itemsAt(asc, set, itemType)) {
        auto state = item.attributes.count("assetDeliveryState") ? item.attributes.at("assetDeliveryState") : json::Value();
        std::string s = state.find("state") ? state.find("state")->stringOr("") : "";
        if (s == "AWAITING_UPLOAD" || s == "FAILED") {
          out.push_back(fmt::format("{} reservation {} left in {}", s, item.id, describe(key)));
          continue;
        }
        std::string sum = item.attributes.count("sourceFileChecksum")
                              ? item.attributes.at("sourceFileChecksum").stringOr("")
                              : "";
        if (!sums.insert(sum).second) out.push_back(fmt::format("{} twice in {}", sum, describe(key)));
        ids.push_back(item.id);
      }
    }
  }
  // App assets and the custom page's sets: no reservation left, nothing
  // twice, one of each per natural key.
  std::set<std::string> assetSums;
  for (const auto& a : asc.All("appAssets")) {
    auto state = a.attributes.count("assetDeliveryState") ? a.attributes.at("assetDeliveryState") : json::Value();
    std::string st = state.find("state") ? state.find("state")->stringOr("") : "";
    if (st == "AWAITING_UPLOAD" || st == "FAILED") out.push_back(fmt::format("{} app asset {} left", st, a.id));
    else if (!assetSums.insert(a.attributes.count("sha256") ? a.attributes.at("sha256").stringOr("") : a.id).second)
      out.push_back("app asset twice: " + a.attributes.at("sha256").stringOr(""));
  }
  for (auto [type, parentRel, attr] :
       {std::tuple{"appCustomProductPageVersions", "appCustomProductPage", ""},
        std::tuple{"appCustomProductPageLocalizations", "appCustomProductPageVersion", "locale"},
        std::tuple{"appCreativeAssetSets", "appCustomProductPageLocalization", "creativeAssetType"}}) {
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& r : asc.All(type)) {
      std::string parent = r.relationships.count(parentRel) ? linkedID(r.relationships.at(parentRel)) : "";
      std::string key = *attr && r.attributes.count(attr) ? r.attributes.at(attr).stringOr("") : "";
      if (!seen.insert({parent, key}).second) out.push_back(fmt::format("two {} of {} {}", type, parent, key));
    }
  }
  for (const auto& set : asc.All("appCreativeAssetSets")) {
    std::set<std::string> linked;
    const json::Value* data = set.relationships.count("appAssets") ? set.relationships.at("appAssets").find("data") : nullptr;
    for (const auto& d : data && data->asArray() ? *data->asArray() : json::Array{}) {
      std::string id = d.find("id") ? d.find("id")->stringOr("") : "";
      if (!linked.insert(id).second) out.push_back(fmt::format("asset {} twice in creative set {}", id, set.id));
      if (!asc.Find("appAssets", id)) out.push_back(fmt::format("creative set {} names missing asset {}", set.id, id));
    }
  }
  std::set<setKey> keys;
  for (const auto& [k, v] : stored) keys.insert(k);
  for (const auto& [k, v] : remote) keys.insert(k);
  for (const auto& k : keys) {
    const auto& a = stored[k];
    const auto& b = remote[k];
    if (a != b)
      out.push_back(fmt::format("{}: stored [{}], App Store Connect [{}]", describe(k), base::Join(a, ","), base::Join(b, ",")));
  }
  return out;
}

// The checksums of a set's complete items at the fake, in order.
std::vector<std::string> sumsAt(const FakeASC& asc, std::string_view setType, std::string_view locID) {
  std::string itemType = setType == "appPreviewSets" ? "appPreviews" : "appScreenshots";
  for (const auto& set : asc.All(setType)) {
    if (!set.relationships.count("appStoreVersionLocalization") ||
        linkedID(set.relationships.at("appStoreVersionLocalization")) != locID)
      continue;
    std::vector<std::string> sums;
    for (const auto& item : itemsAt(asc, set, itemType))
      sums.push_back(item.attributes.count("sourceFileChecksum") ? item.attributes.at("sourceFileChecksum").stringOr("")
                                                                 : "");
    return sums;
  }
  return {};
}

// The checksums of the app assets of the page's search-result set at the
// fake, in order.
std::vector<std::string> creativeSumsAt(const FakeASC& asc) {
  std::vector<std::string> sums;
  for (const auto& set : asc.All("appCreativeAssetSets")) {
    if (set.attributes.count("creativeAssetType") == 0 ||
        set.attributes.at("creativeAssetType").stringOr("") != "SEARCH_RESULT_ARTWORK")
      continue;
    const json::Value* data = set.relationships.count("appAssets") ? set.relationships.at("appAssets").find("data") : nullptr;
    for (const auto& d : data && data->asArray() ? *data->asArray() : json::Array{})
      if (auto a = asc.Find("appAssets", d.find("id") ? d.find("id")->stringOr("") : ""))
        sums.push_back(a->attributes.count("sourceFileChecksum") ? a->attributes.at("sourceFileChecksum").stringOr("") : "");
  }
  return sums;
}

// A placement form: its fields, then the files.
std::string placeForm(const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<formPart> parts;
  for (const auto& [k, v] : fields) parts.push_back({k, "", v});
  for (const auto& [name, bytes] : files) parts.push_back({"files", name, bytes});
  return multipartForm(parts);
}

// Each case takes its files into an empty library, so the library's
// upload to App Store Connect runs in every case.
void freshLibrary(sweepWorld& w) {
  (void)base::RemoveAll(base::JoinPath(w.ts->Dir(), kAssetLibraryFile));
  (void)base::RemoveAll(base::JoinPath(w.ts->Dir(), kAssetBytesDir));
}

std::string uploadForm(const std::string& name, const std::string& bytes, const std::string& type = "") {
  std::vector<formPart> parts;
  if (!type.empty()) parts.push_back({"display_type", "", type});
  parts.push_back({"file", name, bytes});
  return multipartForm(parts);
}

const std::string kForm = std::string("multipart/form-data; boundary=") + kListingBoundary;

// The stored screenshots' files, which the copy reads.
void writeShotFiles(sweepWorld& w) {
  std::string dir = screenshotsDir(w.ts->Dir());
  ASSERT_FALSE(base::MkdirAll(dir, 0700));
  writeFile(dir + "/S1.png", shotA());
  writeFile(dir + "/S2.png", shotB());
}

// A metadata archive packed by Python's zipfile: its members in order.
std::string pythonZip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string dir = testutil::NewTestDir("media_zip");
  std::string script = "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n";
  for (size_t i = 0; i < members.size(); ++i) {
    std::string file = dir + "/" + std::to_string(i);
    writeFile(file, members[i].second);
    script += "z.write(" + testutil::ShellQuote(file) + "," + testutil::ShellQuote(members[i].first) + ")\n";
  }
  auto made = testutil::RunShell("python3 -c " + testutil::ShellQuote(script + "z.close()\n") + " " +
                                 testutil::ShellQuote(dir + "/x.zip"));
  EXPECT_EQ(made.code, 0) << made.out;
  std::string zip = base::ReadFile(dir + "/x.zip").value_or("");
  (void)base::RemoveAll(dir);
  return zip;
}

// Two screenshots for de-DE, which has none yet.
const std::string& importTwo() {
  static const std::string zip =
      pythonZip({{"screenshots/de-DE/IPHONE_67/1.png", shotA()}, {"screenshots/de-DE/IPHONE_67/2.png", shotC()}});
  return zip;
}
// en-US's second screenshot again (held: left out) and a new third one.
const std::string& importBeside() {
  static const std::string zip =
      pythonZip({{"screenshots/en-US/IPHONE_67/2.png", shotB()}, {"screenshots/en-US/IPHONE_67/3.png", shotC()}});
  return zip;
}

sweepFamily mediaFamily(std::string name, std::vector<sweepRoute> routes) {
  sweepFamily f;
  f.name = std::move(name);
  f.state = mediaState;
  f.seed = seedMedia;
  f.compare = compareMedia;
  f.routes = std::move(routes);
  return f;
}

// Three tests, so that the test shards run them side by side.
TEST(WriteSweep, MediaUploads) {
  expectAllHeld(runSweep(mediaFamily(
      "media uploads",
      {{"upload to a new set", "POST", "/api/account/version-localizations/L_DE/screenshots", uploadForm("c.png", shotC()),
        [](const FakeASC& asc) {
          return sumsAt(asc, "appScreenshotSets", "L_DE") == std::vector<std::string>{sumOf(shotC())};
        },
        nullptr, 0, 0, kForm},
       {"upload beside two", "POST", "/api/account/version-localizations/L_EN/screenshots",
        uploadForm("c.png", shotC()),
        [](const FakeASC& asc) {
          return sumsAt(asc, "appScreenshotSets", "L_EN") ==
                 std::vector<std::string>{sumOf(shotA()), sumOf(shotB()), sumOf(shotC())};
        },
        nullptr, 0, 0, kForm},
       {"preview upload", "POST", "/api/account/version-localizations/L_DE/previews",
        uploadForm("clip.mp4", kClip, "IPHONE_67"),
        [](const FakeASC& asc) {
          return sumsAt(asc, "appPreviewSets", "L_DE") == std::vector<std::string>{sumOf(kClip)};
        },
        nullptr, 0, 0, kForm}})));
}

TEST(WriteSweep, MediaEdits) {
  expectAllHeld(runSweep(mediaFamily(
      "media edits",
      {{"delete", "DELETE", "/api/account/version-localizations/L_EN/screenshots/S1", "",
        [](const FakeASC& asc) { return !asc.Find("appScreenshots", "S1"); }, nullptr, 404},
       {"reorder", "PUT", "/api/account/version-localizations/L_EN/screenshots/reorder",
        R"({"display_type":"IPHONE_67","screenshot_ids":["S2","S1"]})",
        [](const FakeASC& asc) {
          return sumsAt(asc, "appScreenshotSets", "L_EN") == std::vector<std::string>{sumOf(shotB()), sumOf(shotA())};
        }},
       {"preview delete", "DELETE", "/api/account/version-localizations/L_EN/previews/P1", "",
        [](const FakeASC& asc) { return !asc.Find("appPreviews", "P1"); }, nullptr, 404}})));
}

const std::string kPlace = "/api/account/apps/100/assets/place";

// One test a placement target, so that the test shards run them side by side.
TEST(WriteSweep, MediaPlacementIntoANewSet) {
  expectAllHeld(runSweep(mediaFamily(
      "media placement",
      {{"place into a new set", "POST", kPlace,
        placeForm({{"version_id", "asv1"}, {"locale", "de-DE"}, {"slot_type", "screenshot"}, {"group", "IPHONE_67"}},
                  {{"c.png", shotC()}}),
        [](const FakeASC& asc) {
          return sumsAt(asc, "appScreenshotSets", "L_DE") == std::vector<std::string>{sumOf(shotC())};
        },
        freshLibrary, 0, 0, kForm}})));
}

TEST(WriteSweep, MediaPlacementBesideTwo) {
  expectAllHeld(runSweep(mediaFamily(
      "media placement",
      {{"place two beside two", "POST", kPlace,
        placeForm({{"version_id", "asv1"}, {"locale", "en-US"}, {"slot_type", "screenshot"}, {"group", "IPHONE_67"}},
                  {{"c.png", shotC()}, {"d.png", shotD()}}),
        [](const FakeASC& asc) {
          return sumsAt(asc, "appScreenshotSets", "L_EN") ==
                 std::vector<std::string>{sumOf(shotA()), sumOf(shotB()), sumOf(shotC()), sumOf(shotD())};
        },
        freshLibrary, 0, 0, kForm}})));
}

TEST(WriteSweep, MediaPlacementOnACustomPage) {
  expectAllHeld(runSweep(mediaFamily(
      "media placement",
      {{"place on a custom page", "POST", kPlace,
        placeForm({{"custom_page_id", "cpp1"}, {"locale", "en-US"}, {"slot_type", "search"}},
                  {{"square.png", artSquare()}, {"wide.png", artWide()}}),
        [](const FakeASC& asc) {
          return creativeSumsAt(asc) == std::vector<std::string>{sumOf(artSquare()), sumOf(artWide())};
        },
        freshLibrary, 0, 0, kForm}})));
}

sweepRoute copyRoute() {
  return {"copy to another locale", "POST", "/api/account/version-localizations/L_EN/screenshots/copy",
          R"({"target_locales":["de-DE"]})",
          [](const FakeASC& asc) {
            return sumsAt(asc, "appScreenshotSets", "L_DE") == std::vector<std::string>{sumOf(shotA()), sumOf(shotB())};
          },
          writeShotFiles};
}

sweepRoute importRoute() {
  return {"import into a new set", "POST", "/api/account/versions/asv1/metadata/import", importTwo(),
          [](const FakeASC& asc) {
            return sumsAt(asc, "appScreenshotSets", "L_DE") == std::vector<std::string>{sumOf(shotA()), sumOf(shotC())};
          },
          nullptr, 0, 0, "application/zip"};
}

TEST(WriteSweep, MediaCopy) { expectAllHeld(runSweep(mediaFamily("media copy", {copyRoute()}))); }

TEST(WriteSweep, MediaImport) {
  expectAllHeld(runSweep(mediaFamily(
      "media import",
      {importRoute(),
       {"import beside two", "POST", "/api/account/versions/asv1/metadata/import", importBeside(),
        [](const FakeASC& asc) {
          return sumsAt(asc, "appScreenshotSets", "L_EN") ==
                 std::vector<std::string>{sumOf(shotA()), sumOf(shotB()), sumOf(shotC())};
        },
        nullptr, 0, 0, "application/zip"}})));
}

// Uploads of a copy or an import run side by side and finish in any order;
// with the commits delayed at random, App Store Connect's order of the
// target set ends equal to the stored one, and to the source's, on every
// run.
TEST(MediaOrder, CopiesAndImportsKeepTheSourceOrderOnBothSidesUnderRandomDelays) {
  sweepWorld w;
  sweepFamily f = mediaFamily("order", {});
  w.asc.Delay("PATCH", "/v1/appScreenshots/*", std::chrono::milliseconds(0), std::chrono::milliseconds(40), 7);
  for (const sweepRoute& route : {copyRoute(), importRoute()})
    for (int run = 1; run <= 10; ++run) {
      SCOPED_TRACE(route.name + ", run " + std::to_string(run));
      sweep_detail::reset(w, f, route);
      Reply rep = sweep_detail::send(w, route);
      ASSERT_EQ(rep.status, 200) << rep.body;
      EXPECT_TRUE(route.holds(w.asc));
      EXPECT_EQ(compareMedia(w.ts.snapshot(), w.asc), std::vector<std::string>{});
    }
}

// Two 6.7-inch screenshots of one size in bytes but of other colours:
// App Store Connect's reservations of the two, under one file name, cannot
// be told apart before their commits.
std::pair<std::string, std::string> twinShots() {
  return {testutil::PythonPNG(1290, 2796, false, 0x14), testutil::PythonPNG(1290, 2796, false, 0x15)};
}

// A copy of two screenshots of one name and size sends them side by side:
// the lookup before one's reservation must not take the other's (awaiting
// its bytes or its commit) for a stale one and delete it. With the
// set reads, reservations and commits delayed at random, both images end at App
// Store Connect once, as the store holds them, on every run.
TEST(MediaOrder, FilesOfOneNameAndSizeSentSideBySideKeepEachOther) {
  const auto twins = twinShots();
  const std::string& x = twins.first;
  const std::string& y = twins.second;
  ASSERT_EQ(x.size(), y.size());
  ASSERT_NE(x, y);
  sweepWorld w;
  sweepFamily f = mediaFamily("twins", {});
  f.state = [&] {
    store::State st = mediaState();
    auto& shots = st.Apps[0].Versions[0].Localizations[0].ScreenshotSets[0].Screenshots;
    shots = {storedShot("S1", "shot.png", x, model::kScreenshotRoutePrefix),
             storedShot("S2", "shot.png", y, model::kScreenshotRoutePrefix)};
    return st;
  };
  f.seed = [&](FakeASC& asc) {
    seedMedia(asc);
    asc.Put("appScreenshots", "S1", remoteItem("shot.png", x),
            {{"appScreenshotSet", FakeASC::To("appScreenshotSets", "SET_EN")}});
    asc.Put("appScreenshots", "S2", remoteItem("shot.png", y),
            {{"appScreenshotSet", FakeASC::To("appScreenshotSets", "SET_EN")}});
  };
  sweepRoute copy = copyRoute();
  copy.holds = [&](const FakeASC& asc) {
    return sumsAt(asc, "appScreenshotSets", "L_DE") == std::vector<std::string>{sumOf(x), sumOf(y)};
  };
  copy.setup = [&](sweepWorld& world) {
    std::string dir = screenshotsDir(world.ts->Dir());
    ASSERT_FALSE(base::MkdirAll(dir, 0700));
    writeFile(dir + "/S1.png", x);
    writeFile(dir + "/S2.png", y);
  };
  for (int run = 1; run <= 8; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    sweep_detail::reset(w, f, copy);
    // A set read answered late sees what was reserved meanwhile; the
    // commits come later still.
    w.asc.Delay("GET", "/v1/appScreenshotSets/*", std::chrono::milliseconds(0), std::chrono::milliseconds(150),
                static_cast<uint32_t>(run));
    w.asc.Delay("POST", "/v1/appScreenshots", std::chrono::milliseconds(0), std::chrono::milliseconds(30),
                static_cast<uint32_t>(run) + 100);
    w.asc.Delay("PATCH", "/v1/appScreenshots/*", std::chrono::milliseconds(100), std::chrono::milliseconds(200),
                static_cast<uint32_t>(run) + 200);
    Reply rep = sweep_detail::send(w, copy);
    w.asc.ClearDelays();
    ASSERT_EQ(rep.status, 200) << rep.body;
    EXPECT_TRUE(copy.holds(w.asc));
    EXPECT_EQ(w.asc.Count("DELETE", "/v1/appScreenshots/*"), 0u);
    EXPECT_EQ(compareMedia(w.ts.snapshot(), w.asc), std::vector<std::string>{});
  }
}

// The website reorders en-US's set to S2, S1 after the store last read it;
// one upload, and an import of one new image, put the new image last and
// keep the website's order, at App Store Connect (nothing reordered) and in
// the store.
TEST(MediaOrder, AnUploadAndAnImportKeepAnOrderMadeOnTheWebsite) {
  static const std::string importOne = pythonZip({{"screenshots/en-US/IPHONE_67/3.png", shotC()}});
  sweepWorld w;
  sweepFamily f = mediaFamily("website order", {});
  const auto reorderedOnTheWebsite = [](sweepWorld& world) {
    world.asc.Put("appScreenshotSets", "SET_EN", {{"screenshotDisplayType", "APP_IPHONE_67"}},
                  {{"appStoreVersionLocalization", FakeASC::To("appStoreVersionLocalizations", "L_EN")},
                   {"appScreenshots", json::Object{{"data", json::Array{json::Object{{"type", "appScreenshots"}, {"id", "S2"}},
                                                                        json::Object{{"type", "appScreenshots"}, {"id", "S1"}}}}}}});
  };
  const auto websiteOrderThenC = [](const FakeASC& asc) {
    return sumsAt(asc, "appScreenshotSets", "L_EN") ==
           std::vector<std::string>{sumOf(shotB()), sumOf(shotA()), sumOf(shotC())};
  };
  const std::vector<sweepRoute> routes = {
      {"upload beside two", "POST", "/api/account/version-localizations/L_EN/screenshots", uploadForm("c.png", shotC()),
       websiteOrderThenC, reorderedOnTheWebsite, 0, 0, kForm},
      {"import of one", "POST", "/api/account/versions/asv1/metadata/import", importOne, websiteOrderThenC,
       reorderedOnTheWebsite, 0, 0, "application/zip"}};
  for (const sweepRoute& route : routes) {
    SCOPED_TRACE(route.name);
    sweep_detail::reset(w, f, route);
    ASSERT_TRUE(sumsAt(w.asc, "appScreenshotSets", "L_EN") == (std::vector<std::string>{sumOf(shotB()), sumOf(shotA())}));
    Reply rep = sweep_detail::send(w, route);
    ASSERT_EQ(rep.status, 200) << rep.body;
    EXPECT_TRUE(route.holds(w.asc));
    EXPECT_EQ(w.asc.Count("PATCH", "/v1/appScreenshotSets/*/relationships/appScreenshots"), 0u);
    EXPECT_EQ(compareMedia(w.ts.snapshot(), w.asc), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vellumar::engine
