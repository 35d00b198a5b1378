/*
 * Exercises previews from upload to ordering: table tests call the validators directly, while the
 * rest send HTTP requests through a harness and compare the reply with the stored state and the
 * files in the previews folder. The Previews and Order fixtures run in demo mode, where no remote
 * call is made. The live fixtures put a fake App Store Connect, asc, behind the engine; its
 * failures, fixed replies and resources must be set up before the request that is to meet them.
 * One test talks over a raw socket, because it needs a request that is never finished.
 */
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "engine/apps/app_services.h"
#include "engine/apps/listing_testutil.h"
#include "engine/media/media_order.h"
#include "engine/media/previews.h"

namespace vellumar::engine {
namespace {

using namespace testing;

// Read in binary mode so that the bytes compare equal to what is served later. A missing fixture
// gives an empty string rather than an error.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(VELLUMAR_ENGINE_TESTDATA) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The display_type part is left out when type is empty, which takes the upload through the default
// display type.
std::vector<formPart> videoForm(const std::string& name, const std::string& bytes, const std::string& type = "") {
  std::vector<formPart> parts{{"file", name, bytes}};
  if (!type.empty()) parts.push_back({"display_type", "", type});
  return parts;
}

// Each row either names the expected refusal or the expected outcome. Rows with two faults pin the
// order of the tests: clip.txt with size 0 must be refused for its extension, not for being empty.
TEST(PreviewMeta, MimeAndTimeCodeTables) {
  struct {
    const char* name;
    const char* type;
    const char* display;
    const char* code;
    int64_t size;
    // Rows that expect an error stop after err; the strings left out are empty and are not looked
    // at.
    std::string err, mime, ext, wantDisplay;
  } cases[] = {
      {"clip.MOV", "video/mp4", "", "", 10, "", "video/mp4", ".mov", "IPHONE_6_7"},
      {"clip.mp4", "video/quicktime", "AUTO", "", 10, "", "video/quicktime", ".mp4", "IPHONE_6_7"},
      {"clip.mp4", "video/mp4; codecs=avc1", "iphone_61", "", 10, "", "video/mp4", ".mp4", "IPHONE_6_1"},
      {"clip.m4v", "application/octet-stream", "", "", 10, "", "video/mp4", ".m4v", "IPHONE_6_7"},
      {"clip.webm", "", "", "", 10, "app preview videos must be .mp4, .mov, or .m4v"},
      {"clip.mp4", " Text/Plain ", "", "", 10,
       R"(unsupported preview video MIME type "text/plain" (expected video/mp4 or video/quicktime))"},
      {"clip.mp4", "", "", "", 0, "preview video file is empty"},
      {"clip.txt", "", "", "", 0, "app preview videos must be .mp4, .mov, or .m4v"},
      {"clip.mp4", "", "", "", 101, "preview video exceeds maximum allowed size (0 MB)"},
      {"clip.mp4", "", " nope ", "", 10, R"(unsupported preview display_type " nope ")"},
      {"clip.mp4", "", "watch_ultra", "", 10, R"(display_type "watch_ultra" takes no preview videos)"},
      {"a/b.c/clip", "", "", "", 10, "app preview videos must be .mp4, .mov, or .m4v"},
  };
  for (const auto& c : cases) {
    // The limit is 100 for all rows, so the row with 101 bytes is one over. Its message says 0 MB
    // because 100 / 1048576 is 0 in whole numbers.
    auto m = validatePreviewUploadMeta(c.name, c.type, c.display, c.code, c.size, 100);
    if (!c.err.empty()) {
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_EQ(m.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().message();
    EXPECT_EQ(m->mimeType, c.mime) << c.name;
    EXPECT_EQ(m->ext, c.ext) << c.name;
    EXPECT_EQ(m->displayType, c.wantDisplay) << c.name;
  }
  // A limit of 0 switches the size test off, leaving the time code as the one thing under test. "
  // 00:05 " passes because it is trimmed before the pattern is tried, and "5:00" shows that the
  // first group may have a single digit.
  for (std::string code : {"5:00", "00:05", "00:00:05:00", " 00:05 "})
    EXPECT_TRUE(validatePreviewUploadMeta("c.mp4", "", "", code, 1, 0).ok()) << code;
  // Refused in turn for a fifth group, a one-digit second group, a three-digit first group, digits
  // outside ASCII and a letter.
  for (std::string code : {"00:00:05:00:00", "1:2", "005:00", "٠٥:٠٠", "5:0a"}) {
    auto m = validatePreviewUploadMeta("c.mp4", "", "", code, 1, 0);
    ASSERT_FALSE(m.ok()) << code;
    EXPECT_EQ(m.error().message(), "preview_frame_time_code must match HH:MM:SS:FF or MM:SS (e.g. 00:00:05:00)");
  }
}

// Walks the edges of the range: 524287999 is the largest setting taken as it is, 600 MiB is cut to
// 500 MiB, and 0 and -5 fall back to 500 MiB.
TEST(PreviewMeta, LimitArithmetic) {
  struct {
    int64_t max, want;
  } cases[] = {{kDefaultUploadMax, 524288000},        {100 << 20, 100 << 20}, {0, 524288000},
               {int64_t(600) << 20, 524288000},        {524287999, 524287999}, {524288000, 524288000},
               {-5, 524288000}};
  for (const auto& c : cases) EXPECT_EQ(previewUploadLimit(c.max), c.want) << c.max;
}

// Demo-mode engine over a store with one listed app, whose first localization is loc_1.
class Previews : public ::testing::Test {
 protected:
  Previews() : ts(initial()), h({.store = ts.get(), .demo = true}) {}
  // Static because it runs in the constructor's initializer list, before any member exists.
  static store::State initial() {
    store::State st;
    addListingApp(st);
    return st;
  }
  // loc can be set to an id that does not exist, to reach the refusal for an unknown localization.
  Reply upload(const std::vector<formPart>& parts, const std::string& loc = "loc_1") {
    return h.call("POST", "/api/account/version-localizations/" + loc + "/previews", formHeaders(), multipartForm(parts));
  }
  std::string dir() const { return ts->Dir() + "/previews"; }
  // Must stay declared before h: members are built in this order and destroyed in reverse, so the
  // store outlives the harness that holds a pointer to it.
  TestStore ts;
  Harness h;
};

// One life of two previews: upload, a second upload into the same set, listing, serving, and
// deletion of both. Later steps depend on the ids and files of the earlier ones.
TEST_F(Previews, DemoUploadStoresTheFileAndJoinsTheSet) {
  std::string video = fixture("media/ffmpeg_886x1920.mp4");
  ASSERT_FALSE(video.empty());
  // The name carries a folder and an upper-case extension: the folder must be dropped from
  // file_name, and the stored file must end in ".mp4".
  auto first = upload(videoForm("dir/Clip.MP4", video));
  ASSERT_EQ(first.status, 200) << first.body;
  auto p = first.data()["preview"];
  std::string id = p["id"].stringOr("");
  EXPECT_TRUE(base::HasPrefix(id, "prev_")) << id;
  EXPECT_EQ(p["file_name"].stringOr(""), "Clip.MP4");
  EXPECT_EQ(p["url"].stringOr(""), "/api/account/previews/" + id + "/file");
  EXPECT_EQ(p["size"].asInt64(), int64_t(video.size()));
  EXPECT_TRUE(p.find("width") == nullptr);
  EXPECT_EQ(first.data()["display_type"].stringOr(""), "IPHONE_6_7");
  EXPECT_EQ(first.data()["mime_type"].stringOr(""), "video/mp4");
  // Comparing the whole folder also proves that the upload left no spooled part beside the final
  // file.
  EXPECT_EQ(filesIn(dir()), std::vector<std::string>{id + ".mp4"});
  struct stat sb {};
  ASSERT_EQ(::stat((dir() + "/" + id + ".mp4").c_str(), &sb), 0);
#ifndef _WIN32  // Windows has no such modes; the folder's ACL stands in for them
  // Owner may read and write, nobody else; the mask drops the file type bits that st_mode carries
  // as well.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
#endif

  // Has no display_type either, so it falls to IPHONE_6_7 like the first upload and must join that
  // set instead of making a second one.
  auto second = upload({{"file", "b.mov", fixture("media/ffmpeg_faststart_1920x886.mov")},
                        {"preview_frame_time_code", "", "00:01"}},
                       "loc_1");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.data()["set"]["id"], first.data()["set"]["id"]);
  EXPECT_EQ(second.data()["set"]["previews"].asArray()->size(), 2u);
  EXPECT_EQ(second.data()["preview_frame_time_code"].stringOr(""), "00:01");

  auto sets = h.get("/api/account/version-localizations/loc_1/preview-sets");
  ASSERT_EQ(sets.status, 200);
  EXPECT_EQ(sets.data()["preview_sets"].asArray()->size(), 1u);
  EXPECT_EQ(sets.data()["display_types"].asArray()->size(), 8u);
  EXPECT_EQ(h.get("/api/account/version-localizations/nope/preview-sets").message(), "localization not found");

  auto file = h.get("/api/account/previews/" + id + "/file");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, video);
  // An MP4 file opens with a four-byte box size followed by the box type, so bytes 4 to 7 of this
  // video read "ftyp". That shows the range was cut at the right offset.
  auto range = h.call("GET", "/api/account/previews/" + id + "/file", {{"Range", "bytes=4-7"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "ftyp");
  // Encoded slashes, wildcards and an unknown id must all end in the same 404. "prev_*" would
  // match the file stored above if the id were read as a pattern.
  for (const std::string& bad : std::vector<std::string>{"..%2Fstate.json", "a%2F" + id, "prev_*", "prev_%3F", "nope"}) {
    auto rep = h.get("/api/account/previews/" + bad + "/file");
    EXPECT_EQ(rep.status, 404) << bad;
  }
  // Dot segments are refused before any route sees them.
  EXPECT_EQ(h.get("/api/account/previews/%2e%2e/file").status, 400);

  auto del = h.call("DELETE", "/api/account/version-localizations/loc_1/previews/" + id);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.data()["deleted"].stringOr(""), id);
  // The second upload's file is the one that remains.
  EXPECT_EQ(filesIn(dir()).size(), 1u);
  // The record is gone, so a repeated deletion is refused and not reported as done again.
  EXPECT_EQ(h.call("DELETE", "/api/account/version-localizations/loc_1/previews/" + id).message(), "preview not found");
  std::string id2 = second.data()["preview"]["id"].stringOr("");
  ASSERT_EQ(h.call("DELETE", "/api/account/version-localizations/loc_1/previews/" + id2).status, 200);
  auto st = ts.snapshot();
  ASSERT_EQ(st.Apps[0].Versions[0].Localizations[0].PreviewSets.size(), 1u) << "an emptied set stays";
  EXPECT_TRUE(st.Apps[0].Versions[0].Localizations[0].PreviewSets[0].Previews.empty());
}

// Checks that each refusal, early or late, leaves the folder with nothing but the one accepted
// file.
TEST_F(Previews, RefusalsLeaveNoFile) {
  h.eng->UploadMax = 1000;
  // Exactly at the limit of 1000 bytes, which must still pass; the first case below adds a single
  // byte.
  std::string exact(1000, 'v');
  auto ok = upload(videoForm("a.mp4", exact));
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string okID = ok.data()["preview"]["id"].stringOr("");
  struct {
    const char* name;
    std::vector<formPart> parts;
    std::string loc;
    int status;
    std::string message;
  } cases[] = {
      {"one byte over", videoForm("a.mp4", exact + "v"), "loc_1", 400, "preview video exceeds maximum allowed size (0 MB)"},
      {"no file", {{"display_type", "", "auto"}}, "loc_1", 400, "file field is required"},
      {"webm", videoForm("a.webm", "x"), "loc_1", 400, "app preview videos must be .mp4, .mov, or .m4v"},
      {"bad display", videoForm("a.mp4", "x", "IPHONE_99"), "loc_1", 400, R"(unsupported preview display_type "IPHONE_99")"},
      {"unknown localization", videoForm("a.mp4", "x"), "nope", 404, "localization not found"},
  };
  for (const auto& c : cases) {
    auto rep = upload(c.parts, c.loc);
    EXPECT_EQ(rep.status, c.status) << c.name << ": " << rep.body;
    EXPECT_EQ(rep.message(), c.message) << c.name;
  }
  // The unknown localization is the telling case: in demo mode it is noticed only inside Mutate,
  // after the file was moved to its final name, so the upload has to remove that file again.
  EXPECT_EQ(filesIn(dir()), std::vector<std::string>{okID + ".mp4"});
  // The file alone is 10485760 bytes, more than the 1000 + 8388608 that the whole body may have.
  // The status is checked but not the text.
  auto body = h.call("POST", "/api/account/version-localizations/loc_1/previews", formHeaders(),
                     multipartForm(videoForm("a.mp4", std::string(2 * 1048576 + 8388608, 'v'))));
  EXPECT_EQ(body.status, 400) << "the body cap stops an over-long request";
  EXPECT_EQ(filesIn(dir()), std::vector<std::string>{okID + ".mp4"});
}

// --- live -----------------------------------------------------------------------

// An upload still arriving when the engine stops (a SIGTERM's way out)
// would leave its spooled part in the data folder until the next start:
// the stop removes it once no new request can come in.
TEST(PreviewSpool, StopRemovesThePartOfAnUploadStillArriving) {
  store::State st;
  addListingApp(st);
  TestStore ts(std::move(st));
  // Uses a real socket, since a harness call sends its request whole and could not leave one
  // hanging halfway.
  Harness h({.socket = true, .store = ts.get(), .demo = true});
  h.start();
  const std::string dir = ts->Dir() + "/previews";
  // Part headers and 64 KiB of video without the closing boundary, so the file part is still open
  // when the data ends.
  std::string head = std::string("--") + kListingBoundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.mp4\"\r\n"
                     "Content-Type: video/mp4\r\n\r\n" + std::string(64 * 1024, 'v');
  net::testing::RawConn c(h.port());
  ASSERT_TRUE(c.connected());
  // Content-Length promises 10000000 bytes, far more than is sent, which keeps the handler waiting
  // for the rest.
  ASSERT_TRUE(c.send("POST /api/account/version-localizations/loc_1/previews HTTP/1.1\r\nHost: " + h.hostport() +
                     "\r\nContent-Type: multipart/form-data; boundary=" + kListingBoundary +
                     "\r\nContent-Length: 10000000\r\n\r\n" + head));
  // Spooled parts are told from finished previews by the start of their name.
  auto spooled = [&] {
    for (const auto& name : filesIn(dir))
      if (base::HasPrefix(name, ".spool-")) return true;
    return false;
  };
  // The part appears at a moment the test cannot know, so it is polled for; 20 seconds is only the
  // bound after which the test gives up.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!spooled() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Must hold before the stop, or the last expectation would pass without a part ever having been
  // there.
  ASSERT_TRUE(spooled()) << "the upload never reached the data folder";
  (void)h.eng->Stop(base::Context::Background().WithTimeout(std::chrono::milliseconds(200)));
#ifdef _WIN32
  // Windows removes no file that the request still arriving holds open: the
  // part goes at the next start, as any other leftover.
  GTEST_SKIP() << "the part stays until the next start on Windows";
#endif
  // Asked while the client's connection is still open, so it is the stop and not a hang-up that
  // must have removed the part.
  EXPECT_FALSE(spooled()) << "the stop left the spooled part behind";
}

// Live listing fixture whose fake also accepts asset uploads for appPreviews, which the upload
// tests below need.
class LivePreviews : public LiveListing {
 protected:
  LivePreviews() { asc.EnableAssetUploads("appPreviews", 4096); }
};

// Follows one upload to the fake and back: the set made there, the reservation, the bytes, the
// commit and the local file. A second upload then fails remotely and must change nothing in the
// folder.
TEST_F(LivePreviews, UploadMakesLocalizationAndSetAndStreamsTheFile) {
  std::string video = fixture("media/ffmpeg_audio_first_886x1920.mp4");
  auto rep = h.call("POST", "/api/account/version-localizations/loc_1/previews", formHeaders(),
                    multipartForm({{"file", "c.mp4", video}, {"display_type", "", "iphone_65"},
                                   {"preview_frame_time_code", "", "00:00:01:00"}}));
  ASSERT_EQ(rep.status, 200) << rep.body;
  std::string id = rep.data()["preview"]["id"].stringOr("");
  // In live mode the preview goes by App Store Connect's id; "prev_" would mean that the local one
  // was kept.
  EXPECT_FALSE(base::HasPrefix(id, "prev_")) << id;
  auto sets = asc.All("appPreviewSets");
  ASSERT_EQ(sets.size(), 1u);
  // The form's "iphone_65" must arrive in App Store Connect's own spelling.
  EXPECT_EQ(sets[0].attributes["previewType"].stringOr(""), "IPHONE_65");
  ASSERT_EQ(asc.Count("POST", "/v1/appPreviews"), 1u);
  // The time code is expected in the commit, the PATCH that follows the upload of the bytes.
  auto commit = asc.Requests("PATCH", "/v1/appPreviews/" + id);
  ASSERT_EQ(commit.size(), 1u);
  EXPECT_TRUE(base::Contains(commit[0].body, "00:00:01:00")) << commit[0].body;
  EXPECT_EQ(asc.Uploaded(id), video);
  EXPECT_EQ(filesIn(ts->Dir() + "/previews"), std::vector<std::string>{id + ".mp4"});

  // A remote failure leaves neither file nor record.
  asc.Fail("POST", "/v1/appPreviews", 500, "", 1);
  // Carries no display_type, so it is meant for IPHONE_6_7 and not for the IPHONE_65 set that
  // already holds this video, where it could be adopted without a new reservation.
  auto failed = h.call("POST", "/api/account/version-localizations/loc_1/previews", formHeaders(),
                       multipartForm({{"file", "c.mp4", video}}));
  EXPECT_GE(failed.status, 400);
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 上传预览视频失败：")) << failed.body;
  // The one file is that of the first upload.
  EXPECT_EQ(filesIn(ts->Dir() + "/previews").size(), 1u);
}

// A preview whose bytes or commit App Store Connect refuses after it
// reserved the preview takes the reservation away again: the set there
// holds nothing the store does not, and a retry adds one preview.
TEST_F(LivePreviews, FailedRemoteUploadLeavesNoReservation) {
  std::string video = fixture("media/ffmpeg_audio_first_886x1920.mp4");
  auto upload = [&] {
    return h.call("POST", "/api/account/version-localizations/loc_1/previews", formHeaders(),
                  multipartForm({{"file", "c.mp4", video}}));
  };
  // Adds up previews over all sets and does not count sets, since an empty set may stay behind
  // after a failed upload.
  auto storedPreviews = [&] {
    auto st = ts.snapshot();
    size_t n = 0;
    for (const auto& set : st.Apps[0].Versions[0].Localizations[0].PreviewSets) n += set.Previews.size();
    return n;
  };
  const struct {
    std::string name;
    std::function<void()> arm;
  } failures[] = {
      {"commit refused", [&] { asc.Fail("PATCH", "/v1/appPreviews/*", 500); }},
      {"bytes refused",
       [&] {
         // Shared and atomic because the callback lives on after this function has returned and
         // may be called from the fake's own threads. The first chunk gets a 500, the ones after
         // it a 0.
         auto chunks = std::make_shared<std::atomic<int>>(0);
         asc.ChunkStatus = [chunks](int, int) { return (*chunks)++ == 0 ? 500 : 0; };
       }},
  };
  size_t deletes = 0;
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    f.arm();
    auto rep = upload();
    // Cleared after each round so that a later upload, the final retry included, does not meet it.
    asc.ChunkStatus = nullptr;
    EXPECT_EQ(rep.status, 502) << rep.body;
    EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 上传预览视频失败：")) << rep.body;
    // The fake counts over its whole life, so the expected number grows by one with each failure:
    // 1 after the first, 2 after the second.
    EXPECT_EQ(asc.Count("DELETE", "/v1/appPreviews/*"), ++deletes);
    EXPECT_TRUE(asc.All("appPreviews").empty()) << "no reservation is left in the set";
    EXPECT_EQ(storedPreviews(), 0u);
    EXPECT_TRUE(filesIn(ts->Dir() + "/previews").empty());
  }
  // Nothing is left in the set to adopt, so the retry must add exactly one preview, and its remote
  // id must be the one in the reply.
  auto retry = upload();
  ASSERT_EQ(retry.status, 200) << retry.body;
  ASSERT_EQ(asc.All("appPreviews").size(), 1u);
  EXPECT_EQ(asc.All("appPreviews")[0].id, retry.data()["preview"]["id"].stringOr(""));
  EXPECT_EQ(storedPreviews(), 1u);
}

// The fake hands out ids that contain separators or parent steps. An upload must then fail without
// writing a file, inside the previews folder or beside it.
TEST_F(LivePreviews, RemoteIDsThatWouldLeaveTheFolderAreRefused) {
  for (std::string bad : {"../escape", "a/b", "..", "a\\b"}) {
    // The commit must answer with the same bad id as the reservation, or the upload would fail for
    // another reason than the one under test.
    asc.On("PATCH", "/v1/appPreviews/*", [bad](const fakes::RecordedRequest&) {
      return fakes::FakeReply::JSON(200, fakes::SingleReply(fakes::ResourceJSON("appPreviews", bad)));
    });
    // One upload operation of 5 bytes, the length of the "video" sent below, addressed to the fake
    // itself.
    std::string ops = R"({"uploadOperations":[{"method":"PUT","url":")" + asc.BaseURL() +
                      R"(/upload/x/1","length":5,"offset":0,"requestHeaders":[]}]})";
    asc.On("POST", "/v1/appPreviews", [bad, ops](const fakes::RecordedRequest&) {
      return fakes::FakeReply::JSON(201, fakes::SingleReply(fakes::ResourceJSON("appPreviews", bad, ops)));
    });
    auto rep = h.call("POST", "/api/account/version-localizations/loc_1/previews", formHeaders(),
                      multipartForm({{"file", "c.mp4", "video"}}));
    EXPECT_GE(rep.status, 400) << bad << ": " << rep.body;
    // ".." cannot even be committed at the fake (the address collapses);
    // the others come back as ids and are refused here.
    if (bad != "..") EXPECT_TRUE(base::Contains(rep.message(), "preview id")) << bad << ": " << rep.body;
    EXPECT_TRUE(filesIn(ts->Dir() + "/previews").empty()) << bad;
    // The path that "../escape" would lead to: one step up from previews is the data folder.
    EXPECT_FALSE(base::FileExists(ts->Dir() + "/escape.mp4"));
  }
  // The set App Store Connect made is stored as it holds it, with no
  // preview in it.
  const auto sets = ts.snapshot().Apps[0].Versions[0].Localizations[0].PreviewSets;
  EXPECT_EQ(sets.size(), asc.All("appPreviewSets").size());
  // The stored sets must carry the ids of the fake's sets and stay empty, as no preview was
  // accepted.
  for (const auto& set : sets) {
    EXPECT_TRUE(set.Previews.empty()) << set.ID;
    EXPECT_TRUE(asc.Find("appPreviewSets", set.ID)) << set.ID;
  }
}

