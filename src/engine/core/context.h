// What the handler families share: the state store, the demo flag, the
// Apple client getters and their cache, the remote-sync and inspection
// caches, the write locks, the in-memory log, the settings and the Apple
// base addresses. A family is a class holding an EngineContext& and adding
// its own rows to the route table:
//
//   class DeviceHandlers : public HandlerFamily {  // handler_family.h
//    public:
//     using HandlerFamily::HandlerFamily;  // the context, kept as eng_
//     void registerRoutes(RouteTable& t) {
//       t.route("GET /api/account/devices", this, &DeviceHandlers::handleDeviceList);
//     }
//     ...
//   };
//
// Server (server.h) is the context of every family: it adds the transport
// and owns the route table and the family objects. This header names no
// family; what one family offers another sits in that family's own service
// header, never in its handler header.
//
// The caches, the write locks and the log provide their own
// synchronization; the demo flag is read under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "apple/asc.h"
#include "engine/core/client_cache.h"
#include "engine/core/engine_log.h"
#include "engine/core/gateway.h"
#include "engine/core/handler_family.h"
#include "engine/core/keyed_locks.h"
#include "engine/core/sync_cache.h"
#include "model/account.h"
#include "model/app.h"
#include "net/http.h"

namespace vellumar::store {
class Store;
}

namespace vellumar::engine {

inline constexpr int64_t kDefaultUploadMax = 1073741824;

// The engine version (a build setting).
inline constexpr std::string_view Version = "20261202";

// "demo" or "live".
inline std::string_view modeName(bool demo) { return demo ? "demo" : "live"; }

// A base address with blanks and every trailing "/" removed (server.cpp).
std::string cleanBaseURL(std::string_view text);

class EngineContext {
 public:
  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;

  // ---- context.cpp: demo mode and the in-memory log ----
  bool IsDemo() const;
  // Switches demo mode, persists it and empties both caches.
  base::Error SetDemo(bool on);
  // Formats and records one event (also on the process log).
  template <typename... Args>
  void addLog(std::string_view level, std::string_view scope, fmt::format_string<Args...> f, Args&&... args) {
    addLogLine(level, scope, fmt::format(f, std::forward<Args>(args)...));
  }
  void addLogLine(std::string_view level, std::string_view scope, std::string message);
  std::vector<EngineLogEntry> logsCopy() const;
  void clearLogs();

  // May be null (tests, tools).
  store::Store* Store = nullptr;
  int64_t UploadMax = kDefaultUploadMax;
  std::string ASCBaseURL, PortalBaseURL, IDMSABaseURL, OlympusBaseURL, IrisBaseURL, FreesignBaseURL;
  // Overall time limit of one App Store Connect request (tests lower it to
  // see a stalled reply end as "outcome unknown" at once); set before the
  // engine serves.
  std::chrono::nanoseconds ASCTimeLimit = std::chrono::seconds(60);

