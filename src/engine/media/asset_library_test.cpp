/*
 * Exercises the asset library's file format and locked updates, the pruning of orphans, stored
 * byte lookup, upload validation with its MP4 size parser, and the reading of local files. The
 * tests that touch disk work in a new directory and often compare raw file bytes, so they pin the
 * stored format as well as the behaviour. A base::Error is true when it holds an error and a
 * result is true when it holds a value, so ASSERT_FALSE around a write or an update means that it
 * succeeded. Media samples come from the test data folder through one helper, while malformed MP4
 * data is built in memory from big-endian box headers.
 */
#include "engine/media/asset_library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "apple/asc_media.h"
#include "base/file.h"
#include "testutil/temp_dir.h"
#include "testutil/posix_only.h"

namespace vellumar::engine {
namespace {

// Reads in binary mode so that no byte is translated. A missing file marks the test as failed but
// does not stop it: the caller goes on with an empty string.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(VELLUMAR_ENGINE_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return {std::istreambuf_iterator<char>(f), {}};
}

// Meant for literals in the tests: the parse result is unwrapped without looking at its error.
base::Time at(std::string_view text) { return base::Time::Parse(text).value(); }

// ---- the library file ----

TEST(AssetLibrary, MissingFileReadsEmptyAndFirstUpdateCreatesIt) {
  std::string dir = testutil::NewTestDir("assetlib");
  // Reading a missing file succeeds with two empty lists and has no side effect; the path still
  // must not exist afterwards.
  auto read = readAssetLibraryIn(dir);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->records.empty());
  EXPECT_TRUE(read->placements.empty());
  EXPECT_FALSE(base::FileExists(assetLibraryPathIn(dir)));

  // An update whose callback changes nothing still writes the file, so the first update creates
  // it.
  ASSERT_FALSE(withAssetLibraryLockedIn(dir, [](assetLibraryData&) { return base::Error(); }));
  // Lists never filled are written as null, two-space indent, no newline at the end.
  EXPECT_EQ(base::ReadFile(assetLibraryPathIn(dir)).value(), "{\n  \"records\": null,\n  \"placements\": null\n}");
  struct stat sb {};
  ASSERT_EQ(stat(assetLibraryPathIn(dir).c_str(), &sb), 0);
#ifndef _WIN32  // Windows has no such modes; the folder's ACL stands in for them
  // st_mode also carries the file type, so the mask keeps just the nine permission bits. 0600
  // leaves the library readable and writable by its owner alone.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
#endif

  // A file of zero length counts as an empty library, unlike cut-off JSON, which is an error in a
  // later test.
  ASSERT_FALSE(base::WriteFile(assetLibraryPathIn(dir), "", 0600));
  read = readAssetLibraryIn(dir);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->records.empty());
}

