// The engine: one Server object, the context every handler family shares
// (context.h: store, demo flag, Apple clients, caches, log, settings), plus
// the listen address, the transport, the console files, the route table and
// the family objects.
//
// A family is a handler object in its own header (DeviceHandlers in
// signing/devices.h), holding the context and adding its own rows; routes()
// (engine/route_table.cpp) makes each one in table order. The families not
// yet made so are still methods of Server: the class body groups them by
// family, each block headed by the file that defines it.
//
// Hosting it:
//   auto eng = engine::Server::New(store, engine::ResolveDemoMode(store, false, false),
//                                  "127.0.0.1:8480", /*uiPath=*/"");
//   if (auto err = eng->Start()) ...;          // a taken port fails here
//   ...
//   eng->Stop(base::Context::Background().WithTimeout(5s));
// or serve eng->Handler() in process (the desktop window's hand-off).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "json/record.h"
#include "net/file_server.h"
#include "net/http.h"
#include "net/mux.h"
#include "engine/apps/apps.h"
#include "engine/core/context.h"
#include "engine/core/engine_log.h"
#include "engine/core/gateway.h"
#include "engine/core/keyed_locks.h"
#include "engine/core/sync_cache.h"
#include "engine/accounts/apikeys.h"
#include "engine/accounts/signin.h"
#include "model/account.h"
#include "model/app.h"
#include "model/business.h"
#include "model/device.h"
#include "model/signing.h"
#include "model/testflight.h"
#include "inspect/inspect.h"

namespace vellumar::store {
class Store;
struct State;
}
namespace vellumar::net {
class HTTPServer;
}

namespace vellumar::engine {

struct fileUpload;         // below
struct remoteVersionResult;    // apps/version_remote.h
class remoteWrite;             // core/remote_write.h
class remoteVersionBatch;      // apps/version_batch.h
struct appInfoChange;          // apps/app_info.h
}  // namespace vellumar::engine
namespace vellumar::usb {
struct InstallResult;  // usb/usb.h
struct ProbeResult;    // usb/usb.h
}  // namespace vellumar::usb
namespace vellumar::engine {

// The embedded console tree (its "dist" folder), registered by the program
// that links the console files in before it builds an engine. Absent
// (nullptr) when the program carries none.
void RegisterEmbeddedUI(std::shared_ptr<net::FileSystem> dist);
std::shared_ptr<net::FileSystem> EmbeddedUI();

// What the engine needs of the LAN install server; the install server
// plugs in through SetInstallServer before Start.
class InstallHost {
 public:
  virtual ~InstallHost() = default;
  virtual base::Error Start() = 0;
  virtual void Stop() = 0;
  virtual int Port() const = 0;
  // 0 unless its HTTPS listener runs.
  virtual int HTTPSPort() const { return 0; }
  virtual void ServeHTTP(net::ResponseWriter& w, net::Request& r) = 0;
};

// One received upload on its way to the file store (files.cpp).
struct fileUpload {
  std::string name, path, kind, uploadASC;
  int64_t size = 0;
  bool localOnly = false;
  std::map<std::string, std::string> values;  // request values by name
};

struct handoffState;

// A package on its way to App Store Connect once its checks passed: all
// the hand-off needs, copied out of the request, which it may outlive
// (package_handoff.cpp).
struct packageHandoff {
  std::string id;  // the file record's
  fileUpload up;
  std::shared_ptr<const inspect::Result> inspection;
  std::string pkgBundle, pkgVersion, pkgBuild;  // as the package says
  std::string bundleID, version, build, platform;  // as uploaded
  std::string ascAppID;  // empty: looked up by bundle ID
  std::shared_ptr<apple::ASC> api;
  std::string installURL;
  std::vector<std::string> logLines;  // the upload's log so far
};

class Server final : public EngineContext, public RouteTable {
 public:
  // Builds the engine; never fails. store may be null (tests, tools).
  static std::unique_ptr<Server> New(store::Store* store, bool demo, std::string addr, std::string uiPath);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- server.cpp: lifecycle ----
  // Listens on Addr and serves in the background. A listen failure (port
  // taken, bad address) is returned at once and nothing is started.
  base::Error Start();
  // Stops within the context's deadline; past it, the context's error.
  base::Error Stop(const base::Context& ctx);
  // Called once, on the stopping thread, when the first Stop of a started
  // engine returns (the host's, or the one POST /api/shutdown schedules),
  // so a host can end when its engine has stopped. Set before Start.
  void SetOnStopped(std::function<void()> fn);
  // The route table behind the cross-origin wrapper, for a host serving
  // the engine itself (in process).
  net::Handler Handler();
  // The address being listened on once started ("127.0.0.1:8480").
  std::string ListenAddr() const override;
  void SetInstallServer(std::shared_ptr<InstallHost> install);
  // The install server's HTTP port (its setting while none is plugged in).
  int installPort() const override;