  // ---- gateway.cpp: Apple clients for the active account, the session
  // account and the remote-sync entry point ----
  // A copy of the active account; nullopt when none is active.
  std::optional<model::Account> activeAccountRecord() const;
  // Settings.Proxy, trimmed.
  std::string proxySetting() const;
  AppleClient<apple::ASC> ascClient();
  // The active account's own portal session only.
  AppleClient<apple::Portal> portalClient();
  // Whose web session a web operation runs on; r (may be null) feeds the
  // explicit fallback account.
  SessionAccount resolveSessionAccount(const net::Request* r);
  AppleClient<apple::Portal> portalOrHybridClient(const net::Request* r = nullptr);
  AppleClient<apple::IrisClient> irisOrHybridClient(const net::Request* r = nullptr);
  AppleClient<apple::FreeSignClient> freeProvisionClient(const net::Request* r = nullptr);
  // A new sign-in client per call (its cookie jar belongs to one sign-in).
  base::Result<std::shared_ptr<apple::IDMSAClient>> newIDMSAClient();
  // Push senders of the push console, cached by credentials and proxy: a
  // token sender (its key is parsed when the first notification is signed)
  // and a certificate sender from the stored Base64 PKCS#12 text.
  base::Result<std::shared_ptr<apple::APNS>> apnsSender(const std::string& keyID, const std::string& teamID,
                                                        const std::string& key);
  base::Result<std::shared_ptr<apple::APNSCert>> apnsCertSender(const std::string& p12Base64,
                                                                const std::string& password);
  // The cached portal client of one session (account, team, cookie text).
  base::Result<std::shared_ptr<apple::Portal>> cachedPortal(const std::string& accountID, const std::string& teamID,
                                                            const std::string& cookies);
  // Plain HTTP clients with the engine's proxy, cached by timeout and proxy.
  base::Result<net::Client> sharedHTTPClient(base::Duration timeout);
  base::Result<net::Client> cloudClient(base::Duration timeout);
  // The App Store Connect app ID of a bundle ID (cached for the TTL).
  base::Result<std::string> appleAppID(const base::Context& ctx, const apple::ASC& api, std::string_view bundleID);
  // The freshness override when in force, else 300 s.
  base::Duration effectiveTTL() const;
  // The handlers' entry to the remote-sync cache: (served from cache).
  base::Result<bool> syncCached(const base::Context& ctx, const std::string& key, base::Duration freshness,
                                bool forced, remoteSyncCache::Refresh refresh);
  // A live read's refresh through that cache, forced by "refresh=1": sets the
  // cache header, or answers Apple's error under `prefix` and returns false.
  bool refreshListCached(net::ResponseWriter& w, net::Request& r, const std::string& key, base::Duration freshness,
                         std::string_view prefix, remoteSyncCache::Refresh refresh);
  // Forgets every refresh result and every cached Apple client.
  void invalidateAllCaches();

  // ---- apps/app_resolve: stored app to App Store Connect app ----
  // A copy of the first stored app with exactly this id.
  std::optional<model::App> snapshotApp(std::string_view id) const;
  // The app's own id unless it is empty or local ("app_"), else the id
  // App Store Connect lists for its bundle ID.
  base::Result<std::string> resolveRemoteAppID(const base::Context& ctx, const apple::ASC& api,
                                               const model::App& app);

  // ---- what the transport hosting the families tells them (Server) ----
  // The address being listened on once started ("127.0.0.1:8480").
  virtual std::string ListenAddr() const = 0;
  // The install server's HTTP port (its setting while none is plugged in),
  // and its HTTPS port (0 unless that listener runs).
  virtual int installPort() const = 0;
  virtual int installHTTPSPort() const = 0;
  // Runs work on a thread of its own as an engine task, under a context
  // cancelled when the engine goes away; the engine joins it before it
  // ends. False when no thread could be started.
  virtual bool runTask(std::function<void(const base::Context&)> work) = 0;

  appleClientCache clients;
  remoteSyncCache syncCache;
  inspectCache inspections;
  // One section at a time per key, for remote writes two requests could
  // race: read-diff-patch flows ("availability:<app>", "price:<app>") and
  // creations keyed by what they create ("tester:<group>:<email>", …);
  // also the one listing at a time of the bundle-ID lookup ("apple_app_ids").
  keyedLocks writeLocks;
  // App Store Connect's Retry-After per account (apple::ASCRateHold):
  // every client made for an account shares the account's hold, which
  // outlives the client cache.
  apple::ASCRateHolds rateHolds;
  // Address-echo services the egress check asks in turn: the first answers
  // JSON {"ip"}, the second plain text.
  std::string EgressJSONURL = "https://api.ipify.org?format=json";
  std::string EgressTextURL = "https://ifconfig.me/ip";
  // Base address of the public app-lookup service the app list's icons
  // come from, and the App Store Connect apps page named when an app
  // cannot be created here (settings).
  std::string AppLookupBaseURL = "https://itunes.apple.com";
  std::string ASCAppsWebURL = "https://appstoreconnect.apple.com/apps";
  // Scheme and host of the public store pages that custom product page
  // links point at.
  std::string StorePageBaseURL = "https://apps.apple.com";
  base::Duration cacheTTL{0};
  bool cacheTTLSet = false;

 protected:
  EngineContext() = default;
  ~EngineContext() = default;

  bool Demo = false;
  mutable std::shared_mutex demoMu;  // guards Demo
  engineLog logs;
};

}  // namespace vellumar::engine