// Pins key names, key order, indentation and number format byte for byte, since a change to one of
// them would alter library files on the next write. Placement fields left unset here, such as
// CustomPageID and RemoteSetID, do not appear in the expected text: empty ones are left out, not
// written as empty strings.
TEST(AssetLibrary, GoldenFormat) {
  std::string dir = testutil::NewTestDir("assetlib");
  ASSERT_FALSE(withAssetLibraryLockedIn(dir, [](assetLibraryData& lib) {
    AssetLibraryRecord r;
    r.ID = "asset_0a1b2c3d";
    r.AppID = "app_1";
    r.Name = "shot.png";
    r.Kind = "SCREENSHOT";
    r.AssetType = "screenshot";
    r.Group = "IPHONE_DUO_PROFILE";
    r.Size = 14482;
    r.Width = 1290;
    r.Height = 2796;
    r.Dimensions = "1290x2796";
    r.MimeType = "image/png";
    r.FileExt = ".png";
    r.FileNameOnDisk = "asset_0a1b2c3d.png";
    r.URL = "/api/account/apps/app_1/assets/asset_0a1b2c3d/file";
    r.ReuseCount = 2;
    r.CreatedAt = at("2026-12-01T10:00:00Z");
    // records() gives a list that can be appended to even on a fresh library, whose untouched list
    // would be written as null.
    lib.records().push_back(r);
    AssetPlacement p;
    p.ID = "place_9f8e7d6c";
    p.AppID = "app_1";
    p.AssetID = r.ID;
    p.TargetType = "version";
    p.VersionID = "ver_1";
    p.Locale = "en-US";
    p.Group = "IPHONE_DUO_PROFILE";
    p.SlotType = "screenshot";
    p.PlacedAt = at("2026-12-01T10:05:00Z");
    lib.placements().push_back(p);
    return base::Error();
  }));
  EXPECT_EQ(base::ReadFile(assetLibraryPathIn(dir)).value(),
            R"({
  "records": [
    {
      "id": "asset_0a1b2c3d",
      "app_id": "app_1",
      "name": "shot.png",
      "kind": "SCREENSHOT",
      "asset_type": "screenshot",
      "group": "IPHONE_DUO_PROFILE",
      "size": 14482,
      "width": 1290,
      "height": 2796,
      "dimensions": "1290x2796",
      "mime_type": "image/png",
      "file_ext": ".png",
      "file_name_on_disk": "asset_0a1b2c3d.png",
      "url": "/api/account/apps/app_1/assets/asset_0a1b2c3d/file",
      "reuse_count": 2,
      "created_at": "2026-12-01T10:00:00Z"
    }
  ],
  "placements": [
    {
      "id": "place_9f8e7d6c",
      "app_id": "app_1",
      "asset_id": "asset_0a1b2c3d",
      "target_type": "version",
      "version_id": "ver_1",
      "locale": "en-US",
      "group": "IPHONE_DUO_PROFILE",
      "slot_type": "screenshot",
      "placed_at": "2026-12-01T10:05:00Z"
    }
  ]
})");
  // Reading the same file back shows that the reader accepts what the writer produces, with the
  // count still a number.
  auto read = readAssetLibraryIn(dir);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->records.size(), 1u);
  EXPECT_EQ(read->records[0].ReuseCount, 2);
  EXPECT_EQ(read->placements.at(0).SlotType, "screenshot");
}

