/*
 * Drives the asset upload, listing, byte and placement routes with whole HTTP requests and then
 * looks at the reply, the asset library file in the data folder and a snapshot of the store. The
 * first fixture runs the engine in demo mode, where nothing gets a remote id; the live one runs it
 * against a fake App Store Connect whose resources and recorded requests are checked too. Tests
 * usually upload assets first, because a placement names them by the ids the uploads returned. The
 * last tests watch the spool files that uploads leave in the data folder when they are refused,
 * cut off or left by an earlier run.
 */
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "base/file.h"
#include "base/strings.h"
#include "engine/apps/listing_testutil.h"
#include "engine/media/asset_library.h"
#include "engine/media/asset_routes.h"
#include "testutil/images.h"
#include "testutil/posix_only.h"

namespace vellumar::engine {
namespace {

using namespace testing;

// Reads a test data file whole, in binary mode so that no byte is translated on any platform. A
// file that cannot be opened gives an empty string rather than a failure, which is why some
// callers assert that the result is not empty before they use it.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(VELLUMAR_ENGINE_TESTDATA) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Adds custom page cpp_1 to app 100. Its version id cppv1 has to match the
// appCustomProductPageVersions resource that the live custom page test puts on the fake, or the
// placement there would find no version to work on.
void addCustomPage(store::State& st) {
  model::CustomProductPage p;
  p.ID = "cpp_1";
  p.AppID = "100";
  p.Name = "Spring";
  p.VersionID = "cppv1";
  st.CustomPages.push_back(p);
}

// The store has to be declared before the harness: the harness is built with a pointer to it, and
// members are destroyed in reverse order, so the store outlives the engine that uses it.
class AssetRoutes : public ::testing::Test {
 protected:
  AssetRoutes() : ts(initial()), h({.store = ts.get(), .demo = true}) {}
  // Static because it runs in the constructor's initializer list, before any member exists.
  static store::State initial() {
    store::State st;
    addListingApp(st);
    addCustomPage(st);
    return st;
  }
  // Sends the parts as a multipart form. A part holds a field name, a file name and a content;
  // plain text fields leave the file name empty. The app can be changed so that a test can name
  // one that does not exist.
  Reply upload(const std::vector<formPart>& parts, const std::string& app = "100") {
    return h.call("POST", "/api/account/apps/" + app + "/assets/upload", formHeaders(), multipartForm(parts));
  }
  Reply place(const std::string& json) { return h.send("POST", "/api/account/apps/100/assets/place", json); }
  // The same route as place(), which sends JSON; the handler accepts both forms of request, and
  // only the form can carry the file's bytes itself.
  Reply placeForm(const std::vector<formPart>& parts) {
    return h.call("POST", "/api/account/apps/100/assets/place", formHeaders(), multipartForm(parts));
  }
  std::string assetsDir() const { return ts->Dir() + "/assets"; }
  // Reads the library from disk on each call, so a test sees what was really written and not what
  // a reply claims. A failed read is recorded and gives an empty content, since EXPECT lets the
  // test run on and the result must not be dereferenced then.
  assetLibraryContent library() const {
    auto c = readAssetLibraryIn(ts->Dir());
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : assetLibraryContent{};
  }
  // Uploads one file with no other field and returns its asset id, or "" when the reply has none.
  // It uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns a string.
  std::string uploadShot(const std::string& name, const std::string& bytes) {
    auto rep = upload({{"file", name, bytes}});
    EXPECT_EQ(rep.status, 200) << rep.body;
    return rep.data()["asset"]["id"].stringOr("");
  }
  TestStore ts;
  Harness h;
};

TEST_F(AssetRoutes, UploadStoresToolMadeFilesAndAnswersRepetitionsWithTheStoredRecord) {
  std::string png = testutil::PythonPNG(1290, 2796);
  ASSERT_FALSE(png.empty());
  auto first = upload({{"file", "dir/Shot.PNG", png}});
  ASSERT_EQ(first.status, 200) << first.body;
  auto a = first.data()["asset"];
  std::string id = a["id"].stringOr("");
  EXPECT_TRUE(base::HasPrefix(id, "asset_")) << id;
  // The folder part of "dir/Shot.PNG" is dropped and the letters of the name are kept, while the
  // extension on disk becomes ".png".
  EXPECT_EQ(a["name"].stringOr(""), "Shot.PNG");
  EXPECT_EQ(a["kind"].stringOr(""), "SCREENSHOT");
  // The request sent neither a group nor a locale, so both are filled in by the server; the group
  // follows from the file being a 1290x2796 image.
  EXPECT_EQ(a["group"].stringOr(""), "IPHONE_DUO_PROFILE");
  EXPECT_EQ(a["locale"].stringOr(""), "en-US");
  EXPECT_EQ(a["dimensions"].stringOr(""), "1290x2796");
  EXPECT_EQ(a["mime_type"].stringOr(""), "image/png");
  EXPECT_EQ(a["file_ext"].stringOr(""), ".png");
  EXPECT_EQ(a["file_name_on_disk"].stringOr(""), id + ".png");
  EXPECT_EQ(a["url"].stringOr(""), "/api/account/apps/100/assets/" + id + "/file");
  EXPECT_EQ(a["sha256"].stringOr(""), computeSHA256Hex(png));
  EXPECT_TRUE(a.find("remote_id") == nullptr) << "demo mode";
  // The default is the opposite of the expected value, so a reply without the field fails as well.
  // The checks of "reused" below do the same.
  EXPECT_FALSE(first.data()["reused"].boolOr(true));
  // The fingerprint takes the name in lower case: hash, then ":shot.png:", then the size in bytes.
  // That is what lets "shot.png" repeat "Shot.PNG" in the next upload, although the stored name
  // keeps its capitals.
  EXPECT_EQ(first.data()["fingerprint"].stringOr(""), computeSHA256Hex(png) + ":shot.png:" + std::to_string(png.size()));
  struct stat sb {};
  ASSERT_EQ(::stat((assetsDir() + "/" + id + ".png").c_str(), &sb), 0);
#ifndef _WIN32  // Windows has no such modes; the folder's ACL stands in for them
  // The byte file may be read and written by its owner and by nobody else.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(ts.snapshot().AppAssets.size(), 1u);

  // Same bytes, same name in other letters: the stored record, counted.
  auto again = upload({{"file", "shot.png", png}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(again.data()["reused"].boolOr(false));
  EXPECT_TRUE(again.data()["dedup"].boolOr(false));
  EXPECT_EQ(again.data()["asset"]["id"].stringOr(""), id);
  // The count is checked in the reply and then in the library file, so a count that was raised but
  // not saved would be noticed.
  EXPECT_EQ(again.data()["asset"]["reuse_count"].asInt64(), 1);
  EXPECT_EQ(library().records.at(0).ReuseCount, 1);
  EXPECT_EQ(filesIn(assetsDir()), std::vector<std::string>{id + ".png"}) << "no second file, no spool left";
  EXPECT_EQ(ts.snapshot().AppAssets.size(), 1u);

  // Another name, or a JPEG from ImageMagick, is a new asset.
  auto renamed = upload({{"file", "other.png", png}});
  EXPECT_FALSE(renamed.data()["reused"].boolOr(true));
  auto jpeg = upload({{"file", "m.jpg", fixture("magick_1290x2796.jpg")}, {"locale", "", " de-DE "}});
  ASSERT_EQ(jpeg.status, 200) << jpeg.body;
  EXPECT_EQ(jpeg.data()["asset"]["mime_type"].stringOr(""), "image/jpeg");
  EXPECT_EQ(jpeg.data()["asset"]["locale"].stringOr(""), "de-DE");
  // Three records after four uploads: Shot.PNG, other.png and m.jpg. The repetition added none,
  // and the same bytes under another name did, because the name is part of the fingerprint.
  EXPECT_EQ(library().records.size(), 3u);

  // Validation comes before the repetition check.
  auto refused = upload({{"file", "shot.png", png}, {"group", "", "HEADER"}});
  // These bytes and this name are already stored, so a lookup made first would have answered 200
  // with the old record. The group HEADER is taken as HEADER_ARTWORK, which 1290x2796 does not
  // fit.
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(base::HasPrefix(refused.message(), "asset dimensions 1290x2796 do not match HEADER_ARTWORK")) << refused.body;
}

TEST_F(AssetRoutes, VideosFromFfmpegAndPythonAreMeasuredFromTheirHeaders) {
  struct {
    const char* file;
    const char* name;
    const char* dims;
  } cases[] = {
      {"media/ffmpeg_886x1920.mp4", "clip.mp4", "886x1920"},
      {"media/ffmpeg_audio_first_886x1920.mp4", "audio.mp4", "886x1920"},
      {"media/preview_large_v1_1290x2796.mp4", "big64.m4v", "1290x2796"},
      {"media/preview_audio_1080x1920.mp4", "py.mp4", "1080x1920"},
  };
  // No dimensions are sent with these files, so the size in each answer has to come from the
  // bytes. The .m4v name is answered as video/mp4 like the .mp4 ones; a .mov gives video/quicktime
  // below.
  for (const auto& c : cases) {
    std::string bytes = fixture(c.file);
    ASSERT_FALSE(bytes.empty()) << c.file;
    auto rep = upload({{"file", c.name, bytes}});
    ASSERT_EQ(rep.status, 200) << c.file << ": " << rep.body;
    EXPECT_EQ(rep.data()["asset"]["asset_type"].stringOr(""), "preview") << c.file;
    EXPECT_EQ(rep.data()["asset"]["dimensions"].stringOr(""), c.dims) << c.file;
    EXPECT_EQ(rep.data()["asset"]["mime_type"].stringOr(""), "video/mp4") << c.file;
  }
  // A landscape QuickTime file from ffmpeg does not fit the portrait-only
  // preview row unless that row allows rotation; either way the answer
  // names what was read from the header.
  auto mov = upload({{"file", "wide.mov", fixture("media/ffmpeg_faststart_1920x886.mov")}});
  if (mov.status == 200) EXPECT_EQ(mov.data()["asset"]["mime_type"].stringOr(""), "video/quicktime");
  else EXPECT_TRUE(base::HasPrefix(mov.message(), "asset dimensions 1920x886 do not match")) << mov.body;
}

// Each refusal must undo whatever it had begun. The state is checked once after all the cases, so
// a single leftover from any of them fails the test.
TEST_F(AssetRoutes, FailedIngestsLeaveNoFileAndNoEntry) {
  std::string good = fixture("media/ffmpeg_886x1920.mp4");
  std::string lying = good;
  lying.replace(0, 4, std::string("\x7f\xff\xff\xff", 4));  // first box claims 2 GiB
  // A 32-bit box size of 1 means that a 64-bit size follows the type, here 2^64 - 16. Adding 16 to
  // it wraps to 0, so a reader that computes the box's end without a check could go backwards or
  // loop. The lengths are given explicitly because the literals contain zero bytes.
  std::string overflow = std::string("\0\0\0\x01moov", 8) + std::string("\xff\xff\xff\xff\xff\xff\xff\xf0", 8);
  struct {
    const char* name;
    std::vector<formPart> parts;
    int status;
    std::string message;
  } cases[] = {
      {"no file part", {{"asset_type", "", "screenshot"}}, 400, "file field is required"},
      {"empty file", {{"file", "a.png", ""}}, 400, "uploaded asset file is empty"},
      {"truncated png", {{"file", "a.png", testutil::PythonPNG(1290, 2796).substr(0, 20)}}, 400,
       "invalid PNG/JPEG image: unable to decode pixel dimensions"},
      {"gif name", {{"file", "a.gif", testutil::PythonPNG(1290, 2796)}}, 400, "image assets must be PNG or JPEG"},
      {"webm type given as preview", {{"file", "a.webm", good}, {"type", "", "preview"}}, 400,
       "preview video assets must be .mp4, .mov, or .m4v"},
      {"wrong group", {{"file", "a.mp4", good}, {"display_type", "", "IPAD_PRO_3GEN_129"}}, 400, ""},
      {"lying box size, declared too small", {{"file", "a.mp4", lying}, {"dimensions", "", "10x10"}}, 400,
       "asset dimensions 10x10 do not match IPHONE_DUO_PROFILE (preview); expected "},
      {"overflowing 64-bit size, declared too small", {{"file", "a.mp4", overflow}, {"dimensions", "", "10x10"}}, 400,
       "asset dimensions 10x10 do not match IPHONE_DUO_PROFILE (preview); expected "},
  };
  for (const auto& c : cases) {
    auto rep = upload(c.parts);
    EXPECT_EQ(rep.status, c.status) << c.name << ": " << rep.body;
    // The expected message is a prefix, and an empty one means that the wording is left open and
    // only the status counts, as for the wrong group.
    if (!c.message.empty()) EXPECT_TRUE(base::HasPrefix(rep.message(), c.message)) << c.name << ": " << rep.message();
  }
  EXPECT_TRUE(filesIn(assetsDir()).empty()) << "no byte file and no spooled part stays";
  EXPECT_TRUE(library().records.empty());
  EXPECT_TRUE(ts.snapshot().AppAssets.empty());
  // The single byte "x" is no image either, yet the answer names the app, so the app is looked up
  // before the file is judged.
  EXPECT_EQ(upload({{"file", "a.png", "x"}}, "nope").message(), "app not found");
  auto notMultipart = h.send("POST", "/api/account/apps/100/assets/upload", "{}");
  EXPECT_EQ(notMultipart.status, 400);
}

TEST_F(AssetRoutes, ListingsFilesAndPruning) {
  std::string id = uploadShot("a.png", testutil::PythonPNG(1290, 2796));
  // A bare AppAsset made elsewhere (no bytes), and a record whose AppAsset
  // is gone.
  ASSERT_FALSE(ts->Mutate([&](store::State& st) {
    // This asset has an entry in the store and none in the library. The listing must still show
    // it, as a record derived from the store's entry.
    model::AppAsset bare;
    bare.ID = "asset_bare";
    bare.AppID = "100";
    bare.Name = "bare.png";
    bare.Kind = "HEADER_ARTWORK";
    bare.Dimensions = "1920x1080";
    st.AppAssets.push_back(bare);
    // An empty Error means success, and the ASSERT_FALSE around the call checks that none came
    // back.
    return base::Error();
  }));
  ASSERT_FALSE(withAssetLibraryLockedIn(ts->Dir(), [](assetLibraryData& lib) {
    // The opposite case: a library record whose asset the store does not know. It must vanish from
    // the listing and from the file.
    AssetLibraryRecord gone;
    gone.ID = "asset_gone";
    gone.AppID = "100";
    lib.records().push_back(gone);
    return base::Error();
  }));
  auto list = h.get("/api/account/apps/100/assets/library");
  ASSERT_EQ(list.status, 200) << list.body;
  auto arr = *list.data().asArray();
  // Of three assets two are listed: the uploaded one and the bare one, in that order; asset_gone
  // is left out.
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[0]["id"].stringOr(""), id);
  // The bare asset's fields are worked out from the store's entry: the kind HEADER_ARTWORK becomes
  // the type "header_artwork", and "1920x1080" is split so that the width is 1920. It names no
  // file on disk because it has no bytes.
  EXPECT_EQ(arr[1]["asset_type"].stringOr(""), "header_artwork");
  EXPECT_EQ(arr[1]["width"].asInt64(), 1920);
  EXPECT_TRUE(arr[1].find("file_name_on_disk") == nullptr);
  // One record is left, the uploaded one. The derived record is made for the answer and is not
  // saved.
  EXPECT_EQ(library().records.size(), 1u) << "the listing pruned the file";

  auto file = h.get("/api/account/apps/100/assets/" + id + "/file");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header.Get("Content-Type"), "image/png");
  // A PNG file starts with the byte 0x89 followed by the letters PNG. Ranges count from 0 and
  // include both ends, so bytes 1 to 3 are exactly those letters.
  auto range = h.call("GET", "/api/account/apps/100/assets/" + id + "/file", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "PNG");
  EXPECT_EQ(h.get("/api/account/apps/100/assets/asset_bare/file").message(), "asset file not found");

  auto placed = place(R"({"version_id":"ver_1","asset_ids":[")" + id + R"("]})");
  ASSERT_EQ(placed.status, 200) << placed.body;
  // The placement was made without a slot type and became a screenshot. The filter ignores case
  // here, and the two queries after it must exclude the same placement by slot and by version.
  EXPECT_EQ(h.get("/api/account/apps/100/assets/placements?slot_type=SCREENSHOT").data().asArray()->size(), 1u);
  EXPECT_EQ(h.get("/api/account/apps/100/assets/placements?slot_type=preview").data().asArray()->size(), 0u);
  EXPECT_EQ(h.get("/api/account/apps/100/assets/placements?version_id=ver_2").data().asArray()->size(), 0u);
  auto withPlacements = *h.get("/api/account/apps/100/assets/library").data().asArray();
  EXPECT_EQ(withPlacements[0]["placements"].asArray()->size(), 1u);

  auto specs = h.get("/api/account/apps/100/assets/specs?type=header");
  ASSERT_EQ(specs.status, 200);
  // Demo mode has no App Store Connect to ask, so the specifications come from the built-in
  // catalogue.
  EXPECT_EQ(specs.data()["source"].stringOr(""), "catalog");
  EXPECT_EQ(specs.data()["groups"].asArray()->at(0).stringOr(""), "HEADER_ARTWORK");
}

TEST(AssetPlacementTarget, Resolution) {
  model::App app;
  // The locale that the cases without one of their own fall back to.
  app.PrimaryLocale = "fr-FR";
  AssetLibraryRecord video;
  // As the first asset of a request without a slot type, this record makes the slot a preview and
  // supplies its group.
  video.AssetType = "preview";
  video.Group = "IPAD_PRO_3GEN_129";
  // Rows that succeed have an empty err and list the expected target; rows that fail stop after
  // err. A page without a slot type becomes a header even when the group asks for
  // IPHONE_DUO_PROFILE, and the group is then HEADER_ARTWORK. The group "search" alone selects the
  // search slot. A version ID of one blank counts as missing, and " Screenshot " is trimmed and
  // lower-cased.
  struct {
    const char* name;
    placeAssetsRequest req;
    std::vector<AssetLibraryRecord> assets;
    std::string err, type, slot, group, locale;
  } cases[] = {
      {"both", {.VersionID = "v", .CustomPageID = "p"}, {}, "specify either version_id or custom_page_id, not both"},
      {"neither", {.VersionID = " "}, {}, "version_id or custom_page_id is required"},
      {"page default header", {.CustomPageID = "p", .Group = "IPHONE_DUO_PROFILE"}, {}, "", "custom_page", "header",
       "HEADER_ARTWORK", "fr-FR"},
      {"page search by group", {.CustomPageID = "p", .Group = "search"}, {}, "", "custom_page", "search",
       "SEARCH_RESULT_ARTWORK", "fr-FR"},
      {"page screenshot default group", {.CustomPageID = "p", .Locale = " ja ", .SlotType = " Screenshot "}, {}, "",
       "custom_page", "screenshot", "IPHONE_DUO_PROFILE", "ja"},
      {"page bad slot", {.CustomPageID = "p", .SlotType = "icon"}, {},
       R"(unsupported custom page slot_type "icon" (expected header, search, screenshot, or preview))"},
      {"version preview from first asset", {.VersionID = "v"}, {video}, "", "version", "preview", "IPAD_PRO_3GEN_129",
       "fr-FR"},
      {"version header", {.VersionID = "v", .SlotType = "header"}, {video},
       R"(unsupported version slot_type "header" (expected screenshot or preview))"},
      {"version default", {.VersionID = "v"}, {}, "", "version", "screenshot", "IPHONE_DUO_PROFILE", "fr-FR"},
  };
  for (const auto& c : cases) {
    auto t = resolvePlacementTarget(app, c.assets, c.req);
    if (!c.err.empty()) {
      ASSERT_FALSE(t.ok()) << c.name;
      EXPECT_EQ(t.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().message();
    EXPECT_EQ(t->targetType, c.type) << c.name;
    EXPECT_EQ(t->slotType, c.slot) << c.name;
    EXPECT_EQ(t->group, c.group) << c.name;
    EXPECT_EQ(t->locale, c.locale) << c.name;
  }
}

TEST_F(AssetRoutes, PlacementChecksCountSizeAndRecordsWithReplaceAndTheHeaderRule) {
  std::string png = testutil::PythonPNG(1290, 2796);
  std::vector<std::string> ids;
  // The same bytes under eleven names give eleven assets, since the name is part of the
  // fingerprint. Under one name they would all share one id.
  for (int i = 0; i < 11; i++) ids.push_back(uploadShot("s" + std::to_string(i) + ".png", png));
  std::string list;
  // Puts "," between the ids but not before the first; the request text supplies the outer quotes
  // and brackets.
  for (int i = 0; i < 11; i++) list += (i ? "\",\"" : "") + ids[i];
  auto tooMany = place(R"({"version_id":"ver_1","group":"IPHONE_DUO_PROFILE","asset_ids":[")" + list + R"("]})");
  // The limit of this group is 10, so eleven is the smallest number that must be refused.
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_EQ(tooMany.message(), "cannot place 11 assets into IPHONE_DUO_PROFILE (screenshot): exceeds max count 10");

  // Form: "a, b,,c" order, then asset_id; replace TRUE counts as true.
  auto first = placeForm({{"version_id", "", "ver_1"}, {"asset_ids", "", ids[0] + ", " + ids[1] + ",,"},
                          {"asset_id", "", ids[2]}, {"locale", "", "de-DE"}});
  ASSERT_EQ(first.status, 200) << first.body;
  auto pl = *first.data()["placements"].asArray();
  // The list gives ids[0] and ids[1], with blanks and empty entries dropped, and asset_id adds
  // ids[2] after them. Placements keep that order.
  ASSERT_EQ(pl.size(), 3u);
  EXPECT_EQ(pl[0]["asset_id"].stringOr(""), ids[0]);
  EXPECT_EQ(pl[2]["asset_id"].stringOr(""), ids[2]);
  // In demo mode the set id is present but empty, which the default "x" tells apart from a missing
  // field, while the item id is left out altogether.
  EXPECT_EQ(first.data()["remote_set_id"].stringOr("x"), "");
  EXPECT_TRUE(pl[0].find("remote_item_id") == nullptr);
  auto again = placeForm({{"version_id", "", "ver_1"}, {"asset_ids", "", ids[3]}, {"locale", "", "de-DE"},
                          {"replace", "", "TRUE"}});
  ASSERT_EQ(again.status, 200) << again.body;
  // The three placements made before are gone and the new one stands alone.
  EXPECT_EQ(library().placements.size(), 1u) << "replace cleared the slot";
  auto notReplace = placeForm({{"version_id", "", "ver_1"}, {"asset_ids", "", ids[4]}, {"locale", "", "de-DE"},
                               {"replace", "", " true"}});
  // " true" with its leading blank does not count as true. The request still succeeds, but it adds
  // to the slot instead of clearing it.
  ASSERT_EQ(notReplace.status, 200);
  EXPECT_EQ(library().placements.size(), 2u);

  // The local mirror made the localization and one set holding all four.
  auto st = ts.snapshot();
  const auto& locs = st.Apps[0].Versions[0].Localizations;
  ASSERT_EQ(locs.size(), 2u);
  // The version had one localization; placing into de-DE created the second one, with an id of its
  // own.
  EXPECT_TRUE(base::HasPrefix(locs[1].ID, "loc_"));
  ASSERT_EQ(locs[1].ScreenshotSets.size(), 1u);
  EXPECT_EQ(locs[1].ScreenshotSets[0].DisplayType, "IPHONE_DUO_PROFILE");
  // Three, one and one placed assets make five. Replacing cleared the library's placements but
  // took nothing out of this set. In demo mode a screenshot has the id of its asset.
  EXPECT_EQ(locs[1].ScreenshotSets[0].Screenshots.size(), 5u) << "the mirror only adds";
  EXPECT_EQ(locs[1].ScreenshotSets[0].Screenshots[0].ID, ids[0]);

  // Custom page header: a second header replaces the first without replace.
  std::string h1 = uploadShot("h1.png", testutil::PythonPNG(1920, 1080));
  // The extra zero byte at the end changes the hash but not the picture, so the two headers differ
  // in bytes as well as in name and both still measure 1920x1080.
  std::string h2 = uploadShot("h2.png", testutil::PythonPNG(1920, 1080) + std::string(1, '\0'));
  ASSERT_EQ(place(R"({"custom_page_id":"cpp_1","asset_ids":[")" + h1 + R"("]})").status, 200);
  ASSERT_EQ(place(R"({"custom_page_id":"cpp_1","asset_ids":[")" + h2 + R"("]})").status, 200);
  auto headers = h.get("/api/account/apps/100/assets/placements?custom_page_id=cpp_1");
  // A header slot holds one asset, so the second header took the place of the first although the
  // request did not ask to replace. Two headers in one request are refused instead, as shown next.
  ASSERT_EQ(headers.data().asArray()->size(), 1u);
  EXPECT_EQ(headers.data().asArray()->at(0)["asset_id"].stringOr(""), h2);
  auto twoHeaders = place(R"({"custom_page_id":"cpp_1","asset_ids":[")" + h1 + "\",\"" + h2 + R"("]})");
  EXPECT_EQ(twoHeaders.message(), "cannot place 2 assets into HEADER_ARTWORK (header): exceeds max count 1");
  auto wrongSize = place(R"({"custom_page_id":"cpp_1","asset_ids":[")" + ids[0] + R"("]})");
  EXPECT_TRUE(base::HasPrefix(wrongSize.message(), "asset \"s0.png\" dimensions 1290x2796 do not match target HEADER_ARTWORK (header); expected "))
      << wrongSize.body;
}

TEST_F(AssetRoutes, PlacementRefusals) {
  SKIP_ON_WINDOWS("makes a FIFO and reads /dev/zero");
  std::string png = testutil::PythonPNG(1290, 2796);
  std::string fifo = ts->Dir() + "/fifo";
  // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does here.
  // Reading /dev/zero never reaches an end. The route has to refuse both by what kind of file they
  // are; otherwise the test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_FALSE(ts->Mutate([&](store::State& st) {
    model::AppAsset bare;
    // Has no dimensions, so it can match no slot; the message calls its size "unknown".
    bare.ID = "asset_nosize";
    bare.AppID = "100";
    bare.Name = "n.png";
    st.AppAssets.push_back(bare);
    return base::Error();
  }));
  // The unknown version and page are asked for together with an unknown asset, and the answer
  // names the target, so that is looked up first. Messages are compared as prefixes because the
  // reason after a local file's path is left open.
  struct {
    const char* name;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"no assets", R"({"version_id":"ver_1"})", 400, "asset_ids, local_files, or file is required"},
      {"unknown version", R"({"version_id":"nope","asset_ids":["x"]})", 404, "version not found"},
      {"unknown page", R"({"custom_page_id":"nope","asset_ids":["x"]})", 404, "custom page not found"},
      {"unknown asset", R"({"version_id":"ver_1","asset_ids":["asset_x"]})", 404, R"(asset "asset_x" not found)"},
      {"no size", R"({"version_id":"ver_1","asset_ids":["asset_nosize"]})", 400,
       R"(asset "n.png" dimensions unknown do not match target)"},
      {"device", R"({"version_id":"ver_1","local_files":["/dev/zero"]})", 400, R"(read local file "/dev/zero": )"},
      {"fifo", R"({"version_id":"ver_1","local_files":[")" + fifo + R"("]})", 400, "read local file "},
      {"folder", R"({"version_id":"ver_1","local_files":[")" + ts->Dir() + R"("]})", 400, "read local file "},
      {"bad json", R"({"version_id":)", 400, ""},
      {"bad group", R"({"version_id":"ver_1","group":"NOPE","slot_type":"screenshot","asset_ids":["asset_nosize"]})",
       400, ""},
  };
  for (const auto& c : cases) {
    auto rep = place(c.body);
    EXPECT_EQ(rep.status, c.status) << c.name << ": " << rep.body;
    if (!c.message.empty()) EXPECT_TRUE(base::HasPrefix(rep.message(), c.message)) << c.name << ": " << rep.message();
  }
  // Both targets: the form's file is taken in first, then refused.
  auto both = placeForm({{"version_id", "", "ver_1"}, {"custom_page_id", "", "cpp_1"}, {"file", "a.png", png}});
  EXPECT_EQ(both.message(), "specify either version_id or custom_page_id, not both");
  // The uploaded file stays in the library although the placement was refused: taking a file in
  // and placing it are separate steps, and the second does not undo the first.
  EXPECT_EQ(library().records.size(), 1u);
  EXPECT_TRUE(library().placements.empty());
  // A path that works is taken in and placed.
  std::string path = ts->Dir() + "/local.png";
  writeFile(path, png);
  auto local = place(R"({"version_id":"ver_1","local_files":[")" + path + R"("]})");
  ASSERT_EQ(local.status, 200) << local.body;
  // The file was already taken in by the refused form above, but as "a.png". As "local.png" it has
  // another fingerprint and so is not reused.
  EXPECT_EQ(local.data()["reused_count"].asInt64(), 0);
  auto repeat = place(R"({"version_id":"ver_1","local_files":[" )" + path + R"( "]})");
  // The blanks around the path are trimmed, so the same file is read again, matches the stored
  // record and counts as reused.
  EXPECT_EQ(repeat.data()["reused_count"].asInt64(), 1);
}

