// Bulk writes to one App Store version: a batch resolves the remote version
// once, knows the version's localizations and the app's app-info
// localizations from the start, and remembers what it finds and creates, so
// that workers writing texts and screenshots at once never create the same
// localization or screenshot set twice.
//
// A batch belongs to one request: make it with newRemoteVersionBatch,
// share it among that request's workers, drop it with the request. Every
// method may be called from several threads at once; each call makes its
// remote calls with the context it is given. One lock guards the maps and is
// never held during a remote call or while waiting for another worker.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apple/asc.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "model/app.h"

namespace vellumar::engine {

class EngineContext;
class keyedLocks;
class remoteVersionBatch;

// Finds the remote version (errRemoteVersionMissing when App Store Connect
// lacks it), then lists its localizations and the app's app-info record at
// once. The caller owns the batch.
base::Result<std::unique_ptr<remoteVersionBatch>> newRemoteVersionBatch(EngineContext& eng, const base::Context& ctx,
                                                                        const model::App& app,
                                                                        const model::Version& ver);

// The texts of a localization that live on the version localization, under
// their App Store Connect names; empty texts are left out (sent untrimmed
// otherwise), so nothing here ever clears a remote text.
json::Object versionLocalizationAttributes(const model::Localization& loc);

// A version localization's texts as App Store Connect holds them (id,
// locale and the five version texts; no name or subtitle, which live on the
// app info).
model::Localization localizationFromRemote(const apple::ASCResource& r);

// The key both sides of a locale lookup use: trimmed and lower-cased.
std::string localeKey(std::string_view locale);

// "/v1/appInfoLocalizations/<id>", the id escaped.
std::string appInfoLocalizationPath(std::string_view id);
// "/v1/appStoreVersionLocalizations/<id>", the id escaped.
std::string versionLocalizationPath(std::string_view id);
// The remote version's localization of this locale (any letter case), read
// afresh; nullopt when it has none.
base::Result<std::optional<apple::ASCResource>> findRemoteVersionLocalization(const base::Context& ctx,
                                                                              const apple::ASC& api,
                                                                              const std::string& remoteVersionID,
                                                                              std::string_view locale);

// Creations that requests (and batches) could race, each made at most once
// per what it makes under a section of locks: the locale's version
// localization (made with loc's texts; with update, a found one gets them),
// the localization's screenshot set of an App Store Connect display type,
// and the locale's app-info localization of the app's editable app info
// (attrs updated on a found one; errNoAppInfo when the app has none).
base::Result<apple::ASCResource> upsertRemoteVersionLocalization(keyedLocks& locks, const base::Context& ctx,
                                                                 const apple::ASC& api,
                                                                 const std::string& remoteVersionID,
                                                                 const model::Localization& loc, bool update);
base::Result<std::string> ensureRemoteScreenshotSet(keyedLocks& locks, const base::Context& ctx, const apple::ASC& api,
                                                    const std::string& remoteLocID, std::string_view ascDisplayType);
base::Result<apple::ASCResource> upsertRemoteAppInfoLocalization(keyedLocks& locks, const base::Context& ctx,
                                                                 const apple::ASC& api, const std::string& remoteAppID,
                                                                 std::string_view locale, const json::Object& attrs);
extern const base::Error errNoAppInfo;
// One locale's texts in one go, without a batch: the version localization
// (made when missing, its texts updated when found) and the trimmed name
// and subtitle on the app-info localization (none without an app info).
base::Error upsertLocalizationRemote(EngineContext& eng, const base::Context& ctx, const model::App& app,
                                     const model::Version& ver, const model::Localization& loc);
// Every localization of an app info as a listing (its included list)
// shows them, read whole past the 50 a listing includes.
base::Result<std::vector<apple::ASCResource>> remoteAppInfoLocalizations(const base::Context& ctx,
                                                                         const apple::ASC& api,
                                                                         const apple::ASCResource& info,
                                                                         const std::vector<apple::ASCResource>& included);
// The locale's localization (any letter case) of the app's editable app
// info, read afresh: nullopt when it has none, errNoAppInfo when the app
// has no app info. *infoID (when given) gets the app info's id.
base::Result<std::optional<apple::ASCResource>> findRemoteAppInfoLocalization(const base::Context& ctx,
                                                                              const apple::ASC& api,
                                                                              const std::string& remoteAppID,
                                                                              std::string_view locale,
                                                                              std::string* infoID = nullptr);

class remoteVersionBatch {
 public:
  // Creations go through the sections of locks (the engine's writeLocks; see
  // upsertRemoteVersionLocalization below), so that other requests never
  // make the same thing twice. locks outlives the batch.
  remoteVersionBatch(keyedLocks& locks, std::shared_ptr<apple::ASC> asc, std::string remoteVerID);
  remoteVersionBatch(const remoteVersionBatch&) = delete;
  remoteVersionBatch& operator=(const remoteVersionBatch&) = delete;

