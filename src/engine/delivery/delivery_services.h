// What the delivery families offer the others and each other: stored files
// by id and their inspection through the engine's cache (files.cpp,
// file_inspect.cpp), the start-up sweep of the files folder and the install
// addresses of a stored file (install_links.cpp) and the USB probe. No
// handler lives here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "inspect/inspect.h"
#include "json/value.h"
#include "model/device.h"
#include "net/http.h"

namespace vellumar::store {
class Store;
}
namespace vellumar::usb {
struct ProbeResult;  // usb/usb.h
}

namespace vellumar::engine {

class EngineContext;
class remoteWriter;  // engine/core/remote_write.h

// Removes the payloads in the files folder that no file record names: what
// uploads cut by a kill left (the bytes are written before the record is
// saved). Only names an upload gives ("file_" and the identifier) and only
// regular files; for start-up, before any upload of this engine runs.
void removeUnrecordedPayloads(const store::Store& st);

// A copy of the file record with exactly this id.
std::optional<model::FileRecord> fileByID(EngineContext& eng, const std::string& id);
// Through the inspection cache; the result is shared and read-only.
base::Result<std::shared_ptr<const inspect::Result>> inspectRecord(EngineContext& eng, const model::FileRecord& rec,
                                                                   std::string_view password);
// The inspection cache's key: "path|size|mtime-ns|sha256(password)"; none
// when the path is empty or the file cannot be examined.
std::optional<std::string> inspectCacheKey(const std::string& path, std::string_view password);

// The manifest address of a stored file for the host the request came to
// (a loopback name gives the LAN address); HTTPS while that listener runs.
std::string installURL(const EngineContext& eng, const net::Request& r, const model::FileRecord& rec);
// The install options of a stored .ipa as the file panel shows them: the
// manifest and itms-services links over HTTP (and HTTPS), the root
// certificate link, the USB state with the enabled iOS devices, the
// warnings and what the inspection (may be null) says of the package.
json::Value buildInstallOptions(EngineContext& eng, const net::Request& r, const inspect::Result* inspection,
                                const model::FileRecord& rec);
// The warnings that foretell a failed installation.
std::vector<std::string> installWarnings(const inspect::Result* inspection);

// What App Store Connect holds of one build (an app's version string,
// build number and platform) among its build uploads, looked up before
// another upload of that build is made (package_handoff.cpp).
struct buildUploadFound {
  // An upload whose file App Store Connect took and whose checksum is the
  // package's: the build is there; nothing is sent again.
  std::string adoptedID;
  // Not empty: App Store Connect holds another file under this build
  // number, or one it cannot be told apart from: the refusal (409), which
  // names the number and says to raise it.
  std::string conflict;
  // Uploads whose file never arrived (a lost reply's, one cut off mid-way),
  // deleted on the way: App Store Connect would keep them waiting beside
  // the upload made next.
  std::vector<std::string> deleted;
};
// md5 gives the package's MD5 (lower-case hex); it is asked only when an
// upload of this build holds a file. A listing App Store Connect answers
// 404 counts as none; any other failure is returned.
base::Result<buildUploadFound> lookUpBuildUploads(const base::Context& ctx, const remoteWriter& w,
                                                  const std::string& ascAppID, const std::string& version,
                                                  const std::string& number, const std::string& platform,
                                                  const std::function<base::Result<std::string>()>& md5);
// The MD5 of a stored file in lower-case hex, as App Store Connect's
// checksum of a build upload is written.
base::Result<std::string> fileMD5(const std::string& path);

// The USB devices attached to this host and what the host can do with
// them; problems are described inside the result (install_usb.cpp).
usb::ProbeResult probeUSB(const base::Context& ctx);

}  // namespace vellumar::engine
