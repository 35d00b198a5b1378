// One version's localizations and screenshots on App Store Connect, for
// a single request: the screenshot upload that makes the locale's version
// localization and the display type's set on demand (never the version
// itself), and the refresh that merges App Store Connect's localizations
// into the stored version. Nothing is remembered between calls (the bulk
// form is the version batch).
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "base/worker_group.h"
#include "crypto/crypto.h"
#include "engine/apps/app_info.h"
#include "engine/apps/app_services.h"
#include "engine/apps/listing_files.h"
#include "engine/apps/media_sets.h"
#include "engine/apps/version_batch.h"
#include "engine/apps/version_remote.h"
#include "engine/core/remote_write.h"
#include "engine/core/server.h"
#include "engine/signing/profile_types.h"
#include "model/ids.h"
#include "store/store.h"
#include "engine/core/context.h"

namespace vellumar::engine {

namespace {

constexpr size_t kSetListings = 6;

// A screenshot as App Store Connect lists it.
model::Screenshot remoteScreenshot(const apple::ASCResource& r) {
  model::Screenshot s;
  s.ID = r.ID;
  auto file = r.Attrs<apple::MediaItemFileAttrs>();
  s.FileName = file.FileName;
  if (base::IsBlank(s.FileName)) s.FileName = r.ID + ".png";
  s.Size = file.FileSize;
  s.State = std::string(model::kAssetStateComplete);
  if (auto it = r.Attributes.find("assetDeliveryState"); it != r.Attributes.end() && it->second.isObject())
    if (std::string state = anyString(it->second.find("state")); !base::IsBlank(state)) s.State = state;
  s.SourceFileChecksum = base::ToLower(file.SourceFileChecksum);
  auto img = apple::ResolveScreenshotURL(r);
  s.URL = img.URL;
  s.Width = img.Width;
  s.Height = img.Height;
  return s;
}

std::vector<model::ScreenshotSet> remoteSets(const apple::ASCListResult& listed) {
  std::map<std::string, const apple::ASCResource*> shots;
  for (const auto& r : listed.Included)
    if (r.Type == "appScreenshots") shots[r.ID] = &r;
  std::vector<model::ScreenshotSet> out;
  for (const auto& set : listed.Data) {
    model::ScreenshotSet s;
    s.ID = set.ID;
    s.DisplayType = apple::LocalDisplayType(set.Attrs<apple::ScreenshotSetTypeAttrs>().ScreenshotDisplayType);
    for (const auto& id : set.RelIDs("appScreenshots"))
      if (auto it = shots.find(id); it != shots.end()) s.Screenshots.push_back(remoteScreenshot(*it->second));
    out.push_back(std::move(s));
  }
  return out;
}

struct nameSubtitle {
  std::string name, subtitle;
};

// App Store Connect's localizations merged into the stored ones: remote
// order first, then what only this machine has.
std::vector<model::Localization> mergeLocalizations(const std::vector<apple::ASCResource>& remote,
                                                    const std::vector<model::Localization>& stored,
                                                    const std::map<std::string, nameSubtitle>& names,
                                                    const std::map<std::string, std::vector<model::ScreenshotSet>>& sets,
                                                    const std::string& appName) {
  std::map<std::string, const model::Localization*> byID, byLocale;
  for (const auto& l : stored) {
    byID[l.ID] = &l;
    byLocale[base::ToLower(l.Locale)] = &l;
  }
  std::vector<model::Localization> out;
  std::set<std::string> seenIDs, seenLocales;
  // A stored record stands for one remote localization only: two remote
  // ones of a locale must not both take its local id.
  std::set<const model::Localization*> matched;
  for (const auto& r : remote) {
    model::Localization rec = localizationFromRemote(r);
    std::string key = base::ToLower(rec.Locale);
    if (auto n = names.find(key); n != names.end()) {
      rec.Name = n->second.name;
      rec.Subtitle = n->second.subtitle;
    }
    if (auto s = sets.find(r.ID); s != sets.end()) rec.ScreenshotSets = s->second;
    const model::Localization* local = nullptr;
    if (auto it = byID.find(r.ID); it != byID.end()) local = it->second;
    else if (auto it2 = byLocale.find(key); it2 != byLocale.end()) local = it2->second;
    if (local && !matched.insert(local).second) local = nullptr;
    if (local) {
      if (model::HasLocalPrefix(local->ID, model::kPrefixLocalization)) rec.ID = local->ID;
      if (base::IsBlank(rec.Name)) rec.Name = local->Name;
      if (base::IsBlank(rec.Subtitle)) rec.Subtitle = local->Subtitle;
      if (rec.ScreenshotSets.empty()) {
        rec.ScreenshotSets = local->ScreenshotSets;
      } else {
        // A screenshot uploaded from here keeps its stored image's address
        // while App Store Connect has none for it yet.
        std::map<std::string, std::string> localURLs;
        for (const auto& set : local->ScreenshotSets)
          for (const auto& s : set.Screenshots)
            if (base::HasPrefix(s.URL, model::kScreenshotRoutePrefix)) localURLs[s.ID] = s.URL;
        for (auto& set : rec.ScreenshotSets)
          for (auto& s : set.Screenshots)
            if (s.URL.empty())
              if (auto u = localURLs.find(s.ID); u != localURLs.end()) s.URL = u->second;
      }
      rec.PreviewSets = local->PreviewSets;
    }
    if (rec.Name.empty()) rec.Name = appName;
    if (!seenIDs.insert(rec.ID).second) continue;  // App Store Connect listed an id twice
    seenLocales.insert(key);
    out.push_back(std::move(rec));
  }
  for (const auto& l : stored)
    if (!seenIDs.count(l.ID) && !seenLocales.count(base::ToLower(l.Locale))) out.push_back(l);
  return out;
}

}  // namespace

base::Error syncVersionLocalizationsRemote(EngineContext& eng, const base::Context& ctx, const std::string& versionID) {
  auto held = copyVersionAt(eng.Store, versionID);
  if (!held) return {};
  const model::App* app = &held->app;
  const model::Version& ver = held->ver;
  std::shared_ptr<apple::ASC> api;
  std::string remoteID = ver.ID;
  if (model::HasLocalPrefix(ver.ID, model::kPrefixVersion)) {
    auto rv = TRY(remoteVersion(eng, ctx, false, *app, ver));
    api = rv.api;
    remoteID = rv.version.ID;
  } else {
    auto c = eng.ascClient();
    if (!c.ok()) return c.err;
    api = c.client;
  }

  // The version's localizations and the app's app-info records at once.
  base::Result<std::vector<apple::ASCResource>> listed = base::Error::New("not listed");
  std::optional<apple::ASCListResult> infos;
  {
    base::WorkerGroup group(2, ctx);
    group.Go([&](const base::Context& c) -> base::Error {
      listed = api->ListAppStoreVersionLocalizations(c, remoteID);
      return {};
    });
    group.Go([&](const base::Context& c) -> base::Error {
      auto appID = eng.resolveRemoteAppID(c, *api, *app);
      if (!appID.ok() || appID->empty()) return {};
      if (auto got = api->ListAppInfos(c, *appID); got.ok()) infos = std::move(*got);
      return {};
    });
    (void)group.Wait();
  }
  if (!listed.ok()) return listed.error();

  std::map<std::string, nameSubtitle> names;
  if (infos) {
    if (auto chosen = pickAppInfoResource(infos->Data)) {
      for (const auto& l : filterAppInfoLocalizations(*chosen, infos->Included)) {
        auto a = l.Attrs<apple::AppInfoLocalizationAttrs>();
        if (a.Locale.empty()) continue;
        names[base::ToLower(a.Locale)] = {a.Name, a.Subtitle};
      }
    }
  }

  std::mutex mu;
  std::map<std::string, std::vector<model::ScreenshotSet>> sets;  // guarded by mu
  {
    base::WorkerGroup group(kSetListings, ctx);
    for (const auto& l : *listed) {
      group.Go([&, id = l.ID](const base::Context& c) -> base::Error {
        auto got = api->ListScreenshotSetsWithScreenshots(c, id);
        if (!got.ok()) return {};
        auto built = remoteSets(*got);
        std::lock_guard lock(mu);
        sets[id] = std::move(built);
        return {};
      });
    }
    (void)group.Wait();
  }

  return eng.Store->Mutate([&](store::State& st) -> base::Error {
    auto pos = findVersionPos(st, versionID);
    if (!pos.found()) return store::ErrNoStateChange;
    auto& stored = st.Apps[pos.app].Versions[pos.ver];
    stored.Localizations = mergeLocalizations(*listed, stored.Localizations, names, sets, st.Apps[pos.app].Name);
    return {};
  });
}

}  // namespace vellumar::engine