// In live mode even an id with the local "prev_" form is sent to App Store Connect for deletion,
// and the record is dropped only after that has worked.
TEST_F(LivePreviews, DeleteSendsEveryIDAndKeepsStateOnARemoteFailure) {
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    // Written straight into the state, without an upload, so there is no stored file and the fake
    // knows no such preview.
    model::Screenshot p;
    p.ID = "prev_local";
    st.Apps[0].Versions[0].Localizations[0].PreviewSets.push_back(model::PreviewSet{"pset_1", "IPHONE_6_7", {p}});
    return base::Error();
  }));
  asc.Fail("DELETE", "/v1/appPreviews/prev_local", 500, "", 1);
  auto failed = h.call("DELETE", "/api/account/version-localizations/loc_1/previews/prev_local");
  EXPECT_TRUE(base::HasPrefix(failed.message(), "App Store Connect 删除预览视频失败：")) << failed.body;
  // The refused deletion must leave the record, or the second attempt below would find nothing to
  // delete.
  EXPECT_EQ(ts.snapshot().Apps[0].Versions[0].Localizations[0].PreviewSets[0].Previews.size(), 1u);
  // A fixed 204 stands for success, since the fake holds no preview of that id to delete.
  asc.On("DELETE", "/v1/appPreviews/prev_local", [](const fakes::RecordedRequest&) { return fakes::FakeReply::Status(204); });
  auto ok = h.call("DELETE", "/api/account/version-localizations/loc_1/previews/prev_local");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// Pulls the preview sets of a version with nine localizations, eight of which have a remote
