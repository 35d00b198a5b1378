// What the account families offer each other and the rest of the engine:
// the team-list functions (teams.cpp), the API-key import with the live
// checks of a key and of portal cookies (apikeys.cpp), the login request
// and the account edits every sign-in path ends in (account_records.cpp).
// No handler lives here.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "json/record.h"
#include "json/value.h"
#include "model/account.h"

namespace vellumar::apple {
class ASC;
}

namespace vellumar::engine {

class EngineContext;

// ---- teams.cpp: team lists. Pure functions over copies: callers run them
// inside their own store mutation ----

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

// ---- apikeys.cpp: API-key import and the live checks sign-in shares ----

// The body of POST /api/account/apikeys/import (and what the "apikey" login
// hands to the import). Holds a private key: never log it or copy it into
// an error text.
struct apiKeyImportRequest {
  std::string KeyID;
  std::string IssuerID;
  std::string TeamID;
  std::string TeamName;
  std::string P8;
  std::string PrivateKey;
  std::string JSON;
  std::string FileName;
  std::string DisplayName;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("key_id", &apiKeyImportRequest::KeyID),
        Field("issuer_id", &apiKeyImportRequest::IssuerID),
        Field("team_id", &apiKeyImportRequest::TeamID),
        Field("team_name", &apiKeyImportRequest::TeamName),
        Field("p8", &apiKeyImportRequest::P8),
        Field("private_key", &apiKeyImportRequest::PrivateKey),
        Field("json", &apiKeyImportRequest::JSON),
        Field("file_name", &apiKeyImportRequest::FileName),
        Field("display_name", &apiKeyImportRequest::DisplayName),
    };
  }
};
VELLUMAR_JSON_DECLARE(apiKeyImportRequest);

// A key found for a team-discovery or live check.
struct discoveredTeam {
  std::string ID;
  std::string Name;
};

// Checks the key (live mode: with Apple) and stores it on the account that
// has its key id, else on a new one, made active; (file name, stored
// account).
base::Result<std::pair<std::string, model::Account>> importAPIKey(EngineContext& eng, const base::Context& ctx,
                                                                  const apiKeyImportRequest& req);
// Lists the apps with a new, uncached client under a 20 s deadline, then
// finds the key's team; (team id, team name).
base::Result<discoveredTeam> verifyASCKeyLive(EngineContext& eng, const base::Context& ctx, std::string_view keyID,
                                              std::string_view issuerID, std::string_view p8, std::string_view teamID,
                                              std::string_view teamName);
// The portal teams of the cookies (never empty on success).
base::Result<std::vector<model::Team>> verifyPortalCookiesLive(EngineContext& eng, const base::Context& ctx,
                                                               std::string_view cookies);
// The team of the key api signs with, read from its certificates, bundle
// IDs or profiles. Never fails: an empty id when nothing names the team.
discoveredTeam discoverASCTeam(const base::Context& ctx, const apple::ASC& api);

// ---- account_records.cpp: account edits every sign-in path ends in. One
// Mutate per edit; secrets only through the store's secret setters. A
// failed Mutate leaves the state as it was; of these edits only the
// account's own is reported (an account with no id) ----

// The body of POST /api/login. Holds passwords, cookies and private keys:
// never log it or copy it into an error text.
struct loginRequest {
  std::string Mode;
  std::string AppleID;
  std::string Password;
  std::string AppSpecific;
  std::string KeyID;
  std::string IssuerID;
  std::string TeamID;
  std::string TeamName;
  std::string DisplayName;
  bool Remember = false;
  std::string P8;
  std::string PrivateKey;
  std::string APIKeyJSON;
  std::string APIKeyFile;
  std::string PortalCookies;

  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{
        Field("mode", &loginRequest::Mode),
        Field("apple_id", &loginRequest::AppleID),
        Field("password", &loginRequest::Password),
        Field("app_specific", &loginRequest::AppSpecific),
        Field("key_id", &loginRequest::KeyID),
        Field("issuer_id", &loginRequest::IssuerID),
        Field("team_id", &loginRequest::TeamID),
        Field("team_name", &loginRequest::TeamName),
        Field("display_name", &loginRequest::DisplayName),
        Field("remember", &loginRequest::Remember),
        Field("p8", &loginRequest::P8),
        Field("private_key", &loginRequest::PrivateKey),
        Field("api_key_json", &loginRequest::APIKeyJSON),
        Field("api_key_file", &loginRequest::APIKeyFile),
        Field("portal_cookies", &loginRequest::PortalCookies),
    };
  }
};
VELLUMAR_JSON_DECLARE(loginRequest);

// Finds the account by Apple ID (an empty one matches none) or creates it,
// and makes it active; an account with no id when it could not be saved.
model::Account upsertAccount(EngineContext& eng, const loginRequest& req);
void attachAppleSession(EngineContext& eng, const std::string& accountID, std::string_view mode,
                        const std::string& cookies, const std::string& trustTokens, bool freeTeam);
void attachPortalSession(EngineContext& eng, const std::string& accountID, const std::string& cookies,
                         const std::vector<model::Team>& teams);
void applyLivePortalTeams(EngineContext& eng, const std::string& accountID, const std::vector<model::Team>& teams);
// A copy of the stored account; an empty one when there is none.
model::Account refreshAccount(const EngineContext& eng, const std::string& accountID);
struct savedKeyActivation {
  bool found = false;
  model::Account account;
  base::Error err;
};
// Re-activates the saved account holding the request's key id and a key
// (live mode: checked with Apple first).
savedKeyActivation activateSavedAPIKey(EngineContext& eng, const base::Context& ctx, const loginRequest& req);

}  // namespace vellumar::engine