  std::string Addr;
  std::string UIPath;
  std::shared_ptr<net::FileSystem> UIFS;
  net::ServeMux Mux;
  base::Time StartedAt;
  std::shared_ptr<InstallHost> Install;

  // ---- routes.cpp: the route table and the console entry ----
  // Called once by New (route_table.cpp): makes each family object and
  // calls each registrar in table order.
  void routes();
  // The install mount and the console entry, after every API route.
  void consoleRoutes();
  // Registers one route; a refused pattern is a programming error and is
  // logged (the table is fixed at build time and checked by its test).
  using RouteTable::route;
  void route(std::string_view pattern, void (Server::*h)(net::ResponseWriter&, net::Request&));
  void route(std::string_view pattern, net::Handler h) override;
  void handleUploadLimits(net::ResponseWriter& w, net::Request& r);
  void handleInstall(net::ResponseWriter& w, net::Request& r);

  // ---- cors.cpp: cross-origin policy ----
  net::Handler cors(net::Handler next) const;
  // Hosts this engine trusts in a request's Host header (besides
  // "localhost" and IP literals): the host of its own listen address.
  bool trustedHost(std::string_view hostHeader) const;

  // ---- process_handlers.cpp: liveness, version, remote stop ----
  void registerProcessRoutes();
  void handleHealth(net::ResponseWriter& w, net::Request& r);
  void handleVersion(net::ResponseWriter& w, net::Request& r);
  void handleShutdown(net::ResponseWriter& w, net::Request& r);

  // ---- accounts.cpp: identity, saved accounts, sign-out ----
  void registerAccountRoutes();
  void handleIdentity(net::ResponseWriter& w, net::Request& r);
  void handleAccount(net::ResponseWriter& w, net::Request& r);
  void handleAccounts(net::ResponseWriter& w, net::Request& r);
  void handleAccountActivate(net::ResponseWriter& w, net::Request& r);
  void handleAccountDelete(net::ResponseWriter& w, net::Request& r);
  void handleLogout(net::ResponseWriter& w, net::Request& r);

  // ---- teams.cpp: Apple status, the team list and team activation ----
  void registerTeamRoutes();
  void handleAppleStatus(net::ResponseWriter& w, net::Request& r);
  void handleTeams(net::ResponseWriter& w, net::Request& r);
  void handleTeamActivate(net::ResponseWriter& w, net::Request& r);
  // The "teams" refresh handed to syncCached.
  base::Error refreshTeams(const base::Context& ctx, bool demo);

