// The asset library: for every app, the artwork and video files uploaded
// through the asset routes and where each was placed. It lives beside the
// state document as "asset_library.json" plus the folder "assets" holding
// one byte file per asset. The state's AppAsset records decide which assets
// exist; library entries whose AppAsset is gone are pruned.
//
// Every read and update of the file runs under one lock per data folder
// (shared by every engine of the process on that folder). Callers never
// hold it while they call Apple or hold the state store's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apple/asc_media.h"
#include "base/result.h"
#include "base/time.h"
#include "json/record.h"
#include "store/store.h"

namespace vellumar::engine {

struct AssetLibraryRecord {
  std::string ID;
  std::string AppID;
  std::string Name;
  std::string Kind;
  std::string AssetType;
  std::string Group;
  std::string Locale;
  int64_t Size = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Dimensions;
  std::string MimeType;
  std::string SHA256;
  std::string RemoteID;
  std::string FileExt;
  std::string FileNameOnDisk;
  std::string URL;
  int64_t ReuseCount = 0;
  base::Time CreatedAt;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("id", &AssetLibraryRecord::ID),
                      Field("app_id", &AssetLibraryRecord::AppID),
                      Field("name", &AssetLibraryRecord::Name),
                      Field("kind", &AssetLibraryRecord::Kind),
                      Field("asset_type", &AssetLibraryRecord::AssetType),
                      Field("group", &AssetLibraryRecord::Group, OmitEmpty),
                      Field("locale", &AssetLibraryRecord::Locale, OmitEmpty),
                      Field("size", &AssetLibraryRecord::Size),
                      Field("width", &AssetLibraryRecord::Width, OmitEmpty),
                      Field("height", &AssetLibraryRecord::Height, OmitEmpty),
                      Field("dimensions", &AssetLibraryRecord::Dimensions, OmitEmpty),
                      Field("mime_type", &AssetLibraryRecord::MimeType, OmitEmpty),
                      Field("sha256", &AssetLibraryRecord::SHA256, OmitEmpty),
                      Field("remote_id", &AssetLibraryRecord::RemoteID, OmitEmpty),
                      Field("file_ext", &AssetLibraryRecord::FileExt, OmitEmpty),
                      Field("file_name_on_disk", &AssetLibraryRecord::FileNameOnDisk, OmitEmpty),
                      Field("url", &AssetLibraryRecord::URL, OmitEmpty),
                      Field("reuse_count", &AssetLibraryRecord::ReuseCount, OmitEmpty),
                      Field("created_at", &AssetLibraryRecord::CreatedAt)};
  }
};
VELLUMAR_JSON_DECLARE(AssetLibraryRecord);

struct AssetPlacement {
  std::string ID;
  std::string AppID;
  std::string AssetID;
  std::string AssetName;
  std::string AssetURL;
  std::string Dimensions;
  std::string TargetType;
  std::string VersionID;
  std::string CustomPageID;
  std::string Locale;
  std::string Group;
  std::string SlotType;
  std::string RemoteSetID;
  std::string RemoteItemID;
  base::Time PlacedAt;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("id", &AssetPlacement::ID),
                      Field("app_id", &AssetPlacement::AppID),
                      Field("asset_id", &AssetPlacement::AssetID),
                      Field("asset_name", &AssetPlacement::AssetName, OmitEmpty),
                      Field("asset_url", &AssetPlacement::AssetURL, OmitEmpty),
                      Field("dimensions", &AssetPlacement::Dimensions, OmitEmpty),
                      Field("target_type", &AssetPlacement::TargetType),
                      Field("version_id", &AssetPlacement::VersionID, OmitEmpty),
                      Field("custom_page_id", &AssetPlacement::CustomPageID, OmitEmpty),
                      Field("locale", &AssetPlacement::Locale),
                      Field("group", &AssetPlacement::Group),
                      Field("slot_type", &AssetPlacement::SlotType),
                      Field("remote_set_id", &AssetPlacement::RemoteSetID, OmitEmpty),
                      Field("remote_item_id", &AssetPlacement::RemoteItemID, OmitEmpty),
                      Field("placed_at", &AssetPlacement::PlacedAt)};
  }
};
VELLUMAR_JSON_DECLARE(AssetPlacement);

// A list never filled stays absent and is written as null, as older
// files have it; readers take null for an empty list.
struct assetLibraryData {
  std::optional<std::vector<AssetLibraryRecord>> Records;
  std::optional<std::vector<AssetPlacement>> Placements;

  std::vector<AssetLibraryRecord>& records() { return Records ? *Records : Records.emplace(); }
  std::vector<AssetPlacement>& placements() { return Placements ? *Placements : Placements.emplace(); }

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("records", &assetLibraryData::Records),
                      json::Field("placements", &assetLibraryData::Placements)};
  }
};
VELLUMAR_JSON_DECLARE(assetLibraryData);

