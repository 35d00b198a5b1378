// The asset library's routes: specifications, the library and placement
// listings, the bytes of one asset, the upload with its de-duplication,
// and the placement into a version localization or a custom product page
// (asset_routes.cpp, asset_place.cpp, asset_place_remote.cpp). The
// handlers are methods of Server (server.h, blocks of those files).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apple/asc_media.h"
#include "base/result.h"
#include "engine/media/asset_library.h"
#include "engine/media/media_upload.h"
#include "json/record.h"
#include "model/app.h"

namespace vellumar::engine {

inline constexpr int64_t kMaxAssetFile = 524288000;    // 500 MiB
inline constexpr int64_t kMaxAssetBody = 532676608;    // 508 MiB
inline constexpr std::string_view kAssetFileRoute = "/api/account/apps/{}/assets/{}/file";

// What a caller hands to the ingest besides the file name. The bytes come
// either whole in Data or as a file spooled by the form reader (Spool,
// which the ingest moves into "assets" when it keeps the asset).
struct assetUploadInput {
  std::string ContentType;
  std::string AssetType;
  std::string Group;
  std::string Locale;
  std::string Dimensions;
  std::string Data;
  spooledFile* Spool = nullptr;
  spooledForm* Form = nullptr;  // owner of Spool
};

struct ingestedAsset {
  AssetLibraryRecord record;
  bool reused = false;
};

std::string computeSHA256Hex(std::string_view data);
// sha256 ":" trimmed lower-cased name ":" size.
std::string assetFingerprint(const AssetLibraryRecord& rec);

// A record made from an AppAsset that has no library record (no bytes).
AssetLibraryRecord derivedAssetRecord(const model::AppAsset& a);

struct placeAssetsRequest {
  std::vector<std::string> AssetIDs;
  std::string AssetID;
  std::vector<std::string> LocalFiles;
  std::string VersionID;
  std::string CustomPageID;
  std::string Locale;
  std::string Group;
  std::string SlotType;
  bool Replace = false;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("asset_ids", &placeAssetsRequest::AssetIDs),
                      Field("asset_id", &placeAssetsRequest::AssetID),
                      Field("local_files", &placeAssetsRequest::LocalFiles),
                      Field("version_id", &placeAssetsRequest::VersionID),
                      Field("custom_page_id", &placeAssetsRequest::CustomPageID),
                      Field("locale", &placeAssetsRequest::Locale),
                      Field("group", &placeAssetsRequest::Group),
                      Field("slot_type", &placeAssetsRequest::SlotType),
                      Field("replace", &placeAssetsRequest::Replace)};
  }
};
VELLUMAR_JSON_DECLARE(placeAssetsRequest);

struct placementTarget {
  std::string targetType;  // "version" or "custom_page"
  std::string slotType;
  std::string group;
  std::string locale;
};

base::Result<placementTarget> resolvePlacementTarget(const model::App& app,
                                                     const std::vector<AssetLibraryRecord>& assets,
                                                     const placeAssetsRequest& req);


}  // namespace vellumar::engine