  // ---- apikeys.cpp: API key import, live checks, list, export, deletion
  // and creation ----
  void registerAPIKeyRoutes();
  void handleAPIKeyList(net::ResponseWriter& w, net::Request& r);
  void handleAPIKeyCreate(net::ResponseWriter& w, net::Request& r);
  void handleAPIKeyImport(net::ResponseWriter& w, net::Request& r);
  void handleAPIKeyExport(net::ResponseWriter& w, net::Request& r);
  void handleAPIKeyDelete(net::ResponseWriter& w, net::Request& r);
  // (file name, stored account).
  base::Result<std::pair<std::string, model::Account>> importAPIKey(const base::Context& ctx,
                                                                    const apiKeyImportRequest& req);
  // Lists the apps with a new, uncached client under a 20 s deadline, then
  // finds the key's team; (team id, team name).
  base::Result<discoveredTeam> verifyASCKeyLive(const base::Context& ctx, std::string_view keyID,
                                                std::string_view issuerID, std::string_view p8,
                                                std::string_view teamID, std::string_view teamName);
  // The portal teams of the cookies (never empty on success).
  base::Result<std::vector<model::Team>> verifyPortalCookiesLive(const base::Context& ctx, std::string_view cookies);
  // Never fails: an empty id when nothing names the team.
  discoveredTeam discoverASCTeam(const base::Context& ctx, const apple::ASC& api);

  // ---- signin.cpp: sign-in and two-factor flows ----
  void registerSignInRoutes();
  void handleLogin(net::ResponseWriter& w, net::Request& r);
  void handle2FATrigger(net::ResponseWriter& w, net::Request& r);
  void handle2FASubmit(net::ResponseWriter& w, net::Request& r);
  void handleLiveAppleIDSignIn(net::ResponseWriter& w, net::Request& r, const std::string& password,
                               const loginRequest& req);
  // session may be null (cookies pasted for a free account).
  void completeLiveAppleLogin(net::ResponseWriter& w, net::Request& r, const std::string& cookies,
                              const std::string& trustTokens, const apple::IDMSASession* session,
                              const loginRequest& req);
  pendingLoginMap pending2FA;

  // ---- account_records.cpp: account edits every sign-in path ends in ----
  model::Account upsertAccount(const loginRequest& req);
  void attachAppleSession(const std::string& accountID, std::string_view mode, const std::string& cookies,
                          const std::string& trustTokens, bool freeTeam);
  void attachPortalSession(const std::string& accountID, const std::string& cookies,
                           const std::vector<model::Team>& teams);
  void applyLivePortalTeams(const std::string& accountID, const std::vector<model::Team>& teams);
  model::Account refreshAccount(const std::string& accountID) const;
  struct savedKeyActivation {
    bool found = false;
    model::Account account;
    base::Error err;
  };
  savedKeyActivation activateSavedAPIKey(const base::Context& ctx, const loginRequest& req);

  // ---- settings.cpp: network, proxy, agreements, advanced, mode ----
  void registerSettingsRoutes();
  json::Object networkInfo() const;
  void handleSettingsNetwork(net::ResponseWriter& w, net::Request& r);
  void handleSettingsProxy(net::ResponseWriter& w, net::Request& r);
  void handleSettingsProxyTest(net::ResponseWriter& w, net::Request& r);
  void handleSettingsAgreements(net::ResponseWriter& w, net::Request& r);
  void handleSettingsAgreementsUpdate(net::ResponseWriter& w, net::Request& r);
  void handleSettingsAdvanced(net::ResponseWriter& w, net::Request& r);
  void handleSettingsAdvancedUpdate(net::ResponseWriter& w, net::Request& r);
  void handleSettingsMode(net::ResponseWriter& w, net::Request& r);
  void handleSettingsModeUpdate(net::ResponseWriter& w, net::Request& r);

  // ---- apps/apps.cpp: the app list with its refresh merge and icons,
  // create, get and update ----
  void registerAppRoutes();
  void handleAppList(net::ResponseWriter& w, net::Request& r);
  void handleAppCreate(net::ResponseWriter& w, net::Request& r);
  void handleAppGet(net::ResponseWriter& w, net::Request& r);
  void handleAppUpdate(net::ResponseWriter& w, net::Request& r);
  // The "apps" refresh: Apple's list replaces the stored one (one Mutate),
  // keeping what only this machine knows of each app.
  base::Error syncAppsRemote(const base::Context& ctx, bool forced);
  // Fills icon_url and icon_checked_at in place; api may be null. Never fails.
  void enrichAppIconsIntoSlice(const base::Context& ctx, const apple::ASC* api, bool forced,
                               std::vector<model::App>& apps);
  // App id -> icon address from the public lookup service (100 ids a
  // request); failed batches are skipped.
  std::map<std::string, std::string> lookupITunesArtwork(const base::Context& ctx, const std::vector<std::string>& ids,
                                                         std::string_view country);
  // Base address of the public app-lookup service (a setting).
  std::string AppLookupBaseURL = "https://itunes.apple.com";
  // The App Store Connect apps page named when an app cannot be created here.
  std::string ASCAppsWebURL = "https://appstoreconnect.apple.com/apps";
  appListReplyCache appListReplies;

