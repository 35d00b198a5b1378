/*
 * Checks the asset catalogue on its own and then its merge with live rows. The first tests call
 * the free functions directly and compare whole specs as JSON, so a change in any serialized field
 * shows up. The later ones use the ASCTest fixture: a reply is scripted on the fake service, the
 * client fetches it, and the result is held against a fresh built-in catalogue. Rows are addressed
 * by position, so reordering the catalogue or inserting a row breaks many of these expectations.
 * App asset uploads and set placement are not exercised here.
 */
#include "apple/asc.h"
#include "apple/asc_testutil.h"
#include "base/strings.h"

namespace vellumar::apple {
namespace {

using fakes::FakeReply;

// A failed conversion gives its message in angle brackets instead of aborting, so the comparison
// fails with the reason visible in the output.
template <class T>
std::string asJSON(const T& v) {
  auto r = json::Marshal(v);
  return r.ok() ? *r : "<" + r.error().message() + ">";
}

// The built-in catalogue as JSON, written from the table by hand (with the
// writer's escapes of "&").
const char* kGoldenSpecs = R"golden([{"group":"IPHONE_DUO_PROFILE","asset_type":"screenshot","display_name":"iPhone Duo Profile Screenshots (Portrait \u0026 Landscape)","asc_display":"APP_IPHONE_DUO_PROFILE","dimensions":[{"width":1290,"height":2796},{"width":1320,"height":2868},{"width":1260,"height":2736},{"width":1284,"height":2778},{"width":1206,"height":2622},{"width":1179,"height":2556}],"allow_rotated":true,"aspect_ratio":"9:19.5","mime_types":["image/png","image/jpeg"],"max_count":10,"min_count":1,"notes":"Apple 2026.10 unified iPhone Duo screenshot profile supporting portrait and landscape orientations."},
{"group":"IPHONE_DUO_PROFILE","asset_type":"preview","display_name":"iPhone Duo Profile App Previews (Portrait \u0026 Landscape)","asc_display":"IPHONE_DUO_PROFILE","dimensions":[{"width":886,"height":1920},{"width":1080,"height":1920},{"width":1290,"height":2796},{"width":1206,"height":2622}],"allow_rotated":true,"aspect_ratio":"9:19.5 / 9:16","mime_types":["video/mp4","video/quicktime"],"max_count":3,"min_count":0,"notes":"Apple 2026.10 iPhone Duo preview videos (MP4/MOV, portrait or landscape)."},
{"group":"HEADER_ARTWORK","asset_type":"header","display_name":"iOS 27 Header Creative Artwork","asc_display":"HEADER_ARTWORK","dimensions":[{"width":1920,"height":1080},{"width":3840,"height":2160},{"width":1800,"height":600},{"width":3840,"height":1280},{"width":2880,"height":1620},{"width":2560,"height":1440}],"allow_rotated":false,"aspect_ratio":"16:9 / 3:1","mime_types":["image/png","image/jpeg"],"max_count":1,"min_count":0,"notes":"iOS 27 App Store product page \u0026 custom product page header banner artwork."},
{"group":"SEARCH_RESULT_ARTWORK","asset_type":"search","display_name":"iOS 27 Search Result Creative Artwork","asc_display":"SEARCH_RESULT_ARTWORK","dimensions":[{"width":1200,"height":675},{"width":1920,"height":1080},{"width":1080,"height":1350},{"width":1290,"height":1612},{"width":1200,"height":1200},{"width":1024,"height":1024}],"allow_rotated":true,"aspect_ratio":"16:9 / 4:5 / 1:1","mime_types":["image/png","image/jpeg"],"max_count":3,"min_count":0,"notes":"iOS 27 Search Result creative card artwork for product pages and custom product pages."},
{"group":"IPHONE_6_7","asset_type":"screenshot","display_name":"iPhone 6.7\" / 6.9\" Display","asc_display":"APP_IPHONE_67","dimensions":[{"width":1290,"height":2796},{"width":1320,"height":2868},{"width":1260,"height":2736}],"allow_rotated":true,"aspect_ratio":"9:19.5","mime_types":["image/png","image/jpeg"],"max_count":10,"min_count":1},
{"group":"IPHONE_6_5","asset_type":"screenshot","display_name":"iPhone 6.5\" Display","asc_display":"APP_IPHONE_65","dimensions":[{"width":1284,"height":2778},{"width":1242,"height":2688}],"allow_rotated":true,"aspect_ratio":"9:19.5","mime_types":["image/png","image/jpeg"],"max_count":10,"min_count":0},
{"group":"IPAD_PRO_3GEN_129","asset_type":"screenshot","display_name":"iPad Pro 12.9\" / 13\" Display","asc_display":"APP_IPAD_PRO_3GEN_129","dimensions":[{"width":2048,"height":2732},{"width":2064,"height":2752}],"allow_rotated":true,"aspect_ratio":"3:4","mime_types":["image/png","image/jpeg"],"max_count":10,"min_count":0},
{"group":"DESKTOP","asset_type":"screenshot","display_name":"Mac Desktop Display","asc_display":"APP_DESKTOP","dimensions":[{"width":1280,"height":800},{"width":1440,"height":900},{"width":2560,"height":1600},{"width":2880,"height":1800}],"allow_rotated":false,"aspect_ratio":"16:10","mime_types":["image/png","image/jpeg"],"max_count":10,"min_count":0},
{"group":"APPLE_TV","asset_type":"screenshot","display_name":"Apple TV Display","asc_display":"APP_APPLE_TV","dimensions":[{"width":1920,"height":1080},{"width":3840,"height":2160}],"allow_rotated":false,"aspect_ratio":"16:9","mime_types":["image/png","image/jpeg"],"max_count":10,"min_count":0},
{"group":"WATCH_ULTRA","asset_type":"screenshot","display_name":"Apple Watch Ultra / Series Display","asc_display":"APP_WATCH_ULTRA","dimensions":[{"width":410,"height":502},{"width":422,"height":514},{"width":416,"height":496},{"width":396,"height":484},{"width":368,"height":448},{"width":312,"height":390}],"allow_rotated":false,"aspect_ratio":"4:5","mime_types":["image/png","image/jpeg"],"max_count":10,"min_count":0}])golden";

