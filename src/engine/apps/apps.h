// Apps (apps.cpp): the handler family of the app list with its refresh
// merge and icons, create, get and update, and its pure parts, the refresh
// merge of Apple's app list with the stored one and the icon address rules.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "engine/core/context.h"
#include "model/app.h"
#include "net/http.h"

namespace vellumar::store {
class Store;
}

namespace vellumar::engine {

// Apple's list (remote order) merged with the stored apps: each remote app
// takes the versions, icon, check time, creation time and platform of the
// stored app with its id, else of the one with its bundle ID in any case
// (the last stored one wins either key). Status and platform then come from
// the first version when it has them. Stored apps Apple does not list are
// left out. Versions are copied whole (secrets included).
std::vector<model::App> mergeRemoteApps(const std::vector<model::App>& remote, const std::vector<model::App>& stored);

// What the icon work of one refresh found: addresses and per-app check
// times by app id.
struct appIconResults {
  std::map<std::string, std::string> icons;
  std::map<std::string, base::Time> checkedAt;
  // Lays the results over the list (found addresses replace, check times
  // replace).
  void applyTo(std::vector<model::App>& apps) const;
};

// The refresh's one mutation: Apple's list merged against the stored apps
// as they are now (so versions changed meanwhile survive), the icon results
// laid over it, the result stored in place of the app list.
base::Error storeRemoteApps(store::Store& st, const std::vector<model::App>& remote, const appIconResults& icons);

// The lookup service's address in its final form: blanks trimmed,
// "http://is…" made https, a "/<w>x<h>bb.<ext>" ending made "/256x256bb.png".
std::string normalizeITunesArtwork(std::string_view address);

// The encoded app list last answered, reused while the store's revision is
// the one it was made at or, after any change, while the stored list is
// equal to the copy it was made from (a comparison costs far less than
// encoding again, and cannot go stale whichever handler changed the apps),
// with its gzip form made once on the first read that accepts it. It
// provides its own synchronization: mu guards the list, its body and the
// revision, gzMu the gzip form.
class appListReplyCache {
 public:
  // The whole reply body, {"data":[…]} and a line end, for the apps of
  // source at revision (read under the store's view).
  base::Result<std::shared_ptr<const std::string>> encode(const std::vector<model::App>& apps, const void* source,
                                                          uint64_t revision);
  // body (from encode) as one gzip member, or null when compressing failed.
  std::shared_ptr<const std::string> gzipOf(const std::shared_ptr<const std::string>& body);

 private:
  std::mutex mu;
  std::vector<model::App> apps_;               // guarded by mu
  std::shared_ptr<const std::string> body_;    // guarded by mu
  const void* source_ = nullptr;               // guarded by mu
  uint64_t revision_ = 0;                      // guarded by mu
  std::mutex gzMu;
  std::shared_ptr<const std::string> gzFor_;   // guarded by gzMu: the body gzip_ holds
  std::shared_ptr<const std::string> gzip_;    // guarded by gzMu
};

// Replies this size and larger go out gzipped to a client that accepts it.
inline constexpr size_t kAppListGzipMin = 1024;

// Apps without a per-app icon check for this long are looked up again.
inline constexpr std::chrono::minutes kIconRecheck{30};
// Per-app icon lookups in flight at once.
inline constexpr size_t kIconLookupConcurrency = 6;

// App id -> icon address from the public lookup service at the context's
// AppLookupBaseURL (100 ids a request); failed batches are skipped.
std::map<std::string, std::string> lookupITunesArtwork(EngineContext& eng, const base::Context& ctx,
                                                       const std::vector<std::string>& ids, std::string_view country);

// The app list with its refresh merge and icons, create, get and update.
class AppHandlers : public HandlerFamily {
 public:
  using HandlerFamily::HandlerFamily;
  void registerRoutes(RouteTable& t);

 private:
  void handleAppList(net::ResponseWriter& w, net::Request& r);
  void handleAppCreate(net::ResponseWriter& w, net::Request& r);
  void handleAppGet(net::ResponseWriter& w, net::Request& r);
  void handleAppUpdate(net::ResponseWriter& w, net::Request& r);
  // The "apps" refresh: Apple's list replaces the stored one (one Mutate),
  // keeping what only this machine knows of each app.
  base::Error syncAppsRemote(const base::Context& ctx, bool forced);

  appListReplyCache appListReplies;
};

}  // namespace vellumar::engine
