// The asset library's routes: specifications, the library and placement
// listings, the bytes of one asset, the upload with its de-duplication,
// and the placement into a version localization or a custom product page
// (asset_routes.cpp, asset_place.cpp, asset_place_remote.cpp): the
// AssetLibraryHandlers family and what its files share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "apple/asc_media.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "engine/core/context.h"
#include "engine/core/spooled_form.h"
#include "engine/media/asset_library.h"
#include "json/record.h"
#include "model/app.h"
#include "model/testflight.h"
#include "net/http.h"

namespace vellumar::store {
struct State;
}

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

class remoteWrite;
class remoteWriter;

// Answers a failed ingest: App Store Connect's failures (and an unknown
// outcome) as such, through the error envelope; the file's own faults 400.
void writeIngestErr(net::ResponseWriter& w, const base::Error& err);

// One file for the app's assets at App Store Connect.
struct appAssetFile {
  std::string name, assetType, group, mimeType, sha256;
  const apple::UploadSource* source = nullptr;
};

// The app asset of these bytes at App Store Connect, sent once: one the
// app already holds complete (the same SHA-256; without one, the same name
// and size) is adopted and nothing is sent; a stale reservation of the file
// (awaiting its bytes, or failed) goes first; else it is reserved, sent and
// committed, and a reservation whose bytes or commit failed is deleted
// again. Its id.
base::Result<std::string> uploadAppAssetOnce(const base::Context& ctx, const remoteWriter& wr,
                                             const std::string& remoteAppID, const appAssetFile& f);

// After a version placement in live mode: the placed items go last in App
// Store Connect's order of the set as it stands, in the request's order
// (one reorder, only when it differs), and the store takes the order App
// Store Connect is known to hold; the first error is returned.
base::Error alignPlacedOrder(EngineContext& s, remoteWrite& kit, const std::string& appID, const std::string& versionID,
                             std::string_view locale, std::string_view slotType, std::string_view group,
                             const std::string& setID, const std::vector<std::string>& placed);

base::Result<placementTarget> resolvePlacementTarget(const model::App& app,
                                                     const std::vector<AssetLibraryRecord>& assets,
                                                     const placeAssetsRequest& req);

class AssetLibraryHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  // ---- asset_routes.cpp: specifications, listings, bytes and upload ----
  void handleAssetSpecs(net::ResponseWriter& w, net::Request& r);
  void handleAssetLibraryList(net::ResponseWriter& w, net::Request& r);
  void handleAssetPlacementsList(net::ResponseWriter& w, net::Request& r);
  void handleAssetUpload(net::ResponseWriter& w, net::Request& r);
  void handleAssetFile(net::ResponseWriter& w, net::Request& r);
  // The library file of the data folder under its lock (asset_library.h);
  // never called with the store's lock held, nor while Apple is called.
  base::Error withAssetLibraryLocked(const std::function<base::Error(assetLibraryData&)>& fn);
  base::Result<assetLibraryContent> readAssetLibrary();
  // The stored byte file of a record, or "" when it names none that exists.
  std::string storedAssetPath(const AssetLibraryRecord& rec) const;
  struct assetSpecsResult {
    std::vector<apple::AssetSpec> specs;
    std::string source;  // "live" or "catalog"
  };
  // Never fails: without App Store Connect the built-in catalogue.
  assetSpecsResult resolveAssetSpecs(const base::Context& ctx, const model::App& app);
  // Validates one file, answers a repetition with the stored record, else
  // uploads it (live mode), stores its bytes, its AppAsset and its record.
  base::Result<ingestedAsset> ingestAssetBytes(const base::Context& ctx, const model::App& app,
                                               const std::vector<apple::AssetSpec>& specs, std::string_view fileName,
                                               assetUploadInput& in);

  // ---- asset_place.cpp: placing library assets into a slot ----
  void handleAssetPlace(net::ResponseWriter& w, net::Request& r);
  base::Result<std::vector<AssetLibraryRecord>> lookupAppAssetRecords(const store::State& snap,
                                                                      const std::string& appID,
                                                                      const std::vector<std::string>& ids);

  // ---- asset_place_remote.cpp: placement on App Store Connect and the
  // local mirror ----
  struct placedAssets {
    std::string setID;
    std::vector<std::string> itemIDs;  // one per asset, in placing order
  };
  // Told (asset index, set id, item id) as soon as App Store Connect holds
  // an asset's item, one call at a time; its error ends the placement.
  using placedOneFn = std::function<base::Error(size_t, const std::string&, const std::string&)>;
  base::Result<placedAssets> placeAssetsVersionRemote(remoteWrite& kit, std::string_view locale,
                                                      std::string_view slotType, std::string_view group,
                                                      const model::App& app, const model::Version& ver,
                                                      const std::vector<AssetLibraryRecord>& assets,
                                                      const placedOneFn& placedOne);
  base::Result<placedAssets> placeAssetsCustomPageRemote(remoteWrite& kit, std::string_view locale,
                                                         std::string_view slotType, std::string_view group,
                                                         const model::App& app, const model::CustomProductPage& page,
                                                         const std::vector<AssetLibraryRecord>& assets);
  void syncVersionPlacedAssetsLocal(const std::string& appID, const std::string& versionID, std::string_view locale,
                                    std::string_view slotType, std::string_view group, const std::string& setID,
                                    const std::vector<AssetLibraryRecord>& assets,
                                    const std::vector<std::string>& itemIDs, base::Time placedAt);
};

}  // namespace vellumar::engine
