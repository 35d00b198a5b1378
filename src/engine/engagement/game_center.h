// An app's Game Center (game_center.cpp, game_center_items.cpp): the
// handler family. The rules both files share are in game_center_internal.h.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "engine/core/handler_family.h"
#include "net/http.h"

namespace vellumar::engine {

// The configuration (its read with the remote refresh, and its update),
// and single leaderboards and achievements with their localizations. The
// item rows sit among the listing extensions: registerItemRoutes adds them
// at their place in the table.
class GameCenterHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);
  void registerItemRoutes(RouteTable& t);

 private:
  void handleGameCenter(net::ResponseWriter& w, net::Request& r);
  void handleGameCenterUpdate(net::ResponseWriter& w, net::Request& r);
  // The "game_center:" refresh: App Store Connect's detail replaces the
  // stored configuration whole (one Mutate).
  base::Error syncGameCenterRemote(const base::Context& ctx, const std::string& appID);
};

}  // namespace vellumar::engine
