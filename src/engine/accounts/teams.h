// Teams (teams.cpp): Apple status, the team list and team activation. The
// team-list functions the other account families share are in
// account_services.h.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "engine/core/context.h"

namespace vellumar::engine {

class TeamHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleAppleStatus(net::ResponseWriter& w, net::Request& r);
  void handleTeams(net::ResponseWriter& w, net::Request& r);
  void handleTeamActivate(net::ResponseWriter& w, net::Request& r);
  // The "teams" refresh handed to syncCached.
  base::Error refreshTeams(const base::Context& ctx, bool demo);
};

}  // namespace vellumar::engine
