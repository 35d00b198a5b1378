// Apps: the list with its refresh from App Store Connect (merged with what
// only this machine knows, icons from recent builds, the public lookup and
// per-app build lookups), creation (through the Apple ID web session when
// live), one app with its versions refreshed, and local edits.
#include "engine/apps/app_services.h"
#include "engine/apps/apps.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "apple/iris.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/uuid.h"
#include "base/worker_group.h"
#include "engine/core/envelope.h"
#include "engine/core/remote_write.h"
#include "engine/core/state_reply.h"
#include "engine/core/static_tables.h"
#include "engine/core/text_limits.h"
#include "net/client.h"
#include "net/content_coding.h"
#include "store/store.h"
#include "zip/gzip.h"

namespace vellumar::engine {

using model::App;

namespace {

constexpr std::string_view kAppsKey = "apps";
constexpr auto kAppsFreshness = std::chrono::seconds(60);
constexpr auto kVersionsFreshness = std::chrono::seconds(30);
// Asks for the four attributes that syncAppsRemote copies, in pages of 200; a further attribute
// used there has to be added to the fields here.
constexpr std::string_view kAppsListPath = "/v1/apps?limit=200&fields[apps]=name,bundleId,sku,primaryLocale";
constexpr auto kLookupTimeout = std::chrono::seconds(4);
constexpr size_t kLookupBatch = 100;
// 4 << 20 is 4194304 bytes, the most a lookup reply may hold for one batch.
constexpr int64_t kLookupMaxBody = 4 << 20;

// The test for empty is needed because all_of is true for an empty range, and an empty id would
// pass as a number.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---- merge ----

std::vector<App> mergeRemoteApps(const std::vector<App>& remote, const std::vector<App>& stored) {
  // The keys of byID are views into the ids of stored, which therefore must not change while the
  // map is in use. byBundle owns its keys, as the lowered text is a temporary.
  std::unordered_map<std::string_view, const App*> byID;
  std::unordered_map<std::string, const App*> byBundle;
  byID.reserve(stored.size());
  byBundle.reserve(stored.size());
  for (const auto& s : stored) {
    // With two stored apps of the same id or bundle ID the later one wins, because the assignment
    // overwrites the earlier pointer.
    byID[s.ID] = &s;
    byBundle[base::ToLower(s.BundleID)] = &s;
  }
  std::vector<App> out;
  out.reserve(remote.size());
  // The result has the remote apps in the remote order. A stored app that matches none of them is
  // left out, so an app gone from App Store Connect also goes from the list.
  for (const auto& rem : remote) {
    App rec = rem;
    const App* match = nullptr;
    // The id decides first. The bundle ID is the second try, for a record stored under another id,
    // such as a local one; it then continues under the remote id with its versions and icon kept.
    if (auto it = byID.find(rem.ID); it != byID.end()) match = it->second;
    else if (auto b = byBundle.find(base::ToLower(rem.BundleID)); b != byBundle.end()) match = b->second;
    if (match) {
      rec.Versions = match->Versions;
      rec.IconURL = base::IsBlank(match->IconURL) ? std::string() : match->IconURL;
      rec.IconCheckedAt = match->IconCheckedAt;
      rec.CreatedAt = match->CreatedAt;
      rec.Platform = match->Platform;
      // The stored status is not carried over: a status comes from the first version just below,
      // and stays empty when there is no version or it has no state.
      rec.Status.clear();
    }
    if (!rec.Versions.empty()) {
      const auto& first = rec.Versions.front();
      if (!first.State.empty()) rec.Status = first.State;
      // Overrides the stored platform copied above, so that the first version has the last word on
      // it.
      if (!first.Platform.empty()) rec.Platform = first.Platform;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

void appIconResults::applyTo(std::vector<App>& apps) const {
  if (icons.empty() && checkedAt.empty()) return;
  for (auto& a : apps) {
    // An empty icon is no result and leaves the app's present one in place, while the time of the
    // check is taken over on its own, so an app without an icon still counts as checked.
    if (auto it = icons.find(a.ID); it != icons.end() && !it->second.empty()) a.IconURL = it->second;
    if (auto it = checkedAt.find(a.ID); it != checkedAt.end()) a.IconCheckedAt = it->second;
  }
}

std::string normalizeITunesArtwork(std::string_view address) {
  std::string out(base::TrimSpace(address));
  if (out.empty()) return out;
  if (base::HasPrefix(out, "http://is")) out = "https://" + out.substr(7);
  // The size ending holds no "/", so a match starts at the last one.
  if (artworkSizePattern.Match(out)) out = out.substr(0, out.rfind('/')) + "/256x256bb.png";
  return out;
}

// ---- icons ----

namespace {

// The part of a lookup entry used here. lookupITunesArtwork takes the first artwork that is
// filled, from 512 down to 60.
struct lookupResult {
  int64_t TrackID = 0;
  std::string Artwork512, Artwork100, Artwork60;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("trackId", &lookupResult::TrackID), Field("artworkUrl512", &lookupResult::Artwork512),
                      Field("artworkUrl100", &lookupResult::Artwork100),
                      Field("artworkUrl60", &lookupResult::Artwork60)};
  }
};
VELLUMAR_JSON_DECLARE(lookupResult);
VELLUMAR_JSON_DEFINE(lookupResult);

struct lookupReply {
  std::vector<lookupResult> Results;
  static constexpr auto JsonFields() { return std::tuple{json::Field("results", &lookupReply::Results)}; }
};
VELLUMAR_JSON_DECLARE(lookupReply);
VELLUMAR_JSON_DEFINE(lookupReply);

}  // namespace

// Best effort: without a client, or when a batch fails, the icons concerned are missing from the
// map and no error is reported. The keys are the track ids in decimal, which the caller compares
// with app ids.
std::map<std::string, std::string> lookupITunesArtwork(EngineContext& eng, const base::Context& ctx,
                                                       const std::vector<std::string>& ids, std::string_view country) {
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  auto client = eng.cloudClient(kLookupTimeout);
  if (!client.ok()) return out;
  std::string base = cleanBaseURL(eng.AppLookupBaseURL);
  // Asks in batches of 100: with 250 ids the starts are 0, 100 and 200, and min() ends the last
  // batch at 250.
  for (size_t start = 0; start < ids.size(); start += kLookupBatch) {
    std::vector<std::string> batch(ids.begin() + start, ids.begin() + std::min(ids.size(), start + kLookupBatch));
    net::ClientRequest req;
    req.url = base + "/lookup?id=" + base::QueryEscape(base::Join(batch, ","));
    if (!country.empty()) req.url += "&country=" + base::QueryEscape(country);
    req.maxBody = kLookupMaxBody;
    // An oversized reply has to count as a failure, since a body cut short could not be parsed as
    // a whole list.
    req.failOnOverflow = true;
    auto resp = client->Do(ctx, req);
    // A failed batch is skipped and the next one still runs, so one bad reply costs at most the
    // icons of its own ids.
    if (!resp.ok() || resp->status != 200) continue;
    auto reply = json::Unmarshal<lookupReply>(resp->body);
    if (!reply.ok()) continue;
    for (const auto& res : reply->Results) {
      // A missing track id leaves the initial 0, which would otherwise be stored under the key
      // "0".
      if (res.TrackID <= 0) continue;
      std::string art = base::FirstNonEmpty({res.Artwork512, res.Artwork100, res.Artwork60});
      std::string icon = normalizeITunesArtwork(art);
      if (!icon.empty()) out[std::to_string(res.TrackID)] = std::move(icon);
    }
  }
  return out;
}

namespace {

// The icon work of one refresh, without touching the list.
appIconResults findAppIcons(EngineContext& eng, const base::Context& ctx, const apple::ASC& api, bool forced,
                            const std::vector<App>& apps) {
  // Three sources are tried from broad to narrow, and found() keeps a later one from replacing or
  // repeating what an earlier one gave: the recent builds in one request, the public lookup in
  // batches, then one request per app that is left.
  appIconResults res;
  auto found = [&](const std::string& id) {
    auto it = res.icons.find(id);
    return it != res.icons.end() && !it->second.empty();
  };
  // One listing gives each app the icon of its most recent build that has one.
  if (auto builds = api.ListRecentBuildsWithApp(ctx, 200); builds.ok()) {
    for (const auto& b : *builds) {
      std::string appID = b.RelID("app");
      // The first build in the order of the listing that yields an icon wins; later builds of the
      // same app are passed over.
      if (appID.empty() || found(appID)) continue;
      if (std::string icon = apple::ResolveBuildIconURL(b); !icon.empty()) res.icons[appID] = std::move(icon);
    }
  }
  // The public lookup knows published apps only, by their numeric ids; a
  // test or proxy base address means no public service is wanted.
  if (eng.ASCBaseURL.empty()) {
    // Unless forced, an app that already has an icon is not asked about. The id has to be numeric,
    // which leaves out local ids that are not digits alone.
    std::vector<std::string> candidates;
    for (const auto& a : apps)
      if (!found(a.ID) && (forced || a.IconURL.empty()) && allDigits(a.ID)) candidates.push_back(a.ID);
    for (std::string_view country : {"us", "cn"}) {
      if (candidates.empty()) break;
      for (auto& [id, icon] : lookupITunesArtwork(eng, ctx, candidates, country))
        if (!found(id)) res.icons[id] = std::move(icon);
      // The second country is asked only about what the first left open, and not at all when
      // nothing is left.
      std::erase_if(candidates, found);
    }
  }
  // The rest ask their own latest builds, throttled per app.
  base::Time now = base::Time::Now().UTC();
  std::vector<std::string> perApp;
  for (const auto& a : apps) {
    if (found(a.ID)) continue;
    // An app without an icon is asked again once kIconRecheck has passed since its last check, or
    // at once if it was never checked; a forced refresh ignores both the throttle and the present
    // icon.
    bool due = a.IconCheckedAt.IsZero() || now.Sub(a.IconCheckedAt) > kIconRecheck;
    if (forced || (a.IconURL.empty() && due)) perApp.push_back(a.ID);
  }
  if (perApp.empty()) return res;
  std::mutex mu;  // guards res from here on
  base::WorkerGroup group(kIconLookupConcurrency, ctx);
  for (const auto& id : perApp) {
    // The id is copied because the loop variable changes while tasks run. The rest is captured by
    // reference and stays valid since Wait() below ends the work before this function returns.
    group.Go([&, id](const base::Context& tctx) -> base::Error {
      auto icon = api.LatestBuildIconForApp(tctx, id);
      // A failed request is dropped without setting the check time, so the app is still due at the
      // next refresh. One failure does not turn into an error of the whole refresh.
      if (!icon.ok()) return {};
      std::lock_guard lock(mu);
      // Set even when the answer holds no icon; this is what throttles apps whose builds have
      // none.
      res.checkedAt[id] = now;
      if (!icon->empty()) res.icons[id] = *icon;
      return {};
    });
  }
  (void)group.Wait();
  return res;
}

bool everyAppHasIcon(const std::vector<App>& apps) {
  return std::all_of(apps.begin(), apps.end(), [](const App& a) { return !a.IconURL.empty(); });
}

}  // namespace

// ---- refresh ----

base::Error AppHandlers::syncAppsRemote(const base::Context& ctx, bool forced) {
  if (!eng_.Store) return errNotLoggedIn;
  auto api = eng_.ascClient();
  if (!api.ok()) return api.err;
  auto list = api.client->DoListAll(ctx, kAppsListPath);
  // A listing that failed ends the refresh before the store is touched, so the stored apps stay as
  // they were.
  if (!list.ok()) return base::Wrapf("App Store Connect 拉取 App 失败：{}", list.error());
  std::vector<App> remote;
  remote.reserve(list->Data.size());
  std::map<std::string, std::string> appIDs;
  for (const auto& res : list->Data) {
    App a;
    a.ID = res.ID;
    auto attrs = res.Attrs<apple::AppAttrs>();
    a.Name = attrs.Name;
    a.BundleID = attrs.BundleID;
    a.SKU = attrs.SKU;
    a.PrimaryLocale = attrs.PrimaryLocale;
    // emplace keeps the first id when two apps come with the same bundle ID, and entries with an
    // empty half are not offered to the cache.
    if (!a.BundleID.empty() && !a.ID.empty()) appIDs.emplace(a.BundleID, a.ID);
    remote.push_back(std::move(a));
  }
  eng_.syncCache.setAppIDs(appIDs, eng_.effectiveTTL());

  // Icon decisions read a merge against the stored apps as they are now;
  // the stored list is merged again inside the mutation so that versions
  // changed meanwhile are kept.
  appIconResults icons;
  {
    std::vector<App> merged;
    (void)eng_.Store->View([&](const store::State& st) {
      merged = mergeRemoteApps(remote, st.Apps);
      return base::Error();
    });
    // An ordinary refresh does no icon requests once the merged apps all have one. The search runs
    // outside View and Mutate, so slow requests do not hold up the store.
    if (forced || !everyAppHasIcon(merged)) icons = findAppIcons(eng_, ctx, *api.client, forced, merged);
  }
  return storeRemoteApps(*eng_.Store, remote, icons);
}

base::Error storeRemoteApps(store::Store& st, const std::vector<App>& remote, const appIconResults& icons) {
  // Replaces the whole list in one mutation. The icons are applied after the merge, as the merge
  // fills IconURL and IconCheckedAt from the stored apps and would overwrite them.
  return st.Mutate([&](store::State& state) -> base::Error {
    std::vector<App> merged = mergeRemoteApps(remote, state.Apps);
    icons.applyTo(merged);
    state.Apps = std::move(merged);
    return {};
  });
}

// ---- routes ----

void AppHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/account/apps", this, &AppHandlers::handleAppList);
  t.route("POST /api/account/apps", this, &AppHandlers::handleAppCreate);
  t.route("GET /api/account/apps/{id}", this, &AppHandlers::handleAppGet);
  t.route("PATCH /api/account/apps/{id}", this, &AppHandlers::handleAppUpdate);
}

void AppHandlers::handleAppList(net::ResponseWriter& w, net::Request& r) {
  if (!eng_.IsDemo()) {
    bool forced = isForceRefresh(r);
    // Within 60 seconds of a refresh the stored list is served without a new one, unless the
    // request forces it. forced is captured by value and also widens the icon search inside the
    // refresh.
    auto cached = eng_.syncCached(r.Ctx, std::string(kAppsKey), kAppsFreshness, forced,
                                  [this, forced](const base::Context& ctx) { return syncAppsRemote(ctx, forced); });
    if (!cached.ok()) return writeAppleErrWithLogs(w, "", cached.error(), {});
    setCacheHeader(w, *cached, forced);
  }
  // The reply for an engine without a store: an empty list in the same envelope that
  // appListReplyCache::encode puts around the apps.
  base::Result<std::shared_ptr<const std::string>> body = std::make_shared<const std::string>("{\"data\":[]}\n");
  if (eng_.Store) {
    (void)eng_.Store->View([&](const store::State& st) {
      // The list and its revision are read in the same View, since the cache takes an equal
      // revision as proof of an equal list.
      body = appListReplies.encode(st.Apps, eng_.Store, eng_.Store->Revision());
      return base::Error();
    });
  }
  if (!body.ok()) return writeErr(w, 500, body.error().message());
  // The kept body is sent as it is, not copied into a reply: a sized reply
  // lets the connection send it with the head in one write. A list of many
  // apps with their versions runs to hundreds of kilobytes, and the console
  // reads it on every visit of the apps page, so a client that takes gzip
  // gets the form kept beside it.
  std::shared_ptr<const std::string> out = *body;
  // Added to plain replies as well: a cache on the way has to know that the form depends on this
  // header, whichever form it saw first.
  w.Header().Add("Vary", "Accept-Encoding");
  if (out->size() >= kAppListGzipMin && net::AcceptsCoding(r.Header, "gzip")) {
    // When compression fails the result is null and the plain body goes out, with no
    // Content-Encoding set.
    if (auto gz = appListReplies.gzipOf(out)) {
      out = std::move(gz);
      w.Header().Set("Content-Encoding", "gzip");
    }
  }
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  // Set after the choice above, so that the length is that of the bytes sent, compressed or not.
  w.Header().Set("Content-Length", std::to_string(out->size()));
  w.WriteHeader(200);
  (void)w.Write(*out);
}

base::Result<std::shared_ptr<const std::string>> appListReplyCache::encode(const std::vector<App>& apps,
                                                                          const void* source, uint64_t revision) {
  std::lock_guard lock(mu);
  // The cheap test: the same store at the same revision needs no comparison. The source is part of
  // it because revisions of different stores say nothing about each other.
  if (body_ && source_ == source && revision_ == revision) return body_;
  source_ = source;
  revision_ = revision;
  // The revision also moves when something other than the apps changed. Comparing with the kept
  // copy then returns the same body pointer, which in turn keeps the compressed form in gzipOf
  // valid.
  if (body_ && apps_ == apps) return body_;
  auto text = json::Marshal(apps);
  if (!text.ok()) {
    // Source and revision are already updated, so the old body must go; otherwise the next call
    // would match them and return a list that is out of date.
    body_.reset();
    return text.error();
  }
  apps_ = apps;
  text->insert(0, "{\"data\":");
  text->append("}\n");
  body_ = std::make_shared<const std::string>(std::move(*text));
  return body_;
}

std::shared_ptr<const std::string> appListReplyCache::gzipOf(const std::shared_ptr<const std::string>& body) {
  std::lock_guard lock(gzMu);
  // Compares pointers, not texts. gzFor_ shares ownership of the body, so its address cannot be
  // reused by a newer body while it is kept here.
  if (gzFor_ == body) return gzip_;
  auto gz = zip::GzipMember(*body, 6);
  // Nothing is recorded on failure, so the next request for this body tries again. The lock is
  // apart from the one in encode, which can go on while a large body is compressed.
  if (!gz.ok()) return nullptr;
  gzFor_ = body;
  gzip_ = std::make_shared<const std::string>(std::move(*gz));
  return gzip_;
}

namespace {

struct appCreateBody {
  std::string Name, BundleID, SKU, PrimaryLocale, Platform, CompanyName;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("name", &appCreateBody::Name),
                      Field("bundle_id", &appCreateBody::BundleID),
                      Field("sku", &appCreateBody::SKU),
                      Field("primary_locale", &appCreateBody::PrimaryLocale),
                      Field("platform", &appCreateBody::Platform),
                      Field("company_name", &appCreateBody::CompanyName)};
  }
};
VELLUMAR_JSON_DECLARE(appCreateBody);
VELLUMAR_JSON_DEFINE(appCreateBody);

struct appUpdateBody {
  std::string Name, Status, PricePoint;
  static constexpr auto JsonFields() {
    using json::Field;
    return std::tuple{Field("name", &appUpdateBody::Name), Field("status", &appUpdateBody::Status),
                      Field("price_point", &appUpdateBody::PricePoint)};
  }
};
VELLUMAR_JSON_DECLARE(appUpdateBody);
VELLUMAR_JSON_DEFINE(appUpdateBody);

// A sentinel, so that handleAppCreate can recognize it with base::Is after it was wrapped in a
// message naming the SKU.
const base::Error errSKUTaken = base::Error::Sentinel("sku already exists");

constexpr std::string_view kFreeCreateRefused =
    "免费个人账号不支持在 App Store Connect 创建上架 App，请升级 Apple Developer 付费会员后重试";
constexpr std::string_view kFallbackFreeRefused = "所选备用账号为免费个人账号，不支持创建 App Store Connect 上架 App";
// Ends with an open bracket; handleAppCreate appends the web address and the closing one.
constexpr std::string_view kNoWebSession =
    "App Store Connect 官方 API Key 不支持直接创建 App，且当前未绑定 Apple ID / Web 会话。请登录 Apple ID "
    "或绑定备用 Apple ID 会话后重试（也可前往网页创建：";

}  // namespace

