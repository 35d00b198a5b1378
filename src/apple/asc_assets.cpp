// Asset specifications (the built-in catalogue and its merge with the live
// one), asset groups, app asset uploads and the sets that media and
// creative assets are placed into.
#include <cmath>
#include <map>

#include "apple/asc.h"
#include "apple/asc_internal.h"
#include "apple/asc_resources.h"
#include "base/strings.h"

namespace vellumar::apple {

VELLUMAR_JSON_DEFINE(AssetDimension)
VELLUMAR_JSON_DEFINE(AssetSpec)

using ascint::listData;
using ascint::rels1;
using ascint::seg;

std::string AssetDimension::String() const { return fmt::format("{}x{}", Width, Height); }

// Exact match only: no tolerance and no aspect-ratio check, so 1290x2797 fails against 1290x2796.
// A spec without dimensions matches nothing, and the early return rejects zero or negative sizes
// before the list is read.
bool AssetSpec::MatchesDimensions(int64_t width, int64_t height) const {
  if (width <= 0 || height <= 0) return false;
  for (const auto& d : Dimensions) {
    if (d.Width == width && d.Height == height) return true;
    // The swap is tried per entry: with 1290x2796 listed, 2796x1290 passes when rotation is
    // allowed. DESKTOP has it off, so 800x1280 fails there although 1280x800 passes.
    if (AllowRotated && d.Width == height && d.Height == width) return true;
  }
  return false;
}

// Builds the list in catalogue order and shows both orientations where MatchesDimensions would
// accept both, such as "1284x2778/2778x1284, 1242x2688/2688x1242". No dimensions gives an empty
// string.
std::string AssetSpec::ExpectedDimensionsLabel() const {
  std::vector<std::string> parts;
  for (const auto& d : Dimensions)
    parts.push_back(AllowRotated ? fmt::format("{}x{}/{}x{}", d.Width, d.Height, d.Height, d.Width) : d.String());
  return base::Join(parts, ", ");
}

// Builds a fresh vector on each call, so a caller may change its copy without affecting the next
// one. A group alone does not identify a row, since IPHONE_DUO_PROFILE has both a screenshot and a
// preview row; group and type together do. Row order matters too: LookupAssetSpec returns the
// first match, which makes the screenshot row the answer for that group when no type is given.
std::vector<AssetSpec> DefaultAssetSpecs() {
  const std::vector<std::string> images{"image/png", "image/jpeg"};
  const std::vector<std::string> videos{"video/mp4", "video/quicktime"};
  // Lets each table row spell its sizes as plain number pairs while the order written is kept.
  auto dims = [](std::initializer_list<std::pair<int64_t, int64_t>> l) {
    std::vector<AssetDimension> out;
    for (auto [w, h] : l) out.push_back({w, h});
    return out;
  };
  return {
      {"IPHONE_DUO_PROFILE", "screenshot", "iPhone Duo Profile Screenshots (Portrait & Landscape)",
       "APP_IPHONE_DUO_PROFILE",
       dims({{1290, 2796}, {1320, 2868}, {1260, 2736}, {1284, 2778}, {1206, 2622}, {1179, 2556}}), true, "9:19.5",
       images, 10, 1, "Apple 2026.10 unified iPhone Duo screenshot profile supporting portrait and landscape orientations."},
      {"IPHONE_DUO_PROFILE", "preview", "iPhone Duo Profile App Previews (Portrait & Landscape)", "IPHONE_DUO_PROFILE",
       dims({{886, 1920}, {1080, 1920}, {1290, 2796}, {1206, 2622}}), true, "9:19.5 / 9:16", videos, 3, 0,
       "Apple 2026.10 iPhone Duo preview videos (MP4/MOV, portrait or landscape)."},
      {"HEADER_ARTWORK", "header", "iOS 27 Header Creative Artwork", "HEADER_ARTWORK",
       dims({{1920, 1080}, {3840, 2160}, {1800, 600}, {3840, 1280}, {2880, 1620}, {2560, 1440}}), false, "16:9 / 3:1",
       images, 1, 0, "iOS 27 App Store product page & custom product page header banner artwork."},
      {"SEARCH_RESULT_ARTWORK", "search", "iOS 27 Search Result Creative Artwork", "SEARCH_RESULT_ARTWORK",
       dims({{1200, 675}, {1920, 1080}, {1080, 1350}, {1290, 1612}, {1200, 1200}, {1024, 1024}}), true,
       "16:9 / 4:5 / 1:1", images, 3, 0,
       "iOS 27 Search Result creative card artwork for product pages and custom product pages."},
      {"IPHONE_6_7", "screenshot", "iPhone 6.7\" / 6.9\" Display", "APP_IPHONE_67",
       dims({{1290, 2796}, {1320, 2868}, {1260, 2736}}), true, "9:19.5", images, 10, 1, ""},
      {"IPHONE_6_5", "screenshot", "iPhone 6.5\" Display", "APP_IPHONE_65", dims({{1284, 2778}, {1242, 2688}}), true,
       "9:19.5", images, 10, 0, ""},
      {"IPAD_PRO_3GEN_129", "screenshot", "iPad Pro 12.9\" / 13\" Display", "APP_IPAD_PRO_3GEN_129",
       dims({{2048, 2732}, {2064, 2752}}), true, "3:4", images, 10, 0, ""},
      {"DESKTOP", "screenshot", "Mac Desktop Display", "APP_DESKTOP",
       dims({{1280, 800}, {1440, 900}, {2560, 1600}, {2880, 1800}}), false, "16:10", images, 10, 0, ""},
      {"APPLE_TV", "screenshot", "Apple TV Display", "APP_APPLE_TV", dims({{1920, 1080}, {3840, 2160}}), false, "16:9",
       images, 10, 0, ""},
      {"WATCH_ULTRA", "screenshot", "Apple Watch Ultra / Series Display", "APP_WATCH_ULTRA",
       dims({{410, 502}, {422, 514}, {416, 496}, {396, 484}, {368, 448}, {312, 390}}), false, "4:5", images, 10, 0,
       ""},
  };
}

// Reduces the spellings of a group to the one used in AssetSpec::Group, ignoring case and outer
// spaces. Blank and "auto" both become the empty string, which the callers here read as "no group
// chosen". An unknown name is not rejected: "foo_bar" comes out as "APP_FOO_BAR" and then simply
// matches no built-in row.
std::string NormalizeAssetGroup(std::string_view group) {
  std::string g = base::ToUpper(base::TrimSpace(group));
  if (g.empty() || g == "AUTO") return {};
  if (g == "HEADER" || g == "IOS27_HEADER" || g == "HEADER_ARTWORK" || g == "APP_HEADER_ARTWORK")
    return "HEADER_ARTWORK";
  if (g == "SEARCH" || g == "IOS27_SEARCH" || g == "SEARCH_RESULT" || g == "SEARCH_RESULT_ARTWORK" ||
      g == "APP_SEARCH_RESULT_ARTWORK")
    return "SEARCH_RESULT_ARTWORK";
  if (g == "IPHONE_DUO" || g == "IPHONE_DUO_PROFILE" || g == "APP_IPHONE_DUO_PROFILE") return "IPHONE_DUO_PROFILE";
  // Going to the service's display type and back makes both spellings meet: "iphone_67" and
  // "APP_IPHONE_67" each end as "IPHONE_6_7".
  return LocalDisplayType(ASCDisplayType(g));
}

// The outward counterpart of NormalizeAssetGroup, giving the name sent to the service. It
// normalizes first, so aliases work here as well: "search" gives "SEARCH_RESULT_ARTWORK" and
// "IPHONE_6_7" gives "APP_IPHONE_67". Empty means there is no display type to send.
std::string ASCAssetDisplayType(std::string_view group) {
  std::string g = NormalizeAssetGroup(group);
  if (g.empty()) return {};
  // The artwork groups carry the same name locally and at the service, so they must skip the
  // ASCDisplayType conversion used for device displays.
  if (g == "HEADER_ARTWORK" || g == "SEARCH_RESULT_ARTWORK") return g;
  if (g == "IPHONE_DUO_PROFILE") return "APP_IPHONE_DUO_PROFILE";
  return ASCDisplayType(g);
}

// A blank type or group places no condition, so two blanks return the whole list. Unlike
// LookupAssetSpec, this neither derives a group from the type nor falls back to another type.
std::vector<AssetSpec> FilterAssetSpecs(const std::vector<AssetSpec>& specs, std::string_view assetType,
                                        std::string_view group) {
  std::string t = base::ToLower(base::TrimSpace(assetType));
  std::string g = NormalizeAssetGroup(group);
  std::vector<AssetSpec> out;
  for (const auto& s : specs)
    if ((t.empty() || base::EqualFold(t, s.AssetType)) && (g.empty() || base::EqualFold(g, s.Group)))
      out.push_back(s);
  return out;
}

// Returns a copy of the matching row and true, or a default-constructed spec and false. The flag
// is what to test, because the empty spec by itself looks like a row that has no sizes.
std::pair<AssetSpec, bool> LookupAssetSpec(const std::vector<AssetSpec>& specs, std::string_view assetType,
                                           std::string_view group) {
  std::string g = NormalizeAssetGroup(group);
  std::string t = base::ToLower(base::TrimSpace(assetType));
  // Header and search artwork each have a single group, so the type is enough to find it. Other
  // types, such as "screenshot", occur in several groups and end as not found when no group is
  // given.
  if (g.empty()) {
    if (t == "header") g = "HEADER_ARTWORK";
    else if (t == "search") g = "SEARCH_RESULT_ARTWORK";
  }
  if (g.empty()) return {AssetSpec{}, false};
  for (const auto& s : specs)
    if (base::EqualFold(s.Group, g) && (t.empty() || base::EqualFold(s.AssetType, t))) return {s, true};
  // Second pass for a known group with a type it does not list: "video" with IPHONE_DUO_PROFILE
  // yields that group's first row, the screenshot one. The group itself is never relaxed.
  if (!t.empty())
    for (const auto& s : specs)
      if (base::EqualFold(s.Group, g)) return {s, true};
  return {AssetSpec{}, false};
}

// Returns the first attribute that is not blank, trimmed, so the order of names is their priority.
// A field present but holding only spaces does not hide a later one.
std::string firstStringAttr(const ASCResource& r, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    std::string v = base::TrimSpaceCopy(r.AttrString(name));
    if (!v.empty()) return v;
  }
  return {};
}

