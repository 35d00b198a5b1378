// A placement carried out: on App Store Connect (the version
// localization's screenshot or preview set, or the custom page
// localization's creative asset set, each made when missing), and for a
// version in the local state too, so the listing shows the placed assets
// before the next refresh.
#include <algorithm>

#include <fmt/format.h>

#include "apple/asc.h"
#include "base/strings.h"
#include "engine/apps/listing_files.h"
#include "engine/core/server.h"
#include "engine/media/asset_routes.h"
#include "model/ids.h"
#include "store/store.h"

namespace vellumar::engine {

namespace {

bool allRemote(const std::vector<AssetLibraryRecord>& assets) {
  return std::all_of(assets.begin(), assets.end(), [](const AssetLibraryRecord& a) { return !a.RemoteID.empty(); });
}

std::vector<std::string> remoteIDs(const std::vector<AssetLibraryRecord>& assets) {
  std::vector<std::string> out;
  for (const auto& a : assets) out.push_back(a.RemoteID);
  return out;
}

std::string firstSetWith(const std::vector<apple::ASCResource>& sets, const char* attr, std::string_view want) {
  for (const auto& s : sets)
    if (base::EqualFold(s.AttrString(attr), want)) return s.ID;
  return {};
}

}  // namespace

base::Result<Server::placedAssets> Server::placeAssetsVersionRemote(const base::Context& ctx, std::string_view locale,
                                                                    std::string_view slotType, std::string_view group,
                                                                    const model::App& app, const model::Version& ver,
                                                                    const std::vector<AssetLibraryRecord>& assets) {
  model::Localization loc;
  loc.Locale = std::string(locale);
  for (const auto& l : ver.Localizations)
    if (base::EqualFold(l.Locale, locale)) {
      loc = l;
      break;
    }
  auto remote = TRY(resolveRemoteLocalizationID(ctx, true, app, ver, loc));
  const apple::ASC& api = *remote.api;
  bool preview = slotType == "preview";
  placedAssets out;
  if (preview) {
    auto sets = TRY(api.ListAppPreviewSets(ctx, remote.id));
    out.setID = firstSetWith(sets, "previewType", apple::ASCPreviewType(group));
    if (out.setID.empty()) out.setID = TRY(api.CreateAppPreviewSet(ctx, remote.id, group)).ID;
  } else {
    auto sets = TRY(api.ListScreenshotSets(ctx, remote.id));
    std::string display = apple::ASCAssetDisplayType(group);
    out.setID = firstSetWith(sets, "screenshotDisplayType", display);
    if (out.setID.empty()) out.setID = TRY(api.CreateScreenshotSet(ctx, remote.id, display)).ID;
  }
  if (allRemote(assets)) {
    auto ids = remoteIDs(assets);
    // A refused attach is not the end: the stored bytes are uploaded instead.
    base::Error err = preview ? api.AddPreviewsToSet(ctx, out.setID, ids) : api.AddScreenshotsToSet(ctx, out.setID, ids);
    if (!err) {
      out.itemIDs = std::move(ids);
      return out;
    }
  }
  for (const auto& a : assets) {
    std::string path = storedAssetPath(a);
    if (path.empty())
      return base::Errorf("missing local bytes for {} asset {}", preview ? "preview" : "screenshot", base::Quote(a.Name));
    auto src = TRY(apple::UploadSource::File(path));
    std::string id = preview ? TRY(api.UploadAppPreview(ctx, out.setID, a.Name, src, a.MimeType, ""))
                             : TRY(api.UploadScreenshot(ctx, out.setID, a.Name, src));
    out.itemIDs.push_back(std::move(id));
  }
  return out;
}

base::Result<Server::placedAssets> Server::placeAssetsCustomPageRemote(const base::Context& ctx, std::string_view locale,
                                                                       std::string_view, std::string_view group,
                                                                       const model::App& app,
                                                                       const model::CustomProductPage& page,
                                                                       const std::vector<AssetLibraryRecord>& assets) {
  auto api = ascClient();
  if (!api.ok()) return api.err;
  const apple::ASC& asc = *api.client;
  std::string pageVersion = TRY(ensureCPPVersionID(ctx, asc, app.ID, page.ID));
  auto locs = TRY(asc.ListCustomProductPageLocalizations(ctx, pageVersion));
  std::string locID = firstSetWith(locs, "locale", locale);
  if (locID.empty()) locID = TRY(asc.CreateCustomProductPageLocalization(ctx, pageVersion, locale, "")).ID;
  std::string remoteApp = TRY(resolveRemoteAppID(ctx, asc, app));
  placedAssets out;
  for (const auto& a : assets) {
    if (!a.RemoteID.empty()) {
      out.itemIDs.push_back(a.RemoteID);
      continue;
    }
    std::string path = storedAssetPath(a);
    if (path.empty()) return base::Errorf("missing local bytes for asset {}", base::Quote(a.Name));
    auto src = TRY(apple::UploadSource::File(path));
    // The new id serves this placement only; the library keeps its record.
    out.itemIDs.push_back(TRY(asc.UploadAppAsset(ctx, remoteApp, a.Name, a.AssetType, group, a.MimeType, a.SHA256, src)));
  }
  std::vector<apple::ASCResource> sets;
  if (auto listed = asc.ListCPPCreativeAssetSets(ctx, locID); listed.ok()) sets = std::move(*listed);
  else if (!apple::IsASCStatus(listed.error(), 404)) return listed.error();
  std::string display = apple::ASCAssetDisplayType(group);
  out.setID = firstSetWith(sets, "creativeAssetType", display);
  if (out.setID.empty()) out.setID = TRY(asc.CreateCPPCreativeAssetSet(ctx, locID, display)).ID;
  if (auto err = asc.AddCreativeAssetsToSet(ctx, out.setID, out.itemIDs)) return err;
  return out;
}

void Server::syncVersionPlacedAssetsLocal(const std::string& appID, const std::string& versionID,
                                          std::string_view locale, std::string_view slotType, std::string_view group,
                                          const std::string& setID, const std::vector<AssetLibraryRecord>& assets,
                                          const std::vector<std::string>& itemIDs, base::Time placedAt) {
  // Appends to the set as it stands at the moment of the mutation, so
  // items another request added since the snapshot stay.
  (void)Store->Mutate([&](store::State& st) -> base::Error {
    auto app = std::find_if(st.Apps.begin(), st.Apps.end(), [&](const model::App& a) { return a.ID == appID; });
    if (app == st.Apps.end()) return store::ErrNoStateChange;
    auto ver = std::find_if(app->Versions.begin(), app->Versions.end(),
                            [&](const model::Version& v) { return v.ID == versionID; });
    if (ver == app->Versions.end()) return store::ErrNoStateChange;
    auto loc = std::find_if(ver->Localizations.begin(), ver->Localizations.end(),
                            [&](const model::Localization& l) { return base::EqualFold(l.Locale, locale); });
    if (loc == ver->Localizations.end()) {
      model::Localization l;
      l.ID = TRY(model::NewID(model::kPrefixLocalization));
      l.Locale = std::string(locale);
      ver->Localizations.push_back(std::move(l));
      loc = ver->Localizations.end() - 1;
    }
    std::vector<model::Screenshot> shots;
    for (size_t i = 0; i < assets.size(); i++) {
      const auto& a = assets[i];
      model::Screenshot s;
      std::string item = i < itemIDs.size() ? itemIDs[i] : "";
      s.ID = !base::IsBlank(item) ? item : !base::IsBlank(a.RemoteID) ? a.RemoteID : a.ID;
      s.FileName = a.Name;
      s.Size = a.Size;
      s.State = std::string(model::kAssetStateComplete);
      s.URL = a.URL;
      s.Width = a.Width;
      s.Height = a.Height;
      s.CreatedAt = placedAt;
      shots.push_back(std::move(s));
    }
    std::string newSetID = base::IsBlank(setID) ? "" : setID;
    if (slotType == "preview") {
      auto& sets = loc->PreviewSets;
      auto it = std::find_if(sets.begin(), sets.end(), [&](const model::PreviewSet& s) { return s.DisplayType == group; });
      if (it == sets.end()) {
        if (newSetID.empty()) newSetID = TRY(model::NewID(model::kPrefixPreviewSet));
        sets.push_back(model::PreviewSet{newSetID, std::string(group), {}});
        it = sets.end() - 1;
      }
      it->Previews.insert(it->Previews.end(), shots.begin(), shots.end());
    } else {
      auto& sets = loc->ScreenshotSets;
      auto it =
          std::find_if(sets.begin(), sets.end(), [&](const model::ScreenshotSet& s) { return s.DisplayType == group; });
      if (it == sets.end()) {
        if (newSetID.empty()) newSetID = TRY(model::NewID(model::kPrefixScreenshotSet));
        sets.push_back(model::ScreenshotSet{newSetID, std::string(group), {}});
        it = sets.end() - 1;
      }
      it->Screenshots.insert(it->Screenshots.end(), shots.begin(), shots.end());
    }
    return base::Error();
  });
  syncCache.invalidate({"localizations:" + versionID});
}

}  // namespace vellumar::engine