  // ---- engagement/privacy.cpp: privacy labels and their published mark ----
  void registerPrivacyRoutes();
  void handleDataUsages(net::ResponseWriter& w, net::Request& r);
  void handleDataUsagesUpdate(net::ResponseWriter& w, net::Request& r);
  void handlePrivacyPublish(net::ResponseWriter& w, net::Request& r);
  void handlePrivacyUnpublish(net::ResponseWriter& w, net::Request& r);
  void setPrivacyPublished(net::ResponseWriter& w, net::Request& r, bool published);

  // ---- engagement/game_center.cpp: an app's Game Center configuration ----
  void registerGameCenterRoutes();
  void handleGameCenter(net::ResponseWriter& w, net::Request& r);
  void handleGameCenterUpdate(net::ResponseWriter& w, net::Request& r);
  // The "game_center:" refresh: App Store Connect's detail replaces the
  // stored configuration whole (one Mutate).
  base::Error syncGameCenterRemote(const base::Context& ctx, const std::string& appID);

  // ---- engagement/game_center_items.cpp: single leaderboards and
  // achievements and their localizations ----
  void handleGCLeaderboardUpdate(net::ResponseWriter& w, net::Request& r);
  void handleGCLeaderboardDelete(net::ResponseWriter& w, net::Request& r);
  void handleGCLeaderboardLocalizationsList(net::ResponseWriter& w, net::Request& r);
  void handleGCLeaderboardLocalizationUpsert(net::ResponseWriter& w, net::Request& r);
  void handleGCLeaderboardLocalizationDelete(net::ResponseWriter& w, net::Request& r);
  void handleGCAchievementUpdate(net::ResponseWriter& w, net::Request& r);
  void handleGCAchievementDelete(net::ResponseWriter& w, net::Request& r);
  void handleGCAchievementLocalizationsList(net::ResponseWriter& w, net::Request& r);
  void handleGCAchievementLocalizationUpsert(net::ResponseWriter& w, net::Request& r);
  void handleGCAchievementLocalizationDelete(net::ResponseWriter& w, net::Request& r);

  // ---- engagement/custom_pages.cpp: custom product pages ----
  void registerCustomPageRoutes();
  void handleCustomPages(net::ResponseWriter& w, net::Request& r);
  void handleCustomPageCreate(net::ResponseWriter& w, net::Request& r);
  void handleCustomPageUpdate(net::ResponseWriter& w, net::Request& r);
  void handleCustomPageDelete(net::ResponseWriter& w, net::Request& r);
  // The "custom_pages:" refresh: App Store Connect's list replaces the app's
  // stored pages (one Mutate).
  base::Error syncCustomPagesRemote(const base::Context& ctx, const std::string& appID);
  // Scheme and host of the public store pages that page links point at.
  std::string StorePageBaseURL = "https://apps.apple.com";

  // ---- engagement/custom_pages_versions.cpp: pages made from a version,
  // page localizations ----
  void handleCustomPageFromVersion(net::ResponseWriter& w, net::Request& r);
  void handleCustomPageLocalizationsList(net::ResponseWriter& w, net::Request& r);
  void handleCustomPageLocalizationCreate(net::ResponseWriter& w, net::Request& r);
  void handleCustomPageLocalizationUpdate(net::ResponseWriter& w, net::Request& r);
  void handleCustomPageLocalizationDelete(net::ResponseWriter& w, net::Request& r);