// --- live specifications ---------------------------------------------------------

namespace {

// Identity of a row for merging, for example "IPHONE_6_7|screenshot". Folding the case of both
// halves keeps live and built-in rows from missing each other over spelling.
std::string specKey(std::string_view group, std::string_view assetType) {
  return base::ToUpper(group) + "|" + base::ToLower(assetType);
}

// One parsed live row. The optional is needed because spec.AllowRotated alone cannot tell "false
// was sent" from "nothing was sent", and a merge must leave the built-in value alone in the second
// case.
struct LiveSpec {
  AssetSpec spec;
  std::optional<bool> rotated;  // present as a boolean in the live row
};

// The caller must have checked isNumber, as the result of asNumber is dereferenced directly.
// Fractions are cut toward zero, so 1179.9 becomes 1179.
int64_t truncNumber(const json::Value& v) {
  double d = std::trunc(*v.asNumber());
  // Converting a double outside the int64_t range is undefined, so the limits sit just inside it.
  // NaN, infinities and huge values become 0, which the dimension check and the MaxCount merge
  // both treat as unusable.
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
  return static_cast<int64_t>(d);
}

// The candidate row of one live specification; none without a group.
std::optional<LiveSpec> candidateOf(const ASCResource& r) {
  LiveSpec c;
  AssetSpec& s = c.spec;
  s.Group = NormalizeAssetGroup(firstStringAttr(r, {"group", "displayType", "screenshotDisplayType", "creativeAssetType"}));
  if (s.Group.empty()) return std::nullopt;
  s.AssetType = base::ToLower(firstStringAttr(r, {"assetType", "mediaType"}));
  // The type is half of the merge key, so a row that omits it needs a default matching the
  // catalogue; otherwise a live header row would be appended instead of updating the built-in one.
  if (s.AssetType.empty())
    s.AssetType = s.Group == "HEADER_ARTWORK" ? "header" : s.Group == "SEARCH_RESULT_ARTWORK" ? "search" : "screenshot";
  s.DisplayName = firstStringAttr(r, {"displayName", "name"});
  s.ASCDisplay = ASCAssetDisplayType(s.Group);
  auto row = r.Attrs<AssetSpecRowAttrs>();
  s.AspectRatio = row.AspectRatio;
  s.Notes = row.Notes;
  const auto& a = r.Attributes;
  // A count of another JSON type is ignored and the default of AssetSpec stays.
  if (auto it = a.find("maxCount"); it != a.end() && it->second.isNumber()) s.MaxCount = truncNumber(it->second);
  if (auto it = a.find("minCount"); it != a.end() && it->second.isNumber()) s.MinCount = truncNumber(it->second);
  if (row.AllowRotated) {
    s.AllowRotated = *row.AllowRotated;
    c.rotated = row.AllowRotated;
  }
  if (auto it = a.find("dimensions"); it != a.end() && it->second.isArray()) {
    for (const auto& d : *it->second.asArray()) {
      // One malformed entry costs only itself: non-objects, missing or non-numeric sides and sizes
      // not above zero are skipped, and the rest of the list is still used.
      if (!d.isObject()) continue;
      const json::Value* w = d.find("width");
      const json::Value* h = d.find("height");
      if (!w || !h || !w->isNumber() || !h->isNumber()) continue;
      AssetDimension dim{truncNumber(*w), truncNumber(*h)};
      if (dim.Width > 0 && dim.Height > 0) s.Dimensions.push_back(dim);
    }
  }
  if (auto it = a.find("mimeTypes"); it != a.end() && it->second.isArray()) {
    for (const auto& m : *it->second.asArray()) {
      if (!m.isString()) continue;
      std::string_view t = base::TrimSpace(*m.asString());
      if (!t.empty()) s.MimeTypes.emplace_back(t);
    }
  }
  return c;
}

// Live values replace the built-in ones where they say something; the
// row's identity, minimum and notes stay.
void mergeInto(AssetSpec& row, const LiveSpec& live) {
  const AssetSpec& c = live.spec;
  if (!c.DisplayName.empty()) row.DisplayName = c.DisplayName;
  // Lists are replaced whole, not joined, so a live list with one size leaves the row with just
  // that size. An empty list counts as "not stated" and cannot clear the built-in one.
  if (!c.Dimensions.empty()) row.Dimensions = c.Dimensions;
  if (!c.MimeTypes.empty()) row.MimeTypes = c.MimeTypes;
  if (!c.AspectRatio.empty()) row.AspectRatio = c.AspectRatio;
  if (c.MaxCount > 0) row.MaxCount = c.MaxCount;
  if (live.rotated) row.AllowRotated = *live.rotated;
}

}  // namespace

