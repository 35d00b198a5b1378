// The egress check (egress.cpp): from which public address the engine's
// traffic to Apple arrives, asked of the address-echo services the context
// names, through the configured proxy.
#pragma once

#include "engine/core/context.h"

namespace vellumar::engine {

class EgressHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleNetworkEgress(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