void AppHandlers::handleAppCreate(net::ResponseWriter& w, net::Request& r) {
  appCreateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  // A name, bundle ID or SKU of blanks only names nothing.
  if (base::IsBlank(body.Name) || base::IsBlank(body.BundleID) || base::IsBlank(body.SKU))
    return writeErr(w, 400, "name, bundle_id and sku are required");
  if (auto bad = firstTextTooLong({{"name", body.Name},
                                   {"bundle_id", body.BundleID},
                                   {"sku", body.SKU},
                                   {"primary_locale", body.PrimaryLocale},
                                   {"platform", body.Platform},
                                   {"company_name", body.CompanyName}});
      !bad.empty())
    return writeErr(w, 400, bad);
  App rec;
  rec.Name = body.Name;
  rec.BundleID = body.BundleID;
  rec.SKU = body.SKU;
  rec.PrimaryLocale = base::IsBlank(body.PrimaryLocale) ? std::string("en-US") : body.PrimaryLocale;
  rec.Platform = base::IsBlank(body.Platform) ? std::string("IOS") : body.Platform;
  // The local id is the record's id in demo mode. In live mode it is replaced by the one from App
  // Store Connect, unless that is blank.
  auto local = base::NewLocalID("app");
  if (!local.ok()) return writeErr(w, 500, local.error().message());
  rec.ID = *local;

  bool demo = eng_.IsDemo();
  // Built in demo mode too, because the error path after the store mutation asks it for done().
  remoteWrite kit(eng_, w, r, "App Store Connect 创建 App 失败：");
  if (!demo) {
    auto acct = eng_.activeAccountRecord();
    if (!acct) return writeErr(w, 401, errNotLoggedIn.message());
    if (acct->Mode == model::kModeFree) return writeErr(w, 403, kFreeCreateRefused);
    auto iris = eng_.irisOrHybridClient(&r);
    if (!iris.ok()) return writeErr(w, 400, std::string(kNoWebSession) + eng_.ASCAppsWebURL + " ）");
    // The web session may belong to another account than the active one, so the free mode is
    // tested again on the account that would do the creating.
    if (iris.account.Mode == model::kModeFree) return writeErr(w, 403, kFallbackFreeRefused);
    // The bundle ID names the app: one App Store Connect already holds (a
    // lost reply's, or a retry's) is adopted when its SKU is the one asked
    // for, and refused naming it when not; nothing is created twice.
    std::string bundleKey = base::ToLower(base::TrimSpace(body.BundleID));
    // The key is trimmed and lowered, so two requests that spell one bundle ID differently still
    // exclude each other. On false the reply has already been written.
    if (!kit.oneAtATime("iris_app:" + bundleKey)) return;
    bool foreign = false;
    std::string foreignSKU;
    // Empty has two meanings here: no such app, or one with another SKU, told apart by foreign. An
    // id is returned only when the SKUs agree, ignoring case and outer blanks.
    auto find = [&]() -> base::Result<std::optional<std::string>> {
      auto found = TRY(iris.client->FindAppByBundleID(r.Ctx, body.BundleID));
      if (!found) return std::optional<std::string>();
      if (!base::EqualFold(base::TrimSpace(found->SKU), base::TrimSpace(body.SKU))) {
        foreign = true;
        foreignSKU = found->SKU;
        return std::optional<std::string>();
      }
      return std::optional(found->ID);
    };
    auto before = find();
    if (!before.ok()) return kit.fail(before.error());
    if (foreign)
      return writeErr(w, 409, fmt::format("bundle_id {} is already used by an app of SKU {} at App Store Connect",
                                          base::Quote(body.BundleID), base::Quote(foreignSKU)));
    std::string madeID;
    // The app is already there with the SKU asked for: its id is taken and no creation is sent.
    if (*before) {
      madeID = **before;
    } else {
      base::Error err = kit.changeVia(
          [&]() -> base::Error {
    auto created = iris.client->CreateApp(r.Ctx, body.Name, body.BundleID, body.SKU, rec.PrimaryLocale,
                                          body.CompanyName);
            if (!created.ok()) return created.error();
            madeID = created->ID;
            return {};
          },
          [&]() -> base::Result<bool> {
            // Confirms a creation by looking for the app again. It also fills madeID, since a
            // creation whose reply was lost never set it; an app with a foreign SKU counts as not
            // made.
            auto after = TRY(find());
            if (after) madeID = *after;
            return after.has_value();
          });
      if (err) return kit.fail(err);
    }
    if (!base::IsBlank(madeID)) rec.ID = madeID;
    // Recorded before the store is touched, so that a save failing below can still report through
    // kit.done() what exists remotely.
    kit.did("app " + rec.ID + " is at App Store Connect");
  }
  rec.CreatedAt = base::Time::Now().UTC();

  base::Error err = eng_.Store ? eng_.Store->Mutate([&](store::State& st) -> base::Error {
    // SKUs are compared without regard to case, so "shop1" collides with a stored "SHOP1".
    auto same = std::find_if(st.Apps.begin(), st.Apps.end(),
                             [&](const App& a) { return base::EqualFold(a.SKU, rec.SKU); });
    if (same == st.Apps.end()) {
      st.Apps.push_back(rec);
    } else if (demo) {
      return base::Error::Wrap(fmt::format("sku already exists: {}", rec.SKU), errSKUTaken);
    } else {
      // Already created on App Store Connect: the new record stands in.
      *same = rec;
    }
    return {};
  })
                          : errNotLoggedIn;
  // Only a taken SKU is a conflict: a save that failed is the engine's.
  if (err && (!eng_.Store || base::Is(err, errSKUTaken))) return writeErr(w, 409, err.message());
  if (err) return writeMutateErr(eng_, w, err, "app not found", kit.done());
  // Drops the kept refresh, so the next list in live mode asks App Store Connect again instead of
  // waiting out the 60 seconds.
  eng_.syncCache.invalidate({kAppsKey});
  writeData(w, 200, rec);
}