// Starts from the built-in rows, then updates or appends per live row, so Specs is usable even
// when Err is set. Merged turns true only if a live row really changed or extended the list by one
// of those two paths.
AssetSpecsFetch ASC::FetchAssetSpecs(const base::Context& ctx, std::string_view appID) const {
  AssetSpecsFetch out;
  out.Specs = DefaultAssetSpecs();
  if (base::IsBlank(appID)) return out;
  auto live = DoListAll(ctx, "/v1/apps/" + seg(appID) + "/assetSpecifications?limit=100");
  if (!live.ok()) {
    // Accounts or apps without the endpoint keep the built-in catalogue.
    if (!IsASCStatus(live.error(), 404) && !IsASCStatus(live.error(), 403) && !IsASCStatus(live.error(), 405))
      out.Err = live.error();
    return out;
  }
  // Maps the key to a position rather than a pointer, since appending below may reallocate the
  // vector.
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < out.Specs.size(); i++) index[specKey(out.Specs[i].Group, out.Specs[i].AssetType)] = i;
  for (const auto& r : live->Data) {
    auto cand = candidateOf(r);
    if (!cand) continue;
    std::string key = specKey(cand->spec.Group, cand->spec.AssetType);
    if (auto it = index.find(key); it != index.end()) {
      mergeInto(out.Specs[it->second], *cand);
      out.Merged = true;
      continue;
    }
    // A new group without a usable size could never match an upload, so it is dropped. The check
    // comes after the lookup because an update to a known row may well leave out the sizes.
    if (cand->spec.Dimensions.empty()) continue;
    AssetSpec s = std::move(cand->spec);
    if (s.DisplayName.empty()) s.DisplayName = s.Group;
    // Covers a missing, zero or negative limit, so an appended row allows at least one asset.
    if (s.MaxCount < 1) s.MaxCount = 10;
    // Recorded before the push, when size() is still the index the new row will get. A later live
    // row with the same key then merges into this one rather than adding a duplicate.
    index[key] = out.Specs.size();
    out.Specs.push_back(std::move(s));
    out.Merged = true;
  }
  return out;
}

