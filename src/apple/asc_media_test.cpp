/*
 * Checks the display-type, preview-type and MIME vocabularies, the resolution of image and video
 * URLs from resource attributes, and the media calls of the client against a fake server. An
 * upload passes through three steps here: a POST reserves the asset and its reply lists the upload
 * operations, a PUT sends the byte range of each operation, and a PATCH commits the asset with the
 * MD5 of the source. The fixture's fake server records the requests and gives scripted or built-in
 * replies, so tests that loop over several uploads clear its record before each one. Expected
 * digests come from a tool or library call made by the helpers here, not from the client's own MD5
 * code.
 */
#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include <openssl/evp.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "apple/asc.h"
#include "apple/asc_testutil.h"
#include "base/strings.h"
#include "testutil/child_memory.h"
#include "testutil/posix_only.h"

namespace vellumar::apple {
namespace {

using fakes::FakeReply;
using fakes::RecordedRequest;

// --- vocabularies ------------------------------------------------------------------

TEST(DisplayTypes, ToAppStoreConnect) {
  // Input is trimmed and upper-cased before the lookup. A name outside the table just gains the
  // APP_ prefix, so an empty name gives a bare "APP_", while names that already start with APP_ or
  // IMESSAGE_APP_ are not prefixed again. Two iPad spellings, ipad_pro_2gen_102 and IPAD_10_5,
  // fold into the one type APP_IPAD_105.
  std::pair<std::string, std::string> cases[] = {
      {" iphone_6_7 ", "APP_IPHONE_67"},   {"IPHONE_67", "APP_IPHONE_67"},
      {"ipad_pro_2gen_102", "APP_IPAD_105"}, {"IPAD_10_5", "APP_IPAD_105"},
      {"app_foo", "APP_FOO"},               {"imessage_app_iphone_67", "IMESSAGE_APP_IPHONE_67"},
      {"FOO_BAR", "APP_FOO_BAR"},           {"", "APP_"},
      {"desktop", "APP_DESKTOP"},           {"IPAD_PRO_12_9", "APP_IPAD_PRO_129"},
      {"IPAD_PRO_3GEN_129", "APP_IPAD_PRO_3GEN_129"}, {"watch_ultra", "APP_WATCH_ULTRA"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ASCDisplayType(in), want) << in;
}

TEST(DisplayTypes, ToLocalAndRoundTrips) {
  EXPECT_EQ(LocalDisplayType(" app_iphone_67 "), "IPHONE_6_7");
  // A known type matches in any case, as above, but an unknown one is handed back in its own case:
  // only the blanks go, and neither the prefix nor the letters change.
  EXPECT_EQ(LocalDisplayType(" app_foo "), "app_foo");
  EXPECT_EQ(LocalDisplayType("APP_IPAD_105"), "IPAD_10_5");
  // The round trip normalises rather than restores: IPHONE_67 goes to APP_IPHONE_67 and comes back
  // as IPHONE_6_7, and IPAD_PRO_2GEN_102 goes to APP_IPAD_105 and comes back as IPAD_10_5.
  std::pair<std::string, std::string> trips[] = {
      {"DESKTOP", "DESKTOP"},         {"APPLE_TV", "APPLE_TV"},           {"IPHONE_47", "IPHONE_4_7"},
      {"IPHONE_4_7", "IPHONE_4_7"},   {"IPHONE_55", "IPHONE_5_5"},        {"IPHONE_5_5", "IPHONE_5_5"},
      {"IPHONE_58", "IPHONE_5_8"},    {"IPHONE_5_8", "IPHONE_5_8"},       {"IPHONE_61", "IPHONE_6_1"},
      {"IPHONE_6_1", "IPHONE_6_1"},   {"IPHONE_65", "IPHONE_6_5"},        {"IPHONE_6_5", "IPHONE_6_5"},
      {"IPHONE_67", "IPHONE_6_7"},    {"IPHONE_6_7", "IPHONE_6_7"},       {"IPAD_10_5", "IPAD_10_5"},
      {"IPAD_PRO_2GEN_102", "IPAD_10_5"}, {"IPAD_PRO_129", "IPAD_PRO_12_9"}, {"IPAD_PRO_12_9", "IPAD_PRO_12_9"},
      {"IPAD_PRO_3GEN_129", "IPAD_PRO_3GEN_129"}, {"WATCH_ULTRA", "WATCH_ULTRA"},
  };
  for (const auto& [in, want] : trips) EXPECT_EQ(LocalDisplayType(ASCDisplayType(in)), want) << in;
}

TEST(PreviewTypes, BothWays) {
  // Preview types carry no APP_ prefix, so it is stripped after the same folding:
  // APP_IPAD_PRO_2GEN_102 ends as IPAD_105. A bare "APP_" therefore leaves an empty string, where
  // ASCDisplayType turns an empty string into "APP_".
  std::pair<std::string, std::string> to[] = {
      {" app_iphone_6_7 ", "IPHONE_67"}, {"APP_IPAD_PRO_2GEN_102", "IPAD_105"}, {"desktop", "DESKTOP"},
      {"APP_", ""},                      {"IPAD_10_5", "IPAD_105"},             {"iphone_5_8", "IPHONE_58"},
      {"IPAD_PRO_12_9", "IPAD_PRO_129"}, {"ipad_pro_3gen_11", "IPAD_PRO_3GEN_11"},
  };
  for (const auto& [in, want] : to) EXPECT_EQ(ASCPreviewType(in), want) << in;
  EXPECT_EQ(LocalPreviewDisplayType("IPHONE_67"), "IPHONE_6_7");
  EXPECT_EQ(LocalPreviewDisplayType("APP_IPHONE_67"), "IPHONE_6_7");
  EXPECT_EQ(LocalPreviewDisplayType("   "), "");
  // This type comes back in its prefixed screenshot form instead of a local name. The next check
  // shows that nothing is lost, since ASCPreviewType strips the prefix again.
  EXPECT_EQ(LocalPreviewDisplayType("IPAD_PRO_3GEN_11"), "APP_IPAD_PRO_3GEN_11");
  EXPECT_EQ(ASCPreviewType(LocalPreviewDisplayType("IPAD_PRO_3GEN_11")), "IPAD_PRO_3GEN_11");
  // These go the opposite way from the screenshot round trips: they start from the App Store
  // Connect spelling, and that must survive unchanged.
  for (std::string t : {"IPHONE_47", "IPHONE_55", "IPHONE_58", "IPHONE_61", "IPHONE_65", "IPHONE_67", "IPAD_105",
                        "IPAD_PRO_129", "IPAD_PRO_3GEN_129"})
    EXPECT_EQ(ASCPreviewType(LocalPreviewDisplayType(t)), t);
}

TEST(PreviewTypes, MimeInference) {
  struct Case {
    std::string name, mime, want;
  } cases[] = {
      {"clip.MOV", "", "video/quicktime"},
      {"clip.mov", "VIDEO/MP4", "video/mp4"},
      {"C:\\clips.mov\\clip", "", "video/mp4"},
      {"dir.mov/clip", "", "video/mp4"},
      {"clip.mov", "video/x-m4v", "video/quicktime"},
      {"clip.m4v", "", "video/mp4"},
      {"clip", " Video/QuickTime ", "video/quicktime"},
      {"noext", "", "video/mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(inferPreviewMimeType(c.name, c.mime), c.want) << c.name << " " << c.mime;
}

// Wraps the text as the attributes of a minimal resource. The text goes in unquoted, so it must be
// valid JSON by itself. A parse failure is recorded against the test and an empty resource
// returned, which lets the remaining cases run.
ASCResource resourceOf(std::string_view attrs) {
  auto r = json::Unmarshal<ASCResource>(R"({"type":"t","id":"1","attributes":)" + std::string(attrs) + "}");
  EXPECT_TRUE(r.ok()) << attrs;
  return r.ok() ? *r : ASCResource{};
}

TEST(ResolveURLs, Screenshots) {
  // The w and h fields are the size the result reports, which can differ from the size put into
  // the URL. With no usable width the template gets 1290, yet the reported width stays 0; a height
  // of -4 is reported as it stands. Fractions are cut, so 10.9 gives 10, and a number inside a
  // string such as "12" reads as 0. The format is jpg for a .jpg or .jpeg file name in any case,
  // and png otherwise.
  struct Case {
    std::string attrs, url;
    int64_t w, h;
  } cases[] = {
      {R"({"imageAsset":{"templateUrl":"https://x/{w}x{h}bb.{f}"},"fileName":"Shot.JPEG"})",
       "https://x/1290x2796bb.jpg", 0, 0},
      {R"({"imageAsset":{"templateUrl":"https://x/{w}x{h}bb.{f}","width":1242.0,"height":2688.0}})",
       "https://x/1242x2688bb.png", 1242, 2688},
      {R"({"imageAsset":{"templateUrl":"https://x/{w}/{w}.{f}","width":"12","height":-4},"fileName":"a.jpg"})",
       "https://x/1290/1290.jpg", 0, -4},
      {R"({"imageAsset":{"templateUrl":"https://x/{h}{f}","width":10.9,"height":20.2},"fileName":"a.png"})",
       "https://x/20png", 10, 20},
      {R"({"url":"https://plain/1.png"})", "https://plain/1.png", 0, 0},
      {R"({"imageAsset":"nope","url":"https://plain/2.png"})", "https://plain/2.png", 0, 0},
      {R"({"imageAsset":{"templateUrl":"{f}{w}"}})", "png1290", 0, 0},
  };
  for (const auto& c : cases) {
    auto got = ResolveScreenshotURL(resourceOf(c.attrs));
    EXPECT_EQ(got.URL, c.url) << c.attrs;
    EXPECT_EQ(got.Width, c.w) << c.attrs;
    EXPECT_EQ(got.Height, c.h) << c.attrs;
  }
  // A resource without attributes gives an empty URL, so callers can meet one and have to allow
  // for it.
  EXPECT_EQ(ResolveScreenshotURL(ASCResource{}).URL, "");
}

TEST(ResolveURLs, Previews) {
  // A preview image falls back to 1080x1920 and jpg, unlike a screenshot. Its plain url is used
  // where there is no templateUrl, and a width of 5 is still reported beside it. A value of the
  // wrong type, such as 7 for previewImage or 42 for videoUrl, reads as absent and does not spoil
  // the other field.
  struct Case {
    std::string attrs, video, image;
    int64_t w, h;
  } cases[] = {
      {R"({"videoUrl":"https://v/1.mp4","previewImage":{"templateUrl":"https://i/{w}x{h}bb.{f}"}})",
       "https://v/1.mp4", "https://i/1080x1920bb.jpg", 0, 0},
      {R"({"previewImage":{"templateUrl":"https://i/{w}x{h}.{f}","width":886.0,"height":1920.0}})", "",
       "https://i/886x1920.jpg", 886, 1920},
      {R"({"videoUrl":"https://v/2.mp4","previewImage":{"url":"https://i/plain.jpg","width":5}})", "https://v/2.mp4",
       "https://i/plain.jpg", 5, 0},
      {R"({"videoUrl":"https://v/3.mp4","previewImage":7})", "https://v/3.mp4", "", 0, 0},
      {R"({"videoUrl":42})", "", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto got = ResolvePreviewURLs(resourceOf(c.attrs));
    EXPECT_EQ(got.VideoURL, c.video) << c.attrs;
    EXPECT_EQ(got.ImageURL, c.image) << c.attrs;
    EXPECT_EQ(got.Width, c.w) << c.attrs;
    EXPECT_EQ(got.Height, c.h) << c.attrs;
  }
}

// --- request shapes ---------------------------------------------------------------

using Media = ASCTest;

TEST_F(Media, RequestShapes) {
  AnswerEverything(fake);
  // Each row gives a label, the call, the method, the path with its query, and the exact body. The
  // rows also fix some finer rules: an id is escaped as one path segment (L/1 becomes L%2F1),
  // display names are converted before they are sent (" iphone_67 " becomes APP_IPHONE_67), linked
  // ids keep the caller's order, and an empty id list is still sent as "data":[].
  std::vector<Shape> shapes = {
      {"ListScreenshotSets", CALL(c.ListScreenshotSets(ctx, "L/1")), "GET",
       "/v1/appStoreVersionLocalizations/L%2F1/appScreenshotSets?limit=50", ""},
      {"ListScreenshotSetsWithScreenshots", CALL(c.ListScreenshotSetsWithScreenshots(ctx, "L1")), "GET",
       "/v1/appStoreVersionLocalizations/L1/appScreenshotSets?limit=50&include=appScreenshots", ""},
      {"CreateScreenshotSet", CALL(c.CreateScreenshotSet(ctx, "L1", " iphone_67 ")), "POST", "/v1/appScreenshotSets",
       R"({"data":{"attributes":{"screenshotDisplayType":"APP_IPHONE_67"},"relationships":{"appStoreVersionLocalization":{"data":{"id":"L1","type":"appStoreVersionLocalizations"}}},"type":"appScreenshotSets"}})"},
      {"DeleteScreenshot", CALL(c.DeleteScreenshot(ctx, "S1")), "DELETE", "/v1/appScreenshots/S1", ""},
      {"ListAppPreviewSets", CALL(c.ListAppPreviewSets(ctx, "L1")), "GET",
       "/v1/appStoreVersionLocalizations/L1/appPreviewSets?limit=50", ""},
      {"ListAppPreviewSetsWithPreviews", CALL(c.ListAppPreviewSetsWithPreviews(ctx, "L1")), "GET",
       "/v1/appStoreVersionLocalizations/L1/appPreviewSets?limit=50&include=appPreviews", ""},
      {"CreateAppPreviewSet", CALL(c.CreateAppPreviewSet(ctx, "L1", "IPHONE_6_7")), "POST", "/v1/appPreviewSets",
       R"({"data":{"attributes":{"previewType":"IPHONE_67"},"relationships":{"appStoreVersionLocalization":{"data":{"id":"L1","type":"appStoreVersionLocalizations"}}},"type":"appPreviewSets"}})"},
      {"DeleteAppPreview", CALL(c.DeleteAppPreview(ctx, "P1")), "DELETE", "/v1/appPreviews/P1", ""},
      {"ReorderAppPreviews", CALL(c.ReorderAppPreviews(ctx, "PS1", {"P2", "P1"})), "PATCH",
       "/v1/appPreviewSets/PS1/relationships/appPreviews",
       R"({"data":[{"id":"P2","type":"appPreviews"},{"id":"P1","type":"appPreviews"}]})"},
      {"ReorderAppScreenshots empty", CALL(c.ReorderAppScreenshots(ctx, "SS1", {})), "PATCH",
       "/v1/appScreenshotSets/SS1/relationships/appScreenshots", R"({"data":[]})"},
      {"AddScreenshotsToSet", CALL(c.AddScreenshotsToSet(ctx, "SS1", {"A", "B"})), "POST",
       "/v1/appScreenshotSets/SS1/relationships/appScreenshots",
       R"({"data":[{"id":"A","type":"appScreenshots"},{"id":"B","type":"appScreenshots"}]})"},
      {"AddPreviewsToSet", CALL(c.AddPreviewsToSet(ctx, "PS1", {"P"})), "POST",
       "/v1/appPreviewSets/PS1/relationships/appPreviews", R"({"data":[{"id":"P","type":"appPreviews"}]})"},
      {"ListCPPCreativeAssetSets", CALL(c.ListCPPCreativeAssetSets(ctx, "CL1")), "GET",
       "/v1/appCustomProductPageLocalizations/CL1/appCreativeAssetSets?limit=50", ""},
      {"CreateCPPCreativeAssetSet", CALL(c.CreateCPPCreativeAssetSet(ctx, "CL1", "search")), "POST",
       "/v1/appCreativeAssetSets",
       R"({"data":{"attributes":{"creativeAssetType":"SEARCH_RESULT_ARTWORK"},"relationships":{"appCustomProductPageLocalization":{"data":{"id":"CL1","type":"appCustomProductPageLocalizations"}}},"type":"appCreativeAssetSets"}})"},
      {"AddCreativeAssetsToSet", CALL(c.AddCreativeAssetsToSet(ctx, "CS1", {"AS1"})), "POST",
       "/v1/appCreativeAssetSets/CS1/relationships/appAssets", R"({"data":[{"id":"AS1","type":"appAssets"}]})"},
  };
  ExpectShapes(fake, client, ctx, shapes);
}

// --- uploads -----------------------------------------------------------------------

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // A fixed non-zero seed gives the same bytes on each run; the xorshift steps below would stay at
  // zero for ever if they started from it. The bytes look random, so a range sent twice, dropped
  // or moved changes the content, which a buffer of one repeated byte would hide.
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// MD5 of a file by the md5sum tool; by OpenSSL's own digest where there is
// no such tool to run (Windows).
std::string toolMD5File(const std::string& path) {
#ifdef _WIN32
  // Binary mode matters here: text mode on Windows translates line ends, and the digest would then
  // be of other bytes than those in the file.
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A failed digest gives an empty string, as the other branch does when the tool prints nothing.
  // The check for 32 digits in the checksum test turns that into a clear failure.
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr) != 1) return "";
  static const char* hex = "0123456789abcdef";
  std::string sum;
  // The high half of each byte comes first: 0x5d gives '5' and then 'd'. The 16 bytes of an MD5
  // thus become 32 digits, the same form md5sum prints.
  for (unsigned int i = 0; i < n; ++i) sum += {hex[md[i] >> 4], hex[md[i] & 15]};
  return sum;
#else
  // The single quotes keep a path with spaces together as one argument of the shell command.
  FILE* p = ::popen(("md5sum '" + path + "'").c_str(), "r");
  char buf[64] = {0};
  std::string out;
  // md5sum prints the digest before the file name, so the first 32 characters are enough, and a
  // path too long for the buffer cuts off only the name.
  if (p && std::fgets(buf, sizeof buf, p)) out.assign(buf, 32);
  if (p) ::pclose(p);
  return out;
#endif
}

std::string toolMD5(const std::string& data) {
  std::string path = fakes::TestTempDir("asc-media") + "/md5-input";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool opens it. A named stream would still be open, perhaps with bytes in its
  // buffer, when the digest is taken.
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  std::string out = toolMD5File(path);
  std::filesystem::remove(path);
  return out;
}

// Builds the reply to a reservation. The operations go in as raw JSON and must form an array; the
// type may be a "%s" placeholder that the caller replaces later.
std::string reservation(std::string_view type, std::string_view id, std::string_view opsJSON) {
  return std::string(R"({"data":{"type":")") + std::string(type) + R"(","id":")" + std::string(id) +
         R"(","attributes":{"uploadOperations":)" + std::string(opsJSON) + "}}}";
}

// One upload through each public entry point, with the label its errors use.
struct Upload {
  // The type is both the resource type and the last part of the reservation path. The label is the
  // word used in chunk and reservation errors, and for the last two uploads it is the type itself.
  std::string name, type, label;
  // Reduces the differing result types, such as an id or a whole resource, to the error alone, so
  // that one loop can drive every kind of upload.
  std::function<base::Error(const ASC&, const base::Context&, const UploadSource&)> run;
};

std::vector<Upload> uploads() {
  return {
      {"screenshot", "appScreenshots", "screenshot",
       [](const ASC& c, const base::Context& ctx, const UploadSource& f) {
         return errOf(c.UploadScreenshot(ctx, "SET1", "shot.png", f));
       }},
      {"preview", "appPreviews", "preview",
       [](const ASC& c, const base::Context& ctx, const UploadSource& f) {
         return errOf(c.UploadAppPreview(ctx, "PSET1", "clip.mov", f, "", ""));
       }},
      {"app asset", "appAssets", "asset",
       [](const ASC& c, const base::Context& ctx, const UploadSource& f) {
         return errOf(c.UploadAppAsset(ctx, "APP1", "art.png", "header", "header", "image/png", "", f));
       }},
      {"review attachment", "appStoreReviewAttachments", "appStoreReviewAttachments",
       [](const ASC& c, const base::Context& ctx, const UploadSource& f) {
         return errOf(c.UploadReviewAttachment(ctx, "RD1", "notes.pdf", f));
       }},
      {"iap review screenshot", "inAppPurchaseAppStoreReviewScreenshots", "inAppPurchaseAppStoreReviewScreenshots",
       [](const ASC& c, const base::Context& ctx, const UploadSource& f) {
         return errOf(c.UploadIAPReviewScreenshot(ctx, "IAP1", "iap.png", f));
       }},
  };
}

TEST_F(Media, EveryUploadSendsItsRangesAndCommitsTheChecksum) {
  const std::string data = pattern(2500);
  const std::string md5 = toolMD5(data);
  ASSERT_EQ(md5.size(), 32u);
  for (const auto& u : uploads()) {
    SCOPED_TRACE(u.name);
    // Operations of 1000 bytes cut the 2500 bytes into 1000, 1000 and 500, so the last range is a
    // short one and three PUT requests are expected.
    fake.EnableAssetUploads(u.type, 1000);
    fake.ClearRequests();
    ASSERT_FALSE(u.run(client, ctx, UploadSource::Bytes(data)));
    auto chunks = fake.Requests("PUT", "/upload/*");
    ASSERT_EQ(chunks.size(), 3u);
    // The operations carry their own upload addresses, and the API token must not be sent along to
    // them.
    for (const auto& c : chunks) EXPECT_FALSE(c.HasHeader("Authorization"));
    // The fake names a resource by its type and a count from 1, and joins the received ranges, so
    // equality here proves both the offsets and the content.
    EXPECT_EQ(fake.Uploaded(u.type + "-1"), data);
    auto reserve = fake.Requests("POST", "/v1/" + u.type);
    ASSERT_EQ(reserve.size(), 1u);
    EXPECT_NE(reserve[0].body.find(R"("fileSize":2500)"), std::string::npos) << reserve[0].body;
    auto commit = fake.Requests("PATCH", "/v1/" + u.type + "/" + u.type + "-1");
    ASSERT_EQ(commit.size(), 1u);
    // Body keys are written in alphabetical order, so these two attributes come last for each
    // upload kind, and the closing brace in the expected text shows that nothing follows them.
    EXPECT_NE(commit[0].body.find(R"("sourceFileChecksum":")" + md5 + R"(","uploaded":true})"), std::string::npos)
        << commit[0].body;
  }
}

TEST_F(Media, ExactReservationAndCommitBodies) {
  // Four bytes an operation splits the five bytes of "hello" into 4 and 1, so these bodies belong
  // to uploads of more than one range.
  fake.EnableAssetUploads("appScreenshots", 4);
  fake.EnableAssetUploads("appPreviews", 4);
  fake.EnableAssetUploads("appAssets", 4);
  const std::string data = "hello";  // md5 5d41402abc4b2a76b9719d911017c592
  ASSERT_EQ(client.UploadScreenshot(ctx, "SET1", "Shot 1.png", UploadSource::Bytes(data)).value(), "appScreenshots-1");
  // With no type given, .MOV selects video/quicktime. The time code is trimmed and must appear in
  // the reservation as well as in the commit.
  ASSERT_EQ(client.UploadAppPreview(ctx, "PS1", "clip.MOV", UploadSource::Bytes(data), "", " 00:00:05:00 ").value(),
            "appPreviews-1");
  // The unsupported type gives way to the extension, hence video/mp4, and the blank time code is
  // left out of both bodies instead of being sent empty.
  ASSERT_EQ(client.UploadAppPreview(ctx, "PS1", "clip.mp4", UploadSource::Bytes(data), "video/x-m4v", "  ").value(),
            "appPreviews-2");
  // Every text argument here has outer blanks or a local spelling: the asset type is trimmed and
  // upper-cased, the group becomes a display type, and the MIME type and the SHA-256 are trimmed.
  ASSERT_EQ(client.UploadAppAsset(ctx, "APP1", "a.png", " header ", "iphone_67", " image/png ", " abc ",
                                  UploadSource::Bytes(data))
                .value(),
            "appAssets-1");
  // Gives the body of the i-th request recorded for a route. If there is none, the marker text
  // makes the comparison fail readably instead of indexing past the end.
  auto body = [&](std::string method, std::string path, size_t i = 0) {
    auto r = fake.Requests(method, path);
    return r.size() > i ? r[i].body : std::string("<missing>");
  };
  EXPECT_EQ(body("POST", "/v1/appScreenshots"),
            R"({"data":{"attributes":{"fileName":"Shot 1.png","fileSize":5},"relationships":{"appScreenshotSet":{"data":{"id":"SET1","type":"appScreenshotSets"}}},"type":"appScreenshots"}})");
  EXPECT_EQ(body("PATCH", "/v1/appScreenshots/appScreenshots-1"),
            R"({"data":{"attributes":{"sourceFileChecksum":"5d41402abc4b2a76b9719d911017c592","uploaded":true},"id":"appScreenshots-1","type":"appScreenshots"}})");
  EXPECT_EQ(body("POST", "/v1/appPreviews", 0),
            R"({"data":{"attributes":{"fileName":"clip.MOV","fileSize":5,"mimeType":"video/quicktime","previewFrameTimeCode":"00:00:05:00"},"relationships":{"appPreviewSet":{"data":{"id":"PS1","type":"appPreviewSets"}}},"type":"appPreviews"}})");
  EXPECT_EQ(body("PATCH", "/v1/appPreviews/appPreviews-1"),
            R"({"data":{"attributes":{"previewFrameTimeCode":"00:00:05:00","sourceFileChecksum":"5d41402abc4b2a76b9719d911017c592","uploaded":true},"id":"appPreviews-1","type":"appPreviews"}})");
  EXPECT_EQ(body("POST", "/v1/appPreviews", 1),
            R"({"data":{"attributes":{"fileName":"clip.mp4","fileSize":5,"mimeType":"video/mp4"},"relationships":{"appPreviewSet":{"data":{"id":"PS1","type":"appPreviewSets"}}},"type":"appPreviews"}})");
  EXPECT_EQ(body("PATCH", "/v1/appPreviews/appPreviews-2"),
            R"({"data":{"attributes":{"sourceFileChecksum":"5d41402abc4b2a76b9719d911017c592","uploaded":true},"id":"appPreviews-2","type":"appPreviews"}})");
  EXPECT_EQ(body("POST", "/v1/appAssets"),
            R"({"data":{"attributes":{"assetType":"HEADER","displayType":"APP_IPHONE_67","fileName":"a.png","fileSize":5,"mimeType":"image/png","sha256":"abc"},"relationships":{"app":{"data":{"id":"APP1","type":"apps"}}},"type":"appAssets"}})");
}

TEST_F(Media, SecondOfThreeOperationsFailingStopsTheUpload) {
  // The index counts operations from 1, and 0 leaves the fake's normal reply in place, so only the
  // second operation fails.
  fake.ChunkStatus = [](int index, int) { return index == 2 ? 500 : 0; };
  for (const auto& u : uploads()) {
    SCOPED_TRACE(u.name);
    fake.EnableAssetUploads(u.type, 10);
    fake.ClearRequests();
    // Thirty bytes at ten an operation make three operations. Two PUT requests below therefore
    // mean that the loop ended at the failure, and the missing PATCH that a partly sent asset is
    // not committed.
    auto err = u.run(client, ctx, UploadSource::Bytes(pattern(30)));
    EXPECT_EQ(err.message(), "asc upload " + u.label + " chunk: HTTP 500");
    auto chunks = fake.Requests("PUT", "/upload/*");
    ASSERT_EQ(chunks.size(), 2u) << "the third operation is never sent";
    // The last path segment is the number of the operation, which shows that the ranges were sent
    // in order.
    EXPECT_EQ(chunks[1].path.substr(chunks[1].path.rfind('/')), "/2");
    EXPECT_EQ(fake.Count("PATCH", "/v1/" + u.type + "/*"), 0u) << "no commit";
  }
}

TEST_F(Media, ReservationFaults) {
  // 9 << 20 is 9437184 bytes, above the reply limit of 8388608 that the oversized case expects in
  // its error.
  const std::string big(9 << 20, ' ');
  struct Case {
    std::string name;
    FakeReply reply;
    std::string want;  // "%s" is the resource type
    // Some messages can be matched only in part. After "decode reply: " comes the decoder's own
    // text, so the start is compared; the oversized error begins with text that depends on the
    // server's address, so the end is compared.
    bool prefix = false;
    bool suffix = false;
  } cases[] = {
      {"no id", FakeReply::JSON(201, reservation("%s", "", R"([{"url":"http://127.0.0.1:1/x","length":1}])")),
       "asc: %s response missing id"},
      {"no operations", FakeReply::JSON(201, reservation("%s", "X1", "[]")), "asc: %s response missing uploadOperations"},
      {"no attributes", FakeReply::JSON(201, R"({"data":{"type":"t","id":"X1"}})"),
       "asc: %s response missing uploadOperations"},
      {"malformed", FakeReply::JSON(201, R"({"data":{"id":"X1",)"), "asc POST /v1/%s: decode reply: ", true},
      {"oversized", FakeReply::JSON(201, "{\"data\":{\"id\":\"X1\",\"x\":\"" + big + "\"}}"),
       "/v1/%s\": http: reply body exceeds 8388608 bytes", false, true},
      {"refused", FakeReply::JSON(409, R"({"errors":[{"code":"ENTITY_ERROR"}]})"),
       R"(asc POST /v1/%s: HTTP 409: {"errors":[{"code":"ENTITY_ERROR"}]})"},
  };
  for (const auto& u : uploads()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(u.name + ": " + c.name);
      // The app asset tolerates an empty operation list: it commits at once.
      if (u.type == "appAssets" && c.want.find("uploadOperations") != std::string::npos) continue;
      fake.ClearRequests();
      // Works on a copy, because the case is used again for the next upload kind and its "%s" must
      // still be there.
      FakeReply r = c.reply;
      r.body = base::ReplaceAll(r.body, "%s", u.type);
      fake.Script("POST", "/v1/" + u.type, {r});
      auto err = u.run(client, ctx, UploadSource::Bytes("abc"));
      std::string want = base::ReplaceAll(c.want, "%s", u.type);
      if (c.prefix) {
        EXPECT_EQ(err.message().substr(0, want.size()), want) << err.message();
      } else if (c.suffix) {
        EXPECT_TRUE(base::HasSuffix(err.message(), want)) << err.message();
      } else {
        EXPECT_EQ(err.message(), want);
      }
      // The single request is the POST itself: a faulty reservation must lead neither to a PUT nor
      // to a commit.
      EXPECT_EQ(fake.Requests().size(), 1u) << "nothing after the reservation";
    }
  }
}

TEST_F(Media, AppAssetWithoutOperationsCommitsAtOnce) {
  fake.Script("POST", "/v1/appAssets", {FakeReply::JSON(201, reservation("appAssets", "AS9", "[]"))});
  fake.Script("PATCH", "/v1/appAssets/AS9", {FakeReply::Status(204)});
  // The asset type, MIME type and SHA-256 are empty and the group "auto" stands for no group, so
  // the reservation below holds just the file name and size.
  auto id = client.UploadAppAsset(ctx, "APP1", "a.png", "", "auto", "", "", UploadSource::Bytes("abc"));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, "AS9");
  auto all = fake.Requests();
  // Two requests are the reservation and the commit; with no operations listed, no bytes are sent.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].body,
            R"({"data":{"attributes":{"fileName":"a.png","fileSize":3},"relationships":{"app":{"data":{"id":"APP1","type":"apps"}}},"type":"appAssets"}})");
  EXPECT_EQ(all[1].method, "PATCH");
}

TEST_F(Media, OperationRanges) {
  const std::string url = fake.BaseURL() + "/upload/R/1";
  // An empty want means that the upload succeeds, and sent is the number of PUT requests that go
  // out. Each range is checked just before it is sent, so in the second case 0 to 500 has gone out
  // by the time 500 + 501 = 1001 exceeds 1000. The printed end is offset plus length: 10 and -5
  // give 5. A sum too large for 64 bits stops at 9223372036854775807 instead of wrapping to a
  // negative number that could pass the check.
  struct Case {
    std::string ops, want;
    size_t sent;
  } cases[] = {
      {R"([{"url":")" + url + R"(","offset":0,"length":2048}])",
       "asc: preview upload operation out of range [0:2048] (len=1000)", 0},
      {R"([{"url":")" + url + R"(","offset":0,"length":500},{"url":")" + url + R"(","offset":500,"length":501}])",
       "asc: preview upload operation out of range [500:1001] (len=1000)", 1},
      {R"([{"url":")" + url + R"(","offset":-1,"length":1}])",
       "asc: preview upload operation out of range [-1:0] (len=1000)", 0},
      {R"([{"url":")" + url + R"(","offset":10,"length":-5}])",
       "asc: preview upload operation out of range [10:5] (len=1000)", 0},
      {R"([{"url":")" + url + R"(","offset":9223372036854775000,"length":9223372036854775000}])",
       "asc: preview upload operation out of range [9223372036854775000:9223372036854775807] (len=1000)", 0},
      {R"([{"url":")" + url + R"(","offset":0,"length":1000},{"url":")" + url + R"(","offset":1000,"length":0}])",
       "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ops);
    fake.ClearRequests();
    fake.Script("POST", "/v1/appPreviews", {FakeReply::JSON(201, reservation("appPreviews", "P1", c.ops))});
    // The last case alone gets as far as the commit, and there a 200 reply with an empty body
    // counts as success.
    fake.Script("PATCH", "/v1/appPreviews/P1", {FakeReply::Status(200, "")});
    auto id = client.UploadAppPreview(ctx, "PS1", "a.mp4", UploadSource::Bytes(pattern(1000)), "", "");
    EXPECT_EQ(id.ok() ? "" : id.error().message(), c.want);
    auto chunks = fake.Requests("PUT", "/upload/*");
    EXPECT_EQ(chunks.size(), c.sent);
    if (c.want.empty()) {
      ASSERT_EQ(chunks.size(), 2u);
      EXPECT_EQ(chunks[0].bodySize, 1000);
      EXPECT_EQ(chunks[1].bodySize, 0) << "an empty range at the end is in range";
    }
  }
}

TEST_F(Media, OperationRequestsCarryTheirHeadersAndNoToken) {
  // The operations point at another host name than the API's.
  const int port = fake.Port();
  // An empty method is sent as PUT. Header names are trimmed, so " host " replaces the host taken
  // from the URL, and a header with a blank name is skipped.
  const std::string ops = R"([{"method":"","url":"http://localhost:)" + std::to_string(port) +
                          R"(/upload/H/1","offset":0,"length":3,"requestHeaders":[)"
                          R"({"name":" host ","value":"uploads.example"},{"name":"  ","value":"dropped"},)"
                          R"({"name":"x-amz-meta","value":" a "},{"name":"X-Amz-Meta","value":"b"},)"
                          R"({"name":"content-type","value":"image/png"}]}])";
  fake.Script("POST", "/v1/appScreenshots", {FakeReply::JSON(201, reservation("appScreenshots", "S1", ops))});
  fake.Script("PATCH", "/v1/appScreenshots/S1", {FakeReply::Status(200, "")});
  ASSERT_TRUE(client.UploadScreenshot(ctx, "SET", "s.png", UploadSource::Bytes("abc")).ok());
  auto chunks = fake.Requests("PUT", "/upload/H/1");
  ASSERT_EQ(chunks.size(), 1u);
  const auto& c = chunks[0];
  EXPECT_EQ(c.Header("Host"), "uploads.example");
  // The two spellings x-amz-meta and X-Amz-Meta are one header, and the later value replaces the
  // earlier one.
  EXPECT_EQ(c.Header("X-Amz-Meta"), "b");
  EXPECT_EQ(c.Header("Content-Type"), "image/png");
  EXPECT_EQ(c.Header("Content-Length"), "3");
  EXPECT_FALSE(c.HasHeader("Authorization"));
  // The skipped header had no name to look up, so its value is searched for among all headers
  // received.
  for (const auto& [k, v] : c.headers) EXPECT_NE(v, "dropped") << k;
  // The API's own requests carry the token.
  EXPECT_FALSE(fake.Requests("POST", "/v1/appScreenshots").at(0).Header("Authorization").empty());
}

TEST_F(Media, ThreeStepCommitWithoutBodyGivesTheReservedResource) {
  // This one reservation serves the three uploads below; what changes between them is the commit
  // reply: no body, a resource, and malformed JSON.
  const std::string ops = R"([{"url":")" + fake.BaseURL() + R"(/upload/A/1","offset":0,"length":3}])";
  fake.Script("POST", "/v1/appStoreReviewAttachments",
              {FakeReply::JSON(201, reservation("appStoreReviewAttachments", "ATT1", ops))});
  fake.Script("PATCH", "/v1/appStoreReviewAttachments/ATT1", {FakeReply::Status(204)});
  auto r = client.UploadReviewAttachment(ctx, "RD1", "a b.pdf", UploadSource::Bytes("abc"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ID, "ATT1");
  EXPECT_EQ(r->Type, "appStoreReviewAttachments");
  // The reservation did have attributes, its uploadOperations, but the result carries over just
  // the id and the type.
  EXPECT_TRUE(r->Attributes.empty());

  fake.Script("PATCH", "/v1/appStoreReviewAttachments/ATT1",
              {FakeReply::JSON(200, R"({"data":{"type":"appStoreReviewAttachments","id":"ATT1","attributes":{"fileName":"a b.pdf"}}})")});
  // When the commit reply has a body, that resource is the result, attributes included.
  r = client.UploadReviewAttachment(ctx, "RD1", "a b.pdf", UploadSource::Bytes("abc"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->AttrString("fileName"), "a b.pdf");

  fake.Script("PATCH", "/v1/appStoreReviewAttachments/ATT1", {FakeReply::JSON(200, "{not json")});
  // A status of 200 is not enough: a commit body that is present but cannot be decoded fails the
  // upload, although the bytes have been sent.
  r = client.UploadReviewAttachment(ctx, "RD1", "a b.pdf", UploadSource::Bytes("abc"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("decode reply"), std::string::npos) << r.error().message();
}

TEST_F(Media, FileSourceErrors) {
  auto missing = UploadSource::File(fakes::TestTempDir("asc-media") + "/missing.mov");
  ASSERT_FALSE(missing.ok());
  auto dir = UploadSource::File(fakes::TestTempDir("asc-media"));
  ASSERT_FALSE(dir.ok());
  // On POSIX systems a directory can be opened for reading, so a successful open does not prove
  // that there is a file to upload; the message shows that the kind is checked as well.
  EXPECT_NE(dir.error().message().find("not a regular file"), std::string::npos) << dir.error().message();
}

// A 500 MiB preview goes up from its file in 64 MiB operations: the bytes
// are read by position per operation and never held whole, so the
// uploading process grows by far less than the file.
TEST_F(Media, LargePreviewStreamsFromItsFile) {
  SKIP_ON_WINDOWS("measures memory in a forked child through /proc");
  constexpr int64_t kSize = int64_t{500} << 20;
  std::string dir = fakes::TestTempDir("asc-media-big");
  std::string path = dir + "/big.mov";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);  // sparse: no disk used
    // Without these bytes the whole file would read as zeros. They make the digest depend on the
    // very end of the file, in the last operation.
    ASSERT_EQ(::pwrite(fd, "tail", 4, kSize - 4), 4);
    ::close(fd);
  }
  // 500 MiB in steps of 64 MiB gives seven full operations and one of 52 MiB, eight in all. The
  // fake counts the bytes without keeping them, so the test process does not hold the file either.
  fake.EnableAssetUploads("appPreviews", int64_t{64} << 20, /*keepBytes=*/false);
  // Storage servers may answer a PUT with XML, and the upload has to go on without reading that as
  // an API reply.
  fake.ChunkReplyBody = "<?xml version=\"1.0\"?><PutObjectResult><ETag>\"e\"</ETag></PutObjectResult>";
  // Inside the lambda this variable does not hide the namespace of the same name: a name followed
  // by :: is looked up among namespaces and types only.
  std::string base = fake.BaseURL();

  // The upload runs in a process of its own, so its memory figures leave out the fake server,
  // which stays in the parent. The outcome comes back as text: the growth in KiB, or a message
  // that starts with "error".
  auto child = testutil::RunInChild([&]() -> std::string {
    ASC c = NewASC("KID", "ISS", fakes::GenerateECPKCS8());
    c.BaseURL = base;
    // Taken after the client and its key are made, so that their cost is not counted. The peak is
    // a high-water mark, so the later difference also shows memory that was released before the
    // upload ended.
    long before = testutil::PeakRSSKiB();
    auto src = UploadSource::File(path);
    if (!src.ok()) return "error " + src.error().message();
    auto id = c.UploadAppPreview(base::Context::Background(), "PS1", "big.mov", *src, "", "");
    long after = testutil::PeakRSSKiB();
    return id.ok() ? std::to_string(after - before) : "error " + id.error().message();
  });
  // The expected digest has to be taken before the next line deletes the file, and the clean-up
  // comes before the checks so that a failed one leaves nothing behind.
  const std::string md5 = toolMD5File(path);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(child.exited);
  const std::string& out = child.text;
  // Searching from position 0 makes this a test of the prefix. It must come before the conversion
  // to a number, which throws on text that is not numeric.
  ASSERT_EQ(out.rfind("error", 0), std::string::npos) << out;
  long growthKiB = std::stol(out);
  // The bound of 65536 KiB is the size of one operation, so even holding a single range whole
  // would break it.
  EXPECT_LT(growthKiB, 64 * 1024) << "peak memory grew by " << growthKiB << " KiB for a 500 MiB file";
  // With the content not kept, the byte count and the committed checksum together stand in for
  // comparing the data.
  EXPECT_EQ(fake.ChunkBytesReceived(), kSize);
  auto puts = fake.Requests("PUT", "/upload/*");
  EXPECT_EQ(puts.size(), 8u);
  for (const auto& p : puts) EXPECT_EQ(p.remotePort, puts[0].remotePort) << "one connection for every operation";
  auto commit = fake.Requests("PATCH", "/v1/appPreviews/appPreviews-1");
  ASSERT_EQ(commit.size(), 1u);
  EXPECT_NE(commit[0].body.find(R"("sourceFileChecksum":")" + md5 + R"(","uploaded":true)"), std::string::npos)
      << commit[0].body;
}

}  // namespace
}  // namespace vellumar::apple
