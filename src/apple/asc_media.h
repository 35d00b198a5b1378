// Store-listing media of the App Store Connect client: the bytes of an asset
// upload, the display-type and preview-type vocabularies, and the asset
// specification catalogue. Everything here is free of network and shared
// mutable state; the client operations that use it are members of ASC.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "net/client.h"

namespace vellumar::apple {

// The bytes of an asset upload: a buffer the caller keeps alive for the call
// (screenshots, attachments), or a file read by position for each upload
// operation (videos), so a large file is never held in memory. Copies share
// the open file, which closes with the last copy; safe to read from several
// tasks at once.
class UploadSource {
 public:
  UploadSource() = default;
  static UploadSource Bytes(std::string_view data);
  // Opens the file for reading and takes its size now.
  static base::Result<UploadSource> File(const std::string& path);

  int64_t Size() const { return size_; }
  // The request body of bytes [offset, offset + length); the range must lie
  // inside the source (callers check it first).
  net::ClientBody Range(int64_t offset, int64_t length) const;
  // MD5 of the whole source as 32 lower-case hexadecimal digits, streamed;
  // a set stop flag ends the pass early with an error.
  base::Result<std::string> MD5Hex(const std::atomic<bool>* stop = nullptr) const;

 private:
  struct OpenFile;
  std::string_view bytes_;
  std::shared_ptr<OpenFile> file_;
  int64_t size_ = 0;
};

// An upload's MD5 computed on a task of its own while the bytes are sent, so
// that an upload lasts the longer of the two passes rather than their sum.
// The pass is given a stop flag; Wait gives its result, and an object
// destroyed before Wait stops the pass early and waits for it. Owned by one
// caller; what the pass reads must stay alive until Wait or destruction.
class BackgroundMD5 {
 public:
  using Pass = std::function<base::Result<std::string>(const std::atomic<bool>* stop)>;
  explicit BackgroundMD5(Pass pass);
  ~BackgroundMD5();
  BackgroundMD5(const BackgroundMD5&) = delete;
  BackgroundMD5& operator=(const BackgroundMD5&) = delete;
  base::Result<std::string> Wait();

 private:
  std::atomic<bool> stop_{false};
  std::string hex_;
  base::Error err_;
  std::thread task_;
};

// --- display types -----------------------------------------------------------------

// Local display name (IPHONE_6_7) -> screenshot display type (APP_IPHONE_67).
std::string ASCDisplayType(std::string_view localName);
// Screenshot display type -> local display name; unknown types keep their
// own text (trimmed, case kept).
std::string LocalDisplayType(std::string_view ascType);
// Display name -> preview type (IPHONE_67, no "APP_").
std::string ASCPreviewType(std::string_view displayName);
// Preview type -> local display name.
std::string LocalPreviewDisplayType(std::string_view previewType);
// "video/mp4" or "video/quicktime" from the given type or the extension.
std::string inferPreviewMimeType(std::string_view fileName, std::string_view mimeType);

// Canonical asset group of a group name or alias; empty for none (AUTO).
std::string NormalizeAssetGroup(std::string_view group);
// App Store Connect display, preview or creative asset type of a group.
std::string ASCAssetDisplayType(std::string_view group);

// --- asset specifications ----------------------------------------------------------

struct AssetDimension {
  int64_t Width = 0;
  int64_t Height = 0;
  std::string String() const;
  bool operator==(const AssetDimension&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("width", &AssetDimension::Width), json::Field("height", &AssetDimension::Height)};
  }
};
VELLUMAR_JSON_DECLARE(AssetDimension);

struct AssetSpec {
  std::string Group;
  std::string AssetType;
  std::string DisplayName;
  std::string ASCDisplay;
  std::vector<AssetDimension> Dimensions;
  bool AllowRotated = false;
  std::string AspectRatio;
  std::vector<std::string> MimeTypes;
  int64_t MaxCount = 0;
  int64_t MinCount = 0;
  std::string Notes;

  bool MatchesDimensions(int64_t width, int64_t height) const;
  std::string ExpectedDimensionsLabel() const;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("group", &AssetSpec::Group),
                      json::Field("asset_type", &AssetSpec::AssetType),
                      json::Field("display_name", &AssetSpec::DisplayName),
                      json::Field("asc_display", &AssetSpec::ASCDisplay),
                      json::Field("dimensions", &AssetSpec::Dimensions),
                      json::Field("allow_rotated", &AssetSpec::AllowRotated),
                      json::Field("aspect_ratio", &AssetSpec::AspectRatio),
                      json::Field("mime_types", &AssetSpec::MimeTypes),
                      json::Field("max_count", &AssetSpec::MaxCount),
                      json::Field("min_count", &AssetSpec::MinCount),
                      json::Field("notes", &AssetSpec::Notes, json::OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(AssetSpec);

// A fresh copy of the built-in catalogue (ten rows).
std::vector<AssetSpec> DefaultAssetSpecs();
// Rows matching the asset type and the group (each empty matches all).
std::vector<AssetSpec> FilterAssetSpecs(const std::vector<AssetSpec>& specs, std::string_view assetType,
                                        std::string_view group);
// (the first fitting row, found)
std::pair<AssetSpec, bool> LookupAssetSpec(const std::vector<AssetSpec>& specs, std::string_view assetType,
                                           std::string_view group);

// The outcome of FetchAssetSpecs: the catalogue is always usable, also
// beside an error.
struct AssetSpecsFetch {
  std::vector<AssetSpec> Specs;
  bool Merged = false;
  base::Error Err;
};

}  // namespace vellumar::apple