// --- app assets and sets -----------------------------------------------------------

ASCWrite writes::CreateAppAsset(std::string_view appID, std::string_view fileName, int64_t fileSize,
                                std::string_view assetType, std::string_view group, std::string_view mimeType,
                                std::string_view sha256) {
  // Name and size are sent every time; the remaining attributes are left out when blank instead of
  // being sent as empty strings.
  json::Object attrs{{"fileName", std::string(fileName)}, {"fileSize", fileSize}};
  if (!base::IsBlank(assetType)) attrs["assetType"] = base::ToUpper(base::TrimSpace(assetType));
  // A blank or "auto" group normalizes to nothing, so no displayType is sent.
  if (std::string d = ASCAssetDisplayType(group); !d.empty()) attrs["displayType"] = d;
  if (!base::IsBlank(mimeType)) attrs["mimeType"] = std::string(base::TrimSpace(mimeType));
  if (!base::IsBlank(sha256)) attrs["sha256"] = std::string(base::TrimSpace(sha256));
  json::Object rels = rels1("app", "apps", appID);
  return {"POST", "/v1/appAssets", ascCreate("appAssets", &attrs, &rels)};
}

// Marks the asset as uploaded and gives the MD5 of its bytes, so it must follow the last chunk.
ASCWrite writes::CommitAppAsset(std::string_view id, std::string_view md5) {
  json::Object attrs{{"sourceFileChecksum", std::string(md5)}, {"uploaded", true}};
  return {"PATCH", "/v1/appAssets/" + seg(id), ascUpdate("appAssets", id, &attrs, nullptr)};
}