void AppHandlers::handleAppGet(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.PathValue("id");
  // Checked before the refresh, so an unknown id is answered without a request to App Store
  // Connect.
  if (!appInState(eng_.Store, id)) return writeErr(w, 404, "app not found");
  if (!eng_.IsDemo()) {
    bool forced = isForceRefresh(r);
    // The key holds the id, which gives each app its own 30 seconds. The id is captured by value
    // so that the refresh does not depend on this frame.
    auto cached = eng_.syncCached(r.Ctx, "versions:" + id, kVersionsFreshness, forced,
                                  [this, id](const base::Context& ctx) { return syncVersionsRemote(eng_, ctx, id); });
    if (!cached.ok()) return writeAppleErrWithLogs(w, "App Store Connect 同步版本失败：", cached.error(), {});
    setCacheHeader(w, *cached, forced);
  }
  bool found = writeStateFound(w, eng_.Store, [&](const store::State& st) -> const model::App* {
    for (const auto& a : st.Apps)
      if (a.ID == id) return &a;
    return nullptr;
  });
  // The app was there at the start, but the refresh ran in between and the list may have changed
  // since, so the absence is handled a second time.
  if (!found) writeErr(w, 404, "app not found");
}

void AppHandlers::handleAppUpdate(net::ResponseWriter& w, net::Request& r) {
  appUpdateBody body;
  if (auto err = decodeJSON(r, body)) return writeErr(w, 400, err.message());
  if (auto bad = firstTextTooLong({{"name", body.Name}, {"status", body.Status}}); !bad.empty())
    return writeErr(w, 400, bad);
  std::string id = r.PathValue("id");
  App edited;
  // Limited to the scope of this app. Without a store the outcome is the same not-found error as
  // for an unknown id.
  base::Error err = eng_.Store ? eng_.Store->Mutate(store::Scope::App(id), [&](store::State& st) -> base::Error {
    bool found = false;
    for (auto& a : st.Apps) {
      if (a.ID != id) continue;
      // An empty text means "not given", so this request can replace a name or status but not
      // clear it.
      if (!body.Name.empty()) a.Name = body.Name;
      if (!body.Status.empty()) a.Status = body.Status;
      // A copy, because the reply is written after the mutation, when the record in the state must
      // no longer be referred to.
      edited = store::Clone(a);
      found = true;
    }
    return found ? base::Error() : errNotFound;
  })
                          : errNotFound;
  if (base::Is(err, errNotFound)) return writeErr(w, 404, "app not found");
  if (err) return writeErr(w, 500, err.message());
  // The next list in live mode fetches again, and the merge there takes the name from App Store
  // Connect and the status from the first version.
  eng_.syncCache.invalidate({kAppsKey});
  writeData(w, 200, edited);
}

}  // namespace vellumar::engine
