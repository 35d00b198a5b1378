// The team-list functions that sign-in, account switching, key import and the
// team routes share. Pure functions over copies: callers run them inside
// their own store mutation.
#pragma once

#include <string_view>
#include <vector>

#include "json/value.h"
#include "model/account.h"

namespace vellumar::engine {

// The two team ids of the demo seed, hidden from live team lists.
inline constexpr std::string_view kDemoSeedTeamIDs[] = {"A1B2C3D4E5", "F6G7H8J9K0"};
// The type given to teams learnt from the portal or an API key.
inline constexpr std::string_view kTeamTypeCompany = "Company/Organization";

// A copy of all teams in demo mode; without the demo-seed teams otherwise.
std::vector<model::Team> filterTeamsForMode(const std::vector<model::Team>& teams, bool demo);

// A team with the same id gets the new name (when not empty) and status
// "active", keeping its other fields; an unknown team is appended as given;
// a team without id changes nothing.
void upsertTeam(std::vector<model::Team>& teams, const model::Team& team);

// The portal's team objects merged into teams: known ids get the portal's
// name and status "active"; new ones are appended in portal order.
std::vector<model::Team> mergePortalTeams(std::vector<model::Team> teams, const std::vector<json::Object>& portalTeams);

// Keeps the account's team in the list: id = its team id, name = its team
// name or "Team <id>", type company, status active (nothing without id).
void applyAccountTeam(std::vector<model::Team>& teams, const model::Account& account);

}  // namespace vellumar::engine