ASCWrite writes::DeleteAppAsset(std::string_view id) { return {"DELETE", "/v1/appAssets/" + seg(id), std::nullopt}; }

// Runs in three ordered steps: reserve the asset, send the bytes through the operations listed in
// the reply, then commit with the checksum. TRY leaves at the first error, so a failed upload is
// never committed. The returned ID is the one AddCreativeAssetsToSet can link into a set.
base::Result<std::string> ASC::UploadAppAsset(const base::Context& ctx, std::string_view appID,
                                              std::string_view fileName, std::string_view assetType,
                                              std::string_view group, std::string_view mimeType,
                                              std::string_view sha256, const UploadSource& file) const {
  auto reserved = TRY(Send(ctx, writes::CreateAppAsset(appID, fileName, file.Size(), assetType, group, mimeType, sha256)));
  // Checked before any bytes are sent, because the commit addresses the asset by this ID.
  if (reserved.ID.empty()) return base::Error::New("asc: appAssets response missing id");
  // The service may already hold these bytes (known by their checksum) and
  // then lists no operations: that is a reservation to commit at once.
  auto ops = UploadOperationsOf(reserved);
  // Either branch yields the MD5 the commit needs: from the file directly when there is nothing to
  // send, otherwise from the chunk upload.
  std::string md5 = ops.empty() ? TRY(file.MD5Hex()) : TRY(uploadAssetChunks(ctx, ops, file, "asset"));
  TRY(Send(ctx, writes::CommitAppAsset(reserved.ID, md5)));
  return reserved.ID;
}

