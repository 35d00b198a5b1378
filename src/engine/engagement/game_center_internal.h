// Game Center rules shared by the configuration and the item handlers.
#pragma once

#include <string>
#include <string_view>

#include <vector>

#include "apple/asc.h"
#include "base/context.h"
#include "base/result.h"

namespace vellumar::engine {

// The vendor id a new item is created with: the given reference when it is
// not blank, else the trimmed name with spaces as "_", lower-cased
// ("Top Score" -> "top_score").
std::string gameCenterVendorID(std::string_view reference, std::string_view name);
// The stored sort order of a listed leaderboard.
std::string gameCenterSortOrderFromRemote(const apple::ASCResource& leaderboard);
// Every leaderboard (type "gameCenterLeaderboards") or achievement
// ("gameCenterAchievements") of the detail as App Store Connect holds them:
// the included ones when the detail names them all, else its list read
// whole (the detail includes at most 50 of each).
base::Result<std::vector<apple::ASCResource>> gameCenterDetailItems(const apple::ASC& api, const base::Context& ctx,
                                                                    const apple::ASCResourceWithIncluded& detail,
                                                                    std::string_view type);
// The scoreSortType an edit sends for a stored sort order; "" sends none.
std::string gameCenterScoreSortType(std::string_view sortOrder);

}  // namespace vellumar::engine