// partner, and checks how many listings run at once and what replaces what.
TEST_F(LiveListing, PreviewPullListsAtMostSixAtOnceAndReplacesPairedSets) {
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    auto& locs = st.Apps[0].Versions[0].Localizations;
    locs.clear();
    const char* locales[] = {"en-US", "de-DE", "fr-FR", "ja", "ko", "it", "es-ES", "nl-NL"};
    for (int i = 0; i < 8; i++) {
      // The first locale is stored as "EN-us" while the remote one is "en-US": pairing must ignore
      // case.
      model::Localization l = storedLocalization("loc_" + std::to_string(i), i == 0 ? "EN-us" : locales[i]);
      l.PreviewSets.push_back(model::PreviewSet{"pset_old", "IPHONE_6_7", {}});
      locs.push_back(l);
    }
    // Has no partner among the remote localizations, so its set must come through untouched.
    locs.push_back(storedLocalization("loc_unpaired", "pt-BR"));
    locs.back().PreviewSets.push_back(model::PreviewSet{"pset_keep", "IPHONE_6_7", {}});
    // Same id as the remote preview and with a local address, to show that the pull keeps the
    // address while it replaces the rest.
    model::Screenshot mine;
    mine.ID = "pv1";
    mine.URL = "/api/account/previews/pv1/file";
    locs[0].PreviewSets[0].Previews.push_back(mine);
    return base::Error();
  }));
  const char* locales[] = {"en-US", "de-DE", "fr-FR", "ja", "ko", "it", "es-ES", "nl-NL"};
  for (int i = 0; i < 8; i++)
    asc.Put("appStoreVersionLocalizations", "rl" + std::to_string(i), {{"locale", locales[i]}},
            {{"appStoreVersion", fakes::FakeASC::To("appStoreVersions", "asv1")}});
  // Answers for rl0 with one set and for the other localizations with an empty list; any other
  // path under this prefix is a 404.
  asc.On("GET", "/v1/appStoreVersionLocalizations/*", [](const fakes::RecordedRequest& r) {
    if (!base::Contains(r.path, "/appPreviewSets")) return fakes::FakeReply::Status(404);
    if (!base::Contains(r.path, "/rl0/"))
      return fakes::FakeReply::JSON(200, fakes::ListReply({}));
    // The set names two previews, but just pv1 is sent along in the included part of the reply.
    std::string set = R"({"type":"appPreviewSets","id":"ps1","attributes":{"previewType":"IPHONE_67"},)"
                      R"("relationships":{"appPreviews":{"data":[{"type":"appPreviews","id":"pv1"},{"type":"appPreviews","id":"pv_missing"}]}}})";
    // The fractional size is deliberate: 12.7 must be stored as 12. No fileName is given either.
    std::string pv = fakes::ResourceJSON("appPreviews", "pv1", R"({"assetDeliveryState":{"state":"FAILED"},"fileSize":12.7})");
    return fakes::FakeReply::JSON(200, fakes::ListReply({set}, "", {pv}));
  });
  // Eight listings are due, two more than may run together, so a pull without a bound could go
  // past the six expected here.
  asc.GateAPI("GET", "/v1/appStoreVersionLocalizations/*", 6, std::chrono::milliseconds(2000));
  syncVersionPreviewsRemote(*h.eng, base::Context::Background(), "ver_1");
  EXPECT_EQ(asc.MaxInFlight("GET", "/v1/appStoreVersionLocalizations/*"), 6);
  // One listing for each paired localization and none for the unpaired one.
  size_t listings = 0;
  for (const auto& r : asc.Requests())
    if (base::Contains(r.path, "/appPreviewSets")) listings++;
  EXPECT_EQ(listings, 8u);
  auto st = ts.snapshot();
  const auto& locs = st.Apps[0].Versions[0].Localizations;
  ASSERT_EQ(locs[0].PreviewSets.size(), 1u);
  EXPECT_EQ(locs[0].PreviewSets[0].ID, "ps1");
  // The remote "IPHONE_67" is stored in the local normal form.
  EXPECT_EQ(locs[0].PreviewSets[0].DisplayType, "IPHONE_6_7");
  ASSERT_EQ(locs[0].PreviewSets[0].Previews.size(), 1u) << "a preview missing from included is left out";
  const auto& pv = locs[0].PreviewSets[0].Previews[0];
  // Made from the id, since neither the remote reply nor the old record has a file name.
  EXPECT_EQ(pv.FileName, "pv1.mp4");
  EXPECT_EQ(pv.State, "FAILED");
  EXPECT_EQ(pv.Size, 12);
  EXPECT_EQ(pv.URL, "/api/account/previews/pv1/file") << "the stored file's address stays";
  EXPECT_TRUE(locs[1].PreviewSets.empty()) << "no remote sets: none locally";
  ASSERT_EQ(locs[8].PreviewSets.size(), 1u) << "unpaired localization kept its sets";
  EXPECT_EQ(locs[8].PreviewSets[0].ID, "pset_keep");
}

