// The metadata archive: one App Store version's listing as a ZIP file
// (version fields, localization texts, screenshots, in-app purchase texts).
// The writing helpers serve the export; the reader turns an uploaded
// archive into the import set under the member and size caps below.
// Everything here is pure: no state, no network.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "json/record.h"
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
// The texts an import keeps in memory, all members together: screenshots
// go to disk as they are inflated, so this is what bounds the rest.
inline constexpr int64_t kMetadataTextsMax = 16777216;  // 16 MiB
// The most screenshots one screenshot set holds on App Store Connect,
// whatever its display type.
inline constexpr size_t kScreenshotsPerSetMax = 10;
// The prefix of a live import's failure in its screenshots phase, the one
// phase after which App Store Connect already holds the import's texts.
inline constexpr std::string_view kImportScreenshotsPrefix = "App Store Connect 导入截图失败：";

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

// One screenshot member, inflated into a file of the spool folder (the
// import set removes it unless it was moved into place).
struct zippedShot {
  std::string locale, displayType, fileName;
  std::string path;    // the inflated bytes
  int64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  std::string md5;     // 32 lower-case hex digits, App Store Connect's checksum
  int64_t width = 0, height = 0;  // from the image header; 0 when unreadable
};

// Files an import wrote into its spool folder: each left at the end is
// removed (one renamed into place is gone by then, and its removal a no-op).
class spooledFiles {
 public:
  spooledFiles() = default;
  ~spooledFiles();
  spooledFiles(const spooledFiles&) = delete;
  spooledFiles& operator=(const spooledFiles&) = delete;
  void add(std::string path) { paths_.push_back(std::move(path)); }
  // Removes one now (a screenshot left out of the import).
  void drop(const std::string& path);

 private:
  std::vector<std::string> paths_;
};

// A new name for a spool file in dir. It starts with a dot and holds no
// other, so no stored-file lookup (id + "." + extension) ever finds it.
base::Result<std::string> newSpoolFilePath(const std::string& dir);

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
  // The screenshots' inflated files, removed with the set.
  std::unique_ptr<spooledFiles> spool = std::make_unique<spooledFiles>();

  bool nothingToImport() const {
    return patches.empty() && iaps.empty() && (!versionFields || versionFields->empty());
  }
};

struct metadataArchiveLimits {
  int64_t text = kMetadataTextMax;
  int64_t image = kMetadataImageMax;
  int64_t inflated = kMetadataInflatedMax;
  size_t members = kMetadataMembersMax;
  int64_t texts = kMetadataTextsMax;
};

// A spool file could not be written: the local disk's failure, not the
// archive's (answered 500).
inline const base::Error errMetadataSpool = base::Error::Sentinel("metadata import: spool write failed");

// Reads an archive's members by the import rules. Screenshot members are
// inflated in pieces into new files of spoolDir (made when missing), so at
// most one piece of an image is in memory; texts are kept in memory. A
// failure's message is the reply text (answered with status 400, or 500
// for errMetadataSpool); nothing spooled is left after a failure.
base::Result<metadataImportSet> readMetadataArchive(std::string_view bytes, const std::string& spoolDir,
                                                    const metadataArchiveLimits& limits = {});
base::Result<metadataImportSet> readMetadataArchiveFile(const std::string& path, const std::string& spoolDir,
                                                        const metadataArchiveLimits& limits = {});

// Assigns a patch's texts to the localization (trailing line breaks
// removed; an empty text is assigned too); unknown keys are ignored.
void applyImportedFields(model::Localization& loc, const std::map<std::string, std::string>& fields);

// The localization's screenshot set of exactly this display type, appended
// (with a new "set" id) when missing. The reference lives until the
// localization's set list changes. Called inside a store mutation.
base::Result<model::ScreenshotSet*> ensureScreenshotSet(model::Localization& loc, std::string_view displayType);

// A screenshot the import or the copy did not add, as the reply names it.
struct leftOutScreenshot {
  std::string Locale, DisplayType, SetID, FileName;
  std::string Reason;  // "already_in_set" or "set_full"
  int64_t Max = 0;     // the set's maximum, for "set_full"
  std::string Message;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{Field("locale", &leftOutScreenshot::Locale),
                      Field("display_type", &leftOutScreenshot::DisplayType),
                      Field("set_id", &leftOutScreenshot::SetID, OmitEmpty),
                      Field("file_name", &leftOutScreenshot::FileName),
                      Field("reason", &leftOutScreenshot::Reason),
                      Field("max", &leftOutScreenshot::Max, OmitEmpty),
                      Field("message", &leftOutScreenshot::Message)};
  }
};
VELLUMAR_JSON_DECLARE(leftOutScreenshot);

// What one localization's screenshot sets can still take: never a
// screenshot a set already shows (same SHA-256) and never more than a set
// holds. Built from the sets as they stand and the checksums known of their
// screenshots (by screenshot id; one that is not known matches nothing).
class screenshotSetFill {
 public:
  screenshotSetFill(const model::Localization* loc, const std::map<std::string, std::string>& sumsByID,
                    size_t max = kScreenshotsPerSetMax);
  // Takes the screenshot into the plan, or says why not (the entry's
  // locale and file name are the caller's to fill). A stored screenshot
  // whose MD5 is known (App Store Connect's checksum) matches by it too.
  std::optional<leftOutScreenshot> offer(std::string_view displayType, const std::string& sha256,
                                         const std::string& md5 = "");

 private:
  struct fill {
    std::string setID;
    size_t count = 0;
    std::set<std::string> sums;
    std::set<std::string> md5s;
  };
  std::map<std::string, fill, std::less<>> sets_;
  size_t max_;
};

// The entry for a screenshot a set could not take inside the store
// mutation (the set filled up meanwhile).
leftOutScreenshot setFullEntry(std::string_view locale, std::string_view displayType, std::string_view setID,
                               std::string_view fileName, size_t max = kScreenshotsPerSetMax);

}  // namespace vellumar::engine
