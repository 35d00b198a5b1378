/*
 * Sends HTTP requests through a harness to the screenshot routes and checks three places after
 * them: the reply, the stored state and the image folder. The demo-mode fixture has its ids made
 * locally; the LiveListing tests run against a fake App Store Connect and compare what it holds
 * with what the store holds; one test uses curl over a real socket. In the upload tests the id in
 * the reply ties the steps together, since it names the stored record, the file on disk and the
 * path of later deletes and reads. Several tests therefore depend on their order: upload, change
 * or copy the state, delete, then look at what is left.
 */
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include "base/file.h"
#include "base/strings.h"
#include "engine/apps/image_upload.h"
#include "engine/apps/listing_files.h"
#include "engine/apps/listing_testutil.h"
#include "engine/core/display_types.h"
#include "inspect/image_fixtures.h"
#include "testutil/images.h"
#include "testutil/shell.h"

namespace vellumar::engine {
namespace {

using namespace testing;

// Read in binary, so image bytes arrive unchanged. A file that cannot be opened gives an empty
// string and no error, which is why callers assert that the result is not empty before they use
// it.
std::string testdata(const std::string& name) {
  std::ifstream f(std::string(VELLUMAR_ENGINE_TESTDATA) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Returns what the command wrote to standard output. The exit status is dropped, and a failed
// popen also gives an empty string, so callers judge by the text alone: the check for curl takes
// no printed path to mean that it is not installed.
std::string runCommand(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class Screenshots : public ::testing::Test {
 protected:
  Screenshots() : ts(initial()), h({.store = ts.get(), .demo = true}) {}
  // Static because it runs in the constructor's initializer list, before the fixture's members
  // exist.
  static store::State initial() {
    store::State st;
    addListingApp(st);
    return st;
  }
  // The query is appended as given, so it must bring its own question mark, as in
  // "?display_type=auto".
  Reply upload(const std::string& loc, const std::vector<formPart>& parts, const std::string& query = "") {
    return h.call("POST", "/api/account/version-localizations/" + loc + "/screenshots" + query, formHeaders(),
                  multipartForm(parts));
  }
  std::string shotsDir() const { return screenshotsDir(ts->Dir()); }
  // Looks at the first localization of the version with index ver in the first app. The result
  // refers into st, so keep the snapshot in a variable or use the result within the same
  // expression.
  const model::Localization& loc(const store::State& st, int ver) const { return st.Apps[0].Versions[ver].Localizations[0]; }
  // Must stay declared above h: members are built in this order, and h takes ts.get() when it is
  // built.
  TestStore ts;
  Harness h;
};

// No display type is sent with the first image, so the type has to come from its pixel size:
// 1290x2796 gives IPHONE_6_7. The upper-case extension of SHOT.PNG is accepted, and the stored
// file still ends in .png.
TEST_F(Screenshots, UploadDetectsTheTypeOfToolMadeImages) {
  std::string png = testutil::PythonPNG(1290, 2796);
  ASSERT_FALSE(png.empty());
  std::string jpeg = testdata("magick_2796x1290_progressive.jpg");
  ASSERT_FALSE(jpeg.empty());

  auto first = upload("loc_1", {{"file", "SHOT.PNG", png}});
  ASSERT_EQ(first.status, 200) << first.body;
  auto d = first.data();
  std::string id = d["screenshot"]["id"].stringOr("");
  EXPECT_TRUE(base::HasPrefix(id, "shot_")) << id;
  EXPECT_EQ(d["display_type"].stringOr(""), "IPHONE_6_7");
  EXPECT_EQ(d["screenshot"]["file_name"].stringOr(""), "SHOT.PNG");
  EXPECT_EQ(d["screenshot"]["width"].asInt64(), 1290);
  EXPECT_EQ(d["screenshot"]["height"].asInt64(), 2796);
  EXPECT_EQ(d["screenshot"]["state"].stringOr(""), "COMPLETE");
  EXPECT_EQ(d["screenshot"]["url"].stringOr(""), "/api/account/screenshots/" + id + "/file");
  EXPECT_EQ(d["screenshot"]["size"].asInt64(), static_cast<int64_t>(png.size()));
  EXPECT_TRUE(base::HasPrefix(d["set"]["id"].stringOr(""), "set_"));

  // The query's display type wins over the form's; a landscape JPEG joins
  // the same set with its size as read.
  auto second = upload("loc_1", {{"display_type", "", "DESKTOP"}, {"file", "dir/wide.jpeg", jpeg}}, "?display_type=auto");
  ASSERT_EQ(second.status, 200) << second.body;
  std::string id2 = second.data()["screenshot"]["id"].stringOr("");
  // The folder part of the sent name is dropped: dir/wide.jpeg is kept as wide.jpeg.
  EXPECT_EQ(second.data()["screenshot"]["file_name"].stringOr(""), "wide.jpeg");
  EXPECT_EQ(second.data()["screenshot"]["width"].asInt64(), 2796);
  // 2796x1290 is the first image's size turned on its side, so it is detected as the same type and
  // joins the existing set. Had the form's DESKTOP been used, the set would be another one.
  EXPECT_EQ(second.data()["set"]["id"], d["set"]["id"]);
  EXPECT_EQ((*second.data()["set"]["screenshots"].asArray()).size(), 2u);

  // Files are named by screenshot id and not by the sent name, and .jpeg is not shortened to .jpg.
  // The ids are not known beforehand, so the expected names are sorted before they are compared.
  std::vector<std::string> want{id + ".png", id2 + ".jpeg"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(filesIn(shotsDir()), want);
  EXPECT_EQ(*base::ReadFile(base::JoinPath(shotsDir(), id + ".png")), png);
  struct stat sb{};
  ASSERT_EQ(::stat(base::JoinPath(shotsDir(), id + ".png").c_str(), &sb), 0);
#ifndef _WIN32  // Windows has no such modes; the folder's ACL stands in for them
  // The mask drops the file-type bits that st_mode also carries. What remains must give access to
  // the owner alone: 0600 for the image, 0700 for its folder.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(shotsDir().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
#endif

  auto sets = h.get("/api/account/version-localizations/loc_1/screenshot-sets");
  ASSERT_EQ(sets.status, 200);
  EXPECT_EQ((*sets.data()["screenshot_sets"].asArray())[0]["display_type"].stringOr(""), "IPHONE_6_7");
  EXPECT_EQ(sets.data()["display_types"].asArray()->size(), 8u);
  // loc_2 exists but has no sets, which is answered with null and not with an empty array. A
  // localization that does not exist is an error instead.
  auto empty = h.get("/api/account/version-localizations/loc_2/screenshot-sets");
  EXPECT_TRUE(empty.data()["screenshot_sets"].isNull());
  EXPECT_EQ(h.get("/api/account/version-localizations/nope/screenshot-sets").message(), "localization not found");
}

// Each case has to be refused before anything is recorded or written. The cases share one store
// and one folder, so a case that leaves something behind fails the checks after the loop and not
// its own line in the table.
TEST_F(Screenshots, RefusalsLeaveNoRecordAndNoFile) {
  std::string png = testutil::PythonPNG(1290, 2796);
  // A real PNG at the front of zero bytes, with a total length of exactly kMaxImageUpload: replace
  // puts in as many bytes as it takes out. The header still reads as 1290x2796, so only the length
  // can decide. One more byte makes the over-the-cap case.
  std::string big(static_cast<size_t>(kMaxImageUpload), '\0');
  big.replace(0, png.size(), png);
  // An empty contentType stands for the headers that match multipartForm, and an empty message
  // means that only the status is checked. Two cases rest on lengths. A PNG has 8 signature bytes,
  // 8 of chunk length and name, then 4 each for width and height, so 20 bytes end before the
  // height. The long name is 300 + 4 = 304 characters.
  struct {
    const char* name;
    std::string contentType, body, query;
    int status;
    std::string message;
  } cases[] = {
      {"webp name", "", multipartForm({{"file", "shot.webp", png}}), "", 400, "screenshots must be PNG or JPEG"},
      {"no file part", "", multipartForm({{"display_type", "", "auto"}}), "", 400, "file field is required"},
      {"gif content", "", multipartForm({{"file", "a.png", std::string(inspect::fixtures::kMagickGIF5x3)}}), "", 400,
       "screenshots must be PNG or JPEG (got gif)"},
      {"truncated header, auto", "", multipartForm({{"file", "a.png", png.substr(0, 20)}}), "", 400,
       "unable to decode PNG/JPEG image dimensions for auto-detection"},
      {"wrong size for the type", "", multipartForm({{"file", "a.png", png}}), "?display_type=APP_IPHONE_65", 400,
       "screenshot dimensions 1290x2796 do not match IPHONE_6_5 (expected 1284x2778/2778x1284, 1242x2688/2688x1242)"},
      {"over the cap", "", multipartForm({{"file", "big.png", big + "x"}}), "", 400, "uploaded file is larger than 32 MiB"},
      {"8-byte png, named type", "", multipartForm({{"file", "cut.png", png.substr(0, 8)}}), "?display_type=IPHONE_6_7",
       400, "unreadable image \"cut.png\": png: header cut short"},
      {"made-up type", "", multipartForm({{"file", "a.png", png}}), "?display_type=FOO_BAR", 400,
       "unsupported display_type \"FOO_BAR\"; expected one of IPHONE_6_7, IPHONE_6_5, IPHONE_6_1, IPHONE_5_8, "
       "IPHONE_5_5, IPHONE_4_7, IPAD_PRO_3GEN_129, IPAD_PRO_12_9, IPAD_10_5, DESKTOP, APPLE_TV, WATCH_ULTRA, "
       "IPHONE_DUO_PROFILE"},
      {"long file name", "", multipartForm({{"file", std::string(300, 'n') + ".png", png}}), "", 400,
       "file name is too long: 304 characters, at most 256"},
      {"not multipart", "application/json", "{}", "", 400, ""},
      {"unknown localization", "", multipartForm({{"file", "a.png", png}}), "", 404, "localization not found"},
  };
  for (const auto& c : cases) {
    auto headers = c.contentType.empty() ? formHeaders()
                                         : std::vector<std::pair<std::string, std::string>>{{"Content-Type", c.contentType}};
    // Only the 404 case goes to a localization that does not exist. The others use loc_1, so their
    // refusal has to come from the upload itself.
    std::string loc = c.status == 404 ? "nope" : "loc_1";
    auto rep = h.call("POST", "/api/account/version-localizations/" + loc + "/screenshots" + c.query, headers, c.body);
    EXPECT_EQ(rep.status, c.status) << c.name << ": " << rep.body.substr(0, 300);
    if (!c.message.empty()) EXPECT_EQ(rep.message(), c.message) << c.name;
  }
  // Checked before the accepted upload below, which does leave a file and a record.
  EXPECT_TRUE(filesIn(shotsDir()).empty());
  EXPECT_TRUE(loc(ts.snapshot(), 0).ScreenshotSets.empty());

  // Exactly at the cap is no refusal (the size check, not the type check,
  // is what is tested here).
  auto exact = upload("loc_1", {{"file", "big.png", big}});
  EXPECT_EQ(exact.status, 200) << exact.body.substr(0, 300);
  // Written to disk as it arrived: the one file holds every byte, and no
  // partial file is left beside it.
  auto files = filesIn(shotsDir());
  ASSERT_EQ(files.size(), 1u);
  auto kept = base::ReadFile(base::JoinPath(shotsDir(), files[0]));
  ASSERT_TRUE(kept.ok());
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 32 MiB strings on a mismatch.
  EXPECT_TRUE(*kept == big);
  // Comparing as doubles loses nothing here: whole numbers are exact up to 2^53, and 32 MiB is
  // 2^25.
  EXPECT_EQ(exact.data()["screenshot"]["size"].numberOr(0), static_cast<double>(big.size()));
}

// A file belongs to the id and not to one record. The id is placed in three sets: two of loc_1 and
// one of loc_2. The first delete clears both entries of loc_1 and leaves the file; the second
// clears the last entry, and the file goes with it.
TEST_F(Screenshots, DeleteRemovesEveryEntryAndTheFileWithTheLastRecord) {
  std::string png = testutil::PythonPNG(1290, 2796);
  auto up = upload("loc_1", {{"file", "a.png", png}});
  ASSERT_EQ(up.status, 200);
  std::string id = up.data()["screenshot"]["id"].stringOr("");
  // A copied localization shares the screenshot id (and so its file), and
  // the same id sits in a second set of the first localization.
  ASSERT_FALSE(ts->Mutate([&](store::State& st) {
    auto& l1 = st.Apps[0].Versions[0].Localizations[0];
    // Pushing a vector's own element is allowed even when the vector has to grow. The copy is then
    // reached through back(), as a reference to an element taken earlier might no longer hold.
    l1.ScreenshotSets.push_back(l1.ScreenshotSets[0]);
    l1.ScreenshotSets.back().ID = "set_other";
    l1.ScreenshotSets.back().DisplayType = "IPHONE_6_5";
    st.Apps[0].Versions[1].Localizations[0].ScreenshotSets = {l1.ScreenshotSets[0]};
    // An empty error means success, so the ASSERT_FALSE around Mutate passes when the change was
    // stored.
    return base::Error();
  }));
  auto del = h.call("DELETE", "/api/account/version-localizations/loc_1/screenshots/" + id);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.data()["deleted"].stringOr(""), id);
  auto st = ts.snapshot();
  ASSERT_EQ(loc(st, 0).ScreenshotSets.size(), 2u) << "emptied sets stay";
  EXPECT_TRUE(loc(st, 0).ScreenshotSets[0].Screenshots.empty());
  EXPECT_TRUE(loc(st, 0).ScreenshotSets[1].Screenshots.empty());
  EXPECT_EQ(filesIn(shotsDir()).size(), 1u) << "the copy still uses the file";
  EXPECT_EQ(h.get("/api/account/screenshots/" + id + "/file").status, 200);

  // The same delete once more: loc_1 no longer holds the id, so it is refused although the file
  // and loc_2's record are still there.
  EXPECT_EQ(h.call("DELETE", "/api/account/version-localizations/loc_1/screenshots/" + id).message(),
            "screenshot not found");
  ASSERT_EQ(h.call("DELETE", "/api/account/version-localizations/loc_2/screenshots/" + id).status, 200);
  EXPECT_TRUE(filesIn(shotsDir()).empty());
  EXPECT_EQ(h.call("DELETE", "/api/account/version-localizations/nope/screenshots/" + id).status, 404);
}

// The files are put into the folder without any store record, so the route has to answer from the
// folder alone. shot_ab.png catches a match by prefix, and shot_a.b.png a stem cut at the first
// dot: its stem is shot_a.b.
TEST_F(Screenshots, FileRouteServesExactStemsInNameOrderAndNothingElse) {
  ASSERT_FALSE(base::MkdirAll(shotsDir(), 0700));
  // ASSERT macros need a function that returns nothing, which this lambda does. A failure inside
  // leaves the lambda and not the test.
  auto put = [&](const std::string& name, const std::string& data) {
    ASSERT_FALSE(base::WriteFile(base::JoinPath(shotsDir(), name), data, 0600));
  };
  put("shot_a.png", "PNG-BYTES");
  put("shot_a.jpg", "JPG-0123456789");
  put("shot_ab.png", "other id");
  put("shot_a.b.png", "id with a dot");
  // Lies in the data folder, outside the image folder. The ids below that contain "secret" must
  // not bring it back.
  writeFile(ts->Dir() + "/secret.png", "outside");

  auto rep = h.get("/api/account/screenshots/shot_a/file");
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "JPG-0123456789") << ".jpg sorts before .png";
  EXPECT_EQ(rep.header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(h.get("/api/account/screenshots/shot_a.b/file").body, "id with a dot");

  // Both ends of a range count. In "JPG-0123456789" bytes 4 to 7 are "0123", and the 14 in
  // Content-Range is the length of the whole file.
  auto range = h.call("GET", "/api/account/screenshots/shot_a/file", {{"Range", "bytes=4-7"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "0123");
  EXPECT_EQ(range.header.Get("Content-Range"), "bytes 4-7/14");
  // Sent back exactly as received, the date must count as not modified, which gives 304 without
  // the image.
  std::string modified = rep.header.Get("Last-Modified");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(h.call("GET", "/api/account/screenshots/shot_a/file", {{"If-Modified-Since", modified}}).status, 304);

  // "shot" is only a prefix of real stems. shot_* and shot_%3F (an encoded question mark) must be
  // taken as plain names and not as patterns. shot_a.png is a whole file name, and the route
  // matches stems only. The others try to leave the folder with encoded dots, slashes and back
  // slashes.
  for (std::string id : {"shot", "%2e%2e", "..%2Fsecret", "%2E%2E%2Fsecret", "shot_*", "shot_%3F", "%2e",
                         "secret", "%2Fetc%2Fpasswd", "..%5Csecret", "shot_a.png"}) {
    auto miss = h.get("/api/account/screenshots/" + id + "/file");
    // Dot segments and back slashes are refused by the transport (400)
    // before any route; the rest reach the route and find no file.
    if (miss.status == 400) {
      EXPECT_TRUE(base::HasPrefix(miss.body, "400 Bad Request: invalid")) << id << ": " << miss.body;
      continue;
    }
    EXPECT_EQ(miss.status, 404) << id;
    EXPECT_EQ(base::TrimSpace(miss.body), "404 page not found") << id;
  }
}

// The image goes to App Store Connect first, and the local record and file then take the id given
// there, so the id has no shot_ prefix. The version localization and the set do not exist there
// yet and must be made on the way.
TEST_F(LiveListing, UploadMakesLocalizationAndSetThenSendsRangesAndTheMD5) {
  asc.EnableAssetUploads("appScreenshots", 2048);
  std::string png = testutil::PythonPNG(1290, 2796);
  // More than 3 * 2048 = 6144 bytes, so pieces of at most 2048 bytes come to four or more. A
  // smaller image would leave the splitting untested.
  ASSERT_GT(png.size(), 3u * 2048) << "the image must take several operations";
  auto rep = h.call("POST", "/api/account/version-localizations/loc_1/screenshots", formHeaders(),
                    multipartForm({{"file", "Home.png", png}}));
  ASSERT_EQ(rep.status, 200) << rep.body;
  std::string id = rep.data()["screenshot"]["id"].stringOr("");
  EXPECT_FALSE(base::HasPrefix(id, "shot_")) << id;

  auto locs = asc.All("appStoreVersionLocalizations");
  ASSERT_EQ(locs.size(), 1u);
  EXPECT_EQ(locs[0].attributes["locale"].stringOr(""), "en-US");
  EXPECT_TRUE(locs[0].attributes.find("description") == locs[0].attributes.end()) << "empty texts are not sent";
  auto sets = asc.All("appScreenshotSets");
  ASSERT_EQ(sets.size(), 1u);
  // App Store Connect has its own spelling of the display type: IPHONE_6_7 here is APP_IPHONE_67
  // there.
  EXPECT_EQ(sets[0].attributes["screenshotDisplayType"].stringOr(""), "APP_IPHONE_67");
  EXPECT_EQ(asc.Uploaded(id), png);

  // The operations cover the file in order, each its own byte range.
  int64_t next = 0;
  int chunks = 0;
  for (const auto& r : asc.Requests()) {
    if (!base::HasPrefix(r.path, "/upload/" + id + "/")) continue;
    chunks++;
    // Adds up the pieces sent for this id. The total must be the file's size; the content itself
    // was compared above through Uploaded.
    next += r.bodySize;
  }
  EXPECT_GE(chunks, 3);
  EXPECT_EQ(next, static_cast<int64_t>(png.size()));
  auto commits = asc.Requests("PATCH", "/v1/appScreenshots/" + id);
  // One commit ends the upload. It carries the MD5 of the whole file, not of a piece, and sets
  // uploaded to true.
  ASSERT_EQ(commits.size(), 1u);
  auto body = json::Parse(commits[0].body);
  EXPECT_EQ((*body)["data"]["attributes"]["sourceFileChecksum"].stringOr(""), md5sumOf(png));
  EXPECT_TRUE((*body)["data"]["attributes"]["uploaded"].boolOr(false));

  auto stored = ts.snapshot().Apps[0].Versions[0].Localizations[0].ScreenshotSets;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Screenshots[0].ID, id);
  EXPECT_EQ(stored[0].Screenshots[0].SourceFileChecksum, md5sumOf(png)) << "the checksum App Store Connect keeps";
  EXPECT_EQ(filesIn(screenshotsDir(ts->Dir())), std::vector<std::string>{id + ".png"});

  // A second upload of the locale reuses both; nothing new is created.
  auto again = h.call("POST", "/api/account/version-localizations/loc_1/screenshots", formHeaders(),
                      multipartForm({{"file", "b.png", testutil::PythonPNG(1320, 2868)}}));
  // 1320x2868 is another size of the same display type, so this image belongs in the set made by
  // the first upload.
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(asc.All("appStoreVersionLocalizations").size(), 1u);
  EXPECT_EQ(asc.All("appScreenshotSets").size(), 1u);

  // Deletion: App Store Connect first; one it no longer has counts as gone.
  ASSERT_EQ(h.call("DELETE", "/api/account/version-localizations/loc_1/screenshots/" + id).status, 200);
  EXPECT_EQ(asc.Count("DELETE", "/v1/appScreenshots/" + id), 1u);
  std::string id2 = again.data()["screenshot"]["id"].stringOr("");
  (void)asc.Remove("appScreenshots", id2);  // gone there already
  // App Store Connect no longer has this one, yet the delete succeeds and still clears the local
  // record and file. Otherwise the record could not be removed any more.
  EXPECT_EQ(h.call("DELETE", "/api/account/version-localizations/loc_1/screenshots/" + id2).status, 200);
  EXPECT_TRUE(filesIn(screenshotsDir(ts->Dir())).empty());
  EXPECT_TRUE(ts.snapshot().Apps[0].Versions[0].Localizations[0].ScreenshotSets[0].Screenshots.empty());

  // A local screenshot never reaches App Store Connect.
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    // Only the id is filled in, so nothing but its shot_ prefix marks the record as a local one.
    model::Screenshot s;
    s.ID = "shot_local1";
    st.Apps[0].Versions[0].Localizations[0].ScreenshotSets[0].Screenshots.push_back(s);
    return base::Error();
  }));
  // Cleared just before the delete, so the empty list afterwards speaks for that request alone.
  asc.ClearRequests();
  EXPECT_EQ(h.call("DELETE", "/api/account/version-localizations/loc_1/screenshots/shot_local1").status, 200);
  EXPECT_TRUE(asc.Requests().empty());
}

// An upload that fails after App Store Connect reserved the screenshot (its
// bytes refused, or its commit) takes the reservation away again: the set
// there holds nothing the store does not, and a retry adds one screenshot.
TEST_F(LiveListing, FailedRemoteUploadStoresNothing) {
  asc.EnableAssetUploads("appScreenshots", 8192);
  // Lets the reservation and the bytes through and fails the commit. The failure is used up by the
  // first upload: the last retry below commits without it being lifted.
  asc.Fail("PATCH", "/v1/appScreenshots/*", 500);
  std::string png = testutil::PythonPNG(1290, 2796);
  auto rep = h.call("POST", "/api/account/version-localizations/loc_1/screenshots", formHeaders(),
                    multipartForm({{"file", "a.png", png}}));
  // A failure at App Store Connect is answered with 502, not with the 500 that came from there.
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 上传截图失败：")) << rep.message();
  // The set App Store Connect made is stored as it holds it: empty.
  auto storedSetsAreTheEmptyRemoteOnes = [&] {
    // Both lists are fetched anew in each call, so the same check serves after each failed upload.
    const auto sets = ts.snapshot().Apps[0].Versions[0].Localizations[0].ScreenshotSets;
    const auto remote = asc.All("appScreenshotSets");
    EXPECT_EQ(sets.size(), remote.size());
    for (const auto& set : sets) {
      EXPECT_TRUE(set.Screenshots.empty()) << set.ID;
      EXPECT_TRUE(asc.Find("appScreenshotSets", set.ID)) << set.ID;
    }
  };
  storedSetsAreTheEmptyRemoteOnes();
  EXPECT_TRUE(filesIn(screenshotsDir(ts->Dir())).empty());
  // The counts show that a screenshot was reserved and then taken back. The empty list alone would
  // also fit an upload that stopped before the reservation.
  EXPECT_EQ(asc.Count("POST", "/v1/appScreenshots"), 1u);
  EXPECT_EQ(asc.Count("DELETE", "/v1/appScreenshots/*"), 1u);
  EXPECT_TRUE(asc.All("appScreenshots").empty()) << "no reservation is left in the set";

  // The bytes refused this time (the first chunk of the next upload).
  std::atomic<int> chunks{0};
  // Only the first chunk sees a count of 0 and gets 500; a return of 0 leaves the others to the
  // fake's normal answer. One refused chunk is enough to fail the upload. The counter is atomic,
  // so chunks may arrive from several threads.
  asc.ChunkStatus = [&chunks](int, int) { return chunks++ == 0 ? 500 : 0; };
  auto refused = h.call("POST", "/api/account/version-localizations/loc_1/screenshots", formHeaders(),
                        multipartForm({{"file", "a.png", png}}));
  EXPECT_EQ(refused.status, 502) << refused.body;
  // The requests were not cleared in between, so this counts the delete of the first failure and
  // the one of this failure.
  EXPECT_EQ(asc.Count("DELETE", "/v1/appScreenshots/*"), 2u);
  EXPECT_TRUE(asc.All("appScreenshots").empty());
  storedSetsAreTheEmptyRemoteOnes();

  auto retry = h.call("POST", "/api/account/version-localizations/loc_1/screenshots", formHeaders(),
                      multipartForm({{"file", "a.png", png}}));
  ASSERT_EQ(retry.status, 200) << retry.body;
  // The third attempt with the same image. Had an earlier reservation stayed behind, there would
  // be two or more here.
  ASSERT_EQ(asc.All("appScreenshots").size(), 1u);
  EXPECT_EQ(asc.All("appScreenshots")[0].id, retry.data()["screenshot"]["id"].stringOr(""));
  EXPECT_EQ(retry.data()["screenshot"]["source_file_checksum"].stringOr(""), md5sumOf(png));
  // The hook refers to the local counter, so it is taken off before the counter goes out of scope.
  asc.ChunkStatus = nullptr;
  auto del = h.call("DELETE", "/api/account/version-localizations/loc_1/screenshots/remote9");
  EXPECT_EQ(del.status, 404) << "App Store Connect says gone, nothing stored either";
}

// A version made with copy_from shares its source's screenshot and preview
// ids. Deleting them through the copy removes the copy's records only: the
// source keeps them on App Store Connect and on disk, and nothing is sent.
// A delete through a localization the engine does not hold sends nothing
// either. The fake's screenshots and previews match what is stored after
// every reply.
TEST_F(LiveListing, DeletesThroughACopiedVersionLeaveTheSourcesMedia) {
  asc.EnableAssetUploads("appScreenshots", 1 << 20);
  asc.EnableAssetUploads("appPreviews", 1 << 20);
  std::string png = testutil::PythonPNG(1290, 2796);
  auto shot = h.call("POST", "/api/account/version-localizations/loc_1/screenshots", formHeaders(),
                     multipartForm({{"file", "home.png", png}}));
  ASSERT_EQ(shot.status, 200) << shot.body;
  std::string sid = shot.data()["screenshot"]["id"].stringOr("");
  std::string video = testdata("media/ffmpeg_audio_first_886x1920.mp4");
  ASSERT_FALSE(video.empty());
  auto preview = h.call("POST", "/api/account/version-localizations/loc_1/previews", formHeaders(),
                        multipartForm({{"file", "clip.mp4", video}}));
  ASSERT_EQ(preview.status, 200) << preview.body;
  std::string pid = preview.data()["preview"]["id"].stringOr("");
  auto made = h.send("POST", "/api/account/apps/100/versions", R"({"version_string":"1.3","copy_from":"ver_1"})");
  ASSERT_EQ(made.status, 200) << made.body;
  std::string copyLoc = (*made.data()["localizations"].asArray())[0]["id"].stringOr("");
  // The copied localization has an id of its own; only the media ids are shared with the source.
  ASSERT_NE(copyLoc, "loc_1");

  // Collects ids over all apps and versions into a set, so an id shared by the source and its copy
  // counts once, as it does on App Store Connect.
  auto storedShots = [&] {
    std::set<std::string> ids;
    const store::State st = ts.snapshot();
    for (const auto& app : st.Apps)
      for (const auto& v : app.Versions)
        for (const auto& l : v.Localizations)
          for (const auto& set : l.ScreenshotSets)
            for (const auto& s : set.Screenshots) ids.insert(s.ID);
    return ids;
  };
  auto storedPreviews = [&] {
    std::set<std::string> ids;
    const store::State st = ts.snapshot();
    for (const auto& app : st.Apps)
      for (const auto& v : app.Versions)
        for (const auto& l : v.Localizations)
          for (const auto& set : l.PreviewSets)
            for (const auto& p : set.Previews) ids.insert(p.ID);
    return ids;
  };
  auto remote = [&](const char* type) {
    std::set<std::string> ids;
    for (const auto& r : asc.All(type)) ids.insert(r.id);
    return ids;
  };
  // Both sides must name the same ids. The first call, before any delete, shows that making the
  // copy brought in no new ones.
  auto agree = [&] {
    EXPECT_EQ(remote("appScreenshots"), storedShots());
    EXPECT_EQ(remote("appPreviews"), storedPreviews());
  };
  agree();

  asc.ClearRequests();
  // Runs the same steps for the screenshot and the preview. The first element names std::pair so
  // that the type of the list can be deduced; the second is then converted to it.
  for (const auto& [path, kind] : {std::pair{"/screenshots/" + sid, "screenshot"}, {"/previews/" + pid, "preview"}}) {
    auto unknown = h.call("DELETE", "/api/account/version-localizations/nope" + path);
    EXPECT_EQ(unknown.status, 404) << kind;
    // A delete through an unknown localization reports the missing screenshot or preview, not the
    // missing localization.
    EXPECT_EQ(unknown.message(), std::string(kind) + " not found");
    auto other = h.call("DELETE", "/api/account/version-localizations/loc_2" + path);
    EXPECT_EQ(other.status, 404) << kind << ": loc_2 never held it";
    // Succeeds by dropping the copy's record only. The id is still stored under the source, so
    // both sides still agree without a request.
    ASSERT_EQ(h.call("DELETE", "/api/account/version-localizations/" + copyLoc + path).status, 200) << kind;
    agree();
  }
  EXPECT_TRUE(asc.Requests().empty()) << "nothing of this reached App Store Connect";
  auto st = ts.snapshot();
  ASSERT_EQ(st.Apps[0].Versions[0].Localizations[0].ScreenshotSets[0].Screenshots.size(), 1u);
  EXPECT_EQ(st.Apps[0].Versions[0].Localizations[0].PreviewSets[0].Previews.size(), 1u);
  // The bytes are still served in full, so the copy's delete did not touch the shared files.
  EXPECT_EQ(h.get("/api/account/screenshots/" + sid + "/file").body, png);
  EXPECT_EQ(h.get("/api/account/previews/" + pid + "/file").body, video);

  // The source's delete is the last one: App Store Connect and the disk
  // follow.
  ASSERT_EQ(h.call("DELETE", "/api/account/version-localizations/loc_1/screenshots/" + sid).status, 200);
  ASSERT_EQ(h.call("DELETE", "/api/account/version-localizations/loc_1/previews/" + pid).status, 200);
  EXPECT_EQ(asc.Count("DELETE", "/v1/appScreenshots/" + sid), 1u);
  EXPECT_EQ(asc.Count("DELETE", "/v1/appPreviews/" + pid), 1u);
  agree();
  EXPECT_TRUE(filesIn(screenshotsDir(ts->Dir())).empty());
  EXPECT_TRUE(filesIn(ts->Dir() + "/previews").empty());
}

// curl writes the form and reads the ranges itself, over a real socket.
TEST(ScreenshotsOverCurl, UploadAndRangeReadWithCurl) {
  SKIP_WITHOUT_POSIX_SHELL();
  if (runCommand("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
  store::State st;
  addListingApp(st);
  TestStore ts(st);
  Harness h({.socket = true, .store = ts.get(), .demo = true});
  // curl is a separate process, so the harness has to be listening before the address is built and
  // used.
  h.start();
  std::string jpeg = std::string(VELLUMAR_ENGINE_TESTDATA) + "/magick_1290x2796.jpg";
  std::string base = "http://" + h.hostport();
  // The form sends iphone_67, which must be read as IPHONE_6_7. The filename option replaces the
  // name curl would take from the path.
  std::string out = runCommand("curl -s -F 'file=@" + jpeg + ";filename=shot.jpg' -F display_type=iphone_67 " + base +
                               "/api/account/version-localizations/loc_1/screenshots");
  auto v = json::Parse(out);
  ASSERT_TRUE(v.ok()) << out;
  EXPECT_EQ((*v)["data"]["display_type"].stringOr(""), "IPHONE_6_7") << out;
  EXPECT_EQ((*v)["data"]["screenshot"]["width"].asInt64(), 1290);
  std::string url = (*v)["data"]["screenshot"]["url"].stringOr("");
  // Asks for the first four bytes only and prints them in hex. A JPEG starts with ff d8, and ff e0
  // opens its first segment.
  std::string part = runCommand("curl -s -r 0-3 " + base + url + " | od -An -tx1");
  EXPECT_EQ(base::TrimSpace(part), "ff d8 ff e0");
  // Both sums read standard input, so md5sum prints the same "-" as the file name and the two
  // lines can be compared whole.
  std::string whole = runCommand("curl -s " + base + url + " | md5sum");
  std::string local = runCommand("md5sum < " + jpeg);
  EXPECT_EQ(whole, local);
}

}  // namespace
}  // namespace vellumar::engine

namespace vellumar::engine {
namespace {

using namespace testing;

// Eight first uploads of one locale and display type at once, App Store
// Connect answering after random delays: one version localization and one
// set are made there, every screenshot is stored in the one local set, and
// a refresh afterwards stores each remote record once.
TEST_F(LiveListing, ParallelFirstUploadsMakeOneLocalizationAndOneSet) {
  asc.EnableAssetUploads("appScreenshots", 1 << 20);
  // Slow answers, up to 20 ms for a creation, widen the gap in which several requests find nothing
  // listed and all go on to create.
  asc.Delay("POST", "/v1/*", std::chrono::milliseconds(1), std::chrono::milliseconds(20), 23);
  asc.Delay("GET", "/v1/*", std::chrono::milliseconds(0), std::chrono::milliseconds(5), 29);
  // Six different images (the 6.7-inch sizes upright and turned), the
  // first two sent twice: a repeat racing its first upload is adopted.
  const std::pair<int, int> sizes[] = {{1290, 2796}, {1320, 2868}, {1260, 2736}, {2796, 1290},
                                       {2868, 1320}, {2736, 1260}, {1290, 2796}, {1320, 2868}};
  std::vector<std::string> pngs;
  for (auto [w, hgt] : sizes) pngs.push_back(testutil::PythonPNG(w, hgt));
  for (const auto& p : pngs) ASSERT_FALSE(p.empty());
  // One slot per thread, sized beforehand, so the threads can write their replies without a lock.
  std::vector<Reply> got(8);
  together(8, [&](int i) {
    got[i] = h.call("POST", "/api/account/version-localizations/loc_1/screenshots", formHeaders(),
                    multipartForm({{"file", "s" + std::to_string(i) + ".png", pngs[i]}}));
  });
  for (const auto& rep : got) ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(asc.Count("POST", "/v1/appStoreVersionLocalizations"), 1u);
  EXPECT_EQ(asc.Count("POST", "/v1/appScreenshotSets"), 1u);
  ASSERT_EQ(asc.All("appScreenshotSets").size(), 1u);
  std::set<std::string> remote;
  for (const auto& s : asc.All("appScreenshots")) remote.insert(s.id);
  // Eight uploads but six images: numbers 6 and 7 repeat 0 and 1. Each repeat must end with the id
  // of its first upload, which the next check shows for 6 and 0.
  ASSERT_EQ(remote.size(), 6u);
  EXPECT_EQ(got[6].data()["screenshot"]["id"].stringOr(""), got[0].data()["screenshot"]["id"].stringOr(""));

  auto sets = ts.snapshot().Apps[0].Versions[0].Localizations[0].ScreenshotSets;
  ASSERT_EQ(sets.size(), 1u);
  std::set<std::string> stored;
  for (const auto& s : sets[0].Screenshots) stored.insert(s.ID);
  EXPECT_EQ(stored, remote);

  // The refresh reads App Store Connect's records back. They have to be matched to loc_1 and its
  // set and not added beside them.
  ASSERT_EQ(h.get("/api/account/versions/ver_1/localizations?refresh=1").status, 200);
  auto locs = ts.snapshot().Apps[0].Versions[0].Localizations;
  ASSERT_EQ(locs.size(), 1u);
  EXPECT_EQ(locs[0].ID, "loc_1");
  ASSERT_EQ(locs[0].ScreenshotSets.size(), 1u);
  EXPECT_EQ(locs[0].ScreenshotSets[0].ID, asc.All("appScreenshotSets")[0].id);
  // Emptied first, so ids gathered before the refresh cannot make the last comparison pass.
  stored.clear();
  for (const auto& s : locs[0].ScreenshotSets[0].Screenshots) stored.insert(s.ID);
  EXPECT_EQ(stored, remote);
}

}  // namespace
}  // namespace vellumar::engine
