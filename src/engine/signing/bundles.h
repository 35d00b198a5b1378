// Bundle IDs (App IDs) with their capabilities: the capability catalogue,
// the name rules, the refresh merge and the handler family (bundles.cpp).
// The refresh other families run is in signing_services.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "engine/core/context.h"
#include "json/value.h"
#include "model/signing.h"

namespace vellumar::engine {

// The fourteen catalogue rows ({description, key, title}), in order.
extern const std::vector<json::Object> bundleCapabilities;

// Trimmed and upper-cased; SIGN_IN_WITH_APPLE is APPLE_ID_AUTH. Empty
// means no capability.
std::string normalizeBundleCapabilityType(std::string_view name);
// The normalised non-empty names, in order.
std::vector<std::string> normalizeBundleCapabilities(const std::vector<std::string>& names);

// Reverse-DNS identifiers: letters, digits, "." and "-", at least two
// characters, a letter or digit at both ends (checked after trimming).
bool validBundleIdentifier(std::string_view identifier);

// The remote list merged with the stored one: matched by id, else by
// identifier in any case; a source that lists no capabilities keeps the
// stored ones; a stored creation time is kept. Stored bundles Apple does not
// list are dropped, except those created here at or after `since` (the
// start of the refresh), which Apple may not list yet.
std::vector<model::Bundle> mergeBundles(const std::vector<model::Bundle>& stored, std::vector<model::Bundle> remote,
                                        bool listsCapabilities, base::Time since);

// List with its remote refresh, creation (with the capabilities set on App
// Store Connect), read, rename and capability change, deletion.
class BundleHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleBundleCapabilities(net::ResponseWriter& w, net::Request& r);
  void handleBundleList(net::ResponseWriter& w, net::Request& r);
  void handleBundleCreate(net::ResponseWriter& w, net::Request& r);
  void handleBundleGet(net::ResponseWriter& w, net::Request& r);
  void handleBundleUpdate(net::ResponseWriter& w, net::Request& r);
  void handleBundleDelete(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