  // ---- engagement/experiments.cpp: product-page experiments ----
  void registerExperimentRoutes();
  void handleExperiments(net::ResponseWriter& w, net::Request& r);
  void handleExperimentCreate(net::ResponseWriter& w, net::Request& r);
  void handleExperimentUpdate(net::ResponseWriter& w, net::Request& r);
  void handleExperimentDelete(net::ResponseWriter& w, net::Request& r);
  // The "experiments:" refresh: App Store Connect's list replaces the app's
  // stored experiments (one Mutate).
  base::Error syncExperimentsRemote(const base::Context& ctx, const std::string& appID);

  // ---- engagement/experiments_treatments.cpp: an experiment's treatments ----
  void handleExperimentTreatmentsList(net::ResponseWriter& w, net::Request& r);
  void handleExperimentTreatmentCreate(net::ResponseWriter& w, net::Request& r);
  void handleExperimentTreatmentUpdate(net::ResponseWriter& w, net::Request& r);
  void handleExperimentTreatmentDelete(net::ResponseWriter& w, net::Request& r);

  // ---- apps/readiness.cpp: release readiness ----
  void registerReadinessRoutes();
  void handleReadiness(net::ResponseWriter& w, net::Request& r);

  // ---- commerce/iaps.cpp: in-app purchase list, creation, update,
  // deletion and the remote refresh ----
  void registerIAPRoutes();
  void handleIAPList(net::ResponseWriter& w, net::Request& r);
  void handleIAPCreate(net::ResponseWriter& w, net::Request& r);
  void handleIAPUpdate(net::ResponseWriter& w, net::Request& r);
  void handleIAPDelete(net::ResponseWriter& w, net::Request& r);

  // ---- commerce/iap_localizations.cpp: purchase names and descriptions ----
  void handleIAPLocalizationsGet(net::ResponseWriter& w, net::Request& r);
  void handleIAPLocalizationsUpsert(net::ResponseWriter& w, net::Request& r);

  // ---- commerce/iap_prices.cpp: purchase price points and price ----
  void handleIAPPricePoints(net::ResponseWriter& w, net::Request& r);
  void handleIAPPriceUpdate(net::ResponseWriter& w, net::Request& r);

  // ---- commerce/iap_screenshot.cpp: the App Review screenshot of a purchase ----
  void handleIAPReviewScreenshotUpload(net::ResponseWriter& w, net::Request& r);

  // ---- commerce/subscription_groups.cpp: subscription groups ----
  void handleSubscriptionGroupsList(net::ResponseWriter& w, net::Request& r);
  void handleSubscriptionGroupCreate(net::ResponseWriter& w, net::Request& r);

  // ---- apps/catalogues.cpp: territories, price tiers, data-usage types ----
  void registerCatalogueRoutes();
  void handleTerritories(net::ResponseWriter& w, net::Request& r);
  void handleAppPricePoints(net::ResponseWriter& w, net::Request& r);
  void handleDataUsageCatalog(net::ResponseWriter& w, net::Request& r);

  // ---- commerce/price.cpp: the app's price ----
  void registerAppPriceRoutes();
  void handleAppPrice(net::ResponseWriter& w, net::Request& r);
  void handleAppPriceUpdate(net::ResponseWriter& w, net::Request& r);
  // The "price:" refresh: the schedule's current manual price replaces the
  // stored record whole.
  base::Error syncAppPriceRemote(const base::Context& ctx, const std::string& appID);

  // ---- commerce/availability.cpp: where the app is sold ----
  void registerAvailabilityRoutes();
  void handleAvailability(net::ResponseWriter& w, net::Request& r);
  void handleAvailabilityUpdate(net::ResponseWriter& w, net::Request& r);
  // The "availability:" refresh: App Store Connect's territories replace
  // the stored record whole.
  base::Error syncAvailabilityRemote(const base::Context& ctx, const std::string& appID);

