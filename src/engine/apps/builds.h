// An app's builds (builds.cpp): the handler family of the build list, with
// its refresh from App Store Connect, and of a build's export-compliance
// answer.
#pragma once

#include "engine/core/context.h"
#include "net/http.h"

namespace vellumar::engine {

class BuildHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleBuildsList(net::ResponseWriter& w, net::Request& r);
  void handleBuildCompliance(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