// Pins every row, its order and its field names. An intended change to the catalogue has to be
// made in the golden text as well; rows with empty notes have no "notes" key there.
TEST(AssetSpecs, DefaultCatalogueMatchesTheGolden) {
  auto got = asJSON(DefaultAssetSpecs());
  // The golden puts one row on each line for reading, while the writer emits no line breaks, so
  // they are removed before comparing.
  EXPECT_EQ(got, base::ReplaceAll(kGoldenSpecs, "\n", ""));
  // Each call hands out its own copies.
  auto a = DefaultAssetSpecs();
  // Index 4 is IPHONE_6_7, with three sizes and two MIME types. Damaging copy a and finding both
  // counts intact in b shows that no storage is shared between calls.
  a[4].Dimensions.clear();
  a[4].MimeTypes.push_back("image/gif");
  auto b = DefaultAssetSpecs();
  EXPECT_EQ(b[4].Dimensions.size(), 3u);
  EXPECT_EQ(b[4].MimeTypes.size(), 2u);
}

TEST(AssetSpecs, GroupNames) {
  // Inputs and their normalized groups: aliases, both display spellings, lower case, outer spaces
  // and the two ways to say "no group". "foo_bar" documents that an unknown name is passed on in a
  // converted form rather than refused.
  std::pair<std::string, std::string> norm[] = {
      {" header ", "HEADER_ARTWORK"}, {"auto", ""}, {"", ""}, {"iphone_67", "IPHONE_6_7"},
      {"APP_IPHONE_67", "IPHONE_6_7"}, {"IPHONE_6_7", "IPHONE_6_7"}, {"APP_IPAD_PRO_3GEN_129", "IPAD_PRO_3GEN_129"},
      {"foo_bar", "APP_FOO_BAR"}, {"ios27_search", "SEARCH_RESULT_ARTWORK"}, {"APP_HEADER_ARTWORK", "HEADER_ARTWORK"},
      {"search_result", "SEARCH_RESULT_ARTWORK"}, {"iphone_duo", "IPHONE_DUO_PROFILE"},
      {"APP_IPHONE_DUO_PROFILE", "IPHONE_DUO_PROFILE"}, {"desktop", "DESKTOP"},
  };
  for (const auto& [in, want] : norm) EXPECT_EQ(NormalizeAssetGroup(in), want) << in;
  // The outward direction, where "iphone_duo" gains the APP_ prefix but the artwork groups do not,
  // and "auto" stays empty.
  std::pair<std::string, std::string> asc[] = {
      {"iphone_duo", "APP_IPHONE_DUO_PROFILE"}, {"search", "SEARCH_RESULT_ARTWORK"}, {"IPHONE_6_7", "APP_IPHONE_67"},
      {"auto", ""}, {"header", "HEADER_ARTWORK"}, {"ipad_pro_12_9", "APP_IPAD_PRO_129"},
  };
  for (const auto& [in, want] : asc) EXPECT_EQ(ASCAssetDisplayType(in), want) << in;
}