  // ---- engagement/testflight.cpp: beta groups and their testers ----
  void registerBetaGroupRoutes();
  void handleBetaGroups(net::ResponseWriter& w, net::Request& r);
  void handleBetaGroupCreate(net::ResponseWriter& w, net::Request& r);
  void handleBetaGroupDelete(net::ResponseWriter& w, net::Request& r);
  void handleBetaTesterAdd(net::ResponseWriter& w, net::Request& r);
  void handleBetaTesterDelete(net::ResponseWriter& w, net::Request& r);
  void handleBetaGroupDistribute(net::ResponseWriter& w, net::Request& r);
  // The "beta_groups:" refresh: the listed groups replace the app's whole.
  base::Error syncBetaGroupsRemote(const base::Context& ctx, const std::string& appID);
  // The public beta-test join page, ending in "/join/" (a setting).
  std::string BetaJoinBaseURL = "https://testflight.apple.com/join/";

  // ---- engagement/beta_notes.cpp: build test notes and beta review ----
  void handleBetaBuildNotesGet(net::ResponseWriter& w, net::Request& r);
  void handleBetaBuildNotesUpsert(net::ResponseWriter& w, net::Request& r);
  void handleBetaBuildSubmit(net::ResponseWriter& w, net::Request& r);

  // ---- engagement/reviews.cpp: customer reviews and responses ----
  void handleCustomerReviewsList(net::ResponseWriter& w, net::Request& r);
  void handleCustomerReviewResponse(net::ResponseWriter& w, net::Request& r);

  // ---- apps/app_assets.cpp: an app's asset records ----
  void registerAppAssetRoutes();
  void handleAssetsList(net::ResponseWriter& w, net::Request& r);
  void handleAssetCreate(net::ResponseWriter& w, net::Request& r);
  void handleAssetDelete(net::ResponseWriter& w, net::Request& r);

  // ---- apps/localizations.cpp: a version's store texts per locale ----
  void registerLocalizationRoutes();
  void handleLocalizationList(net::ResponseWriter& w, net::Request& r);
  void handleLocalizationUpsert(net::ResponseWriter& w, net::Request& r);

  // ---- apps/screenshots.cpp: screenshot sets, upload, deletion and the
  // stored image files ----
  void registerScreenshotRoutes();
  void handleScreenshotSets(net::ResponseWriter& w, net::Request& r);
  void handleScreenshotUpload(net::ResponseWriter& w, net::Request& r);
  void handleScreenshotDelete(net::ResponseWriter& w, net::Request& r);
  void handleScreenshotFile(net::ResponseWriter& w, net::Request& r);

  // ---- apps/review_details.cpp: App Review details and attachments ----
  void handleVersionReviewDetailGet(net::ResponseWriter& w, net::Request& r);
  void handleVersionReviewDetailUpsert(net::ResponseWriter& w, net::Request& r);
  void handleVersionReviewAttachmentUpload(net::ResponseWriter& w, net::Request& r);

  // ---- apps/version_batch.cpp: store texts and screenshots of one version
  // on App Store Connect ----
  // One locale's texts in one go, without a batch.
  base::Error upsertLocalizationRemote(const base::Context& ctx, const model::App& app, const model::Version& ver,
                                       const model::Localization& loc);
  base::Error upsertAppInfoLocaleNameSubtitle(const base::Context& ctx, const apple::ASC& api, const model::App& app,
                                              std::string_view locale, std::string_view name,
                                              std::string_view subtitle);

  // ---- apps/versions.cpp: version list, create, get and update ----
  void registerVersionRoutes();
  void handleVersionList(net::ResponseWriter& w, net::Request& r);
  void handleVersionCreate(net::ResponseWriter& w, net::Request& r);
  void handleVersionGet(net::ResponseWriter& w, net::Request& r);
  void handleVersionUpdate(net::ResponseWriter& w, net::Request& r);

  // ---- apps/version_submit.cpp: review submission and build attachment ----
  void registerVersionSubmitRoutes();
  void handleVersionSubmit(net::ResponseWriter& w, net::Request& r);
  void handleVersionAttachBuild(net::ResponseWriter& w, net::Request& r);

