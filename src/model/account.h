// Saved Apple accounts, their secrets, teams and the user's settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/time.h"
#include "json/record.h"
#include "json/value.h"

namespace vellumar::model {

// How an account reaches Apple.
inline constexpr std::string_view kModeAPIKey = "apikey";  // App Store Connect API key
inline constexpr std::string_view kModeApp = "app";        // Apple ID sign-in with two-factor code
inline constexpr std::string_view kModeWeb = "web";        // portal cookies supplied by the user
inline constexpr std::string_view kModeFree = "free";      // free personal team

inline constexpr std::string_view kTeamStatusActive = "active";
inline constexpr std::string_view kTeamTypePersonal = "Personal";

// A saved Apple account. Its credentials are no members of the record: they
// live in the store's account-secret map (AccountSecret).
struct Account {
  std::string ID;
  std::string Mode;
  std::string AppleID;
  std::string DisplayName;
  std::string KeyID;
  std::string IssuerID;
  std::string TeamID;
  std::string TeamName;
  base::Time LastUsedAt;
  bool Remember = false;
  std::string DeveloperType;
  bool AllAppsVisible = false;
  bool HasAPIKey = false;
  std::string APIKeyFile;
  bool HasPortalSession = false;
  bool HasFreeTeam = false;
  std::string FallbackAccountID;

  bool operator==(const Account&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &Account::ID),
        Field("mode", &Account::Mode),
        Field("apple_id", &Account::AppleID, OmitEmpty),
        Field("display_name", &Account::DisplayName),
        Field("key_id", &Account::KeyID, OmitEmpty),
        Field("issuer_id", &Account::IssuerID, OmitEmpty),
        Field("team_id", &Account::TeamID, OmitEmpty),
        Field("team_name", &Account::TeamName, OmitEmpty),
        Field("last_used_at", &Account::LastUsedAt),
        Field("remember", &Account::Remember),
        Field("developer_type", &Account::DeveloperType, OmitEmpty),
        Field("all_apps_visible", &Account::AllAppsVisible),
        Field("has_api_key", &Account::HasAPIKey, OmitEmpty),
        Field("api_key_file", &Account::APIKeyFile, OmitEmpty),
        Field("has_portal_session", &Account::HasPortalSession, OmitEmpty),
        Field("has_free_team", &Account::HasFreeTeam, OmitEmpty),
        Field("fallback_account_id", &Account::FallbackAccountID, OmitEmpty),
    };
  }
};
VELLUMAR_JSON_DECLARE(Account);

// The secret material of one account, kept only in the state document's
// side map "account_secrets" (account id to AccountSecret), never in an
// Account and never in an API reply.
struct AccountSecret {
  std::string P8PEM;
  std::string PortalCookies;
  std::string TrustTokens;

  // An all-empty secret is never kept.
  bool Empty() const { return P8PEM.empty() && PortalCookies.empty() && TrustTokens.empty(); }
  bool operator==(const AccountSecret&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("p8", &AccountSecret::P8PEM, OmitEmpty),
        Field("portal_cookies", &AccountSecret::PortalCookies, OmitEmpty),
        Field("trust_tokens", &AccountSecret::TrustTokens, OmitEmpty),
    };
  }
};
VELLUMAR_JSON_DECLARE(AccountSecret);

// A developer team visible to the active account.
struct Team {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Status;
  std::string AgentEmail;
  std::vector<std::string> Roles;
  std::string Membership;
  bool FreeAccount = false;
  bool AllAppsVisible = false;

  bool operator==(const Team&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("id", &Team::ID),
        Field("name", &Team::Name),
        Field("type", &Team::Type),
        Field("status", &Team::Status),
        Field("agent_email", &Team::AgentEmail, OmitEmpty),
        Field("roles", &Team::Roles, OmitEmpty),
        Field("membership", &Team::Membership, OmitEmpty),
        Field("free_account", &Team::FreeAccount),
        Field("all_apps_visible", &Team::AllAppsVisible),
    };
  }
};
VELLUMAR_JSON_DECLARE(Team);

// Keys the system itself writes into Settings::Advanced; other keys found
// there are kept as they are.
inline constexpr std::string_view kAdvancedConcurrency = "concurrency";
inline constexpr std::string_view kAdvancedChunkRetries = "chunk_retries";
inline constexpr std::string_view kAdvancedDefaultPlatform = "default_platform";
inline constexpr std::string_view kAdvancedTranslateURL = "translate_url";
inline constexpr std::string_view kAdvancedTranslateModel = "translate_model";
inline constexpr std::string_view kAdvancedTranslateAPIKey = "translate_api_key";
inline constexpr std::string_view kAdvancedAgreements = "agreements";
// Keys the system itself writes into Settings::Network.
inline constexpr std::string_view kNetworkProxyEnabled = "proxy_enabled";
inline constexpr std::string_view kNetworkProxy = "proxy";
inline constexpr std::string_view kNetworkDeviceResetPermission = "device_reset_permission";

// The upload limit that a stored 0 stands for.
inline constexpr int64_t kDefaultUploadMaxMB = 1024;

// The user's settings, one record inside the state.
struct Settings {
  int64_t UploadMaxMB = 0;
  std::string Proxy;
  bool AutoAccept = false;
  // Absent while the user never chose between demo (true) and live (false).
  std::optional<bool> DemoMode;
  std::string FallbackAccountID;
  json::Object Advanced;
  json::Object Network;
  // The translation service's bearer key: a secret, never part of the
  // settings' JSON (the state document keeps it in a side field).
  std::string TranslateAPIKey;

  bool operator==(const Settings&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using json::OmitEmpty;
    return std::tuple{
        Field("upload_max_mb", &Settings::UploadMaxMB),
        Field("proxy", &Settings::Proxy),
        Field("auto_accept", &Settings::AutoAccept),
        Field("demo_mode", &Settings::DemoMode, OmitEmpty),
        Field("fallback_account_id", &Settings::FallbackAccountID, OmitEmpty),
        Field("advanced", &Settings::Advanced),
        Field("network", &Settings::Network),
    };
  }
  static constexpr auto JsonKeptOut() { return std::tuple{&Settings::TranslateAPIKey}; }
};
VELLUMAR_JSON_DECLARE(Settings);

}  // namespace vellumar::model
