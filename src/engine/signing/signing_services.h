// What the signing families offer the others: registering a device with
// the active account's Apple back end and the device class of a platform
// (devices.cpp), and the refreshes of the stored signing lists from Apple
// (bundles.cpp, certs.cpp, devices.cpp). No handler lives here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/http.h"

namespace vellumar::engine {

class EngineContext;

// How devices are registered for the active account: free provisioning,
// App Store Connect or the developer portal, with the error prefix of a
// failed registration.
struct deviceBackend {
  std::string prefix;
  std::function<base::Result<std::string>(const base::Context&, const std::string& name, const std::string& udid,
                                          const std::string& platform)>
      add;  // the remote id; safe to call from several threads at once
};

// r (may be null) feeds the explicit fallback account. Without an API key
// or portal session, one registration reports the API-key error, bulk
// registration the portal's.
base::Result<deviceBackend> resolveDeviceBackend(EngineContext& eng, const net::Request* r, bool bulk);

// The "bundles" refresh: Apple's list replaces the stored one (one Mutate),
// keeping what only this machine knows of each bundle ID.
base::Error syncBundlesRemote(EngineContext& eng, const base::Context& ctx);

// The "certs" refresh: Apple's list for the active account replaces the
// stored certificates (one Mutate), keeping what only this machine knows.
base::Error syncCertsRemote(EngineContext& eng, const base::Context& ctx);

// The "devices" refresh: Apple's list replaces the stored one (one Mutate),
// keeping what only this machine knows of each device.
base::Error syncDevicesRemote(EngineContext& eng, const base::Context& ctx);

// "IOS" or "MAC_OS" for a requested platform text; also the device class
// of a stored device's platform.
std::string devicePlatform(std::string_view requested);

}  // namespace vellumar::engine
