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
#include "engine/core/context.h"
#include "engine/core/engine_log.h"
#include "engine/core/gateway.h"
#include "engine/core/keyed_locks.h"
#include "engine/core/sync_cache.h"
#include "model/app.h"
#include "model/business.h"
#include "model/signing.h"
#include "model/testflight.h"

namespace vellumar::store {
class Store;
struct State;
}
namespace vellumar::net {
class HTTPServer;
}

namespace vellumar::engine {

struct remoteVersionResult;    // apps/version_remote.h
class remoteWrite;             // core/remote_write.h
class remoteVersionBatch;      // apps/version_batch.h
struct metadataImportSet;      // media/metadata_archive.h
struct AssetLibraryRecord;     // media/asset_library.h
struct assetLibraryData;       // media/asset_library.h
struct assetLibraryContent;    // media/asset_library.h
struct assetUploadInput;       // media/asset_routes.h
struct ingestedAsset;          // media/asset_routes.h
}  // namespace vellumar::engine
namespace vellumar::apple {
struct AssetSpec;  // apple/asc_media.h
}  // namespace vellumar::apple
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
  // What the uploads of an earlier run (at start-up) or of this one (at
  // stop) left half-received in the data folder, in every family's folders
  // (route_table.cpp); at start-up also stored payloads no record names.
  static void removeRunLeftovers(const store::Store& st, bool startup);
  // The install server's HTTP port (its setting while none is plugged in).
  int installPort() const override;
  int installHTTPSPort() const override;

  std::string Addr;
  std::string UIPath;
  std::shared_ptr<net::FileSystem> UIFS;
  net::ServeMux Mux;
  base::Time StartedAt;
  std::shared_ptr<InstallHost> Install;

  // The family object of type F: made on first use (routes() makes each
  // one in table order), the same object after. Tests reach a family's
  // own state through it.
  template <class F>
  F& family() {
    for (const auto& f : families_)
      if (auto* got = dynamic_cast<F*>(f.get())) return *got;
    auto made = std::make_unique<F>(static_cast<EngineContext&>(*this));
    F& ref = *made;
    families_.push_back(std::move(made));
    return ref;
  }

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

  // ---- media/previews.cpp: the media routes (order and app previews),
  // preview sets, upload, deletion and the stored preview files ----
  void registerMediaRoutes();
  void handlePreviewSets(net::ResponseWriter& w, net::Request& r);
  void handlePreviewUpload(net::ResponseWriter& w, net::Request& r);
  void handlePreviewDelete(net::ResponseWriter& w, net::Request& r);
  void handlePreviewFile(net::ResponseWriter& w, net::Request& r);
  // The largest preview video: UploadMax when it lies in 1 .. 500 MiB - 1,
  // else 500 MiB.
  int64_t previewUploadLimit() const;

  // ---- media/media_order.cpp: screenshot and preview order ----
  void handleScreenshotReorder(net::ResponseWriter& w, net::Request& r);
  void handlePreviewReorder(net::ResponseWriter& w, net::Request& r);
  // The client of the active account and the App Store Connect version
  // localization behind loc (made there, with the version, when create is
  // set); the id is never empty on success.
  struct remoteLocalization {
    std::shared_ptr<apple::ASC> api;
    std::string id;
  };
  base::Result<remoteLocalization> resolveRemoteLocalizationID(const base::Context& ctx, bool create,
                                                               const model::App& app, const model::Version& ver,
                                                               const model::Localization& loc);

  // ---- apps/ops_v2_routes.cpp: the listing-extension rows still here ----
  void registerTranslateSettingsRoutes();

  // ---- lan_install.cpp: the LAN install server ----
  // Plugs in the install server over Store (nothing without a store).
  void installLANServer();
  // Registers a captured device with Apple for the active account; "" in
  // demo mode or when no account can register devices.
  base::Result<std::string> registerCapturedDevice(const base::Context& ctx, const std::string& udid,
                                                   const std::string& name);

  // ---- media/metadata_export.cpp, media/metadata_import.cpp: the metadata
  // archive's export and import ----
  void registerMetadataRoutes();
  void handleMetadataExport(net::ResponseWriter& w, net::Request& r);
  void handleMetadataImport(net::ResponseWriter& w, net::Request& r);
  // A screenshot's bytes and extension (".png"): its file in the data
  // folder's screenshots folder, else its web address. Changes nothing;
  // safe from several threads at once.
  base::Result<std::pair<std::string, std::string>> downloadScreenshotBytes(const base::Context& ctx,
                                                                            const model::Screenshot& shot);
  // The screenshot's local file: its own in the screenshots folder (first
  // match in name order), else, for one placed from the asset library, the
  // asset's stored file; "" when neither is there.
  std::string localScreenshotFile(const model::Screenshot& shot) const;
  // SHA-256 (64 hex digits) of each screenshot's bytes, found as
  // downloadScreenshotBytes finds them (local files streamed), at most six
  // at once; one whose bytes cannot be had is missing from the map.
  std::map<std::string, std::string> screenshotChecksums(const base::Context& ctx,
                                                         const std::vector<const model::Screenshot*>& shots);
  // (locale, position among the locale's screenshots) -> remote screenshot id.
  using metadataRemoteIDs = std::map<std::pair<std::string, size_t>, std::string>;
  // (locale, display type) -> the App Store Connect set its screenshots went to.
  using metadataRemoteSets = std::map<std::pair<std::string, std::string>, std::string>;
  // Live import before any local change: version fields, then texts, then
  // screenshots (each phase done before the next; at most four calls at
  // once, the first failure cancelling its phase), sent through kit. A
  // failure comes with the reply prefix of its phase; ids and setIDs hold
  // what App Store Connect took before it. setIDs may name sets beforehand
  // (an empty id): they are found too, though nothing is sent to them.
  base::Error pushMetadataImportRemote(remoteWrite& kit, const metadataImportSet& set, const model::App& app,
                                       const model::Version& ver, std::string& prefix, metadataRemoteIDs& ids,
                                       metadataRemoteSets& setIDs);
  // Live import after the version changed: the in-app purchase texts.
  base::Error pushMetadataIAPTextsRemote(const base::Context& ctx, const metadataImportSet& set,
                                         const model::App& app);

  // ---- media/screenshot_copy.cpp: screenshots copied between localizations ----
  void handleScreenshotCopy(net::ResponseWriter& w, net::Request& r);

  // ---- media/asset_routes.cpp: the asset library's specifications,
  // listings, bytes and upload ----
  void registerAssetLibraryRoutes();
  void handleAssetSpecs(net::ResponseWriter& w, net::Request& r);
  void handleAssetLibraryList(net::ResponseWriter& w, net::Request& r);
  void handleAssetPlacementsList(net::ResponseWriter& w, net::Request& r);
  void handleAssetUpload(net::ResponseWriter& w, net::Request& r);
  void handleAssetFile(net::ResponseWriter& w, net::Request& r);
  std::string assetLibraryPath() const;
  // The library file of the data folder under its lock (asset_library.h);
  // never called with the store's lock held, nor while Apple is called.
  base::Error withAssetLibraryLocked(const std::function<base::Error(assetLibraryData&)>& fn);
  base::Result<assetLibraryContent> readAssetLibrary();
  std::string readStoredAssetBytes(const AssetLibraryRecord& rec);
  // The stored byte file of a record, or "" when it names none that exists.
  std::string storedAssetPath(const AssetLibraryRecord& rec) const;
  struct assetSpecsResult {
    std::vector<apple::AssetSpec> specs;
    std::string source;  // "live" or "catalog"
  };
  // Never fails: without App Store Connect the built-in catalogue.
  assetSpecsResult resolveAssetSpecs(const base::Context& ctx, const model::App& app);
  // Validates one file, answers a repetition with the stored record, else
  // uploads it (live mode), stores its bytes, its AppAsset and its record.
  base::Result<ingestedAsset> ingestAssetBytes(const base::Context& ctx, const model::App& app,
                                               const std::vector<apple::AssetSpec>& specs,
                                               std::string_view fileName, assetUploadInput& in);

  // ---- media/asset_place.cpp: placing library assets into a slot ----
  void handleAssetPlace(net::ResponseWriter& w, net::Request& r);
  base::Result<std::vector<AssetLibraryRecord>> lookupAppAssetRecords(const store::State& snap,
                                                                      const std::string& appID,
                                                                      const std::vector<std::string>& ids);

  // ---- media/asset_place_remote.cpp: placement on App Store Connect and
  // the local mirror ----
  struct placedAssets {
    std::string setID;
    std::vector<std::string> itemIDs;  // one per asset, in placing order
  };
  // Told (asset index, set id, item id) as soon as App Store Connect holds
  // an asset's item, one call at a time; its error ends the placement.
  using placedOneFn = std::function<base::Error(size_t, const std::string&, const std::string&)>;
  base::Result<placedAssets> placeAssetsVersionRemote(remoteWrite& kit, std::string_view locale,
                                                      std::string_view slotType, std::string_view group,
                                                      const model::App& app, const model::Version& ver,
                                                      const std::vector<AssetLibraryRecord>& assets,
                                                      const placedOneFn& placedOne);
  base::Result<placedAssets> placeAssetsCustomPageRemote(remoteWrite& kit, std::string_view locale,
                                                         std::string_view slotType, std::string_view group,
                                                         const model::App& app, const model::CustomProductPage& page,
                                                         const std::vector<AssetLibraryRecord>& assets);
  void syncVersionPlacedAssetsLocal(const std::string& appID, const std::string& versionID, std::string_view locale,
                                    std::string_view slotType, std::string_view group, const std::string& setID,
                                    const std::vector<AssetLibraryRecord>& assets,
                                    const std::vector<std::string>& itemIDs, base::Time placedAt);

  // ---- media/translate.cpp, media/translate_settings.cpp: localization
  // translation and the translation service's settings ----
  void handleLocalizationTranslate(net::ResponseWriter& w, net::Request& r);
  void handleSettingsTranslateGet(net::ResponseWriter& w, net::Request& r);
  void handleSettingsTranslateUpdate(net::ResponseWriter& w, net::Request& r);
  // The settings page's object from a snapshot and the environment.
  json::Value translateConfigSnapshot();
  // Live mode: the translated localizations to App Store Connect, at most
  // four at once, the first failure cancelling the rest.
  base::Error pushTranslatedLocalizations(const base::Context& ctx, const model::App& app, const model::Version& ver,
                                          const std::vector<model::Localization>& locs);

 private:
  Server() = default;
  // The family objects made by routes(); the route table's rows point
  // into them.
  std::vector<std::unique_ptr<HandlerFamily>> families_;
  mutable std::mutex httpMu;  // guards http, listenAddr, Install, tasks_
  std::unique_ptr<net::HTTPServer> http;
  std::string listenAddr;
  std::atomic<bool> stopping{false};
  std::function<void()> onStopped_;  // guarded by httpMu
  bool stopReported_ = false;        // guarded by httpMu
  // Background tasks of the engine (the delayed shutdown and what runTask
  // runs), joined on destruction; life_ is cancelled first so they end
  // early.
  base::Context life_ = base::Context::Background().WithCancel();
  std::vector<std::thread> tasks_;
  // The "ended" flag of each task runTask started, by its thread; guarded
  // by httpMu.
  std::map<std::thread::id, std::shared_ptr<std::atomic<bool>>> tasksEnded_;
  bool runTask(std::function<void(const base::Context&)> work) override;
  // Joins the tasks runTask started that have ended and drops them from
  // tasks_, so that a long-running engine does not keep one thread per
  // task it ever ran; httpMu held.
  void reapTasks();
};

// The demo mode to start with: explicit wins, then VELLUMAR_DEMO (else
// BRINDLECART_DEMO) "0" or "1", then the stored setting, else demo.
bool ResolveDemoMode(store::Store* store, bool explicitSet, bool value);

// n random bytes as 2n lower-case hexadecimal digits.
base::Result<std::string> randomHex(size_t n);

// The upload limit from VELLUMAR_UPLOAD_MAX_MB's text: the decimal number
// at its start, in MiB, when above 0; else the default 1 GiB.
int64_t parseUploadMax(std::string_view text);

}  // namespace vellumar::engine
