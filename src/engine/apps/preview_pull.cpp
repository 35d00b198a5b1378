// The app previews of one version from App Store Connect, pulled right
// after its localizations: each paired localization's preview sets are
// replaced by App Store Connect's. Nothing is reported; a failure leaves
// the previews it concerns as they were.
#include <map>
#include <mutex>

#include "apple/asc.h"
#include "apple/asc_resources.h"
#include "base/strings.h"
#include "base/worker_group.h"
#include "engine/apps/app_services.h"
#include "engine/apps/listing_files.h"
#include "engine/apps/version_remote.h"
#include "engine/core/context.h"
#include "engine/signing/profile_types.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

// Pulls preview sets in three steps: a copy of the stored version is paired with its App Store
// Connect counterpart, a worker group lists the sets of each paired localization, and one store
// mutation writes the results. Network calls thus stay outside the mutation. Results are keyed by
// the local localization id, which lets the final step match them against a state that may have
// changed meanwhile. This constant is the size given to the worker group.
constexpr size_t kPreviewListings = 6;

model::Screenshot pulledPreview(const apple::ASCResource& p) {
  model::Screenshot s;
  s.ID = p.ID;
  auto file = p.Attrs<apple::MediaItemFileAttrs>();
  s.FileName = file.FileName;
  // A resource without a file name is named after its id, so id "abc" gives "abc.mp4".
  if (base::IsBlank(s.FileName)) s.FileName = p.ID + ".mp4";
  s.Size = file.FileSize;
  // Complete is the default; a nonblank state inside the assetDeliveryState object replaces it on
  // the next lines.
  s.State = std::string(model::kAssetStateComplete);
  if (auto it = p.Attributes.find("assetDeliveryState"); it != p.Attributes.end() && it->second.isObject())
    if (std::string state = anyString(it->second.find("state")); !base::IsBlank(state)) s.State = state;
  auto urls = apple::ResolvePreviewURLs(p);
  // The video address wins over the image. Both can be blank, and the store step below relies on
  // an empty URL to know when to fall back to a local one.
  s.URL = !base::IsBlank(urls.VideoURL) ? urls.VideoURL : urls.ImageURL;
  s.Width = urls.Width;
  s.Height = urls.Height;
  return s;
}

// Joins each set to its previews, which arrive separately in Included. The map holds pointers into
// listed, so it must not outlive that argument.
std::vector<model::PreviewSet> pulledSets(const apple::ASCListResult& listed) {
  std::map<std::string, const apple::ASCResource*> previews;
  for (const auto& r : listed.Included)
    if (r.Type == "appPreviews") previews[r.ID] = &r;
  std::vector<model::PreviewSet> out;
  for (const auto& set : listed.Data) {
    model::PreviewSet ps;
    ps.ID = set.ID;
    ps.DisplayType = apple::LocalPreviewDisplayType(set.Attrs<apple::PreviewSetTypeAttrs>().PreviewType);
    // Walking the set's own relation list keeps its order. An id without an included resource is
    // dropped, and a set left without previews is still returned.
    for (const auto& id : set.RelIDs("appPreviews"))
      if (auto it = previews.find(id); it != previews.end()) ps.Previews.push_back(pulledPreview(*it->second));
    out.push_back(std::move(ps));
  }
  return out;
}

}  // namespace

void syncVersionPreviewsRemote(EngineContext& eng, const base::Context& ctx, const std::string& versionID) {
  auto held = copyVersionAt(eng.Store, versionID);
  if (!held || held->ver.Localizations.empty()) return;
  const model::App* app = &held->app;
  const model::Version& ver = held->ver;
  auto rv = remoteVersion(eng, ctx, false, *app, ver);
  if (!rv.ok()) return;
  auto listed = rv->api->ListAppStoreVersionLocalizations(ctx, rv->version.ID);
  if (!listed.ok()) return;
  // Keys are trimmed and lowercased so that locales pair regardless of case: "en-US" is stored
  // under "en-us".
  std::map<std::string, std::string> byLocale;
  for (const auto& l : *listed)
    if (std::string key = base::ToLower(base::TrimSpace(l.Attrs<apple::LocalizationAttrs>().Locale)); !key.empty()) byLocale[key] = l.ID;

  std::mutex mu;
  std::map<std::string, std::vector<model::PreviewSet>> results;  // guarded by mu
  base::WorkerGroup group(kPreviewListings, ctx);
  std::shared_ptr<apple::ASC> api = rv->api;
  for (const auto& loc : ver.Localizations) {
    std::string remoteID = loc.ID;
    // An id that is empty or has the local prefix means nothing to App Store Connect, so its
    // locale is used to find the remote id. Other ids are used as they are, and a localization
    // without a match is skipped.
    if (remoteID.empty() || model::HasLocalPrefix(remoteID, model::kPrefixLocalization)) {
      auto it = byLocale.find(base::ToLower(loc.Locale));
      remoteID = it == byLocale.end() ? "" : it->second;
    }
    if (remoteID.empty()) continue;
    // The two ids are captured by value because they change with each loop pass; the rest is
    // captured by reference and stays alive until the Wait below. A failed listing adds no entry,
    // which later leaves that localization untouched.
    group.Go([&, remoteID, localID = loc.ID](const base::Context& c) -> base::Error {
      auto sets = api->ListAppPreviewSetsWithPreviews(c, remoteID);
      if (!sets.ok()) return {};
      auto pulled = pulledSets(*sets);
      // Locked only for the insertion, so workers don't hold each other up during their requests.
      std::lock_guard lock(mu);
      results[localID] = std::move(pulled);
      return {};
    });
  }
  (void)group.Wait();
  if (results.empty()) return;
  (void)eng.Store->Mutate([&](store::State& st) -> base::Error {
    // Looked up again because the version may have moved or gone since it was copied; if gone,
    // nothing is changed.
    auto pos = findVersionPos(st, versionID);
    if (!pos.found()) return store::ErrNoStateChange;
    for (auto& loc : st.Apps[pos.app].Versions[pos.ver].Localizations) {
      auto it = results.find(loc.ID);
      if (it == results.end()) continue;
      // A preview uploaded from here keeps its stored file's address while
      // App Store Connect has none for it.
      std::map<std::string, std::string> localURLs;
      for (const auto& set : loc.PreviewSets)
        for (const auto& p : set.Previews)
          if (base::HasPrefix(p.URL, model::kPreviewRoutePrefix)) localURLs[p.ID] = p.URL;
      for (auto& set : it->second)
        for (auto& p : set.Previews)
          if (p.URL.empty())
            if (auto u = localURLs.find(p.ID); u != localURLs.end()) p.URL = u->second;
      // An entry with no sets also replaces the stored ones, so previews removed at App Store
      // Connect disappear here. Only a missing entry keeps them.
      loc.PreviewSets = it->second;
    }
    return {};
  });
}

}  // namespace vellumar::engine