  // The id of the locale's version localization, created when missing.
  base::Result<std::string> ensureVersionLocID(const base::Context& ctx, const model::Localization& loc);
  // The id of that localization's screenshot set of the App Store Connect
  // display type, created when missing.
  base::Result<std::string> ensureSetID(const base::Context& ctx, const std::string& versionLocID,
                                        std::string_view ascDisplayType);
  // Writes the locale's texts: version-localization texts (updated, or
  // created when the locale has none yet) and the trimmed name and subtitle
  // on the app-info localization (skipped without error when the app-info
  // record is unknown). Call at most once per locale, and not while
  // uploadScreenshot runs on the same batch.
  base::Error upsertLocalization(const base::Context& ctx, const model::Localization& loc);
  // Uploads one screenshot into the locale's set of the display type (a
  // local name such as "IPHONE_6_7" or an App Store Connect one); the
  // screenshot's id. The same image complete in the set (a lost reply's)
  // is adopted rather than sent again, and a stale reservation of it goes
  // first. bytes need only live for the call.
  base::Result<std::string> uploadScreenshot(const base::Context& ctx, std::string_view displayType,
                                             std::string_view fileName, const model::Localization& loc,
                                             std::string_view bytes);
  // The same from a source read by position (a spooled file).
  base::Result<std::string> uploadScreenshot(const base::Context& ctx, std::string_view displayType,
                                             std::string_view fileName, const model::Localization& loc,
                                             const apple::UploadSource& source);

  const std::shared_ptr<apple::ASC>& client() const { return asc; }
  const std::string& remoteVersionID() const { return remoteVerID; }
  // Empty when the app-info lookup failed or found no record.
  const std::string& appInfoRecordID() const { return appInfoID; }

 private:
  // Fills the prefetched maps before sharing the batch.
  friend base::Result<std::unique_ptr<remoteVersionBatch>> newRemoteVersionBatch(EngineContext&, const base::Context&,
                                                                                 const model::App&,
                                                                                 const model::Version&);

  struct idFlight {
    bool done = false;
    std::string id;
    base::Error err;
  };
  struct setsFlight {
    bool done = false;
    std::map<std::string, std::string> sets;
    base::Error err;
  };
  // The lock and the signal of finished flights, shared with the
  // cancellation callbacks of waiters (which may run after a waiter left).
  struct syncState {
    std::mutex mu;
    std::condition_variable changed;
  };

  // Waits, without the lock, until the flight is done (true) or ctx ends
  // (false).
  template <class Flight>
  bool awaitFlight(const base::Context& ctx, const std::shared_ptr<Flight>& f);
  // One flight per key: remembered() (under the lock) gives a known id;
  // else a running flight is joined; else work() runs without the lock and
  // remember(id) (under the lock) records its success.
  template <class Remembered, class Work, class Remember>
  base::Result<std::string> singleFlight(const base::Context& ctx,
                                         std::map<std::string, std::shared_ptr<idFlight>>& flights,
                                         const std::string& key, Remembered&& remembered, Work&& work,
                                         Remember&& remember);
  base::Error ensureSetsListed(const base::Context& ctx, const std::string& versionLocID);
  base::Error upsertAppInfoTexts(const base::Context& ctx, const model::Localization& loc);

  keyedLocks& locks;
  const std::shared_ptr<apple::ASC> asc;
  const std::string remoteVerID;
  // Set before the batch is shared, then only read.
  std::string appInfoID;
  std::string remoteAppID;  // with appInfoID

  std::shared_ptr<syncState> sync_ = std::make_shared<syncState>();
  // All guarded by sync_->mu.
  std::map<std::string, apple::ASCResource> locByLocale;
  std::map<std::string, std::shared_ptr<idFlight>> locFlights;
  std::map<std::string, apple::ASCResource> appInfoLocByLocale;
  std::map<std::string, std::map<std::string, std::string>> setsByLoc;
  std::map<std::string, std::shared_ptr<setsFlight>> setsListFlights;
  std::map<std::string, std::shared_ptr<idFlight>> setCreateFlights;
};

}  // namespace vellumar::engine