// --- order ------------------------------------------------------------------------

std::vector<model::Screenshot> items(std::initializer_list<const char*> ids) {
  std::vector<model::Screenshot> out;
  for (auto id : ids) {
    // Order tests go by ids alone, so the other fields stay empty.
    model::Screenshot s;
    s.ID = id;
    out.push_back(s);
  }
  return out;
}

// The count is compared first, then the ids are checked one by one and the first fault is
// reported. That is why A, A, X complains of the duplicate while X, A, A complains of the unknown
// id.
TEST(ReorderIDs, MessagesInListOrder) {
  auto three = items({"A", "B", "C"});
  struct {
    std::vector<std::string> ids;
    const char* kind;
    std::string err;
  } cases[] = {
      {{}, "screenshot", "screenshot_ids is required"},
      {{"A", "B"}, "screenshot", "screenshot_ids count (2) must match existing screenshot count (3)"},
      {{"A", "A", "X"}, "preview", R"(duplicate id "A" in preview_ids)"},
      {{"A", " ", "X"}, "preview", "preview_ids must not contain empty id"},
      {{"X", "A", "A"}, "preview", R"(unknown preview id "X")"},
      {{"A\"", "B", "C"}, "screenshot", R"(unknown screenshot id "A\"")"},
  };
  for (const auto& c : cases) {
    auto r = validateReorderIDs(c.ids, three, c.kind);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.err);
  }
  // " C " is matched after trimming, and the result holds the stored records in the new order.
  auto ok = validateReorderIDs({" C ", "A", "B"}, three, "screenshot");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)[0].ID, "C");
}