TEST(AssetSpecs, LookupFilterAndSizes) {
  const auto specs = DefaultAssetSpecs();
  struct Case {
    std::string type, group;
    // Zero also makes the test expect found to be false; any other value is reduced by one to
    // index specs.
    int row;  // 1-based, 0 = none
  } lookups[] = {
      {"preview", "IPHONE_DUO", 2}, {"video", "IPHONE_DUO_PROFILE", 1}, {"header", "", 3}, {"", "", 0},
      {" SEARCH ", "", 4},          {"", "iphone_67", 5},               {"screenshot", "APP_DESKTOP", 8},
      {"screenshot", "nope", 0},
  };
  for (const auto& c : lookups) {
    auto [spec, found] = LookupAssetSpec(specs, c.type, c.group);
    EXPECT_EQ(found, c.row != 0) << c.type << "/" << c.group;
    if (c.row) EXPECT_EQ(asJSON(spec), asJSON(specs[static_cast<size_t>(c.row - 1)])) << c.type << "/" << c.group;
  }
  // Row 5 allows rotation, so both orientations pass; DESKTOP at index 7 does not, so only the
  // listed one does.
  EXPECT_TRUE(specs[4].MatchesDimensions(2796, 1290));
  EXPECT_TRUE(specs[4].MatchesDimensions(1290, 2796));
  EXPECT_FALSE(specs[7].MatchesDimensions(800, 1280));
  EXPECT_TRUE(specs[7].MatchesDimensions(1280, 800));
  // Guards the rule that an unknown size, given as zeros, fits no spec.
  for (const auto& s : specs) EXPECT_FALSE(s.MatchesDimensions(0, 0));
  // Apple TV forbids rotation and shows each size once, while the 6.5 inch row shows each size
  // with its swap.
  EXPECT_EQ(specs[8].ExpectedDimensionsLabel(), "1920x1080, 3840x2160");
  EXPECT_EQ(specs[5].ExpectedDimensionsLabel(), "1284x2778/2778x1284, 1242x2688/2688x1242");
  EXPECT_EQ(AssetSpec{}.ExpectedDimensionsLabel(), "");
  EXPECT_EQ((AssetDimension{1290, 2796}.String()), "1290x2796");

  // The catalogue holds seven screenshot rows (row 1 and rows 5 to 10).
  auto shots = FilterAssetSpecs(specs, "Screenshot", "");
  // Comparing the joined names checks membership and order in one step.
  std::vector<std::string> groups;
  for (const auto& s : shots) groups.push_back(s.Group);
  EXPECT_EQ(base::Join(groups, ","),
            "IPHONE_DUO_PROFILE,IPHONE_6_7,IPHONE_6_5,IPAD_PRO_3GEN_129,DESKTOP,APPLE_TV,WATCH_ULTRA");
  // The type is blank and the alias "header" must be normalized first, as no row has a group of
  // that name.
  auto header = FilterAssetSpecs(specs, "", "header");
  ASSERT_EQ(header.size(), 1u);
  EXPECT_EQ(header[0].Group, "HEADER_ARTWORK");
  EXPECT_EQ(FilterAssetSpecs(specs, "", "").size(), 10u);
}

