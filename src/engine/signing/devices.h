// Test devices of the active team (devices.cpp): the handler family and its
// pure parts, the merge of a remote device list into the stored one and the
// reading of pasted or uploaded device lists. Callers run the merge inside
// their own store mutation. What other families use of devices is in
// signing_services.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/core/context.h"
#include "engine/signing/signing_services.h"
#include "model/signing.h"

namespace vellumar::engine {

inline constexpr std::string_view kDefaultDeviceName = "My Device";
// Request bodies of the import route and the bytes of an imported file.
inline constexpr int64_t kDeviceImportMaxBody = 16 << 20;
inline constexpr size_t kDeviceImportMaxFile = 8 << 20;
// Rows of one bulk registration or import: far above any team's device
// limit, far below what a state kept in memory and saved whole can carry.
inline constexpr size_t kDeviceImportMaxRows = 10000;

// The id this system gives a device Apple never saw.
inline bool isLocalDeviceID(std::string_view id) { return id.starts_with("device_"); }

// The stored list becomes the remote list in remote order; a stored device
// matched by id, else by upper-cased UDID, passes on its model (when the
// remote one has none) and its creation time (when set).
std::vector<model::Device> mergeRemoteDevices(const std::vector<model::Device>& stored,
                                              const std::vector<model::Device>& remote);

// One row of a pasted or uploaded list: which field is the name and which
// the UDID, or that the row is a header or empty.
struct deviceRow {
  std::string name;
  std::string udid;  // trimmed, not yet normalised
  bool skip = false;
};
deviceRow detectDeviceRow(std::vector<std::string> fields);

// A (name, UDID) pair handed to bulk registration.
struct devicePair {
  std::string name;
  std::string udid;
  bool operator==(const devicePair&) const = default;
};

// A device that bulk registration could not register.
struct deviceFailure {
  std::string udid;
  std::string error;
};

// The rows of an uploaded CSV or TSV file (at most kDeviceImportMaxFile of
// it is read); a malformed file gives "parse csv: " + the reader's text.
base::Result<std::vector<devicePair>> deviceRowsFromFile(std::string_view data);
// The rows of pasted text: one device per line, split at "," or tabs.
std::vector<devicePair> deviceRowsFromText(std::string_view text);

// The list with its remote refresh, one registration, bulk registration
// (a JSON list, pasted text or an uploaded CSV/TSV file), rename and
// enable/disable, delete, reset and the reset permission.
class DeviceHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleDeviceList(net::ResponseWriter& w, net::Request& r);
  void handleDeviceCreate(net::ResponseWriter& w, net::Request& r);
  void handleDeviceBatch(net::ResponseWriter& w, net::Request& r);
  void handleDeviceImport(net::ResponseWriter& w, net::Request& r);
  void handleDeviceReset(net::ResponseWriter& w, net::Request& r);
  void handleDeviceResetPermission(net::ResponseWriter& w, net::Request& r);
  void handleDeviceUpdate(net::ResponseWriter& w, net::Request& r);
  void handleDeviceDelete(net::ResponseWriter& w, net::Request& r);

  struct deviceBulkResult {
    std::vector<model::Device> created;
    std::vector<deviceFailure> failed;
    base::Error err;      // only a back end that cannot be had
    base::Error saveErr;  // demo mode: the records could not be saved
  };
  // At most four registrations at once; results in input order.
  deviceBulkResult registerDevicesBulk(const base::Context& ctx, const std::vector<devicePair>& pairs,
                                       std::string_view platform, std::string_view deviceModel);
  void writeDeviceBulk(net::ResponseWriter& w, const deviceBulkResult& res, std::string_view prefix,
                       std::optional<size_t> total);
};

}  // namespace vellumar::engine