class Order : public Previews {
 protected:
  // With one screenshot set a request may leave the choice of set out; a second one makes it
  // necessary. The preview set is the same in both cases. Returns void because ASSERT macros need
  // that.
  void seed(int sets) {
    ASSERT_FALSE(ts->Mutate([&](store::State& st) {
      auto& l = st.Apps[0].Versions[0].Localizations[0];
      l.ScreenshotSets.push_back(model::ScreenshotSet{"set_a", "IPHONE_6_7", items({"s1", "s2", "s3"})});
      if (sets > 1) l.ScreenshotSets.push_back(model::ScreenshotSet{"set_b", "IPHONE_6_5", items({"t1", "t2"})});
      l.PreviewSets.push_back(model::PreviewSet{"pset_a", "IPHONE_6_7", items({"A", "B", "C"})});
      return base::Error();
    }));
  }
  Reply reorder(const std::string& method, const std::string& what, const std::string& body) {
    return h.send(method, "/api/account/version-localizations/loc_1/" + what + "/reorder", body);
  }
};

TEST_F(Order, DemoReorderChoosesTheSetAndAppliesTheOrder) {
  seed(1);
  // Names no set, which is enough while there is just one, and has blanks around s1 that must not
  // count.
  auto one = reorder("PUT", "screenshots", R"({"screenshot_ids":["s3"," s1 ","s2"]})");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.data()["screenshots"].asArray()->at(0)["id"].stringOr(""), "s3");
  EXPECT_EQ(ts.snapshot().Apps[0].Versions[0].Localizations[0].ScreenshotSets[0].Screenshots[1].ID, "s1");
  // Both methods lead to the same handler. The display type is written differently from the stored
  // IPHONE_6_7 and must still find it.
  for (std::string m : {"POST", "PUT"}) {
    auto p = reorder(m, "previews", R"({"display_type":"iphone_67","preview_ids":["B","C","A"]})");
    ASSERT_EQ(p.status, 200) << m << p.body;
    EXPECT_EQ(p.data()["previews"].asArray()->at(0)["id"].stringOr(""), "B");
  }
}