inline constexpr std::string_view kAssetLibraryFile = "asset_library.json";
inline constexpr std::string_view kAssetBytesDir = "assets";

// The lock of a data folder, created on first use and kept for the life of
// the process.
std::mutex& assetDirMutex(const std::string& dataDir);

std::string assetLibraryPathIn(const std::string& dataDir);

// Runs fn on the decoded library under the folder's lock and writes the
// library back when fn succeeds (also when it changed nothing). A file that
// exists but does not decode fails the update with the decoding error, so
// its content is never replaced by a library built from nothing.
base::Error withAssetLibraryLockedIn(const std::string& dataDir,
                                     const std::function<base::Error(assetLibraryData&)>& fn);

struct assetLibraryContent {
  std::vector<AssetLibraryRecord> records;
  std::vector<AssetPlacement> placements;
};
// A missing or empty file reads as an empty library; other read failures
// and decoding failures are returned.
base::Result<assetLibraryContent> readAssetLibraryIn(const std::string& dataDir);

// Drops this app's records and placements whose AppAsset is gone from the
// state; other apps' entries are never touched. True when anything went.
bool pruneDeletedAppAssets(assetLibraryData& lib, const store::State& st, std::string_view appID);

// The bytes of an asset, or "" when the record names no file or it cannot
// be read. Only the base name of the stored file name is used, so a name
// with folder parts cannot reach outside "assets".
std::string readStoredAssetBytesIn(const std::string& dataDir, const AssetLibraryRecord& rec);
// Where those bytes lie ("" when the record names no file).
std::string storedAssetPathIn(const std::string& dataDir, const AssetLibraryRecord& rec);

// --- specifications and upload validation ------------------------------------

struct validatedAsset {
  std::string AssetType;
  std::string Group;
  std::string Kind;
  std::string MimeType;
  std::string Ext;
  int64_t Width = 0;
  int64_t Height = 0;
};

std::string assetKindForType(std::string_view assetType);

struct inferredAssetTarget {
  std::string assetType;
  std::string group;
};
inferredAssetTarget inferAssetTypeFromGroupAndExt(std::string_view assetType, std::string_view group,
                                                  std::string_view ext);

struct parsedDimensions {
  int64_t width = 0;
  int64_t height = 0;
  bool ok = false;
  // The MP4 walk gave up: more than kMaxMP4Boxes boxes and no track size.
  bool tooManyBoxes = false;
};
parsedDimensions parseDimensionsString(std::string_view text);

// Reads up to n bytes at offset into out; false on a read failure. The
// MP4 walk reads only box headers and track headers through it.
using byteReader = std::function<bool(uint64_t offset, size_t n, std::string& out)>;

// Real files hold a few dozen boxes before their track header (a long
// fragmented file a few thousand); a file of tiny boxes would otherwise
// cost a read per 8 bytes.
inline constexpr size_t kMaxMP4Boxes = 10000;

parsedDimensions parseMP4VideoDimensions(std::string_view data);
parsedDimensions parseMP4VideoDimensions(uint64_t size, const byteReader& read);

// The extension of a file name: lower-cased, from the last "." when no
// path separator follows it; "" otherwise.
std::string assetFileExt(std::string_view name);

// Validates one upload against the specifications. When data is empty
// and a reader is given, the bytes are read through it (size bytes in all),
// so a large video is measured without being held in memory.
base::Result<validatedAsset> validateAssetUploadPayload(const std::vector<apple::AssetSpec>& specs,
                                                        std::string_view fileName, std::string_view contentType,
                                                        std::string_view assetType, std::string_view group,
                                                        std::string_view declaredSize, std::string_view data);
base::Result<validatedAsset> validateAssetUploadSource(const std::vector<apple::AssetSpec>& specs,
                                                       std::string_view fileName, std::string_view contentType,
                                                       std::string_view assetType, std::string_view group,
                                                       std::string_view declaredSize, uint64_t size,
                                                       const byteReader& read);

}  // namespace vellumar::engine

namespace vellumar::engine {

// The largest file a placement takes in from the engine's own disk.
inline constexpr uint64_t kMaxLocalAssetFile = uint64_t{500} << 20;

// The bytes of a file named by a placement's local paths. Only regular
// files of at most kMaxLocalAssetFile are read: a device, a FIFO or a
// folder is refused before any read, so a path such as /dev/zero cannot
// stall the engine or fill its memory. Errors read
// "read local file %q: <reason>".
base::Result<std::string> readLocalAssetFile(std::string_view path);

}  // namespace vellumar::engine