  // ---- apps/publication.cpp: manual release and review cancellation ----
  void registerPublicationRoutes();
  void handleVersionPublish(net::ResponseWriter& w, net::Request& r);
  void handleVersionCancelReview(net::ResponseWriter& w, net::Request& r);
  // Stores the version's new state; in demo mode only from a state allowed
  // accepts, else the refusal (a format of the state) is the error.
  base::Result<model::Version> moveVersionState(std::string_view id, bool demo, std::string_view to,
                                                bool (*allowed)(std::string_view), std::string_view refusal);

  // ---- apps/app_info.cpp: app information and age rating ----
  void registerAppInfoRoutes();
  void handleAppInfoGet(net::ResponseWriter& w, net::Request& r);
  void handleAppInfoUpdate(net::ResponseWriter& w, net::Request& r);

  // ---- apps/builds.cpp: builds and export compliance ----
  void registerBuildRoutes();
  void handleBuildsList(net::ResponseWriter& w, net::Request& r);
  void handleBuildCompliance(net::ResponseWriter& w, net::Request& r);

  // ---- apps/ops_v2_routes.cpp: the listing-extension routes ----
  void registerOpsV2Routes();
  // ---- files.cpp: the file store and upload ----
  void registerFileRoutes();
  void handleFileList(net::ResponseWriter& w, net::Request& r);
  void handleFileUpload(net::ResponseWriter& w, net::Request& r);
  void handleFileDownload(net::ResponseWriter& w, net::Request& r);
  void handleFileDelete(net::ResponseWriter& w, net::Request& r);
  // After the body was read: inspection, the App Store Connect hand-off,
  // the record and the reply.
  void finishUpload(net::ResponseWriter& w, net::Request& r, const std::string& id, fileUpload up);

  // ---- package_handoff.cpp: a package's upload to App Store Connect ----
  // Runs the hand-off as an engine task, so that a client that hangs up
  // (or is killed) does not stop an upload half-way: the task uploads,
  // commits and stores the record whatever the client does. The request
  // waits for it; with "progress=1" it answers at once with a stream of
  // events (one JSON object a line: "package", "progress", "heartbeat"
  // at least every "heartbeat_ms", then "reply" with the status and the
  // envelope the plain request would have had).
  void handOffPackage(net::ResponseWriter& w, net::Request& r, packageHandoff job);
  // The task's work; the reply goes into rec.
  void runPackageHandoff(const base::Context& ctx, packageHandoff& job, handoffState& state,
                         net::ResponseWriter& rec);
  // Joins the hand-off tasks that have ended and drops them from tasks_,
  // so that a long-running engine does not keep one thread per upload it
  // ever made; httpMu held.
  void reapHandoffs();
  // Each hand-off task's "ended" flag, by its thread; guarded by httpMu.
  std::map<std::thread::id, std::shared_ptr<std::atomic<bool>>> handoffsEnded_;
  void cacheInspectResult(const std::string& path, std::string_view password,
                          std::shared_ptr<const inspect::Result> result);

  // ---- file_inspect.cpp: inspection, info and key export ----
  void registerFileInspectRoutes();
  void handleFileInspect(net::ResponseWriter& w, net::Request& r);
  void handleFileInfo(net::ResponseWriter& w, net::Request& r);
  void handleFileExportKey(net::ResponseWriter& w, net::Request& r);

  // ---- install_links.cpp: install addresses and options ----
  void registerInstallLinkRoutes();
  void handleFileInstall(net::ResponseWriter& w, net::Request& r);
  void handleFileInstallOptions(net::ResponseWriter& w, net::Request& r);
  int installHTTPSPort() const override;
  // The host written into install links: the request's, unless it is a
  // loopback name, then the LAN address.
  std::string installHost(const net::Request& r) const;
  std::string installBaseForHost(const std::string& host, bool https) const;
  // The manifest address of a stored file.
  std::string installURL(const net::Request& r, const model::FileRecord& rec) const;
  json::Value buildInstallOptions(const net::Request& r, const inspect::Result* inspection,
                                  const model::FileRecord& rec);
  json::Value buildUSBInstallMeta(const base::Context& ctx, const std::vector<model::Device>& devices);

