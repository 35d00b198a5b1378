/*
 * Keeps a list of teams keyed by ID, folding in what portal records and an account say, and drops
 * the demo seed teams outside demo mode. The portal merge works on its own copy and returns it,
 * while the account path edits the caller's list in place through upsertTeam. Both mark the team
 * they match or add as active and leave the others untouched.
 */
#include "engine/teams.h"

#include <algorithm>
#include <map>

#include "base/strings.h"

namespace vellumar::engine {

namespace {

bool isDemoSeedTeam(std::string_view id) {
  return std::find(std::begin(kDemoSeedTeamIDs), std::end(kDemoSeedTeamIDs), id) != std::end(kDemoSeedTeamIDs);
}

// A member read as text; a missing or non-text member is blank, so the next
// key of a fall-back is taken.
std::string textOf(const json::Object& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return {};
  if (auto s = it->second.asString()) return *s;
  return {};
}

}  // namespace

std::vector<model::Team> filterTeamsForMode(const std::vector<model::Team>& teams, bool demo) {
  std::vector<model::Team> out;
  out.reserve(teams.size());
  for (const auto& t : teams)
    if (demo || !isDemoSeedTeam(t.ID)) out.push_back(t);
  return out;
}

void upsertTeam(std::vector<model::Team>& teams, const model::Team& team) {
  if (team.ID.empty()) return;
  for (auto& t : teams) {
    if (t.ID != team.ID) continue;
    // A blank incoming name keeps the stored one; the stored Type stays as it was either way.
    if (!team.Name.empty()) t.Name = team.Name;
    t.Status = model::kTeamStatusActive;
    return;
  }
  teams.push_back(team);
}

std::vector<model::Team> mergePortalTeams(std::vector<model::Team> teams, const std::vector<json::Object>& portalTeams) {
  std::map<std::string, size_t> index;
  // emplace keeps the first position of a repeated ID, so only that entry gets updated.
  for (size_t i = 0; i < teams.size(); i++) index.emplace(teams[i].ID, i);
  for (const auto& m : portalTeams) {
    std::string id = base::FirstNonEmpty({textOf(m, "teamId"), textOf(m, "id")});
    if (id.empty()) continue;
    // The ID is the last resort, so a record holding only id "T1" gives a team named "T1".
    std::string name = base::FirstNonEmpty({textOf(m, "name"), textOf(m, "teamName"), id});
    if (auto it = index.find(id); it != index.end()) {
      teams[it->second].Name = name;
      teams[it->second].Status = model::kTeamStatusActive;
      continue;
    }
    model::Team t;
    t.ID = id;
    t.Name = name;
    t.Status = model::kTeamStatusActive;
    t.Type = kTeamTypeCompany;
    // Read before push_back, the size is the new team's position; a later record with this ID then
    // updates it instead of adding a duplicate.
    index.emplace(id, teams.size());
    teams.push_back(std::move(t));
  }
  return teams;
}

void applyAccountTeam(std::vector<model::Team>& teams, const model::Account& account) {
  if (account.TeamID.empty()) return;
  model::Team t;
  t.ID = account.TeamID;
  t.Name = base::FirstNonEmpty({account.TeamName, "Team " + account.TeamID});
  t.Type = kTeamTypeCompany;
  t.Status = model::kTeamStatusActive;
  upsertTeam(teams, t);
}

}  // namespace vellumar::engine