TEST(AssetLibrary, FailedCallbackAndUndecodableFileLeaveBytesAlone) {
  std::string dir = testutil::NewTestDir("assetlib");
  ASSERT_FALSE(withAssetLibraryLockedIn(dir, [](assetLibraryData& lib) {
    lib.records().push_back({.ID = "asset_1", .AppID = "app_1", .Name = "a.png"});
    return base::Error();
  }));
  std::string before = base::ReadFile(assetLibraryPathIn(dir)).value();
  // The callback clears the list before it fails, so the unchanged bytes prove that its edits in
  // memory are thrown away. Its own error comes back with the text as it was.
  auto err = withAssetLibraryLockedIn(dir, [](assetLibraryData& lib) {
    lib.records().clear();
    return base::Error::New("boom");
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "boom");
  EXPECT_EQ(base::ReadFile(assetLibraryPathIn(dir)).value(), before);

  // A damaged file is reported, never replaced by an empty library.
  ASSERT_FALSE(base::WriteFile(assetLibraryPathIn(dir), "{\"records\": [", 0600));
  bool called = false;
  // The callback must not run when decoding fails. If it were handed an empty library and returned
  // without error, the update would write that over the damaged data.
  EXPECT_TRUE(withAssetLibraryLockedIn(dir, [&](assetLibraryData&) {
    called = true;
    return base::Error();
  }));
  EXPECT_FALSE(called);
  EXPECT_EQ(base::ReadFile(assetLibraryPathIn(dir)).value(), "{\"records\": [");
  EXPECT_FALSE(readAssetLibraryIn(dir));
}

// An orphan is a library record of the given app whose ID has no AppAsset in the state. Pruning
// drops the record together with the placements that point at it, and keeps the order of the rest.
TEST(AssetLibrary, PruneDropsOnlyThisAppsOrphans) {
  assetLibraryData lib;
  lib.records() = {{.ID = "asset_a", .AppID = "app_1"},
                   {.ID = "asset_gone", .AppID = "app_1"},
                   {.ID = "asset_other", .AppID = "app_2"}};
  // place_1 points at asset_gone and must go with it. It stands first, so place_2 moves to index 0
  // and place_3 to index 1.
  lib.placements() = {{.ID = "place_1", .AppID = "app_1", .AssetID = "asset_gone"},
                      {.ID = "place_2", .AppID = "app_1", .AssetID = "asset_a"},
                      {.ID = "place_3", .AppID = "app_2", .AssetID = "asset_other"}};
  store::State st;
  st.AppAssets.push_back({.ID = "asset_a", .AppID = "app_1"});
  // app_2's AppAsset records are all gone, yet its entries stay.
  EXPECT_TRUE(pruneDeletedAppAssets(lib, st, "app_1"));
  ASSERT_EQ(lib.Records->size(), 2u);
  EXPECT_EQ((*lib.Records)[0].ID, "asset_a");
  EXPECT_EQ((*lib.Records)[1].ID, "asset_other");
  ASSERT_EQ(lib.Placements->size(), 2u);
  EXPECT_EQ((*lib.Placements)[0].ID, "place_2");
  EXPECT_EQ((*lib.Placements)[1].ID, "place_3");
  // The return value tells whether something was removed. A second run finds nothing left to drop
  // and returns false.
  EXPECT_FALSE(pruneDeletedAppAssets(lib, st, "app_1"));
  // Case matters: "APP_1" is another app.
  EXPECT_FALSE(pruneDeletedAppAssets(lib, st, "APP_1"));
}

TEST(AssetLibrary, StoredBytesUseOnlyTheBaseName) {
  std::string dir = testutil::NewTestDir("assetlib");
  ASSERT_FALSE(base::MkdirAll(base::JoinPath(dir, "assets"), 0700));
  ASSERT_FALSE(base::WriteFile(base::JoinPath(dir, "assets/asset_1.png"), "bytes", 0600));
  // This file lies one level above the assets folder, where a stored name that climbs with ".."
  // would reach it.
  ASSERT_FALSE(base::WriteFile(base::JoinPath(dir, "secret.png"), "secret", 0600));
  struct Case {
    std::string name;
    std::string want;
  };
  // Folders in the name are dropped before the lookup: "../assets/asset_1.png" becomes
  // "asset_1.png" and is found, while "../secret.png" becomes "secret.png", which the assets
  // folder does not hold. A name without a usable file part and a missing file both give an empty
  // string, not an error.
  for (const Case& c : std::vector<Case>{{"asset_1.png", "bytes"},
                                          {"../assets/asset_1.png", "bytes"},
                                          {"../secret.png", ""},
                                          {"/etc/../secret.png", ""},
                                          {"..", ""},
                                          {"", ""},
                                          {"asset_missing.png", ""}}) {
    AssetLibraryRecord r;
    r.FileNameOnDisk = c.name;
    EXPECT_EQ(readStoredAssetBytesIn(dir, r), c.want) << c.name;
  }
}

// ---- validation ----

TEST(AssetValidation, Helpers) {
  // The type is matched without regard to case or surrounding spaces, and an empty type counts as
  // a screenshot.
  EXPECT_EQ(assetKindForType(" Header "), "HEADER_ARTWORK");
  EXPECT_EQ(assetKindForType("icon"), "ICON");
  EXPECT_EQ(assetKindForType("search"), "SEARCH_RESULT_ARTWORK");
  EXPECT_EQ(assetKindForType("PREVIEW"), "PREVIEW");
  EXPECT_EQ(assetKindForType(""), "SCREENSHOT");

  // Spaces around either number and a capital X are accepted, since the text can come from a form
  // field.
  auto d = parseDimensionsString(" 1290 X 2796 ");
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.width, 1290);
  EXPECT_EQ(d.height, 2796);
  // A true ok promises two positive numbers and nothing else in the text. "0x100" fails as a width
  // of 0, not as hexadecimal, and 99999999999 fails although it fits in 64 bits, so the accepted
  // range is narrower than int64_t.
  for (std::string_view bad : {"1290x2796x1", "0x100", "x", "12ax3", "-1x5", "", "99999999999x1"})
    EXPECT_FALSE(parseDimensionsString(bad).ok) << bad;

  // The extension comes back in lower case with its dot. A dot in a folder name does not count,
  // whether a slash or a backslash follows it, so "a.b/clip" has no extension.
  EXPECT_EQ(assetFileExt("clip.MP4"), ".mp4");
  EXPECT_EQ(assetFileExt("a.b/clip"), "");
  EXPECT_EQ(assetFileExt("a.b\\clip"), "");
  EXPECT_EQ(assetFileExt("clip"), "");

  // With no type given, a known group decides it. The group "auto" counts as none given, so the
  // extension ".mov" picks the preview type and the group stays empty for a later step to fill. A
  // type such as "search" can in turn supply its group.
  auto t = inferAssetTypeFromGroupAndExt("", "HEADER", ".png");
  EXPECT_EQ(t.assetType, "header");
  EXPECT_EQ(t.group, "HEADER_ARTWORK");
  t = inferAssetTypeFromGroupAndExt("", "auto", ".mov");
  EXPECT_EQ(t.assetType, "preview");
  EXPECT_EQ(t.group, "");
  t = inferAssetTypeFromGroupAndExt("search", "", ".png");
  EXPECT_EQ(t.group, "SEARCH_RESULT_ARTWORK");
}