using AssetFetch = ASCTest;

// Wraps each attribute object as a resource with IDs S1, S2 and so on, in the order given. The
// order matters to the merge test, where a later row updates an earlier one.
std::string liveList(const std::vector<std::string>& attrs) {
  std::vector<std::string> rs;
  int i = 0;
  for (const auto& a : attrs) rs.push_back(fakes::ResourceJSON("assetSpecifications", "S" + std::to_string(++i), a));
  return fakes::ListReply(rs);
}

TEST_F(AssetFetch, StatusesKeepTheBuiltIns) {
  const std::string builtIn = asJSON(DefaultAssetSpecs());
  struct Case {
    int status;
    bool wantErr;
  } cases[] = {{403, false}, {404, false}, {405, false}, {500, true}, {401, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake.Script("GET", "/v1/apps/APP1/assetSpecifications", {FakeReply::JSON(c.status, R"({"errors":[]})")});
    auto got = client.FetchAssetSpecs(ctx, "APP1");
    EXPECT_EQ(asJSON(got.Specs), builtIn);
    EXPECT_FALSE(got.Merged);
    EXPECT_EQ(static_cast<bool>(got.Err), c.wantErr);
    if (c.wantErr) EXPECT_TRUE(IsASCStatus(got.Err, c.status)) << got.Err.message();
  }
  // A successful but empty list is neither an error nor a merge.
  fake.Script("GET", "/v1/apps/APP1/assetSpecifications", {FakeReply::JSON(200, fakes::ListReply({}))});
  auto empty = client.FetchAssetSpecs(ctx, "APP1");
  EXPECT_FALSE(empty.Merged);
  EXPECT_FALSE(empty.Err);
  // The fetches above were recorded too, so the log is emptied first; otherwise the check for no
  // requests could not pass.
  fake.ClearRequests();
  auto blank = client.FetchAssetSpecs(ctx, "  ");
  EXPECT_EQ(blank.Specs.size(), 10u);
  EXPECT_TRUE(fake.Requests().empty()) << "a blank app id asks nothing";
}

// Six live rows go in and eleven specs come out: two update built-in rows, one is appended, one
// updates the appended row, and two are skipped for lacking a group or a usable size.
TEST_F(AssetFetch, LiveRowsUpdateInPlaceOrAppend) {
  fake.Script("GET", "/v1/apps/APP1/assetSpecifications",
              {FakeReply::JSON(200, liveList({
                                        // updates row 5 (dimensions only)
                                        R"({"screenshotDisplayType":"APP_IPHONE_67","dimensions":[{"width":1290,"height":2796},{"width":0,"height":5},"x"]})",
                                        // appended as a new group
                                        R"({"displayType":"APP_IPHONE_61","dimensions":[{"width":1179.9,"height":2556}]})",
                                        // no group: skipped
                                        R"({"name":"nothing","dimensions":[{"width":1,"height":1}]})",
                                        // new group without a usable size: dropped
                                        R"({"group":"APP_IPHONE_58","dimensions":[{"width":0,"height":10}]})",
                                        // updates row 3 (header) in every updatable field
                                        R"({"creativeAssetType":"header","displayName":" Header ","mimeTypes":[" image/heic ","",7],"aspectRatio":"2:1","maxCount":2.7,"minCount":9,"allowRotated":true,"notes":"live note"})",
                                        // a second live row for the appended group updates it
                                        R"({"group":"IPHONE_6_1","assetType":"Screenshot","maxCount":4})",
                                    }))});
  auto got = client.FetchAssetSpecs(ctx, "APP1");
  ASSERT_FALSE(got.Err) << got.Err.message();
  EXPECT_TRUE(got.Merged);
  ASSERT_EQ(got.Specs.size(), 11u);
  auto defaults = DefaultAssetSpecs();

  AssetSpec want5 = defaults[4];
  // Of the three entries sent, the one with width 0 and the plain string are dropped. The
  // remaining size replaces the three built-in ones, it is not added to them.
  want5.Dimensions = {{1290, 2796}};
  EXPECT_EQ(asJSON(got.Specs[4]), asJSON(want5));

  // The live row names no asset type; "header" is derived from its group, which is how it meets
  // the built-in row at index 2.
  AssetSpec want3 = defaults[2];
  want3.DisplayName = "Header";
  // The MIME entry is trimmed, while the empty string and the number 7 are ignored.
  want3.MimeTypes = {"image/heic"};
  want3.AspectRatio = "2:1";
  // 2.7 is cut to 2, not rounded to 3. The live minCount of 9 has no effect, so the built-in 0 is
  // still expected.
  want3.MaxCount = 2;
  want3.AllowRotated = true;
  EXPECT_EQ(asJSON(got.Specs[2]), asJSON(want3)) << "group, type, minimum and notes stay";

  const AssetSpec& added = got.Specs[10];
  EXPECT_EQ(added.Group, "IPHONE_6_1");
  EXPECT_EQ(added.AssetType, "screenshot");
  // With no name in the live row, the group serves as the display name.
  EXPECT_EQ(added.DisplayName, "IPHONE_6_1");
  EXPECT_EQ(added.ASCDisplay, "APP_IPHONE_61");
  // That later row has no sizes and would have been dropped alone; it counts only because the
  // append had already registered the key. Without it the limit would be the default of 10.
  EXPECT_EQ(added.MaxCount, 4) << "the later live row updated the appended one";
  // The width was sent as 1179.9 and is truncated.
  EXPECT_EQ(added.Dimensions, (std::vector<AssetDimension>{{1179, 2556}}));
  EXPECT_TRUE(added.MimeTypes.empty());
  // The eight indexes are the built-in rows other than 2 and 4, which must come through unchanged.
  for (size_t i : {0u, 1u, 3u, 5u, 6u, 7u, 8u, 9u})
    EXPECT_EQ(asJSON(got.Specs[i]), asJSON(defaults[i])) << i;
}

// A live row was received and parsed, yet its only size has width 0 and its group is new, so
// nothing may be reported as merged.
TEST_F(AssetFetch, OnlyADroppedRowIsNotAMerge) {
  fake.Script("GET", "/v1/apps/APP1/assetSpecifications",
              {FakeReply::JSON(200, liveList({R"({"group":"FOO","dimensions":[{"width":0,"height":1}]})"}))});
  auto got = client.FetchAssetSpecs(ctx, "APP1");
  EXPECT_FALSE(got.Merged);
  EXPECT_EQ(got.Specs.size(), 10u);
  // Status 200 with an unreadable body is not one of the tolerated statuses, so Err is set while
  // the built-in rows remain available.
  fake.Script("GET", "/v1/apps/APP1/assetSpecifications", {FakeReply::JSON(200, "{broken")});
  got = client.FetchAssetSpecs(ctx, "APP1");
  EXPECT_TRUE(got.Err);
  EXPECT_EQ(got.Specs.size(), 10u);
  // Also pins the page size asked for in the list request.
  EXPECT_EQ(fake.Requests("GET", "/v1/apps/APP1/assetSpecifications").back().query, "limit=100");
}

}  // namespace
}  // namespace vellumar::apple
