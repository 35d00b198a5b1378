// What the delivery families offer the others and each other: stored files
// by id and their inspection through the engine's cache (files.cpp,
// file_inspect.cpp), the start-up sweep of the files folder and the install
// addresses of a stored file (install_links.cpp) and the USB probe. No
// handler lives here.
#pragma once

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

// The USB devices attached to this host and what the host can do with
// them; problems are described inside the result (install_usb.cpp).
usb::ProbeResult probeUSB(const base::Context& ctx);

}  // namespace vellumar::engine
