// The file store (files.cpp, package_handoff.cpp): the handler family of
// the list, the streamed upload with its hand-off of a package to App Store
// Connect, download and deletion, and its pure parts: the build platform of
// a package, the duplicate-build search, the number reading of settings and
// the names an upload is shown and stored under. What other families use of
// stored files is in delivery_services.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apple/asc.h"
#include "engine/core/context.h"
#include "inspect/inspect.h"
#include "json/value.h"
#include "model/device.h"

namespace vellumar::engine {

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

// One received upload on its way to the file store.
struct fileUpload {
  std::string name, path, kind, uploadASC;
  int64_t size = 0;
  bool localOnly = false;
  std::map<std::string, std::string> values;  // request values by name
};

// A package on its way to App Store Connect once its checks passed: all
// the hand-off needs, copied out of the request, which it may outlive
// (package_handoff.cpp).
struct packageHandoff {
  std::string id;  // the file record's
  fileUpload up;
  std::shared_ptr<const inspect::Result> inspection;
  std::string pkgBundle, pkgVersion, pkgBuild;  // as the package says
  std::string bundleID, version, build, platform;  // as uploaded
  std::string ascAppID;  // empty: looked up by bundle ID
  std::shared_ptr<apple::ASC> api;
  std::string installURL;
  std::vector<std::string> logLines;  // the upload's log so far
};

// What the request waiting for a hand-off reads of its task.
struct handoffState;

// The file record of a received upload under its identifier, made now.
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
struct uploadLog {
  EngineContext* s;
  std::vector<std::string> lines;
  void add(std::string_view level, std::string message);
};

// The list, upload, download and deletion of stored files.
class FileHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleFileList(net::ResponseWriter& w, net::Request& r);
  void handleFileUpload(net::ResponseWriter& w, net::Request& r);
  void handleFileDownload(net::ResponseWriter& w, net::Request& r);
  void handleFileDelete(net::ResponseWriter& w, net::Request& r);
  // After the body was read: inspection, the App Store Connect hand-off,
  // the record and the reply.
  void finishUpload(net::ResponseWriter& w, net::Request& r, const std::string& id, fileUpload up);
  void cacheInspectResult(const std::string& path, std::string_view password,
                          std::shared_ptr<const inspect::Result> result);

  // ---- package_handoff.cpp: a package's upload to App Store Connect ----
  // Runs the hand-off as an engine task, so that a client that hangs up
  // (or is killed) does not stop an upload half-way: the task uploads,
  // commits and stores the record whatever the client does. The request
  // waits for it; with "progress=1" it answers at once with a stream of
  // events (one JSON object a line: "package", "progress", "heartbeat"
  // at least every "heartbeat_ms", then "reply" with the status and the
  // envelope the plain request would have had).
  void handOffPackage(net::ResponseWriter& w, net::Request& r, packageHandoff job);
  // The task's work; the reply goes into rec.
  void runPackageHandoff(const base::Context& ctx, packageHandoff& job, handoffState& state,
                         net::ResponseWriter& rec);
};

}  // namespace vellumar::engine
