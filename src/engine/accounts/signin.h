// What the sign-in family shares with the rest of the engine: the login
// request body and the map of two-factor sign-ins waiting for their code.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apple/idmsa.h"
#include "base/context.h"
#include "base/time.h"
#include "json/record.h"

namespace vellumar::engine {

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

// One two-factor sign-in waiting for its code. A parked entry (a trigger
// without a usable sign-in) holds neither session nor client.
struct pendingLogin {
  std::string AppleID;
  std::string Mode;
  std::string DisplayName;
  std::string Code;  // the session id, equal to the map key
  std::optional<apple::IDMSASession> Session;
  std::shared_ptr<apple::IDMSAClient> Client;
  base::Time Expires;
};

inline constexpr base::Duration kPendingLoginTTL = std::chrono::minutes(10);
inline constexpr base::Duration kParkedLoginTTL = std::chrono::minutes(5);
// Far more sign-ins than one person runs at once; each trigger call parks
// one entry, so the map needs a bound of its own.
inline constexpr size_t kMaxPendingLogins = 256;

// The waiting two-factor sign-ins by session id. Provides its own
// synchronization: its lock is held only for map work, never while Apple is
// called (callers take a copy, talk to Apple, then put it back if needed).
// Lives in memory only.
class pendingLoginMap {
 public:
  using Clock = std::function<base::Time()>;
  explicit pendingLoginMap(Clock now = nullptr) : now_(std::move(now)) {}
  pendingLoginMap(const pendingLoginMap&) = delete;
  pendingLoginMap& operator=(const pendingLoginMap&) = delete;

  // Tests replace the clock; empty means base::Time::Now.
  void setClock(Clock now);
  base::Time now() const;

  // Every call drops the expired entries first, so none outlives its
  // expiry by more than the next call.
  //
  // Stores e under e.Code. At kMaxPendingLogins entries one makes room: a
  // parked entry before one with a session, the one expiring first.
  void add(pendingLogin e);
  // A copy of the entry when it is usable now (present, not expired, with
  // session and client).
  std::optional<pendingLogin> usable(const std::string& id);
  // Removes and returns the entry when it has not expired.
  std::optional<pendingLogin> take(const std::string& id);
  // Puts a taken entry back with its own expiry (and within the cap).
  void restore(pendingLogin e);
  size_t size();

 private:
  void purgeLocked(base::Time now);
  void putLocked(pendingLogin e);

  mutable std::mutex mu_;
  Clock now_;                                   // guarded by mu_
  std::map<std::string, pendingLogin> items_;  // guarded by mu_
};

}  // namespace vellumar::engine