// Posts a linkage list of existing screenshot IDs; it uploads nothing, so the screenshots must
// have been created beforehand.
ASCWrite writes::AddScreenshotsToSet(std::string_view setID, const std::vector<std::string>& ids) {
  return {"POST", "/v1/appScreenshotSets/" + seg(setID) + "/relationships/appScreenshots",
          ascint::linkageList("appScreenshots", ids)};
}

base::Error ASC::AddScreenshotsToSet(const base::Context& ctx, std::string_view setID,
                                     const std::vector<std::string>& screenshotIDs) const {
  return Send(ctx, writes::AddScreenshotsToSet(setID, screenshotIDs)).error();
}

ASCWrite writes::AddPreviewsToSet(std::string_view setID, const std::vector<std::string>& ids) {
  return {"POST", "/v1/appPreviewSets/" + seg(setID) + "/relationships/appPreviews",
          ascint::linkageList("appPreviews", ids)};
}

base::Error ASC::AddPreviewsToSet(const base::Context& ctx, std::string_view setID,
                                  const std::vector<std::string>& previewIDs) const {
  return Send(ctx, writes::AddPreviewsToSet(setID, previewIDs)).error();
}

base::Result<std::vector<ASCResource>> ASC::ListCPPCreativeAssetSets(const base::Context& ctx,
                                                                     std::string_view localizationID) const {
  return listData(*this, ctx,
                  "/v1/appCustomProductPageLocalizations/" + seg(localizationID) + "/appCreativeAssetSets?limit=50");
}

// The group goes through ASCAssetDisplayType, so short names work: "header" is sent as
// "HEADER_ARTWORK". The set belongs to one localization of a custom product page.
ASCWrite writes::CreateCPPCreativeAssetSet(std::string_view localizationID, std::string_view group) {
  json::Object attrs{{"creativeAssetType", ASCAssetDisplayType(group)}};
  json::Object rels =
      rels1("appCustomProductPageLocalization", "appCustomProductPageLocalizations", localizationID);
  return {"POST", "/v1/appCreativeAssetSets", ascCreate("appCreativeAssetSets", &attrs, &rels)};
}

base::Result<ASCResource> ASC::CreateCPPCreativeAssetSet(const base::Context& ctx, std::string_view localizationID,
                                                         std::string_view group) const {
  return Send(ctx, writes::CreateCPPCreativeAssetSet(localizationID, group));
}

// The linked type is appAssets, so the IDs are those returned by UploadAppAsset, not screenshot or
// preview IDs.
ASCWrite writes::AddCreativeAssetsToSet(std::string_view setID, const std::vector<std::string>& ids) {
  return {"POST", "/v1/appCreativeAssetSets/" + seg(setID) + "/relationships/appAssets",
          ascint::linkageList("appAssets", ids)};
}

base::Error ASC::AddCreativeAssetsToSet(const base::Context& ctx, std::string_view setID,
                                        const std::vector<std::string>& assetIDs) const {
  return Send(ctx, writes::AddCreativeAssetsToSet(setID, assetIDs)).error();
}

}  // namespace vellumar::apple