  // ---- udid_sessions.cpp: local devices and UDID sessions ----
  void registerUDIDSessionRoutes();
  void handleLANAddresses(net::ResponseWriter& w, net::Request& r);
  void handleIDevices(net::ResponseWriter& w, net::Request& r);
  void handleUDIDList(net::ResponseWriter& w, net::Request& r);
  void handleUDIDCreate(net::ResponseWriter& w, net::Request& r);
  void handleUDIDClear(net::ResponseWriter& w, net::Request& r);
  void handleUDIDGet(net::ResponseWriter& w, net::Request& r);
  void handleUDIDComplete(net::ResponseWriter& w, net::Request& r);
  void handleUDIDCancel(net::ResponseWriter& w, net::Request& r);
  void handleUDIDDelete(net::ResponseWriter& w, net::Request& r);

  // ---- lan_install.cpp: the LAN install server ----
  // Plugs in the install server over Store (nothing without a store).
  void installLANServer();
  // Registers a captured device with Apple for the active account; "" in
  // demo mode or when no account can register devices.
  base::Result<std::string> registerCapturedDevice(const base::Context& ctx, const std::string& udid,
                                                   const std::string& name);

  // ---- install_usb.cpp: install preflight and USB install ----
  void registerInstallUSBRoutes();
  void handleInstallPreflight(net::ResponseWriter& w, net::Request& r);
  void handleInstallUSB(net::ResponseWriter& w, net::Request& r);
  // A USB client like the probe's for this host; InstallIPA under ctx.
  usb::InstallResult runUSBInstall(const base::Context& ctx, const std::string& udid, const std::string& path);

 private:
  Server() = default;
  // The family objects made by routes(); the route table's rows point
  // into them.
  template <class F>
  F& family() {
    auto made = std::make_unique<F>(static_cast<EngineContext&>(*this));
    F& ref = *made;
    families_.push_back(std::move(made));
    return ref;
  }
  std::vector<std::unique_ptr<HandlerFamily>> families_;
  mutable std::mutex httpMu;  // guards http, listenAddr, Install, tasks_
  std::unique_ptr<net::HTTPServer> http;
  std::string listenAddr;
  std::atomic<bool> stopping{false};
  std::function<void()> onStopped_;  // guarded by httpMu
  bool stopReported_ = false;        // guarded by httpMu
  // Background tasks of the engine (the delayed shutdown), joined on
  // destruction; life_ is cancelled first so they end early.
  base::Context life_ = base::Context::Background().WithCancel();
  std::vector<std::thread> tasks_;
};

// The demo mode to start with: explicit wins, then VELLUMAR_DEMO (else
// BRINDLECART_DEMO) "0" or "1", then the stored setting, else demo.
bool ResolveDemoMode(store::Store* store, bool explicitSet, bool value);

// n random bytes as 2n lower-case hexadecimal digits.
base::Result<std::string> randomHex(size_t n);

// The upload limit from VELLUMAR_UPLOAD_MAX_MB's text: the decimal number
// at its start, in MiB, when above 0; else the default 1 GiB.
int64_t parseUploadMax(std::string_view text);

// A session as the API reports it: "WAITING" past its expiry reads
// "EXPIRED" (udid_sessions.cpp).
model::UDIDSession effectiveUDIDSessionState(base::Time now, model::UDIDSession s);
// The warnings that foretell a failed installation (install_links.cpp).
std::vector<std::string> installWarnings(const inspect::Result* inspection);

// The USB devices attached to this host and what the host can do with
// them; problems are described inside the result (install_usb.cpp).
usb::ProbeResult probeUSB(const base::Context& ctx);

// A base address with blanks and every trailing "/" removed.
std::string cleanBaseURL(std::string_view text);

}  // namespace vellumar::engine