// --- live placement on the fake ------------------------------------------------

class LivePlacement : public LiveListing {
 protected:
  // Lets the fake accept uploads of screenshots and previews. The custom page goes in through
  // Mutate because the base fixture has already built its store. The check is an EXPECT since
  // gtest's ASSERT macros cannot be used in a constructor.
  LivePlacement() {
    asc.EnableAssetUploads("appScreenshots", 1 << 20);
    asc.EnableAssetUploads("appPreviews", 1 << 20);
    EXPECT_FALSE(ts->Mutate([](store::State& st) {
      addCustomPage(st);
      return base::Error();
    }));
  }
  assetLibraryContent library() const {
    auto c = readAssetLibraryIn(ts->Dir());
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : assetLibraryContent{};
  }
  // In live mode an upload also sends the file to App Store Connect, so the library record
  // normally has a remote id afterwards. Tests that need a record without one clear it themselves.
  std::string uploadAsset(const std::string& name, const std::string& bytes) {
    auto rep = h.call("POST", "/api/account/apps/100/assets/upload", formHeaders(), multipartForm({{"file", name, bytes}}));
    EXPECT_EQ(rep.status, 200) << rep.body;
    return rep.data()["asset"]["id"].stringOr("");
  }
};

TEST_F(LivePlacement, VersionScreenshotsMakeTheLocalizationAndTheSetThenUploadBytes) {
  // Without a remote id (stored before any upload) the bytes go up.
  std::string png = testutil::PythonPNG(1290, 2796);
  std::string id = uploadAsset("a.png", png);
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(withAssetLibraryLockedIn(ts->Dir(), [](assetLibraryData& lib) {
    // The live upload has just filled this in. With it cleared there is nothing to attach by id,
    // so the placement has to send the bytes.
    lib.records()[0].RemoteID.clear();
    return base::Error();
  }));
  auto rep = h.send("POST", "/api/account/apps/100/assets/place",
                    R"({"version_id":"ver_1","locale":"ja","asset_ids":[")" + id + R"("]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto locs = asc.All("appStoreVersionLocalizations");
  // The fake held no localization for the version, so the one found here was created by the
  // placement, with the set below it.
  ASSERT_EQ(locs.size(), 1u);
  EXPECT_EQ(locs[0].attributes["locale"].stringOr(""), "ja");
  auto sets = asc.All("appScreenshotSets");
  ASSERT_EQ(sets.size(), 1u);
  // The local group name gets the prefix APP_ at App Store Connect; the store and the replies keep
  // the name without it.
  EXPECT_EQ(sets[0].attributes["screenshotDisplayType"].stringOr(""), "APP_IPHONE_DUO_PROFILE");
  EXPECT_EQ(rep.data()["remote_set_id"].stringOr(""), sets[0].id);
  EXPECT_EQ(asc.Count("POST", "/v1/appScreenshots"), 1u);
  std::string item = rep.data()["placements"].asArray()->at(0)["remote_item_id"].stringOr("");
  EXPECT_FALSE(item.empty());
  auto st = ts.snapshot();
  // In live mode the mirrored screenshot has the id of App Store Connect's item, not that of the
  // library asset as in demo mode. The new localization was appended, hence back().
  EXPECT_EQ(st.Apps[0].Versions[0].Localizations.back().ScreenshotSets.at(0).Screenshots.at(0).ID, item);
}

TEST_F(LivePlacement, PreviewsAttachByRemoteIDAndFallBackToUploadingWhenRefused) {
  std::string video = fixture("media/ffmpeg_886x1920.mp4");
  std::string id = uploadAsset("clip.mp4", video);
  ASSERT_FALSE(id.empty());
  // Without a remote id the placement would not try to attach at all, and the failure set up next
  // would prove nothing.
  ASSERT_FALSE(library().records.at(0).RemoteID.empty()) << "live upload gave the remote id";
  // Refuses the first POST below a preview set, which is the attach. Creating the set posts to the
  // collection itself, so that still succeeds.
  asc.Fail("POST", "/v1/appPreviewSets/*", 409, "", 1);
  auto rep = h.send("POST", "/api/account/apps/100/assets/place",
                    R"({"version_id":"ver_1","slot_type":"preview","asset_ids":[")" + id + R"("]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(asc.All("appPreviewSets").size(), 1u);
  EXPECT_EQ(asc.Count("POST", "/v1/appPreviews"), 1u) << "the refused attach fell back to an upload";
  EXPECT_EQ(rep.data()["slot_type"].stringOr(""), "preview");

  // The same asset again: the set already holds its bytes, so that preview
  // is the placement's item and nothing is sent a second time (an app
  // asset's id is no preview of the set, whatever an attach answers).
  auto previews = asc.All("appPreviews");
  ASSERT_EQ(previews.size(), 1u);
  // Forgets the recorded requests but keeps the fake's resources, so the counts below cover the
  // second placement alone while the preview is still there to be found.
  asc.ClearRequests();
  auto second = h.send("POST", "/api/account/apps/100/assets/place",
                       R"({"version_id":"ver_1","slot_type":"preview","asset_ids":[")" + id + R"("]})");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(asc.Count("POST", "/v1/appPreviews"), 0u);
  EXPECT_EQ(asc.All("appPreviews").size(), 1u);
  EXPECT_EQ(second.data()["placements"].asArray()->at(0)["remote_item_id"].stringOr(""), previews[0].id);
}

TEST_F(LivePlacement, CustomPageCreativeSetIsMadeWhenItsListingAnswers404) {
  // The version and its en-US localization have to exist beforehand; the set is left for the
  // placement to create.
  asc.Put("appCustomProductPageVersions", "cppv1", {}, {});
  asc.Put("appCustomProductPageLocalizations", "cpploc1", {{"locale", "en-US"}},
          {{"appCustomProductPageVersion", fakes::FakeASC::To("appCustomProductPageVersions", "cppv1")}});
  std::string id = uploadAsset("h.png", testutil::PythonPNG(1920, 1080));
  ASSERT_FALSE(id.empty());
  // The 404 comes once and has to be read as "no sets yet" and not as an error. The request also
  // writes the locale as "EN-us", which must still lead to the en-US localization.
  asc.Fail("GET", "/v1/appCustomProductPageLocalizations/cpploc1/appCreativeAssetSets", 404, "", 1);
  auto rep = h.send("POST", "/api/account/apps/100/assets/place",
                    R"({"custom_page_id":"cpp_1","locale":"EN-us","asset_ids":[")" + id + R"("]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto sets = asc.All("appCreativeAssetSets");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(rep.data()["remote_set_id"].stringOr(""), sets[0].id);
  // The header is attached by one POST to the set's relationship, using the remote id from the
  // upload.
  EXPECT_EQ(asc.Count("POST", "/v1/appCreativeAssetSets/" + sets[0].id + "/relationships/appAssets"), 1u);
  EXPECT_EQ(rep.data()["group"].stringOr(""), "HEADER_ARTWORK");

  // Placed again, nothing is attached twice.
  asc.ClearRequests();
  auto again = h.send("POST", "/api/account/apps/100/assets/place",
                      R"({"custom_page_id":"cpp_1","locale":"en-US","asset_ids":[")" + id + R"("]})");
  ASSERT_EQ(again.status, 200) << again.body;
  // The set already holds the asset, so neither an attachment nor another app asset is sent.
  EXPECT_EQ(asc.Count("POST", "/v1/appCreativeAssetSets/*"), 0u);
  EXPECT_EQ(asc.Count("POST", "/v1/appAssets"), 0u);

  // The attachment taken away on the website: placed again, it is sent
  // again, and an Apple error while attaching reaches the caller with the
  // prefix.
  auto held = asc.Find("appCreativeAssetSets", sets[0].id);
  ASSERT_TRUE(held);
  // Drops the relationship and writes the set back, so the fake's set exists but is empty. The
  // placement must go by what App Store Connect holds now and not by its own earlier record.
  held->relationships.erase("appAssets");
  asc.Put("appCreativeAssetSets", held->id, held->attributes, held->relationships);
  asc.Fail("POST", "/v1/appCreativeAssetSets/*", 422, "", 1);
  auto failed = h.send("POST", "/api/account/apps/100/assets/place",
                       R"({"custom_page_id":"cpp_1","asset_ids":[")" + id + R"("]})");
  // The exact status is left open; it only has to be an error. The prefix tells the user which
  // step failed.
  EXPECT_GE(failed.status, 400);
  EXPECT_LT(failed.status, 600);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 投放素材失败：")) << failed.body;
}

}  // namespace
}  // namespace vellumar::engine

namespace vellumar::engine {
namespace {

using namespace testing;

// Spooled files of uploads: gone with every failure, and what a killed run
// left is removed when the next engine starts.
TEST_F(AssetRoutes, RefusalsOfBombsAndLongTextsLeaveNoSpool) {
  std::string good = fixture("media/ffmpeg_886x1920.mp4");
  std::string bomb;
  // Each round adds an empty box of 8 bytes: a size of 8 and the type "free". The literal is split
  // because "f" is a hexadecimal digit and would otherwise be read as part of the \x08 escape.
  // Five boxes over the limit come before the real video, so its track header is never reached.
  for (size_t i = 0; i < kMaxMP4Boxes + 5; ++i) bomb += std::string("\0\0\0\x08" "free", 8);
  struct {
    const char* name;
    std::vector<formPart> parts;
    std::string message;
  } cases[] = {
      {"box bomb", {{"file", "bomb.mp4", bomb + good}},
       "preview video \"bomb.mp4\" has more than 10000 MP4 boxes before its track header"},
      {"long group", {{"file", "a.png", "x"}, {"group", "", std::string(300, 'g')}},
       "group is too long: 300 characters, at most 256"},
      {"long locale", {{"file", "a.png", "x"}, {"locale", "", std::string(257, 'l')}},
       "locale is too long: 257 characters, at most 256"},
      {"long file name", {{"file", std::string(260, 'f') + ".png", "x"}},
       "file name is too long: 264 characters, at most 256"},
  };
  // Messages are compared whole, numbers included: 260 letters and ".png" make 264 characters. The
  // byte "x" is no valid image, yet the answer is about the long text, so lengths are checked
  // before the file is decoded.
  for (const auto& c : cases) {
    auto rep = upload(c.parts);
    EXPECT_EQ(rep.status, 400) << c.name;
    EXPECT_EQ(rep.message(), c.message) << c.name;
  }
  EXPECT_TRUE(filesIn(assetsDir()).empty());
  EXPECT_TRUE(ts.snapshot().AppAssets.empty());
}

TEST(UploadLeftovers, AStartingEngineRemovesWhatAKilledRunLeft) {
  TestStore ts;
  std::string dir = ts->Dir();
  for (const char* sub : {"assets", "previews", "screenshots"}) ASSERT_EQ(::mkdir((dir + "/" + sub).c_str(), 0700), 0);
  // Regular files with a hexadecimal ending after ".spool-", the kind that is removed.
  const char* leftovers[] = {"assets/.spool-0a1b2c", "previews/.spool-99ff"};
  // Must survive: finished files, a name whose ending "notours" is not hexadecimal, and a bare
  // ".spool-" with no ending.
  const char* kept[] = {"assets/asset_1.png", "previews/prev_1.mp4", "screenshots/shot_1.png",
                        "screenshots/.spool-notours", "assets/.spool-"};
  for (const char* f : leftovers) writeFile(dir + "/" + f, std::string(1000, 'x'));
  for (const char* f : kept) writeFile(dir + "/" + f, "keep");
  ASSERT_EQ(::mkdir((dir + "/assets/.spool-folder").c_str(), 0700), 0);
#ifndef _WIN32  // links need privileges on Windows
  ASSERT_EQ(::symlink("/etc/hostname", (dir + "/previews/.spool-link").c_str()), 0);
#endif

  // Building the engine is enough to remove the leftovers; it is never started here.
  auto eng = Server::New(ts.get(), true, "127.0.0.1:0", "");
  for (const char* f : leftovers) EXPECT_NE(::access((dir + "/" + f).c_str(), F_OK), 0) << f;
  for (const char* f : kept) EXPECT_EQ(::access((dir + "/" + f).c_str(), F_OK), 0) << f;
  struct stat st {};
  EXPECT_EQ(::stat((dir + "/assets/.spool-folder").c_str(), &st), 0) << "a folder is not ours to remove";
#ifndef _WIN32
  // Uses lstat because stat would follow the link and report on its target instead of the link
  // itself.
  EXPECT_EQ(::lstat((dir + "/previews/.spool-link").c_str(), &st), 0) << "nor a link";
#endif
}

// An upload still arriving when the engine stops ends then, its spooled
// file with it, however slowly the client goes on sending.
TEST(UploadLeftovers, AnUploadCutByTheEngineStopLeavesNoSpool) {
  store::State initial;
  addListingApp(initial);
  TestStore ts(initial);
  // Needs a real socket, since the test has to send part of a request and then hold the connection
  // open.
  Harness h({.socket = true, .store = ts.get(), .demo = true});
  h.start();
  for (const char* route : {"/api/account/apps/100/assets/upload", "/api/account/version-localizations/loc_1/previews",
                            "/api/account/version-localizations/loc_1/screenshots"}) {
    SCOPED_TRACE(route);
    net::testing::RawConn c(h.port());
    ASSERT_TRUE(c.connected());
    std::string head = std::string("--") + kListingBoundary +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.mp4\"\r\n\r\n";
    // Announces 20,000,000 bytes but sends little more than 600,000, so the handler stays in the
    // middle of the body, waiting for the rest.
    ASSERT_TRUE(c.send(std::string("POST ") + route + " HTTP/1.1\r\nHost: " + h.hostport() +
                       "\r\nContent-Type: multipart/form-data; boundary=" + kListingBoundary +
                       "\r\nContent-Length: 20000000\r\n\r\n" + head + std::string(600000, 'v')));
    // Counts unfinished files in all three folders under both prefixes, so the same check serves
    // each of the three routes.
    auto spools = [&] {
      size_t n = 0;
      for (const char* sub : {"assets", "previews", "screenshots"})
        for (const auto& f : filesIn(ts->Dir() + "/" + sub))
          if (base::HasPrefix(f, ".spool-") || base::HasPrefix(f, ".upload-")) ++n;
      return n;
    };
    // Waits until the part has reached the disk. Stopping earlier could find no spool file and
    // pass without testing anything.
    ASSERT_TRUE(waitUntil([&] { return spools() == 1; }));
    // The stop gives up waiting for the request; the client keeps dribbling.
    (void)h.eng->Stop(base::Context::Background().WithTimeout(std::chrono::milliseconds(200)));
    // The result of each send is ignored, because the engine may close the connection at any
    // moment. The wait has to end before the next engine is built: that one removes leftovers by
    // itself and would hide a file that the stop had left behind.
    EXPECT_TRUE(waitUntil([&] {
      (void)c.send(std::string(4096, 'v'));
      return spools() == 0;
    }));
    // A stopped engine is replaced by a new one on the same store, so that the next route has a
    // server to talk to.
    h.eng = Server::New(ts.get(), true, "127.0.0.1:0", "");
    h.start();
  }
}

}  // namespace
}  // namespace vellumar::engine