// The expected sizes are those in the file names. A file with sound alone must give ok false and
// both sides 0, so callers can tell "no picture size" from a measured one.
TEST(AssetValidation, MP4BoxWalk) {
  struct Case {
    std::string file;
    int64_t w, h;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"media/preview_886x1920.mp4", 886, 1920, true},
                                          {"media/preview_audio_1080x1920.mp4", 1080, 1920, true},
                                          {"media/preview_large_v1_1290x2796.mp4", 1290, 2796, true},
                                          {"media/audio_only.mp4", 0, 0, false}}) {
    auto d = parseMP4VideoDimensions(fixture(c.file));
    EXPECT_EQ(d.ok, c.ok) << c.file;
    EXPECT_EQ(d.width, c.w) << c.file;
    EXPECT_EQ(d.height, c.h) << c.file;
  }
}

// MP4 stores box sizes with the highest byte first: be32(8) gives the bytes 0, 0, 0, 8, whatever
// the byte order of the machine.
std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

TEST(AssetValidation, MP4LyingAndTruncatedHeaders) {
  std::string good = fixture("media/preview_886x1920.mp4");
  // Every cut of a real file ends without a size or with the true one.
  for (size_t n = 0; n < good.size(); ++n) {
    // The cuts start at length 0, so empty input and headers split in the middle are covered too.
    // The view shortens the data without copying it.
    auto d = parseMP4VideoDimensions(std::string_view(good).substr(0, n));
    if (d.ok) {
      EXPECT_EQ(d.width, 886);
    }
  }
  // A 64-bit size that overflows any offset, a size below its header, and
  // a size beyond the level each end the walk without a result.
  std::string overflow = be32(1) + "mdat" + std::string("\xff\xff\xff\xff\xff\xff\xff\xf8", 8) + good;
  // A 32-bit size of 1 means that the real size follows the type in eight bytes. Here that is 2^64
  // - 8, which wraps round to a small number once 8 or more is added. The good file behind it must
  // not be reached.
  EXPECT_FALSE(parseMP4VideoDimensions(overflow).ok);
  // A box header alone takes 8 bytes, so a size of 4 would step into the middle of it and read the
  // type as the next size.
  std::string tiny = be32(4) + "free" + good;
  EXPECT_FALSE(parseMP4VideoDimensions(tiny).ok);
  // The box claims 2^31 - 1 bytes, far more than follow it. It is not trimmed to fit, although a
  // usable file comes right after its header.
  std::string beyond = be32(0x7fffffff) + "moov" + good;
  EXPECT_FALSE(parseMP4VideoDimensions(beyond).ok);
  // A tkhd shorter than its width field is skipped, not read past.
  std::string shortTkhd = be32(8 + 8 + 20) + "moov" + be32(8 + 20) + "tkhd" + std::string(20, '\0');
  // The sizes add up: the moov has 36 bytes, its 8-byte header and a tkhd of 28, whose body is 20
  // zero bytes. The width of a version 0 tkhd starts at byte 76 of the body, so reading it here
  // would run past the data.
  EXPECT_FALSE(parseMP4VideoDimensions(shortTkhd).ok);
  // Size 0 runs to the end of the level.
  std::string toEnd = be32(0) + "moov" + good.substr(good.find("trak") - 4);
  // The type name stands 4 bytes after the start of its box. Going back 4 from "trak" therefore
  // begins the content at a size field, on a whole box.
  EXPECT_TRUE(parseMP4VideoDimensions(toEnd).ok);
  // Deep nesting stops at a bound instead of recursing without end.
  std::string deep;
  // Builds from the inside out: each round wraps the result in one more moov, so the sizes run 8,
  // 16 and on to 16000. The sizes are all correct, which leaves the depth as the reason to stop.
  for (int i = 0; i < 2000; ++i) deep = be32(uint32_t(8 + deep.size())) + "moov" + deep;
  EXPECT_FALSE(parseMP4VideoDimensions(deep).ok);
}

