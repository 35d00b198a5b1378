// Account and team selection before account-bound commands: make the
// engine's active account and team match --account / --team (or the project
// file, or the environment), signing in from environment credentials when no
// saved account fits.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "cli/client.h"
#include "json/record.h"
#include "json/value.h"

namespace vellumar::cli {

struct accountRecord {
  std::string ID, Mode, AppleID, DisplayName, KeyID, TeamID, TeamName;
  bool HasAPIKey = false, HasPortalSession = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &accountRecord::ID), json::Field("mode", &accountRecord::Mode),
                      json::Field("apple_id", &accountRecord::AppleID),
                      json::Field("display_name", &accountRecord::DisplayName),
                      json::Field("key_id", &accountRecord::KeyID), json::Field("team_id", &accountRecord::TeamID),
                      json::Field("team_name", &accountRecord::TeamName),
                      json::Field("has_api_key", &accountRecord::HasAPIKey),
                      json::Field("has_portal_session", &accountRecord::HasPortalSession)};
  }
};
VELLUMAR_JSON_DECLARE(accountRecord);

struct accountList {
  std::string ActiveAccountID;
  std::vector<accountRecord> Accounts;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("active_account_id", &accountList::ActiveAccountID),
                      json::Field("accounts", &accountList::Accounts)};
  }
};
VELLUMAR_JSON_DECLARE(accountList);

struct teamRecord {
  std::string ID, Name;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &teamRecord::ID), json::Field("name", &teamRecord::Name)};
  }
};
VELLUMAR_JSON_DECLARE(teamRecord);

struct teamList {
  std::string ActiveTeamID;
  std::vector<teamRecord> Teams;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("active_team_id", &teamList::ActiveTeamID), json::Field("teams", &teamList::Teams)};
  }
};
VELLUMAR_JSON_DECLARE(teamList);

// Stands for an Apple ID when the environment gives portal cookies but no
// Apple ID; any account with a portal session matches it.
inline constexpr const char* kPlaceholderAppleID = "portal-session@vellumar.local";

struct EnvCredentials {
  json::Object payload;
  std::string keyID;    // key ID to look for among saved accounts
  std::string appleID;  // Apple ID to look for
  bool found = false;
};

bool hasEnvCredentials();
base::Result<EnvCredentials> envCredentialLoginPayload();
std::string matchSavedAccount(const std::vector<accountRecord>& accounts, const std::string& wanted);
base::Error applyGlobalSelection(const Client& c);

// The environment credentials applyGlobalSelection would sign in with, read
// without signing in, so that preflight checks judge the account the
// release will use: found, whether they are an API key (a description
// without secrets), or the error reading them gave.
struct EnvCredentialPlan {
  bool found = false;
  bool apiKey = false;
  std::string describe;
  base::Error err;
};
EnvCredentialPlan planEnvCredentials();

}  // namespace vellumar::cli
