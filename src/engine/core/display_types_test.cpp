/*
 * Checks how a screenshot's display type is decided from a requested name and the image's own
 * header. A table of cases pins either the resolved type with the size as read, or the exact
 * refusal text. Its images are generated PNGs, a JPEG from the test data directory and embedded
 * fixtures, some patched or cut short to reach one particular refusal. The remaining tests cover
 * the file name in a refusal and the lookup, label and name-normalising helpers. Expected texts
 * follow the order of the static tables, so adding or moving a row there changes them.
 */
#include "engine/core/display_types.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "apple/asc_media.h"
#include "base/strings.h"
#include "inspect/image_fixtures.h"
#include "testutil/images.h"

namespace vellumar::engine {
namespace {

// A file that cannot be opened yields an empty string, not an error, so the caller must assert
// that the result is not empty.
std::string testdata(const std::string& name) {
  std::ifstream f(std::string(VELLUMAR_ENGINE_TESTDATA) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A JPEG of the given size: ImageMagick's small file with its frame header's
// size replaced (the reader looks no further).
std::string magickJPEG(int w, int h) {
  std::string d(inspect::fixtures::kMagickJPEG17x9);
  // The fixture must contain the baseline frame marker FF C0. Two length bytes and one precision
  // byte follow it, so the height starts at offset 5 and the width at 7, each high byte first:
  // 2796 is stored as 0A EC. Neither may exceed 65535.
  size_t sof = d.find(std::string("\xff\xc0", 2));
  d[sof + 5] = static_cast<char>(h >> 8);
  d[sof + 6] = static_cast<char>(h & 0xff);
  d[sof + 7] = static_cast<char>(w >> 8);
  d[sof + 8] = static_cast<char>(w & 0xff);
  return d;
}

// Width and height are compared only for cases that succeed; failing rows leave them 0.
struct resolveCase {
  const char* name;
  std::string requested;
  std::string image;
  std::string type;  // empty: fails with err
  int64_t width, height;
  std::string err;
};

TEST(DisplayTypes, ResolvesOrRefusesAsTheTableSays) {
  std::string png1290 = testutil::PythonPNG(1290, 2796);
  std::string ipad = testutil::PythonPNG(2048, 2732);
  ASSERT_FALSE(png1290.empty());
  ASSERT_FALSE(ipad.empty());
  std::string landscape = testdata("magick_2796x1290_progressive.jpg");
  ASSERT_FALSE(landscape.empty());
  // Twenty bytes hold the 8-byte signature, the chunk's length and type, and the width; the height
  // is missing.
  std::string pngNoHeader = png1290.substr(0, 20);  // signature, IHDR cut short
  // The width sits at bytes 16 to 19, after the signature, chunk length and chunk type. The header
  // still reads, so these cases reach the check for positive dimensions and not the one for
  // unreadable headers.
  std::string zeroWide = png1290;
  zeroWide.replace(16, 4, std::string(4, '\0'));
  // Table rows come first in their own order, then the names found only in the asset catalogue;
  // IPHONE_DUO_PROFILE is one of those.
  const std::string known =
      "IPHONE_6_7, IPHONE_6_5, IPHONE_6_1, IPHONE_5_8, IPHONE_5_5, IPHONE_4_7, IPAD_PRO_3GEN_129, IPAD_PRO_12_9, "
      "IPAD_10_5, DESKTOP, APPLE_TV, WATCH_ULTRA, IPHONE_DUO_PROFILE";
  const std::string label67 = "1290x2796/2796x1290, 1320x2868/2868x1320, 1260x2736/2736x1260";
  // The rows also pin the order of the checks. A readable GIF or WebP is refused for its format
  // before its size matters, and an unknown name is refused before unreadable bytes are.
  // Auto-detection gives one text for empty, cut-short and zero-width images, while a named type
  // tells the three apart.
  std::vector<resolveCase> cases{
      {"auto png", "", png1290, "IPHONE_6_7", 1290, 2796, ""},
      {"auto with blanks and case", "  AuTo ", png1290, "IPHONE_6_7", 1290, 2796, ""},
      {"first row wins for the shared size", "auto", ipad, "IPAD_PRO_3GEN_129", 2048, 2732, ""},
      {"named older iPad", "ipad_pro_129", ipad, "IPAD_PRO_12_9", 2048, 2732, ""},
      {"landscape jpeg, size as read", "", landscape, "IPHONE_6_7", 2796, 1290, ""},
      {"desktop does not rotate", "auto", magickJPEG(800, 1280), "", 0, 0,
       "unsupported screenshot dimensions 800x1280; expected one of Apple App Store specs: " +
           std::string(kScreenshotSpecsHint)},
      {"named type, wrong size", "iphone_67", magickJPEG(1242, 2688), "", 0, 0,
       "screenshot dimensions 1242x2688 do not match IPHONE_6_7 (expected " + label67 + ")"},
      {"row outside the menu", "APP_IPHONE_61", magickJPEG(1179, 2556), "IPHONE_6_1", 1179, 2556, ""},
      {"asc name without APP_", "IPHONE_65", magickJPEG(2778, 1284), "IPHONE_6_5", 2778, 1284, ""},
      {"asset catalogue type, as its assets take it", "IPHONE_DUO_PROFILE", png1290, "IPHONE_DUO_PROFILE", 1290,
       2796, ""},
      {"asset catalogue type, wrong size", "iphone_duo_profile", magickJPEG(17, 9), "", 0, 0,
       "screenshot dimensions 17x9 do not match IPHONE_DUO_PROFILE (expected 1290x2796/2796x1290, 1320x2868/2868x1320, "
       "1260x2736/2736x1260, 1284x2778/2778x1284, 1206x2622/2622x1206, 1179x2556/2556x1179)"},
      {"made-up type, before the image is looked at", "FOO_BAR", "not an image", "", 0, 0,
       "unsupported display_type \"FOO_BAR\"; expected one of " + known},
      {"unreadable png, named", "IPHONE_6_7", pngNoHeader, "", 0, 0, "unreadable image: png: header cut short"},
      {"8-byte png, named", "IPHONE_6_7", png1290.substr(0, 8), "", 0, 0, "unreadable image: png: header cut short"},
      {"8-byte jpeg, named", "IPHONE_6_7", magickJPEG(1290, 2796).substr(0, 8), "", 0, 0,
       "unreadable image: jpeg: header cut short"},
      {"unreadable png, auto", "auto", pngNoHeader, "", 0, 0,
       "unable to decode PNG/JPEG image dimensions for auto-detection"},
      {"bare jpeg start, named", "DESKTOP", std::string("\xff\xd8\xff", 3), "", 0, 0,
       "unreadable image: jpeg: header cut short"},
      {"empty, named", "DESKTOP", "", "", 0, 0, "invalid PNG/JPEG screenshot data"},
      {"empty, auto", "", "", "", 0, 0, "unable to decode PNG/JPEG image dimensions for auto-detection"},
      {"zero width, named", "IPHONE_6_7", zeroWide, "", 0, 0, "invalid screenshot dimensions"},
      {"zero width, auto", "", zeroWide, "", 0, 0, "unable to decode PNG/JPEG image dimensions for auto-detection"},
      {"gif", "IPHONE_6_7", std::string(inspect::fixtures::kMagickGIF5x3), "", 0, 0,
       "screenshots must be PNG or JPEG (got gif)"},
      {"webp, auto", "", std::string(inspect::fixtures::kMagickWebP6x2), "", 0, 0,
       "screenshots must be PNG or JPEG (got webp)"},
      {"text", "IPHONE_6_7", "not an image", "", 0, 0, "invalid PNG/JPEG screenshot data"},
  };
  for (const auto& c : cases) {
    // No file name is passed, so the "unreadable image" texts expected above carry none.
    auto got = resolveScreenshotDisplayType(c.requested, c.image);
    if (c.type.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
      // A failed result has no value to read, so the size and type checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->displayType, c.type) << c.name;
    EXPECT_EQ(got->width, c.width) << c.name;
    EXPECT_EQ(got->height, c.height) << c.name;
  }
}

TEST(DisplayTypes, UnreadableImageNamesTheFile) {
  // These eight bytes are a whole PNG signature with nothing after it, enough to be reported as an
  // unreadable image and not as invalid data.
  auto got = resolveScreenshotDisplayType("IPHONE_6_7", std::string("\x89PNG\r\n\x1a\n", 8), "SHOT.PNG");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "unreadable image \"SHOT.PNG\": png: header cut short");
  // Blanks and lower case are normalised away to IPHONE_6_7, which has a row, so there is no
  // refusal text.
  EXPECT_EQ(unknownDisplayTypeError(" app_iphone_67 "), "");
  EXPECT_TRUE(base::HasPrefix(unknownDisplayTypeError("IMESSAGE_APP_IPHONE_67"),
                              "unsupported display_type \"IMESSAGE_APP_IPHONE_67\"; expected one of IPHONE_6_7"));
}

TEST(DisplayTypes, LabelsHintAndNormalForm) {
  EXPECT_EQ(kScreenshotSpecsHint.size(), 281u);
  EXPECT_EQ(expectedLabel(*displaySpecFor("IPHONE_6_5")), "1284x2778/2778x1284, 1242x2688/2688x1242");
  EXPECT_EQ(expectedLabel(*displaySpecFor("APPLE_TV")), "1920x1080, 3840x2160");
  // Lookup does no normalising, so a name typed by a user must pass through normalDisplayType
  // first.
  EXPECT_EQ(displaySpecFor("iphone_6_7"), nullptr) << "the table's names are exact";
  // 2868x1320 is 1320x2868 turned, which this row allows; 800x1280 is 1280x800 turned, which
  // DESKTOP does not.
  EXPECT_TRUE(matches(*displaySpecFor("IPHONE_6_7"), 2868, 1320));
  EXPECT_FALSE(matches(*displaySpecFor("DESKTOP"), 800, 1280));

  // Every row is reached from its local name, its App Store Connect name
  // and that name without "APP_", in any case and with blanks around.
  for (const auto& row : screenshotDisplaySpecRows) {
    // substr(4) drops "APP_", so each row's App Store Connect name has to begin with it.
    // IPHONE_6_7, for one, is also reached as APP_IPHONE_67 and IPHONE_67.
    std::string asc = apple::ASCDisplayType(row.DisplayType);
    for (const std::string& spelling :
         {row.DisplayType, asc, asc.substr(4), " " + base::ToLower(row.DisplayType) + "\t", base::ToLower(asc)})
      EXPECT_EQ(normalDisplayType(spelling), row.DisplayType) << spelling;
  }
  EXPECT_EQ(normalDisplayType("IPAD_PRO_2GEN_102"), "IPAD_10_5");
  // Unknown names are trimmed and upper-cased, and a prefix already there is not doubled.
  EXPECT_EQ(normalDisplayType(" app_something_new "), "APP_SOMETHING_NEW");
  EXPECT_EQ(normalDisplayType("IMESSAGE_APP_IPHONE_67"), "IMESSAGE_APP_IPHONE_67");

  ASSERT_EQ(displayTypeChoices.size(), 8u);
  // Each menu entry's key must be an exact row name and its size must fit that row, or the console
  // would offer a choice that the upload check refuses.
  for (const auto& choice : displayTypeChoices) {
    const auto* spec = displaySpecFor(choice.Key);
    ASSERT_NE(spec, nullptr) << choice.Key;
    EXPECT_TRUE(matches(*spec, choice.Width, choice.Height)) << choice.Key;
  }
}

}  // namespace
}  // namespace vellumar::engine
