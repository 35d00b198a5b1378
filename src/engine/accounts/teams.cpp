/*
 * Answers the Apple status, team list and team activation routes, and holds list merging shared
 * with other account code. Outside demo mode, a team list request with an active account goes
 * through the sync cache, whose refresh may ask the free-signing service, the portal or the
 * API-key client and write the teams to the store. The handler then reads the store again, so the
 * reply is built from stored state, not from the remote answer. A refresh that fetched teams notes
 * their origin in the cache metadata, which the reply reports as the source. Activation works on
 * the store alone.
 */
#include "engine/accounts/teams.h"

#include <algorithm>
#include <map>

#include "apple/asc.h"
#include "apple/freesign.h"
#include "apple/portal.h"
#include "base/strings.h"
#include "engine/core/envelope.h"
#include "engine/accounts/account_services.h"
#include "engine/core/gateway.h"
#include "store/seed.h"
#include "store/store.h"
#include "engine/core/state_reply.h"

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

// Matches by exact ID. A known team takes only a non-blank name and becomes active; its stored
// Type and FreeAccount stay as they were. An unknown team is appended as given, and one with a
// blank ID is ignored.
void upsertTeam(std::vector<model::Team>& teams, const model::Team& team) {
  if (team.ID.empty()) return;
  for (auto& t : teams) {
    if (t.ID != team.ID) continue;
    if (!team.Name.empty()) t.Name = team.Name;
    t.Status = model::kTeamStatusActive;
    return;
  }
  teams.push_back(team);
}

// Stored teams keep their positions and those the portal does not name stay in the list. With
// stored A, B and portal entries B, C, the result is A untouched, B renamed and active, then C
// appended.
std::vector<model::Team> mergePortalTeams(std::vector<model::Team> teams, const std::vector<json::Object>& portalTeams) {
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < teams.size(); i++) index.emplace(teams[i].ID, i);
  for (const auto& m : portalTeams) {
    std::string id = base::FirstNonEmpty({textOf(m, "teamId"), textOf(m, "id")});
    if (id.empty()) continue;
    // The id is the last fall-back, so the name is never blank: an entry holding only "id":"X1" is
    // named X1.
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
    // Must run before the push_back, while size() is still the position the new team will get. A
    // repeated portal id then updates this entry instead of adding a second one.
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

// ---- the team routes ----

namespace {

constexpr auto kTeamsFreshness = std::chrono::seconds(120);

struct teamView {
  std::vector<model::Team> teams;  // filtered for the mode
  std::optional<model::Account> active;
};

// Copies the teams and the active account out of the store, so callers can use them after View
// ends. A null store gives an empty view.
teamView readTeams(const store::Store* st, bool demo) {
  teamView v;
  if (!st) return v;
  (void)st->View([&](const store::State& s) -> base::Error {
    v.teams = filterTeamsForMode(s.Teams, demo);
    if (const auto* a = activeAccountIn(s)) v.active = *a;
    return {};
  });
  return v;
}

}  // namespace

void TeamHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/apple/status", this, &TeamHandlers::handleAppleStatus);
  t.route("GET /api/account/teams", this, &TeamHandlers::handleTeams);
  t.route("POST /api/account/teams/{id}/activate", this, &TeamHandlers::handleTeamActivate);
}

void TeamHandlers::handleAppleStatus(net::ResponseWriter& w, net::Request& r) {
  bool demo = eng_.IsDemo();
  auto active = eng_.activeAccountRecord();
  json::Object o;
  o["live"] = !demo;
  o["proxy"] = eng_.proxySetting();
  if (!active) {
    o["logged_in"] = false;
    return writeData(w, 200, json::Value(std::move(o)));
  }
  model::AccountSecret secret = eng_.Store->AccountSecret(active->ID);
  bool hasKey = !secret.P8PEM.empty() && !active->KeyID.empty();
  bool hasPortal = !combinedSessionCookies(secret).empty();
  // A session that does not resolve is not an error of this route; it only turns off the two
  // hybrid flags below.
  SessionAccount session = eng_.resolveSessionAccount(&r);
  bool resolved = !session.err;
  std::string fallback = active->FallbackAccountID;
  // A borrowed session reports the account it really came from; otherwise the active account's
  // stored fallback is shown.
  if (resolved && session.hybrid && !session.session.ID.empty()) fallback = session.session.ID;
  o["logged_in"] = true;
  o["account_id"] = active->ID;
  o["mode"] = active->Mode;
  o["team_id"] = active->TeamID;
  o["team_name"] = active->TeamName;
  o["has_api_key"] = hasKey;
  o["has_portal_session"] = hasPortal;
  o["has_trust_tokens"] = !base::IsBlank(secret.TrustTokens);
  // Stricter than hybrid_ready: besides the key and a resolved session, it needs either a borrowed
  // session or session cookies of the account's own.
  o["has_hybrid_session"] = hasKey && resolved && (session.hybrid || hasPortal);
  o["hybrid_ready"] = hasKey && resolved;
  o["fallback_account_id"] = fallback;
  o["free_mode"] = active->Mode == model::kModeFree;
  o["api_key_file"] = active->APIKeyFile;
  writeData(w, 200, json::Value(std::move(o)));
}

