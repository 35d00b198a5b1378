// What the gateway hands to handlers: a ready Apple client with the account
// it acts for, the session-account tuple, and the small helpers many handler
// families share. The getters themselves are methods of EngineContext
// (context.h, block "gateway.cpp").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "engine/core/handler_family.h"
#include "model/account.h"
#include "net/http.h"

namespace vellumar::store {
struct State;
}
namespace vellumar::apple {
class ASC;
class APNS;
class APNSCert;
class Portal;
class IrisClient;
class FreeSignClient;
class IDMSAClient;
struct ASCResource;
}  // namespace vellumar::apple

namespace vellumar::engine {

// A client getter's answer: the client (shared with the cache and other
// requests; safe for concurrent use) and the account it acts for. The
// account is filled on failure as well, as each getter documents.
template <class T>
struct [[nodiscard]] AppleClient {
  std::shared_ptr<T> client;
  model::Account account;
  base::Error err;
  bool ok() const { return !err; }
};

// Whose Apple ID web session a web operation runs on.
struct SessionAccount {
  model::Account active;   // copy of the active account
  model::Account session;  // whose session is used (== active when own)
  std::string cookies;     // never blank on success
  bool hybrid = false;     // the session is borrowed from another account
  base::Error err;
};

// The account with exactly this ID; null when id is empty or none has it.
const model::Account* findAccount(const std::vector<model::Account>& accounts, std::string_view id);
// The active account of a state (read under the store's view or inside a
// Mutate); null when none is active.
const model::Account* activeAccountIn(const store::State& st);
// The same for editing inside a Mutate.
inline model::Account* findAccount(std::vector<model::Account>& accounts, std::string_view id) {
  return const_cast<model::Account*>(findAccount(std::as_const(accounts), id));
}
model::Account* activeAccountIn(store::State& st);

// Portal cookies plus the trust-token cookies whose names they lack.
std::string combinedSessionCookies(const model::AccountSecret& secret);

// Splits at blanks, ",", "，" and line feeds; trims, drops empty pieces and
// exact duplicates, keeps the input order.
std::vector<std::string> splitTags(std::string_view text);

// Parses the trimmed text as a .p8 key; the parser's error unchanged.
base::Error validateP8(std::string_view text);

// The remote version for a stored one: by remote id unless the id is local
// ("ver_"), else by version string and (when given) platform.
std::optional<apple::ASCResource> ascVersionMatch(const std::vector<apple::ASCResource>& resources,
                                                  std::string_view id, std::string_view version,
                                                  std::string_view platform);

// ?refresh=1 or ?refresh=true (any case).
bool isForceRefresh(const net::Request& r);
// X-Cache: BYPASS when forced, else HIT when served from cache, else MISS.
void setCacheHeader(net::ResponseWriter& w, bool cached, bool forced);

// The routes of the gateway itself: forgetting every refresh result, and
// choosing an account's (or every account's) fallback web session.
class GatewayHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerCacheRoutes(RouteTable& t);
  void registerFallbackRoutes(RouteTable& t);

 private:
  void handleCacheClear(net::ResponseWriter& w, net::Request& r);
  void handleAccountFallback(net::ResponseWriter& w, net::Request& r);
};

}  // namespace vellumar::engine