// A file of tiny boxes before its track header is walked up to the box
// budget only, and says so; a real file with a track header behind a few
// thousand boxes is still measured.
TEST(AssetValidation, MP4BoxBudget) {
  std::string good = fixture("media/preview_886x1920.mp4");
  // The fixture helper returns an empty string for a missing file. The bomb would then have no
  // track header behind it, and finding none would prove nothing.
  ASSERT_FALSE(good.empty());
  std::string bomb;
  // One box more than the budget allows, each a bare 8-byte header without a body.
  for (size_t i = 0; i < kMaxMP4Boxes + 1; ++i) bomb += be32(8) + "free";
  size_t reads = 0;
  std::string data = bomb + good;
  // This form of the parser takes the total size and a read callback, so the test can count the
  // reads. substr shortens a read that goes past the end, so the callback can return true with
  // fewer than n bytes.
  auto d = parseMP4VideoDimensions(data.size(), [&](uint64_t off, size_t n, std::string& out) {
    ++reads;
    out.assign(std::string_view(data).substr(off, n));
    return true;
  });
  EXPECT_FALSE(d.ok);
  // The flag tells a walk that was given up from a file that has no picture size; both have ok
  // false.
  EXPECT_TRUE(d.tooManyBoxes);
  // Bounds the cost as well as the result: at most one read for each box of the budget, and one
  // more.
  EXPECT_LE(reads, kMaxMP4Boxes + 1);

  std::string few;
  // 3000 boxes take 24000 bytes and stay within the budget, so the parser must still reach the
  // track header behind them.
  for (int i = 0; i < 3000; ++i) few += be32(8) + "free";
  auto fine = parseMP4VideoDimensions(few + good);
  EXPECT_TRUE(fine.ok);
  EXPECT_FALSE(fine.tooManyBoxes);
  EXPECT_EQ(fine.width, 886);

  // The declared size must not rescue this file. For a video without a size of its own the
  // declared text is used, as the "preview declared" row of the table shows, but running out of
  // the box budget is refused outright.
  auto refused = validateAssetUploadPayload(apple::DefaultAssetSpecs(), "bomb.mp4", "video/mp4", "", "", "1080x1920",
                                            bomb + good);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "preview video \"bomb.mp4\" has more than 10000 MP4 boxes before its track header");
}

// Rows are filled by position, so a new or moved field shifts the values in the whole table. Rows
// that expect an error stop at err and leave the later fields at their defaults.
struct ValidationCase {
  std::string label;
  std::string file;  // fixture, or "" for the bytes below
  std::string bytes;
  std::string name;
  std::string contentType;
  std::string assetType;
  std::string group;
  std::string declared;
  // Either an error text or the expected result.
  std::string err;
  std::string wantType, wantGroup, wantKind, wantMime, wantExt;
  // Zero is also a real expectation: a video without a readable or declared size is accepted with
  // 0 by 0.
  int64_t w = 0, h = 0;
};