void TeamHandlers::handleTeams(net::ResponseWriter& w, net::Request& r) {
  bool demo = eng_.IsDemo();
  teamView v = readTeams(eng_.Store, demo);
  std::string source = "local";
  std::optional<std::string> portalError;
  if (!demo && v.active) {
    bool forced = isForceRefresh(r);
    auto hit = eng_.syncCached(r.Ctx, "teams", kTeamsFreshness, forced,
                               [this, demo](const base::Context& ctx) { return refreshTeams(ctx, demo); });
    // A failed refresh does not fail the request: the stored list is still sent with 200, next to
    // the error text, and the source stays "local".
    if (!hit.ok()) portalError = hit.error().message();
    else source = base::FirstNonEmpty({eng_.syncCache.getMeta("teams"), "local"});
    // The refresh may have changed both the team list and the active account's team, so the view
    // taken before it is stale.
    v = readTeams(eng_.Store, demo);
    setCacheHeader(w, hit.ok() && *hit, forced);
  }
  json::Object o;
  o["teams"] = json::Value(json::Array{});
  if (!v.teams.empty()) o["teams"] = valueOf(v.teams);
  o["active_team_id"] = v.active ? v.active->TeamID : std::string();
  o["account_id"] = v.active ? v.active->ID : std::string();
  o["source"] = source;
  o["live"] = !demo;
  if (portalError) o["portal_error"] = *portalError;
  writeData(w, 200, json::Value(std::move(o)));
}

base::Error TeamHandlers::refreshTeams(const base::Context& ctx, bool demo) {
  teamView v = readTeams(eng_.Store, demo);
  // Past this line Store is not null, because readTeams finds no active account without one.
  if (!v.active) return {};
  const model::Account& active = *v.active;
  model::AccountSecret secret = eng_.Store->AccountSecret(active.ID);
  if (!base::IsBlank(secret.PortalCookies)) {
    if (active.Mode == model::kModeFree) {
      auto free = eng_.freeProvisionClient();
      if (!free.ok()) return free.err;
      auto teams = free.client->ListTeams(ctx);
      if (!teams.ok()) return teams.error();
      eng_.syncCache.setMeta("teams", "freesign");
      return eng_.Store->Mutate([&](store::State& st) -> base::Error {
        for (const auto& ft : *teams) {
          if (ft.TeamID.empty()) continue;
          model::Team t;
          t.ID = ft.TeamID;
          t.Name = ft.Name;
          t.Status = base::FirstNonEmpty({ft.Status, model::kTeamStatusActive});
          t.Type = base::FirstNonEmpty({ft.Type, model::kTeamTypePersonal});
          t.FreeAccount = ft.FreeAccount;
          upsertTeam(st.Teams, t);
        }
        return {};
      });
    }
    auto portal = eng_.portalOrHybridClient();
    if (!portal.ok()) return portal.err;
    auto teams = portal.client->ListTeams(ctx);
    if (!teams.ok()) return teams.error();
    eng_.syncCache.setMeta("teams", "portal");
    return eng_.Store->Mutate([&](store::State& st) -> base::Error {
      // Demo-seed teams are filtered out before the merge, so they leave the store as well as the
      // reply.
      st.Teams = mergePortalTeams(filterTeamsForMode(st.Teams, false), *teams);
      return {};
    });
  }
  // Discovery by API key runs only when the filtered list is empty. One stored team that is not a
  // demo seed is enough to skip it, and the source is then left unset.
  if (!v.teams.empty() || !active.HasAPIKey) return {};
  auto api = eng_.ascClient();
  if (!api.ok()) return {};
  discoveredTeam found = discoverASCTeam(ctx, *api.client);
  if (found.ID.empty()) return {};
  model::Team t;
  t.ID = found.ID;
  t.Name = base::FirstNonEmpty({found.Name, "Team " + found.ID});
  t.Type = kTeamTypeCompany;
  t.Status = model::kTeamStatusActive;
  eng_.syncCache.setMeta("teams", "asc");
  return eng_.Store->Mutate([&](store::State& st) -> base::Error {
    upsertTeam(st.Teams, t);
    // Looks the account up again by ID, since the active account may have changed while the remote
    // call ran outside the store.
    for (auto& a : st.Accounts)
      if (a.ID == active.ID) {
        a.TeamID = t.ID;
        a.TeamName = t.Name;
      }
    return {};
  });
}

void TeamHandlers::handleTeamActivate(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  std::optional<model::Team> team;
  if (eng_.Store) {
    (void)eng_.Store->View([&](const store::State& st) -> base::Error {
      for (const auto& t : st.Teams)
        if (t.ID == id) {
          team = t;
          break;
        }
      return {};
    });
  }
  // Also covers a null store, so the Mutate below is reached only with a store present.
  if (!team) return writeErr(w, 404, "team not found");
  bool teamChanged = false;
  model::Account account;
  std::vector<model::Team> all;
  auto err = eng_.Store->Mutate([&](store::State& st) -> base::Error {
    model::Account* a = activeAccountIn(st);
    if (!a) return base::Error::New("请先登录账号");
    account = *a;
    all = st.Teams;
    // account and all are filled before this return because the unchanged case still answers with
    // them. That answer needs Mutate not to pass this value on as an error.
    if (a->TeamID == team->ID && a->TeamName == team->Name) return store::ErrNoStateChange;
    teamChanged = a->TeamID != team->ID;
    a->TeamID = team->ID;
    a->TeamName = team->Name;
    account = *a;
    return {};
  });
  // Must come before the general check, which would answer a failed save with 400.
  if (base::Is(err, store::ErrSaveFailed)) return writeStoreErr(w, eng_.Store, err);
  if (err) return writeErr(w, 400, err.message());
  if (teamChanged) eng_.invalidateAllCaches();
  json::Object o;
  o["account"] = valueOf(account);
  o["active_team_id"] = team->ID;
  o["team"] = valueOf(*team);
  o["teams"] = valueOf(all);
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