TEST_F(Order, RefusalsAnswerThePartTexts) {
  // Two sets are needed for the cases about choosing. In "set id wins by order" set_id names set_b
  // with 2 items and display_type names set_a with 3; the answer counts 3, so the first set in the
  // list that fits either one is taken.
  seed(2);
  struct {
    const char* name;
    std::string what, loc, body;
    int status;
    std::string message;
  } cases[] = {
      {"two sets, no choice", "screenshots", "loc_1", R"({"screenshot_ids":["s1"]})", 400, "display_type is required"},
      {"unknown display type", "screenshots", "loc_1", R"({"display_type":"DESKTOP","screenshot_ids":["s1"]})", 404,
       "screenshot set not found"},
      {"count", "screenshots", "loc_1", R"({"display_type":"APP_IPHONE_67","screenshot_ids":["s1","s2"]})", 400,
       "screenshot_ids count (2) must match existing screenshot count (3)"},
      {"set id wins by order", "screenshots", "loc_1", R"({"set_id":"set_b","display_type":"IPHONE_6_7","screenshot_ids":["t1","t2"]})",
       400, "screenshot_ids count (2) must match existing screenshot count (3)"},
      {"duplicate", "previews", "loc_1", R"({"preview_ids":["A","A","X"]})", 400, R"(duplicate id "A" in preview_ids)"},
      {"no localization", "previews", "nope", R"({"preview_ids":["A"]})", 404, "localization not found"},
      {"not json", "previews", "loc_1", R"({"preview_ids":"A"})", 400, ""},
  };
  for (const auto& c : cases) {
    auto rep = h.send("PUT", "/api/account/version-localizations/" + c.loc + "/" + c.what + "/reorder", c.body);
    EXPECT_EQ(rep.status, c.status) << c.name << ": " << rep.body;
    // An empty message means that the text is left open and the status alone is checked.
    if (!c.message.empty()) EXPECT_EQ(rep.message(), c.message) << c.name;
  }
}

