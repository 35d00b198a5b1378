// The file store's helpers shared by the delivery handlers: the inspection
// cache key, the build platform of a package, the duplicate-build search
// and the number reading of settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apple/asc.h"
#include "inspect/inspect.h"
#include "json/value.h"
#include "model/device.h"

namespace vellumar::store {
class Store;
}

namespace vellumar::engine {

// Removes the payloads in the files folder that no file record names: what
// uploads cut by a kill left (the bytes are written before the record is
// saved). Only names an upload gives ("file_" and the identifier) and only
// regular files; for start-up, before any upload of this engine runs.
void removeUnrecordedPayloads(const store::Store& st);

// "path|size|mtime-ns|sha256(password)"; none when the path is empty or
// the file cannot be examined.
std::optional<std::string> inspectCacheKey(const std::string& path, std::string_view password);

// The explicit platform, else the package's first supported platform, else
// "MAC_OS" for a .pkg and "IOS" for the rest; normalised.
std::string detectPackagePlatform(std::string_view kind, std::string_view explicitPlatform,
                                  const inspect::Result* inspection);

// The newest App Store Connect build with this build number whose version
// and platform do not contradict the local ones; "" when none.
std::string findDuplicateRemoteBuild(const std::vector<apple::ASCResource>& builds,
                                     const std::vector<apple::ASCResource>& included, std::string_view version,
                                     std::string_view build, std::string_view platform);

// Integers as they are, reals truncated, texts read from their start; 0
// otherwise.
int64_t intFromAny(const json::Value* v);

// The last path element ("/" or "\" separated) with NUL characters removed
// and bytes that are no UTF-8 replaced by U+FFFD: the name shown and kept
// in the record.
std::string uploadedName(std::string_view clientName);
// The name of an upload's bytes in the files folder: the identifier, "_"
// and the shown name made safe (no separators, control characters or
// undecodable bytes) and short enough for any file system.
inline constexpr size_t kStoredNameMax = 120;
std::string storedFileName(std::string_view id, std::string_view shown);

// The file record of a received upload under its identifier, made now.
struct fileUpload;
model::FileRecord uploadRecord(const std::string& id, const fileUpload& up);

// The data of an upload's reply: the record, its install link, what the
// package says it is, the App Store Connect upload (or why there was
// none) and the upload's log.
json::Value uploadReplyData(const model::FileRecord& rec, const std::string& installURL, const std::string& pkgBundle,
                            const std::string& pkgVersion, const std::string& pkgBuild,
                            const std::string& ascUploadID, const std::string& skipReason,
                            const std::vector<std::string>& logs);

// One upload's own log: each line also goes to the engine log (scope
// "upload"), and the lines travel in the upload's reply.
class Server;
struct uploadLog {
  Server* s;
  std::vector<std::string> lines;
  void add(std::string_view level, std::string message);
};

}  // namespace vellumar::engine