TEST(AssetValidation, Table) {
  const auto specs = apple::DefaultAssetSpecs();
  // An image's MIME type follows its bytes, so a PNG named shot.jpg gives image/png yet keeps
  // ".jpg". A video's follows its extension, so clip.mov gives video/quicktime although video/mp4
  // was sent. Without a type or group, 1920x1080 becomes an APPLE_TV screenshot, though it fits
  // HEADER_ARTWORK too. The truncated PNG passes its length, 15, because the literal holds zero
  // bytes that would otherwise end the string.
  const std::vector<ValidationCase> cases = {
      {"empty", "", "", "a.png", "", "", "", "", "uploaded asset file is empty"},
      {"screenshot auto", "media/shot_1290x2796.png", "", "shot.png", "image/png", "", "", "", "", "screenshot",
       "IPHONE_DUO_PROFILE", "SCREENSHOT", "image/png", ".png", 1290, 2796},
      {"rotated", "media/shot_2796x1290.png", "", "shot.PNG", "", "", "", "", "", "screenshot", "IPHONE_DUO_PROFILE",
       "SCREENSHOT", "image/png", ".png", 2796, 1290},
      {"tv first row", "media/tv_1920x1080.png", "", "tv.png", "", "", "", "", "", "screenshot", "APPLE_TV",
       "SCREENSHOT", "image/png", ".png", 1920, 1080},
      {"header", "media/tv_1920x1080.png", "", "h.png", "", "header", "", "", "", "header", "HEADER_ARTWORK",
       "HEADER_ARTWORK", "image/png", ".png", 1920, 1080},
      {"header by group", "media/tv_1920x1080.png", "", "h.png", "", "", "HEADER", "", "", "header", "HEADER_ARTWORK",
       "HEADER_ARTWORK", "image/png", ".png", 1920, 1080},
      {"png named jpg", "media/shot_1290x2796.png", "", "shot.jpg", "image/jpeg", "", "", "", "", "screenshot",
       "IPHONE_DUO_PROFILE", "SCREENSHOT", "image/png", ".jpg", 1290, 2796},
      {"magick jpeg", "magick_1290x2796.jpg", "", "m.jpeg", "", "", "", "", "", "screenshot", "IPHONE_DUO_PROFILE",
       "SCREENSHOT", "image/jpeg", ".jpeg", 1290, 2796},
      {"jpeg no spec", "media/magick_100x100.jpg", "", "s.jpg", "", "", "", "", R"(unsupported screenshot dimensions 100x100; does not match any Apple 2026.10 spec (e.g. IPHONE_DUO_PROFILE 1290x2796, HEADER_ARTWORK 1920x1080, SEARCH_RESULT_ARTWORK 1200x675))"},
      {"gif ext", "media/square_100x100.png", "", "s.gif", "", "", "", "", "image assets must be PNG or JPEG"},
      {"truncated png", "", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHD", 15), "s.png", "", "", "", "",
       "invalid PNG/JPEG image: unable to decode pixel dimensions"},
      {"not an image", "media/preview_886x1920.mp4", "", "s.png", "", "", "", "",
       "invalid PNG/JPEG image: unable to decode pixel dimensions"},
      {"unknown group", "media/shot_1290x2796.png", "", "s.png", "", "screenshot", "NOPE", "",
       R"(unsupported asset group "APP_NOPE" for type "screenshot")"},
      {"wrong size for group", "media/tv_1920x1080.png", "", "s.png", "", "screenshot", "IPHONE_DUO_PROFILE", "",
       "__mismatch__"},
      {"preview auto", "media/preview_886x1920.mp4", "", "clip.MP4", "", "", "", "", "", "preview",
       "IPHONE_DUO_PROFILE", "PREVIEW", "video/mp4", ".mp4", 886, 1920},
      {"preview audio first", "media/preview_audio_1080x1920.mp4", "", "clip.m4v", "application/octet-stream", "",
       "", "", "", "preview", "IPHONE_DUO_PROFILE", "PREVIEW", "video/mp4", ".m4v", 1080, 1920},
      {"mov with codecs", "media/preview_large_v1_1290x2796.mp4", "", "clip.mov",
       "video/mp4; codecs=\"avc1.640028\"", "", "", "", "", "preview", "IPHONE_DUO_PROFILE", "PREVIEW",
       "video/quicktime", ".mov", 1290, 2796},
      {"webm type", "media/preview_886x1920.mp4", "", "clip.mp4", "Video/WebM", "", "", "",
       R"(unsupported preview video MIME type "video/webm")"},
      {"preview no ext", "media/preview_886x1920.mp4", "", "clip", "", "preview", "", "",
       "preview video assets must be .mp4, .mov, or .m4v"},
      {"preview no size", "media/audio_only.mp4", "", "clip.mp4", "", "", "", "", "", "preview", "IPHONE_DUO_PROFILE",
       "PREVIEW", "video/mp4", ".mp4", 0, 0},
      {"preview declared", "media/audio_only.mp4", "", "clip.mp4", "", "", "", " 1080 x 1920 ", "", "preview",
       "IPHONE_DUO_PROFILE", "PREVIEW", "video/mp4", ".mp4", 1080, 1920},
      {"preview wrong size", "media/preview_640x480.mp4", "", "clip.mp4", "", "", "IPHONE_DUO_PROFILE", "",
       "__mismatch_preview__"},
      {"preview unknown group", "media/preview_886x1920.mp4", "", "clip.mp4", "", "preview", "NOPE", "",
       R"(unsupported preview asset group "APP_NOPE")"},
  };
  // The lookup also returns whether the spec was found. Only its label of expected sizes is needed
  // here, for the two mismatch messages.
  auto duo = apple::LookupAssetSpec(specs, "screenshot", "IPHONE_DUO_PROFILE").first;
  auto duoPreview = apple::LookupAssetSpec(specs, "preview", "IPHONE_DUO_PROFILE").first;
  for (const auto& c : cases) {
    // A row without a file uses its literal bytes; the "empty" row has neither and so tests empty
    // data.
    std::string data = c.file.empty() ? c.bytes : fixture(c.file);
    auto v = validateAssetUploadPayload(specs, c.name, c.contentType, c.assetType, c.group, c.declared, data);
    std::string wantErr = c.err;
    // The marker stands for a message that cannot be a literal in the table, because its end comes
    // from the spec at run time.
    if (wantErr == "__mismatch__")
      wantErr = "asset dimensions 1920x1080 do not match IPHONE_DUO_PROFILE (screenshot); expected " +
                duo.ExpectedDimensionsLabel();
    if (wantErr == "__mismatch_preview__")
      wantErr = "asset dimensions 640x480 do not match IPHONE_DUO_PROFILE (preview); expected " +
                duoPreview.ExpectedDimensionsLabel();
    if (!wantErr.empty()) {
      ASSERT_FALSE(v) << c.label;
      EXPECT_EQ(v.error().message(), wantErr) << c.label;
      // A failed result has no value, so the field checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(v) << c.label << ": " << v.error().message();
    EXPECT_EQ(v->AssetType, c.wantType) << c.label;
    EXPECT_EQ(v->Group, c.wantGroup) << c.label;
    EXPECT_EQ(v->Kind, c.wantKind) << c.label;
    EXPECT_EQ(v->MimeType, c.wantMime) << c.label;
    EXPECT_EQ(v->Ext, c.wantExt) << c.label;
    EXPECT_EQ(v->Width, c.w) << c.label;
    EXPECT_EQ(v->Height, c.h) << c.label;
  }
}

}  // namespace
}  // namespace vellumar::engine