class LiveOrder : public LiveListing {};

// The local set ids mean nothing to the fake, so a reorder has to find the remote set through
// version, locale and display type. The steps build on each other: no remote localization, success
// for both kinds, then a refusal.
TEST_F(LiveOrder, LocalIDsAreResolvedByLocaleAndDisplayTypeAtTheFake) {
  ASSERT_FALSE(ts->Mutate([](store::State& st) {
    auto& l = st.Apps[0].Versions[0].Localizations[0];
    l.ScreenshotSets.push_back(model::ScreenshotSet{"set_a", "IPHONE_6_7", items({"s1", "s2"})});
    l.PreviewSets.push_back(model::PreviewSet{"pset_a", "IPHONE_6_7", items({"A", "B"})});
    return base::Error();
  }));
  // No remote localization yet: the locale is named.
  auto missing = h.send("PUT", "/api/account/version-localizations/loc_1/screenshots/reorder",
                        R"({"screenshot_ids":["s2","s1"]})");
  // The fake has no localization for the version yet, so the search ends at the first step and the
  // reply must name the locale.
  EXPECT_EQ(missing.status, 502) << missing.body;
  EXPECT_TRUE(base::Contains(missing.message(), "App Store Connect 未找到语言 en-US")) << missing.body;
  EXPECT_TRUE(base::HasPrefix(missing.message(), "App Store Connect 调整截图顺序失败：")) << missing.body;

  // Spelled differently from the stored en-US; the reorder below succeeds only if case is ignored.
  asc.Put("appStoreVersionLocalizations", "rloc", {{"locale", "EN-us"}},
          {{"appStoreVersion", fakes::FakeASC::To("appStoreVersions", "asv1")}});
  // A set of another display type in the same localization: taking the first set found would send
  // the order to the wrong one.
  asc.Put("appScreenshotSets", "rs_other", {{"screenshotDisplayType", "APP_IPHONE_65"}},
          {{"appStoreVersionLocalization", fakes::FakeASC::To("appStoreVersionLocalizations", "rloc")}});
  // In lower case, so the display type too must be matched without regard to case.
  asc.Put("appScreenshotSets", "rs67", {{"screenshotDisplayType", "app_iphone_67"}},
          {{"appStoreVersionLocalization", fakes::FakeASC::To("appStoreVersionLocalizations", "rloc")}});
  asc.Put("appPreviewSets", "rp67", {{"previewType", "IPHONE_67"}},
          {{"appStoreVersionLocalization", fakes::FakeASC::To("appStoreVersionLocalizations", "rloc")}});
  // The sets hold the items being ordered: only an order of what App Store
  // Connect holds is sent.
  for (const char* id : {"s1", "s2"})
    asc.Put("appScreenshots", id, {{"fileName", std::string(id) + ".png"}},
            {{"appScreenshotSet", fakes::FakeASC::To("appScreenshotSets", "rs67")}});
  for (const char* id : {"A", "B"})
    asc.Put("appPreviews", id, {{"fileName", std::string(id) + ".mp4"}},
            {{"appPreviewSet", fakes::FakeASC::To("appPreviewSets", "rp67")}});
  auto ok = h.send("PUT", "/api/account/version-localizations/loc_1/screenshots/reorder",
                   R"({"screenshot_ids":["s2","s1"]})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The path names rs67, so a single hit proves that the right set was chosen and that the order
  // was sent once.
  auto sent = asc.Requests("PATCH", "/v1/appScreenshotSets/rs67/relationships/appScreenshots");
  ASSERT_EQ(sent.size(), 1u);
  // The ids' positions in the body show their order: s2 must come before s1, as requested.
  EXPECT_LT(sent[0].body.find("\"s2\""), sent[0].body.find("\"s1\"")) << sent[0].body;
  auto pv = h.send("POST", "/api/account/version-localizations/loc_1/previews/reorder", R"({"preview_ids":["B","A"]})");
  ASSERT_EQ(pv.status, 200) << pv.body;
  EXPECT_EQ(asc.Count("PATCH", "/v1/appPreviewSets/rp67/relationships/appPreviews"), 1u);
  // After a remote success the stored set takes the same order.
  EXPECT_EQ(ts.snapshot().Apps[0].Versions[0].Localizations[0].PreviewSets[0].Previews[0].ID, "B");

  // A remote refusal changes nothing locally.
  asc.Fail("PATCH", "/v1/appPreviewSets/rp67/relationships/appPreviews", 409, "", 1);
  auto refused = h.send("PUT", "/api/account/version-localizations/loc_1/previews/reorder", R"({"preview_ids":["A","B"]})");
  EXPECT_TRUE(base::HasPrefix(refused.message(), "App Store Connect 调整预览视频顺序失败：")) << refused.body;
  // B was put first by the earlier reorder and must still be there, although the refused request
  // asked for A first.
  EXPECT_EQ(ts.snapshot().Apps[0].Versions[0].Localizations[0].PreviewSets[0].Previews[0].ID, "B");
}

}  // namespace
}  // namespace vellumar::engine
