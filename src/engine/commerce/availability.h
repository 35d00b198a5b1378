// Where an app is sold (availability.cpp): the handler family. No other
// family uses it.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "engine/core/context.h"

namespace vellumar::engine {

// The availability read (refreshed from App Store Connect in live mode)
// and its change.
class AvailabilityHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleAvailability(net::ResponseWriter& w, net::Request& r);
  void handleAvailabilityUpdate(net::ResponseWriter& w, net::Request& r);
  // The "availability:" refresh: App Store Connect's territories replace
  // the stored record whole.
  base::Error syncAvailabilityRemote(const base::Context& ctx, const std::string& appID);
};

}  // namespace vellumar::engine