namespace vellumar::engine {
namespace {

// Checks which paths are accepted and the exact error text for the rest, with the path quoted in
// it.
TEST(LocalAssetFile, OnlyRegularFilesWithinTheLimit) {
  SKIP_ON_WINDOWS("makes a FIFO and reads /dev/zero");
  std::string dir = testutil::NewTestDir("localasset");
  std::string good = base::JoinPath(dir, "shot.png");
  ASSERT_FALSE(base::WriteFile(good, "png bytes", 0600));
  auto ok = readLocalAssetFile(good);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "png bytes");

  std::string fifo = base::JoinPath(dir, "pipe");
  // Nothing ever writes to this pipe. An ordinary blocking open for reading would wait for a
  // writer, so the kind of file has to be found out without waiting, or the test hangs.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string big = base::JoinPath(dir, "big.mp4");
  ASSERT_FALSE(base::WriteFile(big, "", 0600));
  // One byte over the limit. Growing the file with truncate sets its size without writing the
  // data, so the test needs hardly any disk space.
  ASSERT_EQ(truncate(big.c_str(), off_t(kMaxLocalAssetFile + 1)), 0);  // sparse
  std::string exact = base::JoinPath(dir, "exact.mp4");
  ASSERT_FALSE(base::WriteFile(exact, "", 0600));

  struct Case {
    std::string path, err;
  };
  // /dev/zero has no end, so its kind must be checked and not only its size. A folder gets a text
  // of its own, and a missing file keeps the system's reason.
  for (const Case& c : std::vector<Case>{
           {"/dev/zero", "read local file \"/dev/zero\": not a regular file"},
           {fifo, "read local file \"" + fifo + "\": not a regular file"},
           {dir, "read local file \"" + dir + "\": is a folder, not a regular file"},
           {big, "read local file \"" + big + "\": file is larger than 500 MiB"},
           {dir + "/missing.png", "read local file \"" + dir + "/missing.png\": no such file or directory"}}) {
    auto r = readLocalAssetFile(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.err);
  }
  // A file of zero bytes is read without an error here; validateAssetUploadPayload is what refuses
  // empty content.
  EXPECT_TRUE(readLocalAssetFile(exact));
}

}  // namespace
}  // namespace vellumar::engine
