// Sign-in (signin.cpp): the handler family of POST /api/login and the
// two-factor steps, and its map of two-factor sign-ins waiting for their
// code. The login request and the account edits sign-in ends in are in
// account_services.h.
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
#include "engine/accounts/account_services.h"
#include "engine/core/context.h"

namespace vellumar::engine {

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

// POST /api/login in its four modes, the live Apple ID sign-in with its
// two-factor step, and the completion that turns a verified Apple web
// session into a saved, active account with its teams.
class SignInHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

  // In memory only; tests set its clock.
  pendingLoginMap pending2FA;

 private:
  void handleLogin(net::ResponseWriter& w, net::Request& r);
  void handle2FATrigger(net::ResponseWriter& w, net::Request& r);
  void handle2FASubmit(net::ResponseWriter& w, net::Request& r);
  void handleLiveAppleIDSignIn(net::ResponseWriter& w, net::Request& r, const std::string& password,
                               const loginRequest& req);
  // session may be null (cookies pasted for a free account).
  void completeLiveAppleLogin(net::ResponseWriter& w, net::Request& r, const std::string& cookies,
                              const std::string& trustTokens, const apple::IDMSASession* session,
                              const loginRequest& req);
};

}  // namespace vellumar::engine
