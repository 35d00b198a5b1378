// TestFlight beta groups of an app and their testers (testflight.cpp): the
// handler family.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "engine/core/handler_family.h"
#include "net/http.h"

namespace vellumar::engine {

// The groups (list with the remote refresh, create, delete), their testers
// (add, remove) and the builds handed to a group.
class BetaGroupHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleBetaGroups(net::ResponseWriter& w, net::Request& r);
  void handleBetaGroupCreate(net::ResponseWriter& w, net::Request& r);
  void handleBetaGroupDelete(net::ResponseWriter& w, net::Request& r);
  void handleBetaTesterAdd(net::ResponseWriter& w, net::Request& r);
  void handleBetaTesterDelete(net::ResponseWriter& w, net::Request& r);
  void handleBetaGroupDistribute(net::ResponseWriter& w, net::Request& r);
  // The "beta_groups:" refresh: the listed groups replace the app's whole.
  base::Error syncBetaGroupsRemote(const base::Context& ctx, const std::string& appID);

  // The public beta-test join page, ending in "/join/".
  std::string BetaJoinBaseURL = "https://testflight.apple.com/join/";
};

}  // namespace vellumar::engine
