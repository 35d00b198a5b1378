// The metadata archive: one App Store version's listing as a ZIP file
// (version fields, localization texts, screenshots, in-app purchase texts).
// The writing helpers serve the export; the reader turns an uploaded
// archive into the import set under the member and size caps below.
// Everything here is pure: no state, no network.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "json/value.h"
#include "model/app.h"
#include "zip/stream_writer.h"

namespace vellumar::engine {

inline constexpr int64_t kMetadataArchiveMax = 67108864;  // 64 MiB read of the upload
inline constexpr int64_t kMetadataTextMax = 2097152;      // 2 MiB per text or JSON member
inline constexpr int64_t kMetadataImageMax = 16777216;    // 16 MiB per screenshot member
// Caps against archives built to exhaust memory: the bytes inflated from
// all members read, and the number of members in the directory.
inline constexpr int64_t kMetadataInflatedMax = 268435456;  // 256 MiB
inline constexpr size_t kMetadataMembersMax = 10000;

// One path component of a member name from a stored value: trimmed, "/",
// "\" and ":" become "_", NUL characters go.
std::string safePathPart(std::string_view text);

// A member whose name ends in an image extension (any case) is stored with
// the time `now`; any other is deflated without a time.
bool isImageMemberName(std::string_view name);
base::Error writeZipFile(zip::StreamWriter& zw, std::string_view name, std::string_view bytes,
                         base::Time now = base::Time::Now());
// The value as two-space indented JSON, written through writeZipFile.
base::Error writeZipJSON(zip::StreamWriter& zw, std::string_view name, const json::Value& value);

// Cleans a slash-separated member name: repeated "/" collapse, "."
// components vanish, ".." consumes the component before it, a trailing "/"
// goes; "" cleans to ".".
std::string cleanMemberName(std::string_view name);

// Text of a member without its trailing carriage returns and line feeds.
std::string trimTrailingNewlines(std::string_view text);

struct zippedShot {
  std::string locale, displayType, fileName;
  std::string data;
};

struct localePatch {
  std::map<std::string, std::string> fields;  // field key -> text as read
  std::vector<zippedShot> shots;              // archive order
};

struct iapLocPatch {
  std::string name, description;  // trailing line breaks removed
};

struct metadataImportSet {
  // Absent when no metadata/version.json parsed as a JSON object.
  std::optional<json::Object> versionFields;
  // Locale -> patch; `locales` keeps the order in which locales first appear.
  std::map<std::string, localePatch> patches;
  std::vector<std::string> locales;
  // Product folder -> locale -> texts.
  std::map<std::string, std::map<std::string, iapLocPatch>> iaps;

  bool nothingToImport() const {
    return patches.empty() && iaps.empty() && (!versionFields || versionFields->empty());
  }
};

struct metadataArchiveLimits {
  int64_t text = kMetadataTextMax;
  int64_t image = kMetadataImageMax;
  int64_t inflated = kMetadataInflatedMax;
  size_t members = kMetadataMembersMax;
};

// Reads an archive's members by the import rules. A failure's message is
// the reply text (all answered with status 400).
base::Result<metadataImportSet> readMetadataArchive(std::string_view bytes, const metadataArchiveLimits& limits = {});

// Assigns a patch's texts to the localization (trailing line breaks
// removed; an empty text is assigned too); unknown keys are ignored.
void applyImportedFields(model::Localization& loc, const std::map<std::string, std::string>& fields);

// The localization's screenshot set of exactly this display type, appended
// (with a new "set" id) when missing. The reference lives until the
// localization's set list changes. Called inside a store mutation.
base::Result<model::ScreenshotSet*> ensureScreenshotSet(model::Localization& loc, std::string_view displayType);

}  // namespace vellumar::engine
