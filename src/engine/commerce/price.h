// The price of an app (price.cpp): the handler family. No other family
// uses it.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "engine/core/context.h"

namespace vellumar::engine {

// The price read (refreshed from App Store Connect in live mode) and its
// change.
class AppPriceHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleAppPrice(net::ResponseWriter& w, net::Request& r);
  void handleAppPriceUpdate(net::ResponseWriter& w, net::Request& r);
  // The "price:" refresh: the schedule's current manual price replaces the
  // stored record whole.
  base::Error syncAppPriceRemote(const base::Context& ctx, const std::string& appID);
};

}  // namespace vellumar::engine
